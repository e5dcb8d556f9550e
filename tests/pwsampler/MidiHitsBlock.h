#pragma once
// A MIDI source block for the drum sampler tests: "outMidi" (1000) hands out the queued events
// whose stamps have come, and its drive activates the output when one is due, as a sequencer does.

#include "platform/audio/BlockBases.h"
#include "platform/audio/DriveManager.h"

#include <memory>
#include <utility>
#include <vector>

namespace QVR::Test
{
    class cMidiHitsBlock : public Block::abcBlock
    {
    public:
        explicit cMidiHitsBlock(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOut, "outMidi", Block::kFirstOutputPort, 0);
            if (fArgs.fDriveManager)
                fDriveId = fArgs.fDriveManager->registerBlock(this, 90, 0);
        }
        ~cMidiHitsBlock() override
        {
            if (fArgs.fDriveManager)
                fArgs.fDriveManager->unregisterBlock(fDriveId);
        }

        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override { ioBatch.fGain = 0.0f; }
        void processMidi(uint32_t, Block::cMidiBatch& ioBatch) override
        {
            ++fPulls;
            fDelivered.clear();
            while (fNext < fHits.size() && fHits[fNext].first <= ioBatch.fStamp)
                fDelivered.push_back(fHits[fNext++].second);
            ioBatch.fEvents = fDelivered.empty() ? nullptr : fDelivered.data();
            ioBatch.fCount = int32_t(fDelivered.size());
        }
        void drive(uint32_t iStamp) override
        {
            if (fNext < fHits.size() && fHits[fNext].first <= int32_t(iStamp))
                Block::activateConnection(fOut, iStamp);
        }
        void activate(uint32_t, uint32_t) override {}

        // Events due at a stamp, in stamp order.
        std::vector<std::pair<int32_t, PlugWrap::cMidiEvent>> fHits;
        size_t fNext = 0;
        int fPulls = 0;

    private:
        Block::cConnection* fOut = nullptr;
        std::vector<PlugWrap::cMidiEvent> fDelivered;
        int32_t fDriveId = -1;
    };

    inline std::shared_ptr<Block::iBlock>& createMidiHitsBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                              const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cMidiHitsBlock>(iArgs);
        return oBlock;
    }

    inline PlugWrap::cMidiEvent noteOn(uint8_t iNote, uint8_t iVelocity, int32_t iOffset)
    {
        PlugWrap::cMidiEvent event{};
        event.fPosition = iOffset;
        event.fStatus = 0x90;
        event.fData1 = iNote;
        event.fData2 = iVelocity;
        return event;
    }

    // Connects source port iFrom of one block to port iTo of another, as a container does.
    inline void connectPorts(const std::shared_ptr<Block::iBlock>& iFromBlock, const char* iFrom,
                             const std::shared_ptr<Block::iBlock>& iToBlock, const char* iTo)
    {
        Block::cConnection connection;
        Block::connect(connection, iFromBlock, iFrom, iToBlock, iTo, true);
        iToBlock->getPortManager()->connect(connection);
    }
}
