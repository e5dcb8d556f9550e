// The drum sampler made by the audio boot script: "createBlock" with a kit description as its
// configuration, its output connected to the engine's output; the graph renders, the kit's
// parameters are in the Model, and a kit error reaches the boot alert without a block.

#include "EngineTestSupport.h"
#include "MidiHitsBlock.h"

#include "platform/audio/dsp/MultiSample.h"

using namespace EngineTest;

namespace
{
    // Knows the stroke type the kit names; no stacks are filed.
    class cDrumFolderServices : public LuaTest::cFolderServices
    {
    public:
        int strokeTypeNameToId(const std::string& iName) override { return iName == "HIT" ? 1 : -1; }
        std::shared_ptr<iMultiSample> getStack(int32_t, int32_t) override { return {}; }
    };

    class PWSamplerBoot : public cEngineTest
    {
    protected:
        void SetUp() override
        {
            cEngineTest::SetUp();
            setTavrinGlobalsFactory(fPreviousServices);
            fServices = std::make_shared<cDrumFolderServices>();
            fServices->write("luasystem", "BaseSystem.lua", kBaseScript);
            fServices->write("app", "BusesLayout.lua", stereoLayout());
            std::shared_ptr<iTavrinGlobals> held = fServices;
            setTavrinGlobalsFactory([held] { return held; });
            fExtraTypes.push_back({"cTestMidiHits", &QVR::Test::createMidiHitsBlock});
        }
    };

    // Lua long strings keep the tabs and line ends of the kit.
    const char* const kBootScript =
        "local kit = [[\n"
        "OutPortName\tChannels\n"
        "Main\t2\tMainL\tMainR\n"
        "---\n"
        "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_L\tOH_R\n"
        "Kick\tA\tMainL\tMainL\tMainR\n"
        "---\n"
        "Note\tSlot\tStroke\n"
        "36\tKick\tHIT\n"
        "]]\n"
        "cpp:proc('createBlock', 'Hits', 'cTestMidiHits', '', 'H_')\n"
        "cpp:proc('createBlock', 'Drums', 'cPWSampler', kit, 'D_')\n"
        "cpp:proc('connect', 'Hits.outMidi', 'Drums.inMidi')\n"
        "cpp:proc('connect', 'Drums.Main', 'outAudio')\n";
}

TEST_F(PWSamplerBoot, BootScriptMakesTheDrumSamplerAndTheGraphRendersIt)
{
    cAlertCapture alerts;
    boot(kBootScript);
    ASSERT_TRUE(alerts.fTexts.empty()) << alerts.fTexts[0];
    for (const char* name : {"D_Kick_KPSelection", "D_Kick_OH_Level", "D_TotalVoiceCount", "D_LoadingData"})
        EXPECT_GE(fModel->find(name), 0) << name;

    fEngine->prepare(2, 2, 44100.0f, 64, false);
    cHostBuffers host(2, 64);
    for (int call = 0; call < 4; ++call)
    {
        host.zero();
        host.fData[0][3] = 0.5f;
        fEngine->process(64, host.channels(), 2, 2, 0, nullptr);
        for (int channel = 0; channel < 2; ++channel)
            for (int frame = 0; frame < 64; ++frame)
                ASSERT_EQ(host.fData[size_t(channel)][size_t(frame)], 0.0f) << call << " " << frame;
    }
    EXPECT_EQ(value("D_VoiceCounter"), 0.0f);
}

TEST_F(PWSamplerBoot, KitErrorReachesTheBootAlert)
{
    cAlertCapture alerts;
    boot("cpp:proc('createBlock', 'Drums', 'cPWSampler', 'OutPortName\\nMain\\t2\\tL\\n', 'D_')\n");
    ASSERT_EQ(alerts.fTexts.size(), 1u);
    EXPECT_NE(alerts.fTexts[0].find("Missing specification of ChannelName in PWSampler Port spec"), std::string::npos) << alerts.fTexts[0];
    EXPECT_EQ(fModel->find("D_TotalVoiceCount"), -1);
}
