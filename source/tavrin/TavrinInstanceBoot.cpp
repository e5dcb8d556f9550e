// The boot of the engine instance: the store, the values it publishes, the control listeners, the
// instance's Lua state, the audio engine and the GUI owner, the host parameters and the settling
// loop.

#include "TavrinInstance.h"
#include "TavrinInstanceConstants.h"
#include "TavrinInstanceFactory.h"

#include "platform/audio/DriveManager.h"
#include "platform/common/Alert.h"
#include "platform/common/CsvTable.h"
#include "platform/common/DebugAids.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/ProcessInfo.h"
#include "platform/os/SystemDescription.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/gui/trace/TraceTextRing.h"
#include "tavrin/resources/IOResourceInstance.h"
#include "tavrin/resources/ResourceIdentity.h"
#include "tavrin/services/AppCommandLine.h"

#include <juce_core/juce_core.h>

#include <clocale>
#include <cstring>
#include <new>
#include <utility>

namespace
{
    using namespace QVR::InstanceConstants;
    constexpr int kHistoryEntries = 128;
    // Used for fBindingObserver alone; the instance's other observer handles are created with -1
    // in this argument.
    constexpr int kBindingHandleCapacity = 20000;
    constexpr int kTraceTextCount = 12;

    typedef std::vector<std::pair<std::string, std::string>> tTextValues;
    typedef std::vector<std::pair<std::string, int64_t>> tIntegerValues;

    // Goes through c_str() so that the result ends at the first NUL. Without this the empty() test
    // on the stored monitor text could see a lone NUL as content, and texts joined from it would
    // carry the NUL along.
    std::string storedTextOf(const Model::tStore& iStore, int iId)
    {
        std::string text;
        iStore->getString(iId, text);
        return text.c_str();  // stored texts carry their NUL
    }

    // "Jan 23 2024" as 240123; an unknown month gives 00.
    std::string buildDateDigits(const char* iDate)
    {
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const std::string date(iDate);
        int month = 0;
        for (int i = 0; i < 12; ++i)
            if (date.compare(0, 3, kMonths[i]) == 0)
                month = i + 1;
        // __DATE__ pads a one-digit day with a space, and atoi skips it: "Feb  3 2024" yields "
        // 3", so day 3, month 2 and year 24 print as "240203".
        const int day = std::atoi(date.substr(4, 2).c_str());
        const int year = std::atoi(date.substr(7, 4).c_str()) % 100;
        char text[16];
        std::snprintf(text, sizeof(text), "%02d%02d%02d", year, month, day);
        return text;
    }

    std::string localeName(int iCategory)
    {
        // A null locale argument makes setlocale a query: it returns the current name and leaves
        // the process locale as it was.
        const char* name = std::setlocale(iCategory, nullptr);
        return name ? name : "";
    }

    std::string newUuidText()
    {
        // juce::Uuid gives 32 lowercase hex digits of a random (version 4) UUID.
        return juce::Uuid().toString().toStdString();
    }

    // Decided when the code is compiled, so it describes this binary and not the machine it runs
    // on.
    bool isX64()
    {
#if defined(__x86_64__) || defined(_M_X64)
        return true;
#else
        return false;
#endif
    }

    // An x64 build answers from the compile-time test alone. Other builds report the machine name
    // the system gives, and "unknown" when that is empty, so the published value always has text.
    std::string binaryISA()
    {
        if (isX64())
            return "x64";
        const std::string machine = QVR::OS::describeSystem().fMachine;
        return machine.empty() ? "unknown" : machine;
    }
}

