// The instance's processing: host blocks, the offline render thread and the render-state machine
// between them, processing-time history, engine errors and the state map.

#include "EngineInstanceTestSupport.h"

#include "tavrin/PlugState.h"

#include <thread>

using namespace QVR::Test;

namespace
{
    constexpr int32_t kStateIdle = 0;

    class OfflineRender : public cEngineInstanceTest
    {
    protected:
        // One host block of iChannels channels filled with iValue; true when the engine wrote it.
        bool hostBlock(float iValue, int32_t iChannels = 2)
        {
            // Each channel has its own buffer, so a write into one of them cannot hide that
            // another was left alone.
            std::vector<std::vector<float>> samples(iChannels, std::vector<float>(128, iValue));
            std::vector<float*> channels;
            for (auto& channel : samples)
                channels.push_back(channel.data());
            fInstance->process(128, channels.data(), iChannels, iChannels, 0, nullptr);
            // The comparison is exact and one changed sample is enough. An engine that put out
            // iValue itself would look like one that never ran.
            for (const auto& channel : samples)
                for (float sample : channel)
                    if (sample != iValue)
                        return true;
            return false;
        }

        // The count covers the whole life of the instance, so a test that arms a second time has
        // to add the count it started from.
        bool waitForBatches(int64_t iAtLeast)
        {
            return waitFor([&] { return fInstance->getOfflineBatchCount() >= iAtLeast; });
        }
    };
}

TEST_F(OfflineRender, HostBlocksAreLeftAloneWhileOfflineBatchesOfSilenceRun)
{
    boot().prepare(2, 2, 44100.0f, 512, false);
    EXPECT_TRUE(hostBlock(0.5f));

    // Set before offline rendering is armed, so that the very first batch already falls under the
    // expectation, and cleared again before the last host block, whose input is 0.5 and not
    // silence.
    fEngine->fExpectSilentInput = true;
    fInstance->setOfflineRendering(true);
    ASSERT_TRUE(waitForBatches(50));
    EXPECT_FALSE(hostBlock(0.5f)) << "a host block while offline rendering is armed stays untouched";

    fInstance->setOfflineRendering(false);
    const int64_t atSwitch = fInstance->getOfflineBatchCount();
    ASSERT_TRUE(waitFor([&] { return fInstance->getRenderState() == kStateIdle; }));
    // The batch under way at the switch may still finish, hence the bound of 1. The pause gives a
    // thread that failed to stop the time to exceed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(fInstance->getOfflineBatchCount() - atSwitch, 1);

    EXPECT_EQ(0, fEngine->fUnzeroedBatches.load());
    EXPECT_EQ(0, fEngine->fBadChannelTables.load());
    fEngine->fExpectSilentInput = false;
    EXPECT_TRUE(hostBlock(0.5f));
}

TEST_F(OfflineRender, HostBlocksAndOfflineBatchesNeverOverlap)
{
    boot().prepare(2, 2, 44100.0f, 128, false);
    std::atomic<bool> stop{false};
    std::atomic<int> hostBlocksRun{0};
    std::thread audio([&] {
        // hostBlock returns false while offline rendering keeps the block out, so only blocks that
        // the engine really processed are counted.
        while (!stop)
            if (hostBlock(0.25f))
                ++hostBlocksRun;
    });
    for (int i = 0; i < 100; ++i)
    {
        // Even passes arm and odd ones release; the last pass, 99, is odd and leaves offline
        // rendering off.
        fInstance->setOfflineRendering(i % 2 == 0);
        // Pauses run from 500 to 2300 microseconds in a cycle of seven. Seven is odd, so each
        // length occurs both armed and released.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + (i % 7) * 300));
    }
    // On a busy machine either side may not have had a turn while the switching ran: each is
    // waited for, offline rendering armed and then released, before the threads stop.
    fInstance->setOfflineRendering(true);
    EXPECT_TRUE(waitFor([&] { return fInstance->getOfflineBatchCount() > 0; }));
    fInstance->setOfflineRendering(false);
    EXPECT_TRUE(waitFor([&] { return hostBlocksRun.load() > 0; }));
    stop = true;
    audio.join();

    EXPECT_EQ(0, fEngine->fOverlaps.load());
    EXPECT_GT(hostBlocksRun.load(), 0);
    EXPECT_GT(fInstance->getOfflineBatchCount(), 0);
}

