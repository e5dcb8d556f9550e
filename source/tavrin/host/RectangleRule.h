#pragma once
// Converting an integer rectangle between window pixels, GUI units and buffer pixels. A whole
// scale is exact; any other widens the rectangle by a pixel on each side so no edge is lost to
// rounding. The result is clamped to the limits.

#include <cstdint>

struct cIntRect
{
    int32_t fX = 0;
    int32_t fY = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    bool operator==(const cIntRect& iOther) const
    {
        return fX == iOther.fX && fY == iOther.fY && fWidth == iOther.fWidth && fHeight == iOther.fHeight;
    }
};

cIntRect scaleRectangle(const cIntRect& iRect, float iScaleX, float iScaleY, int32_t iLimitWidth,
                        int32_t iLimitHeight);
