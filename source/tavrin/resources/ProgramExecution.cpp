// Program execution for the resource service.

#include "ProgramExecution.h"

#include "ApplicationShell.h"
#include "CommandLine.h"
#include "TavrinResources.h"

#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/os/KeepAwake.h"
#include "platform/os/KnownFolders.h"
#include "platform/os/ProcessLauncher.h"
#include "platform/os/ProgramFileTrust.h"
#include "platform/os/SystemError.h"
#include "tavrin/globals/Progress.h"

#include <cerrno>

namespace
{
    std::wstring textOf(const wchar_t* iText) { return iText != nullptr ? std::wstring(iText) : std::wstring(); }

    // Splits the text into separate UTF-8 arguments, which the launcher takes apart from the
    // program's path. A null text gives no arguments.
    std::vector<std::string> argumentVector(const wchar_t* iArguments)
    {
        std::vector<std::string> arguments;
        for (const auto& argument : splitCommandLine(textOf(iArguments)))
            arguments.push_back(ConvertToUTF8(argument));
        return arguments;
    }

    // A program others may rewrite, or reach by a folder they may rewrite, could be swapped for
    // anything before it runs.
    void refuseChangeableProgram(const std::string& iPath)
    {
        const std::string reason = QVR::OS::whyOthersCanChangeProgram(iPath);
        if (!reason.empty())
            THROW(std::runtime_error("Error: refusing to run a program that other users can change: " + iPath + " (" +
                                     reason + ")"));
    }

    // pkexec and the launcher that runs elevated in front of the program under it are held to the
    // same standard: a stand-in for either, planted in a folder of the PATH or beside the program,
    // would run with the user's trust and could tell of an install that never happened. Without
    // pkexec the start fails on its own, with the launcher's error. As root nothing asks pkexec, and
    // only a run that is waited for goes through the launcher (iThroughLauncher).
    void refuseUnfitLauncher(QVR::OS::iProcessLauncher& iLauncher, bool iThroughLauncher)
    {
        const bool administrator = iLauncher.isAdministrator();
        if (administrator && !iThroughLauncher)
            return;
        const std::string pkexec = administrator ? std::string() : QVR::OS::pkexecPath();
        if (!pkexec.empty())
            refuseChangeableProgram(pkexec);
        const std::string launcherPath = QVR::OS::elevatedLauncherPath();
        // Tested before the check on who can change it, so that a missing launcher is reported as
        // missing.
        if (!QVR::OS::isProgramAvailable(launcherPath))
            THROW(std::runtime_error("Error: the launcher of elevated programs is missing: " + launcherPath));
        refuseChangeableProgram(launcherPath);
    }

    // "60 minutes", "2 seconds", "1500 ms": a time limit as the messages give it.
    std::string describeTimeLimit(std::chrono::milliseconds iLimit)
    {
        // The largest unit that divides the limit without a rest is used: 5400000 gives "90
        // minutes", 90000 gives "90 seconds" and 1500 gives "1500 ms". Zero and negative limits
        // stay in ms, because the tests for ms > 0 keep them from passing as a multiple of a
        // minute.
        const long long ms = static_cast<long long>(iLimit.count());
        if (ms > 0 && ms % 60000 == 0)
            return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
        if (ms > 0 && ms % 1000 == 0)
            return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
        return std::to_string(ms) + " ms";
    }

    // The job's stop request as the launcher asks for it: the check throws when the job must stop.
    bool stopRequested(Model::iCheckStop* iCheckStop)
    {
        if (iCheckStop == nullptr)
            return false;
        try
        {
            iCheckStop->checkStop();
        }
        catch (...)
        {
            // Whatever is thrown counts as a stop and goes no further, so no exception passes
            // through the launcher while it waits. Its type and text are lost here;
            // runElevatedToItsEnd throws an error of its own for the cancelled run.
            return true;
        }
        return false;
    }

    const char* const kAuthorisationText =
        "The application needs to be authorized in order to be able to install. Please run again.";
    const char* const kAccessDeniedText =
        "Access Denied! (If you are running Windows XP, you need to uncheck the 'Protect my computer and data from "
        "unauthorized program activity' box in order to install. Please try again.)";
    const char* const kBrokenAssociationText =
        "Your system seem to have a broken exe association. Google it! Contact support if you need help.";
}

