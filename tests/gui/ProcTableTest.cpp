// The procedure table: its names in registration order with their job flags, dispatch, the answers
// of unknown names and of procedures whose handlers are not built, and the argument readers.

#include "GuiTestSupport.h"

#include "tavrin/gui/procs/ProcArgs.h"
#include "tavrin/lua/LuaErrors.h"

#include <sstream>

using namespace GuiTest;
using Lua::LuaValue;

namespace
{
    // SetUp() writes an empty boot script but builds no window, so each test calls makeWindow()
    // itself before it uses errorOf() or lua(). With an empty script, the globals that a test
    // needs, such as idle(), come from the test.
    class ProcTable : public cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("GUIBoot.lua", "");
        }

        // Calls a procedure straight from C++ and turns its exception into text. The name goes in
        // at index 0 because procedures find their own arguments from index 1 on. The list is
        // taken by value, so the insertion leaves the caller's list alone.
        std::string errorOf(const std::string& iName, Lua::LuaValueList iArguments = {})
        {
            iArguments.insert(iArguments.begin(), LuaValue(iName));
            Lua::LuaValueList results;
            try
            {
                fWindow->proc(iName, iArguments, results);
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            // A marker that differs from the expected messages, so a call that wrongly succeeds
            // shows up as a plain text mismatch.
            return "(no error)";
        }
    };

    // Every procedure in registration order; a '*' marks the job flag.
    const char* const kProcedures =
        "runProc runProcHandle idle create* get* set* getInt* setInt* scaleValue scaleAndFormatValue "
        "beginEditAutomationParam setEditAutomationParam endEditAutomationParam setMouseCursorType "
        "wantRepaint loadFont getTextExtent* createBitmapBuffer deleteBitmapBuffer drawToBitmapBuffer "
        "isBitmapBufferValid loadBitmap getBitmapSize getBitmapFrameCount getNearestStatePoint "
        "createBitmapFromWav createTextEditor grabKeyboardFocus getTextFromClipboard sRGB_to_OkHSL "
        "sRGB_to_OkHSV OkHSL_to_sRGB OkHSV_to_sRGB updateSavedLiveWaveformData updateSavedStaticWaveformData "
        "savedWaveformDataExists saveWaveformDataToFile loadWaveformDataFromFile "
        "saveWaveformDataToSharedMemory loadWaveformDataFromSharedMemory createWebBrowser openWebBrowser "
        "closeWebBrowser goToURL getWebBrowserContent runTsne* runTsneDump* scanAndManageSamples "
        "setFloatArrayFromLuaTable spliceLoop compareWavFiles getWaveFileInfo loadWavFile trimWavFile "
        "getWavLength getWavRate getWavPeaks mixWavFiles getSampleParent swapWavData createBlock connect "
        "swapAudioRoot setOfflineRendering drainOfflinePort* getOrCreateSharedMemory getSharedMemory "
        "setSharedMemory clearSharedMemory createNamedPipe disconnectNamedPipe sendToNamedPipe* "
        "receiveMessage loadCredentials saveCredentials* removeCredentials* chooseFolder chooseFile "
        "checkPermissionsRecursive setPermissionsRecursive* execute* runSubprocess* CreateLuaThread "
        "broadcastMessage getCommandLineArgs getCommandLineArgsAsString quit* getVersion getMSTime "
        "getTimeString getDateString getDomainPath setDomainPath* overrideSystemPath* getSystemPath "
        "getFreeDiskSpace isFolder isFolderEmpty getState setState setMidiBeatAsWhitelisted "
        "exportMidiDbToMidiFiles performExternalDragDropOfFiles getSystemStats lockMutex tryLockMutex "
        "unlockMutex lockResource unlockResource isResourceLocked createResourceMonitor killResourceMonitor "
        "addMonitoredResources removeMonitoredResources updateMonitoredResources startResourceMonitoring "
        "stopResourceMonitoring isResourceMonitorOnline getResourceMonitorNotifications* "
        "getResourceModifiedCTime setPreventSleep parseBeatCsvs refreshBeatsCsv dumpMidiDbtoFile addBeatToDB "
        "removeBeatFromDB removeBeatsWithLibraryFromDB analyzeTextMidi getBeatIdFromFileName "
        "getBeatIdFromGroupAndVariant getBeatFromDB getMidiProductInfo doBeatsDBQuery getBeatVariants "
        "getBeatMainVariant getBeatFileName setBeatIsFavorite getBeatsDBCategories getBeatsDBTimeSigns "
        "getBeatLibraries createMidiFilterMap setTrigPresetMidi filterMapMidiFile processMidiFile "
        "saveMidiFileFromEvents setMidiFile saveMidiFile loadMidiFile loadMidiFileToHex loadDbMidiToHex "
        "setTextMidiFile saveMidiFileFromHex setDbMidiFile getPresetMidiBeatId sendMidiEvent "
        "getNumberOfPlugInstances mergeMidiOfAllPlugInstances setRecordedMidiEventsFromMidiText "
        "setInAllInstances getFromAllInstances setKeyTrig saveWaveFileFromAudioRecorder "
        "getWavePointsFromAudioRecorder scaleWaveFormDrawer httpRequest* loadPreset savePreset "
        "getPixelDataSize dumpState purgeResources haloshare getTextResourceInCloud saveTextResourceInCloud "
        "copyResource exportSampleResource unicodeNormalized createSQLiteDomain makeDomainBuffered "
        "setCategoryColor setGridSettings setSampleDatabaseColumns loadSampleDatabase* "
        "setSampleDatabaseFilter* getSampleSimilarityList* getSampleCoordinates* setSpaceRect* "
        "findSpliceFolders* findRiffvaultFolders* analyticsInitialize analyticsShutDown analyticsGuiStart "
        "analyticsGuiEnd analyticsParameterChanged smartClustering* smartCategorize* smartDenoise* "
        "beatVariation* beatDecode* getBeatVariationModelInfo* curlCreateHandle curlSetOption curlPerform* "
        "getResourceHashSha256* lockCursor unlockCursor websocketConnect websocketDisconnect websocketSend "
        "websocketGetEvent getResourceHash* downloadResource* downloadResourceToText* downloadCounterReset "
        "updateDownloadProgressParams getDownloadProgress* resetDownloadProgress* installResource* removeResource* "
        "isAnyInstallProductRunning isMainAppRunning getInstallLockId makeValidUTF8 getUTF8Length "
        "setPriority getHash pushAutomationToHost getWrapperType setGeneralErrorMessage startBigDebugTracing "
        "getHostDescription testProc* testStoppingProc* ";
}

