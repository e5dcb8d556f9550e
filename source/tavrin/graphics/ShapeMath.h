#pragma once
// The float approximations the shapes are built with; their exact results shape every arc.

#include "platform/common/MathConstants.h"

#include <cstdint>
#include <cstring>
#include <cmath>

namespace ShapeMath
{
    constexpr float kPi = QVR::Math::kPiF;

    // sin(2 pi f) by a polynomial of the phase; the offset 128 keeps the phase positive.
    inline float sinTurn(float iTurn)
    {
        const float phase = iTurn + 128.0f;
        const float u = 2.0f * (phase - std::floor(phase)) - 1.0f;
        const float p = u * (1.0f - std::fabs(u));
        const float q = std::fabs(p) + 1.1922557f;
        return -(1.2986939f * p * (q * q + 1.0f));
    }
    inline float cosTurn(float iTurn)
    {
        return sinTurn(iTurn + 0.25f);
    }

    // 1 / sqrt(v) from the float's bits and one Newton step.
    inline float fastInverseSqrt(float iValue)
    {
        int32_t bits;
        std::memcpy(&bits, &iValue, 4);
        bits = 0x5F3759DF - (bits >> 1);
        float y;
        std::memcpy(&y, &bits, 4);
        return y * (1.5f - 0.5f * iValue * y * y);
    }

    // A float segment count as an int, 0 for negative or NaN values and capped for huge ones.
    inline int32_t boundedCount(float iValue)
    {
        if (!(iValue > 0))
            return 0;
        return iValue > 65536.0f ? 65536 : int32_t(iValue);
    }
}
