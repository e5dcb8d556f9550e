// The instance with the real audio engine behind it: booted from a temporary app domain whose
// "AudioBoot.lua" runs a sine through a gain block, host blocks rendered into a buffer carry the
// sine at the gain's level, one 64-frame batch late. An offline prepare that waits for a loader
// which never finishes lets the instance be destroyed or rebooted.

#include "EngineInstanceTestSupport.h"
#include "audioengine/EngineTestBlocks.h"

#include "tavrin/PlugWrapRebootProxy.h"
#include "tavrin/audioengine/TavrinAudioEngine.h"

#include <chrono>
#include <cmath>
#include <future>

using namespace QVR::Test;

namespace
{
    class InstanceAudioRender : public cEngineInstanceTest
    {
    protected:
        void SetUp() override
        {
            cEngineInstanceTest::SetUp();
            auto guiProbe = fGUI;
            setEngineCreators(cEngineCreators{
                [] {
                    std::unique_ptr<iAudioEngine> engine = AudioEngine_createInstance();
                    EngineTest::addTestBlockTypes(*engine->getBlockFactory());
                    return engine;
                },
                [guiProbe] { return std::unique_ptr<iGGUI>(new cFakeGGUI(guiProbe)); }});
            writeApp("BusesLayout.lua",
                     "return { { [\"in\"] = { {\"In\", \"stereo\", true, false} }, out = { {\"Out\", \"stereo\", "
                     "true, false} } } }\n");
        }

        // An offline prepare waits for "LoadingData" when the user domain asks for it; the loader of
        // iModel's instance is stuck.
        void makeLoaderThatNeverFinishes(const Model::tStore& iModel)
        {
            writeUser("Settings/wait_for_loadingdata.txt", "");
            iModel->setFloat(iModel->find("LoadingData"), 1.0f);
        }

        // The wait ticks "IdleTimerTick" by 4096 a round: two rounds show it is waiting.
        static bool waitingForTheLoader(const Model::tStore& iModel)
        {
            return waitFor(
                [&] {
                    const int tick = iModel->find("IdleTimerTick");
                    return tick >= 0 && iModel->getFloat(tick) >= 2.0f * 4096.0f;
                },
                60);
        }

        static bool ends(std::future<void>& ioCall)
        {
            return ioCall.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }
    };
}

TEST_F(InstanceAudioRender, SineThroughGainReachesTheHostAtTheGainLevel)
{
    writeApp("AudioBoot.lua", "cpp:proc('createBlock', 'Tone', 'cTestSine', '441', '')\n"
                              "cpp:proc('createBlock', 'Level', 'cGain', '', 'Level_')\n"
                              "cpp:proc('connect', 'Tone.out', 'Level.in')\n"
                              "cpp:proc('connect', 'Level.out', 'outAudio')\n");
    cTavrinInstance& instance = boot();
    EXPECT_EQ(fAlerts.texts().size(), 0u);
    ASSERT_GE(id("Level_Gain"), 0) << "the boot script built the graph";
    setFloat("Level_Gain", 0.5f);
    instance.prepare(2, 2, 44100.0f, 512, false);

    std::vector<float> rendered;
    std::vector<std::vector<float>> samples(2, std::vector<float>(512));
    for (int block = 0; block < 20; ++block)
    {
        for (auto& channel : samples)
            std::fill(channel.begin(), channel.end(), 0.0f);
        float* channels[2] = {samples[0].data(), samples[1].data()};
        instance.process(512, channels, 2, 2, 0, nullptr);
        rendered.insert(rendered.end(), samples[0].begin(), samples[0].end());
        EXPECT_EQ(samples[0], samples[1]);
    }
    for (int k = 0; k < 64; ++k)
        ASSERT_EQ(rendered[k], 0.0f) << "the first batch after prepare is silence";
    // Past the gain's first glide: the sine at half level, frame k + 64 of the host being frame k of the graph.
    double sum = 0.0;
    const int first = 64 + 4410;
    const int count = static_cast<int>(rendered.size()) - first;
    for (int k = first; k < first + count; ++k)
        sum += static_cast<double>(rendered[k]) * rendered[k];
    EXPECT_NEAR(std::sqrt(sum / count), 0.5 / std::sqrt(2.0), 1e-3);
    const int k = 5000;
    EXPECT_NEAR(rendered[64 + k], 0.5 * std::sin(2.0 * M_PI * 441.0 * k / 44100.0), 1e-4);
}

TEST_F(InstanceAudioRender, DestroyingTheInstanceEndsTheWaitForALoaderThatNeverFinishes)
{
    writeApp("AudioBoot.lua", "");
    boot();
    const Model::tStore model = store();
    makeLoaderThatNeverFinishes(model);
    cTavrinInstance* instance = fInstance.get();
    std::future<void> preparing =
        std::async(std::launch::async, [instance] { instance->prepare(2, 2, 44100.0f, 512, true); });
    ASSERT_TRUE(waitingForTheLoader(model));

    // The host destroys the instance on its own thread; should that wait for the loader, the loader
    // is let go after a minute so the test can report it.
    std::atomic<bool> destroyed{false};
    std::atomic<bool> rescued{false};
    std::future<void> watchdog = std::async(std::launch::async, [&] {
        if (!waitFor([&] { return destroyed.load(); }, 60))
        {
            rescued = true;
            model->setFloat(model->find("LoadingData"), 0.0f);
        }
    });
    fInstance.reset();
    destroyed = true;
    watchdog.wait();
    EXPECT_FALSE(rescued.load()) << "the destructor waited for the loader";
    EXPECT_TRUE(ends(preparing)) << "the prepare still waits for the loader";
}

TEST_F(InstanceAudioRender, ARebootEndsTheWaitForALoaderThatNeverFinishes)
{
    writeApp("AudioBoot.lua", "");
    cPlugWrapRebootProxy proxy(&fHost);
    auto* first = dynamic_cast<cTavrinInstance*>(proxy.getCurrentPlug());
    ASSERT_NE(first, nullptr);
    const Model::tStore model = first->getModel();
    makeLoaderThatNeverFinishes(model);
    std::future<void> preparing =
        std::async(std::launch::async, [&proxy] { proxy.prepare(2, 2, 44100.0f, 512, true); });
    ASSERT_TRUE(waitingForTheLoader(model));

    // A script asks for a reboot while the host's thread still waits in prepare.
    model->setFloat(model->find("reboot"), 1.0f);
    const bool prepared = ends(preparing);
    EXPECT_TRUE(prepared) << "the prepare still waits for the loader";
    if (!prepared)
    {
        model->setFloat(model->find("LoadingData"), 0.0f);
        preparing.wait();
    }

    // The idle tick carries the reboot out; the new instance's loader has nothing to load.
    proxy.idle();
    auto* second = dynamic_cast<cTavrinInstance*>(proxy.getCurrentPlug());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(proxy.getRetireState(), 0) << "the old instance went in the same idle";
    EXPECT_EQ(second->getModel()->getFloat(second->getModel()->find("IsOffline")), 1.0f);
}
