/*
 * Takes the program from its command line to an open window, or to an early end. initialise hands
 * the recorded arguments to startUp, which passes a row of gates: documents folder, instance lock,
 * offline render and display. A gate that stops the start calls quit and returns false, with an
 * exit status set first where the start failed. Command lines, this run's own and those forwarded
 * by later starts, meet in the shared pendingCommandLines queue. What startUp built is taken down
 * in the destructor, not in shutdown.
 */
#include "TavrinStandalone.h"

#include "OfflineRender.h"
#include "StandaloneWindow.h"
#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/DisplayConnection.h"
#include "platform/os/InterProcessLock.h"
#include "platform/os/KnownFolders.h"
#include "platform/os/LocalBroadcast.h"
#include "platform/os/LocalMessageSocket.h"
#include "platform/os/QuitSignals.h"
#include "platform/os/ThreadSystem.h"
#include "tavrin/host/X11EventWake.h"
#include "tavrin/resources/TavrinResources.h"
#include "tavrin/services/AppCommandLine.h"
#include "tavrin/services/InstanceLock.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <cstdio>

namespace
{
    constexpr int kRestartLockWaitMs = 5000;
    constexpr int kSettingsRetries = 3;
    constexpr int kSettingsRetryDelayMs = 50;

    // Folder values name folders; the domain layer expects them to end with "/".
    std::wstring asFolder(const std::string& iValue)
    {
        // "/tmp/logs" becomes "/tmp/logs/", while an empty value stays empty, since a lone "/"
        // would name the root.
        std::wstring folder = utf8ToWide(iValue);
        if (!folder.empty() && folder.back() != L'/')
            folder += L'/';
        return folder;
    }

    // A start that cannot go on says why in one line on standard error: its log may not exist yet,
    // and whoever started it from a terminal or a script reads that first.
    void reportStartFailure(const std::string& iText)
    {
        std::fprintf(stderr, "%s: %s\n", getPluginName(), iText.c_str());
        std::fflush(stderr);
        LOG_ERROR("%s", iText.c_str());
    }

    // Without a value an ordinary process keeps its default folder. A helper process throws
    // instead, which initialise turns into a failed start with status 1.
    void overrideFolder(const char* iDomain, const std::string& iValue, const char* iMissingInHelper)
    {
        if (!iValue.empty())
            overrideSystemPath(iDomain, asFolder(iValue));
        else if (isHelperProcess())
            THROW(std::runtime_error(iMissingInHelper));
    }
}

cTavrinStandalone::cTavrinStandalone()
{
    TRACE_SCOPE_DEBUG("cTavrinStandalone::cTavrinStandalone");
    setAlertCaption(getPluginName());
}

// The order is spelled out because the members' own, the reverse of their declaration, would
// destroy the event wake before the window. Here the window goes first, as the wake was made ahead
// of it.
cTavrinStandalone::~cTavrinStandalone()
{
    closeLogFile();
    fInstanceLock.reset();
    fWindow.reset();
    fX11EventWake.reset();
    fLogInitializer.reset();
    fQuitSignals.reset();
}

const juce::String cTavrinStandalone::getApplicationName()
{
    // This name also goes into the lock name and the settings path, so changing it moves both.
    return juce::String::fromUTF8((std::string(getPluginName()) + getAppMode()).c_str());
}

const juce::String cTavrinStandalone::getApplicationVersion() { return getBinaryVersion(); }

void cTavrinStandalone::initialise(const juce::String&)
{
    TRACE_SCOPE_DEBUG("cTavrinStandalone::initialise");
    try
    {
        // JUCE's own text is ignored in favour of the arguments main recorded.
        if (!startUp(getCommandLineArgsAsString()))
            return;
    }
    catch (const std::exception& exception)
    {
        failStart(std::string("Start-up failed: ") + exception.what());
        return;
    }
    // Quit may already have been asked for although startUp returned true, for example by a window
    // whose filter could not be made. This is only logged, as the pending quit ends the message
    // loop by itself.
    if (juce::MessageManager::getInstance()->hasStopMessageBeenSent())
        LOG_INFO("cTavrinStandalone::initialise hasStopMessageBeenSent true quit");
}

