// Booting the engine: the values it declares, the root it makes and publishes, the boot script
// that builds the graph through "createBlock" and "connect", and what a failing script leaves.

#include "EngineTestSupport.h"

#include "tavrin/services/AppCommandLine.h"

#include <algorithm>

using namespace EngineTest;

namespace
{
    // Tests that need an engine hand a script to boot(), then check what it left in two places:
    // the tree of blocks under getRootBlock() and the values in fModel. Whatever the boot reads,
    // such as script files, process arguments or values declared beforehand, must be set before
    // that call. An error inside the boot script does not come out of boot() as an exception; it
    // becomes an alert, so a cAlertCapture has to exist first. Once the boot is over the same
    // procedures are called through proc(), where a refusal does throw.
    class AudioEngineBoot : public cEngineTest
    {
    };

    // The cast to a reference throws std::bad_cast when the block is not a container, so a wrong
    // type fails the test instead of yielding null. iRoot itself must not be null, and the result
    // is valid only while a shared_ptr keeps the root alive.
    Block::cContainer& container(const std::shared_ptr<Block::iBlock>& iRoot)
    {
        return dynamic_cast<Block::cContainer&>(*iRoot);
    }
}

TEST_F(AudioEngineBoot, WithoutBootScriptTheEmptyRootIsPublished)
{
    // Must come before boot(). 48000 differs from the 44100 the engine otherwise starts with, so a
    // boot that overwrote the value would show.
    fModel->setFloat(Model::findOrCreateFloat(fModel, "SampleRate", 48000.0f, false), 48000.0f);
    cTavrinAudioEngine& engine = boot("");

    EXPECT_FALSE(engine.hasBootScript());
    EXPECT_FALSE(engine.hasProcessFunction());
    EXPECT_EQ(engine.flush(), 0);
    const std::shared_ptr<Block::iBlock> root = engine.getRootBlock();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getPath(), "Root");
    // Two inputs and two outputs, in the same notation scripts pass for a "cContainer"; the audio
    // input block carries just its channel count.
    EXPECT_EQ(dynamic_cast<Block::abcBlock&>(*root).getArgs().fConfig, "in,2,out,2");
    EXPECT_TRUE(container(root).getBlocks().empty());
    EXPECT_EQ(dynamic_cast<Block::abcBlock&>(*engine.getAudioInBlock()).getArgs().fConfig, "2");

    // "AudioRootPtr": one 8-byte token that names the root, and nothing a script could forge.
    const std::vector<uint64_t> tokens = readAudioRootTokens(fModel, fModel->find("AudioRootPtr"));
    // A fatal check, because the next line reads tokens[0].
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(LiveObjects::find<Block::iBlock>(tokens[0]), root);

    EXPECT_EQ(value("SampleRate"), 48000.0f) << "a value declared earlier keeps its value";
    struct
    {
        const char* fName;
        float fDefault;
    } defaults[] = {{"ProcessDriveMul", 1}, {"ModelSyncDriveEnable", 1}, {"HostTempo", 120},
                    {"HostTimeSignRatio", 1}, {"TimeStamp", 0}, {"NumInChannels", 2},
                    {"NumOutChannels", 2}, {"AudioRootPtrCount", 0}, {"OverrideHostTransport", 0}};
    for (const auto& entry : defaults)
        EXPECT_EQ(value(entry.fName), entry.fDefault) << entry.fName;
    EXPECT_EQ(text("HostTimeSign"), "4/4");
    // find() gives -1 for a name that was not declared, so an index of 0 or more proves the
    // declaration.
    EXPECT_GE(fModel->find("TimeStamp.AudioToGui"), 0);
    EXPECT_GE(fModel->find("BlockReflection_CSV"), 0);
}

TEST_F(AudioEngineBoot, BootScriptBuildsTheGraph)
{
    // After the procedure name come path, type, configuration and parameter prefix, then two
    // optional flags: declare in state and declare in set. The container "Fx" is made before
    // "Fx/Deep", which goes inside it.
    cTavrinAudioEngine& engine = boot("cpp:proc('createBlock', 'G', 'cTestGain', '', 'G_')\n"
                                      "cpp:proc('createBlock', 'Quiet', 'cTestGain', '', 'Q_', false)\n"
                                      "cpp:proc('createBlock', 'Fx', 'cContainer', 'in,2,out,2', '')\n"
                                      "cpp:proc('createBlock', 'Fx/Deep', 'cTestGain', '', 'D_', true, false)\n"
                                      "cpp:proc('connect', 'inAudio', 'G.in')\n"
                                      "cpp:proc('connect', 'G.out', 'outAudio')\n"
                                      "process = 1\n");
    EXPECT_TRUE(engine.hasProcessFunction()) << "any non-nil process counts";
    const std::shared_ptr<Block::iBlock> root = engine.getRootBlock();
    // "G" omits both flags and gets true for each, "Quiet" passes only the first, and "Fx/Deep"
    // passes both.
    struct
    {
        const char* fPath;
        bool fDeclareInState;
        bool fDeclareInSet;
    } cases[] = {{"G", true, true}, {"Quiet", false, true}, {"Fx/Deep", true, false}};
    for (const auto& c : cases)
    {
        // Lookup takes a path relative to the container and descends at the slash, while the
        // block's own arguments hold the full path: "Fx/Deep" here, "Root/Fx/Deep" there.
        const std::shared_ptr<Block::iBlock> block = container(root).getBlock(c.fPath);
        ASSERT_NE(block, nullptr) << c.fPath;
        const Block::cBlockConstructArgs& args = dynamic_cast<Block::abcBlock&>(*block).getArgs();
        EXPECT_EQ(args.fPath, std::string("Root/") + c.fPath);
        EXPECT_EQ(args.fDeclareInState, c.fDeclareInState) << c.fPath;
        EXPECT_EQ(args.fDeclareInSet, c.fDeclareInSet) << c.fPath;
        EXPECT_EQ(args.fObserverHandle, fEngineHandle);
        EXPECT_EQ(args.fBindingHandle, fBindingHandle);
        EXPECT_EQ(args.fDriveManager, fDrives) << "blocks made by the boot script are driven by the engine";
    }
    EXPECT_GE(fModel->find("G_Gain"), 0);
    // Four blocks were created, but only the three gains register to be driven; the container "Fx"
    // adds no entry.
    EXPECT_EQ(fDrives->getNumEntries(), 3u);
}

