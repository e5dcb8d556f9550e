// One canvas with every composite record and waveform view, compared with its stored picture.

#include "DrawTestSupport.h"
#include "GraphicsTestSupport.h"

#include "platform/common/MidiEvent.h"
#include "tavrin/gui/draw/CompositeDrawing.h"
#include "tavrin/gui/draw/DelerbGraph.h"
#include "tavrin/gui/draw/WaveformViews.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace DrawTest;
using namespace QVR::GUIDraw;

// Draws each family of composite record into its own area of one 320 by 240 canvas and compares
// the whole picture with a stored one. The records are flat float arrays that begin with x, y,
// width and height; bulk data such as events and bar values goes into the model first and is named
// in the record by its id. The inputs are computed from fixed formulas, so each run draws the same
// picture. Moving an area or changing a number changes the picture and needs a new stored one.
TEST(Composite, GoldenFamilies)
{
    cModel model;
    sdCanvas canvas;
    makeCanvas(canvas, 320, 240, 0xFF181C20u);

    // Top row: a colour ramp degraded in place, bar meters and a swung beat grid.
    for (int x = 0; x < 100; ++x)
        canvas.fillRect({x, 0, 1, 60}, uint32_t((x * 2) << 16 | (255 - x * 2) << 8 | 0x40), 0, 255);
    // Covers only the upper 30 of the ramp's 60 rows, so the untouched ramp stays visible below
    // for comparison.
    const std::vector<float> degrade = {0, 0, 100, 30, 0.37f, 0.4f, 0.3f, 0.8f};
    degradeRect(canvas, degrade.data(), degrade.size());
    std::vector<float> bars = {110, 5, 90, 50, 0x80E0FF, 0.8f, 6, 10};
    for (int i = 0; i < 6; ++i)
    {
        // Top and bottom count from the box's y: the tops run from 40 down to 10 over a bottom of
        // 50, giving bars 10 to 40 high.
        bars.push_back(float(40 - i * 6));
        bars.push_back(50);
    }
    drawRectBars(canvas, bars.data(), bars.size());
    // The 0.66 is the swing; at 0.5 the lines would be evenly spaced.
    const std::vector<float> grid = {210, 5, 100, 50, 0xFFFFFF, 0.5f, 8, 0.66f, 4};
    drawMusicalGrid(canvas, grid.data(), grid.size());

    // Middle row: MIDI notes in lanes and as a velocity plot, spectrum bars and a heat strip.
    std::vector<PlugWrap::cMidiEvent> events;
    const uint8_t notes[] = {36, 38, 42, 45, 50, 67, 36, 38};
    // 1920 ticks are one beat, so the eight notes lie half a beat apart and fill the 4 beats of
    // the records below. Velocities rise from 40 to 117.
    for (int i = 0; i < 8; ++i)
        events.push_back({i * 960, 0x90, notes[i], uint8_t(40 + i * 11), 0});
    const int midi = model.bytes(events.data(), events.size() * sizeof(PlugWrap::cMidiEvent));
    const std::vector<float> lanes = {5, 65, 100, 60, 0xFFC040, 1, 4, float(midi), 0, 6};
    drawMidiData(canvas, lanes.data(), lanes.size(), model.fStore);
    const std::vector<float> plot = {110, 65, 90, 60, 0x60FF90, 1, 4, float(midi), 1, 5};
    drawMidiData(canvas, plot.data(), plot.size(), model.fStore);
    std::vector<float> spectrum;
    // The values stay between 0.05 and 0.95, so no bar vanishes or reaches full height.
    for (int i = 0; i < 16; ++i)
        spectrum.push_back(0.5f + 0.45f * std::sin(i * 0.7f));
    // The bars start at the third id, hence the two leading entries.
    const int fftIds = model.idArray(spectrum, {0, 0});
    const std::vector<float> centred = {210, 65, 100, 28, float(fftIds), 16, 1, 1, 0xFF6080};
    drawFFT(canvas, centred.data(), centred.size(), model.fStore);
    const std::vector<float> heat = {210, 97, 100, 28, float(fftIds), 16, 1, 2, 0};
    drawFFT(canvas, heat.data(), heat.size(), model.fStore);

    // Bottom row: two goniometer rings, a delay-reverb graph and a waveform drawer as bars.
    std::vector<float> ringA, ringB;
    for (int i = 0; i < 24; ++i)
    {
        ringA.push_back(0.6f + 0.3f * std::cos(i * 0.9f));
        ringB.push_back(0.4f + 0.2f * std::sin(i * 1.3f));
    }
    const int a = model.idArray(ringA), b = model.idArray(ringB);
    // The final 1 asks for both rings, each with 24 points; with 0 only the first array would be
    // drawn.
    const std::vector<float> gonio = {5, 130, 100, 100, 1.5f, 0xA0A0FF, 1, float(a), float(b), 24, 1};
    drawGonioRing(canvas, gonio.data(), gonio.size(), model.fStore);
    cDelerbGraph delerb;
    const std::vector<float> graph = {110, 130, 100, 50, 0.4f, 0.3f, 0.5f, 0.45f, 0.2f, 0.6f, 0.4f, 1,
                                      0x4080C0, 0.7f, 0xE0F0FF, 1};
    delerb.draw(canvas, graph.data(), graph.size());
    tWaveFormDrawers drawers;
    std::vector<float> points(400);
    for (int k = 0; k < 200; ++k)
    {
        // The two channels lie one after the other, 200 points each: a decaying sine, then a
        // steady one, so swapped channels would show.
        points[size_t(k)] = 0.8f * std::sin(k * 0.21f) * std::exp(-k / 120.0f);
        points[size_t(200 + k)] = 0.5f * std::sin(k * 0.37f);
    }
    drawers[1] = std::make_shared<cWaveFormDrawer>();
    drawers[1]->setPoints(2, points);
    const std::vector<float> wave = {210, 130, 100, 50, 1, 0.1f, 0.9f, 2, 3, 1, 0.2f, 0.9f, 2, 0xFF8040, 0x40FF80};
    drawWaveform(canvas, wave.data(), wave.size(), drawers);
    const std::vector<float> curves = {110, 185, 200, 50, 1, 0, 1, 0, 3, 1, 0, 0.8f, 1, 0xC0C0FF};
    drawWaveform(canvas, curves.data(), curves.size(), drawers);

    // As paint leaves a frame: opaque.
    uint32_t* pixels = canvas.getPixels();
    // Sets only the alpha byte and leaves the colours alone. The bound repeats the size given to
    // makeCanvas() and must change with it.
    for (int i = 0; i < 320 * 240; ++i)
        pixels[i] |= 0xFF000000u;
    QVR::Test::expectMatchesGolden(canvas, "composites", 0);
}
