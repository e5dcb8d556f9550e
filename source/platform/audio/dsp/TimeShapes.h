#pragma once
// Two small knob helpers: a time given in seconds or in batches as a sample count, and a knob
// curve through five points made of two rational halves.

#include <cstdint>

// spec >= 0: seconds. spec < 0: -spec batches when it is 1 or more, else -spec seconds, rounded up
// to whole batches (-0.01 is 10 ms in whole batches, -3 is three batches).
int32_t timeSpecToSamples(float iSpec, float iSampleRate, int32_t iBatchSize);

// Passes through (0, y0), (0.25, y1), (0.5, y2), (0.75, y3) and (1, y4).
float fivePointCurve(float iX, float iY0, float iY1, float iY2, float iY3, float iY4);
