// Every composite record and waveform view with operands near and beyond the int32 limits: each pair of
// a working record's operands takes each pair of far values. Sums of such coordinates must not
// overflow (the UBSan build stops at the first), and nothing is drawn outside the clip.

#include "DrawTestSupport.h"

#include "platform/common/MidiEvent.h"
#include "tavrin/graphics/Font.h"
#include "tavrin/gui/draw/CompositeDrawing.h"
#include "tavrin/gui/draw/DelerbGraph.h"
#include "tavrin/gui/draw/WaveformViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace DrawTest;
using namespace QVR::GUIDraw;

namespace
{
    // Each value strains int32 arithmetic in its own way: -2147483648 is the minimum, 2147483520
    // is the largest float below 2^31, 1e10 is outside the range and NaN converts to no integer.
    // The second literal is stored as -1073741824, since floats there are 128 apart, so a sum of
    // two of them lands exactly on the minimum.
    const float kFar[] = {-2147483648.0f, -1073741831.0f, 2147483520.0f, 1e10f, std::numeric_limits<float>::quiet_NaN()};

    // Builds one 40-byte transient record by offset: the double at 8, then four floats from 16 to
    // 31. Bytes 0 to 7 and 32 to 39 stay zero.
    std::vector<uint8_t> transient(double iPosition, float iCentroid, float iEnergy, float iTransient, float iPeak)
    {
        std::vector<uint8_t> bytes(40, 0);
        std::memcpy(bytes.data() + 8, &iPosition, 8);
        std::memcpy(bytes.data() + 16, &iCentroid, 4);
        std::memcpy(bytes.data() + 20, &iEnergy, 4);
        std::memcpy(bytes.data() + 24, &iTransient, 4);
        std::memcpy(bytes.data() + 28, &iPeak, 4);
        return bytes;
    }
}

