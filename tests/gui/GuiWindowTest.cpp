// The window's construction order, its Model values, the start files and GUIBoot, sizes, open and
// close, destruction, the trace texts and the callback context.

#include "GuiTestSupport.h"

#include "platform/audio/BlockFactory.h"
#include "platform/os/SharedMemory.h"
#include "tavrin/gui/window/ScriptErrorReport.h"
#include "tavrin/gui/ipc/WindowIpcData.h"
#include "tavrin/interfaces/TavrinInstanceInterface.h"
#include "tavrin/resources/ApplicationShell.h"

#include <unistd.h>

using namespace GuiTest;

namespace
{
    class GuiWindow : public cGuiWindowTest
    {
    };

}

TEST_F(GuiWindow, BootsBaseSystemThenStartFilesThenGUIBootAndKeepsDeclaredValues)
{
    writeApp("Init/one.luaInit", "bootOrder = bootOrder .. ',one'");
    writeApp("Init/two.luaInit", "bootOrder = bootOrder .. ',two'");
    writeApp("GUIBoot.lua",
             "bootOrder = bootOrder .. ',GUIBoot'\n"
             "cpp:create('PlugWidth', 640)\n"
             "function openWindow() bootOrder = bootOrder .. ',open' end\n");
    // Declared before the window, as "Params.csv" would: the window's defaults must not win.
    fStore->setFloat(fStore->declare("NumDrawingPasses", Model::kKindFloat), 5.0f);

    QVR::Test::cCapturedLog log;
    cLuaGGUIWindow& window = makeWindow();

    EXPECT_EQ(luaValue("return bootOrder").asString(), "base,one,two,GUIBoot");
    EXPECT_TRUE(window.isGUIBootFound());
    EXPECT_FALSE(log.contains("No GUIBoot found!"));
    EXPECT_FLOAT_EQ(floatOf("NumDrawingPasses"), 5.0f);
    EXPECT_FLOAT_EQ(floatOf("PlugWidth"), 640.0f);
    EXPECT_FLOAT_EQ(floatOf("MouseWheelReverse"), 1.0f);
    EXPECT_FLOAT_EQ(floatOf("FlushIdleObserverEnable"), 1.0f);
    EXPECT_FLOAT_EQ(floatOf("SampleRate"), 44100.0f);
    EXPECT_FLOAT_EQ(floatOf("MeasuredDrawTimeHistory.SizeMax"), 128.0f);
    EXPECT_EQ(stringOf("MainBackground"), "gen_back.tga");
    EXPECT_EQ(stringOf("DefaultFont"), "gen_font9");
    // No bitmap procedure yet: the background stays unloaded.
    EXPECT_EQ(window.getMainBackgroundBitmap(), -1);
}

TEST_F(GuiWindow, LuaInitFailureIsolated)
{
    writeApp("Init/a1.luaInit", "cpp:create('FirstRan', 1)");
    writeApp("Init/a2.luaInit", "error('second file broken')");
    writeApp("Init/a3.luaInit", "cpp:create('ThirdRan', 1)");
    writeApp("GUIBoot.lua", "");

    QVR::Test::cCapturedLog log;
    makeWindow();

    int reports = 0;
    for (const std::string& line : log.lines())
        if (line.find("cLuaGGUIWindow init caught exception: ") != std::string::npos)
        {
            ++reports;
            EXPECT_NE(line.find("a2.luaInit  "), std::string::npos) << line;
            EXPECT_NE(line.find("second file broken"), std::string::npos) << line;
        }
    EXPECT_EQ(reports, 1);
    EXPECT_FLOAT_EQ(floatOf("FirstRan"), 1.0f);
    EXPECT_FLOAT_EQ(floatOf("ThirdRan"), 1.0f);
}

TEST_F(GuiWindow, MissingGUIBootAlertsOnceAndTheTickStillRunsTheScripts)
{
    writeApp("Init/idle.luaInit", "ticks = 0\nfunction idle() ticks = ticks + 1 end");
    QVR::Test::cCapturedLog log;
    cLuaGGUIWindow& window = makeWindow();
    EXPECT_FALSE(window.isGUIBootFound());

    int alerts = 0;
    for (const std::string& line : log.lines())
        if (line.find("No GUIBoot found!") != std::string::npos)
            ++alerts;
    EXPECT_EQ(alerts, 1);
    window.idle();
    window.idle();
    EXPECT_EQ(luaValue("return ticks").asNumber(), 2.0);
}

