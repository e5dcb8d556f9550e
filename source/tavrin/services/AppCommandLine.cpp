/*
 * Keeps the process's arguments, their joined text and the start options parsed from that text.
 * setProcessArguments stores both forms under one mutex, and the getters copy them out under the
 * same mutex. The options, the mode suffix and the helper flag are computed on first use and then
 * kept for the rest of the run. The arguments must therefore be recorded before the first call
 * that needs an option: a later setProcessArguments changes the text but not the options.
 */
#include "AppCommandLine.h"

#include <mutex>

std::deque<std::string> pendingCommandLines;

namespace QVR::Shell
{
    const char kFolderValueMarker[] = "_!QVR!_";

    std::string commandLineValue(const std::string& iCommandLine, const std::string& iKey,
                                 const std::string& iTerminator)
    {
        const size_t key = iCommandLine.find(iKey);
        if (key == std::string::npos)
            return {};
        const size_t start = key + iKey.size();
        // The search starts behind the key, so a terminator earlier in the text does not count.
        // For "appMode=Helper admin" with a blank as terminator, start is 8 and end is 14, which
        // gives the 6 characters "Helper".
        const size_t end = iCommandLine.find(iTerminator, start);
        return iCommandLine.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

    std::string commandLineFolderValue(const std::string& iCommandLine, const std::string& iKey)
    {
        std::string value = commandLineValue(iCommandLine, iKey, kFolderValueMarker);
        // Each hit shrinks to one blank at the same position, so the search resumes one character
        // further on.
        for (size_t at = value.find("\\ "); at != std::string::npos; at = value.find("\\ ", at + 1))
            value.replace(at, 2, " ");
        return value;
    }

    tStartOptions parseStartOptions(const std::string& iCommandLine)
    {
        tStartOptions options;
        // With position 0, rfind can match only at index 0, which makes this a prefix test that
        // does not scan the whole text.
        options.fRestart = iCommandLine.rfind("restart", 0) == 0;
        options.fUpdateBinary = iCommandLine.rfind("updateBinary", 0) == 0;
        options.fAdmin = iCommandLine.find("admin") != std::string::npos;
        options.fRunInBackground = iCommandLine.find("runinbackground") != std::string::npos;
        options.fUserDir = commandLineFolderValue(iCommandLine, "userDir=");
        options.fLogsDir = commandLineFolderValue(iCommandLine, "logsDir=");
        options.fAppMode = commandLineValue(iCommandLine, "appMode=", " ");
        options.fMainAppLockId = commandLineValue(iCommandLine, "mainAppLockId=", " ");
        return options;
    }

    std::string appModeSuffix(const std::string& iAppMode) { return iAppMode.empty() ? "" : " " + iAppMode; }

    bool isHelperMode(const std::string& iAppMode) { return iAppMode == "Helper"; }

    // The conversion is decimal, so "07" gives 7. The empty test keeps a missing key from reaching
    // std::stoi, which would throw.
    int lockIdFromText(const std::string& iValue) { return iValue.empty() ? -1 : std::stoi(iValue); }
}

namespace
{
    struct tProcessCommandLine
    {
        std::mutex fMutex;
        std::vector<std::string> fArguments;
        std::string fText;
    };
    tProcessCommandLine& processCommandLine()
    {
        // Built on the first call, so it is ready even for code that runs during static
        // initialisation.
        static tProcessCommandLine sCommandLine;
        return sCommandLine;
    }

    const QVR::Shell::tStartOptions& processStartOptions()
    {
        // The first call takes fMutex inside getCommandLineArgsAsString, so it must not be made
        // while that mutex is held.
        static const QVR::Shell::tStartOptions sOptions = QVR::Shell::parseStartOptions(getCommandLineArgsAsString());
        return sOptions;
    }
}

void setProcessArguments(const std::vector<std::string>& iArguments)
{
    tProcessCommandLine& commandLine = processCommandLine();
    std::lock_guard<std::mutex> hold(commandLine.fMutex);
    commandLine.fArguments = iArguments;
    commandLine.fText.clear();
    // No blank goes before the first argument: {"a", "b"} becomes "a b", the same text as the
    // single argument "a b".
    for (size_t i = 0; i < iArguments.size(); ++i)
        commandLine.fText += (i ? " " : "") + iArguments[i];
}

std::string getAppMode()
{
    static const std::string sSuffix = QVR::Shell::appModeSuffix(processStartOptions().fAppMode);
    return sSuffix;
}

bool isHelperProcess()
{
    static const bool sHelper = QVR::Shell::isHelperMode(processStartOptions().fAppMode);
    return sHelper;
}

int getMainAppLockId()
{
    // A bad value throws to every caller, as the conversion does.
    return QVR::Shell::lockIdFromText(processStartOptions().fMainAppLockId);
}

std::string getCommandLineArgsAsString()
{
    tProcessCommandLine& commandLine = processCommandLine();
    std::lock_guard<std::mutex> hold(commandLine.fMutex);
    return commandLine.fText;
}

std::vector<std::string> getCommandLineArgs()
{
    tProcessCommandLine& commandLine = processCommandLine();
    std::lock_guard<std::mutex> hold(commandLine.fMutex);
    return commandLine.fArguments;
}
