// The kernel is built for AVX-512 alone and never passes its vectors across a call.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "VoiceEQLanes.h"

namespace Block
{
    bool voiceEQBandLanesAvailable() { return __builtin_cpu_supports("avx512f"); }

    __attribute__((target("avx512f"))) void runVoiceEQBandLanes(float* ioValues, cAEFilterState<float>& ioState,
                                                                cAEVoiceEQSet& ioSet, const float* iEnvelope)
    {
        cAEEQBandLanes lanes;
        lanes.begin(ioValues, ioState, ioSet, iEnvelope);
        lanes.finish();
    }
}