TEST_F(GuiWindow, GUIBootErrorIsReportedAndConstructionGoesOn)
{
    writeApp("GUIBoot.lua", "error('boot broken')");
    QVR::Test::cCapturedLog log;
    makeWindow();
    EXPECT_TRUE(log.contains("cLuaGGUIWindow GUIBoot.lua init caught exception: "));
    EXPECT_FALSE(log.contains("No GUIBoot found!"));
    EXPECT_FLOAT_EQ(floatOf("PlugHeight"), 0.0f);  // bound after GUIBoot all the same
}

TEST_F(GuiWindow, ApplySizeRebuildsTheCanvasOnlyWhenAskedOrChanged)
{
    writeApp("GUIBoot.lua", "");
    cLuaGGUIWindow& window = makeWindow();
    window.setSize(800, 600);

    window.applySize(true, false);
    EXPECT_EQ(window.getCanvas().getPixelWidth(), 1600);
    EXPECT_EQ(window.getCanvas().getPixelHeight(), 1200);
    EXPECT_FLOAT_EQ(window.getCanvas().getScale(), 2.0f);
    EXPECT_FLOAT_EQ(floatOf("TavrinRetina"), 1.0f);
    ASSERT_EQ(window.getNewDirtyRects().size(), 1u);
    EXPECT_EQ(window.getNewDirtyRects()[0], (cGUIRect{0, 0, 800, 600}));

    cRecordingHostGUI host;
    window.open(nullptr, &host);  // the marked rectangle now waits for its paint
    ASSERT_EQ(window.getDirtyRects().size(), 1u);
    EXPECT_TRUE(window.getNewDirtyRects().empty());
    window.applySize(true, false);  // nothing changed: the lists stay
    EXPECT_EQ(window.getDirtyRects().size(), 1u);
    EXPECT_TRUE(window.getNewDirtyRects().empty());
    window.applySize(true, true);  // forced: rebuilt, the whole window marked again
    EXPECT_TRUE(window.getDirtyRects().empty());
    EXPECT_EQ(window.getNewDirtyRects().size(), 1u);
    window.close();
    window.setSize(800, 600);

    window.applySize(false, false);
    EXPECT_EQ(window.getCanvas().getPixelWidth(), 800);
    EXPECT_FLOAT_EQ(floatOf("TavrinRetina"), 0.0f);
}

TEST_F(GuiWindow, CloseThenOpenAttachesAgainAndRebuildsTheCanvas)
{
    writeApp("GUIBoot.lua", "calls = ''\n"
                            "function openWindow() calls = calls .. 'open,' end\n"
                            "function closeWindow() calls = calls .. 'close,' end\n");
    cLuaGGUIWindow& window = makeWindow();
    cChangeRecorder isOpen(fStore, fStore->find("GuiWindowIsOpen"));
    cRecordingHostGUI host;
    window.setSize(100, 50);
    window.applySize(false, false);

    window.open(nullptr, &host);
    ASSERT_EQ(host.fRepaints.size(), 1u);  // the rectangle the first applySize invalidated
    EXPECT_EQ(host.fRepaints[0], (cGUIRect{0, 0, 100, 50}));
    window.close();
    EXPECT_EQ(window.getWidth(), 0);
    EXPECT_EQ(window.getCanvas().getBitmap(), nullptr);
    window.open(nullptr, &host);
    EXPECT_EQ(isOpen.floats(), (std::vector<float>{1.0f, 0.0f, 1.0f}));
    EXPECT_EQ(luaValue("return calls").asString(), "open,close,open,");
    window.applySize(false, false);  // the next paint's size check rebuilds it
    EXPECT_EQ(window.getCanvas().getPixelWidth(), 100);
    window.close();
}

TEST_F(GuiWindow, DestructionCallsCloseAppAndWaitsForRunningJobs)
{
    writeApp("GUIBoot.lua", "function closeApp() cpp:create('ClosedApp', 1) end");
    makeWindow();
    // An hour's delay: however slow the machine, the job still runs when the window goes.
    lua("cpp:proc({proc = 'testProc', async = true, modelPrefix = 'Slow'}, 3600000, 'SlowResult', 'done')");
    ASSERT_TRUE(QVR::Test::waitFor([&] { return floatOf("SlowStatus") == 0.5f; }));
    fWindow.reset();
    EXPECT_FLOAT_EQ(floatOf("ClosedApp"), 1.0f);
    // The job was running when the window went; it was asked to stop and waited for.
    EXPECT_FLOAT_EQ(floatOf("SlowStatus"), 2.0f);
    EXPECT_EQ(fStore->find("SlowResult"), -1);  // the work after its delay was not done
}

