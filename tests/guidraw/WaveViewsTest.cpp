// Waveform views: the window's waveform drawers, saved and live waveforms, and the splice view.

#include "DrawTestSupport.h"

#include "tavrin/graphics/Font.h"
#include "tavrin/gui/draw/WaveFormDrawer.h"
#include "tavrin/gui/draw/WaveformViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace DrawTest;
using namespace QVR::GUIDraw;
using namespace WaveformDrawing;

namespace
{
    std::shared_ptr<cWaveFormDrawer> makeDrawer(int32_t iChannels, std::vector<float> iPoints)
    {
        auto drawer = std::make_shared<cWaveFormDrawer>();
        drawer->setPoints(iChannels, std::move(iPoints));
        return drawer;
    }

    // q1 .. q13 of drawWaveform, then the colours.
    std::vector<float> waveformRecord(float iX, float iY, float iW, float iH, int iDrawer, float iStart, float iEnd,
                                      float iSelector, float iBarWidth, float iGap, float iExpansion,
                                      std::vector<float> iColours)
    {
        std::vector<float> ops = {iX, iY, iW, iH, float(iDrawer), iStart, iEnd, iSelector, iBarWidth, iGap, iExpansion,
                                  1.0f, float(iColours.size())};
        ops.insert(ops.end(), iColours.begin(), iColours.end());
        return ops;
    }

    int rgbDistance(uint32_t iA, uint32_t iB)
    {
        int worst = 0;
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int((iA >> (8 * c)) & 0xFF) - int((iB >> (8 * c)) & 0xFF)));
        return worst;
    }

    // Runs of inked pixels along one row.
    int runsInRow(const sdCanvas& iCanvas, int32_t iY)
    {
        int runs = 0;
        bool inside = false;
        for (int32_t x = 0; x < iCanvas.getPixelWidth(); ++x)
        {
            const bool inked = rgb(iCanvas, x, iY) != 0;
            runs += inked && !inside;
            inside = inked;
        }
        return runs;
    }

    struct cTransient
    {
        double frac;
        float centroid, energy, trans, peak;
    };

    std::vector<uint8_t> transientBytes(const std::vector<cTransient>& iTransients)
    {
        std::vector<uint8_t> bytes(iTransients.size() * 40, 0);
        for (size_t i = 0; i < iTransients.size(); ++i)
        {
            uint8_t* r = bytes.data() + 40 * i;
            const int32_t position = int32_t(i * 100);
            std::memcpy(r, &position, 4);
            std::memcpy(r + 8, &iTransients[i].frac, 8);
            std::memcpy(r + 16, &iTransients[i].centroid, 4);
            std::memcpy(r + 20, &iTransients[i].energy, 4);
            std::memcpy(r + 24, &iTransients[i].trans, 4);
            std::memcpy(r + 28, &iTransients[i].peak, 4);
        }
        return bytes;
    }
}

TEST(WaveViews, DrawerLevelsHalveWithACopyOfTheLastValue)
{
    // Two channels of five points: level 0 is the per-point extreme over the channels.
    const auto drawer = makeDrawer(2, {0.1f, -0.5f, 0.2f, 0.9f, -0.1f, /**/ 0.3f, -0.2f, -0.4f, 0.0f, 0.5f, 7.0f});
    EXPECT_EQ(drawer->getPointCount(), 5u);
    const auto& levels = drawer->getLevels();
    ASSERT_EQ(levels.size(), 3u);  // ceil(log2 5)
    EXPECT_EQ(levels[0].fMin, (std::vector<float>{0.1f, -0.5f, -0.4f, 0.0f, -0.1f}));
    EXPECT_EQ(levels[0].fMax, (std::vector<float>{0.3f, -0.2f, 0.2f, 0.9f, 0.5f}));
    // An odd level's last entry has no pair and is not carried up.
    EXPECT_EQ(levels[1].fMin, (std::vector<float>{-0.5f, -0.4f, -0.4f}));
    EXPECT_EQ(levels[1].fMax, (std::vector<float>{0.3f, 0.9f, 0.9f}));
    EXPECT_EQ(levels[2].fMin, (std::vector<float>{-0.5f, -0.5f}));
    EXPECT_EQ(levels[2].fMax, (std::vector<float>{0.9f, 0.9f}));
    EXPECT_TRUE(makeDrawer(1, {0.5f})->getLevels().empty());
    EXPECT_EQ(makeDrawer(1, std::vector<float>(1000, 0.0f))->getLevels().size(), 10u);
}

