// Composite drawing records drawn into real canvases and read back pixel by pixel.

#include "DrawTestSupport.h"

#include "platform/common/MidiEvent.h"
#include "tavrin/gui/draw/CompositeDrawing.h"
#include "tavrin/gui/draw/DrumLane.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace DrawTest;
using namespace QVR::GUIDraw;

namespace
{
    // A row of distinct colours, alpha 0x80 so that changes to alpha show.
    void paintRamp(sdCanvas& ioCanvas)
    {
        for (int32_t y = 0; y < ioCanvas.getPixelHeight(); ++y)
            for (int32_t x = 0; x < ioCanvas.getPixelWidth(); ++x)
                ioCanvas.getPixels()[y * ioCanvas.getPixelWidth() + x] =
                    0x80000000u | uint32_t(((x * 37 + y * 11) & 0xFF) << 16) | uint32_t(((x * 53) & 0xFF) << 8) |
                    uint32_t((200 - x * 7 - y) & 0xFF);
        }

    int channelDistance(uint32_t iA, uint32_t iB)
    {
        int worst = 0;
        for (int c = 0; c < 4; ++c)
            worst = std::max(worst, std::abs(int((iA >> (8 * c)) & 0xFF) - int((iB >> (8 * c)) & 0xFF)));
        return worst;
    }

    std::vector<float> degrade(float iX, float iY, float iW, float iH, float iStep, float iDepth, float iHold,
                               float iMix)
    {
        return {iX, iY, iW, iH, iStep, iDepth, iHold, iMix};
    }
}

TEST(Composite, DegradeRectKeepsSamplesOrHoldsTheLeftNeighbour)
{
    struct cCase
    {
        const char* name;
        std::vector<float> ops;
        // Expected pixel of (x, y) from the original picture.
        uint32_t (*expected)(const std::vector<uint32_t>& iOriginal, int iX, int iY, int iWidth);
    };
    auto same = [](const std::vector<uint32_t>& o, int x, int y, int w) { return o[size_t(y * w + x)]; };
    auto leftNeighbour = [](const std::vector<uint32_t>& o, int x, int y, int w) {
        // Columns 2.. of the rectangle starting at column 2; the first takes column 1.
        return o[size_t(y * w + (x >= 2 && x < 10 ? x - 1 : x))];
    };
    auto topBit = [](const std::vector<uint32_t>& o, int x, int y, int w) {
        const uint32_t p = o[size_t(y * w + x)];
        return x >= 2 && x < 10 ? (p & 0xFF808080u) : p;
    };
    const cCase cases[] = {
        {"all ones change nothing", degrade(2, 0, 8, 4, 1, 1, 1, 1), same},
        {"no mix changes nothing", degrade(2, 0, 8, 4, 1, 0, 0, 0), same},
        {"no hold takes the left neighbour", degrade(2, 0, 8, 4, 1, 1, 0, 1), leftNeighbour},
        {"no depth keeps the top bit", degrade(2, 0, 8, 4, 1, 0, 1, 1), topBit},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        sdCanvas canvas;
        makeCanvas(canvas, 12, 4);
        paintRamp(canvas);
        const std::vector<uint32_t> original = snapshot(canvas);
        degradeRect(canvas, c.ops.data(), c.ops.size());
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 12; ++x)
            {
                const uint32_t got = pixel(canvas, x, y), want = c.expected(original, x, y, 12);
                // mix is 65535/65536: one unit per channel; alpha is never touched.
                EXPECT_LE(channelDistance(got, want), 1) << "x " << x << " y " << y;
                EXPECT_EQ(got >> 24, original[size_t(y * 12 + x)] >> 24);
            }
    }
}

TEST(Composite, DegradeRectNegativeXStaysInsideTheBitmapAndTheClip)
{
    sdCanvas canvas;
    makeCanvas(canvas, 10, 6);
    paintRamp(canvas);
    canvas.setClipRect({0, 1, 10, 3});
    const std::vector<uint32_t> original = snapshot(canvas);
    // Reaches left of the bitmap, above and below it, and past its right edge.
    const std::vector<float> ops = degrade(-5, -3, 40, 40, 1, 1, 0, 1);
    degradeRect(canvas, ops.data(), ops.size());
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x)
        {
            const bool inClipRows = y >= 1 && y < 4;
            const uint32_t want = inClipRows ? original[size_t(y * 10 + (x > 0 ? x - 1 : 0))] : original[size_t(y * 10 + x)];
            EXPECT_LE(channelDistance(pixel(canvas, x, y), want), 1) << "x " << x << " y " << y;
        }
}

