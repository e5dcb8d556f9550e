/*
 * Scans a strip image into a table of glyph rectangles and lays text out with it. The scan finds
 * the band of inked rows, cuts it at blank columns and hands the pieces to the character list in
 * order, so strip and list must agree. Layout walks the text as runs between spaces and newlines.
 * One object holds the pen, the current line's first glyph and the widest line, and writes into
 * the caller's glyph array, which needs room for one glyph per byte.
 */
#include "FontTable.h"

#include "platform/common/SaturatedInt.h"

#include <algorithm>
#include <cstring>

const uint16_t* fontStripCharacters()
{
    static const std::vector<uint16_t> sCharacters = [] {
        // This is the order of the glyphs in the strip. Code 127 comes first and so gets index 0,
        // the index charMap also holds for codes that are not listed.
        std::vector<uint16_t> codes = {127, 32};
        for (uint16_t c = 33; c <= 126; ++c)
            codes.push_back(c);
        for (uint16_t c = 160; c <= 255; ++c)
            codes.push_back(c);
        codes.push_back(0);
        return codes;
    }();
    return sCharacters.data();
}

void destroyFontTable(sdFontTable* iTable)
{
    delete iTable;
}

// A table comes back even when nothing could be scanned, with its glyphs left empty;
// destroyFontTable releases it.
sdFontTable* buildFontTableFromStrip(const uint16_t* iCharacters, int32_t iBaseline, int32_t iSpacing,
                                     int32_t iSpacingBase, int32_t iSpaceAdjust, int32_t iWidth, int32_t iHeight,
                                     const uint32_t* iPixels)
{
    auto* table = new sdFontTable();
    table->stripWidth = iWidth;
    table->stripHeight = iHeight;
    int32_t count = 0;
    uint16_t maxChar = 0;
    for (; iCharacters[count]; ++count)
        maxChar = std::max(maxChar, iCharacters[count]);
    table->maxChar = int16_t(maxChar);
    table->charMap.assign(size_t(maxChar) + 1, 0);
    for (int32_t j = 0; j < count; ++j)
        table->charMap[iCharacters[j]] = uint16_t(j);
    table->glyphCount = count;
    table->glyphs.assign(size_t(count), sdGlyph());
    table->baseline = iBaseline;
    if (iWidth <= 0 || iHeight <= 0 || !iPixels)
        return table;

    // The top-left pixel defines the background, so it must not belong to a glyph. A pixel that
    // differs from it in any bit counts as ink.
    const uint32_t background = iPixels[0];
    auto rowHasInk = [&](int32_t iRow) {
        const uint32_t* row = iPixels + int64_t(iRow) * iWidth;
        return std::any_of(row, row + iWidth, [&](uint32_t p) { return p != background; });
    };
    int32_t top = 0;
    while (top < iHeight && !rowHasInk(top))
        ++top;
    if (top == iHeight)
        return table;  // no ink: every glyph stays empty
    int32_t end = top + 1;
    while (end < iHeight && rowHasInk(end))
        ++end;
    end = std::min(end + 1, iHeight);  // the first empty row belongs to the band
    table->inkTop = top;
    table->inkHeight = end - top;

    // A glyph is a block of neighbouring inked columns: a blank column inside a character would
    // split it in two and shift all later ones. With the list above, the space needs an inked
    // block too, the second in the strip.
    std::vector<uint8_t> columnInk(size_t(iWidth), 0);
    for (int32_t y = top; y < end; ++y)
        for (int32_t x = 0; x < iWidth; ++x)
            columnInk[size_t(x)] |= iPixels[int64_t(y) * iWidth + x] != background;

    int32_t spacing = iSpacing;
    int32_t found = 0;
    for (int32_t x = 0; found < count;)
    {
        while (x < iWidth && !columnInk[size_t(x)])
            ++x;
        if (x >= iWidth)
            break;
        // The default spacing comes from the margin left of the first glyph: a margin of 2 with
        // base 0 gives 2, so a glyph 5 wide advances by 7.
        if (spacing == kFontSpacingDefault)
            spacing = x - iSpacingBase;
        int32_t right = x;
        while (right < iWidth && columnInk[size_t(right)])
            ++right;
        int32_t glyphTop = end, glyphBottom = top;
        for (int32_t y = top; y < end; ++y)
            for (int32_t c = x; c < right; ++c)
                if (iPixels[int64_t(y) * iWidth + c] != background)
                {
                    glyphTop = std::min(glyphTop, y);
                    glyphBottom = std::max(glyphBottom, y + 1);
                    break;
                }
        sdGlyph& glyph = table->glyphs[size_t(found++)];
        glyph.x = x;
        glyph.y = glyphTop;
        glyph.width = right - x;
        glyph.height = glyphBottom - glyphTop;
        glyph.xOffset = 0;
        // The offset is the strip row itself, so glyphs of different heights keep their places
        // relative to one another on a line.
        glyph.yOffset = int16_t(glyphTop);
        glyph.advance = int16_t(spacing + glyph.width);
        x = right;
    }
    // When the strip has fewer blocks than there are characters, the rest share the first glyph.
    for (int32_t j = found; j < count && found > 0; ++j)
        table->glyphs[size_t(j)] = table->glyphs[0];
    if (iSpaceAdjust != 0 && count > 0 && maxChar >= 32)
    {
        sdGlyph& space = table->glyphs[table->charMap[32]];
        if (space.advance > 0)
            space.advance = int16_t(space.advance + iSpaceAdjust);
    }
    return table;
}

