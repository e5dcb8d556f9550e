/*
 * Draws filled circles in one of three ways, chosen by the radius in pixels. Up to 1, the circle
 * is a weighted dot spread over 2 by 2 pixels; below 18.75, a cached coverage mask goes through a
 * mask span; from there on fillEllipse draws it. The masks are built on first use and kept in
 * fDiscMasks, one slot per quarter pixel of radius.
 */
#include "Canvas.h"

#include "BlendSpans.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Must match the 75.0f limit in fillCircle, which lets indices 0 to 74 through.
    constexpr int32_t kDiscMaskCount = 75;
    constexpr float kMaxDotFixed = 2147418112.0f;  // 2^31 - 2^16
    constexpr float kMaxDiscCentre = float(int64_t(1) << 29);

    // One pixel of a dot with weight iWeight (0..255).
    uint32_t dotPixel(uint32_t iDest, uint32_t iColour, uint32_t iWeight, int32_t iKind)
    {
        uint32_t out = 0;
        switch (iKind)
        {
        case eBlendKind_add:
        {
            uint8_t mask = uint8_t(iWeight);
            uint32_t d = iDest;
            maskAdd(&d, &mask, 1, iColour);
            return d;
        }
        case eBlendKind_multiply:
            for (int c = 0; c < 3; ++c)
                out |= ((channelOf(iDest, c) * channelOf(iColour, c)) >> 8) << (8 * c);
            return out | (iWeight << 24);
        case eBlendKind_screen:
            for (int c = 0; c < 3; ++c)
                out |= screenChannel(c, channelOf(iDest, c), channelOf(iColour, c), iWeight) << (8 * c);
            return out | (iWeight << 24);
        default:
            for (int c = 0; c < 3; ++c)
            {
                // Signed, because the colour may be darker than the pixel: from 200 towards 100 at
                // weight 128 gives -12800 >> 8, or -50, and so 150.
                const int32_t d = int32_t(channelOf(iDest, c));
                out |= uint32_t(d + (((int32_t(channelOf(iColour, c)) - d) * int32_t(iWeight)) >> 8)) << (8 * c);
            }
            return out | ((255 - (((255 - (iDest >> 24)) * (255 - iWeight)) >> 8)) << 24);
        }
    }
}

void sdCanvas::drawDot(int32_t iX, int32_t iY, uint32_t iStrength, uint32_t iColour, int32_t iKind)
{
    sdBitmap& b = *fBitmap;
    const int32_t x0 = iX >> 16, y0 = iY >> 16;
    const uint32_t fx = uint32_t(iX) & 0xFFFF, fy = uint32_t(iY) & 0xFFFF, s = iStrength;
    // Bilinear shares in the order top left, top right, bottom left, bottom right. A strength of
    // 255 with both fractions at 0x8000 gives 63 to each of the four.
    const uint32_t weights[4] = {((((0xFFFF - fy) * s) >> 8) * ((0xFFFF - fx) >> 8)) >> 16,
                                 ((((0xFFFF - fy) * s) >> 8) * (fx >> 8)) >> 16,
                                 uint32_t((uint64_t(s) * fy * ((0xFFFF - fx) >> 8)) >> 24),
                                 uint32_t((uint64_t(s) * fy * (fx >> 8)) >> 24)};
    for (int i = 0; i < 4; ++i)
    {
        const int32_t x = x0 + (i & 1), y = y0 + (i >> 1);
        if (x < b.clipLeft || x >= b.clipRight || y < b.clipTop || y >= b.clipBottom)
            continue;
        uint32_t& pixel = b.row(y)[x];
        pixel = dotPixel(pixel, iColour, std::min(weights[i], 255u), iKind);
    }
}

