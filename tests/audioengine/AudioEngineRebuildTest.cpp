// A graph rebuilt while the render thread runs, as the GUI does it: new roots are built on this
// thread (their blocks bind parameters on the binding handle and register with the drive manager
// that the render thread runs), handed over through "AudioRootPtr", adopted at the next prepare,
// and the root before is destroyed here while the next one renders. No block may be driven,
// rendered or notified once it is gone. Also run under the thread sanitizer.

#include "EngineTestSupport.h"

#include <chrono>
#include <thread>

using namespace EngineTest;

namespace
{
    class AudioEngineRebuild : public cEngineTest
    {
    };
}

TEST_F(AudioEngineRebuild, RootsReplacedWhileRenderingAreNeverReachedAfterTheyGo)
{
    boot("cpp:proc('createBlock', 'G', 'cTestGain', '', 'Boot_')\n"
         "cpp:proc('connect', 'inAudio', 'G.in')\n"
         "cpp:proc('connect', 'G.out', 'outAudio')\n");
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    const long lateBefore = lateCalls().load();

    std::atomic<bool> stop{false};
    std::atomic<bool> prepareRequested{false};
    std::atomic<long> calls{0};
    std::thread render([&] {
        cHostBuffers host(2, 64);
        while (!stop.load())
        {
            // The instance never prepares while a process call runs: both happen on this thread.
            if (prepareRequested.exchange(false))
                fEngine->prepare(2, 2, 44100.0f, 64, false);
            for (int k = 0; k < 64; k += 4)
                host.fData[0][k] = host.fData[1][k] = 0.5f;
            fEngine->process(64, host.channels(), 2, 2, 0, nullptr);
            calls.fetch_add(1);
        }
    });

    const int ptrId = fModel->find("AudioRootPtr");
    const int countId = fModel->find("AudioRootPtrCount");
    std::shared_ptr<Block::iBlock> previous;
    LiveObjects::cToken previousToken;
    long drivesSeen = 0;
    constexpr int kRoots = 12;
    constexpr int kChain = 8;
    for (int n = 0; n < kRoots; ++n)
    {
        std::shared_ptr<Block::iBlock> root = createRootContainerBlock(fEngine->getBlockFactory(), fModel);
        std::vector<std::shared_ptr<Block::iBlock>> gains;
        std::string from = "inAudio";
        for (int g = 0; g < kChain; ++g)
        {
            Block::cBlockConstructArgs args;
            const std::string name = "G" + std::to_string(g);
            args.fPath = "Root/" + name;
            args.fType = "cTestGain";
            args.fModel = fModel;
            args.fObserverHandle = fEngineHandle;
            args.fBindingHandle = fBindingHandle;
            args.fParamPrefix = "R" + std::to_string(n) + name + "_";
            args.fDeclareInSet = true;
            args.fDriveManager = fDrives;
            std::shared_ptr<Block::iBlock> gain;
            fEngine->getBlockFactory()->createBlock(gain, args);
            root->asConstruct()->addBlock(name, gain);
            root->asConstruct()->connect(from, name + ".in");
            from = name + ".out";
            gains.push_back(gain);
        }
        root->asConstruct()->connect(from, "outAudio");
        Block::optimiseGraph(*root);

        LiveObjects::cToken token(root);
        writeAudioRootTokens(fModel, ptrId, {token.get()});
        const float count = fModel->getFloat(countId);
        prepareRequested.store(true);
        while (fModel->getFloat(countId) == count)
            std::this_thread::yield();

        // The render thread now runs the new root. Changes to every block's gain queue
        // notifications that the render thread delivers, while the previous root goes here.
        for (int round = 0; round < 20; ++round)
            for (int g = 0; g < kChain; ++g)
            {
                const std::string gainName = "R" + std::to_string(n) + "G" + std::to_string(g) + "_Gain";
                fModel->setFloat(fModel->find(gainName.c_str()), 0.9f + 0.001f * round);
                if (n > 0)
                {
                    const std::string oldName = "R" + std::to_string(n - 1) + "G" + std::to_string(g) + "_Gain";
                    fModel->setFloat(fModel->find(oldName.c_str()), 0.5f + 0.001f * round);
                }
            }
        previousToken.reset();
        previous.reset();
        const long atSwap = calls.load();
        while (calls.load() < atSwap + 20)
            std::this_thread::yield();
        for (const auto& gain : gains)
            drivesSeen += static_cast<cTestGainBlock&>(*gain).fDrives.load();
        previous = std::move(root);
        previousToken = std::move(token);
    }
    stop.store(true);
    render.join();

    EXPECT_EQ(lateCalls().load() - lateBefore, 0) << "a block was reached after it was destroyed";
    EXPECT_GT(drivesSeen, 0) << "the blocks of adopted roots were driven";
    EXPECT_EQ(fModel->getFloat(countId), static_cast<float>(kRoots));
    EXPECT_EQ(liveTestBlocks().load(), kChain) << "only the blocks of the root the engine runs remain";
}
