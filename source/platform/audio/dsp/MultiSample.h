#pragma once
// A multi-sample stack: every recording of one stroke type of one kit piece, in velocity layers of
// round-robin slots, each slot one supplier per channel group (0 mono, 1..8 the stereo pairs).
// Group masks are 9 ints, non-zero for a group taken; null takes every group.

#include <cstdint>
#include <vector>

class iAESampleDataSupplier;

constexpr int kMultiSampleGroups = 9;

class iSampleDataLayer
{
public:
    // One supplier per channel group, null where the group has no sample; empty for a layer
    // without slots.
    virtual const std::vector<iAESampleDataSupplier*>& CurrentSlot() = 0;
    // The slot at iIndex modulo the slot count.
    virtual const std::vector<iAESampleDataSupplier*>& SlotAt(uint8_t iIndex) = 0;
    // The next random round-robin step starts from the slot chosen last.
    virtual void CommitRoundRobin() = 0;
    virtual float EnvelopeLevelAt(float iSeconds) = 0;
    virtual float PeakEnvelopeLevel() = 0;
    virtual ~iSampleDataLayer() = default;
};

class iMultiSample
{
public:
    // iVelocity 0..1; levels in dB; null outputs are skipped. False when there are no layers.
    virtual bool SelectLayer(float iVelocity, iSampleDataLayer** oLayer, float* oTopLevel, float* oLevelInLayer) = 0;
    // iVelocity 0..127. True when the chosen layer has slots.
    virtual bool SelectLayerByVelocity(int32_t iVelocity, bool iTopLayerOnly, float* oGain,
                                       iSampleDataLayer** oLayer) = 0;
    // The layer of iLayerVelocity, the level of iLevelVelocity blended by iAmount.
    virtual bool SelectLayerByTwoVelocities(int32_t iLayerVelocity, int32_t iLevelVelocity, bool iRandomRoundRobin,
                                            float iAmount, float* oGain, iSampleDataLayer** oLayer) = 0;
    virtual void AddUse(int32_t iDelta, const int32_t* iGroupMask) = 0;
    // Suppliers whose first 32768 frames are ready, wholly ready, and all counted; sparse visits
    // every fourth layer and every second slot.
    virtual void GetLoadState(int32_t* oStartsReady, int32_t* oWhollyReady, int32_t* oTotal, const int32_t* iGroupMask,
                              bool iSparse) = 0;
    virtual void RequestData(int32_t iPriority, int32_t iFirstFrame, int32_t iCount, const int32_t* iGroupMask) = 0;
    // Linear gains of the 9 channel groups.
    virtual const std::vector<float>& GetGroupGains() const = 0;
    virtual double GetPitchRatio() const = 0;
    virtual void SetPitchRatio(double iRatio) = 0;
    virtual bool HasAmpEnvelope() const = 0;
    virtual float LowestLayerEnvelopeLevel() = 0;
    virtual float HighestLayerEnvelopeLevel() = 0;
    virtual ~iMultiSample() = default;
};
