/*
 * Draws text from a glyph-strip font onto the canvas's bitmap and reports two font measures in
 * logical units. Logical coordinates become pixels first, then the font's table lays the text out
 * into a glyph array, and each placed glyph is blitted as a rectangle of the font image. Clipping
 * to the box changes the destination's own clip, so it is set before the blits and put back after
 * them.
 */
#include "Canvas.h"

#include "CanvasInternal.h"
#include "FontTable.h"

#include <cstring>
#include <vector>

using namespace sdCanvasDetail;

namespace
{
    constexpr size_t kLocalGlyphs = 512;

    bool usableFont(const sdCanvas& iFont)
    {
        const sdBitmap* font = iFont.getBitmap();
        return font && font->pixels && font->fontTable;
    }
}

void sdCanvas::drawText(const char* iText, const sdCanvas& iFont, int32_t iX, int32_t iY, uint32_t iColour,
                        uint32_t iFlags, int32_t iSpacing, int32_t iKind, uint32_t iAlpha)
{
    drawTextInRect(iText, iFont, iX, iY, {-50000, -500000, 100001, 100001}, iColour, iFlags | kTextBaselinePoint,
                   iSpacing, iKind, iAlpha);
}

void sdCanvas::drawTextInRect(const char* iText, const sdCanvas& iFont, int32_t iX, int32_t iY, const sdRect& iBox,
                              uint32_t iColour, uint32_t iFlags, int32_t iSpacing, int32_t iKind, uint32_t iAlpha)
{
    if (!iText || !usableFont(iFont))
        return;
    sdBitmap& dest = *fBitmap;
    const sdBitmap& font = *iFont.getBitmap();
    const int32_t s = dest.scale;
    // The pen in 64 bits: the point, the box and the glyph offsets may each be near the int32 limits.
    int64_t px = toPixels(s, iX), py = toPixels(s, iY);
    if (dest.pixelRatio != 1.0f && (iFlags & kTextCentre))
        px += 1;
    const int32_t W = toPixels(s, iBox.w), H = toPixels(s, iBox.h), spacing = toPixels(s, iSpacing);

    const int32_t savedClip[4] = {dest.clipLeft, dest.clipTop, dest.clipRight, dest.clipBottom};
    if (iFlags & kTextClipToBox)
        dest.setClip(toPixels(s, iBox.x), toPixels(s, iBox.y), W, H);

    sdPlacedGlyph local[kLocalGlyphs];
    std::vector<sdPlacedGlyph> heap;
    // The layout places at most one glyph per byte, so the byte count is a sufficient size: 512
    // bytes still use the stack array, 513 go to the heap.
    const size_t length = std::strlen(iText);
    sdLaidOutText laidOut;
    if (length <= kLocalGlyphs)
        laidOut.glyphs = local;
    else
    {
        heap.resize(length);
        laidOut.glyphs = heap.data();
    }
    font.fontTable->layoutText(iText, W, H, spacing, 0, 0, iFlags, laidOut);

    if (iFlags & kTextBaselinePoint)
    {
        if (iFlags & kTextCentre)
            px -= W / 2;
        else if (iFlags & kTextRight)
            px -= W;
        // Glyph rows count from the strip's top, so this puts the baseline row at the given y.
        py -= font.fontTable->baseline;
    }
    const tBlitSpan span = kBlitSpans[selectBlitSpan(dest, font, iKind, iAlpha, iColour)];
    // A zero low byte draws nothing, but the clip below must still be restored.
    if ((iAlpha & 0xFF) != 0)
        for (int32_t i = 0; i < laidOut.count; ++i)
        {
            const sdPlacedGlyph& g = laidOut.glyphs[i];
            blitPixelRect(dest, font, span, px + g.x, py + g.y, g.sourceX, g.sourceY, g.width, g.height);
        }

    if (iFlags & kTextClipToBox)
    {
        dest.clipLeft = savedClip[0];
        dest.clipTop = savedClip[1];
        dest.clipRight = savedClip[2];
        dest.clipBottom = savedClip[3];
    }
}

int32_t sdCanvas::getFontAscent(const sdCanvas& iFont)
{
    if (!usableFont(iFont))
        return 0;
    const sdBitmap& font = *iFont.getBitmap();
    return toLogical(font.scale, font.fontTable->baseline);
}

int32_t sdCanvas::getFontHeight(const sdCanvas& iFont)
{
    if (!usableFont(iFont))
        return 0;
    const sdBitmap& font = *iFont.getBitmap();
    return toLogical(font.scale, font.fontTable->stripHeight);
}
