// The engine instance booted from a temporary app domain with the real services object and Lua.

#include "EngineInstanceTestSupport.h"

#include "tavrin/archives/ScanForResources.h"
#include "tavrin/gui/trace/TraceTextRing.h"
#include "tavrin/resources/ResourceIdentity.h"

#include <regex>

using namespace QVR::Test;

namespace
{
    // Both helpers look a value up by its store name through id(), so the tests call them after
    // boot().
    class InstanceBoot : public cEngineInstanceTest
    {
    protected:
        // Returns store ids, not names, so a member is checked by comparing it with id() of the
        // expected name.
        std::vector<int32_t> setMembers(const char* iSet)
        {
            std::vector<int32_t> ids;
            Model::readIntArray(store(), id(iSet), ids);
            return ids;
        }
        // The monitor test reads the filters and the saved file straight after this call, so it
        // relies on the instance having reacted by the time setString returns.
        void setText(const char* iName, const std::string& iText)
        {
            store()->setString(id(iName), iText.c_str(), -1);
        }
    };
}

TEST_F(InstanceBoot, PublishesItsValuesRunsTheBootScriptAndMakesEngineAndGUI)
{
    // The row for "TavrinIdleRate" is there to collide with the rate the boot computes itself.
    // "Gain" has an x in the last column and is the one row that becomes a host parameter, hence
    // the parameter count of 1 below.
    writeParams("PlugWidth,float,800,,,\r\n"
                "TavrinIdleRate,float,25,,,\r\n"
                "Gain,float,0.25,%,x,x\r\n");
    writeApp("Boot.lua", "cpp:create('BootMark', 7)");
    // The capture has to exist before boot(), since the boot text is among the lines searched
    // later.
    cCapturedLog log;
    cTavrinInstance& instance = boot();
    logText(eLogLevel_Error, "after boot");  // the boot text heads the next line written

    EXPECT_TRUE(fAlerts.texts().empty());
    EXPECT_EQ(7.0f, floatOf("BootMark"));

    // The id is 32 lowercase hex digits without dashes. In a fresh instance, with no state loaded,
    // the state's id is that same text.
    const std::string uuid = textOf("SessionUUID");
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{32}"))) << uuid;
    EXPECT_EQ(uuid, textOf("StateInstanceUUID"));
    EXPECT_TRUE(log.contains("SessionUUID: " + uuid));
    // A value the table declared keeps its value; the boot text shows the computed one.
    EXPECT_EQ(25.0f, floatOf("TavrinIdleRate"));
    EXPECT_TRUE(log.contains("TavrinIdleRate: 60"));
    EXPECT_TRUE(log.contains("Tavrin Boot"));

    EXPECT_EQ("linux", textOf("Platform"));
    EXPECT_EQ("Standalone", textOf("BinaryType"));
    EXPECT_EQ("Test Host", textOf("HostDescription"));
    EXPECT_EQ("No", textOf("IsHelperProcess"));
    EXPECT_EQ("", textOf("AppMode"));
    EXPECT_TRUE(std::regex_match(textOf("TavrinJuceVersion"), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    EXPECT_TRUE(std::regex_match(textOf("BinBuildDate"), std::regex("[0-9]{6}")));
    EXPECT_EQ(1.0f, floatOf("RELEASE_BUILD"));
    EXPECT_GT(floatOf("CPUCores"), 0.0f);
    // This test writes no user.csv, so the user id stays at -1 and the name is empty.
    // CachedUserComesFromTheInstallersUserCsv covers the case with the file.
    EXPECT_EQ(-1.0f, floatOf("UserId"));
    EXPECT_EQ("", textOf("UserForumNameCached"));
    EXPECT_EQ("{}", textOf("UnrecognizedStateParams"));
    EXPECT_EQ(0.0f, floatOf("SetStateCounter"));
    EXPECT_EQ(1.0f, floatOf("TavrinZoom"));
    EXPECT_GE(id("MeasuredProcessTimeHistory_128"), 0);

    const std::vector<int32_t> state = setMembers("Set_State");
    EXPECT_NE(std::find(state.begin(), state.end(), id("StateInstanceUUID")), state.end());
    EXPECT_NE(std::find(state.begin(), state.end(), id("StateProductName")), state.end());
    EXPECT_EQ(std::string(getPluginName()), textOf("StateProductName"));
    EXPECT_GE(id("StateProductName.meta"), 0);

    // fEngine and fGUI are probes shared with the fake engine and window, so the test can see how
    // often the instance initialised or opened them.
    EXPECT_EQ(1, fEngine->fInits.load());
    EXPECT_TRUE(fEngine->fHadDriveManager);
    EXPECT_EQ(1, fGUI->fWindows.load());
    EXPECT_EQ(static_cast<iTavrinInstance*>(&instance), fGUI->fInstance);
    EXPECT_EQ(1, instance.getParamCount());
    EXPECT_TRUE(instance.hasEditor());
    EXPECT_EQ(800, instance.getWidth());
    // The idle rate follows the 25 in the store, not the 60 in the boot text.
    EXPECT_EQ(25.0f, instance.getIdleRate());

    // One idle of the instance gives one GUI tick. The exact count also shows that the boot did
    // not tick the window.
    instance.idle();
    EXPECT_EQ(1, fGUI->fIdles.load());
}

TEST_F(InstanceBoot, StoreCapacityComesOnlyFromAWholeNumberInMaxModelObjects)
{
    // The text must be a number from its first to its last character: "20000" is taken, while the
    // same digits with a line break fall back to 10000, just as "lots" or a missing file do.
    const struct
    {
        const char* fFileText;  // null: no file
        int fCapacity;
    } cases[] = {{nullptr, 10000}, {"20000\n", 10000}, {"20000", 20000}, {"lots", 10000}};
    for (const auto& test : cases)
    {
        // Takes away the file of the previous case, which the null case depends on. In the first
        // round there is nothing to remove, and remove() then just returns false.
        std::filesystem::remove(fAppFolder + "MaxModelObjects.txt");
        if (test.fFileText)
            writeApp("MaxModelObjects.txt", test.fFileText);
        // The app folder has changed since the last boot in this process, so a cached scan of it
        // must not be used for the next boot.
        clearResourceScanCache();
        boot();
        EXPECT_EQ(test.fCapacity, store()->getMaxObjects()) << (test.fFileText ? test.fFileText : "no file");
        // The instance goes before the next round rewrites the folder, so no two cases share a
        // store.
        fInstance.reset();
    }
}

TEST_F(InstanceBoot, CachedUserComesFromTheInstallersUserCsv)
{
    // The file lies in the user domain of the installer's name, not in the user folder of the app
    // under test.
    const std::string userDomain = std::string(getOnlineInstallerName()) + "/user";
    // The quoted second field contains a comma. It has to arrive as one name, "Forum, Name", or
    // the mail address would shift to the wrong column.
    writeFile(domainFolder(userDomain.c_str()) + "user.csv", "4711,\"Forum, Name\",me@example.com\r\n");
    boot();
    EXPECT_EQ(4711.0f, floatOf("UserId"));
    EXPECT_EQ("Forum, Name", textOf("UserForumNameCached"));
    EXPECT_EQ("me@example.com", textOf("UserEmailCached"));
}

TEST_F(InstanceBoot, UserSettingsSwitchIdleRateAndBigDebug)
{
    // This file is empty, so its presence alone selects the rate of 30. The file for big debug has
    // content, and its line ending does no harm, unlike the one in MaxModelObjects.txt.
    writeUser("Settings/idlerate30.txt", "");
    writeUser("Settings/big_debug.txt", "1\r\n");
    boot();
    EXPECT_EQ(30.0f, floatOf("TavrinIdleRate"));
    EXPECT_EQ(1.0f, floatOf("BigDebug_Enable"));
    // Until a line is published, a trace text holds its own name.
    EXPECT_EQ("traceText12", textOf("traceText12"));
    // Log lines now go to the ring the GUI tick publishes as trace texts.
    logText(eLogLevel_Error, "a line for the trace texts");
    EXPECT_NE(std::string::npos, QVR::TraceText::lineAt(QVR::TraceText::gTraceTextSequence.load())
                                     .find("a line for the trace texts"));
    // The log callback outlives the instance, so it is taken out here; otherwise the log lines of
    // later tests would still go to the ring.
    setLogCallback(nullptr, nullptr);
}

TEST_F(InstanceBoot, TheAppsDontTraceFileIsCopiedForTheUserOnce)
{
    // On the first boot the user has no such file and gets the app's "quiet". Before the second
    // boot the user's copy says "mine" while the app's still says "quiet", so an overwrite would
    // show.
    writeApp("dont_trace.txt", "quiet");
    boot();
    EXPECT_EQ("quiet", readWholeFile(fUserFolder + "Settings/dont_trace.txt"));
    fInstance.reset();
    writeUser("Settings/dont_trace.txt", "mine");
    boot();
    EXPECT_EQ("mine", readWholeFile(fUserFolder + "Settings/dont_trace.txt"));
}

TEST_F(InstanceBoot, WritingRebootAsksTheHostAndReturnsToZero)
{
    boot();
    // The value is passed on to the host as the kind of reboot and is back at zero when the write
    // returns. The fake host just records the call, so the same instance can still be read
    // afterwards.
    setFloat("reboot", 2.0f);
    EXPECT_EQ(std::vector<std::string>{"reboot 2"}, fHost.calls());
    EXPECT_EQ(0.0f, floatOf("reboot"));
}

TEST_F(InstanceBoot, ModelTraceMonitorSetsTheFiltersAndIsSaved)
{
    writeParams("Gain,float,0,%,,\r\nOther,float,0,,,\r\nThird,float,0,,,\r\n");
    // Names are separated by a bar. The file has to be there before boot(), which sets the filters
    // from it; "Third" is left out to show that unlisted values stay unmonitored.
    writeUser("Settings/model_trace_monitor.txt", "Gain|Other");
    boot();
    EXPECT_TRUE(store()->isMonitored(id("Gain")));
    EXPECT_TRUE(store()->isMonitored(id("Other")));
    EXPECT_FALSE(store()->isMonitored(id("Third")));

    // A star covers all three names, including the one not listed before. The file then holds
    // exactly the text written, with no line break added.
    setText("model_trace_monitor", "*");
    EXPECT_TRUE(store()->isMonitored(id("Third")));
    EXPECT_EQ("*", readWholeFile(fUserFolder + "Settings/model_trace_monitor.txt"));

    // An empty text switches the monitoring off and empties the saved file, so the next boot does
    // not bring the old filters back.
    setText("model_trace_monitor", "");
    EXPECT_FALSE(store()->isMonitored(id("Gain")));
    EXPECT_EQ("", readWholeFile(fUserFolder + "Settings/model_trace_monitor.txt"));
}

TEST_F(InstanceBoot, ProceduresAnswerDomainPathsAndRefuseTheRest)
{
    cTavrinInstance& instance = boot();
    Lua::LuaValueList results;
    // The argument list starts with the procedure's own name, so the first real argument is at
    // index 1. A list with just one entry therefore means a call without arguments.
    instance.proc("getDomainPath", {Lua::LuaValue("getDomainPath"), Lua::LuaValue("app")}, results);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(fAppFolder, results[0].asString());

    const struct
    {
        const char* fName;
        Lua::LuaValueList fArguments;
        const char* fError;
    } refusals[] = {
        {"getDomainPath", {Lua::LuaValue("getDomainPath")}, "getDomainPath() Bad parameters!"},
        {"nope", {Lua::LuaValue("nope")}, "No such proc (in instance): nope"},
        // The domains come as a table of names.
        {"scanAndManageSamples", {Lua::LuaValue("scanAndManageSamples")}, "scanAndManageSamples() Bad parameters!"},
        {"scanAndManageSamples", {Lua::LuaValue("scanAndManageSamples"), Lua::LuaValue("app")},
         "scanAndManageSamples() Bad parameters!"},
    };
    for (const auto& test : refusals)
    {
        // The successful call above left a path in the list. Clearing it lets the last check show
        // that a refused call adds no result.
        results.clear();
        try
        {
            instance.proc(test.fName, test.fArguments, results);
            // Reached when the call returns normally. It records the failure without leaving the
            // loop, so the remaining refusals are still tried.
            ADD_FAILURE() << test.fName << " did not throw";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(test.fError, error.what());
        }
        EXPECT_TRUE(results.empty());
    }
}

TEST_F(InstanceBoot, AFailingStepShowsOneAlertAndTheInstanceLivesOn)
{
    // The first case fails at the window. The second fails at a host parameter that has neither a
    // style nor a "meta" text to build its readout from.
    const struct
    {
        const char* fRows;
        bool fGUIThrows;
        const char* fReason;
    } cases[] = {
        {"", true, "no window today"},
        {"Bare,float,0,,,x\r\n", false, "Automation parameter has no readout spec: Bare"},
    };
    for (const auto& test : cases)
    {
        writeParams(test.fRows);
        clearResourceScanCache();
        fGUI->fThrowInCreateWindow = test.fGUIThrows;
        // Alerts and idle ticks add up over both cases, so each case compares with the count from
        // before its boot.
        const size_t alertsBefore = fAlerts.texts().size();
        const int idlesBefore = fGUI->fIdles.load();
        // The exception is caught inside the boot and turned into the alert, so boot() still hands
        // back an instance that can be called.
        cTavrinInstance& instance = boot();

        const std::vector<std::string> alerts = fAlerts.texts();
        ASSERT_EQ(alertsBefore + 1, alerts.size()) << test.fReason;
        EXPECT_NE(std::string::npos,
                  alerts.back().find(std::string("cTavrinInstance::doBoot() FAILED! exception: ") + test.fReason));
        // The later steps are missing; everything still answers.
        EXPECT_EQ(0, instance.getParamCount());
        EXPECT_STREQ("", instance.getParamName(0));
        EXPECT_EQ(nullptr, instance.createEditor(nullptr));
        instance.idle();
        // One channel of 64 frames, matching the counts given to prepare and process, so the calls
        // stay inside the buffer.
        float samples[64] = {};
        float* channels[] = {samples};
        instance.prepare(1, 1, 44100.0f, 64, false);
        instance.process(64, channels, 1, 1, 0, nullptr);
        fInstance.reset();
        if (test.fGUIThrows)
        {
            EXPECT_EQ(idlesBefore, fGUI->fIdles.load());  // no window, no GUI ticks
        // Runs after the first case and lifts the muting of alerts, so that the second case's
        // alert can be counted too.
        QVR::resetAlertMutedForTesting();
        }
    }
}

// The GUI scripts fill the store to its last object and the boot then fails where it declares its
// next value: that is its one alert. The instance with its real window goes on ticking and goes without a
// throw or another alert, although every counted entry (the window's destructor among them) wants
// a new object.
TEST_F(InstanceBoot, AStoreFilledDuringTheBootFailsItWithOneAlertAndTheInstanceLivesOnAndGoes)
{
    auto engineProbe = fEngine;
    // The empty second creator leaves the instance to make its real window, while the engine stays
    // a fake.
    setEngineCreators(cEngineCreators{
        [engineProbe] { return std::unique_ptr<iAudioEngine>(new cFakeAudioEngine(engineProbe)); }, {}});
    // A small store fills quickly. The script's loop limit lies far above 1500, so the loop ends
    // at the failing create, and pcall swallows that error: the script itself succeeds and a later
    // boot step is the one that fails.
    writeApp("MaxModelObjects.txt", "1500");
    writeApp("GUIBoot.lua", "for i = 1, 100000 do\n"
                            "  if not pcall(function() cpp:create('Filler' .. i, 0) end) then break end\n"
                            "end");
    cTavrinInstance& instance = boot();
    // The rest of the test means something only with a store that is full to the last object.
    ASSERT_EQ(store()->getNumObjects(), store()->getMaxObjects());
    const std::vector<std::string> bootAlerts = fAlerts.texts();
    ASSERT_EQ(1u, bootAlerts.size());
    EXPECT_NE(std::string::npos,
              bootAlerts.back().find("cTavrinInstance::doBoot() FAILED! exception: Max nr of model objects exceeded"))
        << bootAlerts.back();
    // The reset belongs inside the block because going away is part of what is tested. The
    // reference is dead after it.
    EXPECT_NO_THROW({
        instance.idle();
        instance.idle();
        instance.getParamCount();
        fInstance.reset();
    });
    EXPECT_EQ(bootAlerts.size(), fAlerts.texts().size()) << fAlerts.texts().back();
}
