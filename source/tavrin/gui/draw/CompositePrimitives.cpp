// The interpreter's entry to the composite drawing records.
#include "CompositePrimitives.h"

#include "CompositeDrawState.h"
#include "CompositeDrawing.h"

#include <algorithm>

namespace QVR::GUI::Composite
{
    namespace
    {
        // Clamps before the cast: a negative count would otherwise turn into a huge size_t and
        // pass the routines' minimum-length checks.
        size_t operandCount(int32_t iCount)
        {
            return size_t(std::max(iCount, 0));
        }
    }

    // Defined here because the header only declares cDrawState and this file sees its full layout.
    // The shared_ptr keeps the matching deleter, so holders can release the state without knowing
    // the type.
    std::shared_ptr<cDrawState> makeDrawState()
    {
        return std::make_shared<cDrawState>();
    }

    void degradeRect(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext&)
    {
        GUIDraw::degradeRect(ioCanvas, iOperands, operandCount(iOperandCount));
    }

    void drawRectBars(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext&)
    {
        GUIDraw::drawRectBars(ioCanvas, iOperands, operandCount(iOperandCount));
    }

    // The store goes along because the record carries only array ids; with a null store nothing is
    // drawn.
    void drawMidiData(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext)
    {
        GUIDraw::drawMidiData(ioCanvas, iOperands, operandCount(iOperandCount), iContext.fStore);
    }

    void drawMusicalGrid(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext&)
    {
        GUIDraw::drawMusicalGrid(ioCanvas, iOperands, operandCount(iOperandCount));
    }

    void drawFFT(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext)
    {
        GUIDraw::drawFFT(ioCanvas, iOperands, operandCount(iOperandCount), iContext.fStore);
    }

    void drawGonioRing(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext)
    {
        GUIDraw::drawGonioRing(ioCanvas, iOperands, operandCount(iOperandCount), iContext.fStore);
    }

    // The graph lives in the window's state, because its noise table is built once and reused, so
    // without a state there is nothing to draw with.
    void drawDelerbGraph(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext)
    {
        if (iContext.fState)
            iContext.fState->fDelerbGraph.draw(ioCanvas, iOperands, operandCount(iOperandCount));
    }

    void drawAudioWave(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext)
    {
        GUIDraw::drawAudioWave(ioCanvas, iOperands, operandCount(iOperandCount), iContext.fStore);
    }

    void drawSpliceAudio(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext)
    {
        // Without a state the audio is still drawn, against this default-made set of fingerprints.
        // Being static, it is built on the first call and shared by later ones.
        static const cTransientFingerprints kNone;
        GUIDraw::drawSpliceAudio(ioCanvas, iOperands, operandCount(iOperandCount), iContext.fStore,
                                 iContext.fState ? iContext.fState->fTransientAnalysis : kNone, iContext.fDefaultFont);
    }

    void drawWaveform(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount, const cContext& iContext)
    {
        // The drawers come from the state by reference, so this record is skipped when the context
        // has none.
        if (iContext.fState)
            GUIDraw::drawWaveform(ioCanvas, iOperands, operandCount(iOperandCount), iContext.fState->fWaveFormDrawers);
    }

    void drawSavedAudioWave(sdCanvas& ioCanvas, const float* iOperands, int32_t iOperandCount,
                            const cContext& iContext)
    {
        if (iContext.fState)
            GUIDraw::drawSavedAudioWave(ioCanvas, iOperands, operandCount(iOperandCount), iContext.fState->fSavedWaves);
    }
}
