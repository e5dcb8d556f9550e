// The coverage rasterizer and the shapes built on it.

#include "GraphicsTestSupport.h"

#include "tavrin/graphics/Canvas.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
    class cShapes : public ::testing::Test
    {
    protected:
        void SetUp() override { fCanvas.create(64, 64, 0); }
        uint32_t at(int x, int y) const { return fCanvas.getPixels()[y * 64 + x]; }
        int countNonZero() const
        {
            int n = 0;
            for (int i = 0; i < 64 * 64; ++i)
                n += fCanvas.getPixels()[i] != 0;
            return n;
        }
        void star(float iCx, float iCy, float iR)
        {
            // One stroke through every second point of a pentagon.
            for (int k = 0; k <= 5; ++k)
            {
                const double angle = (k * 2 % 5) * 2 * M_PI / 5;
                const float x = iCx + iR * float(std::sin(angle)), y = iCy - iR * float(std::cos(angle));
                if (k == 0)
                    fCanvas.beginPolygonAt(x, y);
                else
                    fCanvas.polygonLineTo(x, y);
            }
        }
        sdCanvas fCanvas;
    };
    using Shapes = cShapes;
}

TEST_F(Shapes, FullCoverageIs253)
{
    fCanvas.beginPolygonAt(8, 8);
    fCanvas.polygonLineTo(40, 8);
    fCanvas.polygonLineTo(40, 40);
    fCanvas.polygonLineTo(8, 40);
    fCanvas.fillPolygon(0xFFFFFF, eBlendKind_auto, 255);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
        {
            const bool inside = x >= 8 && x < 40 && y >= 8 && y < 40;
            ASSERT_EQ(at(x, y), inside ? 0xFDFDFDFDu : 0u) << x << "," << y;
        }
    // Half alpha: m = 128 x 255, so each colour byte moves (255 x 32640) >> 16 = 127 and the
    // alpha byte, whose target is the fill alpha 128, (128 x 32640) >> 16 = 63.
    fCanvas.create(64, 64, 0);
    fCanvas.beginPolygonAt(8, 8);
    fCanvas.polygonLineTo(16, 8);
    fCanvas.polygonLineTo(16, 16);
    fCanvas.polygonLineTo(8, 16);
    fCanvas.fillPolygon(0xFFFFFF, eBlendKind_auto, 128);
    EXPECT_EQ(at(10, 10), 0x3F7F7F7Fu);
    // A half-covered column: coverage 128 of white at alpha 255.
    fCanvas.create(64, 64, 0);
    fCanvas.beginPolygonAt(8.5f, 8);
    fCanvas.polygonLineTo(16, 8);
    fCanvas.polygonLineTo(16, 16);
    fCanvas.polygonLineTo(8.5f, 16);
    fCanvas.fillPolygon(0xFFFFFF, eBlendKind_auto, 255);
    EXPECT_EQ(at(8, 10), uint32_t((255 * 255 * 128) >> 16) * 0x01010101u);
    EXPECT_EQ(at(9, 10), 0xFDFDFDFDu);
}

TEST_F(Shapes, StarNonZero)
{
    star(32, 32, 28);
    fCanvas.fillPolygon(0xFFFFFF, eBlendKind_auto, 255);
    // The pentagon in the middle winds twice: filled under the non-zero rule.
    for (int y = 28; y <= 36; ++y)
        for (int x = 28; x <= 36; ++x)
            ASSERT_EQ(at(x, y), 0xFDFDFDFDu) << x << "," << y;
    EXPECT_EQ(at(32, 12), 0xFDFDFDFDu);  // the top arm
    EXPECT_EQ(at(2, 2), 0u);
    EXPECT_EQ(at(32, 62), 0u);  // between the lower arms
    QVR::Test::expectMatchesGolden(fCanvas, "star", 0);
}

TEST_F(Shapes, PolygonLeftOfTheClipKeepsItsCover)
{
    fCanvas.setClipRect({16, 0, 48, 64});
    fCanvas.beginPolygonAt(-10, 10);
    fCanvas.polygonLineTo(30, 10);
    fCanvas.polygonLineTo(30, 20);
    fCanvas.polygonLineTo(-10, 20);
    fCanvas.fillPolygon(0xFFFFFF, eBlendKind_auto, 255);
    EXPECT_EQ(at(15, 15), 0u);
    EXPECT_EQ(at(16, 15), 0xFDFDFDFDu);
    EXPECT_EQ(at(29, 15), 0xFDFDFDFDu);
    EXPECT_EQ(at(30, 15), 0u);
    EXPECT_EQ(countNonZero(), 14 * 10);
}

