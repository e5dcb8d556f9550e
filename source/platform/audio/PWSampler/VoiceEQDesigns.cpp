/*
 * Remembers the last peaking design of each slot, set and band in one flat table, and copies it
 * while the inputs stay the same.
 */
#include "VoiceEQDesigns.h"

#include <algorithm>

namespace Block
{
    cAEVoiceEQDesigns::cAEVoiceEQDesigns(int32_t iSlots) : fBands(size_t(std::max(iSlots, 0)) * kSets * kBands) {}

    void cAEVoiceEQDesigns::design(int32_t iSlot, int32_t iSet, int32_t iBand, float iFrequency, float iQ,
                                   float iGain, cBiquadCoefficients& oCoefficients)
    {
        // Slot 1, set 1, band 3 gives (1 * 2 + 1) * 12 + 3 = 39. Negative arguments wrap here, so
        // the signed tests below must come before any use of index.
        const size_t index = (size_t(iSlot) * kSets + size_t(iSet)) * kBands + size_t(iBand);
        if (iSlot < 0 || iSet < 0 || iSet >= kSets || iBand < 0 || iBand >= kBands || index >= fBands.size())
        {
            oCoefficients.design(cBiquadCoefficients::eKind_PeakingDb, iFrequency, iQ, iGain);
            return;
        }
        cBand& band = fBands[index];
        // The design is a function of its inputs alone: the same inputs give the same bits.
        if (!band.fKnown || band.fFrequency != iFrequency || band.fQ != iQ || band.fGain != iGain)
        {
            band.fCoefficients.design(cBiquadCoefficients::eKind_PeakingDb, iFrequency, iQ, iGain);
            band.fFrequency = iFrequency;
            band.fQ = iQ;
            band.fGain = iGain;
            band.fKnown = true;
        }
        oCoefficients = band.fCoefficients;
    }
}