TEST(WaveViews, SinglePointAndAbsentDrawersDrawNothing)
{
    tWaveFormDrawers drawers;
    drawers[3] = makeDrawer(1, {0.5f});
    for (float selector : {0.0f, 1.0f, 2.0f})
    {
        sdCanvas canvas;
        makeCanvas(canvas, 60, 40);
        for (int id : {3, 4})
        {
            const std::vector<float> ops = waveformRecord(0, 0, 60, 40, id, 0, 1, selector, 3, 2, 0, {0xFFFFFF});
            drawWaveform(canvas, ops.data(), ops.size(), drawers);
        }
        EXPECT_EQ(countInked(canvas), 0) << selector;
    }
}

TEST(WaveViews, ZoomedInCurvesPassThroughThePointsAndDotsNeedRoom)
{
    // 20 points on 100 columns: 0.2 points per column, so dots of radius 3 are drawn; 50 points
    // (0.5 per column) are too dense for dots.
    struct cCase
    {
        int points;
        bool dots;
    };
    for (const cCase c : {cCase{20, true}, cCase{50, false}})
    {
        std::vector<float> values;
        for (int k = 0; k < c.points; ++k)
            values.push_back(k % 2 == 0 ? -0.5f : 0.5f);
        tWaveFormDrawers drawers;
        drawers[1] = makeDrawer(1, values);
        sdCanvas canvas;
        makeCanvas(canvas, 110, 110);
        const std::vector<float> ops = waveformRecord(5, 5, 100, 100, 1, 0, 1, 0, 3, 2, 0, {0x00FF00});
        drawWaveform(canvas, ops.data(), ops.size(), drawers);
        const double pixelsPerPoint = 100.0 / c.points;
        for (int k = 1; k < c.points - 1; ++k)
        {
            // Point k sits at column 5 + k * (100 / points), at y 5 + (v * 0.5 + 0.5) * 100.
            const int x = int(5 + k * pixelsPerPoint);
            const int y = k % 2 == 0 ? 30 : 80;
            EXPECT_NE(rgb(canvas, x, y), 0u) << c.points << " point " << k;
            // Two pixels above a high point only a dot reaches.
            const int above = k % 2 == 0 ? y - 2 : y + 2;
            EXPECT_EQ(rgb(canvas, x, above) != 0, c.dots) << k;
        }
        EXPECT_EQ(drawers[1]->fPointColour, 0x00FF00u);
    }
}

TEST(WaveViews, ZoomedOutCurvesFillBetweenMinimumAndMaximum)
{
    // 1000 points on 100 columns: a band from -0.6 to 0.4 everywhere.
    std::vector<float> values(2000);
    for (int k = 0; k < 1000; ++k)
    {
        values[size_t(k)] = k % 3 == 0 ? 0.4f : 0.0f;
        values[size_t(1000 + k)] = k % 5 == 0 ? -0.6f : 0.0f;
    }
    tWaveFormDrawers drawers;
    drawers[1] = makeDrawer(2, values);
    sdCanvas canvas;
    makeCanvas(canvas, 100, 100);
    const std::vector<float> ops = waveformRecord(0, 0, 100, 100, 1, 0, 1, 0, 3, 2, 0, {0xFFFFFF});
    drawWaveform(canvas, ops.data(), ops.size(), drawers);
    for (int x = 2; x < 98; x += 7)
    {
        EXPECT_EQ(rgb(canvas, x, 10), 0u) << x;
        EXPECT_NE(rgb(canvas, x, 25), 0u) << x;
        EXPECT_NE(rgb(canvas, x, 50), 0u) << x;
        EXPECT_NE(rgb(canvas, x, 65), 0u) << x;
        EXPECT_EQ(rgb(canvas, x, 80), 0u) << x;
    }
}

