/*
 * Resizes a canvas and changes its colours, working on the pixels of fBitmap. A high-quality
 * resize calls halveSize while both sides are at least twice the target, then blitBilinear covers
 * the rest; other resizes go through blit. halveSize and resize both replace fBitmap, so pointers
 * into the old bitmap must not be kept across them, while adjustColours works in place.
 */
#include "Canvas.h"

#include "CanvasInternal.h"

#include <cmath>

void sdCanvas::halveSize()
{
    const sdBitmap& old = *fBitmap;
    // An odd last column or row is dropped: a width of 5 becomes 2, from columns 0 to 3.
    const int32_t w = old.width >> 1, h = old.height >> 1;
    sdBitmap* half = allocateBitmap(w, h, old.flags & kBitmapHasAlpha);
    half->scale = old.scale;
    half->pixelRatio = old.pixelRatio;
    for (int32_t y = 0; y < h; ++y)
    {
        const uint32_t* top = old.row(2 * y);
        const uint32_t* bottom = old.row(2 * y + 1);
        uint32_t* out = half->row(y);
        for (int32_t x = 0; x < w; ++x)
        {
            uint32_t pixel = 0;
            for (int c = 0; c < 4; ++c)
            {
                const uint32_t sum = channelOf(top[2 * x], c) + channelOf(top[2 * x + 1], c) +
                                     channelOf(bottom[2 * x], c) + channelOf(bottom[2 * x + 1], c);
                pixel |= (sum >> 2) << (8 * c);
            }
            out[x] = pixel;
        }
    }
    // The disc masks stay valid; the rasterizer points into the old pixels.
    freeBitmap(fBitmap);
    releaseRasterizer();
    fBitmap = half;
}

namespace
{
    // Bilinear, 16.16 steps; the right neighbour of a row's last column is the next word in memory
    // (the next row's first pixel, or the spare word after the block).
    void filterSpanBilinear(uint32_t* oDest, int32_t iCount, const uint32_t* iRow0, const uint32_t* iRow1,
                            uint32_t iPositionX, uint32_t iStepX, int32_t iFractionY)
    {
        for (int32_t i = 0; i < iCount; ++i, iPositionX += iStepX)
        {
            const uint32_t x0 = iPositionX >> 16;
            const int32_t fx = int32_t(iPositionX & 0xFFFF);
            uint32_t pixel = 0;
            for (int c = 0; c < 4; ++c)
            {
                const int32_t a = int32_t(channelOf(iRow0[x0], c)), b = int32_t(channelOf(iRow0[x0 + 1], c));
                const int32_t cc = int32_t(channelOf(iRow1[x0], c)), e = int32_t(channelOf(iRow1[x0 + 1], c));
                // The shift rounds down for falling values too: halfway from 10 to 5 gives 10 - 3
                // = 7. Each result stays between its two inputs, so no clamp is needed.
                const int32_t top = a + int32_t((int64_t(fx) * (b - a)) >> 16);
                const int32_t bottom = cc + int32_t((int64_t(fx) * (e - cc)) >> 16);
                const int32_t out = top + int32_t((int64_t(bottom - top) * iFractionY) >> 16);
                pixel |= uint32_t(out & 0xFF) << (8 * c);
            }
            oDest[i] = pixel;
        }
    }

