/*
 * Measures a text with a bitmap font and keeps the result for reuse. layout() resets the state and
 * hands over to update(), which stores the text and runs the font's own layout. getWidth() and
 * getHeight() run update() again on the stored text before converting to logical units. The text
 * and glyph buffers survive between these calls and only grow.
 */
#include "TextLayout.h"

#include "Bitmap.h"

#include <algorithm>
#include <cstring>

void sdTextLayout::layout(const char* iText, sdBitmap** iFont, int32_t iMaxWidth, int32_t iMaxHeight,
                          uint32_t iFlags, int32_t iSpacing)
{
    fLaidOut = sdLaidOutText();
    fMaxWidth = fReportedWidth = iMaxWidth;
    fMaxHeight = fReportedHeight = iMaxHeight;
    fFlags = iFlags;
    fSpacing = iSpacing;
    fFont = iFont;
    update(iText ? iText : "", kFontSpacingDefault);
}

void sdTextLayout::update(const char* iText, int32_t iSpacing)
{
    if (iSpacing != kFontSpacingDefault)
        fSpacing = iSpacing;
    if (iText)
    {
        const size_t length = std::strlen(iText);
        if (length + 1 > fText.size())
            fText.resize(std::max<size_t>(length, 8) + 1);
        std::memcpy(fText.data(), iText, length + 1);
    }
    // The glyph buffer gets at least one slot per byte of the text buffer. Its pointer is taken
    // again after the resize because growing may move the storage.
    fGlyphs.resize(std::max(fText.size(), fGlyphs.size()));
    fLaidOut.glyphs = fGlyphs.data();
    const sdBitmap* font = fFont ? *fFont : nullptr;
    if (!font || !font->fontTable || !font->pixels)
    {
        // A font that failed to load measures as nothing.
        fLaidOut.width = fLaidOut.height = fLaidOut.count = 0;
    }
    else
        font->fontTable->layoutText(fText.data(), fMaxWidth == -1 ? 999999 : fMaxWidth,
                                    fMaxHeight == -1 ? 999999 : fMaxHeight, fSpacing, 0, 0, fFlags, fLaidOut);
    if (fReportedWidth == -1)
        fReportedWidth = fLaidOut.width;
    if (fReportedHeight == -1)
        fReportedHeight = fLaidOut.height;
}

int32_t sdTextLayout::toLogical(int32_t iValue) const
{
    const sdBitmap* font = fFont ? *fFont : nullptr;
    if (!font || font->scale == 1024 || font->scale == 0)
        return iValue;
    // Multiplying in 64 bits keeps large sizes from overflowing. A scale of 2048 turns 100 into
    // 50.
    return int32_t(int64_t(iValue) * 1024 / font->scale);
}

int32_t sdTextLayout::getWidth()
{
    update(nullptr, kFontSpacingDefault);
    return toLogical(fReportedWidth);
}

int32_t sdTextLayout::getHeight()
{
    update(nullptr, kFontSpacingDefault);
    return toLogical(fReportedHeight);
}