TEST_F(AudioEngineBoot, BootErrorAlertsAndContinues)
{
    // Has to be in place before boot(), since the alert is raised during that call.
    cAlertCapture alerts;
    cTavrinAudioEngine& engine = boot("cpp:proc('createBlock', 'A', 'cTestGain', '', 'A_')\n"
                                      "cpp:proc('createBlock', 'B', 'cTestGain', '', 'B_')\n"
                                      "error('graph went wrong')\n");
    ASSERT_EQ(alerts.fTexts.size(), 1u);
    EXPECT_NE(alerts.fTexts[0].find("cTavrinAudioEngine::init() AudioBoot.txt exception: exception: "),
              std::string::npos)
        << alerts.fTexts[0];
    EXPECT_NE(alerts.fTexts[0].find("graph went wrong"), std::string::npos);
    EXPECT_EQ(container(engine.getRootBlock()).getBlocks().size(), 2u) << "blocks made before the error stay";
    EXPECT_FALSE(engine.hasProcessFunction());
}

TEST_F(AudioEngineBoot, ScriptErrorsOfTheProcedures)
{
    // Each script raises one error; the alert carries it. Nothing is added for a refused block.
    struct
    {
        // Messages are matched as substrings, so "string" and "number" pin only the kind of type
        // error. Argument counts leave out the procedure name: 'X', 'cTestGain' and '' make 3.
        // Procedure names are case-sensitive, which is why 'CreateBlock' is unknown.
        const char* fScript;
        const char* fMessage;
    } cases[] = {
        {"cpp:proc('createBlock', 'X', 'cNoSuchType', '', 'X_')", "createBlock: unknown block type: cNoSuchType"},
        {"cpp:proc('createBlock', 'X', 'cTestGain', '')", "createBlock: expects 4 arguments, got 3"},
        {"cpp:proc('createBlock', 'X', 'cTestGain', '', 7, {})", "string"},
        {"cpp:proc('connect', 'Nobody.out', 'outAudio')", "Unknown block: Nobody"},
        {"cpp:proc('connect', 'outAudio')", "connect: expects 2 arguments, got 1"},
        {"cpp:proc('pushMidiEvent', 1, 2, 3)", "pushMidiEvent: expects 5 arguments, got 3"},
        {"cpp:proc('CreateBlock', 'X', 'cTestGain', '', 'X_')", "No such proc (in audio): CreateBlock"},
        {"cpp:proc('getLatencySamples', 'soon')", "number"},
    };
    for (const auto& c : cases)
    {
        cAlertCapture alerts;
        // Booting anew for each case keeps the check for an empty root independent of the cases
        // before it.
        cTavrinAudioEngine& engine = boot(c.fScript);
        ASSERT_EQ(alerts.fTexts.size(), 1u) << c.fScript;
        EXPECT_NE(alerts.fTexts[0].find(c.fMessage), std::string::npos) << c.fScript << "\n" << alerts.fTexts[0];
        EXPECT_TRUE(container(engine.getRootBlock()).getBlocks().empty()) << c.fScript;
    }
}

TEST_F(AudioEngineBoot, GraphProceduresAreRefusedOnceBooted)
{
    cTavrinAudioEngine& engine = boot("cpp:proc('createBlock', 'A', 'cTestGain', '', 'A_')");
    Lua::LuaValueList results;
    // The list repeats the procedure name as its first item, so the real arguments start at index
    // 1. This call has the form that works during boot, so only its timing can be the reason for
    // the refusal.
    EXPECT_THROW(engine.proc("createBlock", {"createBlock", "B", "cTestGain", "", "B_"}, results), std::runtime_error);
    EXPECT_THROW(engine.proc("connect", {"connect", "inAudio", "A.in"}, results), std::runtime_error);
    EXPECT_EQ(container(engine.getRootBlock()).getBlocks().size(), 1u);
}

