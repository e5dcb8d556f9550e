#pragma once
// Blocks and helpers for the block framework tests: a model with the two observer handles, a
// source that counts its pulls, a pass-through filter, a MIDI source, and pulling a port.

#include "platform/audio/BlockSystem.h"
#include "platform/common/Model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace AudioTest
{
    struct cGraphContext
    {
        Model::tStore fModel = Model::makeStore(2000);
        Model::tObserverHandle fObserverHandle = fModel->createObserverHandle(nullptr, false, -1);
        Model::tObserverHandle fBindingHandle = fModel->createObserverHandle(nullptr, false, 20000);
        std::shared_ptr<Block::cDriveManager> fDriveManager = std::make_shared<Block::cDriveManager>();

        Block::cBlockConstructArgs args(const std::string& iPath, const std::string& iType = "cTest",
                                        const std::string& iConfig = "", const std::string& iPrefix = "") const
        {
            Block::cBlockConstructArgs result;
            result.fPath = iPath;
            result.fType = iType;
            result.fModel = fModel;
            result.fObserverHandle = fObserverHandle;
            result.fBindingHandle = fBindingHandle;
            result.fParamPrefix = iPrefix;
            result.fConfig = iConfig;
            result.fDeclareInState = true;
            result.fDeclareInSet = true;
            result.fDriveManager = fDriveManager;
            return result;
        }
        void deliver() const
        {
            fModel->processNotifications(fBindingHandle);
            fModel->processNotifications(fObserverHandle);
        }
    };

    // Port "out" (1000): every sample of channel c is fLevel + c, at fGain (0 = silent).
    class cSourceBlock : public Block::abcBlock
    {
    public:
        cSourceBlock(const Block::cBlockConstructArgs& iArgs, int iChannels = 2) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, iChannels);
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            ++fProcessCount;
            ioBatch.fGain = fGain;
            if (fGain == 0.0f)
                return;
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                for (int k = 0; k < Block::kBatchFrames; ++k)
                    ioBatch.fChannels[c][k] = fSamples.empty() ? fLevel + static_cast<float>(c) : fSamples[k];
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

        float fLevel = 0.25f;
        float fGain = 1.0f;
        std::vector<float> fSamples;  // when set: the samples of every channel
        int fProcessCount = 0;
        Block::cConnection* fOutput = nullptr;
    };

    // An in-place filter that leaves the batch as pulled and counts renders and resets.
    class cPassBlock : public Block::abcFilter
    {
    public:
        explicit cPassBlock(const Block::cBlockConstructArgs& iArgs) : abcFilter(iArgs) {}
        void reset() override { ++fResetCount; }
        void render(Block::cAudioBatchBuffer&) override { ++fRenderCount; }

        int fResetCount = 0;
        int fRenderCount = 0;
        int32_t channels() const { return fNumChannels; }
        bool hasSidechain() const { return fHasSidechain; }
        Block::cConnection& input() { return fInput; }
    };

    inline std::shared_ptr<Block::iBlock>& createPassBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                           const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cPassBlock>(iArgs);
        return oBlock;
    }

    // Port "outMidi" (1000) hands out fEvents once per stamp.
    class cMidiSourceBlock : public Block::abcBlock
    {
    public:
        explicit cMidiSourceBlock(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOutput, "outMidi", Block::kFirstOutputPort, 0);
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer&) override {}
        void processMidi(uint32_t, Block::cMidiBatch& ioBatch) override
        {
            ioBatch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
            ioBatch.fCount = static_cast<int32_t>(fEvents.size());
        }
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

        std::vector<PlugWrap::cMidiEvent> fEvents;
        Block::cConnection* fOutput = nullptr;
    };

    inline PlugWrap::cMidiEvent midiEvent(int32_t iPosition, uint8_t iStatus, uint8_t iData1, uint8_t iData2)
    {
        PlugWrap::cMidiEvent event;
        event.fPosition = iPosition;
        event.fStatus = iStatus;
        event.fData1 = iData1;
        event.fData2 = iData2;
        return event;
    }

    // Pulls a block's named port for one stamp, as the engine pulls the root's output.
    inline void pullPort(const std::shared_ptr<Block::iBlock>& iBlock, const std::string& iPort,
                         Block::cAudioBatchBuffer& ioBatch, int32_t iStamp)
    {
        const std::shared_ptr<Block::iPortManager> ports = iBlock->getPortManager();
        const uint32_t port = ports->findPort(iPort);
        ASSERT_NE(port, Block::kNoPort) << iPort;
        ioBatch.fStamp = iStamp;
        ports->getPort(port)->process(port, ioBatch);
    }

    inline Block::cPortData* portData(const std::shared_ptr<Block::iBlock>& iBlock, const std::string& iPort)
    {
        auto* manager = static_cast<Block::cPortManager*>(iBlock->getPortManager().get());
        return manager->findPortData(manager->findPort(iPort));
    }

    inline void fill(Block::cAudioBatchBuffer& ioBatch, float iValue, float iGain)
    {
        for (int c = 0; c < ioBatch.fNumChannels; ++c)
            for (int k = 0; k < Block::kBatchFrames; ++k)
                ioBatch.fChannels[c][k] = iValue;
        ioBatch.fGain = iGain;
    }
    // A root container for blocks under test; blocks made by the factory get the prefix "<name>_".
    struct cRootGraph
    {
        AudioTest::cGraphContext fContext;
        std::shared_ptr<Block::iBlock> fRoot = std::make_shared<Block::cContainer>(fContext.args("Root", "cContainer"));
        int32_t fStamp = 0;
        // Handed to blocks made by the factory.
        std::shared_ptr<iTavrinGlobals> fServicesForBlocks;

        void add(const std::string& iName, const std::shared_ptr<Block::iBlock>& iBlock)
        {
            fRoot->asConstruct()->addBlock(iName, iBlock);
        }
        template <typename tBlock>
        std::shared_ptr<tBlock> add(const std::string& iName)
        {
            auto block = std::make_shared<tBlock>(fContext.args("Root/" + iName));
            add(iName, block);
            return block;
        }
        // Made by the factory under its type name, with the parameter prefix "<name>_".
        std::shared_ptr<Block::iBlock> make(const std::string& iName, const std::string& iType,
                                            const std::string& iConfig)
        {
            std::shared_ptr<Block::iBlock> block;
            Block::cBlockConstructArgs args = fContext.args("Root/" + iName, iType, iConfig, iName + "_");
            args.fServices = fServicesForBlocks;
            Block::makeBlockFactory()->createBlock(block, args);
            if (block)
                add(iName, block);
            return block;
        }
        void connect(const std::string& iFrom, const std::string& iTo) { fRoot->asConstruct()->connect(iFrom, iTo); }
        int id(const std::string& iName) const { return fContext.fModel->find(iName.c_str()); }
        float get(const std::string& iName) const { return fContext.fModel->getFloat(id(iName)); }
        void set(const std::string& iName, float iValue)
        {
            fContext.fModel->setFloat(id(iName), iValue);
            fContext.deliver();
        }
        // One engine batch: drive, then pull the root's "out".
        void batch(Block::cAudioBatchBuffer& ioOut)
        {
            fContext.fDriveManager->driveAll(static_cast<uint32_t>(fStamp));
            AudioTest::pullPort(fRoot, "out", ioOut, fStamp);
            fStamp += Block::kBatchFrames;
        }
    };
}
