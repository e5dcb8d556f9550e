#pragma once
// The first engine object of a process: it makes the resource-domain service, names and opens the
// session's log file ("<timestamp> Standalone<mode> Log.txt" in the domain "logs"), routes JUCE's
// log messages into it while tracing, reads the trace switch files of the domain "user" and fixes
// where a crash report goes (the log name with " Minidump" before " Log.txt").
//
// Shared: the application holds it from early start-up and every services object holds it too.

#include <memory>
#include <string>

class iIOResourceInstance;
class cResourceLock;

class cTavrinLogInitializer
{
public:
    cTavrinLogInitializer();
    ~cTavrinLogInitializer();
    cTavrinLogInitializer(const cTavrinLogInitializer&) = delete;
    cTavrinLogInitializer& operator=(const cTavrinLogInitializer&) = delete;

    const std::shared_ptr<iIOResourceInstance>& getResourceInstance() const { return fResourceInstance; }
    // Local time of construction, "%Y-%m-%d - %H-%M-%S".
    const std::string& getTimestamp() const { return fTimestamp; }
    // "<timestamp> Standalone<mode> Log.txt"
    const std::string& getLogFileName() const { return fLogFileName; }
    // False when another process held the log file's lock through both attempts.
    bool hasLogFileLock() const { return fLogFileLock != nullptr; }

private:
    class cJuceLogger;

    std::shared_ptr<iIOResourceInstance> fResourceInstance;
    std::shared_ptr<cResourceLock> fLogFileLock;
    std::string fTimestamp;
    std::unique_ptr<cJuceLogger> fJuceLogger;
    std::string fLogFileName;
};

// The living log initialiser, or a new one.
std::shared_ptr<cTavrinLogInitializer> getTavrinLogInitializer();

// The crash handler the services object installs through JUCE: logs "crashLogging" and writes the
// text crash report beside the log. Runs inside a signal handler (JUCE passes the signal number).
void crashLogging(void* iSignalNumber);
// Writes the crash report for the signal; false when it could not be written.
bool createMiniDump(int iSignal);
// Installs crashLogging for the fatal signals; stays installed for the rest of the process.
void installCrashHandler();
