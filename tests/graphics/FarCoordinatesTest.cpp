// Rectangles, shapes, text and waveforms at coordinates and sizes near the int32 limits (and floats far
// beyond them): what a script may hand the canvas. Edges and offsets of such values must be computed
// without overflow (the UBSan build stops at the first one), fills land exactly where 64-bit edges put
// them, and nothing is drawn outside the clip.

#include "tavrin/graphics/Canvas.h"
#include "tavrin/graphics/Font.h"
#include "tavrin/graphics/FontTable.h"
#include "tavrin/graphics/Rasterizer.h"
#include "tavrin/graphics/WaveformDrawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace
{
    // The canvas is larger than the clip on each side: at scale 1 the clip spans columns 5 to 24
    // of 32 and rows 4 to 17 of 24. A stray write just past a clip edge therefore still lands in
    // the bitmap, where changedOutsideClip() can count it.
    constexpr int32_t kWidth = 32, kHeight = 24;
    const sdRect kClip = {5, 4, 20, 14};
    // Two entries added together often leave the int32 range: twice 1 << 30 is 2^31, and twice -(1
    // << 30) - 7 is -2^31 - 14. The 9 lies inside the clip, and -40 with a huge length spans it,
    // so some combinations do draw.
    const int32_t kInts[] = {INT32_MIN, INT32_MIN + 1, -(1 << 30) - 7, -40, 0, 9, 1 << 30, INT32_MAX - 1, INT32_MAX};
    const float kInf = std::numeric_limits<float>::infinity();
    // INT32_MAX has no exact float, so 2147483648.0f is the first value past the range, while
    // -2147483648.0f is INT32_MIN exactly. 12.5f is the one entry in view. NaN fails every ordered
    // comparison, so a clamp written as two plain tests would let it through.
    const float kFloats[] = {-3e38f, -kInf, -4294967296.0f, -2147483648.0f, -1e6f, 12.5f,
                             2147483648.0f,  3e9f,  1e12f,  kInf, std::numeric_limits<float>::quiet_NaN()};

    // A canvas whose every pixel differs, clipped to kClip; outside() is what must stay as it was.
    class cFarCanvas
    {
    public:
        explicit cFarCanvas(float iScale = 1.0f)
        {
            fCanvas.create(kWidth, kHeight, 1);
            // The product wraps modulo 2^32 and the shift leaves 24 bits, so the alpha byte stays
            // 0xFF; pixel 1 becomes 0xFF9E3779. A change is seen only where the drawn colour
            // differs from this start value.
            for (int32_t i = 0; i < kWidth * kHeight; ++i)
                fCanvas.getPixels()[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
            // The scale must be set before reset(), which converts the clip with it, and fOriginal
            // must be filled before reset() copies it back.
            fCanvas.setScale(iScale);
            fOriginal.assign(fCanvas.getPixels(), fCanvas.getPixels() + kWidth * kHeight);
            reset();
        }
        // Call this before each drawing under test: it undoes both the pixels and any narrowing of
        // the clip. fPixelClip is read back from the bitmap instead of taken from kClip, because
        // the conversion to logical units can round the clip to other pixels.
        void reset()
        {
            std::copy(fOriginal.begin(), fOriginal.end(), fCanvas.getPixels());
            fCanvas.setClipRect({0, 0, 1 << 20, 1 << 20});
            fCanvas.setClipRect(pixelClipAsLogical());
            const sdBitmap& b = *fCanvas.getBitmap();
            fPixelClip = {b.clipLeft, b.clipTop, b.clipRight - b.clipLeft, b.clipBottom - b.clipTop};
        }
        // Pixels outside the clip the operation began with that it changed.
        int changedOutsideClip() const
        {
            int changed = 0;
            for (int32_t y = 0; y < kHeight; ++y)
                for (int32_t x = 0; x < kWidth; ++x)
                {
                    // The right and bottom edges are exclusive: with a clip of 5 and width 20,
                    // column 24 is inside and column 25 is outside.
                    const bool inside = x >= fPixelClip.x && x < fPixelClip.x + fPixelClip.w && y >= fPixelClip.y &&
                                        y < fPixelClip.y + fPixelClip.h;
                    changed += !inside && changedAt(x, y);
                }
            return changed;
        }
        bool changedAt(int32_t iX, int32_t iY) const
        {
            // The index takes a row to be exactly kWidth pixels and has no bounds check, so both
            // coordinates must lie on the canvas.
            return fCanvas.getPixels()[iY * kWidth + iX] != fOriginal[size_t(iY * kWidth + iX)];
        }
        sdCanvas fCanvas;
        sdRect fPixelClip;

    private:
        sdRect pixelClipAsLogical() const
        {
            // kClip is in pixels; the canvas takes logical units.
            const float s = fCanvas.getScale();
            // The casts truncate. At scale 2 kClip becomes {2, 2, 10, 7}, at 1.5 {3, 2, 13, 9} and
            // at 0.5 {10, 8, 40, 28}.
            return {int32_t(float(kClip.x) / s), int32_t(float(kClip.y) / s), int32_t(float(kClip.w) / s),
                    int32_t(float(kClip.h) / s)};
        }
        std::vector<uint32_t> fOriginal;
    };

    // Every rectangle of the int table (all 9^4 of them).
    void forEveryRect(const std::function<void(const sdRect&)>& iDraw)
    {
        // This makes 6561 calls. A failed ASSERT inside iDraw returns from that callback only, so
        // the remaining rectangles still run and report their own failures.
        for (int32_t x : kInts)
            for (int32_t y : kInts)
                for (int32_t w : kInts)
                    for (int32_t h : kInts)
                        iDraw({x, y, w, h});
    }

    // The 64-bit parameters keep the end from overflowing: INT32_MAX + INT32_MAX is 4294967294
    // here. A zero or negative length contains nothing, which is what a fill of such a rectangle
    // is expected to draw.
    bool insideSpan(int64_t iValue, int64_t iStart, int64_t iLength)
    {
        return iValue >= iStart && iValue < iStart + iLength;
    }
}

TEST(FarCoordinates, FillsCoverExactlyTheirSixtyFourBitEdgesInTheClip)
{
    cFarCanvas c;
    // Both directions are checked: a missing pixel counts as wrong just as a stray one does. For
    // {9, 0, 9, 1 << 30} the expected area is columns 9 to 17 on clip rows 4 to 17, 126 pixels.
    // Comparing logical edges with pixels directly works because the scale is 1.
    forEveryRect([&](const sdRect& r) {
        c.reset();
        c.fCanvas.fillRect(r, 0x123456, eBlendKind_copy, 255);
        int wrong = 0;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                const bool inClip = insideSpan(x, c.fPixelClip.x, c.fPixelClip.w) &&
                                    insideSpan(y, c.fPixelClip.y, c.fPixelClip.h);
                const bool expected = inClip && insideSpan(x, r.x, r.w) && insideSpan(y, r.y, r.h);
                wrong += c.changedAt(x, y) != expected;
            }
        ASSERT_EQ(wrong, 0) << r.x << " " << r.y << " " << r.w << " " << r.h;
    });
}

