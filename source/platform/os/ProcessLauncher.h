#pragma once
// Starting programs, documents and web pages.
//
// Programs get an argument vector and are started with posix_spawn, never through a shell, in a
// session of their own; nobody waits for them (a reaper thread collects their exit). Documents and
// web pages go to xdg-open, elevation to pkexec unless the process already runs as root. Under
// pkexec our launcher ("tavrin-elevated-launcher") goes in front of the program and reports, on a
// line of its own that the program neither inherits nor can read the token of, that the program
// itself starts, so pkexec's own ends (a refusal, a crash, any exit before it ran the program) are
// never taken for the program's, nor can the program pass its own end off as one of them. A target that begins with "-" is refused,
// since the helper programs would read it as an option. Helper programs are looked up in the
// absolute folders of PATH only and started by the path found: an empty or relative element would
// name the working folder, which may be anybody's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace QVR::OS
{
    struct tStartOptions
    {
        // When the process runs as root for an invoking user (pkexec or sudo), the child runs as
        // that user: the unelevated start of a program from an elevated process.
        bool fAsInvokingUser = false;
    };

    // Why a program that was waited for was ended before it ended by itself.
    enum eCutShort
    {
        eCutShort_No,
        eCutShort_Stopped,    // the caller asked to stop
        eCutShort_TimeLimit,  // it ran out of its time
    };

    // How long a wait for a program may last, and how the caller stops it sooner. A program waited
    // for runs behind our launcher, which keeps the run: what the program starts stays in it even
    // in a session of its own, and the run is over once all of it has ended. A stop ends the whole
    // run: SIGTERM, and SIGKILL for what has not ended after kEndGraceMs. The launcher (elevated
    // beside the program under pkexec) does this when the line on its standard input closes: on a
    // stop, or when this process dies. At the time limit the wait ends but the run is left to
    // finish by itself (a prompt nobody answered is ended).
    struct tWaitBounds
    {
        std::chrono::milliseconds fTimeLimit{std::chrono::hours(1)};
        // Asked on the waiting thread every 50 ms or so; true cuts the program short.
        std::function<bool()> fStopRequested;
    };
    constexpr int kEndGraceMs = 5000;

    // How a program that was waited for ended.
    struct tProgramEnd
    {
        // The program itself started (under pkexec: the launcher told so and could run it).
        bool fStarted = false;
        // How the process ended: by a signal (fSignal above 0) or with the exit code fExitCode. Until
        // the program started, that of pkexec (or of the launcher, which ends with 127 when it cannot
        // run the program); from then on the program's.
        int fExitCode = 0;
        int fSignal = 0;
        // Why the launcher could not run the program (an errno value), else 0.
        int fStartError = 0;
        // What pkexec wrote before the program started (its refusal, when it gave up), trimmed.
        std::string fSaid;
        // Cut short by a stop or the time limit (the end fields then tell how it ended after that).
        eCutShort fCutShort = eCutShort_No;
        // Not waited for to its end, and still running: at the time limit once the program started
        // (the run was let go), or after a stop when it did not end even after SIGKILL and its grace.
        bool fLeftRunning = false;
    };

    class iProcessLauncher
    {
    public:
        virtual ~iProcessLauncher() = default;
        // Each start answers 0 when the child was started, else an errno value.
        virtual int startProgram(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                 const tStartOptions& iOptions) = 0;
        // Directly when the process runs as root, else through pkexec; ENOENT when there is no
        // pkexec. ECANCELED when pkexec gave up before the program started: its own exit codes 126
        // (the prompt was dismissed) and 127 (not authorised, authentication failed, no authority
        // to ask); oRefusal then holds what pkexec said, else it is left empty.
        // ECANCELED too when pkexec ended in any other way before the program started (oRefusal
        // names its exit or signal), and when it had no answer within the default time limit of
        // tWaitBounds (it is then ended). The start counts once the launcher reports that the program
        // starts; the program itself is not waited for.
        virtual int startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                  std::string& oRefusal) = 0;
        // Runs the program elevated as startElevated does (behind our launcher as root too) and
        // waits for the end of its run within the bounds (the answer to pkexec's prompt included),
        // which oEnd describes: 0 then, else the errno value of a start that did not happen at all
        // (ENOENT when there is no pkexec or no launcher).
        virtual int runElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                const tWaitBounds& iBounds, tProgramEnd& oEnd) = 0;
        // Opens a document, folder or URL with the desktop's default handler (xdg-open).
        virtual int openWithDefaultHandler(const std::string& iTarget) = 0;
        // Whether the process has administrator rights (root).
        virtual bool isAdministrator() = 0;
    };

    class cProcessLauncher : public iProcessLauncher
    {
    public:
        int startProgram(const std::string& iProgram, const std::vector<std::string>& iArguments,
                         const tStartOptions& iOptions) override;
        int startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                          std::string& oRefusal) override;
        int runElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                        const tWaitBounds& iBounds, tProgramEnd& oEnd) override;
        int openWithDefaultHandler(const std::string& iTarget) override;
        bool isAdministrator() override;

        // Runs the program with this process's rights behind our launcher and waits for the end of
        // its run within the bounds; 0, or the errno value of a start that failed.
        int runToItsEnd(const std::string& iProgram, const std::vector<std::string>& iArguments,
                        const tWaitBounds& iBounds, tProgramEnd& oEnd);
    };

    // Records every request and answers with the results the test sets.
    class cFakeProcessLauncher : public iProcessLauncher
    {
    public:
        enum eStart
        {
            eStart_Program,
            eStart_ProgramAsInvokingUser,
            eStart_Elevated,
            eStart_DefaultHandler,
        };
        struct tRequest
        {
            eStart fKind;
            std::string fTarget;
            std::vector<std::string> fArguments;
        };

        int startProgram(const std::string& iProgram, const std::vector<std::string>& iArguments,
                         const tStartOptions& iOptions) override;
        int startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                          std::string& oRefusal) override;
        // Recorded as an elevated start; answers fElevatedResult and, with 0, fElevatedEnd.
        int runElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                        const tWaitBounds& iBounds, tProgramEnd& oEnd) override;
        int openWithDefaultHandler(const std::string& iTarget) override;
        bool isAdministrator() override { return fAdministrator; }

        std::vector<tRequest> getRequests();
        bool fAdministrator = false;
        int fProgramResult = 0;
        int fElevatedResult = 0;
        std::string fElevatedRefusal;  // handed back with fElevatedResult
        tProgramEnd fElevatedEnd = startedAndEndedWell();
        int fDefaultHandlerResult = 0;

    private:
        static tProgramEnd startedAndEndedWell()
        {
            tProgramEnd end;
            end.fStarted = true;
            return end;
        }
        std::mutex fMutex;
        std::vector<tRequest> fRequests;
    };

    // The process-wide launcher; a null argument restores the real one. Returns the previous one set.
    iProcessLauncher& getProcessLauncher();
    iProcessLauncher* setProcessLauncher(iProcessLauncher* iLauncher);

    // Whether an executable of that name is on the PATH (or, with a "/", at that path).
    bool isProgramAvailable(const std::string& iProgram);
    // The first executable file of that name in the absolute folders of PATH (the system's default
    // folders when PATH is unset or empty); "" when there is none. Empty and relative elements are
    // passed over. A name with a "/" is answered as it is when it names an executable file.
    std::string findProgram(const std::string& iProgram);
    // The pkexec that elevations run (findProgram), "" when there is none.
    std::string pkexecPath();

    // The launcher that goes in front of a program under pkexec: the one beside the running
    // program, else the one this build made.
    std::string elevatedLauncherPath();
    // "pkexec ended with <code>" or "pkexec was ended by signal <n> (<name>)".
    std::string describePkexecEnd(const tProgramEnd& iEnd);
}
