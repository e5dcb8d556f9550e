#pragma once
// Blocks that move channels without processing them: the audio input of the root graph, merge
// (several inputs stacked into one output), split (one input cut into several outputs), selector
// (one of several inputs, chosen by "<prefix>Switch") and mono to stereo (a gain per side).
// Merge, split and selector configurations are comma-separated cells of channel counts or keys.

#include "BlockBases.h"

#include <memory>
#include <string>
#include <vector>

namespace Block
{
    class cAudioInBlock : public abcBlock
    {
    public:
        // Config: the channel count. iInputBatch (the engine's input batch) must outlive the block.
        cAudioInBlock(const cBlockConstructArgs& iArgs, cAudioBatchBuffer* iInputBatch);

        void prepare(float) override {}
        // Port 1000: the whole input batch; 1001 + k: channel k alone when it is audible this batch.
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        // Once per batch before driving: judges each channel on every fourth sample, sets the input
        // batch's gain (1 when any is audible, else 0) and activates the audible channels' outputs.
        void activate(uint32_t iPort, uint32_t iStamp) override;

        int32_t getNumChannels() const { return fNumChannels; }

    private:
        cAudioBatchBuffer* fInputBatch;
        int32_t fNumChannels;
        cConnection* fOutput = nullptr;
        std::vector<cConnection*> fChannelSlots;
        std::vector<bool> fChannelAudible;
    };

    class cMergeBlock : public abcBlock
    {
    public:
        // Config: the channel count of each input ("2,2,1": three inputs i00, i01, i02).
        explicit cMergeBlock(const cBlockConstructArgs& iArgs);

        void prepare(float) override {}
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override { activateConnection(fOutput, iStamp); }

    private:
        std::vector<cConnection> fInputs;
        std::vector<cConnection*> fInputSlots;
        std::vector<int32_t> fInputChannels;
        int32_t fTotalChannels = 0;
        std::vector<float> fChannelGains;
        cConnection* fOutput = nullptr;
    };

    class cSplitBlock : public abcBlock
    {
    public:
        // Config: the channel count of each output ("2,2": o00 and o01). Needs a drive manager.
        explicit cSplitBlock(const cBlockConstructArgs& iArgs);
        ~cSplitBlock() override;

        void prepare(float) override {}
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t iStamp) override { update(iStamp); }
        void activate(uint32_t, uint32_t) override {}

        int32_t getDriveId() const { return fDriveId; }

    private:
        void update(uint32_t iStamp);

        int32_t fDriveId = -1;
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        std::vector<cConnection*> fOutputSlots;
        std::vector<int32_t> fOutputChannels;
        std::vector<bool> fOutputAudible;
        int32_t fTotalChannels = 0;
        cAudioBatchBuffer fBuffer;
    };

    class cSelectorBlock : public abcBlock, public Model::iObserver
    {
    public:
        // Config cells: "in", count; "ch", channels (2 by default).
        explicit cSelectorBlock(const cBlockConstructArgs& iArgs);
        ~cSelectorBlock() override;

        void prepare(float) override {}
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;

        // "<prefix>Switch" changed.
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getSelected() const { return fSelected; }

    private:
        int32_t fSwitchId = -1;
        int32_t fNumInputs = 0;
        int32_t fChannels = 2;
        int32_t fSelected = -1;
        int32_t fTimeStampId = -1;
        std::vector<cConnection> fInputs;
        std::vector<cConnection*> fInputSlots;
        cConnection* fOutput = nullptr;
    };

    class cMonoToStereoBlock : public abcBlock
    {
    public:
        // Config: optional "#i" (input channels follow "NumInChannels") or "#<n>", then "left,right",
        // each a constant (starting with a digit) or the name of a Model float read every batch.
        explicit cMonoToStereoBlock(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { activateConnection(fOutput, iStamp); }

        int32_t getNumInChannels() const { return fNumInChannels; }
        float getGain(int iSide) const { return fGain[iSide]; }

    private:
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
        float fGain[2] = {1.0f, 1.0f};
        int32_t fGainId[2] = {-1, -1};
        int32_t fNumInChannelsId = -1;
        int32_t fNumInChannels = 1;
        int32_t fNumOutChannels = 2;
    };

    // Made by the engine for its root graph (path "AudioIn", type "cAudioIn"), not by the factory.
    std::shared_ptr<iBlock>& createAudioInBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs,
                                                cAudioBatchBuffer* iInputBatch);
}
