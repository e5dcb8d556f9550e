// The second runtime where ArmNN is not installed: nothing runs.

#include "ArmnnModel.h"

#include <stdexcept>

namespace QVR::Test
{
    struct cArmnnModel::cImpl
    {
    };

    bool cArmnnModel::available() { return false; }
    cArmnnRun cArmnnModel::runOnce(const std::vector<uint8_t>&, const std::vector<std::vector<uint8_t>>&)
    {
        cArmnnRun run;
        run.fError = "ArmNN is not installed";
        return run;
    }
    cArmnnModel::cArmnnModel(const std::vector<uint8_t>&) { throw std::runtime_error("ArmNN is not installed"); }
    cArmnnModel::~cArmnnModel() = default;
    size_t cArmnnModel::inputCount() const { return 0; }
    size_t cArmnnModel::outputCount() const { return 0; }
    size_t cArmnnModel::outputBytes(size_t) const { return 0; }
    void cArmnnModel::run(const std::vector<const void*>&, const std::vector<void*>&) {}
}