TEST(Composite, RectBarsDrawTheirPairsInOrder)
{
    sdCanvas canvas;
    makeCanvas(canvas, 40, 20);
    // Three bars of width 2 over a width of 30: at x 5, 15 and 25; the pairs are tops and bottoms.
    const std::vector<float> ops = {5, 2, 30, 16, 0x00FF00, 1, 3, 2, 0, 4, 2, 8, 6, 20};
    drawRectBars(canvas, ops.data(), ops.size());
    struct cBar
    {
        int x, top, bottom;
    };
    for (const cBar& bar : {cBar{5, 2, 6}, cBar{15, 4, 10}, cBar{25, 8, 18}})
        for (int y = 0; y < 20; ++y)
        {
            const bool inside = y >= bar.top && y < bar.bottom;
            EXPECT_EQ(rgb(canvas, bar.x, y), inside ? 0x00FF00u : 0u) << "bar " << bar.x << " y " << y;
            EXPECT_EQ(rgb(canvas, bar.x + 1, y), inside ? 0x00FF00u : 0u);
            EXPECT_EQ(rgb(canvas, bar.x + 2, y), 0u);
        }
    // The last bar reaches y 22, below the box (y 2, height 16), which clips it; the clip comes back.
    sdRect clip;
    canvas.getClipRect(clip);
    EXPECT_EQ(clip.w, 40);
    EXPECT_EQ(clip.h, 20);

    sdCanvas empty;
    makeCanvas(empty, 40, 20);
    const std::vector<float> none = {5, 2, 30, 16, 0x00FF00, 1, 0, 2};
    drawRectBars(empty, none.data(), none.size());
    // Two bars asked for, the stream holds the pairs of one: only that one is drawn.
    const std::vector<float> cut = {5, 2, 30, 16, 0x00FF00, 1, 2, 2, 0, 4};
    drawRectBars(empty, cut.data(), cut.size());
    EXPECT_EQ(countInked(empty), 2 * 4);
}

TEST(Composite, MusicalGridDrawsSubdivisionsAndBarLines)
{
    sdCanvas canvas;
    makeCanvas(canvas, 100, 10);
    // Four beats, straight, four subdivisions: a bar line at x - 1 .. x + 1 and thin lines at w/4 steps.
    const std::vector<float> ops = {10, 0, 80, 10, 0xFFFFFF, 1, 4, 0.5f, 4};
    drawMusicalGrid(canvas, ops.data(), ops.size());
    std::vector<int> columns;
    for (int x = 0; x < 100; ++x)
        if (rgb(canvas, x, 5) == 0xFFFFFF)
            columns.push_back(x);
    EXPECT_EQ(columns, (std::vector<int>{9, 10, 11, 30, 50, 70, 90}));

    // Swing 0.75 moves the odd lines by a quarter of a subdivision (5 pixels here).
    sdCanvas swung;
    makeCanvas(swung, 100, 10);
    const std::vector<float> swingOps = {10, 0, 80, 10, 0xFFFFFF, 1, 4, 0.75f, 4};
    drawMusicalGrid(swung, swingOps.data(), swingOps.size());
    columns.clear();
    for (int x = 0; x < 100; ++x)
        if (rgb(swung, x, 5) == 0xFFFFFF)
            columns.push_back(x);
    EXPECT_EQ(columns, (std::vector<int>{9, 10, 11, 35, 50, 75, 90}));
}

TEST(Composite, MusicalGridWithoutAnEndReturns)
{
    // A negative length never reaches pos 1 and a huge one would draw without end: both return.
    for (float beats : {-4.0f, 4e30f})
    {
        sdCanvas canvas;
        makeCanvas(canvas, 50, 4);
        const std::vector<float> ops = {0, 0, 50, 4, 0xFFFFFF, 1, beats, 0.5f, 4};
        drawMusicalGrid(canvas, ops.data(), ops.size());
        if (beats < 0)
        {
            EXPECT_EQ(countInked(canvas), 0);
        }
    }
}