TEST(FarCoordinates, RectangleOperationsStayInTheClipAtEveryScale)
{
    sdCanvas source;
    source.create(9, 9, 1);
    // The greys run from 40 to 120, so the multiplication fills three equal bytes without a carry:
    // the first pixel is 0xFF282828, the last 0xFF787878.
    for (int32_t i = 0; i < 81; ++i)
        source.getPixels()[i] = 0xFF000000u | uint32_t(0x10101 * (i + 40));
    sdCanvas font;
    createDefaultFont(font.getFontHandle());
    for (float scale : {1.0f, 2.0f, 0.5f})
    {
        cFarCanvas c(scale);
        // The four numbers of the rectangle also serve as source rectangles, pens, spacings and
        // flags, so extreme values reach those arguments too. The lambdas hold c by reference, so
        // the table is built anew for each scale's canvas.
        const std::vector<std::pair<const char*, std::function<void(const sdRect&)>>> operations = {
            {"fillRectOpaque", [&](const sdRect& r) { c.fCanvas.fillRectOpaque(r, 0xFF00FF00u); }},
            {"fillRect", [&](const sdRect& r) { c.fCanvas.fillRect(r, 0x00FF00, eBlendKind_add, 200); }},
            {"gradient", [&](const sdRect& r) { c.fCanvas.fillRectVerticalGradient(r, 0xFF, 0, 10, 250); }},
            {"drawRect", [&](const sdRect& r) { c.fCanvas.drawRect(r, r.x ^ r.h, 0xFF0000, 0, 255); }},
            {"blit", [&](const sdRect& r) { c.fCanvas.blit(source, r, {r.w, r.h, 9, 9}, eBlendKind_copy, 255, kTintNone); }},
            {"blitSameSize", [&](const sdRect& r) { c.fCanvas.blit(source, r, {r.y, r.x, r.w, r.h}, 1, 255, kTintNone); }},
            {"blitAt", [&](const sdRect& r) { c.fCanvas.blitAt(source, r.x, r.y, {0, 0, r.w, r.h}, 1, 255, kTintNone); }},
            {"nineSlice", [&](const sdRect& r) { c.fCanvas.blitNineSlice(source, r, {0, 0, 9, 9}, 0, 255, kTintNone); }},
            {"nineSliceFarSource",
             [&](const sdRect& r) { c.fCanvas.blitNineSlice(source, {2, 3, 17, 11}, r, 0, 255, kTintNone); }},
            {"intersectClip",
             [&](const sdRect& r) {
                 // The fill that follows covers the whole canvas, so only the narrowed clip holds
                 // it back. The check uses the clip saved by reset(), which the result of the
                 // intersection must never exceed, even when the two do not meet.
                 c.fCanvas.intersectClipRect(r);
                 c.fCanvas.fillRect({-(1 << 20), -(1 << 20), 1 << 21, 1 << 21}, 0xABCDEF, 1, 255);
             }},
            {"text",
             [&](const sdRect& r) {
                 // Converting to unsigned before masking is well defined for negative widths. The
                 // table yields all four flag values: INT32_MIN gives 0, 9 gives 1, INT32_MAX - 1
                 // gives 2 and INT32_MAX gives 3.
                 c.fCanvas.drawText("Wide", font, r.x, r.y, 0xFFFFFF, uint32_t(r.w) & 3u, r.h, eBlendKind_mask, 255);
             }},
            {"textInRect",
             [&](const sdRect& r) {
                 c.fCanvas.drawTextInRect("wrapped text", font, r.y, r.x, r, 0xFFFFFF, kTextWrap | (uint32_t(r.h) & 3u),
                                          r.w, eBlendKind_mask, 255);
             }},
        };
        for (const auto& [name, draw] : operations)
            // Structured bindings are named through init-captures: C++17 lambdas cannot capture them.
            forEveryRect([&, &name = name, &draw = draw](const sdRect& r) {
                c.reset();
                draw(r);
                ASSERT_EQ(c.changedOutsideClip(), 0)
                    << name << " at scale " << scale << ": " << r.x << " " << r.y << " " << r.w << " " << r.h;
            });
    }
}

