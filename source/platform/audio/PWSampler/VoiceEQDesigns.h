#pragma once
// The EQ coefficients voices start with, remembered per slot, coefficient set and band: the
// notes of a kit piece mostly start at the same rate with the same bands, so a band designed
// from the same inputs as last time is copied instead of designed again (a sine, a cosine and an
// exponential per band, twelve bands a note).

#include "platform/audio/dsp/FilterCoefficients.h"

#include <cstdint>
#include <vector>

namespace Block
{
    class cAEVoiceEQDesigns
    {
    public:
        static constexpr int32_t kSets = 2;
        static constexpr int32_t kBands = 12;

        explicit cAEVoiceEQDesigns(int32_t iSlots);

        // The peaking design of (iFrequency, iQ, iGain dB) into oCoefficients; a slot, set or
        // band outside the table is designed each time.
        void design(int32_t iSlot, int32_t iSet, int32_t iBand, float iFrequency, float iQ, float iGain,
                    cBiquadCoefficients& oCoefficients);

    private:
        struct cBand
        {
            bool fKnown = false;
            float fFrequency = 0.0f;
            float fQ = 0.0f;
            float fGain = 0.0f;
            cBiquadCoefficients fCoefficients;
        };
        std::vector<cBand> fBands;
    };
}