TEST(Composite, MidiDataDrawsNoteOnsInTheirLanes)
{
    cModel model;
    // Kick at the start, a note-off and a controller (both ignored), a snare at the very end.
    const std::vector<PlugWrap::cMidiEvent> events = {
        {0, 0x90, 36, 127, 0}, {960, 0x80, 38, 100, 0}, {960, 0xB0, 38, 100, 0}, {4 * 1920, 0x99, 38, 127, 0}};
    const int id = model.bytes(events.data(), events.size() * sizeof(PlugWrap::cMidiEvent));
    sdCanvas canvas;
    makeCanvas(canvas, 200, 60);
    // Lanes of height 10: the kick in lane 5 (y 50..60), the snare in lane 4 (y 40..50).
    const std::vector<float> ops = {0, 0, 200, 60, 0xFF0000, 1, 4, float(id), 0, 6};
    drawMidiData(canvas, ops.data(), ops.size(), model.fStore);
    // The kick's triangle points right from x 0, 4 pixels long (w * 0.02), centred on y 55.
    EXPECT_NE(rgb(canvas, 1, 55), 0u);
    EXPECT_EQ(rgb(canvas, 6, 55), 0u);
    EXPECT_EQ(rgb(canvas, 1, 45), 0u);
    // pos 1 lies beyond 1 - 4 / w: a 4-wide bar at x 196 over the snare's lane.
    for (int x = 196; x < 200; ++x)
        for (int y = 40; y < 50; ++y)
            EXPECT_EQ(rgb(canvas, x, y), 0xFF0000u) << x << "," << y;
    EXPECT_EQ(rgb(canvas, 195, 45), 0u);
    EXPECT_EQ(rgb(canvas, 198, 35), 0u);
    EXPECT_EQ(rgb(canvas, 198, 55), 0u);
    // Nothing at the quarter where only the note-off and the controller are.
    for (int y = 0; y < 60; ++y)
        EXPECT_EQ(rgb(canvas, 50, y), 0u);
}

TEST(Composite, MidiDataVelocityStyleMarksKicksWithRings)
{
    cModel model;
    const std::vector<PlugWrap::cMidiEvent> events = {{1920, 0x90, 36, 127, 0}};
    const int id = model.bytes(events.data(), sizeof(PlugWrap::cMidiEvent));
    sdCanvas canvas;
    makeCanvas(canvas, 100, 50, 0xFF202020u);
    // Velocity 127 puts the mark at the top (y 0 + (1 - 1) * h); a quarter of 4 beats is x 25.
    const std::vector<float> ops = {0, 10, 100, 40, 0xFFFFFF, 1, 4, float(id), 1, 10};
    drawMidiData(canvas, ops.data(), ops.size(), model.fStore);
    // A ring of radius 7 with a black centre of radius 5.
    EXPECT_LE(rgb(canvas, 25, 10) & 0xFF, 1u);
    EXPECT_GT(rgb(canvas, 31, 10) & 0xFF, 0xC0u);
    EXPECT_GT(rgb(canvas, 25, 16) & 0xFF, 0xC0u);
    EXPECT_EQ(rgb(canvas, 40, 10), 0x202020u);
}

TEST(Composite, FFTBarsStartAtTheThirdId)
{
    cModel model;
    sdCanvas canvas;
    makeCanvas(canvas, 40, 20);
    // Two leading entries that are not bars, then bars of 0.5, 1 and 0.
    const int ids = model.idArray({0.5f, 1.0f, 0.0f}, {model.value(9), model.value(9)});
    const std::vector<float> centred = {0, 0, 30, 20, float(ids), 3, 1, 1, 0xFFFFFF};
    drawFFT(canvas, centred.data(), centred.size(), model.fStore);
    // Bar 0: 10 wide less 2 gaps, height 10 centred: rows 5..14, alpha 127.
    EXPECT_EQ(rgb(canvas, 0, 4), 0u);
    EXPECT_NEAR(double(rgb(canvas, 0, 5) & 0xFF), 127, 1);
    EXPECT_NEAR(double(rgb(canvas, 7, 14) & 0xFF), 127, 1);
    EXPECT_EQ(rgb(canvas, 8, 10), 0u);
    EXPECT_EQ(rgb(canvas, 0, 15), 0u);
    // Bar 1 fills its whole height opaque, bar 2 (v 0) draws nothing.
    EXPECT_EQ(rgb(canvas, 10, 0), 0xFFFFFFu);
    EXPECT_EQ(rgb(canvas, 10, 19), 0xFFFFFFu);
    for (int y = 0; y < 20; ++y)
        EXPECT_EQ(rgb(canvas, 21, y), 0u);

    // Style 2: v 0.3 is half red and full blue at alpha 229 on black.
    sdCanvas heat;
    makeCanvas(heat, 40, 20);
    const int one = model.idArray({0.3f}, {0, 0});
    const std::vector<float> strip = {0, 0, 10, 20, float(one), 1, 0, 2, 0};
    drawFFT(heat, strip.data(), strip.size(), model.fStore);
    const uint32_t p = rgb(heat, 5, 10);
    EXPECT_NEAR(double(p >> 16), 127 * 229 / 255.0, 1.5);
    EXPECT_EQ((p >> 8) & 0xFF, 0u);
    EXPECT_NEAR(double(p & 0xFF), 229, 1);
}

