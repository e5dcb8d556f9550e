#pragma once
// "cEnvelopeTrig": a tempo-synchronised amplitude gate. Four envelope slots restart at every cycle
// of the musical position (a fraction of a whole note per slot) and shape a stereo stream with a
// pre-attack hold, an attack, a decay and a hold for the rest of the cycle; their levels multiply.
// Position and tempo come from the host, or from the Model objects named after
// "MidiPlayerPosParam" and "MidiPlayerTempoParam" in the config text. A driven block; its output
// is port 1001.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/ModulationHelpers.h"
#include "platform/common/ModelHandles.h"

#include <array>
#include <memory>

namespace Block
{
    class cEnvelopeTrigBlock : public abcBlock, public Model::iObserver
    {
    public:
        static constexpr int kSlots = 4;
        static constexpr int kSlotParams = 20;

        explicit cEnvelopeTrigBlock(const cBlockConstructArgs& iArgs);
        ~cEnvelopeTrigBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t iStamp) override;
        void activate(uint32_t iPort, uint32_t iStamp) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        bool isArmed(int iSlot) const { return fSlots[iSlot].fArmed; }
        int32_t getNumPoints(int iSlot) const { return fSlots[iSlot].fNumPoints; }
        float getLevel(int iSlot, int iPoint) const { return fSlots[iSlot].fLevels[iPoint]; }
        float getRate(int iSlot, int iSegment) const { return fSlots[iSlot].fRates[iSegment]; }

    private:
        struct cSlot
        {
            bool fArmed = false;
            cMultiSegmentEnvelope fEnvelope;
            int32_t fNumPoints = 1;
            int32_t fLoopStart = 0;
            int32_t fLoopEnd = 0;
            float fSpeed = 1.0f;
            float fLevels[8] = {1.0f};
            float fRates[8] = {};
            float fCurves[8] = {};
            std::array<Model::cFloatParam, kSlotParams> fParams;
        };

        void updateForStamp(int32_t iStamp);
        void buildEnvelope(cSlot& ioSlot);
        // The tempo in use, as a whole number of quarter notes a minute (120 when there is none).
        int32_t tempoInUse();
        float positionInUse();

        cAudioBatchBuffer fBatch;
        float fSampleRate = 44100.0f;
        int32_t fLastStamp = -1;
        float fLastPosition = 1000000.0f;
        int32_t fStartOffset = 0;
        Model::cFloatParam fEnable;
        Model::cFloatParam fSyncToHost;
        int fHostPositionId = -1;
        int fHostTempoId = -1;
        int fPlayerPositionId = -1;
        int fPlayerTempoId = -1;
        int32_t fDriveId = -1;
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
        cSlot fSlots[kSlots];
    };

    std::shared_ptr<iBlock>& createEnvelopeTrigBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
