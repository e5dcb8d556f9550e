// NumericVerify, the custom operator a converter's debugging output puts beside a quantised tensor:
// the tensor's real values (dequantised) less the float values they stand for, and, when its options
// ask (log_if_failed with a tolerance of at least 0.1 of a step), a failed invoke at the first value
// further from its float value than the tolerance allows.

#include "tavrin/inference/model/CustomOptions.h"
#include "tavrin/inference/support/TypedKernelSupport.h"

#include <cmath>

namespace Inference::NumericVerifyKernel
{
    using namespace TypedSupport;

    eStatus readOptions(cOpContext& c, float& oTolerance, bool& oFailBeyond)
    {
        cCustomOptions options;
        std::string error;
        if (!cCustomOptions::read(c.fOp.fCustomOptions, options, error))
            return c.fail("NumericVerify: " + error);
        oTolerance = float(options.real("tolerance"));
        oFailBeyond = options.flag("log_if_failed") && oTolerance >= 0.1f;
        return eStatus::Ok;
    }

    // A quantised int8, uint8 or int16 tensor (one scale) and the float32 values it stands for, of as
    // many elements; the result has the quantised tensor's shape.
    eStatus prepare(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* quantised = c.input(0);
        const cTensor* reference = c.input(1);
        if (requireType(c, quantised, {eTensorType::Int8, eTensorType::UInt8, eTensorType::Int16}, "the quantised input") !=
                eStatus::Ok ||
            requireType(c, reference, {eTensorType::Float32}, "the float input") != eStatus::Ok ||
            requireType(c, c.output(0), {eTensorType::Float32}, "the result") != eStatus::Ok)
            return eStatus::Error;
        if (quantised->fQuantization.fScales.size() != 1 || quantised->fQuantization.fZeroPoints.size() != 1)
            return c.fail("NumericVerify takes a tensor quantised with one scale and zero point");
        // Each quantised value is compared with the float value at its position.
        if (reference->shapeElements() != quantised->shapeElements())
            return c.fail("NumericVerify: the float input has " + std::to_string(reference->shapeElements()) +
                          " values for " + std::to_string(quantised->shapeElements()) + " quantised ones");
        float tolerance = 0.0f;
        bool failBeyond = false;
        if (readOptions(c, tolerance, failBeyond) != eStatus::Ok)
            return eStatus::Error;
        c.output(0)->fDims = quantised->fDims;
        return eStatus::Ok;
    }

    int32_t storedValue(const cTensor& iTensor, int64_t i)
    {
        if (const int8_t* v = iTensor.int8Data())
            return v[i];
        if (const uint8_t* v = iTensor.uint8Data())
            return v[i];
        return iTensor.int16Data()[i];
    }

    void eval(cOpContext& c)
    {
        float tolerance = 0.0f;
        bool failBeyond = false;
        if (readOptions(c, tolerance, failBeyond) != eStatus::Ok)
            return;
        const cTensor& quantised = *c.input(0);
        const float* reference = c.input(1)->floatData();
        float* y = c.output(0)->floatData();
        const float scale = quantised.fQuantization.fScales[0];
        const int32_t zeroPoint = quantised.fQuantization.fZeroPoints[0];
        const float allowed = tolerance * scale;
        for (int64_t i = 0; i < quantised.elements(); ++i)
        {
            const int32_t value = storedValue(quantised, i);
            const float real = float(double(scale) * (value - zeroPoint));
            y[i] = real - reference[i];
            if (failBeyond && std::abs(reference[i] - real) > allowed)
                return c.failRun("NumericVerify: " + std::to_string(reference[i]) + " is quantised to " +
                                 std::to_string(value) + " (scale " + std::to_string(scale) + ", zero point " +
                                 std::to_string(zeroPoint) + "), " + std::to_string(std::abs(reference[i] - real)) +
                                 " from it, beyond the tolerance of " + std::to_string(allowed));
        }
    }

    const cKernel kNumericVerify{"NumericVerify", prepare, eval, true, true};
}

namespace Inference
{
    void addNumericVerifyKernel(std::map<std::string, const cKernel*>& ioKernels)
    {
        ioKernels["NumericVerify"] = &NumericVerifyKernel::kNumericVerify;
    }
}
