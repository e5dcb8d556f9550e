#pragma once
// Starting a child program with posix_spawn: an argument vector (never a shell), this process's
// environment, and of our descriptors only those it is handed. Everything else open here, whoever
// opened it and whether or not it is close-on-exec, stays out of the child, so that no child holds
// another's pipe open past its end.

#include <string>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace QVR::OS
{
    struct tSpawnSetup
    {
        // Our descriptors the child gets, each under the number it is to have there: {ours, theirs}.
        std::vector<std::pair<int, int>> fHandedOn;
        // Numbers the child finds on /dev/null.
        std::vector<int> fNowhere;
        // The standard numbers 0 to 2 not named above are inherited as they are here.
        bool fNewSession = false;
        bool fNewProcessGroup = false;
        // The signal mask the child starts with; the calling thread's when null.
        const sigset_t* fSignalMask = nullptr;
    };

    // The argument vector of a start: the program's path, then its arguments, null-terminated.
    class cArgumentVector
    {
    public:
        cArgumentVector(const std::string& iProgram, const std::vector<std::string>& iArguments);
        // The pointers are into our own texts: neither copied nor moved.
        cArgumentVector(const cArgumentVector&) = delete;
        cArgumentVector& operator=(const cArgumentVector&) = delete;
        char** get() { return fPointers.data(); }

    private:
        std::vector<std::string> fTexts;
        std::vector<char*> fPointers;
    };

    // Starts the program by its path (no search: a name without "/" is taken in the working
    // folder). 0, with oChild set, once the program runs; else the errno value of the start.
    int spawnProgram(const std::string& iProgram, const std::vector<std::string>& iArguments,
                     const tSpawnSetup& iSetup, pid_t& oChild);

    // For a child made by fork(): marks every descriptor above 2 close-on-exec, so the program it
    // execs gets none of them. Async-signal-safe.
    void closeAboveStandardOnExec();
}