// Clears the store, its two own observer handles and the globals, then runs bootSteps with every
// exception caught here, so a failed step does not escape to the caller. Nothing is rolled back:
// members set before the failing step keep their values and later ones stay as they were.
// bad_alloc has its own handler ahead of std::exception, its base class, because it passes a
// different flag to getCrashMessage.
void cTavrinInstance::doBoot(PlugWrap::iHost* iHost)
{
    fModel.reset();
    fDirectObserver.reset();
    fQueuedObserver.reset();
    fGlobals.reset();
    // Must be set before bootSteps, since publishInformationValues asks the host for its name and
    // wrapper type.
    fHost = iHost;
    try
    {
        bootSteps();
    }
    catch (const std::bad_alloc& exception)
    {
        alert(getCrashMessage(true) + "cTavrinInstance::doBoot() FAILED! exception: " + exception.what());
    }
    catch (const std::exception& exception)
    {
        alert(getCrashMessage(false) + "cTavrinInstance::doBoot() FAILED! exception: " + exception.what());
    }
    catch (...)
    {
        alert(getCrashMessage(false) + "cTavrinInstance::doBoot() FAILED!unknown exception");
    }
}

// The steps depend on their order: globals, store, published values, listeners, Lua, engine, GUI,
// host parameters, settling. A throw at any point skips all that follow, so code using these
// members after a boot has to allow for the later ones being null or unbound.
void cTavrinInstance::bootSteps()
{
    fGlobals = getTavrinGlobals();
    if (!fGlobals)
        THROW(std::runtime_error("no services object"));
    iTavrinGlobals& globals = *fGlobals;

    // Trace default, and the app's "dont_trace.txt" copied for the user once.
    const bool traceDefault = globals.resourceExists("user", "Settings/do_trace.txt", false);
    // A do_trace.txt of the user prevents the copy, and so does an existing dont_trace.txt, which
    // is why later boots do not repeat it.
    if (!traceDefault && !globals.resourceExists("user", "Settings/dont_trace.txt", false) &&
        globals.resourceExists("app", "dont_trace.txt", true))
    {
        std::string text;
        globals.getTextResource("app", "dont_trace.txt", true, text);
        globals.saveTextResource("user", "Settings/dont_trace.txt", false, text, false);
    }

    // Developer switches: they only write trace lines here.
    const bool traceBreakpoints = !globals.resourceExists("user", "Settings/trace_hwb_no.txt", false);
    // Traced both before and after the optional clearing, so the log shows the state on either
    // side of it. The presence of trace_hwb_no.txt turns both traces off.
    if (traceBreakpoints)
        QVR::traceHardwareBreakpoints();
    if (globals.resourceExists("user", "Settings/clear_hwb_init.txt", false))
        QVR::clearHardwareBreakpoints();
    if (traceBreakpoints)
        QVR::traceHardwareBreakpoints();
    fClearHardwareBreakpointsOnIdle = globals.resourceExists("user", "Settings/clear_hwb_idle.txt", false);

    // The capacity has to be settled before the store is created, as it is an argument of the
    // creation. Only a positive integer replaces the default: "50000" gives 50000, while "0", "-5"
    // or a text that does not parse keep kDefaultMaxObjects.
    int capacity = Model::kDefaultMaxObjects;
    if (globals.resourceExists("app", "MaxModelObjects.txt", true))
    {
        std::string text;
        int parsed = 0;
        try
        {
            globals.getTextResource("app", "MaxModelObjects.txt", true, text);
            if (parseInt(text, parsed) && parsed > 0)
                capacity = parsed;
        }
        catch (const std::exception&)
        {
            // An unreadable file gives the default like a malformed one.
        }
    }

    fModel = globals.createModelFromParams(capacity);
    const Model::tStore& store = fModel;

    // Looks the name up first so that an object already in the store is reused and not declared a
    // second time. The same holds for StartTimedMeasurements.
    int id = store->find("ResetMeasurements");
    fResetMeasurementsId = id >= 0 ? id : store->declare("ResetMeasurements", Model::kKindFloat);
    id = store->find("StartTimedMeasurements");
    fStartTimedMeasurementsId = id >= 0 ? id : store->declare("StartTimedMeasurements", Model::kKindFloat);
    fTimeStampId = Model::findOrCreateFloat(store, "TimeStamp", 0.0f, true);
    fSampleRateId = Model::findOrCreateFloat(store, "SampleRate", 0.0f, false);

    // Has to come before the state identity steps below, which look up StateInstanceUUID and
    // BinaryType by name and expect this call to have created them.
    publishInformationValues();

    // Model tracing filters.
    std::string monitorText;
    if (globals.resourceExists("user", "Settings/model_trace_monitor.txt", false))
        globals.getTextResource("user", "Settings/model_trace_monitor.txt", false, monitorText);
    Model::findOrCreateString(store, "model_trace_monitor", monitorText, false);
    // Tests the text in the store, not the one read from the file. The false argument keeps
    // applyModelTraceMonitor from writing the setting back to the user's file while booting.
    if (!storedTextOf(store, store->find("model_trace_monitor")).empty())
        applyModelTraceMonitor(false);

    const int bigDebugId = Model::findOrCreateFloat(store, "BigDebug_Enable", 0.0f, false);
    if (globals.resourceExists("user", "Settings/big_debug.txt", false))
    {
        std::string text;
        globals.getTextResource("user", "Settings/big_debug.txt", false, text);
        // Only the first character counts: "1" and "10" switch it on, "0", "true" and an empty
        // file switch it off. Comparing from position 0 is valid on an empty string. Without the
        // file the stored value is left alone.
        store->setFloat(bigDebugId, text.compare(0, 1, "1") == 0 ? 1.0f : 0.0f);
    }
    // Creates traceText1 to traceText12, each starting with its own name as its text. They exist
    // before the log callback is installed below.
    for (int i = 1; i <= kTraceTextCount; ++i)
    {
        const std::string name = "traceText" + std::to_string(i);
        Model::findOrCreateString(store, name, name, false);
    }
    // The GUI tick publishes the latest log lines through the trace texts.
    if (store->getFloat(bigDebugId) == 1.0f)
        setLogCallback(traceLineLogCallback, nullptr);

    // State identity.
    const int uuidId = store->find("StateInstanceUUID");
    Model::addToParamSet(store, "State", "StateInstanceUUID");
    // The meta spec is built from the UUID as stored, so it matches the value published for this
    // instance.
    Model::findOrCreateStringSubParam(store, "StateInstanceUUID", "meta",
                                      Model::makeDefMetaSpec(storedTextOf(store, uuidId)));
    Model::findOrCreateString(store, "StateProductName", getPluginName(), false);
    Model::addToParamSet(store, "State", "StateProductName");
    Model::findOrCreateStringSubParam(store, "StateProductName", "meta", Model::makeDefMetaSpec(getPluginName()));
    Model::findOrCreateFloat(store, "SetStateCounter", 0.0f, false);
    Model::findOrCreateString(store, "StateIncompatibleReason", "", false);
    Model::findOrCreateString(store, "UnrecognizedStateParams", "{}", false);
    fBinaryTypeId = store->find("BinaryType");

    // The two handles differ in delivery. Listeners on the direct one run in the thread that
    // writes the value; changes for the queued one wait until processNotifications is called with
    // that handle, as settle does. Code reached through the direct handle must therefore cope with
    // any writing thread.
    fDirectObserver = store->createObserverHandle(this, true, -1);
    fQueuedObserver = store->createObserverHandle(this, false, -1);
    // The third argument comes back to objectChanged as its user id and tells the listeners apart.
    // Host parameters pass their host index in the same place.
    store->addListener(fDirectObserver, Model::findOrCreateFloat(store, "do_trace", traceDefault ? 1.0f : 0.0f, false),
                       kUserIdDoTrace, this, true);
    fRebootId = Model::findOrCreateFloat(store, "reboot", 0.0f, false);
    store->addListener(fDirectObserver, fRebootId, kUserIdReboot, this, true);
    store->addListener(fDirectObserver, store->find("model_trace_monitor"), kUserIdModelTraceMonitor, this, true);
    fMeasurePerformanceId = Model::findOrCreateFloat(store, "MeasurePerformance", 0.0f, false);
    store->addListener(fQueuedObserver, fMeasurePerformanceId, kUserIdMeasurePerformance, this, false);

    fProcessTimeHistory.declare(store, "MeasuredProcessTimeHistory", kHistoryEntries, 0.0f, false);
    fZoom.bind(store, Model::findOrCreateFloat(store, "TavrinZoom", 1.0f, false));

    fLua = createLuaWithModelConnection(store, fGlobals, this, false, true);
    // An empty app mode runs "Boot.lua"; otherwise the mode text goes between "Boot" and the
    // extension. The script runs before the audio engine and the GUI owner are created, so a call
    // it makes into proc cannot count on either.
    fLua->doResourceFile("app", "Boot" + getAppMode() + ".lua", true, true, "luaErrorFunc");

    // The user cached by the installer.
    const std::string userDomain = std::string(getOnlineInstallerName()) + "/user";
    // These defaults stand when the installer left no user.csv: id -1 and two empty texts. The
    // three store values are created in both cases, so readers need not test for their existence.
    int userId = -1;
    std::string forumName;
    std::string email;
    if (globals.resourceExists(userDomain.c_str(), "user.csv", false))
    {
        std::string text;
        globals.getTextResource(userDomain.c_str(), "user.csv", false, text);
        // The length is taken up to the first NUL, so a terminator carried by the resource text
        // does not become part of the last cell. Id, forum name and email are the first three
        // cells of row 0.
        const cCsvTable table(text.c_str(), static_cast<int>(std::strlen(text.c_str())));
        userId = table.getCellAsInt(0, 0);
        forumName = table.getCell(0, 1);
        email = table.getCell(0, 2);
    }
    Model::findOrCreateFloat(store, "UserId", static_cast<float>(userId), false);
    Model::findOrCreateString(store, "UserForumNameCached", forumName, false);
    Model::findOrCreateString(store, "UserEmailCached", email, false);

    // Created without a target object, unlike the instance's own two handles. Both this handle and
    // the binding handle go to the audio engine and the GUI owner, which also share one drive
    // manager, so all three must exist before either is set up.
    fEngineObserver = store->createObserverHandle(nullptr, false, -1);
    fBindingObserver = store->createObserverHandle(nullptr, false, kBindingHandleCapacity);
    fDriveManager = std::make_shared<Block::cDriveManager>();

    fAudioEngine = createAudioEngine();
    fAudioEngine->init(store, fEngineObserver, fBindingObserver, fDriveManager);

    fGUI = createGGUI();
    fGUI->createWindow(store, fEngineObserver, fBindingObserver, fDriveManager, this);
    // Set only once createWindow has returned, so a throw inside it leaves the flag false although
    // fGUI already holds an object.
    fWindowCreated = true;

    registerHostExposedParams();

    fBlockAutomationFromHost.bind(store, Model::findOrCreateFloat(store, "BlockAutomationFromHost", 0.0f, false));
    fAlwaysPushAutomationToHost.bind(store,
                                     Model::findOrCreateFloat(store, "AlwaysPushAutomationToHost", 0.0f, false));
    LOG_INFO("BlockAutomationFromHost = %d; AlwaysPushAutomationToHost = %d",
             static_cast<int>(fBlockAutomationFromHost.get()), static_cast<int>(fAlwaysPushAutomationToHost.get()));

    // Comes last because it calls the engine, Lua and the GUI owner without null tests, and
    // because it delivers the changes the steps above have queued.
    settle();

    LOG_INFO("Creating cTavrinInstance");
    LOG_INFO("Testing QVR_TRACE: %s %d, %f", "testing", 1, 2.0);
}