// A new procedure has to be entered in kProcedures at its place in the registration order, with a
// '*' if it may run as a job. The total of 232 changes with it, and so does the 44 if it carries
// the flag.
TEST_F(ProcTable, RegistrationOrderAndJobFlags)
{
    cLuaGGUIWindow& window = makeWindow();
    std::istringstream words(kProcedures);
    std::vector<std::string> names;
    std::vector<int> flags;
    // Extraction splits at white space, so each piece of the long literal must end with a space.
    // Otherwise the last name of one piece would join the first name of the next. The words it
    // yields are not empty, which makes back() valid.
    for (std::string word; words >> word;)
    {
        // "create*" becomes the name "create" with flag 1, and "idle" keeps its name with flag 0.
        const bool job = word.back() == '*';
        names.push_back(job ? word.substr(0, word.size() - 1) : word);
        flags.push_back(job ? 1 : 0);
    }
    // Checked first, so a slip in the list itself stops the test before it is compared with the
    // window's table.
    ASSERT_EQ(names.size(), 232u);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 1), 44);
    // Compares the whole sequence, so two swapped names fail even though the set of names is the
    // same. The flags are then looked up by name, and the failing name is printed.
    EXPECT_EQ(window.getProcRegistrationOrder(), names);
    ASSERT_EQ(window.getProcs().size(), 232u);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(window.getProcs().at(names[i]).fAsync, flags[i]) << names[i];
}

TEST_F(ProcTable, UnknownNamesAndProceduresNotBuiltAnswerClearly)
{
    makeWindow();
    EXPECT_EQ(errorOf("noSuchThing"), "No such proc: noSuchThing");
    EXPECT_EQ(errorOf("Create"), "No such proc: Create");  // names are case-sensitive
    // What a procedure answers until its handler is built (fewer are left unbuilt each time one lands).
    Lua::LuaValueList notBuiltResults;
    try
    {
        // The handler is made directly instead of being called through the table, so this check
        // stays valid when runTsneDump gets a real handler. The name passed in is simply the text
        // put before ": not implemented".
        QVR::GUI::makeNotBuiltHandler("runTsneDump")({}, notBuiltResults);
        // Reached when the handler returns normally. Without it, a handler that did nothing would
        // pass unnoticed.
        ADD_FAILURE() << "no exception";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "runTsneDump: not implemented");
    }

    // Through the script object, the text reaches the calling script.
    const Lua::LuaValueList results = lua("return pcall(cpp.proc, cpp, 'nope')");
    // pcall returns false and the error, so both entries must exist before they are indexed. The
    // message is searched for the text instead of compared whole, which leaves room for anything
    // Lua or the binding puts around it.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].asBoolean());
    EXPECT_NE(results[1].asString().find("No such proc: nope"), std::string::npos) << results[1].asString();
}