bool cTavrinStandalone::startUp(const std::string& iCommandLine)
{
    setAlertHandler(&alert);
    const std::string appName = getApplicationName().toStdString();
    LOG_INFO("%s", appName.c_str());
    LOG_INFO("%s", iCommandLine.c_str());
    // Called directly to queue this run's own command line before takeInstanceLock installs the
    // receiver, so forwarded ones land behind it.
    anotherInstanceStarted(juce::String::fromUTF8(iCommandLine.c_str()));
    const QVR::Shell::tStartOptions options = QVR::Shell::parseStartOptions(iCommandLine);
    if (options.fAdmin && !documentsFolderReachable())
        return false;

    // An offline render is a tool run beside a running copy: it takes no instance lock and is
    // never forwarded.
    tOfflineRenderRequest render;
    std::string renderError;
    // Also true for a render request with a bad value, so such a start takes no lock either and
    // ends with status 2 below.
    const bool renders = parseOfflineRenderRequest(iCommandLine, render, renderError);
    // A render runs no message loop that could take the system's quit request: a signal ends it.
    if (!renders)
        catchQuitSignals();
    // With fUpdateBinary set the lock is skipped as well, and with it the stale-file clean-up and
    // the receiver for forwarded starts.
    if (!options.fUpdateBinary && !renders && !takeInstanceLock(appName, options.fRestart, iCommandLine))
        return false;

    // The folders are redirected before the log initialiser is fetched, so the logs folder is
    // settled by then.
    overrideFolder("user", options.fUserDir, "Helper process is missing userDir");
    overrideFolder("logs", options.fLogsDir, "Helper process is missing logsDir");
    fLogInitializer = getTavrinLogInitializer();

    if (renders)
    {
        if (!renderError.empty())
            LOG_ERROR("%s", renderError.c_str());
        // The exit status tells the cases apart: 0 for a written file, 1 for a render that failed,
        // 2 for a request that could not be used.
        setApplicationReturnValue(renderError.empty() ? renderOffline(render) : 2);
        quit();
        return false;
    }
    // The window toolkit cannot go on without a display: a start without one ends here, saying so.
    std::string displayError;
    // Tested after the render branch, so that a render also works on a machine without a display.
    if (!QVR::OS::canConnectToDisplay(displayError))
        return failStart("no display: " + displayError);
    openWindow(options.fRunInBackground);
    return true;
}

bool cTavrinStandalone::failStart(const std::string& iWhy)
{
    reportStartFailure(iWhy);
    setApplicationReturnValue(1);
    quit();
    return false;
}

bool cTavrinStandalone::documentsFolderReachable()
{
    std::string documents;
    int error = 0;
    if (QVR::OS::getKnownFolders().getFolder(QVR::OS::eKnownFolder_Documents, documents, error))
        return true;
    alert("SHGetSpecialFolderPath failed. You need to uncheck the 'Protect my computer and data from "
          "unauthorized program activity' box in order to install on Windows XP. Please try again.");
    LOG_INFO("XP uncheck quit!!!");
    quit();
    return false;
}

void cTavrinStandalone::catchQuitSignals()
{
    // The system's quit request by signal takes the way of the window's close button.
    fQuitSignals = std::make_unique<QVR::OS::cQuitSignals>([](int iSignal) {
        // callAsync moves the request to the message thread, whatever thread the callback runs on.
        // The application is looked up there, at the last moment, because it may be gone by the
        // time the message is delivered.
        juce::MessageManager::callAsync([iSignal] {
            logPrintf(eLogLevel_Info, "The system asked the program to quit (%s)",
                      QVR::OS::cQuitSignals::signalName(iSignal).c_str());
            if (juce::JUCEApplicationBase* application = juce::JUCEApplicationBase::getInstance())
                application->systemRequestedQuit();
        });
    });
    std::string signalError;
    // Not fatal: the program goes on, and the window's close button still works.
    if (!fQuitSignals->start(signalError))
        LOG_ERROR("The system's quit request cannot be caught: %s", signalError.c_str());
}

bool cTavrinStandalone::takeInstanceLock(const std::string& iAppName, bool iRestart, const std::string& iCommandLine)
{
    const std::string programPath =
        juce::File::getSpecialLocation(juce::File::currentApplicationFile).getFullPathName().toStdString();
    // The program path is part of the name, so the lock is meant for starts from the same program
    // file.
    const std::string lockName = makeInstanceLockName(iAppName, programPath);
    LOG_INFO("taking instance lock: %s", lockName.c_str());
    fInstanceLock = std::make_unique<cInstanceLock>(lockName, iAppName);
    // A start with the restart option waits up to 5 seconds for the holder to let go; others try
    // once without waiting.
    if (!fInstanceLock->take(iRestart ? kRestartLockWaitMs : 0))
    {
        // Only a lock that another start holds means that another instance runs.
        const std::string lockError = fInstanceLock->getLastError();
        // The error text is copied out before this, since the object that gives it is destroyed
        // here.
        fInstanceLock.reset();
        if (!lockError.empty())
            return failStart("cannot take the single-instance lock: " + lockError);
        forwardToRunningInstance(lockName, iAppName, iCommandLine);
        return false;
    }
    // What ended starts left in the lock folder goes; what live processes hold or listen on stays.
    QVR::OS::cInterProcessLock::clearStaleLockFiles();
    QVR::OS::clearStaleMessageSockets();
    QVR::OS::clearStaleBroadcastSockets();
    // Forwarded starts queue up like this run's own command line; the GUI tick takes them.
    fInstanceLock->setReceiver([](const std::string& iText) {
        LOG_INFO("forwarded command line: %s", iText.c_str());
        pendingCommandLines.push_back(iText);
    });
    return true;
}

