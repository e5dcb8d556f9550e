/*
 * Fills both channels with the same uniform noise from the shared generator, and treats a negative
 * count as zero frames.
 */
#include "TestSampleDataSupplier.h"

#include "platform/common/NumericUtils.h"

namespace Block
{
    const std::string& cTestSampleDataSupplier::GetName() const
    {
        static const std::string kName = "test";
        return kName;
    }

    int32_t cTestSampleDataSupplier::ReadStereo(int32_t, int32_t iCount, float* oLeft, float* oRight)
    {
        for (int32_t i = 0; i < iCount; ++i)
        {
            // Maps 0 to -1.0 and 32767 to 1.0, the latter through float rounding.
            const float value = 2.0f * static_cast<float>(teqRand()) * (32769.0f / 1073741824.0f) - 1.0f;
            oLeft[i] = value;
            oRight[i] = value;
        }
        return iCount < 0 ? 0 : iCount;
    }
}
