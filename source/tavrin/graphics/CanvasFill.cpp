/*
 * Fills rectangles and frames with one colour by cutting them to the clip and running a fill span
 * over the rows. The drawing methods scale their rectangle to pixels, pick a span and end in
 * fillPixelRect. fillRect and the gradient call selectFillSpan on the bitmap first and read
 * b.colour only afterwards; this order must stay.
 */
#include "Canvas.h"

#include "CanvasInternal.h"

using namespace sdCanvasDetail;

namespace sdCanvasDetail
{
    void fillPixelRect(sdBitmap& ioBitmap, tFillSpan iSpan, uint32_t iColour, int64_t iX, int64_t iY, int64_t iW,
                       int64_t iH)
    {
        const sdBitmap& b = ioBitmap;
        // Every edge is cut to the clip before it becomes an int32 again.
        const int32_t y0 = int32_t(std::min<int64_t>(b.clipBottom, std::max<int64_t>(iY, b.clipTop)));
        // Both ends are held inside the clip, so a rectangle wholly above it collapses: y -20 and
        // height 5 with a clip from 0 give 0 and 0, and no row runs.
        const int32_t y1 = int32_t(std::min<int64_t>(b.clipBottom, std::max<int64_t>(b.clipTop, iY + iH)));
        const int32_t x0 = int32_t(std::min<int64_t>(b.clipRight, std::max<int64_t>(iX, b.clipLeft)));
        const int32_t x1 = int32_t(std::min<int64_t>(b.clipRight, std::max<int64_t>(b.clipLeft, iX + iW)));
        if (x1 <= x0)
            return;
        for (int32_t y = y0; y < y1; ++y)
            iSpan(ioBitmap.row(y) + x0, x1 - x0, iColour);
    }
}

void sdCanvas::fillRectOpaque(const sdRect& iRect, uint32_t iColour)
{
    sdBitmap& b = *fBitmap;
    fillPixelRect(b, fillStore, iColour, toPixels(b.scale, iRect.x), toPixels(b.scale, iRect.y),
                  toPixels(b.scale, iRect.w), toPixels(b.scale, iRect.h));
}

void sdCanvas::fillRect(const sdRect& iRect, uint32_t iColour, int32_t iKind, uint32_t iAlpha)
{
    if ((iAlpha & 0xFF) == 0)
        return;
    sdBitmap& b = *fBitmap;
    const tFillSpan span = selectFillSpan(b, iKind, iAlpha, iColour);
    fillPixelRect(b, span, b.colour, toPixels(b.scale, iRect.x), toPixels(b.scale, iRect.y), toPixels(b.scale, iRect.w),
                  toPixels(b.scale, iRect.h));
}

void sdCanvas::fillRectVerticalGradient(const sdRect& iRect, uint32_t iColour, int32_t iKind, uint32_t iAlphaTop,
                                        uint32_t iAlphaBottom)
{
    int32_t top = int32_t(iAlphaTop & 0xFF), bottom = int32_t(iAlphaBottom & 0xFF);
    if (top == 0 && bottom == 0)
        return;
    sdBitmap& b = *fBitmap;
    // One span serves all rows, chosen with a fixed alpha of 128; the row's own alpha goes into
    // the top byte of the colour below.
    const tFillSpan span = selectFillSpan(b, iKind, 128, iColour);
    const uint32_t rgb = b.colour & 0xFFFFFF;
    const int64_t x = toPixels(b.scale, iRect.x), y = toPixels(b.scale, iRect.y);
    const int64_t w = toPixels(b.scale, iRect.w), h = toPixels(b.scale, iRect.h);
    int64_t firstRow = y, startAlpha = top;
    if (y < b.clipTop)
    {
        // Rows above the clip still count in the gradient: y -50, height 100 and alphas 0 to 200
        // start at 100 in row 0.
        if (h != 0)
            startAlpha = top + (b.clipTop - y) * (bottom - top) / h;
        firstRow = b.clipTop;
    }
    const int64_t lastRow = std::min<int64_t>(b.clipBottom, y + h);
    const int64_t rows = lastRow - firstRow;
    if (rows <= 0)
        return;
    // A 16.16 step per row: 0 to 200 over 100 rows gives 131072, so the alpha climbs by 2 and the
    // last row has 198.
    const int32_t step = int32_t(((bottom - startAlpha) * 65536) / rows);
    int32_t accumulator = 0;
    for (int64_t row = firstRow; row < lastRow; ++row, accumulator += step)
    {
        const uint32_t alpha = uint32_t(startAlpha + (accumulator >> 16)) & 0xFF;
        fillPixelRect(b, span, rgb | (alpha << 24), x, row, w, 1);
    }
}

void sdCanvas::drawRect(const sdRect& iRect, int32_t iThickness, uint32_t iColour, int32_t iKind, uint32_t iAlpha)
{
    iAlpha &= 0xFF;
    if (iAlpha == 0)
        return;
    sdBitmap& b = *fBitmap;
    tFillSpan span;
    uint32_t colour = iColour;
    switch (iKind)
    {
    case eBlendKind_add:
        span = fillAdd;
        break;
    case eBlendKind_multiply:
        span = fillMultiply;
        break;
    case eBlendKind_screen:
        span = fillScreen;
        break;
    default:
        if (iAlpha == 255)
            span = fillStore;
        else
        {
            span = fillBlend;
            colour = iColour | (iAlpha << 24);
        }
    }
    const int64_t x = toPixels(b.scale, iRect.x), y = toPixels(b.scale, iRect.y);
    const int64_t w = toPixels(b.scale, iRect.w), h = toPixels(b.scale, iRect.h);
    // The thickness is taken in pixels and isn't scaled with the rectangle.
    const int64_t t = iThickness;
    // The sides stop short of the top and bottom bars, so a blend doesn't hit the corners twice:
    // 10 by 8 with t 2 has sides of 2 by 4. A rectangle too small for two bars becomes one fill.
    if (w >= 2 * t && h >= 2 * t)
    {
        fillPixelRect(b, span, colour, x, y, w, t);
        fillPixelRect(b, span, colour, x, y + t, t, h - 2 * t);
        fillPixelRect(b, span, colour, x + w - t, y + t, t, h - 2 * t);
        fillPixelRect(b, span, colour, x, y + h - t, w, t);
    }
    else
        fillPixelRect(b, span, colour, x, y, w, h);
}