    void blitBilinear(sdBitmap& ioDest, const sdBitmap& iSource, int32_t iW, int32_t iH)
    {
        const int32_t sw = iSource.width, sh = iSource.height;
        if (sw < 1 || sh < 1 || iH == 0 || iW <= 0)
            return;
        const int32_t x0 = std::max(0, ioDest.clipLeft), x1 = std::min(ioDest.clipRight, iW);
        if (x1 <= x0)
            return;
        // Rounding the steps down keeps the last sample inside the source: 100 columns stretched
        // to 150 give a step of 43690, and output column 149 reads source column 99. Starting at
        // x0 times the step keeps the picture in place whatever the clip.
        const uint32_t stepX = uint32_t((int64_t(sw) << 16) / iW), stepY = uint32_t((int64_t(sh) << 16) / iH);
        const uint32_t startX = uint32_t(x0) * stepX;
        const int32_t y0 = std::max(0, ioDest.clipTop), y1 = std::min(ioDest.clipBottom, iH);
        uint32_t positionY = uint32_t(y0) * stepY;
        for (int32_t y = y0; y < y1; ++y, positionY += stepY)
        {
            const int32_t row0 = int32_t(positionY >> 16);
            const int32_t fy = int32_t(positionY & 0xFFFF);
            // The last row has no row below it to read, so it is blended with itself.
            const int32_t row1 = (fy == 0 || row0 + 1 >= sh) ? row0 : row0 + 1;
            filterSpanBilinear(ioDest.row(y) + x0, x1 - x0, iSource.row(row0), iSource.row(row1), startX, stepX, fy);
        }
    }
}

void sdCanvas::resize(int32_t iWidth, int32_t iHeight, bool iHighQuality)
{
    // Bilinear reads four source pixels per output pixel and would skip some in a large reduction,
    // so halving goes first: 1000 x 800 to 300 x 200 halves once, to 500 x 400. The tests against
    // 1 end the loop for a target of 0, since 1 / 2 is 0 too.
    if (iHighQuality)
        while (fBitmap->width / 2 >= iWidth && fBitmap->height / 2 >= iHeight && fBitmap->width > 1 &&
               fBitmap->height > 1)
            halveSize();
    if (fBitmap->width == iWidth && fBitmap->height == iHeight)
        return;
    sdCanvas copy;
    copy.copyFrom(*this);
    const uint32_t alphaFlag = copy.fBitmap->flags & kBitmapHasAlpha;
    freeBitmap(fBitmap);
    releaseRasterizer();
    fBitmap = allocateBitmap(iWidth, iHeight, alphaFlag);
    if (iHighQuality)
        blitBilinear(*fBitmap, *copy.fBitmap, iWidth, iHeight);
    else
        blit(copy, {0, 0, iWidth, iHeight}, {0, 0, copy.getWidth(), copy.getHeight()}, eBlendKind_copy, 255, kTintNone);
}

void sdCanvas::adjustColours(float iSaturation, float iBrightness, float iOffset, float iGainR, float iGainG,
                             float iGainB, float iOffsetR, float iOffsetG, float iOffsetB)
{
    if (iSaturation == 0 && iBrightness == 1 && iOffset == 0 && iGainR == 1 && iGainG == 1 && iGainB == 1 &&
        iOffsetR == 0 && iOffsetG == 0 && iOffsetB == 0)
        return;
    // Channel order blue, green, red.
    const int32_t O[3] = {int32_t(256 * (iOffset + iOffsetB)), int32_t(256 * (iOffset + iOffsetG)),
                          int32_t(256 * (iOffset + iOffsetR))};
    const int32_t G[3] = {int32_t(256 * iBrightness * iGainB), int32_t(256 * iBrightness * iGainG),
                          int32_t(256 * iBrightness * iGainR)};
    // A saturation of -1 gives 256 and turns x into grey; positive values push x away from grey.
    // At 0.5, an x of 200 with grey 100 becomes 250.
    const int32_t V = int32_t(-256 * iSaturation);
    sdBitmap& b = *fBitmap;
    const int64_t count = int64_t(b.width) * b.height;
    for (int64_t i = 0; i < count; ++i)
    {
        const uint32_t pixel = b.pixels[i];
        // The weights add up to 256, and blue does not count.
        const int32_t grey = (184 * int32_t(channelOf(pixel, 1)) + 72 * int32_t(channelOf(pixel, 2))) >> 8;
        uint32_t out = pixel & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
        {
            int32_t x = int32_t(channelOf(pixel, c));
            if (iSaturation != 0)
                x = x + (((grey - x) * V) >> 8);
            // Only the final value is clamped, so a low gain can bring back an x that saturation
            // pushed past 255.
            out |= uint32_t(std::clamp(O[c] + ((G[c] * x) >> 8), 0, 255)) << (8 * c);
        }
        b.pixels[i] = out;
    }
}
