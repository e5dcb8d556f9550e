#pragma once
// The text crash report written from inside a fatal-signal handler: the signal, the process and
// thread, and a back-trace of the crashing thread, into a file fixed beforehand. Only open, write
// and close run in the handler (no locks, no allocation), so it works however the process broke.

#include <string>

namespace QVR::OS
{
    // Fixes where the next report goes and the log file that gets the line "crashLogging"
    // (empty paths: none). Call from normal code whenever the log path changes.
    void setCrashReportPaths(const std::string& iReportPath, const std::string& iLogPath);
    // The report path last set (for tests and log lines).
    std::string getCrashReportPath();

    // Async-signal-safe: appends the line "crashLogging" to the log file and writes the report. False
    // when no report path is set or the file cannot be created.
    bool writeCrashReport(int iSignal);
}
