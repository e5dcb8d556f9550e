#pragma once
// The rescaler's bilinear mapping computed directly, without tables or row caches, so a cache,
// clamping or blitting fault shows as a pixel difference.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace QVR::Test
{
    // One sample coordinate of destination iDest along an axis of iDestSize from one of iSourceSize.
    inline void bilinearSample(int iDest, int iDestSize, int iSourceSize, int& oIndex, int& oWeight)
    {
        float t = (static_cast<float>(iDest) + 0.5f) * (static_cast<float>(iSourceSize) / static_cast<float>(iDestSize));
        t = std::clamp(t, 0.5f, static_cast<float>(iSourceSize) - 0.5f);
        const float u = t - 0.5f;
        oIndex = static_cast<int>(u);
        oWeight = static_cast<int>((u - static_cast<float>(oIndex)) * 65536.0f);
    }

    inline int bilinearLerp(int iA, int iB, int iW)
    {
        return iA + static_cast<int>(std::floor((iB - iA) * static_cast<double>(iW) / 65536.0));
    }

    // Byte iK (0 blue, 1 green, 2 red) of destination (iDx, iDy) of an iDw x iDh destination showing an
    // iSourceWidth x iSourceHeight buffer of which only the dirty rectangle (iRx, iRy, iRw, iRh) is read,
    // its borders repeated. iPixelAt(x, y) gives the buffer's 0xAARRGGBB word.
    template <typename tPixelAt>
    int bilinearReference(tPixelAt iPixelAt, int iSourceWidth, int iSourceHeight, int iRx, int iRy, int iRw, int iRh,
                          int iDx, int iDy, int iDw, int iDh, int iK)
    {
        int sx, wx, sy, wy;
        bilinearSample(iDx, iDw, iSourceWidth, sx, wx);
        bilinearSample(iDy, iDh, iSourceHeight, sy, wy);
        auto byteAt = [&](int iCol, int iRow) {
            const int col = std::clamp(iCol - iRx, 0, iRw - 1) + iRx;
            const int row = std::clamp(iRow - iRy, 0, iRh - 1) + iRy;
            return static_cast<int>((static_cast<uint32_t>(iPixelAt(col, row)) >> (8 * iK)) & 0xFF);
        };
        const int upper = bilinearLerp(byteAt(sx, sy), byteAt(sx + 1, sy), wx);
        const int lower = bilinearLerp(byteAt(sx, sy + 1), byteAt(sx + 1, sy + 1), wx);
        return bilinearLerp(upper, lower, wy);
    }
}
