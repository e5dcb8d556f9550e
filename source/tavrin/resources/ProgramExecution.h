#pragma once
// Starting programs, documents and web pages, restarting elevated, and keeping the computer awake.
//
// Programs get an argument vector (the argument text is split as CommandLine.h says), never a
// shell. Elevation needs nothing when the process runs as root, else goes through pkexec; without
// it the start fails with a clear error. Programs that anybody but this user or root could change,
// themselves or through a folder on the way to them, are not started; nor is anything elevated
// through a pkexec or a launcher that others could change.

#include <chrono>
#include <cstdint>

namespace Model
{
    class iCheckStop;
}

// How long an elevated program run to its end is waited for, the answer to the elevation prompt
// included: then the wait ends, and the run fails saying that the program still runs (it is left to
// finish; a prompt nobody answered is ended).
constexpr std::chrono::minutes kElevatedRunTimeLimit{60};

// kind "exe" or "exe_bg" (a program; both start normally here; false, after the authorisation
// alert, when its elevation was refused, dismissed or failed), "web" or "file" (the default
// handler; true when it was started). Any other kind throws.
bool systemExecute(const char* iKind, const wchar_t* iPath, const wchar_t* iArguments, bool iElevate);
// Runs the program elevated and waits for its end (an install program), at most iTimeLimit, which
// the log tells. True when the program itself started and ended with 0; false, after the
// authorisation alert, when its elevation was refused, dismissed or failed before it started. Any
// other end throws, naming how pkexec or the program ended: pkexec ending or killed before the
// program started, a program that could not be started, ended with another code or was killed.
// A stop that iCheckStop reports (its job was asked to stop) ends the program with everything it
// started, in sessions of its own too, and throws saying so. At the time limit the wait ends and
// the run throws saying that the program still runs; it is left to finish. The run is over once
// the program and all it started have ended.
bool runElevatedToItsEnd(const wchar_t* iPath, const wchar_t* iArguments, Model::iCheckStop* iCheckStop = nullptr,
                         std::chrono::milliseconds iTimeLimit = kElevatedRunTimeLimit);
// Starts the program with the rights of the user who elevated this process (when it runs as root
// for one), else normally. 0 on success, else the error code.
uint32_t CreateProcessMediumIL(const wchar_t* iApplicationName, const wchar_t* iCommandLine);
// The desktop shell's start of a program: as the invoking user, like CreateProcessMediumIL.
int32_t executeThroughExplorer(const wchar_t* iFile, const wchar_t* iArguments, const wchar_t* iDirectory,
                               const wchar_t* iOperation, int32_t iShow);
// Keeps the system from sleeping (not the display) while on; answers the previous execution state.
uint32_t setPreventSleep(bool iOn);
