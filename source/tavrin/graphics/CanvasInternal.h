#pragma once
// Small helpers shared by the canvas's operation files.

#include "BlendSpans.h"

#include <algorithm>
#include <cstdint>

namespace sdCanvasDetail
{
    // A logical value in pixels: (scale x v) >> 10, rounding down for negative values.
    inline int32_t toPixels(int32_t iScale, int32_t iValue)
    {
        return static_cast<int32_t>((int64_t(iScale) * iValue) >> 10);
    }
    inline int32_t toLogical(int32_t iScale, int32_t iPixels)
    {
        return (iScale == 1024 || iScale <= 0) ? iPixels : static_cast<int32_t>(int64_t(iPixels) * 1024 / iScale);
    }

    // Runs the fill span over a pixel rectangle cut to the clip. Rectangles take 64-bit operands: a
    // script's coordinates may lie anywhere in the int32 range, and edges and offsets of such
    // values are summed before the clip cuts them.
    void fillPixelRect(sdBitmap& ioBitmap, tFillSpan iSpan, uint32_t iColour, int64_t iX, int64_t iY, int64_t iW,
                       int64_t iH);
    // The 1:1 row copy of a pixel rectangle: source clamped to the source, destination to the clip.
    void blitPixelRect(sdBitmap& ioDest, const sdBitmap& iSource, tBlitSpan iSpan, int64_t iX, int64_t iY,
                       int64_t iSourceX, int64_t iSourceY, int64_t iW, int64_t iH);
}