const uint8_t* sdCanvas::discMask(int32_t iIndex)
{
    if (!fDiscMasks)
        fDiscMasks = new uint8_t*[kDiscMaskCount]();
    if (fDiscMasks[iIndex])
        return fDiscMasks[iIndex];
    // Sixteen discs, one per quarter-pixel offset, drawn with the polygon rasterizer itself.
    const float b = float(iIndex) / 4;
    // The tile side leaves room for the largest offset, so discs don't spill into the next tile:
    // index 11 is radius 2.75 with c 3 and d 7, and a disc centred at 3.75 ends at 6.5.
    const int32_t c = int32_t(b + 1), d = 2 * c + 1;
    sdCanvas scratch;
    scratch.create(d, 16 * d, 0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            scratch.fillEllipse(float(c) + float(j) / 4, float((4 * i + j) * d + c) + float(i) / 4, b, b, 0xFFFFFF,
                                eBlendKind_auto, 255, -1, -1);
    uint8_t* mask = new uint8_t[size_t(d) * 16 * d];
    const uint32_t* pixels = scratch.getPixels();
    for (int32_t k = 0; k < d * 16 * d; ++k)
        mask[k] = uint8_t(pixels[k] >> 8);
    return fDiscMasks[iIndex] = mask;
}

void sdCanvas::fillCircle(float iCx, float iCy, float iRadius, uint32_t iColour, int32_t iKind, uint32_t iAlpha)
{
    iAlpha &= 0xFF;
    const float p = fBitmap->pixelRatio;
    const float pr = p * iRadius;
    if (pr <= 1)
    {
        const uint32_t strength = (uint32_t(std::max(0, int32_t(pr * 256))) * iAlpha) >> 8;
        const float fx = 65536 * p * iCx, fy = 65536 * p * iCy;
        // The dot's 16.16 position must hold in an int32; anything beyond lies off every canvas.
        if (!(std::fabs(fx) < kMaxDotFixed && std::fabs(fy) < kMaxDotFixed))
            return;
        // Half a pixel less, so that a centre in the middle of a column touches this column alone:
        // 10.5 becomes 655361, column 10 with a fraction of 1.
        drawDot(int32_t(fx) - 32767, int32_t(fy) - 32767, strength, iColour, iKind);
        return;
    }
    // Written as a negation so that a NaN radius also goes to fillEllipse and not into the mask
    // index.
    if (!(pr * 4 < 75.0f))
    {
        fillEllipse(iCx, iCy, iRadius, iRadius, iColour, iKind, iAlpha, -1, -1);
        return;
    }
    const int32_t h = int32_t(pr * 4);
    const uint8_t* mask = discMask(h);
    const float px = p * iCx, py = p * iCy;
    // A disc this small lies off every canvas (at most kMaxBitmapPixels wide) when its centre does.
    if (!(std::fabs(px) < kMaxDiscCentre && std::fabs(py) < kMaxDiscCentre))
        return;
    const int32_t ix = int32_t(std::floor(px)), iy = int32_t(std::floor(py));
    // The clamp catches rounding: a centre just below 0 floors to -1, and the float difference can
    // come out as a full 1, giving 4.
    const int32_t fx = std::clamp(int32_t((px - float(ix)) * 4), 0, 3);
    const int32_t fy = std::clamp(int32_t((py - float(iy)) * 4), 0, 3);
    const int32_t c = h / 4 + 1, d = 2 * c + 1;
    // Tiles are looked up in the order discMask drew them, four fx steps for each fy: fx 1 and fy
    // 2 are tile 9.
    const uint8_t* tile = mask + size_t(4 * fy + fx) * d * d;

    tMaskSpan span;
    uint32_t colour;
    if (iKind == eBlendKind_add)
    {
        // maskAdd gets the alpha already multiplied into the colour; the other spans get it in the
        // top byte.
        span = maskAdd;
        colour = 0;
        for (int k = 0; k < 3; ++k)
            colour |= ((channelOf(iColour, k) * iAlpha) >> 8) << (8 * k);
    }
    else
    {
        colour = (iColour & 0xFFFFFF) | (iAlpha << 24);
        span = iKind == eBlendKind_multiply ? maskMultiply : iKind == eBlendKind_screen ? maskScreen : maskBlend;
    }
    sdBitmap& b = *fBitmap;
    const int32_t left = ix - c, top = iy - c;
    const int32_t x0 = std::max(left, b.clipLeft), x1 = std::min(left + d, b.clipRight);
    if (x1 <= x0)
        return;
    for (int32_t y = std::max(top, b.clipTop); y < std::min(top + d, b.clipBottom); ++y)
        span(b.row(y) + x0, tile + size_t(y - top) * d + (x0 - left), x1 - x0, colour);
}
