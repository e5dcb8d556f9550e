#pragma once
// The float functions of the converter's runtime as its default delegate computes them (the forms
// its WebAssembly build runs: every step rounded in float, no multiply-add fused), so that a model
// gives that runtime's values to the bit: a float value that a later hybrid layer quantises can
// otherwise land on the other side of a rounding boundary there. Where the delegate's range
// reduction does not hold (subnormal inputs, infinity, NaN, a scaling that overflows) the library's
// functions answer instead.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Inference::DelegateMath
{
    inline float fromBits(uint32_t iBits)
    {
        float value;
        std::memcpy(&value, &iBits, sizeof value);
        return value;
    }

    inline uint32_t bitsOf(float iValue)
    {
        uint32_t bits;
        std::memcpy(&bits, &iValue, sizeof bits);
        return bits;
    }

    // The natural logarithm: x scaled by a float just under sqrt(2) so that its exponent rounds,
    // the mantissa brought back into [sqrt(1/2), sqrt(2)) less 1, a rational approximation of
    // log(1 + m) (numerator and denominator of degree 3), plus the exponent times log(2). Zero
    // gives -infinity and negative values NaN, as the delegate gives.
    inline float log(float x)
    {
        const float scaled = x * 1.4142134190e+00f;
        if (!(x >= std::numeric_limits<float>::min()) || scaled == std::numeric_limits<float>::infinity())
            return x == 0.0f ? -std::numeric_limits<float>::infinity() : std::log(x);
        const uint32_t bits = bitsOf(scaled);
        const float exponent = float(int32_t(bits >> 23) - 127);
        const float m = fromBits((bits & 0x007fffffu) | 0x3f800000u) * 7.0710688829e-01f - 1.0f;
        float p = m * 1.824996918440e-01f + 1.0f;
        p = m * p + 1.0f;
        p = m * p;
        float q = m * 0.049584995955f + 0.599170029163f;
        q = m * q + 1.5f;
        q = m * q + 1.0f;
        return exponent * float(0.69314718055994531) + p / q;
    }

    // The logistic function 1 / (1 + e^-x): e^-|x| as 2^n times a polynomial of degree 5 in the
    // remainder (log 2 taken in two parts), e / (e + 1) for negative x and 1 less that for the
    // others; 0 (or 1) beyond |x| > 87.3, where e^-|x| would be subnormal.
    inline float sigmoid(float x)
    {
        constexpr float kMagic = 0x1.8000FEp23f;
        const float z = std::fabs(x);
        if (std::isnan(x))
            return x;
        float n = z * -0x1.715476p+0f + kMagic;
        const float scale = fromBits(bitsOf(n) << 23);
        n = n - kMagic;
        float t = n * 0x1.62E400p-1f + z;
        t = n * 0x1.7F7D1Cp-20f + t;
        float p = t * -0x1.0F9F9Cp-7f + 0x1.573A1Ap-5f;
        p = t * p + -0x1.555A80p-3f;
        p = t * p + 0x1.FFFDC6p-2f;
        p = t * p + -0x1.FFFFF6p-1f;
        t = t * scale;
        const float e = t * p + scale;
        const float f = z > 0x1.5D589Ep+6f ? 0.0f : e / (e + 1.0f);
        return std::signbit(x) ? f : 1.0f - f;
    }

    // The hyperbolic tangent: x limited to +-7.8522668 (from where the quotient is 1), then
    // x (1 + a3 x^2 + ... + a9 x^8) / (1 + b2 x^2 + ... + b8 x^8), each polynomial in x^2 by Horner's
    // rule. NaN stays NaN.
    inline float tanh(float x)
    {
        if (std::isnan(x))
            return x;
        constexpr float kLimit = 7.8522667885e+00f;
        const float v = std::min(kLimit, std::max(-kLimit, x));
        const float v2 = v * v;
        float p = v2 * 1.4248920266e-08f + 2.1235626264e-05f;
        p = v2 * p + 3.5330520477e-03f;
        p = v2 * p + 1.3412411511e-01f;
        p = v2 * p + 1.0f;
        float q = v2 * 8.1365948290e-07f + 3.3472978976e-04f;
        q = v2 * q + 2.6018999517e-02f;
        q = v2 * q + 4.6745735407e-01f;
        q = v2 * q + 1.0f;
        return (v * p) / q;
    }
}