TEST(FarCoordinates, WholeCanvasRectanglesFromFarAway)
{
    // Edges far outside on both sides still cover what lies between them: a fill, a nine-slice of that
    // size (its flat centre, visiting only the edge pieces in view) and a gradient that starts far above.
    sdCanvas source;
    source.create(9, 9, 1);
    std::fill(source.getPixels(), source.getPixels() + 81, 0xFF336699u);
    cFarCanvas c;
    // The left and top edges are at -1073741831 and the right and bottom ones at 1073741816, so
    // the canvas lies about halfway along both sides.
    const sdRect huge = {-(1 << 30) - 7, -(1 << 30) - 7, INT32_MAX, INT32_MAX};
    for (const auto& draw : std::vector<std::function<void()>>{
             [&] { c.fCanvas.fillRect(huge, 0x336699, eBlendKind_copy, 255); },
             [&] { c.fCanvas.blitNineSlice(source, huge, {0, 0, 9, 9}, eBlendKind_copy, 255, kTintNone); },
             [&] { c.fCanvas.fillRectVerticalGradient(huge, 0x336699, eBlendKind_copy, 0, 254); }})
    {
        c.reset();
        draw();
        // kClip can stand for the pixel clip here because this canvas has scale 1. Testing for
        // change alone suits all three drawings, since the gradient does not give one known
        // colour.
        for (int32_t y = kClip.y; y < kClip.y + kClip.h; ++y)
            for (int32_t x = kClip.x; x < kClip.x + kClip.w; ++x)
                ASSERT_TRUE(c.changedAt(x, y)) << x << " " << y;
        EXPECT_EQ(c.changedOutsideClip(), 0);
    }
    c.reset();
    c.fCanvas.fillRect(huge, 0x336699, eBlendKind_copy, 255);
    EXPECT_EQ(c.fCanvas.getPixels()[kClip.y * kWidth + kClip.x] & 0xFFFFFF, 0x336699u);
    // The fill above left 0x336699 all over the clip; without this reset the next check would pass
    // even if the nine-slice drew nothing.
    c.reset();
    c.fCanvas.blitNineSlice(source, huge, {0, 0, 9, 9}, eBlendKind_copy, 255, kTintNone);
    EXPECT_EQ(c.fCanvas.getPixels()[(kClip.y + 5) * kWidth + kClip.x + 7] & 0xFFFFFF, 0x336699u);
}