// Gathers the facts in two lists, then writes each entry both to the store and to the build info
// text. A value added to a list thus appears in both places.
void cTavrinInstance::publishInformationValues()
{
    iTavrinGlobals& globals = *fGlobals;
    const Model::tStore& store = fModel;
    iIOResourceInstance* resources = globals.getIOResourceInstance();
    const std::string appMode = getAppMode();
    // One UUID serves as both the state and the session id, so the two start out equal.
    const std::string uuid = newUuidText();

    std::string version;
    const std::string versionFile = std::string(getProductId()) + ".version";
    if (globals.resourceExists("app", versionFile.c_str(), true))
        globals.getTextResource("app", versionFile.c_str(), true, version);

    // The log path relative to the logs folder.
    std::string logFile = getLogFilePath("");
    const std::string logsFolder = ConvertToUTF8(resources->getResourcePath("logs", nullptr));
    // Cuts the folder's length off the front: with "/a/logs/" (8 characters), "/a/logs/run.txt"
    // becomes "run.txt". A path shorter than the folder gives an empty text, which also keeps
    // substr within its range.
    logFile = logFile.size() >= logsFolder.size() ? logFile.substr(logsFolder.size()) : std::string();

    // Packs major, minor and build number into one integer, eight bits each for the lower two:
    // 7.0.5 becomes 0x070005.
    const uint32_t juceVersion = (JUCE_MAJOR_VERSION << 16) | (JUCE_MINOR_VERSION << 8) | JUCE_BUILDNUMBER;

    // The AppMode entry drops the first character of the mode text. The empty case is tested first
    // because substr(1) on an empty string throws. Host entries are empty texts when there is no
    // host.
    const tTextValues texts = {
        {"StateInstanceUUID", uuid},
        {"SessionUUID", uuid},
        {"ProductId", getProductId()},
        {"ProductLineName", getProductLineName()},
        {"PluginName", getPluginName()},
        {"PluginManufacturer", getPluginManufacturer()},
        {"OnlineInstallerName", getOnlineInstallerName()},
        {"IsHelperProcess", isHelperProcess() ? "Yes" : "No"},
        {"AppMode", appMode.empty() ? std::string() : appMode.substr(1)},
        {"PluginNameWithAppMode", std::string(getPluginName()) + appMode},
        {"BinaryISA", binaryISA()},
        {"Version", version.c_str()},
        {"BinaryVersion", getBinaryVersion()},
        {"TavrinJuceVersion", versionToString(juceVersion)},
        {"CurrentLogFile", logFile},
        {"PlatformISA", juce::SystemStats::isOperatingSystem64Bit() ? "x64" : "x86"},
        {"PlatformDescription", juce::SystemStats::getOperatingSystemName().toStdString()},
        {"BinBuildDate", buildDateDigits(__DATE__)},
        {"BinaryName", resources->getExecutableFileName()},
        {"BinaryType", fHost ? fHost->getWrapperType() : std::string()},
        {"BinaryLocation", ConvertToUTF8(resources->getResourcePath("binary", nullptr))},
        {"HostDescription", fHost ? fHost->getHostName() : std::string()},
        {"CommandLine", getCommandLineArgsAsString()},
        {"ComputerName", juce::SystemStats::getComputerName().toStdString()},
        {"LocaleALL", localeName(LC_ALL)},
        {"LocaleCOLLATE", localeName(LC_COLLATE)},
        {"LocaleCTYPE", localeName(LC_CTYPE)},
        {"LocaleMONETARY", localeName(LC_MONETARY)},
        {"LocaleNUMERIC", localeName(LC_NUMERIC)},
        {"LocaleTIME", localeName(LC_TIME)},
        {"StartDate", globals.getLogTimestamp()},
    };
    const tIntegerValues integers = {
        {"RELEASE_BUILD", 1},
        {"Standalone", 1},
        {"MemorySizeMB", juce::SystemStats::getMemorySizeInMegabytes() + 1},
        {"CPUSpeedMHz", juce::SystemStats::getCpuSpeedInMegahertz()},
        {"CPUCores", juce::SystemStats::getNumCpus()},
        {"ProcessId", QVR::OS::currentProcessId()},
        {"UseLegacyAutomationParamIds", 0},
        {"OpenGLDisabledForHost", 0},
        {"TavrinIdleRate", globals.resourceExists("user", "Settings/idlerate30.txt", false) ? 30 : 60},
    };

    // Scripts branch on the platform name; it names the system the program runs on.
    Model::findOrCreateString(store, "Platform", "linux", false);
    // Alerts raised from here on carry this caption; a boot that fails earlier shows its alert
    // without it.
    setAlertCaption(std::string(getPluginName()) + appMode);

    std::string bootText = "\r\nTavrin Boot\r\n{\r\n";
    bootText += " InstanceId: " + std::to_string(store->getInstanceId()) + "\r\n";
    for (const auto& entry : texts)
    {
        bootText += " " + entry.first + ": " + entry.second + "\r\n";
        Model::findOrCreateString(store, entry.first, entry.second, false);
    }
    for (const auto& entry : integers)
    {
        bootText += " " + entry.first + ": " + std::to_string(entry.second) + "\r\n";
        // Numbers are stored as floats, which hold whole values exactly up to 16777216; the build
        // info text above uses the full integer.
        Model::findOrCreateFloat(store, entry.first, static_cast<float>(entry.second), false);
    }
    bootText += "}\r\n";
    setBuildInfoText(bootText);
}

