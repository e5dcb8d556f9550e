/*
 * Draws one canvas's bitmap onto another. Rectangles become pixels with the scale of the bitmap
 * they belong to, selectBlitSpan turns blend kind, alpha and tint into an index, and the row
 * function at that index runs over the rows left after clipping. Equal pixel sizes are copied 1:1,
 * unequal ones step through the source in 16.16 fixed point. The nine-slice uses the 1:1 copy for
 * corners and repeated edges, then fills the centre flat.
 */
#include "Canvas.h"

#include "CanvasInternal.h"

using namespace sdCanvasDetail;

namespace sdCanvasDetail
{
    void blitPixelRect(sdBitmap& ioDest, const sdBitmap& iSource, tBlitSpan iSpan, int64_t iX, int64_t iY,
                       int64_t iSourceX, int64_t iSourceY, int64_t iW, int64_t iH)
    {
        if (iW <= 0 || iH <= 0)
            return;
        // A negative source origin moves to 0 without shifting the destination or shortening the
        // width: in a large source, origin -5 with width 10 copies columns 0 to 9 to iX.
        int64_t sx = std::clamp<int64_t>(iSourceX, 0, iSource.width);
        const int64_t sy = std::clamp<int64_t>(iSourceY, 0, iSource.height);
        const int64_t w = std::min<int64_t>(iW, iSource.width - sx);
        const int64_t h = std::min<int64_t>(iH, iSource.height - sy);
        if (w <= 0 || h <= 0)
            return;
        const int64_t x0 = std::max<int64_t>(iX, ioDest.clipLeft);
        const int64_t x1 = std::min<int64_t>(ioDest.clipRight, iX + w);
        if (x1 <= x0)
            return;
        // Columns cut off on the left are skipped in the source too, or the picture would slide:
        // iX -3 with the clip at 0 starts three source pixels further in.
        sx += x0 - iX;
        const int64_t y1 = std::min<int64_t>(ioDest.clipBottom, iY + h);
        for (int64_t y = std::max<int64_t>(iY, ioDest.clipTop); y < y1; ++y)
            iSpan(ioDest.row(int32_t(y)) + x0, iSource.row(int32_t(sy + y - iY)) + sx, int32_t(x1 - x0), ioDest);
    }

    namespace
    {
        void blitPixelRectScaled(sdBitmap& ioDest, const sdBitmap& iSource, tScaledBlitSpan iSpan, const sdRect& iTo,
                                 const sdRect& iFrom)
        {
            if (iTo.w <= 0 || iTo.h <= 0)
                return;
            const int32_t sx = std::clamp(iFrom.x, 0, iSource.width);
            const int32_t sy = std::clamp(iFrom.y, 0, iSource.height);
            const int32_t sw = std::min(iFrom.w, iSource.width - sx);
            const int32_t sh = std::min(iFrom.h, iSource.height - sy);
            if (sw <= 0 || sh <= 0)
                return;
            const int32_t x0 = std::max(iTo.x, ioDest.clipLeft);
            const int32_t x1 = int32_t(std::min<int64_t>(ioDest.clipRight, int64_t(iTo.x) + iTo.w));
            if (x1 <= x0)
                return;
            // Source pixels per destination pixel, rounded down so that the last sample stays
            // inside the source piece: 10 pixels stretched over 40 give 16384, a quarter.
            const uint32_t stepX = uint32_t((int64_t(sw) << 16) / iTo.w);
            const uint32_t stepY = uint32_t((int64_t(sh) << 16) / iTo.h);
            // Offsets into the destination rectangle in 64 bits; the 16.16 positions wrap as unsigned words.
            const uint32_t startX = (uint32_t(sx) << 16) + uint32_t(int64_t(x0) - iTo.x) * stepX;
            const int32_t y0 = std::max(iTo.y, ioDest.clipTop);
            uint32_t positionY = (uint32_t(sy) << 16) + uint32_t(int64_t(y0) - iTo.y) * stepY;
            const int32_t y1 = int32_t(std::min<int64_t>(ioDest.clipBottom, int64_t(iTo.y) + iTo.h));
            for (int32_t y = y0; y < y1; ++y, positionY += stepY)
                iSpan(ioDest.row(y) + x0, iSource.row(int32_t(positionY >> 16)), x1 - x0, startX, stepX, ioDest);
        }