TEST(FarCoordinates, ShapesAtFarFloatCoordinatesStayInTheClip)
{
    // Dots and small discs are placed in integers: every far centre. The paths go through the
    // rasterizer, which clamps them (a clamped path still crosses every row of its range, so fewer).
    const float kFew[] = {-3e38f, -2147483648.0f, 12.5f, 3e9f, std::numeric_limits<float>::quiet_NaN()};
    for (float scale : {1.0f, 1.5f})
    {
        cFarCanvas c(scale);
        for (float x : kFloats)
            for (float y : kFloats)
                for (float r : {0.6f, 6.0f})
                    for (int32_t kind : {0, 2, 3, 4})
                    {
                        c.reset();
                        c.fCanvas.fillCircle(x, y, r, 0xFFFFFF, kind, 255);
                        ASSERT_EQ(c.changedOutsideClip(), 0) << x << " " << y << " " << r;
                    }
    }
    cFarCanvas c;
    sdCanvas& k = c.fCanvas;
    // The third number plays a different part in each shape: a radius, a width, a height or a
    // vertex coordinate. Each of the eight shapes runs with 75 combinations, among them the
    // ordinary 12.5, 12.5, 12.5.
    const std::vector<std::pair<const char*, std::function<void(float, float, float)>>> shapes = {
        {"circle", [&](float x, float y, float r) { k.fillCircle(x, y, r, 0xFFFFFF, 0, 255); }},
        {"ellipse", [&](float x, float y, float r) { k.fillEllipse(x, y, r, 8, 0xFFFFFF, 0, 255, 2, -1); }},
        {"arc", [&](float x, float y, float r) { k.fillArc(x, y, r, 10, 300, 0xFFFFFF, 0, 255, 3, 1); }},
        {"knob", [&](float x, float y, float r) { k.drawKnob(x, y, r, 45, 0xFFFFFF, 0, 255, 2, 0.8f, 4, 1); }},
        {"roundedRect", [&](float x, float y, float r) { k.fillRoundedRect({x, y, r, 9}, 3, 1, 0xFFFFFF, 0, 255, 1); }},
        {"partlyRounded",
         [&](float x, float y, float r) { k.fillPartiallyRoundedRect({y, x, 9, r}, 3, 5, 0xFFFFFF, 0, 255, 1); }},
        {"polygon",
         [&](float x, float y, float r) {
             // The path is built up on the canvas by successive calls and drawn by the last one,
             // so their order matters. Fixed near points beside the far ones make edges that run
             // from the view out to the limits.
             k.beginPolygonAt(x, y);
             k.polygonLineTo(r, 3);
             k.polygonLineTo(10, r);
             k.fillPolygon(0xFFFFFF, 0, 255);
         }},
        {"line",
         [&](float x, float y, float r) {
             k.beginLine(x, y, 3);
             k.lineTo(r, 12);
             k.lineTo(12, y);
             k.endLine(0xFFFFFF, 0, 255);
         }},
    };
    for (const auto& [name, draw] : shapes)
        for (float x : kFew)
            for (float y : kFew)
                for (float r : {12.5f, 3e9f, std::numeric_limits<float>::quiet_NaN()})
                {
                    c.reset();
                    draw(x, y, r);
                    ASSERT_EQ(c.changedOutsideClip(), 0) << name << " " << x << " " << y << " " << r;
                }
}

