#pragma once

// π and its multiples for the DSP and drawing code, in both precisions; the float values are the
// floats nearest to π (every file's own literal rounded to these same floats).
namespace QVR::Math
{
    constexpr double kPi = 3.14159265358979323846;
    constexpr double kTwoPi = 6.28318530717958647692;
    constexpr double kHalfPi = 1.57079632679489661923;
    constexpr float kPiF = 3.14159265358979323846f;
    constexpr float kTwoPiF = 6.28318530717958647692f;
    constexpr float kHalfPiF = 1.57079632679489661923f;
}
