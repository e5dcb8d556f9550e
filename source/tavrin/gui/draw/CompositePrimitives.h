#pragma once
// The drawing opcodes that are small drawing routines of their own: pixel effects, bar meters, MIDI
// and grid views, spectra and goniometer rings, the waveform views and the delay-reverb graph. The
// interpreter calls them with the record's operands: iOperands[0] is the first value after the
// opcode, and exactly iOperandCount values (the record's length minus one) are readable. Integer
// operands are the floats truncated toward zero, colours 0xRRGGBB, alphas fractions 0..1.

#include "platform/common/Model.h"

#include <cstdint>
#include <memory>

class sdCanvas;

namespace QVR::GUI::Composite
{
    // What the views keep per window between frames and what the procedures fill for them (the
    // delay-reverb graph, saved waves, wave drawers, the last transient analysis). Made once per
    // window; its layout belongs to the views' own files.
    class cDrawState;
    std::shared_ptr<cDrawState> makeDrawState();

    struct cContext
    {
        Model::tStore fStore;
        cDrawState* fState = nullptr;
        // The default font's canvas at the window's resolution (null when none is loaded); kept
        // loaded by the caller for the whole call.
        const sdCanvas* fDefaultFont = nullptr;
        bool fRetina = false;
    };

    void degradeRect(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext);
    void drawRectBars(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext);
    void drawMidiData(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext);
    void drawMusicalGrid(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount,
                         const cContext& iContext);
    void drawFFT(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext);
    void drawGonioRing(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext);
    void drawDelerbGraph(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount,
                         const cContext& iContext);
    void drawAudioWave(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext);
    void drawSpliceAudio(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount,
                         const cContext& iContext);
    void drawWaveform(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext);
    void drawSavedAudioWave(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount,
                            const cContext& iContext);
}