TEST(FarCoordinates, RasterizerTakesEveryFixedPointCoordinate)
{
    // Fixed-point points anywhere in the int32 range are clamped; a path that winds many times round
    // one pixel sums its covers without overflow.
    cFarCanvas c;
    sdRasterizer r;
    for (int32_t x : kInts)
        for (int32_t y : kInts)
        {
            c.reset();
            r.setTarget(*c.fCanvas.getBitmap());
            r.moveToFixed(x, y);
            r.lineToFixed(y, x);
            r.lineToFixed(INT32_MAX, INT32_MIN);
            // The product reaches about 2e18, so the conversion itself has to cope with values far
            // outside int32. The negation is done in float because -INT32_MIN does not fit an
            // int32.
            r.lineToFixed(r.toFixedX(float(x) * 1e9f), r.toFixedY(-float(y)));
            r.fill(0xFFFFFF, 255);
            ASSERT_EQ(c.changedOutsideClip(), 0) << x << " " << y;
        }
    c.reset();
    r.setTarget(*c.fCanvas.getBitmap());
    // There are 256 units to a pixel, and the square runs from 20 to 220 within pixel (10, 8).
    // Coordinates count from the clip's corner, which is why the check below looks at kClip.x + 10
    // and kClip.y + 8.
    const int32_t x0 = 10 * 256 + 20, y0 = 8 * 256 + 20;
    r.moveToFixed(x0, y0);
    // Each loop ends where it began and winds the same way, so covers add up instead of
    // cancelling. One loop encloses 200 x 200 = 40000 square units; 40000 loops make 1.6 billion,
    // and a sum of doubled areas, 3.2 billion, would pass INT32_MAX.
    for (int loop = 0; loop < 40000; ++loop)
    {
        r.lineToFixed(x0 + 200, y0);
        r.lineToFixed(x0 + 200, y0 + 200);
        r.lineToFixed(x0, y0 + 200);
        r.lineToFixed(x0, y0);
    }
    r.fill(0xFFFFFF, 255);
    EXPECT_TRUE(c.changedAt(kClip.x + 10, kClip.y + 8));
    EXPECT_EQ(c.changedOutsideClip(), 0);
}