TEST_F(GuiWindow, DestructorRemovesSessionBlocks)
{
    // The session id is unique to the run: blocks live in the machine-wide shared-memory namespace.
    const std::string session = "abc" + std::to_string(::getpid());
    const std::string sessionBlocks[] = {session + "_state", "x-" + session};
    const std::string kept = "shared" + std::to_string(::getpid());
    Model::findOrCreateString(fStore, "SessionUUID", session.c_str(), false);
    makeWindow();
    for (const std::string& name : {sessionBlocks[0], sessionBlocks[1], kept})
        ASSERT_NE(fWindow->getIpc().getOrCreateSharedMemoryData(name, 20000), nullptr);
    fWindow.reset();
    for (const std::string& name : sessionBlocks)
        EXPECT_FALSE(std::filesystem::exists(QVR::OS::cSharedMemoryObject::pathOf(name))) << name;
    EXPECT_TRUE(std::filesystem::exists(QVR::OS::cSharedMemoryObject::pathOf(kept)));
    EXPECT_TRUE(QVR::OS::cSharedMemoryObject::remove(kept));
}

TEST_F(GuiWindow, TraceTextsShowTheLastTwelveLinesNewestFirst)
{
    writeApp("GUIBoot.lua", "");
    cLuaGGUIWindow& window = makeWindow();
    for (int i = 1; i <= 13; ++i)
        storeTraceLine(("line " + std::to_string(i)).c_str());
    window.idle();
    EXPECT_EQ(stringOf("traceText1"), "line 13");
    EXPECT_EQ(stringOf("traceText12"), "line 2");

    // No new line: the texts are not written again.
    fStore->setString(fStore->find("traceText1"), "kept", -1);
    window.idle();
    EXPECT_EQ(stringOf("traceText1"), "kept");

    storeTraceLine(std::string(5000, 'x').c_str());
    storeTraceLine("a\r\nb");
    window.idle();
    EXPECT_EQ(stringOf("traceText1"), "a");
    EXPECT_EQ(stringOf("traceText2"), std::string(4095, 'x'));
    EXPECT_EQ(stringOf("traceText3"), "line 13");
}

TEST_F(GuiWindow, TheTickRunsInsideTheCallbackContext)
{
    writeApp("GUIBoot.lua", "function idle() seen = fastModelGet(cpp:nameToId('TavrinCallbackContext')) end");
    cLuaGGUIWindow& window = makeWindow();
    fStore->setString(fStore->find("TavrinCallbackContext"), "T", -1);
    window.idle();
    EXPECT_EQ(std::string(luaValue("return seen").asString().c_str()), "T:idle");
    EXPECT_EQ(stringOf("TavrinCallbackContext"), "T");
}

TEST_F(GuiWindow, AWindowWhoseConstructionFailedIsStillMadeAndTicks)
{
    setTavrinGlobalsFactory(nullptr);  // no services object: the Lua state cannot be made
    QVR::Test::cCapturedLog log;
    cLuaGGUIWindow& window = makeWindow();
    EXPECT_TRUE(log.contains("cLuaGGUIWindow cLuaGGUIWindow caught exception: "));
    EXPECT_EQ(window.getLua(), nullptr);
    window.idle();
    EXPECT_EQ(window.flush(), 0);
    EXPECT_EQ(window.getProcs().size(), 232u);  // the table was filled before the failure
}

