/*
 * Draws random numbers for operator tests, either into a tensor's own storage or as plain vectors,
 * and afterwards judges whether the two runtimes' results agree. The functions keep no state of
 * their own: every draw advances the generator the caller passes by reference, so a seed
 * reproduces a model only while the order and number of draws stay the same. A caller fills the
 * inputs, runs both runtimes on them, then hands our output tensor and the other side's raw bytes
 * to the comparison, which reads those bytes as the element type of our tensor.
 */
#include "OracleComparison.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace Inference;

namespace QVR::Test
{
    const char* liteRtTypeName(eTensorType iType)
    {
        // There is no default label, so a compiler that warns about unhandled enumerators points
        // here when a type is added.
        switch (iType)
        {
        case eTensorType::Float32: return "float32";
        case eTensorType::Int32: return "int32";
        case eTensorType::Int8: return "int8";
        case eTensorType::UInt8: return "uint8";
        case eTensorType::Int16: return "int16";
        case eTensorType::Int64: return "int64";
        case eTensorType::Bool: return "bool";
        case eTensorType::Float16:
        case eTensorType::String:
        case eTensorType::Complex64:
        case eTensorType::Resource: break;  // never a graph input or output of the generated models
        }
        return "";
    }

    // The first typed accessor that returns a pointer decides how the tensor is filled. The range
    // applies to float, int32 and int64 tensors and to unquantised int16; int8, uint8 and
    // quantised int16 ignore it and take every stored value, while bools are even coin flips.
    // Integer bounds are inclusive and cut towards zero, so {-1.5, 2.9} draws from -1 to 2.
    void fillInput(cTensor& ioTensor, std::pair<float, float> iRange, std::mt19937& ioRng)
    {
        if (float* values = ioTensor.floatData())
        {
            std::uniform_real_distribution<float> real(iRange.first, iRange.second);
            for (int64_t i = 0; i < ioTensor.elements(); ++i)
                values[i] = real(ioRng);
        }
        else if (int8_t* values = ioTensor.int8Data())
            for (int64_t i = 0; i < ioTensor.elements(); ++i)
                values[i] = int8_t(std::uniform_int_distribution<int>(-128, 127)(ioRng));
        else if (uint8_t* values = ioTensor.uint8Data())
            for (int64_t i = 0; i < ioTensor.elements(); ++i)
                values[i] = uint8_t(std::uniform_int_distribution<int>(0, 255)(ioRng));
        else if (int32_t* values = ioTensor.intData())
            for (int64_t i = 0; i < ioTensor.elements(); ++i)
                values[i] = std::uniform_int_distribution<int32_t>(int32_t(iRange.first), int32_t(iRange.second))(ioRng);
        else if (int64_t* values = ioTensor.int64Data())
            for (int64_t i = 0; i < ioTensor.elements(); ++i)
                values[i] = std::uniform_int_distribution<int64_t>(int64_t(iRange.first), int64_t(iRange.second))(ioRng);
        else if (int16_t* values = ioTensor.int16Data())
        {
            // With quantisation parameters any stored int16 stands for a valid real number;
            // without them the values are plain integers that must stay in the caller's range.
            const bool whole = ioTensor.fQuantization.quantised();
            for (int64_t i = 0; i < ioTensor.elements(); ++i)
                values[i] = int16_t(std::uniform_int_distribution<int>(whole ? -32768 : int(iRange.first),
                                                                       whole ? 32767 : int(iRange.second))(ioRng));
        }
        else if (bool* values = ioTensor.boolData())
            for (int64_t i = 0; i < ioTensor.elements(); ++i)
                values[i] = std::bernoulli_distribution(0.5)(ioRng);
    }