// The model, drawers and graph are built once and shared by the runs; pixels and clip are reset
// before each far pair. A run passes when no pixel outside the clip differs from the starting
// picture, whatever was drawn inside.
TEST(Composite, FarOperandPairsStayInTheClip)
{
    cModel model;
    std::vector<PlugWrap::cMidiEvent> events;
    for (int i = 0; i < 6; ++i)
        events.push_back({i * 700, 0x90, uint8_t(36 + i * 3), uint8_t(30 + i * 15), 0});
    const int midi = model.bytes(events.data(), events.size() * sizeof(PlugWrap::cMidiEvent));
    std::vector<float> values;
    for (int i = 0; i < 12; ++i)
        values.push_back(0.5f + 0.4f * std::sin(i * 0.8f));
    const int fft = model.idArray(values, {0, 0});
    const int ring = model.idArray(values);
    // The second entry is the id of the point count, 12 to match the values, and the third the id
    // of the head, here 3; the points' ids follow.
    const int series = model.idArray(values, {0, model.value(12), model.value(3)});
    // Unlike the id arrays above, this holds the floats themselves.
    const int amplitudes = model.bytes(values.data(), values.size() * sizeof(float));
    std::vector<uint8_t> records = transient(0.25, 1, 0.5f, 0.9f, 0.9f);
    const std::vector<uint8_t> second = transient(0.7, 2, 0.6f, 0.8f, 0.9f);
    records.insert(records.end(), second.begin(), second.end());
    const int transients = model.bytes(records.data(), records.size());
    cTransientFingerprints fingerprints;
    fingerprints.fFingerprints = {{1.0f, 0.5f}, {0.25f}};
    sdCanvas font;
    createDefaultFont(font.getFontHandle());
    tWaveFormDrawers drawers;
    drawers[1] = std::make_shared<cWaveFormDrawer>();
    std::vector<float> points(60);
    for (int k = 0; k < 60; ++k)
        points[size_t(k)] = 0.7f * std::sin(k * 0.4f);
    // Two channels share the 60 points, 30 each. Key 1 is the drawer that the waveform records
    // name in q5.
    drawers[1]->setPoints(2, points);
    tSavedWaves waves;
    // Key 4 is the id that the drawSavedAudioWave record passes in q11.
    waves[4].fValues[0].assign(12, 0.6f);
    waves[4].fValues[1].assign(12, -0.3f);
    waves[4].fValues[2].assign(12, 2.5f);
    cDelerbGraph delerb;

    typedef std::function<void(sdCanvas&, const float*, size_t)> tRecord;
    struct cRecord
    {
        const char* name;
        std::vector<float> ops;
        tRecord draw;
        // Float operands that only make the shapes far larger: a path that size is clamped but still
        // crosses every row of the clamped range, so they keep their value to bound the test's time.
        std::vector<size_t> kept = {};
    };
    // Every box spans x 8 to 37 and y 6 to 25, while the clip ends after x 35, so two columns of
    // each box lie outside it even before an operand is changed. Numbers in a record's last braces
    // are its kept operands, counted from 1.
    const std::vector<cRecord> kRecords = {
        {"drawRectBars", {8, 6, 30, 20, 0x80E0FF, 0.8f, 3, 4, 12, 20, 5, 18, 2, 9},
         [](sdCanvas& c, const float* q, size_t n) { drawRectBars(c, q, n); }},
        {"drawMusicalGrid", {8, 6, 30, 20, 0xFFFFFF, 0.5f, 8, 0.66f, 4},
         [](sdCanvas& c, const float* q, size_t n) { drawMusicalGrid(c, q, n); }},
        {"drawMidiData", {8, 6, 30, 20, 0xFFC040, 1, 4, float(midi), 0, 6},
         [&](sdCanvas& c, const float* q, size_t n) { drawMidiData(c, q, n, model.fStore); }, {10}},
        {"drawMidiPlot", {8, 6, 30, 20, 0xFFC040, 1, 4, float(midi), 1, 6},
         [&](sdCanvas& c, const float* q, size_t n) { drawMidiData(c, q, n, model.fStore); }, {10}},
        {"drawFFT", {8, 6, 30, 20, float(fft), 12, 0, 1, 0xFF6080},
         [&](sdCanvas& c, const float* q, size_t n) { drawFFT(c, q, n, model.fStore); }},
        {"drawFFTHeat", {8, 6, 30, 20, float(fft), 12, 1, 2, 0},
         [&](sdCanvas& c, const float* q, size_t n) { drawFFT(c, q, n, model.fStore); }},
        {"drawGonioRing", {8, 6, 30, 20, 1.5f, 0xA0A0FF, 1, float(ring), float(ring), 12, 1},
         [&](sdCanvas& c, const float* q, size_t n) { drawGonioRing(c, q, n, model.fStore); }, {4, 5}},
        {"drawDelerbGraph", {8, 6, 30, 20, 0.4f, 0.3f, 0.5f, 0.45f, 0.2f, 0.6f, 0.4f, 1, 0x4080C0, 0.7f, 0xE0F0FF, 1},
         [&](sdCanvas& c, const float* q, size_t n) { delerb.draw(c, q, n); }},
        {"drawWaveformBars", {8, 6, 30, 20, 1, 0.1f, 0.9f, 2, 3, 1, 0.2f, 0.9f, 2, 0xFF8040, 0x40FF80},
         [&](sdCanvas& c, const float* q, size_t n) { drawWaveform(c, q, n, drawers); }, {3}},
        {"drawWaveformCurves", {8, 6, 30, 20, 1, 0, 1, 0, 3, 1, 0, 0.8f, 1, 0xC0C0FF},
         [&](sdCanvas& c, const float* q, size_t n) { drawWaveform(c, q, n, drawers); }},
        {"drawAudioWave",
         {8, 6, 30, 20, 0x40C0FF, 0.8f, float(series), float(series), 5, 2, 0, 0xFFA040, float(series), -1, -1, 0, -60,
          0.5f, 2, 4, 1},
         [&](sdCanvas& c, const float* q, size_t n) { drawAudioWave(c, q, n, model.fStore); }},
        {"drawSavedAudioWave", {8, 6, 30, 20, 0xFFFFFF, 0xFFFFFF, 1, 6, 2, 0, 4, 2, 3, 1},
         [&](sdCanvas& c, const float* q, size_t n) { drawSavedAudioWave(c, q, n, waves); }},
        {"drawSpliceAudio",
         {8, 6, 30, 20, 0xFFFFFF, 1, 0xFF0000, 1, float(amplitudes), float(transients), 0.5f, 0.5f, 0.1f, 1},
         [&](sdCanvas& c, const float* q, size_t n) { drawSpliceAudio(c, q, n, model.fStore, fingerprints, &font); }},
    };

    sdCanvas canvas;
    makeCanvas(canvas, 48, 36);
    // A varied pattern rather than one fill, so that a stray write of a fixed colour shows up. The
    // product wraps as unsigned and the shift leaves 24 colour bits: pixel 1 gives 0x9E3779B1 >>
    // 8, stored as 0xFF9E3779.
    for (int i = 0; i < 48 * 36; ++i)
        canvas.getPixels()[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    const std::vector<uint32_t> original = snapshot(canvas);
    const sdRect clip = {6, 5, 30, 22};
    // The clip is half-open: columns 6 to 35 and rows 5 to 26 are inside and not counted.
    auto changedOutside = [&] {
        int changed = 0;
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 48; ++x)
                if (x < clip.x || x >= clip.x + clip.w || y < clip.y || y >= clip.y + clip.h)
                    changed += pixel(canvas, x, y) != original[size_t(y * 48 + x)];
        return changed;
    };
    for (const cRecord& record : kRecords)
    {
        // The working record draws inside the clip to begin with.
        canvas.setClipRect(clip);
        record.draw(canvas, record.ops.data(), record.ops.size());
        EXPECT_NE(snapshot(canvas), original) << record.name;
        // Takes an index from 0, while the kept lists count from 1: index 9 is q10.
        const auto kept = [&](size_t iIndex) {
            return std::find(record.kept.begin(), record.kept.end(), iIndex + 1) != record.kept.end();
        };
        // Each unordered pair of operands comes up once, and the two value loops supply both
        // orders of the values. A record of 9 operands with none kept takes 36 pairs times 25
        // value pairs, 900 draws, so another operand or far value adds noticeably to the time.
        for (size_t i = 0; i < record.ops.size(); ++i)
            for (size_t j = i + 1; j < record.ops.size(); ++j)
                if (!kept(i) && !kept(j))
                for (float a : kFar)
                    for (float b : kFar)
                    {
                        std::vector<float> ops = record.ops;
                        ops[i] = a;
                        ops[j] = b;
                        // This also undoes drawing inside the clip, so a record that blends with
                        // the canvas starts from the same picture for each pair.
                        std::copy(original.begin(), original.end(), canvas.getPixels());
                        canvas.setClipRect(clip);
                        // Only std::runtime_error is accepted here; another exception type fails
                        // the test. The outside check comes after the catch, so a draw that threw
                        // partway is checked too.
                        try
                        {
                            record.draw(canvas, ops.data(), ops.size());
                        }
                        catch (const std::runtime_error&)
                        {
                            // The waveform views refuse a style operand that is no style.
                        }
                        ASSERT_EQ(changedOutside(), 0) << record.name << " q" << i + 1 << " = " << a << ", q" << j + 1
                                                       << " = " << b;
                    }
    }
}