TEST(WaveViews, BarsCountPitchAndMirror)
{
    // Minimum -0.8 and maximum 0.3 everywhere (two channels).
    tWaveFormDrawers drawers;
    drawers[2] = makeDrawer(2, {0.3f, 0.3f, 0.3f, 0.3f, -0.8f, -0.8f, -0.8f, -0.8f});
    struct cCase
    {
        float width, selector;
        int bars, top, bottom;  // rows inked in the bar's column
    };
    // v = -1 is the top: -0.8 is row 10, 0.3 row 65, mirrored 0.8 row 90.
    for (const cCase c : {cCase{100, 1, 20, 10, 65}, cCase{100, 2, 20, 10, 90}, cCase{3, 1, 1, 10, 65}})
    {
        sdCanvas canvas;
        makeCanvas(canvas, 110, 100);
        const std::vector<float> ops = waveformRecord(0, 0, c.width, 100, 2, 0, 1, c.selector, 3, 2, 0, {0xFFFFFF});
        drawWaveform(canvas, ops.data(), ops.size(), drawers);
        EXPECT_EQ(runsInRow(canvas, 40), c.bars) << c.width << " " << c.selector;
        // The first bar is centred on x 2.5 and 3 wide.
        EXPECT_EQ(rgb(canvas, 2, c.top - 2), 0u);
        EXPECT_NE(rgb(canvas, 2, c.top + 1), 0u);
        EXPECT_NE(rgb(canvas, 2, c.bottom - 2), 0u);
        EXPECT_EQ(rgb(canvas, 2, c.bottom + 1), 0u);
    }
}

TEST(WaveViews, BarColoursStretchOverTheWholeWave)
{
    tWaveFormDrawers drawers;
    std::vector<float> values(64);
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = k % 2 == 0 ? 0.5f : -0.5f;
    drawers[1] = makeDrawer(1, values);
    struct cCase
    {
        float start;
        uint32_t first, last;
    };
    for (const cCase c : {cCase{0, 0xFF0000, 0x0000FF}, cCase{0.5f, 0x0000FF, 0x0000FF}})
    {
        sdCanvas canvas;
        makeCanvas(canvas, 100, 40);
        const std::vector<float> ops = waveformRecord(0, 0, 100, 40, 1, c.start, 1, 1, 3, 2, 0, {0xFF0000, 0x0000FF});
        drawWaveform(canvas, ops.data(), ops.size(), drawers);
        // Antialiased edges leave a unit or two.
        EXPECT_LE(rgbDistance(rgb(canvas, 2, 20), c.first), 3) << c.start;
        EXPECT_LE(rgbDistance(rgb(canvas, 97, 20), c.last), 3) << c.start;
    }
}

TEST(WaveViews, BarsWithoutPitchOrColoursStayBounded)
{
    tWaveFormDrawers drawers;
    drawers[1] = makeDrawer(1, {0.2f, -0.4f, 0.9f});
    sdCanvas canvas;
    makeCanvas(canvas, 50, 40);
    // Bar width and gap 0, no colours, a view outside 0..1: bounded work, white bars, no reads outside.
    const std::vector<float> ops = waveformRecord(0, 0, 50, 40, 1, -2, 7, 1, 0, 0, 0.5f, {});
    drawWaveform(canvas, ops.data(), ops.size(), drawers);
    const std::vector<float> nanView = waveformRecord(0, 0, 50, 40, 1, NAN, NAN, 0, 1, 1, 0, {});
    drawWaveform(canvas, nanView.data(), nanView.size(), drawers);
    // The colour operands the record claims but the stream does not hold are not read.
    std::vector<float> cut = waveformRecord(0, 0, 50, 40, 1, 0, 1, 1, 3, 2, 0, {0x00FF00});
    cut[12] = 1000;
    drawWaveform(canvas, cut.data(), cut.size(), drawers);
    EXPECT_EQ(drawers[1]->fColours.size(), 1u);
}