// Starts the program as the invoking user, even when this process runs as administrator.
// iCommandLine holds the arguments only, not the program's name. 0 means started; systemExecute
// throws on any other code.
uint32_t CreateProcessMediumIL(const wchar_t* iApplicationName, const wchar_t* iCommandLine)
{
    QVR::OS::tStartOptions options;
    options.fAsInvokingUser = true;
    return static_cast<uint32_t>(QVR::OS::getProcessLauncher().startProgram(
        ConvertToUTF8(textOf(iApplicationName)), argumentVector(iCommandLine), options));
}

// Takes the same way as CreateProcessMediumIL; the last three parameters have no effect.
int32_t executeThroughExplorer(const wchar_t* iFile, const wchar_t* iArguments, const wchar_t*, const wchar_t*, int32_t)
{
    QVR::OS::tStartOptions options;
    options.fAsInvokingUser = true;
    return QVR::OS::getProcessLauncher().startProgram(ConvertToUTF8(textOf(iFile)), argumentVector(iArguments), options);
}

bool systemExecute(const char* iKind, const wchar_t* iPath, const wchar_t* iArguments, bool iElevate)
{
    std::string kind = iKind != nullptr ? iKind : "";
    std::wstring path = textOf(iPath);
    std::string pathUtf8 = ConvertToUTF8(path);
    QVR::OS::iProcessLauncher& launcher = QVR::OS::getProcessLauncher();

    if (kind == "exe" || kind == "exe_bg")
    {
        // Comes before the three ways to start a program below, so that none of them runs a file
        // that was not checked.
        refuseChangeableProgram(pathUtf8);
        // The name is looked for anywhere in the path and with this exact case. As this test
        // stands before those for elevation, such a program runs as the invoking user even when
        // iElevate is set.
        if (path.find(L"Haloshare.exe") != std::wstring::npos)
        {
            uint32_t code = CreateProcessMediumIL(path.c_str(), iArguments);
            if (code != 0)
                THROW(std::runtime_error("Error: CreateProcessMediumIL failed: " + pathUtf8 + " " + std::to_string(code)));
            return true;
        }
        // An administrator's process would hand its own rights to what it starts. Without iElevate
        // the program therefore goes back to the invoking user.
        if (launcher.isAdministrator() && !iElevate)
        {
            LOG_INFO("Asking Explorer to run: \"%s\" %s", pathUtf8.c_str(), ConvertToUTF8(textOf(iArguments)).c_str());
            executeThroughExplorer(path.c_str(), iArguments, L"", L"", kind == "exe_bg" ? 2 : 1);
            return true;
        }
        // False, because this start is not waited for: an administrator then needs neither pkexec
        // nor the launcher, and the check returns at once.
        if (iElevate)
            refuseUnfitLauncher(launcher, false);
        std::string refusal;
        // Only startElevated fills refusal; after a plain start it stays empty. Both return 0 or
        // an errno value, which the tests below tell apart.
        int code = iElevate ? launcher.startElevated(pathUtf8, argumentVector(iArguments), refusal)
                            : launcher.startProgram(pathUtf8, argumentVector(iArguments), QVR::OS::tStartOptions());
        if (code == 0)
            return true;
        if (code == ECANCELED)
        {
            // Refused, dismissed or failed: the program did not start, and the caller hears so.
            LOG_ERROR("The elevation to run \"%s\" was refused: %s", pathUtf8.c_str(), refusal.c_str());
            alert(kAuthorisationText);
            return false;
        }
        if (code == EACCES || code == EPERM)
        {
            alert(kAccessDeniedText);
            return true;
        }
        if (code == ENOEXEC)
        {
            alert(kBrokenAssociationText);
            THROW(std::runtime_error("ShellExecuteEx 1155, broken exe association"));
        }
        std::string text = "Error: ShellExecuteEx failed: nr" + std::to_string(code) + "  " + pathUtf8;
        alert(text);
        THROW(std::runtime_error(text));
    }
    // The empty test must come first, as the next one reads the first character. A leading "-" is
    // refused because a handler's command line could take it for an option rather than a path.
    // Arguments and iElevate play no part for these kinds.
    if (kind == "web" || kind == "file")
        return !pathUtf8.empty() && pathUtf8[0] != '-' && launcher.openWithDefaultHandler(pathUtf8) == 0;
    THROW(std::runtime_error("Error: systemExecute expected 'exe', 'web' or 'file'"));
}

