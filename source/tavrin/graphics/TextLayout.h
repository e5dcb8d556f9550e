#pragma once
// A measured text over one font, reused across updates of its text or spacing.

#include "FontTable.h"

#include <cstdint>
#include <vector>

struct sdBitmap;

class sdTextLayout
{
public:
    // iFont is a font handle (not owned); limits of -1 are unlimited, and a limit is also the
    // reported size unless it is -1.
    void layout(const char* iText, sdBitmap** iFont, int32_t iMaxWidth, int32_t iMaxHeight, uint32_t iFlags,
                int32_t iSpacing);
    // A text (when given) replaces the stored one, a spacing other than kFontSpacingDefault the stored spacing.
    void update(const char* iText, int32_t iSpacing);
    // In the font's logical units.
    int32_t getWidth();
    int32_t getHeight();
    const sdLaidOutText& getLaidOut() const { return fLaidOut; }

private:
    int32_t toLogical(int32_t iValue) const;

    sdLaidOutText fLaidOut;
    std::vector<sdPlacedGlyph> fGlyphs;
    int32_t fReportedWidth = -1;
    int32_t fReportedHeight = -1;
    int32_t fMaxWidth = -1;
    int32_t fMaxHeight = -1;
    uint32_t fFlags = 0;
    int32_t fSpacing = 0;
    sdBitmap** fFont = nullptr;
    std::vector<char> fText = std::vector<char>(9, '\0');
};
