/*
 * Turns a drive amount into curve constants and a filter type into its coefficient kind.
 */
#include "VoiceSignal.h"

#include <algorithm>

namespace Block
{
    void driveConstants(float iDrive, float& oJ, float& oI)
    {
        const float g = iDrive;
        // Uncapped, g = 1 would make J's divisor 0.
        const float h = std::min(g, 0.99999f);
        oJ = g / (1.0f - 0.9f * h / (0.8f * h + 0.1f));
        // Falls from 1 at g = 0 to 0.15 at g = 1.
        oI = (1.0f - 0.9f * g * g / (0.8f * g * g + 0.1f)) * 0.85f + 0.15f;
    }

    eAEFilterKind filterKindOfType(int32_t iType)
    {
        if (iType >= 0 && iType <= 4)
            return eAEFilterKind_TunedSvf;
        if (iType >= 20 && iType <= 25)
            return eAEFilterKind_Svf;
        if (iType == 30 || iType == 31)
            return eAEFilterKind_OnePole;
        // Gaps such as 5..19 also land here.
        return eAEFilterKind_None;
    }
}
