#pragma once
// "cCrossover": splits a stereo signal into a low band ("lo", 1000) and a high band ("hi", 1001) at
// "Freq". "Steepness" blends from one to four cascaded one-pole low-passes (the high band being the
// input minus the low band) and above 0.8 switches to a second-order pair with the high band
// inverted. The bands of a stamp are made once, by the first consumer.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/FilterCoefficients.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cCrossoverBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cCrossoverBlock(const cBlockConstructArgs& iArgs);
        ~cCrossoverBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    private:
        void pullInput(cAudioBatchBuffer& ioBatch);
        void render();
        void clearSecondOrder();

        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fLowOutput = nullptr;
        cConnection* fHighOutput = nullptr;
        int32_t fLastStamp = -1;
        Model::cFloatWrap fEnable;
        Model::cFloatWrap fFreq;
        Model::cFloatWrap fSteepness;
        int fEnableId = -1;
        int fTimeStampId = -1;
        float fLastFreq = -1.0f;
        float fSampleRate = 44100.0f;
        // The input is pulled here, never into a consumer's batch, so a consumer of one channel
        // still gets two channels split.
        cAudioBatchBuffer fInputBatch;
        cAudioBatchBuffer fLowBatch;
        cAudioBatchBuffer fHighBatch;
        float fStages[2][4] = {};
        cOnePoleFilter fOnePole;
        cCrossoverCoefficients fPair;
        float fIn1[2] = {};
        float fIn2[2] = {};
        float fLow1[2] = {};
        float fLow2[2] = {};
        float fHigh1[2] = {};
        float fHigh2[2] = {};
    };

    std::shared_ptr<iBlock>& createCrossoverBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