TEST(Composite, FFTWithShortIdArraysDrawsWhatIsThere)
{
    cModel model;
    sdCanvas canvas;
    makeCanvas(canvas, 40, 20);
    const int two = model.idArray({}, {model.value(1), model.value(1)});
    const std::vector<float> ops = {0, 0, 40, 20, float(two), 4, 0, 1, 0xFFFFFF};
    drawFFT(canvas, ops.data(), ops.size(), model.fStore);
    EXPECT_EQ(countInked(canvas), 0);
    // Forty bars asked for, one named: one bar, and nothing read past the array.
    const int three = model.idArray({1.0f}, {0, 0});
    const std::vector<float> many = {0, 0, 40, 20, float(three), 40, 0, 1, 0xFFFFFF};
    drawFFT(canvas, many.data(), many.size(), model.fStore);
    EXPECT_EQ(countInked(canvas), 1 * 20);
}

TEST(Composite, GonioRingOfEqualValuesIsADiamond)
{
    cModel model;
    sdCanvas canvas;
    makeCanvas(canvas, 41, 41);
    const int a = model.idArray({1, 1, 1, 1});
    // Centre (20.5, 20.5), distance H / 2 = 20: below, right, above and left of the centre.
    const std::vector<float> ops = {0, 0, 40, 40, 2, 0xFFFFFF, 1, float(a), -1, 4, 0};
    drawGonioRing(canvas, ops.data(), ops.size(), model.fStore);
    EXPECT_NE(rgb(canvas, 20, 39), 0u);
    EXPECT_NE(rgb(canvas, 39, 20), 0u);
    EXPECT_NE(rgb(canvas, 20, 1), 0u);
    EXPECT_NE(rgb(canvas, 1, 20), 0u);
    // Midway along an edge, not at the circle's radius.
    EXPECT_NE(rgb(canvas, 30, 30), 0u);
    EXPECT_EQ(rgb(canvas, 34, 34), 0u);
    EXPECT_EQ(rgb(canvas, 20, 20), 0u);
}

TEST(Composite, GonioRingWithoutPointsOrShortArraysDrawsNothing)
{
    cModel model;
    const int a = model.idArray({1, 1});
    struct cCase
    {
        float n, rings;
    };
    for (const cCase c : {cCase{0, 0}, cCase{-3, 0}, cCase{4, 0}, cCase{2, 1}})
    {
        sdCanvas canvas;
        makeCanvas(canvas, 41, 41);
        // Ring 1's array (id -1) has no values at all.
        const std::vector<float> ops = {0, 0, 40, 40, 2, 0xFFFFFF, 1, float(a), -1, c.n, c.rings};
        drawGonioRing(canvas, ops.data(), ops.size(), model.fStore);
        if (c.rings == 1)
        {
            // Ring 0 (left of centre by (W + 4) / 8) draws, ring 1 does not.
            EXPECT_GT(countInked(canvas), 0);
            for (int y = 0; y < 41; ++y)
                EXPECT_EQ(rgb(canvas, 40, y), 0u);
        }
        else
            EXPECT_EQ(countInked(canvas), 0) << c.n;
    }
}

TEST(Composite, DrumLanesOfNotes)
{
    const std::pair<int, int> table[] = {{36, 5}, {26, 4}, {35, 4}, {37, 4}, {44, 4}, {45, 1}, {60, 1}, {63, 1},
                                         {48, 3}, {59, 3}, {65, 2}, {72, 2}, {25, 0}, {46, 0}, {47, 0}, {64, 0},
                                         {73, 0}, {0, 0}, {127, 0}};
    for (const auto& [note, lane] : table)
        EXPECT_EQ(drumLaneOfNote(note), lane) << note;
}

TEST(Composite, ShortRecordsDrawNothing)
{
    cModel model;
    sdCanvas canvas;
    makeCanvas(canvas, 20, 20, 0xFF101010u);
    const std::vector<uint32_t> before = snapshot(canvas);
    const float ops[16] = {0, 0, 20, 20, 0xFFFFFF, 1, 4, 0.5f, 4, 1, 1, 1, 1, 1, 1, 1};
    degradeRect(canvas, ops, 7);
    drawRectBars(canvas, ops, 7);
    drawMusicalGrid(canvas, ops, 8);
    drawMidiData(canvas, ops, 9, model.fStore);
    drawFFT(canvas, ops, 8, model.fStore);
    drawGonioRing(canvas, ops, 10, model.fStore);
    EXPECT_EQ(snapshot(canvas), before);
}