TEST(WaveViews, SavedWaveDrawsOnlyKnownIdsInsideItsBox)
{
    tSavedWaves waves;
    cWaveformData& data = waves[7];
    data.fValues[0].assign(48, 0.8f);
    data.fValues[1].assign(48, 0.8f);
    data.fOffset = -1;
    // q1 .. q14: box, colours, alpha, style mix, bar width, bar count, id, inset, extra left, second curve.
    auto record = [](float iId) {
        return std::vector<float>{20, 10, 40, 30, 0xFFFFFF, 0xFFFFFF, 1, 0, 2, 0, iId, 0, 8, 0};
    };
    sdCanvas canvas;
    makeCanvas(canvas, 80, 50);
    canvas.setClipRect({0, 0, 70, 50});
    const std::vector<float> unknown = record(3);
    drawSavedAudioWave(canvas, unknown.data(), unknown.size(), waves);
    EXPECT_EQ(countInked(canvas), 0);
    const std::vector<float> known = record(7);
    drawSavedAudioWave(canvas, known.data(), known.size(), waves);
    EXPECT_GT(countInked(canvas), 100);
    // The area extends 8 to the left under the clip: nothing left of x 20 or outside the box.
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 80; ++x)
        {
            if (x < 20 || x >= 60 || y < 10 || y >= 40)
            {
                ASSERT_EQ(rgb(canvas, x, y), 0u) << x << "," << y;
            }
        }
    sdRect clip;
    canvas.getClipRect(clip);
    EXPECT_EQ(clip.w, 70);

    // A style outside 0..10 fails and leaves the clip as it was.
    std::vector<float> bad = record(7);
    bad[7] = 11;
    EXPECT_THROW(drawSavedAudioWave(canvas, bad.data(), bad.size(), waves), std::runtime_error);
    canvas.getClipRect(clip);
    EXPECT_EQ(clip.w, 70);
}

TEST(WaveViews, AudioWaveFromModelMatchesTheSameWaveDrawnDirectly)
{
    cModel model;
    std::vector<float> points(50);
    for (int k = 0; k < 50; ++k)
        points[size_t(k)] = 0.5f + 0.4f * std::sin(k * 0.3f);
    // The series arrays: an unused entry, the count's id, the head's id, then the points' ids.
    const int series1 = model.idArray(points, {0, model.value(50), model.value(0)});
    const int series2 = model.idArray(points, {0, model.value(50), model.value(0)});
    // q1 .. q21, an area 46 wide that extends 4 to the left, inset 2.
    const std::vector<float> ops = {10, 5, 42, 30, 0x40C0FF, 0.8f, float(series1), float(series2), 0, 2, 0,
                                    0xFFA040, -1, -1, -1, 0, -60, 0.5f, 2, 4, 1};
    sdCanvas canvas;
    makeCanvas(canvas, 70, 45);
    drawAudioWave(canvas, ops.data(), ops.size(), model.fStore);
    EXPECT_GT(countInked(canvas), 200);

    sdCanvas direct;
    makeCanvas(direct, 70, 45);
    direct.setClipRect({10, 5, 42, 30});
    cWaveformModelSpec spec;
    spec.fPointCount = 46;
    spec.fSeriesIds[0] = series1;
    spec.fSeriesIds[1] = series2;
    spec.fCurve = 0.5f;
    const cWaveformData data(model.fStore, spec);
    cWaveformDrawParams params;
    params.fCanvas = &direct;
    params.fX = 6;
    params.fY = 7;
    params.fWidth = 46;
    params.fHeight = 26;
    params.fInset = 2;
    params.fSecondCurve = true;
    params.fColour1 = 0x40C0FF;
    params.fColour2 = 0xFFA040;
    params.fAlpha = 0.8f;
    params.fStyle = eWaveformStyle_mix;
    params.fBarWidth = 2;
    params.fBarCount = 0;
    params.draw(data);
    EXPECT_EQ(snapshot(canvas), snapshot(direct));
    sdRect clip;
    canvas.getClipRect(clip);
    EXPECT_EQ(clip.w, 70);
}