TEST_F(OfflineRender, BatchBufferGrowsWithALaterPrepare)
{
    boot().prepare(1, 1, 44100.0f, 64, false);
    fEngine->fExpectSilentInput = true;
    fInstance->setOfflineRendering(true);
    ASSERT_TRUE(waitForBatches(3));
    fInstance->setOfflineRendering(false);
    ASSERT_TRUE(waitFor([&] { return fInstance->getRenderState() == kStateIdle; }));

    // More channels than the first prepare had, made while the render state is idle: the next
    // batches need a larger buffer and a longer channel table than those used so far.
    fInstance->prepare(8, 6, 44100.0f, 64, false);
    const int64_t before = fInstance->getOfflineBatchCount();
    fInstance->setOfflineRendering(true);
    ASSERT_TRUE(waitForBatches(before + 3));
    fInstance->setOfflineRendering(false);
    ASSERT_TRUE(waitFor([&] { return fInstance->getRenderState() == kStateIdle; }));

    EXPECT_EQ(8, fEngine->fLastPrepareInputs.load());
    EXPECT_EQ(0, fEngine->fBadChannelTables.load());
    EXPECT_EQ(0, fEngine->fUnzeroedBatches.load());
}

TEST_F(OfflineRender, DestroyingWhileArmedEndsTheThreadBeforeTheEngineGoes)
{
    boot().prepare(2, 2, 44100.0f, 64, false);
    fInstance->setOfflineRendering(true);
    // Without a first batch the instance could be destroyed before its thread had done any work,
    // and the test would show nothing.
    ASSERT_TRUE(waitForBatches(1));
    fInstance.reset();
    // fEngine is read after the instance is gone, so the fake's counters have to outlive the
    // engine they describe.
    EXPECT_TRUE(fEngine->fDeleted.load());
    EXPECT_EQ(0, fEngine->fAfterDeletion.load());
}

TEST_F(OfflineRender, EngineErrorsBecomeAlertsAndProcessingGoesOn)
{
    cTavrinInstance& instance = boot();
    instance.prepare(2, 2, 48000.0f, 64, false);
    instance.updateTransport(120.0f, 4, 4, true, 1.5, false);
    instance.stopTransport();
    EXPECT_EQ(1, fEngine->fPrepares.load());
    EXPECT_EQ(1, fEngine->fTransportCalls.load());
    EXPECT_EQ(1, fEngine->fStopCalls.load());

    fEngine->fThrowInProcess = true;
    hostBlock(0.0f);
    const std::vector<std::string> alerts = fAlerts.texts();
    ASSERT_EQ(1u, alerts.size());
    EXPECT_NE(std::string::npos, alerts[0].find("cTavrinInstance::process exception: engine broke"));
    // The throw must not leave the render state occupied, because the next block needs it free.
    // The block after the fault is cleared shows that it gets through.
    EXPECT_EQ(kStateIdle, instance.getRenderState());
    fEngine->fThrowInProcess = false;
    EXPECT_TRUE(hostBlock(0.0f));
}

TEST_F(OfflineRender, MeasuredHistoryAdvancesAfterThirtyThreeCountedStepsAndWraps)
{
    boot();
    const int index = id("MeasuredProcessTimeHistory");
    // 127 is the last index before the wrap, so a single advance shows both the step and the
    // return to 0.
    store()->setFloat(index, 127.0f);
    // A marker in the entry after the one the index wraps to; the advance has to clear it.
    setFloat("MeasuredProcessTimeHistory_1", 5.0f);
    setFloat("MeasurePerformance", 1.0f);  // heard inside the first step, which is not counted

    int steps = 0;
    // The limit of 100 ends the loop when the index never moves, and the step count then fails the
    // test.
    while (store()->getFloat(index) == 127.0f && steps < 100)
    {
        hostBlock(0.0f);
        ++steps;
    }
    // The block that switches measuring on is not counted, and 34 more follow until the index
    // moves.
    EXPECT_EQ(35, steps);
    EXPECT_EQ(0.0f, store()->getFloat(index));
    EXPECT_EQ(0.0f, floatOf("MeasuredProcessTimeHistory_1"));
    for (int i = 0; i < 33; ++i)
        hostBlock(0.0f);
    EXPECT_EQ(1.0f, store()->getFloat(index));
}

TEST_F(OfflineRender, StateMapIsThePlugStateOfTheStateSet)
{
    writeParams("Gain,float,0.25,%,x,x\r\nName,string,hello,,x,\r\n");
    cTavrinInstance& instance = boot();
    // Both maps start with the same foreign entry, so the comparison also shows that getState adds
    // to a map and does not empty it.
    PlugWrap::tPlugState viaInstance{{"Other", "kept"}};
    instance.getState(viaInstance);
    PlugWrap::tPlugState direct{{"Other", "kept"}};
    getPlugState(store(), direct, "Set_State");
    EXPECT_EQ(direct, viaInstance);
    EXPECT_EQ("0.25", viaInstance["Gain"]);

    viaInstance["Gain"] = "0.75";
    viaInstance["Name"] = "world";
    instance.setState(viaInstance);
    EXPECT_EQ(0.75f, floatOf("Gain"));
    EXPECT_EQ("world", textOf("Name"));
    EXPECT_EQ(1.0f, floatOf("SetStateCounter"));
}
