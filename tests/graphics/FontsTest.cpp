// Bitmap fonts: the built-in strip's table, strip scans of loaded fonts, layout and drawing.

#include "GraphicsTestSupport.h"

#include "tavrin/graphics/Canvas.h"
#include "tavrin/graphics/Font.h"
#include "tavrin/graphics/TextLayout.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    class cFonts : public ::testing::Test
    {
    protected:
        void SetUp() override { createDefaultFont(fFont.getFontHandle()); }
        const sdFontTable& table() { return *fFont.getBitmap()->fontTable; }
        int32_t advance(char iCode) { return table().glyphFor(uint8_t(iCode)).advance; }
        sdLaidOutText layout(const std::string& iText, int32_t iW = 999999, int32_t iH = 999999, uint32_t iFlags = 0,
                             int32_t iSpacing = 0)
        {
            fGlyphs.assign(iText.size() + 1, sdPlacedGlyph());
            sdLaidOutText out;
            out.glyphs = fGlyphs.data();
            table().layoutText(iText.c_str(), iW, iH, iSpacing, 0, 0, iFlags, out);
            return out;
        }
        sdCanvas fFont;
        std::vector<sdPlacedGlyph> fGlyphs;
    };
    using Fonts = cFonts;

    using QVR::Test::stripPng;
}

TEST_F(Fonts, BuiltinTableFacts)
{
    const sdFontTable& t = table();
    EXPECT_EQ(t.glyphCount, 192);
    EXPECT_EQ(t.stripWidth, 1136);
    EXPECT_EQ(t.stripHeight, 12);
    EXPECT_EQ(t.inkTop, 0);
    EXPECT_EQ(t.inkHeight, 12);
    EXPECT_EQ(t.lineHeight(0), 14);
    const sdGlyph& box = t.glyphs[0];
    EXPECT_EQ(box.x, 1);
    EXPECT_EQ(box.width, 5);
    EXPECT_EQ(box.height, 6);
    const sdGlyph& space = t.glyphFor(' ');
    EXPECT_EQ(space.width, 4);
    EXPECT_EQ(space.y, 9);
    EXPECT_EQ(space.advance, 4);
    EXPECT_EQ(sdCanvas::getFontAscent(fFont), 9);
    EXPECT_EQ(sdCanvas::getFontHeight(fFont), 12);
    // Every code has a glyph of its own: the scan found all 192, left to right.
    for (int i = 1; i < 192; ++i)
    {
        EXPECT_GT(t.glyphs[size_t(i)].x, t.glyphs[size_t(i - 1)].x + t.glyphs[size_t(i - 1)].width - 1) << i;
        EXPECT_GT(t.glyphs[size_t(i)].width, 0) << i;
    }
    EXPECT_EQ(t.glyphFor('A').height, 7);
    EXPECT_EQ(t.glyphFor('A').y, 3);
    EXPECT_EQ(t.glyphFor(0xC0).y, 0);  // accented capitals reach the top row
    EXPECT_EQ(t.glyphFor('g').y + t.glyphFor('g').height, 12);
    EXPECT_FALSE(fFont.getBitmap()->flags & kBitmapHasAlpha);
}

