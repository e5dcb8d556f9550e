/*
 * Supplies graph nodes whose output can be worked out by hand and whose lifetime can be watched.
 * addTestBlockTypes enters the creator functions in a factory, which has to happen before a boot
 * script names the types; the factory then hands construct arguments to a creator and gets the
 * block back through a shared pointer. The gain block ties itself to the store and the drive
 * manager when built and unties itself when destroyed, and each call it receives first checks its
 * alive mark. The counters for live gain blocks and late calls are atomic and shared by the whole
 * process, since render and test threads both touch them.
 */
#pragma once
// Small blocks the engine's tests and benchmark make by type name: "cTestGain" (in place,
// "<prefix>Gain", driven at order 40, counting drives and notifications and any call that reaches
// it after its destructor) and "cTestSine" (port "out", amplitude 1, phase from the stamp).

#include "platform/audio/BlockSystem.h"
#include "platform/common/ModelHandles.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace EngineTest
{
    // Any drive, render or notification that reaches a test block after its destructor ran.
    inline std::atomic<long>& lateCalls()
    {
        static std::atomic<long> sCalls{0};
        return sCalls;
    }
    // Counts cTestGainBlock objects only: its constructor adds one and its destructor takes one
    // away. The sine and parameter blocks are not included.
    inline std::atomic<long>& liveTestBlocks()
    {
        static std::atomic<long> sCount{0};
        return sCount;
    }

    // Memory that has been freed and reused is unlikely to hold this pattern by chance, as it
    // might a plain 1.
    constexpr uint32_t kAlive = 0x600DB10Cu;

    class cTestGainBlock : public Block::abcFilter, public Model::iObserver
    {
    public:
        explicit cTestGainBlock(const Block::cBlockConstructArgs& iArgs) : abcFilter(iArgs)
        {
            const int id = Block::bindParam(fGain, iArgs, "Gain", 1.0f);
            // Without a drive manager the block still renders and listens; fDriveId stays -1 and
            // the destructor skips the unregistering.
            if (iArgs.fDriveManager)
            {
                fDriveManager = iArgs.fDriveManager;
                // The manager may run on another thread and call drive() at once. The member
                // initialisers have finished before this body starts, so fAlive and the counters
                // are already valid.
                fDriveId = fDriveManager->registerBlock(this, 40, 0);
            }
            fListeners.add(iArgs.fModel, iArgs.fBindingHandle, id, 0, this);
            ++liveTestBlocks();
        }
        ~cTestGainBlock() override
        {
            // Both sources of calls are cut off while the object is still whole, and only then is
            // the mark cleared. Clearing it first would count a call that arrives in between as
            // late.
            fListeners.clear();
            if (fDriveManager)
                fDriveManager->unregisterBlock(fDriveId);
            fAlive = 0;
            --liveTestBlocks();
        }
        void render(Block::cAudioBatchBuffer& ioBatch) override
        {
            check();
            // Silence stays silence at any gain, so the samples are left alone; the check above
            // has already run for such a batch.
            if (ioBatch.isSilent())
                return;
            // Read once, so a change from another thread takes effect at a batch boundary and not
            // in the middle of one.
            const float gain = fGain.get();
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                for (int k = 0; k < Block::kBatchFrames; ++k)
                    ioBatch.fChannels[c][k] *= gain;
        }
        void drive(uint32_t) override
        {
            check();
            // Relaxed order is enough, as the number is only a tally and no other data is
            // published through it.
            fDrives.fetch_add(1, std::memory_order_relaxed);
        }
        void objectChanged(int, int, Model::cNotificationItem*) override
        {
            check();
            fNotifications.fetch_add(1, std::memory_order_relaxed);
        }

        std::atomic<long> fDrives{0};
        std::atomic<long> fNotifications{0};

    private:
        void check() const
        {
            if (fAlive != kAlive)
                lateCalls().fetch_add(1);
        }
        Model::cFloatWrap fGain;
        // Shared ownership keeps the manager alive until the destructor has unregistered the
        // block.
        std::shared_ptr<Block::cDriveManager> fDriveManager;
        int32_t fDriveId = -1;
        // Volatile, because a compiler may drop a plain write to an object that is about to end,
        // and the check would then still find the old value.
        volatile uint32_t fAlive = kAlive;
    };

    // Config: the frequency in Hz (440 by default); amplitude 1 on every channel, phase from the stamp.
    class cTestSineBlock : public Block::abcBlock
    {
    public:
        explicit cTestSineBlock(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            // An empty config keeps 440 Hz; text that does not start with a number makes std::stof
            // throw out of the constructor.
            if (!iArgs.fConfig.empty())
                fFrequency = std::stof(iArgs.fConfig);
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
        }
        void prepare(float iSampleRate) override { fSampleRate = iSampleRate; }
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            const double step = 2.0 * M_PI * fFrequency / fSampleRate;
            for (int k = 0; k < Block::kBatchFrames; ++k)
            {
                // The phase comes from the stamp alone, so no state is carried: frame 0 at stamp
                // 64 follows on from frame 63 at stamp 0, and rendering a stamp again gives the
                // same samples. At 440 Hz and 44100 the step is about 0.0627 radians.
                const float value = static_cast<float>(std::sin(step * (static_cast<double>(ioBatch.fStamp) + k)));
                for (int c = 0; c < ioBatch.fNumChannels; ++c)
                    ioBatch.fChannels[c][k] = value;
            }
            ioBatch.fGain = 1.0f;
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

    private:
        Block::cConnection* fOutput = nullptr;
        float fFrequency = 440.0f;
        float fSampleRate = 44100.0f;
    };

    // Config: the number of parameters "<prefix>P0" ... it binds (listening); no ports.
    class cTestParamsBlock : public Block::abcBlock
    {
    public:
        // An empty config gives one parameter, "3" gives P0 to P2 and "0" none. The vector has its
        // final size before the body binds its elements, so none of them moves afterwards.
        explicit cTestParamsBlock(const Block::cBlockConstructArgs& iArgs)
            : abcBlock(iArgs), fParams(iArgs.fConfig.empty() ? 1 : std::stoul(iArgs.fConfig))
        {
            for (size_t k = 0; k < fParams.size(); ++k)
                Block::bindParam(fParams[k], iArgs, ("P" + std::to_string(k)).c_str(), 0.0f);
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer&) override {}
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t) override {}

    private:
        std::vector<Model::cFloatWrap> fParams;
    };

    // Fills the caller's pointer and returns a reference to that same pointer, the form
    // registerBlockType takes; the two creators below work alike.
    inline std::shared_ptr<Block::iBlock>& createTestParamsBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                                 const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cTestParamsBlock>(iArgs);
        return oBlock;
    }

    inline std::shared_ptr<Block::iBlock>& createTestGainBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                               const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cTestGainBlock>(iArgs);
        return oBlock;
    }
    inline std::shared_ptr<Block::iBlock>& createTestSineBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                               const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cTestSineBlock>(iArgs);
        return oBlock;
    }

    inline void addTestBlockTypes(Block::iBlockFactory& ioFactory)
    {
        // The cast to a reference throws std::bad_cast for a factory of another class, so a wrong
        // one shows up here and not later as an unknown type.
        auto& factory = dynamic_cast<Block::cBlockFactory&>(ioFactory);
        factory.registerBlockType("cTestGain", &createTestGainBlock);
        factory.registerBlockType("cTestSine", &createTestSineBlock);
        factory.registerBlockType("cTestParams", &createTestParamsBlock);
    }
}
