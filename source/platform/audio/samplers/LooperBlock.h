#pragma once
// "cLooper": plays the published sample source endlessly, from its first frame again whenever the
// list changes; silent without one. Pulls its MIDI input and ignores it. A silent looper is no
// longer pulled, so a newly published list wakes its output.

#include "SampleSource.h"

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cLooperBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cLooperBlock(const cBlockConstructArgs& iArgs);
        ~cLooperBlock() override { fListeners.clear(); }

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { activateConnection(fOutput, iStamp); }

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getPosition() const { return fPosition; }

    private:
        cSampleSourceReader fSource;
        int32_t fFrames = 0;
        int32_t fPosition = 0;
        int32_t fLoopStart = 0;
        int32_t fLoopEnd = 0;
        float fSampleRate = 44100.0f;
        int fTimeStampId = -1;

        cConnection fMidiInput;
        cConnection* fMidiInputSlot = &fMidiInput;
        cConnection* fOutput = nullptr;
    };

    std::shared_ptr<iBlock>& createLooperBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