TEST_F(Shapes, StrokesAreQuadrilateralsPerSegment)
{
    // Zero-length segment: nothing drawn.
    fCanvas.beginLine(10, 10, 4);
    fCanvas.lineTo(10.0005f, 10);
    fCanvas.endLine(0xFFFFFF, eBlendKind_auto, 255);
    EXPECT_EQ(countNonZero(), 0);
    // A horizontal stroke of width 4 covers rows 8 to 11 from x 10 to 29, square ends.
    fCanvas.beginLine(10, 10, 4);
    fCanvas.lineTo(30, 10);
    fCanvas.endLine(0xFFFFFF, eBlendKind_auto, 255);
    EXPECT_EQ(at(10, 8), 0xFDFDFDFDu);
    EXPECT_EQ(at(29, 11), 0xFDFDFDFDu);
    EXPECT_EQ(at(30, 10), 0u);
    EXPECT_EQ(at(20, 12), 0u);
    EXPECT_EQ(countNonZero(), 20 * 4);
    // Two strokes begun without an end between them are filled together by the second end.
    fCanvas.create(64, 64, 0);
    fCanvas.beginLine(10, 40, 2);
    fCanvas.lineTo(50, 40);
    fCanvas.beginLine(10, 50, 2);
    fCanvas.lineTo(50, 50);
    fCanvas.endLine(0xFFFFFF, eBlendKind_auto, 255);
    EXPECT_EQ(at(20, 40), 0xFDFDFDFDu);
    EXPECT_EQ(at(20, 50), 0xFDFDFDFDu);
}

TEST_F(Shapes, CirclePathsByRadius)
{
    // Radius x ratio 1: a dot of strength alpha spread over up to four pixels.
    fCanvas.fillCircle(10.5f, 10.5f, 1.0f, 0xFFFFFF, eBlendKind_auto, 255);
    // X = 65536 x 10.5 - 32767: x0 = 10, fx = 1, so the top-left weight is 253.
    const uint32_t weight = ((((0xFFFFu - 1) * 255) >> 8) * ((0xFFFFu - 1) >> 8)) >> 16;
    EXPECT_EQ(weight, 253u);
    EXPECT_EQ(at(10, 10), ((255 - ((255 * (255 - weight)) >> 8)) << 24) | (((255 * weight) >> 8) * 0x010101u));
    // The other three weigh 0: colours stay, and the blend dot's alpha rule still lifts alpha to 1.
    EXPECT_EQ(at(11, 10), 0x01000000u);
    EXPECT_EQ(at(10, 11), 0x01000000u);
    EXPECT_EQ(countNonZero(), 4);

    // 18.75 (index 75) is the ellipse polygon: the same pixels as fillEllipse itself.
    sdCanvas ellipse;
    ellipse.create(64, 64, 0);
    ellipse.fillEllipse(32, 32, 18.75f, 18.75f, 0xFFFFFF, eBlendKind_auto, 200, -1, -1);
    fCanvas.create(64, 64, 0);
    fCanvas.fillCircle(32, 32, 18.75f, 0xFFFFFF, eBlendKind_auto, 200);
    EXPECT_TRUE(std::equal(fCanvas.getPixels(), fCanvas.getPixels() + 64 * 64, ellipse.getPixels()));

    // 1.25 uses mask 5: c = 2, a 5 x 5 tile about the centre; its middle is fully covered (253).
    fCanvas.create(64, 64, 0);
    fCanvas.fillCircle(20, 20, 1.25f, 0xFFFFFF, eBlendKind_auto, 255);
    int outside = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (at(x, y) != 0 && (std::abs(x - 20) > 2 || std::abs(y - 20) > 2))
                ++outside;
    EXPECT_EQ(outside, 0);
    EXPECT_NE(at(20, 20), 0u);
    // A cached disc over a negative whole-number centre stays inside its tiles.
    fCanvas.fillCircle(-1.0f, -1.0f, 4.0f, 0xFFFFFF, eBlendKind_auto, 255);
    EXPECT_NE(at(0, 0), 0u);
}

