#pragma once
// The abstract bases of blocks: abcBlock (name, arguments, port manager), abcFilter (an in-place
// audio effect with "in", optionally "inSidechain", and "out") and abcMidiFilter ("inMidi" to
// "outMidi").

#include "BlockInterfaces.h"
#include "ListenerRegistration.h"
#include "PortManager.h"

#include <memory>
#include <string>
#include <vector>

namespace Block
{
    class abcBlock : public iBlock
    {
    public:
        explicit abcBlock(const cBlockConstructArgs& iArgs);
        ~abcBlock() override = default;
        abcBlock(const abcBlock&) = delete;
        abcBlock& operator=(const abcBlock&) = delete;

        iBlock* asBlock() override { return this; }
        cPortManager* getOwnerPortManager() override { return nullptr; }
        const std::string& getPath() const override { return fArgs.fPath; }
        const std::string& getName() const override { return fName; }
        const std::string& getType() const override { return fArgs.fType; }
        const std::string& getParamPrefix() const override { return fArgs.fParamPrefix; }
        const std::shared_ptr<Model::iStore>& getModel() const override { return fArgs.fModel; }
        iConstruct* asConstruct() override { return nullptr; }
        std::shared_ptr<iPortManager> getPortManager() override { return fPortManager; }

        const cBlockConstructArgs& getArgs() const { return fArgs; }

    protected:
        cBlockConstructArgs fArgs;
        std::string fName;
        std::shared_ptr<cPortManager> fPortManager;
        // Model registrations of the block, added as the last step of construction. A block that
        // listens clears them first thing in its destructor, before its own members go.
        cListenerRegistrations fListeners;
    };

    class abcFilter : public abcBlock
    {
    public:
        explicit abcFilter(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override { fSampleRate = iSampleRate; }
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;

        // Drops the audio state; called before a batch that follows a gap of more than 64 frames.
        virtual void reset() {}
        // Works in place on the batch, silent or not.
        virtual void render(cAudioBatchBuffer& ioBatch) = 0;

    protected:
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection fSidechain;
        cConnection* fSidechainSlot = &fSidechain;
        cConnection* fOutput = nullptr;
        int32_t fLastStamp = -1;
        int32_t fNumChannels = 2;
        float fSampleRate = 44100.0f;
        bool fHasSidechain = false;
    };

    class abcMidiFilter : public abcBlock
    {
    public:
        explicit abcMidiFilter(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void process(uint32_t, cAudioBatchBuffer&) override {}
        void processMidi(uint32_t iPort, cMidiBatch& ioBatch) override;
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;

        // Turns the input events into fEvents, the output of the current stamp.
        virtual void filterMidi(cMidiBatch& ioInput) = 0;

    protected:
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
        std::vector<PlugWrap::cMidiEvent> fEvents;
        bool fInputDisabled = false;
        int32_t fLastMidiStamp = -1;
    };

    // The text of a path after its last "/" (the whole path when it has none).
    std::string lastPathComponent(const std::string& iPath);
}