        // Position and size are scaled separately, so a size doesn't depend on where the rectangle
        // lies. At scale 1536, x 1 and w 1 become 1 and 1, while a right edge of 2 scaled by
        // itself would be 3.
        sdRect toPixelRect(int32_t iScale, const sdRect& iRect)
        {
            return {toPixels(iScale, iRect.x), toPixels(iScale, iRect.y), toPixels(iScale, iRect.w),
                    toPixels(iScale, iRect.h)};
        }
    }
}

void sdCanvas::blit(const sdCanvas& iSource, const sdRect& iDest, const sdRect& iSourceRect, int32_t iKind,
                    uint32_t iAlpha, uint32_t iTint)
{
    if ((iAlpha & 0xFF) == 0)
        return;
    sdBitmap& dest = *fBitmap;
    const sdBitmap& source = *iSource.fBitmap;
    const sdRect to = toPixelRect(dest.scale, iDest);
    const sdRect from = toPixelRect(source.scale, iSourceRect);
    // One index serves both tables, so kBlitSpans and kScaledBlitSpans must keep the same order.
    const int32_t index = selectBlitSpan(dest, source, iKind, iAlpha, iTint);
    // Sizes are compared in pixels: a 20 by 20 area of a source at scale 1024, drawn as 10 by 10
    // on a destination at 2048, is still a 1:1 copy.
    if (to.w == from.w && to.h == from.h)
        blitPixelRect(dest, source, kBlitSpans[index], to.x, to.y, from.x, from.y, from.w, from.h);
    else
        blitPixelRectScaled(dest, source, kScaledBlitSpans[index], to, from);
}

void sdCanvas::blitAt(const sdCanvas& iSource, int32_t iX, int32_t iY, const sdRect& iSourceRect, int32_t iKind,
                      uint32_t iAlpha, uint32_t iTint)
{
    blit(iSource, {iX, iY, iSourceRect.w, iSourceRect.h}, iSourceRect, iKind, iAlpha, iTint);
}

void sdCanvas::blitAll(const sdCanvas& iSource, int32_t iX, int32_t iY, int32_t iKind, uint32_t iAlpha,
                       uint32_t iTint)
{
    const int32_t w = iSource.getWidth(), h = iSource.getHeight();
    blit(iSource, {iX, iY, w, h}, {0, 0, w, h}, iKind, iAlpha, iTint);
}