// The outcome is judged in a fixed order: the launcher's own failure, a run cut short, the end of
// a program that started, a failed start after elevation, and last the end of pkexec. Each step
// relies on the ones before it having been ruled out. True means the program ran and ended with 0,
// false that its elevation was refused; the rest throws.
bool runElevatedToItsEnd(const wchar_t* iPath, const wchar_t* iArguments, Model::iCheckStop* iCheckStop,
                         std::chrono::milliseconds iTimeLimit)
{
    const std::string path = ConvertToUTF8(textOf(iPath));
    refuseChangeableProgram(path);
    QVR::OS::iProcessLauncher& launcher = QVR::OS::getProcessLauncher();
    refuseUnfitLauncher(launcher, true);
    QVR::OS::tWaitBounds bounds;
    bounds.fTimeLimit = iTimeLimit;
    // Captures the bare pointer, so the object behind iCheckStop must live until runElevated has
    // returned. A null pointer is fine: stopRequested then answers false.
    bounds.fStopRequested = [iCheckStop] { return stopRequested(iCheckStop); };
    const std::string limit = describeTimeLimit(iTimeLimit);
    LOG_INFO("Running \"%s\" elevated and waiting for its end: at most %s, its elevation prompt included%s",
             path.c_str(), limit.c_str(), iCheckStop != nullptr ? ", unless it is cancelled sooner" : "");
    QVR::OS::tProgramEnd end;
    const int code = launcher.runElevated(path, argumentVector(iArguments), bounds, end);
    // A code other than 0 is the launcher's own error, not the program's exit code. The fields of
    // end are read only after this test.
    if (code != 0)
    {
        std::string text = "Error: ShellExecuteEx failed: nr" + std::to_string(code) + "  " + path;
        alert(text);
        THROW(std::runtime_error(text));
    }
    // Must be judged before fStarted below: a run cut short may well have started, and would
    // otherwise be taken for a program that has ended, with an exit code that means nothing yet.
    if (end.fCutShort != QVR::OS::eCutShort_No)
    {
        const bool stopped = end.fCutShort == QVR::OS::eCutShort_Stopped;
        std::string text;
        if (!end.fStarted)
            text = stopped ? "Error: the run was cancelled before the program started"
                           : "Error: the program did not start within " + limit + " (no answer to its elevation prompt)";
        else if (!stopped)
            // A long install is not ended halfway: it finishes by itself, and this run says so.
            text = "Error: the program still runs after " + limit + "; it was left running to finish by itself";
        else if (end.fLeftRunning)
            text = "Error: the run was cancelled; it was told to end but did not, and was left running";
        else
            text = "Error: the run was cancelled and the program was ended";
        text += ": " + path;
        LOG_ERROR("%s", text.c_str());
        THROW(std::runtime_error(text));
    }
    // fStarted decides whose exit code this is. A 127 from a program that started is its own
    // failure and throws here; a 127 without a start comes from the elevation and is handled as a
    // refusal below. The signal is tested before the exit code, since a program ended by a signal
    // has no exit code of its own.
    if (end.fStarted)
    {
        if (end.fSignal > 0)
            THROW(std::runtime_error("Error: the program was ended by signal " + std::to_string(end.fSignal) + " (" +
                                     QVR::OS::signalText(end.fSignal) + "): " + path));
        if (end.fExitCode != 0)
            THROW(std::runtime_error("Error: the program ended with " + std::to_string(end.fExitCode) + ": " + path));
        return true;
    }
    // The elevation was granted but the program could not be started under it. Tested before the
    // exit codes below, so that this is not reported to the user as a refused authorization.
    if (end.fStartError != 0)
        THROW(std::runtime_error("Error: the program could not be started after its elevation (" +
                                 QVR::OS::errorText(end.fStartError) + "): " + path));
    const std::string pkexecEnd = QVR::OS::describePkexecEnd(end);
    // pkexec ends with 126 when its prompt is dismissed and with 127 when authorization fails. The
    // log prefers what was said during the run and falls back on the description of the end;
    // substr keeps at most 2048 bytes of it.
    if (end.fSignal == 0 && (end.fExitCode == 126 || end.fExitCode == 127))
    {
        // Refused, dismissed or failed: the program did not start, and the caller hears so.
        LOG_ERROR("The elevation to run \"%s\" was refused: %s", path.c_str(),
                  (end.fSaid.empty() ? pkexecEnd : end.fSaid.substr(0, 2048)).c_str());
        alert(kAuthorisationText);
        return false;
    }
    // What remains is a signal or another exit code before the program started. Nobody refused
    // anything, so this throws instead of returning false.
    THROW(std::runtime_error("Error: the program did not run: " + pkexecEnd + " before it started" +
                             (end.fSaid.empty() ? std::string() : " (" + end.fSaid.substr(0, 2048) + ")") + ": " +
                             path));
}

