#pragma once
// "cNoise": adds recorded noise to its input. One multi-sample stack of kit piece 990101 per noise
// type ("NoiseType"); the top layer's sample plays once through a resampling reader. A gate opens
// when the input rises above "GateLevel" (or while MIDI notes are held), fades the noise in within
// 10 ms, holds it 125 ms after the last trigger and decays over "DecayTime"; the level moves in
// 30 ms ramps. "FX_ResetCounter" rewinds the sample.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/audio/dsp/ResamplingSampleReader.h"
#include "platform/common/ModelHandles.h"

#include <memory>
#include <vector>

class iMultiSample;
class iAESampleDataSupplier;

namespace Block
{
    // The kit piece whose stroke types are the noise recordings.
    constexpr int32_t kNoiseKitPieceId = 990101;

    // The stacks of kit piece 990101 for types 0 .. count - 1 (empty pointers where absent, all of
    // them without services) and the count the config text asks for: "type" followed by a number
    // in its first record, else iDefault.
    int32_t noiseTypeCount(const std::string& iConfig, const char* iKey, int32_t iDefault);
    std::vector<std::shared_ptr<iMultiSample>> findNoiseStacks(const cBlockConstructArgs& iArgs, int32_t iCount);
    // The supplier of the top layer at velocity 127 (the first channel group that has one) and the
    // stack's first gain; null for an absent stack or one without a playable layer.
    iAESampleDataSupplier* selectNoiseSample(iMultiSample* iStack, float& oStackGain);

    class cNoiseBlock : public abcFilter, public Model::iObserver
    {
    public:
        explicit cNoiseBlock(const cBlockConstructArgs& iArgs);
        ~cNoiseBlock() override;

        void prepare(float iSampleRate) override;
        void reset() override;
        void render(cAudioBatchBuffer& ioBatch) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getNumStacks() const { return static_cast<int32_t>(fStacks.size()); }
        int32_t getNoiseType() const { return fNoiseType; }
        float getEnvelope() const { return fEnvelope; }
        float getTargetGain() const { return fTargetGain; }
        float getGateThreshold() const { return fGateThreshold; }
        float getDecayStep() const { return fDecayStep; }
        int32_t getHoldBatches() const { return fHoldBatches; }
        const cResamplingSampleReader& getReader() const { return fReader; }

    private:
        void selectType(int32_t iType);
        void addNoise(cAudioBatchBuffer& ioBatch, int32_t iPos, int32_t iCount, float iGain, bool iAttack);

        Model::cFloatWrap fEnable;
        Model::cFloatWrap fNoiseTypeParam;
        Model::cFloatWrap fNoiseLevel;
        Model::cFloatWrap fGateLevel;
        Model::cFloatWrap fDecayTime;
        Model::cFloatWrap fMidiTrigger;
        Model::cFloatWrap fNoteOnCount;
        Model::cFloatWrap fTimeStamp;
        int fResetCounterId = -1;

        std::vector<std::shared_ptr<iMultiSample>> fStacks;
        int32_t fNoiseType = -1;
        // The type last asked for: a type beyond the stacks is chosen once, not again every batch.
        int32_t fRequestedType = -1;
        float fStackGain = 1.0f;
        cResamplingSampleReader fReader{std::shared_ptr<iAESampleManager>()};
        float fNoiseLeft[kBatchFrames] = {};
        float fNoiseRight[kBatchFrames] = {};

        float fEnvelope = 0.0f;
        float fAttackStep = 1.0f;
        float fDecayStep = 1.0f;
        float fGateThreshold = 0.0f;
        int32_t fHoldBatches = 0;
        int32_t fHoldCounter = 0;

        float fTargetGain = 0.0f;
        cParamRamp fLevelRamp;
        bool fLevelSeen = false;
        bool fGateSeen = false;
        bool fDecaySeen = false;
        float fLastLevel = 0.0f;
        float fLastGate = 0.0f;
        float fLastDecay = 0.0f;
    };

    std::shared_ptr<iBlock>& createNoiseBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
