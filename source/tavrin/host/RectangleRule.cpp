/*
 * Scales each axis on its own, so one can be exact while the other is widened, then moves a
 * negative left or top to 0 before cutting the size at the limits.
 */
#include "RectangleRule.h"

#include <cmath>

namespace
{
    void scaleAxis(int32_t iPosition, int32_t iLength, float iScale, int32_t& oPosition, int32_t& oLength)
    {
        if (iScale == std::floor(iScale))
        {
            const int32_t scale = static_cast<int32_t>(iScale);
            oPosition = iPosition * scale;
            oLength = iLength * scale;
            return;
        }
        // Position 3 and length 5 at scale 1.5 give 4 - 1 = 3 and 8 + 2 = 10, so 3 to 13 covers
        // the exact span 4.5 to 12.
        oPosition = static_cast<int32_t>(std::floor(static_cast<float>(iPosition) * iScale)) - 1;
        oLength = static_cast<int32_t>(std::ceil(static_cast<float>(iLength) * iScale)) + 2;
    }
}

cIntRect scaleRectangle(const cIntRect& iRect, float iScaleX, float iScaleY, int32_t iLimitWidth,
                        int32_t iLimitHeight)
{
    cIntRect result;
    scaleAxis(iRect.fX, iRect.fWidth, iScaleX, result.fX, result.fWidth);
    scaleAxis(iRect.fY, iRect.fHeight, iScaleY, result.fY, result.fHeight);
    if (result.fX < 0)
        result.fX = 0;
    if (result.fY < 0)
        result.fY = 0;
    if (result.fX + result.fWidth > iLimitWidth)
        result.fWidth = iLimitWidth - result.fX;
    if (result.fY + result.fHeight > iLimitHeight)
        result.fHeight = iLimitHeight - result.fY;
    return result;
}