TEST_F(Shapes, EllipseRingAndRoundedRectangles)
{
    // Thickness 0: the ring has no width.
    fCanvas.fillEllipse(32, 32, 20, 20, 0xFFFFFF, eBlendKind_auto, 255, 0, -1);
    EXPECT_EQ(countNonZero(), 0);
    // A ring leaves its inside empty.
    fCanvas.fillEllipse(32, 32, 20, 20, 0xFFFFFF, eBlendKind_auto, 255, 4, -1);
    EXPECT_EQ(at(32, 32), 0u);
    EXPECT_EQ(at(32, 14), 0xFDFDFDFDu);
    // Corner bits 0x0F draw the same shape as the rounded rectangle without a border; 0 a plain one.
    sdCanvas rounded;
    rounded.create(64, 64, 0);
    rounded.fillRoundedRect({4, 4, 50, 30}, 8, 0, 0xFFFFFF, eBlendKind_auto, 255, 1);
    fCanvas.create(64, 64, 0);
    fCanvas.fillPartiallyRoundedRect({4, 4, 50, 30}, 8, 0x0F, 0xFFFFFF, eBlendKind_auto, 255, 1);
    EXPECT_TRUE(std::equal(fCanvas.getPixels(), fCanvas.getPixels() + 64 * 64, rounded.getPixels()));
    fCanvas.create(64, 64, 0);
    fCanvas.fillPartiallyRoundedRect({4, 4, 50, 30}, 8, 0, 0xFFFFFF, eBlendKind_auto, 255, 1);
    EXPECT_EQ(at(4, 4), 0xFDFDFDFDu);
    EXPECT_EQ(countNonZero(), 50 * 30);
    // A quarter arc from 0 to 90 degrees lies up and to the right of the centre.
    fCanvas.create(64, 64, 0);
    fCanvas.fillArc(32, 32, 20, 0, 90, 0xFFFFFF, eBlendKind_auto, 255, 6, 1);
    EXPECT_NE(at(32 + 12, 32 - 12), 0u);
    EXPECT_EQ(at(32 - 12, 32 - 12), 0u);
    EXPECT_EQ(at(32 + 12, 32 + 12), 0u);
}

TEST_F(Shapes, GoldenEveryShape)
{
    sdCanvas& canvas = fCanvas;
    canvas.create(128, 96, 0);
    canvas.fillRectOpaque({0, 0, 128, 96}, 0xFF202830);
    canvas.fillEllipse(20, 20, 16, 12, 0x40C0FF, eBlendKind_auto, 255, 4, -1);
    canvas.fillArc(60, 20, 16, 30, 300, 0xFF8040, eBlendKind_auto, 220, 5, 1);
    canvas.drawKnob(100, 20, 16, 135, 0xE0E0E0, eBlendKind_auto, 255, 3, 0.3f, 4, 1);
    canvas.fillRoundedRect({4, 42, 36, 22}, 6, 2, 0x80FF80, eBlendKind_auto, 255, 1);
    canvas.fillPartiallyRoundedRect({46, 42, 36, 22}, 8, 0x05, 0xFFE060, eBlendKind_auto, 180, 1);
    canvas.beginLine(88, 44, 3);
    canvas.lineTo(120, 44);
    canvas.lineTo(120, 62);
    canvas.lineTo(92, 60);
    canvas.endLine(0xFF60C0, eBlendKind_auto, 255);
    float values[41];
    for (int i = 0; i <= 40; ++i)
        values[i] = 8 * std::sin(i * 0.3f);
    canvas.drawCurve(true, {4, 70, 40, 20}, 1, 12, values, 0x6080FF, 160);
    canvas.drawCurve(false, {48, 70, 40, 20}, 1, 12, values, 0xFFFFFF, 255);
    const float radii[6] = {0.6f, 1.0f, 1.6f, 2.5f, 4.2f, 7.0f};
    for (int i = 0; i < 6; ++i)
        canvas.fillCircle(96 + (i % 3) * 12 + 0.3f * i, 74 + (i / 3) * 14 + 0.25f * i, radii[i], 0xFFFFFF,
                          i == 4 ? eBlendKind_add : eBlendKind_auto, 230);
    QVR::Test::expectMatchesGolden(canvas, "shapes", 0);
}
