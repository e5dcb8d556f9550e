#pragma once
// The glyph table of a bitmap font, scanned from its glyph strip, and the text layout over it.
// Units are strip pixels; text is single-byte.

#include <cstdint>
#include <vector>

// Spacing that the scan takes from the first glyph's distance to the strip's left edge.
constexpr int32_t kFontSpacingDefault = -6666;

// Text flags of layout and drawing.
enum : uint32_t
{
    kTextCentre = 0x1,
    kTextRight = 0x2,
    kTextWrap = 0x10,
    kTextClipToBox = 0x20,
    kTextBaselinePoint = 0x40000000
};

struct sdGlyph
{
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int16_t xOffset = 0;
    int16_t yOffset = 0;
    int16_t advance = 0;
};

struct sdPlacedGlyph
{
    int32_t x;
    int32_t y;
    int32_t sourceX;
    int32_t sourceY;
    int32_t width;
    int32_t height;
    int32_t charIndex;
};

// The result of a layout: sizes, alignment offset and the placed glyphs (at most one per byte).
struct sdLaidOutText
{
    int32_t width = 0;
    int32_t height = 0;
    int32_t alignX = 0;
    int32_t alignY = 0;
    int32_t count = 0;
    sdPlacedGlyph* glyphs = nullptr;  // room for the text's length
};

struct sdFontTable
{
    int32_t stripWidth = 0;
    int32_t stripHeight = 0;
    int32_t inkHeight = 0;
    int32_t inkTop = 0;
    int32_t baseline = 0;
    uint8_t evenCentring = 0;
    int16_t maxChar = 0;
    std::vector<uint16_t> charMap;
    int32_t glyphCount = 0;
    std::vector<sdGlyph> glyphs;

    const sdGlyph& glyphFor(uint8_t iCode) const
    {
        return glyphs[iCode <= maxChar ? charMap[iCode] : 0];
    }
    int32_t lineHeight(int32_t iLineGap) const { return iLineGap - int32_t(float(inkHeight) * -1.2f); }

    // Lays iText out within iMaxWidth x iMaxHeight (flags kTextCentre, kTextRight, kTextWrap).
    void layoutText(const char* iText, int32_t iMaxWidth, int32_t iMaxHeight, int32_t iCharSpacing,
                    int32_t iSpaceExtra, int32_t iLineGap, uint32_t iFlags, sdLaidOutText& oOut) const;
};

// The character codes of every strip, in strip order: 127, 32, 33-126, 160-255, zero-terminated.
const uint16_t* fontStripCharacters();

// Scans the strip (background = its top-left pixel); never null.
sdFontTable* buildFontTableFromStrip(const uint16_t* iCharacters, int32_t iBaseline, int32_t iSpacing,
                                     int32_t iSpacingBase, int32_t iSpaceAdjust, int32_t iWidth, int32_t iHeight,
                                     const uint32_t* iPixels);
void destroyFontTable(sdFontTable* iTable);
