#pragma once
// Starting programs, documents and web pages.
//
// Programs get an argument vector and are started with posix_spawn, never through a shell, in a
// session of their own; nobody waits for them (a reaper thread collects their exit). Documents and
// web pages go to xdg-open, elevation to pkexec unless the process already runs as root (the start
// waits only until pkexec has either become the program or given up). A target
// that begins with "-" is refused, since the helper programs would read it as an option.

#include <cstdint>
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
        virtual int startElevated(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                  std::string& oRefusal) = 0;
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
        int openWithDefaultHandler(const std::string& iTarget) override;
        bool isAdministrator() override;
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
        int openWithDefaultHandler(const std::string& iTarget) override;
        bool isAdministrator() override { return fAdministrator; }

        std::vector<tRequest> getRequests();
        bool fAdministrator = false;
        int fProgramResult = 0;
        int fElevatedResult = 0;
        std::string fElevatedRefusal;  // handed back with fElevatedResult
        int fDefaultHandlerResult = 0;

    private:
        std::mutex fMutex;
        std::vector<tRequest> fRequests;
    };

    // The process-wide launcher; a null argument restores the real one. Returns the previous one set.
    iProcessLauncher& getProcessLauncher();
    iProcessLauncher* setProcessLauncher(iProcessLauncher* iLauncher);

    // Whether an executable of that name is on the PATH (or, with a "/", at that path).
    bool isProgramAvailable(const std::string& iProgram);
}
