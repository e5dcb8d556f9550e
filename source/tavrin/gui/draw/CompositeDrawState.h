#pragma once
// What the composite drawing records keep per window between frames and what the procedures fill
// for them: the delay-reverb graph's table, the saved waves, the waveform drawers and the
// fingerprints of the last transient analysis. The message thread owns it.

#include "CompositePrimitives.h"
#include "DelerbGraph.h"
#include "WaveformViews.h"

namespace QVR::GUI::Composite
{
    class cDrawState
    {
    public:
        cDelerbGraph fDelerbGraph;
        tSavedWaves fSavedWaves;
        tWaveFormDrawers fWaveFormDrawers;
        cTransientFingerprints fTransientAnalysis;
    };
}
