#pragma once
// The 12-band EQ of one lane (the mono unit's) with its bands as the lanes of one 64-byte vector:
// lane j runs band j one frame behind lane j - 1 and takes that lane's last output as its input,
// so the whole cascade moves on by one frame per vector step instead of one band.

#include "VoiceSignal.h"

namespace Block
{
    // True when the processor has the 64-byte vectors the band lanes need.
    bool voiceEQBandLanesAvailable();

    // The results of runVoiceEQ on one lane, bit for bit: outputs, memories and the coefficients
    // the envelope brings. Only where voiceEQBandLanesAvailable.
    void runVoiceEQBandLanes(float* ioValues, cAEFilterState<float>& ioState, cAEVoiceEQSet& ioSet,
                             const float* iEnvelope);
}