TEST(FarCoordinates, TextWithFarPensSpacingsAndBoxes)
{
    sdCanvas font;
    createDefaultFont(font.getFontHandle());
    cFarCanvas c;
    const std::string longText(600, 'W');
    const uint32_t flagSets[] = {0, kTextCentre, kTextRight, kTextWrap, kTextWrap | kTextCentre, kTextWrap | kTextRight};
    for (uint32_t flags : flagSets)
        for (int32_t spacing : kInts)
            for (int32_t x : kInts)
                for (int32_t w : kInts)
                {
                    c.reset();
                    c.fCanvas.drawText(longText.c_str(), font, x, 10, 0xFFFFFF, flags, spacing, eBlendKind_mask, 255);
                    // The spacing doubles as the box height, so the box too takes every value of
                    // the table. Both texts share one check, so a failure does not tell which of
                    // them strayed.
                    c.fCanvas.drawTextInRect("two words\nand lines", font, x, x, {x, -3, w, spacing}, 0xFFFFFF, flags,
                                             spacing, eBlendKind_mask, 255);
                    ASSERT_EQ(c.changedOutsideClip(), 0) << flags << " " << spacing << " " << x << " " << w;
                }
    // The layout itself: pens far past the int32 range are saturated, never wrapped back into view.
    std::vector<sdPlacedGlyph> glyphs(longText.size());
    sdLaidOutText out;
    out.glyphs = glyphs.data();
    font.getBitmap()->fontTable->layoutText(longText.c_str(), INT32_MAX, INT32_MAX, INT32_MIN, 0, 0, 0, out);
    ASSERT_EQ(out.count, int32_t(longText.size()));
    // A wrapped pen would come back into view: two spacings of INT32_MIN sum to -2^32, which is 0
    // in 32 bits. Equal neighbours are allowed because saturated glyphs all sit at INT32_MIN.
    for (int32_t i = 1; i < out.count; ++i)
        ASSERT_LE(glyphs[size_t(i)].x, glyphs[size_t(i - 1)].x) << i;
    EXPECT_EQ(glyphs.back().x, INT32_MIN);
}

TEST(FarCoordinates, WaveformsWithFarAreasInsetsAndHeads)
{
    // Every style at far positions, insets and ring heads; the bar styles without markers also at far
    // heights (a curve or marker that tall is clamped but still crosses every row of the rasterizer).
    using namespace WaveformDrawing;
    cFarCanvas c;
    auto draw = [&](const cWaveformData& iData, int32_t iStyle, int32_t iX, int32_t iY, int32_t iHeight,
                    int32_t iInset) {
        cWaveformDrawParams p;
        p.fCanvas = &c.fCanvas;
        p.fX = iX;
        p.fY = iY;
        p.fWidth = 8;
        p.fHeight = iHeight;
        p.fInset = iInset;
        p.fStyle = iStyle;
        // The parity test also works for negative insets, so the four insets used below cover both
        // settings: INT32_MIN and 4 are smooth, -3 and INT32_MAX are not.
        p.fSmooth = (iInset & 1) == 0;
        p.fBarCount = iData.fHead == 3 ? 5 : 0;
        c.reset();
        p.draw(iData);
        return c.changedOutsideClip();
    };
    cWaveformData data;
    // The values go well beyond -1 to 1, so the curve heights are stressed as well as the
    // positions. Each series has eight values, of which heads 0 and 3 are valid indexes and the
    // two int32 limits are not.
    for (auto& series : data.fValues)
        series = {0.9f, -0.4f, 3.25f, 0.0f, 40.0f, -1.0f, 5.5f, 0.2f};
    cWaveformData bars = data;
    // Only the copy loses its third series; data keeps it for the run over all the styles.
    bars.fValues[2].clear();
    for (int32_t head : {INT32_MIN, 0, 3, INT32_MAX})
        for (int32_t inset : {INT32_MIN, -3, 4, INT32_MAX})
            for (int32_t x : kInts)
                for (int32_t y : kInts)
                {
                    // Both sets need the new head, since the draw lambda also derives the bar
                    // count from it: 5 bars for head 3, otherwise 0.
                    data.fHead = bars.fHead = head;
                    for (int32_t style = 0; style <= 10; ++style)
                        for (int32_t height : {-40, 0, 9})
                            ASSERT_EQ(draw(data, style, x, y, height, inset), 0)
                                << style << " " << x << " " << y << " " << height << " " << inset << " " << head;
                    // These styles take the full height table, while the loop above keeps to three
                    // small heights.
                    for (int32_t style : {eWaveformStyle_mix, eWaveformStyle_halfwave, eWaveformStyle_markselection})
                        for (int32_t height : kInts)
                            ASSERT_EQ(draw(bars, style, x, y, height, inset), 0)
                                << style << " " << x << " " << y << " " << height << " " << inset << " " << head;
                }
}