void cTavrinStandalone::forwardToRunningInstance(const std::string& iLockName, const std::string& iAppName,
                                                 const std::string& iCommandLine)
{
    std::string forwardError;
    // A command line that was handed over ends this start with the ordinary status 0; one that was
    // not taken ends it with 1, so a script can tell that its request was lost.
    if (!forwardCommandLine(iLockName, iAppName, iCommandLine, &forwardError))
    {
        failStart("another instance runs from the same program file, but it did not take the command line: " +
                  forwardError);
        return;
    }
    LOG_INFO("Another instance is running from the same binary location - quitting...");
    quit();
}

void cTavrinStandalone::openWindow(bool iInBackground)
{
    std::unique_ptr<juce::PropertiesFile> settings = openSettings();
    // Removed before the window reads the settings, so its constructor finds no state to restore
    // and the filter starts with its defaults. The window's destructor writes the value again.
    settings->removeValue("filterState");

    // Before the window exists, so that no event for it waits unread (see X11EventWake.h).
    fX11EventWake = std::make_unique<cX11EventWake>();
    LOG_INFO("before filterWindow");
    fWindow = std::make_unique<cStandaloneWindow>(
        juce::String::fromUTF8(getPluginManufacturer()) + " - " + getApplicationName(), juce::Colours::black,
        std::move(settings));
    fWindow->setTitleBarButtonsRequired(juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                                        false);
    // A background start still has its window and a running filter, just not visible. A window
    // without an editor stays hidden too, which covers the filter that could not be made.
    if (fWindow->hasEditor() && !iInBackground)
    {
        fWindow->setVisible(true);
        fWindow->setResizable(false, false);
    }
}

std::unique_ptr<juce::PropertiesFile> cTavrinStandalone::openSettings()
{
    juce::PropertiesFile::Options options;
    options.applicationName = getApplicationName();
    options.folderName = ".config/" + getApplicationName() + "/Settings";
    options.filenameSuffix = "devicestate";
    options.osxLibrarySubFolder = "Application Support";
    // In the user's configuration folder, beside the registry and the credential file: the folder
    // XDG_CONFIG_HOME or QVR_FOLDER_CONFIG names, else ~/.config (where JUCE alone would put it).
    std::string config;
    int error = 0;
    // The fallback if the configuration folder cannot be had. Both ways end in the same
    // <name>/Settings/<name>.devicestate, so a change to one belongs in the other.
    juce::File file = options.getDefaultFile();
    if (QVR::OS::getKnownFolders().getFolder(QVR::OS::eKnownFolder_Config, config, error))
        file = juce::File(juce::String::fromUTF8(config.c_str()))
                   .getChildFile(getApplicationName() + "/Settings/" + getApplicationName() + ".devicestate");
    auto settings = std::make_unique<juce::PropertiesFile>(file, options);
    // The first try and three more make four at most, with 150 ms of waiting in between. If the
    // file is still not valid, the last object is returned all the same: openWindow uses the
    // result without a null test.
    for (int retry = 0; retry < kSettingsRetries && !settings->isValidFile(); ++retry)
    {
        LOG_INFO("UserSettings file not valid, retrying.");
        QVR::OS::sleepMilliseconds(kSettingsRetryDelayMs);
        settings = std::make_unique<juce::PropertiesFile>(file, options);
    }
    return settings;
}

void cTavrinStandalone::shutdown()
{
    // Nothing is released at this point; JUCE deletes the application object after this call, and
    // the destructor does the work.
    TRACE_SCOPE_DEBUG("cTavrinStandalone::shutdown");
}

void cTavrinStandalone::anotherInstanceStarted(const juce::String& iCommandLine)
{
    LOG_INFO("anotherInstanceStarted: %s", iCommandLine.toRawUTF8());
    pendingCommandLines.push_back(iCommandLine.toStdString());
}

void cTavrinStandalone::systemRequestedQuit()
{
    // The window's close button and the caught signals both arrive here, and the quit follows
    // without a question to the user.
    LOG_INFO("systemRequestedQuit quit!!!");
    quit();
}

void cTavrinStandalone::unhandledException(const std::exception* iException, const juce::String& iSourceFile,
                                           int iLine)
{
    // JUCE passes null when what was thrown does not derive from std::exception. Nothing here
    // quits: after the alert, control goes back to JUCE.
    const std::string what = iException != nullptr ? iException->what() : "Unknown";
    LOG_ERROR("unhandledException: %s(%d): %s", iSourceFile.toRawUTF8(), iLine, what.c_str());
    alert(getCrashMessage(false) + " unhandledException: " + what);
}