// Gives each id in Set_HostExposed a host index, which is its position in five vectors that must
// stay equal in length and order. Without the set there are no host parameters. Throws for a
// parameter with no readout, which ends the boot but keeps those already registered.
void cTavrinInstance::registerHostExposedParams()
{
    const Model::tStore& store = fModel;
    std::vector<int32_t> ids;
    const int setId = store->find("Set_HostExposed");
    if (setId >= 0)
        Model::readIntArray(store, setId, ids);
    for (const int32_t modelId : ids)
    {
        const int32_t index = static_cast<int32_t>(fHostExposedParamNames.size());
        const std::string paramName = store->getName(modelId);

        auto style = std::make_shared<cHostExposedParamTextStyle>();
        std::string readout;
        const int metaId = Model::findSubParam(store, modelId, "meta", false, Model::kKindString);
        if (metaId >= 0)
        {
            // A format wins over labels when the meta data has both. Meta data with neither, or
            // with an empty label list, leaves the style flag true, so the HostTextStyle
            // sub-parameter is then required.
            Model::parseMetaSpec(storedTextOf(store, metaId), style->fMetaData, true);
            if (style->fMetaData.fFormat)
            {
                style->fUsesHostTextStyle = false;
                readout = *style->fMetaData.fFormat;
            }
            else if (style->fMetaData.fLabels && !style->fMetaData.fLabels->empty())
            {
                style->fUsesHostTextStyle = false;
                readout = "<options>";
            }
        }
        if (style->fUsesHostTextStyle)
        {
            const int styleId = Model::findSubParam(store, modelId, "HostTextStyle", false, Model::kKindString);
            if (styleId < 0)
                THROW(std::runtime_error(std::string("Automation parameter has no readout spec: ") + paramName));
            style->fHostTextStyle = storedTextOf(store, styleId);
            readout = style->fHostTextStyle;
        }
        // Appended together once the readout is known: a parameter the boot stops at leaves no
        // half-registered entry behind for the host queries.
        fHostExposedParamNames.push_back(paramName);
        fHostExposedParamIdToModelId.push_back(static_cast<uint32_t>(modelId));
        fAutomationMirror.push_back(0.0f);
        fHostExposedParamTextStyles.push_back(style);
        fEditingHostParams.push_back(false);
        // Added after the vectors have their entry, so a change reported at once finds valid data
        // at this index.
        store->addListener(fDirectObserver, modelId, index, this, true);
        LOG_DEBUG("HostExposed parameter: %d: %s: %s", index, paramName.c_str(), readout.c_str());
    }
}

// Handling one notification can raise others elsewhere, so all four sources are drained again
// until a whole round reports nothing. Counts of 2, 1, 0 and 3 make 6 and start another round; a
// sum of 0 ends the loop. There is no round limit, so a listener or script that raises a new
// change each time it is notified would keep the boot here.
void cTavrinInstance::settle()
{
    for (;;)
    {
        int pending = fAudioEngine->flush();
        pending += fLua->sendNotifications(0.0f, true);
        pending += fGUI->flush();
        pending += fModel->processNotifications(fQueuedObserver);
        if (pending == 0)
            break;
    }
}