void sdCanvas::blitNineSlice(const sdCanvas& iSource, const sdRect& iDest, const sdRect& iSourceRect, int32_t iKind,
                             uint32_t iAlpha, uint32_t iTint)
{
    iAlpha &= 0xFF;
    if (iAlpha == 0)
        return;
    sdBitmap& dest = *fBitmap;
    const sdBitmap& source = *iSource.fBitmap;
    const sdRect to = toPixelRect(dest.scale, iDest);
    const sdRect from = toPixelRect(source.scale, iSourceRect);
    const tBlitSpan span = kBlitSpans[selectBlitSpan(dest, source, iKind, iAlpha, iTint)];

    // In 64 bits: a script's rectangle may lie anywhere in the int32 range.
    const int64_t u = from.w / 3, v = from.h / 3;
    int64_t mw = int64_t(to.w) - 2 * u, mh = int64_t(to.h) - 2 * v;
    // Too small for the corners: they share the room, the far ones taken from the far end of the source.
    int64_t leftW = u, rightW = u, topH = v, bottomH = v;
    if (mw < 0)
    {
        // With u 5 and a target 7 wide, mw is -3 and the corners get 4 and 3. Taking the second
        // half as the remainder keeps their sum equal to the target for odd values too.
        leftW = u + mw / 2;
        rightW = u + (mw - mw / 2);
        mw = 0;
    }
    if (mh < 0)
    {
        topH = v + mh / 2;
        bottomH = v + (mh - mh / 2);
        mh = 0;
    }
    const int64_t rightSourceX = from.x + 3 * u - rightW;
    const int64_t bottomSourceY = from.y + 3 * v - bottomH;
    const int64_t middleX = to.x + leftW, middleY = to.y + topH;
    const int64_t rightX = middleX + mw, bottomY = middleY + mh;

    blitPixelRect(dest, source, span, to.x, to.y, from.x, from.y, leftW, topH);
    blitPixelRect(dest, source, span, rightX, to.y, rightSourceX, from.y, rightW, topH);
    blitPixelRect(dest, source, span, to.x, bottomY, from.x, bottomSourceY, leftW, bottomH);
    blitPixelRect(dest, source, span, rightX, bottomY, rightSourceX, bottomSourceY, rightW, bottomH);

    // The edge pieces repeat along the middle; pieces wholly outside the clip are not visited.
    const auto firstVisible = [](int64_t iStart, int64_t iPiece, int32_t iClipStart) {
        // Skips pieces before the clip, so the loop's length depends on the clip and not on the
        // rectangle. The result is a multiple of the piece, which keeps the pattern in phase:
        // start -95, piece 10 and clip 0 give 80, one piece before the first visible one at -5.
        return iStart + iPiece >= iClipStart ? 0 : (iClipStart - iStart) / iPiece * iPiece - iPiece;
    };
    // A source under three pixels wide gives u 0, which could divide by zero in firstVisible and
    // would never advance x.
    if (u > 0)
        for (int64_t x = std::max<int64_t>(firstVisible(middleX, u, dest.clipLeft), 0);
             x < mw && middleX + x < dest.clipRight; x += u)
        {
            const int64_t w = std::min(u, mw - x);
            blitPixelRect(dest, source, span, middleX + x, to.y, from.x + u, from.y, w, topH);
            blitPixelRect(dest, source, span, middleX + x, bottomY, from.x + u, bottomSourceY, w, bottomH);
        }
    if (v > 0)
        for (int64_t y = std::max<int64_t>(firstVisible(middleY, v, dest.clipTop), 0);
             y < mh && middleY + y < dest.clipBottom; y += v)
        {
            const int64_t h = std::min(v, mh - y);
            blitPixelRect(dest, source, span, to.x, middleY + y, from.x, from.y + v, leftW, h);
            blitPixelRect(dest, source, span, rightX, middleY + y, rightSourceX, from.y + v, rightW, h);
        }

    // The centre is one flat colour: the first pixel of the source's centre piece, tinted.
    const int64_t px = from.x + u, py = from.y + v;
    // The pixel is read directly, without the clamping blitPixelRect does, so its position must be
    // checked first.
    if (mw == 0 || mh == 0 || px < 0 || py < 0 || px >= source.width || py >= source.height)
        return;
    const uint32_t P = source.row(int32_t(py))[px];
    uint32_t fillAlpha = P >> 24;
    // Full alpha skips the multiply because 255 * 255 >> 8 is 254, which would make an opaque
    // centre slightly transparent.
    if (iAlpha != 255)
        fillAlpha = (fillAlpha * iAlpha) >> 8;
    if (fillAlpha == 0)
        return;
    uint32_t colour = 0;
    // A tint channel of 128 leaves the colour as it is and 255 nearly doubles it: 100 becomes 199,
    // while 200 would reach 398 and is held at 255.
    for (int c = 0; c < 3; ++c)
        colour |= std::min(255u, (channelOf(P, c) * channelOf(iTint, c)) >> 7) << (8 * c);
    const tFillSpan fill = selectFillSpan(dest, iKind, fillAlpha, colour);
    fillPixelRect(dest, fill, dest.colour, middleX, middleY, mw, mh);
}
