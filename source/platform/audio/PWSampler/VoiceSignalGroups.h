#pragma once
// The signal chains of several units (of one voice or of several voices that share their settings)
// side by side in one wide vector: the group they form and its chain at each vector width. Each
// width is built in a file of its own, since every width unrolls every filter type and EQ form.

#include "VoiceUnits.h"

#include <cstddef>

namespace Block
{
    // The memories of a unit are whole vectors (the mono unit's single floats), value by value in
    // the order of cAEFilterState; a wide memory holds each value once per part.
    inline constexpr size_t kPartBytes = sizeof(tAEFloat4);
    inline constexpr size_t kStateValues = sizeof(cAEFilterState<tAEFloat4>) / kPartBytes;
    static_assert(sizeof(cAEFilterState<tAEFloat4>) % kPartBytes == 0, "filter memories are whole vectors");
    static_assert(sizeof(cAEFilterState<float>) == kStateValues * sizeof(float), "mono memories match");
    // The filters' memories come first, the EQ bands' after them.
    inline constexpr size_t kFirstEQValue = offsetof(cAEFilterState<tAEFloat4>, fEQ) / kPartBytes;
    static_assert(offsetof(cAEFilterState<float>, fEQ) == kFirstEQValue * sizeof(float), "mono EQ memories match");

    // The coefficients every block of a batch brings to one set, band after band, as the cascade
    // would bring them. Where the envelope holds one value over the batch (bit for bit), every
    // block brings block 0's coefficients, which alone are followed and kept.
    struct cAEEQBatchCoefficients
    {
        cAEEQBlockCoefficients<float> fBlock[8][cAEVoiceEQSet::kBands];
        bool fFlat = false;

        const cAEEQBlockCoefficients<float>& at(int iBlock, int iBand) const
        {
            return fBlock[fFlat ? 0 : iBlock][iBand];
        }
    };

    // The units of one or more voices whose chains run side by side in one wide value T: the
    // quads' lanes in 16-byte slots 0..fQuads-1 and the mono units' values in lane 0 of the
    // slots after them; every other lane carries zeros through zero memories, which stay zero.
    // The voices share their filter type, filter point spacing, drive and EQ bands.
    struct cAESignalGroup
    {
        int fVoices = 0;
        const cAEVoiceUnitControls* fControls[kAEVoiceGroupSize] = {};
        int fQuads = 0;
        cAEVoiceQuadUnit* fUnits[4 * kAEVoiceGroupSize] = {};
        tAEFloat4* fLanes[4 * kAEVoiceGroupSize] = {};
        int fMonos = 0;
        const cAEVoiceQuadUnit::cMonoSignal* fMono[kAEVoiceGroupSize] = {};
        // Several voices run together only with one filter point table and one EQ coefficient
        // table between them: the first voice's points and the batch's EQ coefficients.
        const cAEEQBatchCoefficients* fEQ = nullptr;

        int slots() const { return fQuads + fMonos; }
    };

    // The chain of a group, iParts wide values of 64 bytes (1 to 4), 32 bytes (1 to 8) or 16 bytes
    // (2 to 5), where the processor has such vectors. The 32-byte form fuses its multiply-adds
    // (VoiceFusedArithmetic.h, with the bound of its results); the others give the same bits.
    void runGroupSignals16(int iParts, const cAESignalGroup& iGroup, bool iEQ);
    void runGroupSignals8(int iParts, const cAESignalGroup& iGroup, bool iEQ);
    void runGroupSignals4(int iParts, const cAESignalGroup& iGroup, bool iEQ);
    // The chain of one unit (a quad's lanes or the mono unit's values) with the arithmetic of the
    // 32-byte form, which needs AVX2 and FMA.
    void runUnitSignal8(tAEFloat4* ioLanes, cAEFilterState<tAEFloat4>& ioState, const cAEVoiceUnitControls& iControls,
                        bool iEQ);
    void runUnitSignal8(float* ioValues, cAEFilterState<float>& ioState, const cAEVoiceUnitControls& iControls,
                        bool iEQ);
}
