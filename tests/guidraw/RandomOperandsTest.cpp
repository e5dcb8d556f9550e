// Records from scripts may hold anything: every composite record and waveform view gets random
// operands (edges of the float range included) and must stay inside its canvas and its arrays.

#include "DrawTestSupport.h"

#include "platform/common/MidiEvent.h"
#include "tavrin/gui/draw/CompositeDrawing.h"
#include "tavrin/gui/draw/DelerbGraph.h"
#include "tavrin/gui/draw/WaveformViews.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

using namespace DrawTest;
using namespace QVR::GUIDraw;

namespace
{
    // Produces operands from a seeded generator, so a run repeats with the same standard library.
    // The order of the calls matters: one more draw anywhere shifts all later values.
    class cOperandSource
    {
    public:
        // iIds must not be empty, because next() takes a remainder by its size.
        explicit cOperandSource(uint32_t iSeed, std::vector<float> iIds) : fRandom(iSeed), fIds(std::move(iIds)) {}

        float next()
        {
            // Besides infinities and NaN, 3e38 is finite but close to the float maximum, so adding
            // it to itself overflows to infinity.
            static const float kEdges[] = {0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 1e9f, -1e9f, 3e38f, -3e38f,
                                           std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::quiet_NaN(), 1e-30f, 4.0f, 1000000.0f};
            // A quarter of the operands are edges, a quarter are ids and the remaining half are
            // plain coordinates.
            switch (fRandom() % 4)
            {
            case 0:
                return kEdges[fRandom() % (sizeof(kEdges) / sizeof(kEdges[0]))];
            case 1:
                return fIds[fRandom() % fIds.size()];
            default:
                // The range reaches past both sides of the 64 by 48 canvas, so boxes can lie
                // inside, across or outside it.
                return std::uniform_real_distribution<float>(-80.0f, 120.0f)(fRandom);
            }
        }
        std::vector<float> record(size_t iCount)
        {
            std::vector<float> values(iCount);
            for (float& v : values)
                v = next();
            return values;
        }
        // Both ends are included, so a record can be empty.
        size_t length(size_t iLongest) { return fRandom() % (iLongest + 1); }

    private:
        std::mt19937 fRandom;
        std::vector<float> fIds;
    };
}

// Nothing is compared here: a run fails through an exception, a crash or a sanitizer's report.
TEST(Composite, RandomOperandsStayInBounds)
{
    cModel model;
    const std::vector<PlugWrap::cMidiEvent> events = {
        {0, 0x90, 36, 100, 0}, {500, 0x90, 38, 0, 0}, {-700, 0x99, 45, 127, 0}, {1 << 30, 0x90, 50, 3, 0}};
    // Ids land on any operand, so a record may get one of the wrong kind. The set includes an
    // empty array, an array whose first entries 0 and 9999 were not returned by declare, a plain
    // float's id and -1.
    std::vector<float> ids = {float(model.bytes(events.data(), events.size() * 8)), float(model.idArray({0.5f, 1, 2})),
                              float(model.idArray({})), float(model.idArray({-1, 0.25f}, {0, 9999})),
                              float(model.value(3)), -1.0f};
    // Seven floats are 28 bytes, less than one 40-byte transient record.
    std::vector<float> amplitudes(7, 0.7f);
    ids.push_back(float(model.bytes(amplitudes.data(), amplitudes.size() * 4)));
    // Three records with every byte 0x41: their floats read as about 12.08 and the position double
    // as about 2261634, far beyond the 0 to 1 of a position in the box.
    std::vector<uint8_t> transients(40 * 3, 0x41);
    ids.push_back(float(model.bytes(transients.data(), transients.size())));

    tWaveFormDrawers drawers;
    drawers[0] = std::make_shared<cWaveFormDrawer>();
    drawers[0]->setPoints(3, std::vector<float>(90, 0.3f));
    drawers[1] = std::make_shared<cWaveFormDrawer>();
    drawers[1]->setPoints(1, {0.5f, -0.5f});
    // A key that is present but holds a null pointer, which is a different case from an absent
    // key.
    drawers[2] = nullptr;
    tSavedWaves waves;
    waves[0].fValues[0].assign(10, 0.5f);
    cTransientFingerprints fingerprints;
    // One fingerprint against three transient records, so the later ones have none.
    fingerprints.fFingerprints = {{0.5f, 1.0f}};
    sdCanvas font;
    cDelerbGraph delerb;

    typedef std::function<void(sdCanvas&, const float*, size_t)> tRecord;
    // The number is the operand count from which the random lengths are derived.
    const std::vector<std::pair<size_t, tRecord>> records = {
        {8, [](sdCanvas& c, const float* q, size_t n) { degradeRect(c, q, n); }},
        {20, [](sdCanvas& c, const float* q, size_t n) { drawRectBars(c, q, n); }},
        {9, [](sdCanvas& c, const float* q, size_t n) { drawMusicalGrid(c, q, n); }},
        {10, [&](sdCanvas& c, const float* q, size_t n) { drawMidiData(c, q, n, model.fStore); }},
        {9, [&](sdCanvas& c, const float* q, size_t n) { drawFFT(c, q, n, model.fStore); }},
        {11, [&](sdCanvas& c, const float* q, size_t n) { drawGonioRing(c, q, n, model.fStore); }},
        {16, [&](sdCanvas& c, const float* q, size_t n) { delerb.draw(c, q, n); }},
        {16, [&](sdCanvas& c, const float* q, size_t n) { drawWaveform(c, q, n, drawers); }},
        {14, [&](sdCanvas& c, const float* q, size_t n) {
             drawSpliceAudio(c, q, n, model.fStore, fingerprints, &font);
         }},
    };
    sdCanvas canvas;
    makeCanvas(canvas, 64, 48);
    canvas.setScale(1.5f);
    for (size_t r = 0; r < records.size(); ++r)
    {
        // Each record has its own seed, so its operands do not depend on how many draws the
        // records before it used.
        cOperandSource source(uint32_t(1234 + r), ids);
        for (int i = 0; i < 400; ++i)
        {
            // Lengths run from 0 to two past the count: for degradeRect 0 to 10, which covers
            // cut-off records and spare operands.
            const size_t length = source.length(records[r].first + 2);
            const std::vector<float> ops = source.record(length);
            canvas.setClipRect({0, 0, 64, 48});
            records[r].second(canvas, ops.data(), ops.size());
        }
    }
    // The style lookups of the two waveform views refuse what is not a style; nothing else throws.
    cOperandSource source(99, ids);
    // The remainder puts each style from 0 to 10 in turn into q9 of the live wave and q8 of the
    // saved one. No exception is caught, so a throw fails the test. The size checks keep the write
    // inside records too short to hold a style.
    for (int i = 0; i < 400; ++i)
    {
        std::vector<float> ops = source.record(source.length(23));
        if (ops.size() > 8)
            ops[8] = float(i % 11);
        drawAudioWave(canvas, ops.data(), ops.size(), model.fStore);
        std::vector<float> saved = source.record(source.length(16));
        if (saved.size() > 7)
            saved[7] = float(i % 11);
        drawSavedAudioWave(canvas, saved.data(), saved.size(), waves);
    }
}
