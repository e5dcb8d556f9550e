#pragma once
// The program's command line and what it says: the start options, the folder overrides, the
// application mode and the main process's lock index, and the queue of command lines (this run's
// own and those forwarded by later starts) that the GUI tick takes one by one.
//
// The command line is the program's arguments joined by single blanks, without quotes. Rules:
// - "restart" and "updateBinary" count only at the very beginning, "admin" and "runinbackground"
//   anywhere, even inside a longer word;
// - a keyed value ("userDir=", ...) is the text after the key's first occurrence, cut at its
//   terminator: a blank for "appMode=" and "mainAppLockId=", the marker "_!QVR!_" for "userDir="
//   and "logsDir=" (whose "\ " becomes a blank); without the terminator it runs to the end.

#include <deque>
#include <string>
#include <vector>

namespace QVR::Shell
{
    extern const char kFolderValueMarker[];  // "_!QVR!_"

    // The value of iKey cut at iTerminator; empty when the key does not occur.
    std::string commandLineValue(const std::string& iCommandLine, const std::string& iKey,
                                 const std::string& iTerminator);
    // "userDir=" / "logsDir=": cut at the marker, "\ " turned into a blank.
    std::string commandLineFolderValue(const std::string& iCommandLine, const std::string& iKey);

    struct tStartOptions
    {
        bool fRestart = false;
        bool fUpdateBinary = false;
        bool fAdmin = false;
        bool fRunInBackground = false;
        std::string fUserDir;
        std::string fLogsDir;
        std::string fAppMode;        // the bare value of "appMode="
        std::string fMainAppLockId;  // the bare value of "mainAppLockId="
    };
    tStartOptions parseStartOptions(const std::string& iCommandLine);

    // " " + mode, or "" for an empty mode.
    std::string appModeSuffix(const std::string& iAppMode);
    // Exactly "Helper".
    bool isHelperMode(const std::string& iAppMode);
    // std::stoi of the value (text after the digits ignored; std::invalid_argument without leading
    // digits, std::out_of_range beyond int), -1 when empty.
    int lockIdFromText(const std::string& iValue);
}

// Records the process's arguments (without the program path); main calls it before anything reads them.
void setProcessArguments(const std::vector<std::string>& iArguments);

// The mode suffix (" Helper" in a helper process), computed once from the recorded command line.
std::string getAppMode();
bool isHelperProcess();
// The main process's install-lock index given to a helper; -1 when none. Throws like lockIdFromText.
int getMainAppLockId();
std::string getCommandLineArgsAsString();
std::vector<std::string> getCommandLineArgs();

// Command lines waiting for the GUI tick, oldest first. Only the message thread touches it.
extern std::deque<std::string> pendingCommandLines;