TEST_F(Fonts, LayoutLinesSpacesAndUnknownCodes)
{
    const int32_t a = advance('a'), b = advance('b');
    struct cCase
    {
        std::string text;
        int32_t width;
        int32_t height;
    };
    const cCase cases[] = {
        {"", 0, 14},         {"a\nb", std::max(a, b), 28}, {"a b", a + 4 + b, 14},
        {"a ", a, 14},       {"a \nb", a + 4, 28},         {"ab", a + b, 14},
    };
    for (const cCase& c : cases)
    {
        const sdLaidOutText out = layout(c.text);
        EXPECT_EQ(out.width, c.width) << "'" << c.text << "'";
        EXPECT_EQ(out.height, c.height) << "'" << c.text << "'";
    }
    // Codes the strip does not list are laid out with glyph 0, the box.
    const sdLaidOutText unknown = layout(std::string("\t\r\x82", 3));
    ASSERT_EQ(unknown.count, 3);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(unknown.glyphs[i].sourceX, 1);
        EXPECT_EQ(unknown.glyphs[i].charIndex, i);
    }
    // Wrapping puts the run that does not fit on a new line; centring shifts each line.
    const sdLaidOutText wrapped = layout("aaa bbb", 3 * a + 2, 999, kTextWrap);
    ASSERT_EQ(wrapped.count, 6);
    EXPECT_EQ(wrapped.glyphs[3].x, 0);
    EXPECT_EQ(wrapped.glyphs[3].y, 14 + table().glyphFor('b').yOffset);
    EXPECT_EQ(wrapped.height, 28);
    const sdLaidOutText centred = layout("a", 101, 999, kTextCentre);
    EXPECT_EQ(centred.glyphs[0].x, (101 - a) / 2);
    EXPECT_EQ(centred.alignX, (101 - a) / 2);
    // A wrapped line whose pen ran past the limit through its trailing space stays inside the limit
    // when centred.
    const sdLaidOutText box = layout("wrapped text in a narrow clipped box", 70, 99, kTextWrap | kTextCentre, 1);
    for (int i = 0; i < box.count; ++i)
        EXPECT_LE(box.glyphs[i].x + box.glyphs[i].width, 70) << i;
    // Without wrapping or alignment, the rest of a line that overflowed is skipped to the next LF.
    const sdLaidOutText skipped = layout("aaaa bbbb\ncc", 2 * a + 1, 999, 0);
    int onSecondLine = 0;
    for (int i = 0; i < skipped.count; ++i)
        onSecondLine += skipped.glyphs[i].y >= 14;
    EXPECT_EQ(onSecondLine, 2);
    EXPECT_EQ(skipped.count, 4);
    // Lines that begin at or below the height limit are not laid out.
    EXPECT_EQ(layout("a\nb\nc", 999, 14).count, 1);
    EXPECT_EQ(layout("a\nb\nc", 999, 15).count, 2);
}

TEST_F(Fonts, LoadedStripSpacingAndScale)
{
    const std::string one = stripPng(60, 33, 2);
    sdCanvas font;
    ASSERT_TRUE(loadFontFromMemory(font.getFontHandle(), int32_t(one.size()), reinterpret_cast<const uint8_t*>(one.data()),
                                   kFontSpacingDefault, 1.0f));
    const sdFontTable& t = *font.getBitmap()->fontTable;
    EXPECT_EQ(t.glyphs[0].advance, 1 + 3);   // spacing 33 - 32
    EXPECT_EQ(t.glyphFor(' ').advance, 1 + 4 - 1);  // one narrower than stroke plus spacing
    EXPECT_EQ(t.baseline, 12);               // 16 x 3 / 4
    EXPECT_EQ(t.glyphFor('A').x, t.glyphs[0].x);  // codes past the strip's glyphs copy glyph 0
    EXPECT_EQ(t.evenCentring, 0);

    const std::string two = stripPng(100, 66, 2);
    ASSERT_TRUE(loadFontFromMemory(font.getFontHandle(), int32_t(two.size()), reinterpret_cast<const uint8_t*>(two.data()),
                                   kFontSpacingDefault, 2.0f));
    const sdFontTable& t2 = *font.getBitmap()->fontTable;
    EXPECT_EQ(t2.glyphs[0].advance, 2 + 3);  // spacing 66 - 64
    EXPECT_EQ(t2.glyphFor(' ').advance, 2 + 4 - 2);
    EXPECT_EQ(t2.evenCentring, 1);
    EXPECT_EQ(t2.baseline % 2, 0);
    EXPECT_EQ(sdCanvas::getFontAscent(font), 6);
    EXPECT_EQ(sdCanvas::getFontHeight(font), 8);
    sdTextLayout measured;
    measured.layout("\x7F", font.getFontHandle(), 200, -1, 0, 0);
    EXPECT_EQ(measured.getWidth(), 100);  // the limit, in logical units
    measured.layout("\x7F\x7F", font.getFontHandle(), -1, -1, 0, 0);
    EXPECT_EQ(measured.getWidth(), (5 + 5) / 2);
    EXPECT_EQ(measured.getHeight(), t2.lineHeight(0) / 2);
}