    std::string compareResult(const cTensor& iOurs, const std::vector<uint8_t>& iTheirs, int iSteps,
                              const std::string& iRuntime)
    {
        // This has to come first: the copies and indexing below trust that the other buffer holds
        // exactly as many bytes as our tensor.
        if (iOurs.bytes() != iTheirs.size())
            return "sizes differ: ours " + std::to_string(iOurs.bytes()) + " bytes, " + iRuntime + "'s " +
                   std::to_string(iTheirs.size());
        auto at = [&](int64_t i, double a, double b) {
            return "element " + std::to_string(i) + ": ours " + std::to_string(a) + ", " + iRuntime + "'s " +
                   std::to_string(b);
        };
        if (const float* ours = iOurs.floatData())
        {
            std::vector<float> theirs(size_t(iOurs.elements()));
            std::memcpy(theirs.data(), iTheirs.data(), iTheirs.size());
            double largest = 0.0;
            for (float value : theirs)
                largest = std::max(largest, std::fabs(double(value)));
            // The floor of 1e-6 keeps the tolerance above zero when the other result is all zeros:
            // it is then 1e-11. With a largest magnitude of 200 it is 0.002, for small elements as
            // well as large ones.
            const double tolerance = 1e-5 * std::max(largest, 1e-6);
            for (int64_t i = 0; i < iOurs.elements(); ++i)
                if (!(std::fabs(double(ours[i]) - double(theirs[size_t(i)])) <= tolerance))
                    return at(i, ours[i], theirs[size_t(i)]);
            return "";
        }
        // Only quantised tensors get the allowance; indices, shapes, flags and other plain
        // integers must match exactly.
        const int64_t steps = iOurs.fQuantization.quantised() ? iSteps : 0;
        for (int64_t i = 0; i < iOurs.elements(); ++i)
        {
            // Both sides are widened to 64 bits so that the difference of narrow values cannot
            // wrap: 127 and -128 are 255 apart.
            int64_t a = 0, b = 0;
            // The cast restores the sign: the byte 255 is -1 here, and would otherwise look 256
            // steps away from ours.
            if (const int8_t* ours = iOurs.int8Data())
                a = ours[i], b = int8_t(iTheirs[size_t(i)]);
            else if (const uint8_t* ours = iOurs.uint8Data())
                a = ours[i], b = iTheirs[size_t(i)];
            else if (const int32_t* ours = iOurs.intData())
            {
                int32_t value = 0;
                std::memcpy(&value, iTheirs.data() + 4 * i, 4);
                a = ours[i], b = value;
            }
            else if (const int64_t* wide = iOurs.int64Data())
            {
                std::memcpy(&b, iTheirs.data() + 8 * i, 8);
                a = wide[i];
            }
            else if (const int16_t* narrow = iOurs.int16Data())
            {
                int16_t value = 0;
                std::memcpy(&value, iTheirs.data() + 2 * i, 2);
                a = narrow[i], b = value;
            }
            else if (const bool* flags = iOurs.boolData())
                a = flags[i], b = iTheirs[size_t(i)];
            if (std::llabs(a - b) > steps)
                return at(i, double(a), double(b));
        }
        return "";
    }

    namespace
    {
        // The distribution sets the element type of the result, and the generator is taken by
        // reference so that consecutive calls continue one sequence instead of repeating it.
        template <typename D>
        std::vector<typename D::result_type> drawn(std::mt19937& ioRng, size_t iCount, D iDistribution)
        {
            std::vector<typename D::result_type> values(iCount);
            for (auto& v : values)
                v = iDistribution(ioRng);
            return values;
        }
    }

    std::vector<float> uniform(std::mt19937& ioRng, size_t iCount, float iLow, float iHigh)
    {
        return drawn(ioRng, iCount, std::uniform_real_distribution<float>(iLow, iHigh));
    }

    std::vector<int32_t> uniformInts(std::mt19937& ioRng, size_t iCount, int32_t iLow, int32_t iHigh)
    {
        return drawn(ioRng, iCount, std::uniform_int_distribution<int32_t>(iLow, iHigh));
    }
}
