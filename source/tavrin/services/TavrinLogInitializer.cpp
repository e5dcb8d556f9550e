#include "TavrinLogInitializer.h"

#include "AppCommandLine.h"
#include "platform/common/Alert.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/CrashReport.h"
#include "platform/os/PrivateFolder.h"
#include "platform/os/ThreadSystem.h"
#include "tavrin/resources/TavrinResources.h"

#include <juce_core/juce_core.h>

#include <mutex>

class cTavrinLogInitializer::cJuceLogger : public juce::Logger
{
public:
    void logMessage(const juce::String& iMessage) override
    {
        if (isAnyTraceEnabled())
            logPrintf(eLogLevel_Info, "JUCE: %s", iMessage.toRawUTF8());
    }
};

namespace
{
    constexpr int kLogLockRetryMs = 1000;

    std::mutex& logInitializerMutex()
    {
        static std::mutex sMutex;
        return sMutex;
    }
    std::weak_ptr<cTavrinLogInitializer> gLivingLogInitializer;
}

std::shared_ptr<cTavrinLogInitializer> getTavrinLogInitializer()
{
    TRACE_SCOPE_DEBUG("getTavrinLogInitializer");
    std::lock_guard<std::mutex> hold(logInitializerMutex());
    if (std::shared_ptr<cTavrinLogInitializer> living = gLivingLogInitializer.lock())
        return living;
    std::shared_ptr<cTavrinLogInitializer> made = std::make_shared<cTavrinLogInitializer>();
    gLivingLogInitializer = made;
    return made;
}

cTavrinLogInitializer::cTavrinLogInitializer()
    : fResourceInstance(std::make_shared<cIOResourceInstance>()), fTimestamp(formatTimestamp(0)),
      fJuceLogger(std::make_unique<cJuceLogger>())
{
    juce::Logger::setCurrentLogger(fJuceLogger.get());
    TRACE_SCOPE_DEBUG("cTavrinLogInitializer::cTavrinLogInitializer");
    setAlertCaption(getPluginName());

    fLogFileName = fTimestamp + " Standalone" + getAppMode() + " Log.txt";
    // Two processes of one mode started in the same second share the name; the second logs unlocked.
    fLogFileLock = fResourceInstance->lockResource("logs", fLogFileName.c_str(), 0);
    if (!fLogFileLock)
    {
        QVR::OS::sleepMilliseconds(kLogLockRetryMs);
        fLogFileLock = fResourceInstance->lockResource("logs", fLogFileName.c_str(), 0);
    }

    const std::string logPath = wideToUtf8(fResourceInstance->getResourcePath("logs", fLogFileName.c_str()));
    setLogPath(logPath);
    // Fixed now: the handler cannot build it, and it must still be known after the log is closed.
    QVR::OS::setCrashReportPaths(getLogFilePath("Minidump"), logPath);
    // A private folder passed over (planted by another user, open to others) is an expected case:
    // one line that names it and why, also for those passed over before the log was open.
    QVR::OS::setPrivateFolderNotice(
        [](const std::string& iText) { logPrintf(eLogLevel_Info, "WARNING: %s", iText.c_str()); });

    if (fResourceInstance->exists("user", "Settings/do_trace.txt"))
    {
        setTraceEnabled(true);
        logPrintf(eLogLevel_Info, "%s", "VERBOSE TRACING IS ON DUE do_trace.txt");
    }
    if (fResourceInstance->exists("user", "Settings/do_trace_no_debug.txt"))
    {
        setInfoTraceEnabled(true);
        logPrintf(eLogLevel_Info, "%s", "INFO TRACING IS ON DUE do_trace_no_debug.txt");
    }
}

cTavrinLogInitializer::~cTavrinLogInitializer()
{
    TRACE_SCOPE_DEBUG("cTavrinLogInitializer::~cTavrinLogInitializer");
    if (juce::Logger::getCurrentLogger() == fJuceLogger.get())
        juce::Logger::setCurrentLogger(nullptr);
}

bool createMiniDump(int iSignal) { return QVR::OS::writeCrashReport(iSignal); }

void crashLogging(void* iSignalNumber)
{
    // Signal context: the log writer takes a mutex and allocates, so the report writer adds the
    // "crashLogging" line to the log file itself and writes the back-trace into the report.
    createMiniDump(static_cast<int>(reinterpret_cast<intptr_t>(iSignalNumber)));
}

void installCrashHandler() { juce::SystemStats::setApplicationCrashHandler(&crashLogging); }