TEST_F(Fonts, FailedLoadDrawsAndMeasuresNothing)
{
    sdCanvas font, canvas;
    const uint8_t junk[16] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_FALSE(loadFontFromMemory(font.getFontHandle(), 16, junk, kFontSpacingDefault, 1.0f));
    ASSERT_NE(font.getBitmap(), nullptr);
    EXPECT_EQ(font.getBitmap()->fontTable, nullptr);
    EXPECT_EQ(sdCanvas::getFontHeight(font), 0);
    sdTextLayout measured;
    measured.layout("abc", font.getFontHandle(), -1, -1, 0, 0);
    EXPECT_EQ(measured.getWidth(), 0);
    EXPECT_EQ(measured.getHeight(), 0);
    canvas.create(20, 20, 0);
    canvas.drawText("abc", font, 2, 10, 0xFFFFFF, 0, 0, eBlendKind_mask, 255);
    EXPECT_EQ(*std::max_element(canvas.getPixels(), canvas.getPixels() + 400), 0u);
    destroyFont(font.getFontHandle());
    EXPECT_EQ(font.getBitmap(), nullptr);
}

TEST_F(Fonts, DrawingPlacementAndLongText)
{
    // drawText puts the baseline at y: the box glyph's bottom row (row 9 of the strip) lands on row 20.
    sdCanvas canvas;
    canvas.create(40, 30, 0);
    canvas.drawText("\x7F", fFont, 10, 20, 0xFFFFFF, 0, 0, eBlendKind_mask, 255);
    EXPECT_NE(canvas.getPixels()[20 * 40 + 10], 0u);
    EXPECT_EQ(canvas.getPixels()[21 * 40 + 10], 0u);
    EXPECT_NE(canvas.getPixels()[15 * 40 + 14], 0u);
    EXPECT_EQ(canvas.getPixels()[20 * 40 + 9], 0u);
    // Centred on x and ending at x.
    for (auto [flags, left] : {std::pair{kTextCentre, 20 - 5 / 2}, {kTextRight, 20 - 5}})
    {
        canvas.create(40, 30, 0);
        canvas.drawText("\x7F", fFont, 20, 20, 0xFFFFFF, flags, 0, eBlendKind_mask, 255);
        EXPECT_NE(canvas.getPixels()[20 * 40 + left], 0u) << flags;
        EXPECT_EQ(canvas.getPixels()[20 * 40 + left - 1], 0u) << flags;
    }
    // On a canvas whose ratio is not 1.0, centred text starts one pixel further right.
    canvas.create(80, 60, 0);
    canvas.setScale(1.5f);
    canvas.drawText("\x7F", fFont, 20, 20, 0xFFFFFF, kTextCentre, 0, eBlendKind_mask, 255);
    const int row = 30;
    EXPECT_NE(canvas.getPixels()[row * 80 + 30 - 2 + 1], 0u);
    EXPECT_EQ(canvas.getPixels()[row * 80 + 30 - 2], 0u);
    // A text longer than 512 characters is drawn whole.
    const std::string text(600, '\x7F');
    canvas.create(600 * 6 + 10, 14, 0);
    canvas.drawText(text.c_str(), fFont, 0, 10, 0xFFFFFF, 0, 1, eBlendKind_mask, 255);
    EXPECT_NE(canvas.getPixels()[10 * canvas.getPixelWidth() + 599 * 6 + 1], 0u);
}

TEST_F(Fonts, GoldenText)
{
    sdCanvas canvas;
    canvas.create(160, 72, 0);
    canvas.fillRectOpaque({0, 0, 160, 72}, 0xFF1A2230);
    canvas.drawText("Hello, World! 0123", fFont, 2, 11, 0xFFFFFF, 0, 1, eBlendKind_mask, 255);
    canvas.drawText("\xC0\xC9\xD6 \xE7\xF1\xFC \xDF\xE6 {g|j}", fFont, 158, 25, 0xFFD040, kTextRight, 1,
                    eBlendKind_mask, 200);
    canvas.drawTextInRect("wrapped text in a narrow clipped box", fFont, 4, 30, {4, 30, 70, 40}, 0x80FF80,
                          kTextWrap | kTextClipToBox | kTextCentre, 1, eBlendKind_mask, 255);
    canvas.drawText("auto blend", fFont, 90, 50, 0x000000, 0, 0, eBlendKind_auto, 255);
    canvas.drawText("added", fFont, 90, 64, 0x4060FF, 0, 1, eBlendKind_add, 255);
    QVR::Test::expectMatchesGolden(canvas, "text", 0);
}
