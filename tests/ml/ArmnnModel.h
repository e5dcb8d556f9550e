#pragma once
// A second runtime of the same model files for the tests and the benchmark: the model parsed by
// ArmNN's TensorFlow Lite parser and run on its reference backend. Built only where ArmNN's packages
// are installed (the program itself never links it); elsewhere available() is false.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QVR::Test
{
    struct cArmnnRun
    {
        bool fRan = false;
        std::string fError;  // why it did not run: ArmNN's exception text or its process's end
        std::vector<std::vector<uint8_t>> fOutputs;
    };

    class cArmnnModel
    {
    public:
        static bool available();
        // Parses, loads and runs the model once in a child process: some models that ArmNN's parser
        // accepts end in an assertion of its backend, which then ends only the child.
        static cArmnnRun runOnce(const std::vector<uint8_t>& iModel, const std::vector<std::vector<uint8_t>>& iInputs);

        // Throws std::runtime_error with ArmNN's own text when it cannot parse, optimise or load the model.
        explicit cArmnnModel(const std::vector<uint8_t>& iModel);
        ~cArmnnModel();

        size_t inputCount() const;
        size_t outputCount() const;
        size_t outputBytes(size_t iPosition) const;
        // Raw values by graph input and output position, as the model's tensors store them.
        void run(const std::vector<const void*>& iInputs, const std::vector<void*>& iOutputs);

    private:
        struct cImpl;
        std::unique_ptr<cImpl> fImpl;
    };
}
