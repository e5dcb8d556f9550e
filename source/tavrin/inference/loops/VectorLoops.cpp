#include "VectorLoops.h"

#include <cstddef>

// GCC builds each marked function twice and picks one through the loader by what the processor has.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TAVRIN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TAVRIN_VECTOR_CLONES
#endif

namespace Inference
{
    namespace
    {
        template <typename T>
        inline int32_t sumOfT(const T* iValues, int64_t iCount)
        {
            uint32_t sum = 0;
            for (int64_t i = 0; i < iCount; ++i)
                sum += uint32_t(int32_t(iValues[i]));
            return int32_t(sum);
        }

        template <typename T>
        inline int32_t dotOfT(const T* a, const T* b, int64_t iCount)
        {
            uint32_t sum = 0;
            for (int64_t i = 0; i < iCount; ++i)
                sum += uint32_t(int32_t(a[i]) * int32_t(b[i]));
            return int32_t(sum);
        }
    }


    TAVRIN_VECTOR_CLONES void clampAll(float* ioValues, int64_t iCount, float iLow, float iHigh)
    {
        for (int64_t i = 0; i < iCount; ++i)
        {
            const float v = ioValues[i];
            ioValues[i] = v < iLow ? iLow : v > iHigh ? iHigh : v;
        }
    }

    TAVRIN_VECTOR_CLONES int32_t sumOf(const int8_t* iValues, int64_t iCount) { return sumOfT(iValues, iCount); }
    TAVRIN_VECTOR_CLONES int32_t sumOf(const uint8_t* iValues, int64_t iCount) { return sumOfT(iValues, iCount); }
    TAVRIN_VECTOR_CLONES int32_t dotOf(const int8_t* a, const int8_t* b, int64_t iCount) { return dotOfT(a, b, iCount); }
    TAVRIN_VECTOR_CLONES int32_t dotOf(const uint8_t* a, const uint8_t* b, int64_t iCount) { return dotOfT(a, b, iCount); }



    TAVRIN_VECTOR_CLONES float dotOf(const float* a, const float* b, int64_t iCount)
    {
        constexpr int64_t kLanes = 32;
        float partial[kLanes] = {};
        int64_t i = 0;
        for (; i + kLanes <= iCount; i += kLanes)
            for (int64_t j = 0; j < kLanes; ++j)
                partial[j] += a[i + j] * b[i + j];
        for (int64_t j = 0; i < iCount; ++i, ++j)
            partial[j] += a[i] * b[i];
        for (int64_t width = kLanes / 2; width > 0; width /= 2)
            for (int64_t j = 0; j < width; ++j)
                partial[j] += partial[j + width];
        return partial[0];
    }

}
