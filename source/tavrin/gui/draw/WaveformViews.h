#pragma once
// The drawing records that picture audio: live waveforms the audio side publishes as Model arrays,
// waveform summaries saved in the window, the window's zoomable waveform drawers, and a sample's
// amplitude with the transients the loop splicer found. Each takes the floats that follow its
// opcode (q1 first) and how many of them can be read; a shorter record draws nothing.

#include "WaveFormDrawer.h"
#include "platform/common/Model.h"
#include "tavrin/graphics/WaveformDrawing.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class sdCanvas;

typedef std::map<int32_t, WaveformDrawing::cWaveformData> tSavedWaves;

// What the loop splicer leaves for the splice view besides its Model records: one fingerprint
// (a float vector) per transient, in record order.
struct cTransientFingerprints
{
    std::vector<std::vector<float>> fFingerprints;
};

namespace QVR::GUIDraw
{
    // Throws the style error of waveformStyleFromInt for a style outside 0 to 10.
    void drawAudioWave(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore);
    void drawSavedAudioWave(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const tSavedWaves& iWaves);
    // Sets the drawer's look from the record, then draws it; an unknown drawer id draws nothing.
    void drawWaveform(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const tWaveFormDrawers& iDrawers);
    // iFont (the default font for the labels) may be null: then no labels are written.
    void drawSpliceAudio(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore,
                         const cTransientFingerprints& iTransients, const sdCanvas* iFont);
}
