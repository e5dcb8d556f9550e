#pragma once
// The multi-sample stack read from a stack file: velocity layers with their share of the dynamic
// range and amplitude envelope, round-robin slots of suppliers found by sample-name templates (a
// slot may jump into another slot or loop), and the layer and slot choice for a note.

#include "platform/audio/dsp/MultiSample.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class iAESampleManager;

// The level of envelope level 0, in dB.
inline constexpr float kEnvFloorDb = -90.28511f;

// Level v means v x 0.1 - 90.28511 dB; curve is the curve value x 1000.
struct cAEEnvPoint
{
    float fTime = 0.0f;
    int16_t fLevel = 0;
    int16_t fCurve = 0;
};

class cAEStackLayer : public iSampleDataLayer
{
public:
    static constexpr int kMaxEnvPoints = 12;

    cAEStackLayer() = default;
    cAEStackLayer(const cAEStackLayer& iOther);
    cAEStackLayer& operator=(const cAEStackLayer& iOther);

    const std::vector<iAESampleDataSupplier*>& CurrentSlot() override;
    const std::vector<iAESampleDataSupplier*>& SlotAt(uint8_t iIndex) override;
    void CommitRoundRobin() override;
    float EnvelopeLevelAt(float iSeconds) override;
    float PeakEnvelopeLevel() override { return fEnvPeakDb; }

    int32_t fTopVelocity = 0;
    float fVdr = 0.0f;
    std::vector<std::vector<iAESampleDataSupplier*>> fSlotSamples;
    std::atomic<int32_t> fCurrentSlot{0};
    int32_t fCommittedSlot = 0;
    int32_t fEnvPointCount = 0;
    cAEEnvPoint fEnvPoints[kMaxEnvPoints];
    std::atomic<int32_t> fEnvSegment{0};
    float fEnvPeakDb = -999.0f;
};

class scAEStack : public iMultiSample
{
public:
    // Format 1 is the tab-separated stack file. The pitch ratio must end up strictly between 0 and
    // iMaxPitchRatio after the transposition (semitones). Throws xQZFormatException.
    scAEStack(const std::string& iName, const std::string& iText, int32_t iFormat, double iMaxPitchRatio,
              int32_t iTransposition, const std::shared_ptr<iAESampleManager>& iManager);

    bool SelectLayer(float iVelocity, iSampleDataLayer** oLayer, float* oTopLevel, float* oLevelInLayer) override;
    bool SelectLayerByVelocity(int32_t iVelocity, bool iTopLayerOnly, float* oGain, iSampleDataLayer** oLayer) override;
    bool SelectLayerByTwoVelocities(int32_t iLayerVelocity, int32_t iLevelVelocity, bool iRandomRoundRobin,
                                    float iAmount, float* oGain, iSampleDataLayer** oLayer) override;
    void AddUse(int32_t iDelta, const int32_t* iGroupMask) override;
    void GetLoadState(int32_t* oStartsReady, int32_t* oWhollyReady, int32_t* oTotal, const int32_t* iGroupMask,
                      bool iSparse) override;
    void RequestData(int32_t iPriority, int32_t iFirstFrame, int32_t iCount, const int32_t* iGroupMask) override;
    const std::vector<float>& GetGroupGains() const override { return fGroupGains; }
    double GetPitchRatio() const override { return fPitchRatio; }
    void SetPitchRatio(double iRatio) override { fPitchRatio = iRatio; }
    bool HasAmpEnvelope() const override;
    float LowestLayerEnvelopeLevel() override;
    float HighestLayerEnvelopeLevel() override;

    // The alert about a slot without any sample; a Cancel there turns it off for the process.
    static void setMissingSampleReports(bool iEnabled);
    static bool getMissingSampleReports();

    float fDynamicRange = 0.0f;
    std::vector<float> fGroupGains;
    std::vector<cAEStackLayer> fLayers;
    double fPitchRatio = 1.0;
    uint32_t fRoundRobinState = 0x2545F491u;

private:
    // The next slot of a layer of at least 2 slots, never its committed one.
    int32_t randomRoundRobinSlot(const cAEStackLayer& iLayer);
    // The layer of a velocity 0..127 and the velocity's place inside it (0..1).
    size_t layerOfVelocity(int32_t iVelocity, float& oFraction) const;
};

// The stack factory the sample scan takes.
std::shared_ptr<iMultiSample> createMultiSampleStack(const std::string& iName, const std::string& iText,
                                                     int32_t iFormat, double iMaxPitchRatio, int32_t iTransposition,
                                                     const std::shared_ptr<iAESampleManager>& iManager);

// Where the two-character channel code of a sample name lies: 11, 17 or 24.
size_t sampleCodePosition(const std::string& iName);