bool cIOResourceInstance::execute(const char* iAction, const char* iDomain, const char* iPath, const char* iArguments,
                                  bool iElevate, const char*)
{
    std::string action = iAction != nullptr ? iAction : "";
    std::string path = iPath != nullptr ? iPath : "";
    std::wstring arguments = utf8ToWide(iArguments != nullptr ? iArguments : "");
    if (action == "showfile")
    {
        // The file's folder opens in the file manager.
        std::wstring full = getResourcePath(iDomain, iPath);
        // The path is cut after its last slash: "/data/app/log.txt" opens "/data/app/". A null
        // iPath gives the domain's folder, which ends with a slash and so opens whole.
        size_t slash = full.find_last_of(L'/');
        std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : full.substr(0, slash + 1);
        QVR::OS::getProcessLauncher().openWithDefaultHandler(ConvertToUTF8(folder));
        return false;
    }
    // Handled before getResourcePath below, since a web address is no resource name and must reach
    // the handler as it was given.
    if (action == "web")
        return systemExecute("web", utf8ToWide(path).c_str(), arguments.c_str(), iElevate);

    std::wstring target = getResourcePath(iDomain, iPath);
    // Applies to whichever action gets this far, not only to "exe".
    if (hasExtension(path.c_str(), "zip"))
    {
        // A zipped program is unpacked beside itself and the program of the same name runs.
        size_t slash = path.find_last_of("/\\");
        std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
        // Must be done before systemExecute, which checks and starts the unpacked file. For
        // "tools/setup.exe.zip" the folder is "tools", and the target loses its last four
        // characters to end in "tools/setup.exe".
        extractFile(iDomain, iPath, iDomain, folder.c_str());
        // The size test keeps the subtraction from wrapping round: a target of three characters
        // becomes empty instead of being kept whole.
        target = target.substr(0, target.size() >= 4 ? target.size() - 4 : 0);
    }
    return systemExecute(action.c_str(), target.c_str(), arguments.c_str(), iElevate);
}

bool cIOResourceInstance::executeElevatedToItsEnd(const char* iDomain, const char* iPath, const char* iArguments,
                                                  Model::iCheckStop* iCheckStop)
{
    // The temporary strings live until the whole call has returned, so their pointers hold during
    // the wait. No time limit is passed, so the default one applies. Unlike execute, this unpacks
    // no zip.
    return runElevatedToItsEnd(getResourcePath(iDomain, iPath).c_str(),
                               utf8ToWide(iArguments != nullptr ? iArguments : "").c_str(), iCheckStop);
}

void cIOResourceInstance::restartAsAdmin(const char* iExtraArguments)
{
    std::string program;
    int error = 0;
    QVR::OS::getKnownFolders().getFolder(QVR::OS::eKnownFolder_ModuleFile, program, error);
    std::string arguments = "admin";
    // "admin" stays the first argument and the extra text follows it: "a b" gives "admin a b",
    // which is split into three arguments.
    if (iExtraArguments != nullptr && *iExtraArguments != '\0')
        arguments += std::string(" ") + iExtraArguments;
    systemExecute("exe", utf8ToWide(program).c_str(), widenString(arguments).c_str(), true);
    LOG_INFO("restartAsAdmin quit!!!");
    // Comes after the start, so an exception from systemExecute leaves this process running.
    quitApplication(0);
}

// Returns the execution state that was in force before the call, as the keep-awake service reports
// it, with 0 standing for a request that failed.
uint32_t setPreventSleep(bool iOn)
{
    QVR::OS::iKeepAwake& keepAwake = QVR::OS::getKeepAwake();
    // Continuous alone clears the requirements set earlier, so that the system may sleep again.
    if (!iOn)
        return keepAwake.setThreadExecutionState(QVR::OS::kExecutionState_Continuous);
    uint32_t previous = keepAwake.setThreadExecutionState(QVR::OS::kExecutionState_Continuous |
                                                          QVR::OS::kExecutionState_SystemRequired |
                                                          QVR::OS::kExecutionState_AwayModeRequired);
    // Away mode may not be supported. The request is then made again without it, which still keeps
    // the system awake.
    if (previous == 0)
        previous = keepAwake.setThreadExecutionState(QVR::OS::kExecutionState_Continuous |
                                                     QVR::OS::kExecutionState_SystemRequired);
    // Asked only after both attempts. The answer is logged and does not change the value returned.
    if (!keepAwake.isInhibiting())
        LOG_INFO("setPreventSleep: no sleep inhibitor is available; the system may still sleep");
    return previous;
}