// A plain TEST, since the mode is worked out from the command line text alone and needs no engine.
// Letters, digits, underscore and hyphen are accepted, and a space ends the value. One bad
// character drops the whole value instead of cutting it short, and so does excess length: 32
// characters pass, 33 give an empty mode.
TEST(AudioEngineAppMode, OnlyPlainNamesChooseTheBootScript)
{
    struct
    {
        const char* fCommandLine;
        const char* fMode;
    } cases[] = {{"", ""},
                 {"appMode=Helper", "Helper"},
                 {"restart appMode=Helper userDir=x", "Helper"},
                 {"appMode=my_mode-2 next", "my_mode-2"},
                 {"appMode=/../../x", ""},
                 {"appMode=a.b", ""},
                 {"appMode=abcdefghijabcdefghijabcdefghij12", "abcdefghijabcdefghijabcdefghij12"},
                 {"appMode=abcdefghijabcdefghijabcdefghij123", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(bootScriptAppMode(c.fCommandLine), c.fMode) << c.fCommandLine;
}

TEST_F(AudioEngineBoot, HelperModeRunsItsOwnBootScript)
{
    // The ordinary script exists as well, so the test shows that the mode picks one of two files
    // and does not merely fall back to the one present.
    fServices->write("app", "AudioBoot.lua", "cpp:proc('createBlock', 'Main', 'cTestGain', '', 'M_')");
    setProcessArguments({"appMode=Helper"});
    cTavrinAudioEngine& engine = boot("cpp:proc('createBlock', 'Helper', 'cTestGain', '', 'H_')",
                                      "AudioBootHelper.lua");
    // The arguments belong to the whole process; left in place, they would choose the script of
    // later boots too.
    setProcessArguments({});
    EXPECT_NE(container(engine.getRootBlock()).getBlock("Helper"), nullptr);
    // -1 means the ordinary script did not run at all, not even before the helper's.
    EXPECT_EQ(fModel->find("M_Gain"), -1);
}

TEST_F(AudioEngineBoot, AppModeWithSlashIsRejected)
{
    // A file that the unchecked mode ("AudioBoot/../user/x.lua") would name.
    fServices->write("app", "user/x.lua", "cpp:proc('createBlock', 'Evil', 'cTestGain', '', 'E_')");
    // The slashes and dots make the mode empty, which selects the plain script. Because the file
    // written above really exists, the absence of "E_Gain" cannot be put down to a failed load.
    setProcessArguments({"appMode=/../user/x"});
    cTavrinAudioEngine& engine = boot("cpp:proc('createBlock', 'Main', 'cTestGain', '', 'M_')");
    setProcessArguments({});
    EXPECT_NE(container(engine.getRootBlock()).getBlock("Main"), nullptr) << "the plain boot script runs instead";
    EXPECT_EQ(fModel->find("E_Gain"), -1);
}

TEST_F(AudioEngineBoot, LargestBusLayoutSizesTheRoot)
{
    // An engine booted earlier in the same process would already have filled the cache, and the
    // file written below would have no effect.
    if (!QVR::Test::runningAlone())
        GTEST_SKIP() << "needs a process of its own: the bus layouts are cached per process";
    // Two layouts: stereo in and out, then up to four inputs with stereo out. Each direction takes
    // its own largest count, so inputs give max(2, 4) = 4 and outputs max(2, 2) = 2.
    fServices->write("app", "BusesLayout.lua",
                     "return { { [\"in\"] = { {\"In\", \"stereo\", true, false} }, out = { {\"Out\", \"stereo\", true, "
                     "false} } },\n"
                     "         { [\"in\"] = { {\"Quad\", \"1-4\", true, false} }, out = { {\"Out\", \"stereo\", true, "
                     "false} } } }\n");
    cTavrinAudioEngine& engine = boot("");
    EXPECT_EQ(dynamic_cast<Block::abcBlock&>(*engine.getRootBlock()).getArgs().fConfig, "in,4,out,2");
    EXPECT_EQ(dynamic_cast<Block::abcBlock&>(*engine.getAudioInBlock()).getArgs().fConfig, "4");
    EXPECT_EQ(value("NumInChannels"), 4.0f);
}

TEST_F(AudioEngineBoot, FactoryMakesTheBlockTypesOfEveryLibrary)
{
    cTavrinAudioEngine& engine = boot("");
    // A pointer cast gives null for another factory class, which the next line turns into a clean
    // failure.
    auto* factory = dynamic_cast<Block::cBlockFactory*>(engine.getBlockFactory().get());
    ASSERT_NE(factory, nullptr);
    const std::vector<std::string> types = factory->getRegisteredTypes();
    // One type of each library that registers its own.
    for (const char* name :
         {"cGain", "cPlugChain", "cAudioRecorder", "cBasicSampler", "cLuaMidiProcessor", "cTransientTrig", "cPWSampler"})
        EXPECT_NE(std::find(types.begin(), types.end(), name), types.end()) << name;
}
