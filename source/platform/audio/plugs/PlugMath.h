#pragma once

#include <cmath>

namespace QVR::Plugs
{
    // The plugs' float power: std::pow on floats, so every caller rounds as the others do.
    inline float power(float iBase, float iExponent) { return std::pow(iBase, iExponent); }
}
