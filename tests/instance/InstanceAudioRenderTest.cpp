// The instance with the real audio engine behind it: booted from a temporary app domain whose
// "AudioBoot.lua" runs a sine through a gain block, host blocks rendered into a buffer carry the
// sine at the gain's level, one 64-frame batch late.

#include "EngineInstanceTestSupport.h"
#include "audioengine/EngineTestBlocks.h"

#include "tavrin/audioengine/TavrinAudioEngine.h"

#include <cmath>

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
