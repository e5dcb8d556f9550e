// The signal group's chain with 16-byte vectors, which every processor has: one unit per vector.

#include "VoiceSignalGroupKernel.h"

namespace Block
{
    namespace
    {
        template <int M>
        using tParts = tAEFloatParts<M>;

        // Kept out of line, while flatten pulls its callees in, so the filter stays one function
        // apart from the EQ code of runParts4, which receives it as a template argument.
        template <int M>
        __attribute__((noinline, flatten)) void filterParts4(const tParts<M>* iValues,
                                     const cAESignalGroup& iGroup, cAEFilterState<tParts<M>>& ioState)
        {
            runGroupFilterAs<cAESeparateArithmetic>(iValues, iGroup, ioState);
        }

        template <int M>
        __attribute__((flatten)) void runParts4(const cAESignalGroup& iGroup, bool iEQ)
        {
            // Bands run one after another at every part count here, whereas the 32-byte form pairs
            // them for up to two parts.
            runGroupSignalsAs<tParts<M>, eAEEQSchedule::eBandByBand, cAESeparateArithmetic, &filterParts4<M>>(iGroup, iEQ);
        }
    }

    void runGroupSignals4(int iParts, const cAESignalGroup& iGroup, bool iEQ)
    {
        // Each slot takes one part, so three quads and a mono unit give 4. Any count outside 2 to
        // 4 runs as five parts, even 1; runSignals sends a lone unit through runSignal instead.
        switch (iParts)
        {
        case 2: runParts4<2>(iGroup, iEQ); break;
        case 3: runParts4<3>(iGroup, iEQ); break;
        case 4: runParts4<4>(iGroup, iEQ); break;
        default: runParts4<5>(iGroup, iEQ); break;
        }
    }
}