TEST_F(ProcTable, SharedEmptyHandlersAndSurplusArguments)
{
    makeWindow();
    // Both names must take arguments of any number and kind, here a number, a string, a table and
    // a boolean, without an error and without a result.
    for (const char* name : {"setMidiBeatAsWhitelisted", "exportMidiDbToMidiFiles"})
    {
        const Lua::LuaValueList results = lua(std::string("return cpp:proc('") + name + "', 1, 'x', {}, true)");
        EXPECT_TRUE(results.empty()) << name;
    }
    // The idle procedure calls the script's global function of that name, so the counter shows
    // that it ran exactly once and that the surplus arguments did no harm.
    lua("ticks = 0 function idle() ticks = ticks + 1 end");
    lua("cpp:proc('idle', 'surplus', 2, 3)");
    EXPECT_EQ(luaValue("return ticks").asNumber(), 1.0);
}

TEST_F(ProcTable, MissingArgumentsReadAsNil)
{
    makeWindow();
    // testProc reads arguments 1 to 3; a table call with none fails on the first read, not past the list.
    Lua::LuaValueList arguments = {LuaValue(Lua::LuaValue::newTable())};
    Lua::LuaValueList results;
    // The one entry stands at index 0, where the procedure name would be, so argument 1 is already
    // missing. It reads as nil, and converting nil raises the type mismatch.
    EXPECT_THROW(fWindow->proc("testProc", arguments, results), Lua::TypeMismatchError);
    // Index 5 of a list with one entry: procArg() itself gives a nil value, and it is asString()
    // that throws.
    EXPECT_THROW(QVR::GUI::procArg(arguments, 5).asString(), Lua::TypeMismatchError);
}

// These readers work on plain values, so the tests need neither the fixture nor a window.
TEST(ProcArguments, TableReaders)
{
    Lua::LuaValueMap table;
    table[LuaValue("name")] = LuaValue("text");
    table[LuaValue("count")] = LuaValue(3.5);
    EXPECT_EQ(getLuaTableString(table, "name", "default"), "text");
    EXPECT_EQ(getLuaTableString(table, "absent", "default"), "default");
    // The inner catch checks the message and then throws again, because EXPECT_THROW looks at the
    // type alone and has to see the exception itself. The default covers an absent key, not a
    // wrong type: 3.5 is neither replaced by "" nor turned into text.
    EXPECT_THROW(
        {
            try
            {
                getLuaTableString(table, "count", "");
            }
            catch (const std::runtime_error& error)
            {
                EXPECT_STREQ(error.what(), "Wrong type!");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_DOUBLE_EQ(getLuaTableNumber(table, "count", 0.0), 3.5);
    EXPECT_DOUBLE_EQ(getLuaTableNumber(table, "absent", 7.0), 7.0);
    // The same rule the other way round: text under the key is an error, and the default 0.0 is
    // not used for it.
    EXPECT_THROW(getLuaTableNumber(table, "name", 0.0), std::runtime_error);
    // This reader hands back the value as it is, with no check of its type, so the caller has to
    // convert it.
    EXPECT_EQ(getLuaTableValue(table, "count", LuaValue()).asNumber(), 3.5);
    EXPECT_TRUE(getLuaTableValue(table, "absent", LuaValue()).isNil());

    // Unlike getLuaTableString(), this reader changes the table when the key is absent, so it must
    // not be used where a later lookup has to tell absent from empty. It also reports a wrong type
    // with TypeMismatchError, as the last line checks.
    EXPECT_EQ(getLuaTableStringOrEmpty(table, "fresh"), "");
    EXPECT_EQ(table.at(LuaValue("fresh")).asString(), "");  // entered with the empty string
    EXPECT_THROW(getLuaTableStringOrEmpty(table, "count"), Lua::TypeMismatchError);
}

TEST(ProcArguments, ModelRecordsIgnoreAPartialLastRecord)
{
    Model::tStore store = Model::makeStore(10);
    const int id = store->declare("Records", Model::kKindString);
    // Each byte holds its own offset, so a value read back tells where it came from. The offsets 0
    // to 99 fit into a signed char as well. The data begins with a zero byte, which is why the
    // length is passed to setString() explicitly.
    std::string bytes(100, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i);
    store->setString(id, bytes.data(), static_cast<int>(bytes.size()));
    std::vector<Model::tRecord40> records;
    // The result counts the bytes used, not the records: 100 bytes hold two records of 40, and the
    // remaining 20 are ignored. The second record therefore runs from byte 40 to byte 79.
    EXPECT_EQ(Model::readModelRecords(store, id, records), 80);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1][0], 40);
    EXPECT_EQ(records[1][39], 79);
    store->setString(id, "", 0);
    // The vector still holds the two records of the first read, so this also shows that the call
    // clears it when there is nothing to read.
    EXPECT_EQ(Model::readModelRecords(store, id, records), 0);
    EXPECT_TRUE(records.empty());
}