namespace
{
    // Pens, widths and spacing are 64-bit: the box and the spacing may be anywhere in the int32 range
    // and a long text sums many of them; placed glyphs and sizes are stored saturated.
    class cLayoutRun
    {
    public:
        cLayoutRun(const sdFontTable& iFont, int32_t iW, int32_t iH, int32_t iCharSpacing, int32_t iSpaceExtra,
                   int32_t iLineGap, uint32_t iFlags, sdLaidOutText& oOut)
            : fFont(iFont), fW(iW), fH(iH), fSpacing(iCharSpacing), fFlags(iFlags), fOut(oOut)
        {
            fLineHeight = iFont.lineHeight(iLineGap);
            const sdGlyph& space = iFont.glyphs[iFont.maxChar >= 32 ? iFont.charMap[32] : 0];
            // Spaces are never placed as glyphs; only this advance moves the pen, without the
            // character spacing.
            fSpaceAdvance = int64_t(iSpaceExtra) + space.advance + space.xOffset;
        }

        void run(const char* iText)
        {
            fOut.count = 0;
            size_t i = 0;
            for (;;)
            {
                const size_t runStart = i;
                while (iText[i] && iText[i] != '\n' && iText[i] != ' ')
                    ++i;
                // fLastWasSpace is cleared only after this call, because a wrap inside it must
                // still see the space before the run to leave it out of the closed line's width.
                const bool overflowed = placeRun(iText + runStart, int32_t(i - runStart), int32_t(runStart));
                if (i > runStart)
                    fLastWasSpace = false;  // only a space right before the end is dropped from the width
                // Without wrapping, left-aligned text drops the rest of an overflowing line, while
                // centred or right-aligned text goes on measuring it.
                if (overflowed && !(fFlags & kTextWrap) && !(fFlags & (kTextCentre | kTextRight)))
                    while (iText[i] && iText[i] != '\n')
                        ++i;
                const char delimiter = iText[i];
                if (delimiter == 0)
                    break;
                ++i;
                if (delimiter == '\n')
                {
                    // Unlike a wrap, a newline keeps trailing spaces in the line's width.
                    closeLine(std::min(fW, fPenX));
                    fLastWasSpace = false;
                }
                else
                {
                    fPenX += fSpaceAdvance;
                    fLastWasSpace = true;
                }
                // A line that starts above the height limit is placed even if its lower part
                // passes it.
                if (fLineTop >= fH)
                    break;
            }
            const int64_t last = lineWidth();
            alignLine(last);
            fOut.width = sat32(std::max(fWidest, last));
            // The open last line counts too, so empty text is one line high.
            fOut.height = sat32(fLineTop + fLineHeight);
            fOut.alignY = 0;
            fOut.alignX = sat32((fFlags & kTextCentre) ? (fW - fOut.width) / 2 : (fFlags & kTextRight) ? fW - fOut.width : 0);
        }