TEST(WaveViews, SpliceAudioAmplitudesAndMarkers)
{
    cModel model;
    // Five amplitudes for a box ten wide: only the five columns that have a value are drawn.
    const std::vector<float> amplitudes = {0.0f, 1.0f, 1.0f, 3.0f, 0.5f};
    const int amps = model.bytes(amplitudes.data(), amplitudes.size() * sizeof(float));
    const std::vector<uint8_t> records = transientBytes({{0.25, 1.0f, 0.5f, 0.9f, 0.9f}, {0.75, 2.0f, 0.5f, 0.1f, 0.9f}});
    const int transients = model.bytes(records.data(), records.size());
    cTransientFingerprints fingerprints;
    auto record = [&](float iAmps, float iTransients, float iLabels) {
        return std::vector<float>{0, 0, 40, 40, 0xFFFFFF, 1, 0xFF0000, 1, iAmps, iTransients, 0.5f, 0.5f, 0.1f,
                                  iLabels};
    };
    {
        sdCanvas canvas;
        makeCanvas(canvas, 40, 40);
        const std::vector<float> none = record(-1, -1, 0);
        drawSpliceAudio(canvas, none.data(), none.size(), model.fStore, fingerprints, nullptr);
        EXPECT_EQ(countInked(canvas), 0);
    }
    sdCanvas canvas;
    makeCanvas(canvas, 40, 40);
    const std::vector<float> ops = record(float(amps), float(transients), 0);
    drawSpliceAudio(canvas, ops.data(), ops.size(), model.fStore, fingerprints, nullptr);
    // Labels off: amplitude 1 spans the full height; 0 and 3 (beyond h) are dots on the middle
    // row; the first column drawn (the rightmost) rises softly from 0 to its amplitude.
    EXPECT_EQ(rgb(canvas, 0, 20), 0xFFFFFFu);
    EXPECT_EQ(rgb(canvas, 0, 19), 0u);
    EXPECT_EQ(rgb(canvas, 1, 0), 0xFFFFFFu);
    EXPECT_EQ(rgb(canvas, 1, 39), 0xFFFFFFu);
    EXPECT_EQ(rgb(canvas, 2, 0), 0xFFFFFFu);
    EXPECT_EQ(rgb(canvas, 3, 20), 0xFFFFFFu);
    EXPECT_EQ(rgb(canvas, 3, 19), 0u);
    EXPECT_NE(rgb(canvas, 4, 19), 0u);
    EXPECT_LT(rgb(canvas, 4, 11) & 0xFF, rgb(canvas, 4, 19) & 0xFF);
    EXPECT_EQ(rgb(canvas, 4, 9), 0u);
    for (int x = 5; x < 40; ++x)
        EXPECT_EQ(rgb(canvas, x, 20), x == 10 ? 0xFF0000u : 0u) << x;
    // Only the first transient passes the thresholds: a full-height marker at 40 * 0.25.
    for (int y = 0; y < 40; ++y)
    {
        EXPECT_EQ(rgb(canvas, 10, y), 0xFF0000u) << y;
        EXPECT_EQ(rgb(canvas, 30, y), 0u) << y;
    }
}

TEST(WaveViews, SpliceAudioLabelsWithoutCentroidsOrFingerprints)
{
    cModel model;
    const std::vector<uint8_t> records = transientBytes({{0.1, 0.0f, 0.25f, 1, 1}, {0.5, 0.0f, 0.75f, 1, 1}});
    const int transients = model.bytes(records.data(), records.size());
    // Only the first transient has a fingerprint.
    cTransientFingerprints fingerprints;
    fingerprints.fFingerprints = {{1.0f, 0.5f, 0.0f}};
    sdCanvas font;
    createDefaultFont(font.getFontHandle());
    sdCanvas canvas;
    makeCanvas(canvas, 200, 60);
    const std::vector<float> ops = {0, 0, 200, 60, 0xFFFFFF, 1, 0xFF0000, 1, -1, float(transients), 0, 0, 0, 1};
    drawSpliceAudio(canvas, ops.data(), ops.size(), model.fStore, fingerprints, &font);

    // The same marks and texts drawn by hand: every centroid is 0, so the relative one prints 0.000.
    sdCanvas expected;
    makeCanvas(expected, 200, 60);
    for (int mx : {20, 100})
        expected.fillRect({mx, 0, 1, 60}, 0xFF0000, eBlendKind_mask, 255);
    expected.fillRect({21, 60 - 15, 1, 15}, 0xFFFFFF, eBlendKind_mask, 255);
    expected.fillRect({23, 60 - 7, 1, 7}, 0xFFFFFF, eBlendKind_mask, 255);
    expected.fillRect({25, 60 - 1, 1, 1}, 0xFFFFFF, eBlendKind_mask, 255);
    expected.drawText("0.000", font, 40, 59, 0xFFFFFF, 0, 0, eBlendKind_mask, 255);
    expected.drawText("0.25", font, 40, 50, 0xFFFFFF, 0, 0, eBlendKind_mask, 255);
    expected.drawText("0.000", font, 120, 59, 0xFFFFFF, 0, 0, eBlendKind_mask, 255);
    expected.drawText("0.75", font, 120, 50, 0xFFFFFF, 0, 0, eBlendKind_mask, 255);
    EXPECT_EQ(snapshot(canvas), snapshot(expected));
    EXPECT_GT(countInked(canvas), 2 * 60 + 23);
}
