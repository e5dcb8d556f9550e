#pragma once
// "cPWSampler": the drum sampler block. Its configuration text is a kit description; its engine
// (kit, slot parameters, voices) renders each 64-frame batch once into one buffer per engine
// channel, and the block serves its output ports (1000 + i, one per port of the kit) by copying
// those buffers. MIDI comes in through "inMidi" (0). While MIDI sources are active and nobody pulls
// the outputs, the drive manager runs the block (it re-activates its outputs when notes arrive and
// then stops driving itself).
//
// The block reacts to "TimeStamp" as a drive when something subscribes it; nothing in the
// framework does, so it is found or made but not listened to.
//
// Threads: construction on the graph-building thread; prepare, process, drive and activate on the
// render thread; the engine's idle step on whichever thread writes "IdleTimerTick".

#include "AudioEngine.h"

#include "platform/audio/BlockBases.h"
#include "platform/common/Model.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Block
{
    class cPWSamplerBlock : public abcBlock, public Model::iObserver
    {
    public:
        // A kit description error leaves as xQZFormatException; no block is made.
        explicit cPWSamplerBlock(const cBlockConstructArgs& iArgs);
        ~cPWSamplerBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t iStamp) override;
        void activate(uint32_t iPort, uint32_t iStamp) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        cQZAudioEngine& getEngine() { return fEngine; }
        int32_t getDriveId() const { return fDriveId; }
        // Batches rendered since construction.
        int32_t getRenderCount() const { return fRenderCount; }
        bool isChannelSilent(int32_t iChannel) const { return fSilent[size_t(iChannel)]; }

    private:
        // The MIDI event count of the batch; 0 when the stamp was rendered already.
        int32_t renderOnce(int32_t iStamp);

        float* fChannelBlock = nullptr;
        size_t fChannelBlockSize = 0;
        std::vector<float*> fChannelPointers;
        cQZAudioEngine fEngine;
        cConnection fMidiInput;
        cConnection* fMidiInputSlot = &fMidiInput;
        std::vector<cConnection*> fOutputs;
        int32_t fDriveId = -1;
        int32_t fTimeStampId = -1;
        int32_t fLastStamp = -1;
        // One flag per engine channel, set while it is silent in the current batch.
        std::vector<bool> fSilent;
        int32_t fRenderCount = 0;
    };

    std::shared_ptr<iBlock>& createPWSamplerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);

    // Adds "cPWSampler" to the shared table of block types; factories made afterwards have it.
    void registerDrumSamplerBlockType();
}
