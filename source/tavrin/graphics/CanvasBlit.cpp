#include "Canvas.h"

#include "CanvasInternal.h"

using namespace sdCanvasDetail;

namespace sdCanvasDetail
{
    void blitPixelRect(sdBitmap& ioDest, const sdBitmap& iSource, tBlitSpan iSpan, int32_t iX, int32_t iY,
                       int32_t iSourceX, int32_t iSourceY, int32_t iW, int32_t iH)
    {
        if (iW <= 0 || iH <= 0)
            return;
        int32_t sx = std::clamp(iSourceX, 0, iSource.width);
        const int32_t sy = std::clamp(iSourceY, 0, iSource.height);
        const int32_t w = std::min(iW, iSource.width - sx);
        const int32_t h = std::min(iH, iSource.height - sy);
        if (w <= 0 || h <= 0)
            return;
        const int32_t x0 = std::max(iX, ioDest.clipLeft);
        const int32_t x1 = std::min(ioDest.clipRight, iX + w);
        if (x1 <= x0)
            return;
        sx += x0 - iX;
        const int32_t y1 = std::min(ioDest.clipBottom, iY + h);
        for (int32_t y = std::max(iY, ioDest.clipTop); y < y1; ++y)
            iSpan(ioDest.row(y) + x0, iSource.row(sy + y - iY) + sx, x1 - x0, ioDest);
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
            const int32_t x1 = std::min(ioDest.clipRight, iTo.x + iTo.w);
            if (x1 <= x0)
                return;
            const uint32_t stepX = uint32_t((int64_t(sw) << 16) / iTo.w);
            const uint32_t stepY = uint32_t((int64_t(sh) << 16) / iTo.h);
            const uint32_t startX = (uint32_t(sx) << 16) + uint32_t(x0 - iTo.x) * stepX;
            const int32_t y0 = std::max(iTo.y, ioDest.clipTop);
            uint32_t positionY = (uint32_t(sy) << 16) + uint32_t(y0 - iTo.y) * stepY;
            const int32_t y1 = std::min(ioDest.clipBottom, iTo.y + iTo.h);
            for (int32_t y = y0; y < y1; ++y, positionY += stepY)
                iSpan(ioDest.row(y) + x0, iSource.row(int32_t(positionY >> 16)), x1 - x0, startX, stepX, ioDest);
        }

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
    const int32_t index = selectBlitSpan(dest, source, iKind, iAlpha, iTint);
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

    const int32_t u = from.w / 3, v = from.h / 3;
    int32_t mw = to.w - 2 * u, mh = to.h - 2 * v;
    // Too small for the corners: they share the room, the far ones taken from the far end of the source.
    int32_t leftW = u, rightW = u, topH = v, bottomH = v;
    if (mw < 0)
    {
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
    const int32_t rightSourceX = from.x + 3 * u - rightW;
    const int32_t bottomSourceY = from.y + 3 * v - bottomH;
    const int32_t rightX = to.x + leftW + mw, bottomY = to.y + topH + mh;

    blitPixelRect(dest, source, span, to.x, to.y, from.x, from.y, leftW, topH);
    blitPixelRect(dest, source, span, rightX, to.y, rightSourceX, from.y, rightW, topH);
    blitPixelRect(dest, source, span, to.x, bottomY, from.x, bottomSourceY, leftW, bottomH);
    blitPixelRect(dest, source, span, rightX, bottomY, rightSourceX, bottomSourceY, rightW, bottomH);

    if (u > 0)
        for (int32_t x = 0; x < mw; x += u)
        {
            const int32_t w = std::min(u, mw - x);
            blitPixelRect(dest, source, span, to.x + leftW + x, to.y, from.x + u, from.y, w, topH);
            blitPixelRect(dest, source, span, to.x + leftW + x, bottomY, from.x + u, bottomSourceY, w, bottomH);
        }
    if (v > 0)
        for (int32_t y = 0; y < mh; y += v)
        {
            const int32_t h = std::min(v, mh - y);
            blitPixelRect(dest, source, span, to.x, to.y + topH + y, from.x, from.y + v, leftW, h);
            blitPixelRect(dest, source, span, rightX, to.y + topH + y, rightSourceX, from.y + v, rightW, h);
        }

    // The centre is one flat colour: the first pixel of the source's centre piece, tinted.
    const int32_t px = from.x + u, py = from.y + v;
    if (mw == 0 || mh == 0 || px < 0 || py < 0 || px >= source.width || py >= source.height)
        return;
    const uint32_t P = source.row(py)[px];
    uint32_t fillAlpha = P >> 24;
    if (iAlpha != 255)
        fillAlpha = (fillAlpha * iAlpha) >> 8;
    if (fillAlpha == 0)
        return;
    uint32_t colour = 0;
    for (int c = 0; c < 3; ++c)
        colour |= std::min(255u, (channelOf(P, c) * channelOf(iTint, c)) >> 7) << (8 * c);
    const tFillSpan fill = selectFillSpan(dest, iKind, fillAlpha, colour);
    fillPixelRect(dest, fill, dest.colour, to.x + leftW, to.y + topH, mw, mh);
}