    private:
        // Places one run; true when it did not fit (and did not wrap).
        bool placeRun(const char* iRun, int32_t iLength, int32_t iRunStart)
        {
            // The run is first measured into the unused tail of the output array. Each entry is
            // copied out before its slot is rewritten, and raising fOut.count makes it final.
            sdPlacedGlyph* out = fOut.glyphs + fOut.count;
            int64_t p = 0;
            for (int32_t j = 0; j < iLength; ++j)
            {
                // The cast keeps bytes from 128 up positive where char is signed.
                const sdGlyph& g = fFont.glyphFor(uint8_t(iRun[j]));
                out[j] = {sat32(p + g.xOffset), g.yOffset, g.x, g.y, g.width, g.height, j};
                p += g.xOffset + g.advance;
            }
            const int64_t runWidth = p;
            bool overflow = fW < runWidth + fSpacing * iLength + fPenX;
            if (overflow && (fFlags & kTextWrap))
            {
                finishLine();
                overflow = false;
            }
            // Glyph j lands at its measured x plus the line's pen, shifted back by what an earlier
            // wrap inside this run already moved to the previous line.
            int64_t base = fPenX, skipped = 0;
            int32_t skippedIndex = 0;
            for (int32_t j = 0; j < iLength; ++j)
            {
                sdPlacedGlyph glyph = out[j];
                const int64_t measured = int64_t(glyph.x) - fFont.glyphFor(uint8_t(iRun[j])).xOffset;
                int64_t x = glyph.x + base - skipped + (j - skippedIndex) * fSpacing;
                int64_t y = glyph.y + fLineTop;
                glyph.charIndex += iRunStart;
                if (x + glyph.width > fW)
                {
                    if (!(fFlags & kTextWrap))
                    {
                        // The pen passes the whole run although its rest is not placed, so the
                        // line's width still counts it.
                        fPenX = base + j * fSpacing + runWidth;
                        return true;
                    }
                    // A glyph wider than the limit is placed anyway when it is first on its line;
                    // breaking there would only add an empty line.
                    if (fOut.count > fLineStart)
                    {
                        // The run does not fit on a line of its own: the rest goes on the next line.
                        fPenX = x - (out[j].x - measured);  // the pen where the glyph would start
                        finishLine();
                        base = 0;
                        skipped = measured;
                        skippedIndex = j;
                        x = out[j].x - measured;
                        y = out[j].y + fLineTop;
                    }
                }
                glyph.x = sat32(x);
                glyph.y = sat32(y);
                fOut.glyphs[fOut.count++] = glyph;
            }
            // Only the part after the last break counts. With a limit of 20, no spacing and four
            // glyphs 5 wide that advance 7, the fourth would end at 26 and moves down: skipped is
            // 21, and the pen ends at 28 - 21 = 7.
            fPenX = base + (iLength - skippedIndex) * fSpacing + runWidth - skipped;
            return overflow;
        }

        void alignLine(int64_t iLineWidth)
        {
            if (!(fFlags & (kTextCentre | kTextRight)))
                return;
            int64_t shift = fW - iLineWidth;
            if (fFlags & kTextCentre)
            {
                shift /= 2;
                if (fFont.evenCentring)
                    shift &= ~1;
            }
            for (int32_t k = fLineStart; k < fOut.count; ++k)
                fOut.glyphs[k].x = sat32(fOut.glyphs[k].x + shift);
        }

        void closeLine(int64_t iLineWidth)
        {
            // Aligning comes first, since it shifts the glyphs from fLineStart on, and fLineStart
            // moves to the next line below.
            alignLine(iLineWidth);
            fWidest = std::max(fWidest, iLineWidth);
            fLineTop += fLineHeight;
            fPenX = 0;
            fLineStart = fOut.count;
        }

        // The trailing space comes off before the width is cut to the limit: cutting first would make
        // a line whose pen ran past the limit narrower than its glyphs, and aligning it would push
        // them out of the box.
        int64_t lineWidth() const { return std::min(fW, fPenX - (fLastWasSpace ? fSpaceAdvance : 0)); }

        void finishLine()
        {
            closeLine(lineWidth());
            fLastWasSpace = false;
        }

        const sdFontTable& fFont;
        const int64_t fW, fH, fSpacing;
        const uint32_t fFlags;
        sdLaidOutText& fOut;
        int64_t fLineHeight = 0, fSpaceAdvance = 0;
        int64_t fPenX = 0, fLineTop = 0, fWidest = 0;
        int32_t fLineStart = 0;
        bool fLastWasSpace = false;
    };
}

void sdFontTable::layoutText(const char* iText, int32_t iMaxWidth, int32_t iMaxHeight, int32_t iCharSpacing,
                             int32_t iSpaceExtra, int32_t iLineGap, uint32_t iFlags, sdLaidOutText& oOut) const
{
    // Null text is laid out as empty text: no glyphs, one line of height.
    cLayoutRun(*this, iMaxWidth, iMaxHeight, iCharSpacing, iSpaceExtra, iLineGap, iFlags, oOut).run(iText ? iText : "");
}
