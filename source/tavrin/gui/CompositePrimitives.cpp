// Placeholders until the views are built: every composite record fails with its name.

#include "CompositePrimitives.h"

#include "platform/common/Exceptions.h"

#include <stdexcept>

namespace QVR::GUI::Composite
{
    // Holds nothing, but it has to be a complete type at this point because make_shared below
    // constructs one.
    class cDrawState
    {
    };

    // Each call makes a separate object and returns a non-null pointer to it.
    std::shared_ptr<cDrawState> makeDrawState() { return std::make_shared<cDrawState>(); }

// The # operator turns the argument into text, so drawFFT throws a std::runtime_error reading
// "drawFFT not available". The parameters are unnamed because the body reads none of them.
#define QVR_COMPOSITE_PLACEHOLDER(NAME)                                                                                \
    void NAME(sdCanvas&, const float*, int32_t, const cContext&)                                                       \
    {                                                                                                                  \
        THROW(std::runtime_error(#NAME " not available"));                                                             \
    }

    QVR_COMPOSITE_PLACEHOLDER(degradeRect)
    QVR_COMPOSITE_PLACEHOLDER(drawRectBars)
    QVR_COMPOSITE_PLACEHOLDER(drawMidiData)
    QVR_COMPOSITE_PLACEHOLDER(drawMusicalGrid)
    QVR_COMPOSITE_PLACEHOLDER(drawFFT)
    QVR_COMPOSITE_PLACEHOLDER(drawGonioRing)
    QVR_COMPOSITE_PLACEHOLDER(drawDelerbGraph)
    QVR_COMPOSITE_PLACEHOLDER(drawAudioWave)
    QVR_COMPOSITE_PLACEHOLDER(drawSpliceAudio)
    QVR_COMPOSITE_PLACEHOLDER(drawWaveform)
    QVR_COMPOSITE_PLACEHOLDER(drawSavedAudioWave)
}