TEST_F(GuiWindow, ScriptsBuildTheNextAudioRootInAContainerFromTheInstancesFactory)
{
    struct cInstance : iTavrinInstance
    {
        PlugWrap::iHost* getRealHost() override { return nullptr; }
        void beginEditAutomationParam(uint32_t) override {}
        void setEditAutomationParam(uint32_t, float) override {}
        void endEditAutomationParam(uint32_t) override {}
        void pushAutomationToHost() override {}
        std::string getWrapperType() override { return "Standalone"; }
        std::shared_ptr<Block::iBlockFactory> getBlockFactory() override { return fFactory; }
        void setOfflineRendering(bool) override {}
        iAudioEngine* getAudioEngine() override { return nullptr; }
        std::shared_ptr<Block::iBlockFactory> fFactory = Block::makeBlockFactory();
    } instance;
    writeApp("GUIBoot.lua", "");
    writeApp("BusesLayout.lua", "return { { [\"in\"] = { {\"Main In\", \"stereo\", true, false} },\n"
                                "    out = { {\"Main Out\", \"stereo\", true, false} } } }");
    fWindow = std::make_shared<cLuaGGUIWindow>(&instance, fStore, Model::tObserverHandle(), Model::tObserverHandle(),
                                               nullptr);
    ASSERT_TRUE(fWindow->getNextAudioRoot());
    EXPECT_EQ(fWindow->getNextAudioRoot()->getType(), "cContainer");
    EXPECT_EQ(fWindow->getNextAudioRoot()->getPath(), "Root");
    fWindow.reset();
}

TEST_F(GuiWindow, DestructionWaitsInRoundsForAJobThatIgnoresItsStopSignal)
{
    writeApp("GUIBoot.lua", "");
    makeWindow();
    // The job's report is held (on its pool thread, by a direct listener) until the first round
    // has given up waiting: the job keeps running past it.
    QVR::Test::cCapturedLog log;
    Model::findOrCreateFloat(fStore, "DeafItemProgress", 0.0f, false);
    cHeldWrite held(fStore, fStore->find("DeafItemProgress"),
                    [&] { return log.contains("Not all thread pool jobs finished after 1000 ms, trying again"); });
    lua("cpp:proc({proc = 'testProc', async = true, modelPrefix = 'Deaf'}, -1, 'DeafOut', 'x')");
    ASSERT_TRUE(QVR::Test::waitFor([&] { return held.entered(); }));
    fWindow.reset();
    // Released after the first round, the job ends in the next one, or later on a loaded machine.
    int rounds = 0;
    for (const std::string& line : log.lines())
        if (line.find("Not all thread pool jobs finished after 1000 ms, trying again") != std::string::npos)
            ++rounds;
    EXPECT_GE(rounds, 1);
    EXPECT_FLOAT_EQ(floatOf("DeafStatus"), 2.0f);  // it stopped at its progress report, then was freed
}

namespace
{
    int gQuitCode = -1;
    void recordQuit(int32_t iCode) { gQuitCode = iCode; }
}

TEST(ScriptErrorReport, OnlyTheCloudSyncProductQuits)
{
    QVR::OS::setEnvironmentVariable("QVR_ALERT", "log");
    const tQuitApplicationHandler previous = setQuitApplicationHandler(&recordQuit);
    const struct
    {
        const char* fProduct;
        bool fQuits;
    } cases[] = {{"QVR Cloud Sync", true}, {"QVR Cloud Sync Pro", true}, {"My QVR Cloud Sync", false},
                 {"QVR Online Installer", false}};
    for (const auto& c : cases)
    {
        gQuitCode = -1;
        QVR::GUI::reportScriptError("script broke", c.fProduct);
        EXPECT_EQ(gQuitCode, c.fQuits ? 0 : -1) << c.fProduct;
    }
    setQuitApplicationHandler(previous);
}

// Every entry opens counted scopes that want objects of their own: once the scripts have filled the
// store, the boot reports its failure, and after it the window ticks, takes input and goes without a
// throw and without another alert.
TEST_F(GuiWindow, AStoreTheScriptsFillFailsTheBootAndTheWindowLivesOnAndGoes)
{
    writeApp("GUIBoot.lua", "for i = 1, 100000 do cpp:create('Filler' .. i, 0) end");
    QVR::Test::cCapturedLog log;
    cLuaGGUIWindow& window = makeWindow();
    ASSERT_EQ(fStore->getNumObjects(), fStore->getMaxObjects());
    EXPECT_TRUE(log.contains("GUIBoot.lua init caught exception: handled: Error found when calling 'create': Max nr "
                             "of model objects exceeded"))
        << log.text();
    log.clear();
    EXPECT_NO_THROW({
        window.idle();
        window.idle();
        window.mouseMove(3.0f, 4.0f);
        window.keyEvent(0, "a");
        window.flush();
        fWindow.reset();
    });
    EXPECT_FALSE(log.contains("caught exception")) << log.text();
    EXPECT_FALSE(log.contains("A serious error occurred")) << log.text();
}
