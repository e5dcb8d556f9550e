#pragma once
// The process-wide log writer: one printf-style call with a level, a fixed line prefix
// (time, thread, level, log contexts, indentation) and up to four sinks (stdout or the
// debugger, a line callback, the log file or the 1 MiB start-up buffer).
//
// The writer writes every line it is given; call sites apply the gate of the level with the
// LOG_ERROR / LOG_INFO / LOG_DEBUG macros, so gated-off arguments are never formatted.

#include <atomic>
#include <cstdarg>
#include <string>

enum eLogLevel : unsigned
{
    eLogLevel_Error = 0,
    eLogLevel_Info = 1,
    eLogLevel_Debug = 2,
};

namespace QVR::LogDetail
{
    extern std::atomic<bool> gTraceEnabled;
    extern std::atomic<bool> gInfoTraceEnabled;
}

// The trace flag enables DEBUG and INFO lines; the info-trace flag enables INFO lines only.
inline bool isTraceEnabled() { return QVR::LogDetail::gTraceEnabled.load(std::memory_order_relaxed); }
inline bool isInfoTraceEnabled() { return QVR::LogDetail::gInfoTraceEnabled.load(std::memory_order_relaxed); }
inline bool isAnyTraceEnabled() { return isTraceEnabled() || isInfoTraceEnabled(); }

// With iOtherFlag true the call sets a further flag that nothing reads (kept for callers that pass it).
void setTraceEnabled(bool iEnabled, bool iOtherFlag = false);
void setInfoTraceEnabled(bool iEnabled);

void logPrintf(unsigned iLevel, const char* iFormat, ...) __attribute__((format(printf, 2, 3)));
void logPrintfV(unsigned iLevel, const char* iFormat, va_list iArgs);
void logText(unsigned iLevel, const char* iText);
// An info line only while any trace is on.
inline void logInfoWhenTracing(const char* iText)
{
    if (isAnyTraceEnabled())
        logPrintf(eLogLevel_Info, "%s", iText);
}

void setLogPath(const std::string& iUtf8Path);
void closeLogFile();
// The log path with " " + suffix inserted before " Log.txt"; without " Log.txt" an empty path stays
// empty and any other path gets " " + suffix appended.
std::string getLogFilePath(const std::string& iSuffix);

typedef void (*tLogCallback)(const char* iLine, void* iUserData);
void setLogCallback(tLogCallback iCallback, void* iUserData);

void setBuildInfoText(const std::string& iText);

void setCrashMessage(const std::string& iText);
std::string getCrashMessage(bool iOutOfMemory);
// The support team's name and web address shown in the default crash message (settings).
void setSupportContact(const std::string& iTeamName, const std::string& iWebAddress);

// Gated call sites. ERROR is always written, INFO when either trace flag is set, DEBUG only with the trace flag.
#define LOG_ERROR(...) logPrintf(eLogLevel_Error, __VA_ARGS__)
#define LOG_INFO(...)                                                                                                  \
    do                                                                                                                 \
    {                                                                                                                  \
        if (isAnyTraceEnabled())                                                                                       \
            logPrintf(eLogLevel_Info, __VA_ARGS__);                                                                    \
    } while (0)
#define LOG_DEBUG(...)                                                                                                 \
    do                                                                                                                 \
    {                                                                                                                  \
        if (isTraceEnabled())                                                                                          \
            logPrintf(eLogLevel_Debug, __VA_ARGS__);                                                                   \
    } while (0)
