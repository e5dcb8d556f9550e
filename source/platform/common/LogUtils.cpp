#include "LogUtils.h"

#include "Alert.h"
#include "DebugAids.h"
#include "TraceScope.h"
#include "platform/os/FileSystem.h"
#include "platform/os/ProcessInfo.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace QVR::LogDetail
{
    std::atomic<bool> gTraceEnabled{false};
    std::atomic<bool> gInfoTraceEnabled{false};
}

namespace
{
    constexpr size_t kLineBufferSize = 8192;
    constexpr size_t kLineRoom = kLineBufferSize - 3;  // room for prefix and text; "\r\n" and NUL follow
    constexpr int32_t kStartupBufferSize = 1048576;
    const char* const kLevelNames[] = {"ERROR", "INFO", "DEBUG"};
    const char kTraceBufferFull[] = "\r\nTrace buffer full!!\r\n";

    struct tLogState
    {
        std::recursive_mutex fLock;
        std::string fPath;
        FILE* fFile = nullptr;
        bool fFileFailed = false;
        char fStartupBuffer[kStartupBufferSize + 1] = {0};
        int32_t fStartupFill = 0;
        bool fBannerSet = false;
        std::string fBanner;
        bool fBannerWritten = false;
        tLogCallback fCallback = nullptr;
        void* fCallbackUser = nullptr;
        std::string fCrashMessage;
        std::string fSupportTeam = "the QVR Audio support team";
        std::string fSupportAddress = "https://support.qvraudio.com";
        bool fOtherTraceFlag = false;
    };

    // Made on first use so that static initialisers of other files may log.
    tLogState& state()
    {
        static tLogState* sState = new tLogState();  // never destroyed: threads may log during exit
        return *sState;
    }

    std::atomic<int32_t> gThreadCounter{0};

    struct tThreadLogState
    {
        int32_t fNumber = -1;
        char fName[64] = {0};
        int32_t fDepth = 0;
        cLogContext* fContexts = nullptr;
    };

    tThreadLogState& threadState()
    {
        thread_local tThreadLogState sThreadState;
        return sThreadState;
    }

    void assignThreadIdentity(tThreadLogState& ioThread)
    {
        if (ioThread.fNumber >= 0)
            return;
        ioThread.fNumber = gThreadCounter.fetch_add(1);
        juce::String name;
        if (auto* thread = juce::Thread::getCurrentThread())
            name = thread->getThreadName();
        if (name.isEmpty())
            name = "Thread";
        std::strncpy(ioThread.fName, name.toRawUTF8(), sizeof(ioThread.fName) - 1);
    }

    // Appends formatted text to the buffer, cut to the room left.
    void appendCut(char* ioBuffer, size_t& ioLength, size_t iRoom, const char* iFormat, ...)
        __attribute__((format(printf, 4, 5)));
    void appendCut(char* ioBuffer, size_t& ioLength, size_t iRoom, const char* iFormat, ...)
    {
        if (ioLength >= iRoom)
            return;
        va_list args;
        va_start(args, iFormat);
        int written = std::vsnprintf(ioBuffer + ioLength, iRoom - ioLength + 1, iFormat, args);
        va_end(args);
        if (written > 0)
            ioLength = std::min(iRoom, ioLength + static_cast<size_t>(written));
        ioBuffer[ioLength] = 0;
    }

    size_t buildPrefix(char* oBuffer, unsigned iLevel, const tThreadLogState& iThread)
    {
        size_t length = 0;
        oBuffer[0] = 0;
        const QVR::OS::tLocalTime now = QVR::OS::localTimeNow();
        appendCut(oBuffer, length, kLineRoom, "%02d:%02d:%02d.", now.fHour, now.fMinute, now.fSecond);
        appendCut(oBuffer, length, kLineRoom, "%03lld ", now.fMilliseconds);
        appendCut(oBuffer, length, kLineRoom, "[%s(%d)]", iThread.fName, iThread.fNumber);
        appendCut(oBuffer, length, kLineRoom, "[%s]", kLevelNames[iLevel]);
        const cLogContext* context = iThread.fContexts;
        if (context && context->fInstance != -1)
            appendCut(oBuffer, length, kLineRoom, "[%d]", context->fInstance);
        for (; context; context = context->fNext)
        {
            if (context->fCounted)
                appendCut(oBuffer, length, kLineRoom, "[%s(%u)]", context->fName, context->fCount);
            else
                appendCut(oBuffer, length, kLineRoom, "[%s]", context->fName);
        }
        const int blanks = (iThread.fDepth & 0xFF) + (iLevel == eLogLevel_Info ? 2 : 1);
        for (int i = 0; i < blanks && length < kLineRoom; ++i)
            oBuffer[length++] = ' ';
        oBuffer[length] = 0;
        return length;
    }

    void writeToLogFile(tLogState& ioState, const char* iText, size_t iLength)
    {
        if (!ioState.fFile)
        {
            if (ioState.fFileFailed)
                return;
            int folderResult = 0;
            const size_t slash = ioState.fPath.find_last_of('/');
            if (slash != std::string::npos && slash > 0)
                folderResult = QVR::OS::createFolders(ioState.fPath.substr(0, slash));
            // Appended to: two processes of one mode started in the same second share the file, and
            // each line then lands whole at its end, never over the other's.
            ioState.fFile = std::fopen(ioState.fPath.c_str(), "ab");
            // A buffer that holds the longest line: each line goes out in one write of the system.
            if (ioState.fFile)
                std::setvbuf(ioState.fFile, nullptr, _IOFBF, 2 * kLineBufferSize);
            if (!ioState.fFile)
            {
                const int openError = errno;
                ioState.fFileFailed = true;
                // The path is an argument, never part of the format.
                char message[1024];
                std::snprintf(message, sizeof(message), "Failed to create log file: %d\nPath: %sCreate log file dir: %d\n",
                              openError, ioState.fPath.c_str(), folderResult);
                alert(message);
                return;
            }
        }
        std::fwrite(iText, 1, iLength, ioState.fFile);
        std::fflush(ioState.fFile);
    }

    void storeInStartupBuffer(tLogState& ioState, const char* iLine, size_t iLength)
    {
        if (ioState.fStartupFill >= kStartupBufferSize)
            return;
        const size_t room = static_cast<size_t>(kStartupBufferSize - ioState.fStartupFill);
        std::memcpy(ioState.fStartupBuffer + ioState.fStartupFill, iLine, std::min(room, iLength));
        ioState.fStartupFill += static_cast<int32_t>(std::min<size_t>(iLength, kStartupBufferSize));
        if (ioState.fStartupFill >= kStartupBufferSize)
        {
            ioState.fStartupFill = kStartupBufferSize;
            const size_t markerLength = sizeof(kTraceBufferFull) - 1;
            std::memcpy(ioState.fStartupBuffer + kStartupBufferSize - markerLength, kTraceBufferFull, markerLength);
        }
    }

    void emitLine(tLogState& ioState, const char* iLine, size_t iLength)
    {
        if (isDebuggerAttached())
            std::fputs(iLine, stderr);
        else
            std::printf("%s", iLine);
        if (ioState.fCallback)
            ioState.fCallback(iLine, ioState.fCallbackUser);
        if (!ioState.fPath.empty())
        {
            if (ioState.fStartupFill != 0)
            {
                const size_t pending = std::min<size_t>(static_cast<size_t>(ioState.fStartupFill), kStartupBufferSize);
                writeToLogFile(ioState, ioState.fStartupBuffer, ::strnlen(ioState.fStartupBuffer, pending));
                ioState.fStartupFill = 0;
            }
            writeToLogFile(ioState, iLine, iLength);
        }
        else
        {
            storeInStartupBuffer(ioState, iLine, iLength);
        }
    }

    std::string defaultBanner() { return std::string("Built on ") + __DATE__ + "\r\nLinux\r\n"; }
}

namespace QVR::LogDetail
{
    int32_t& threadTraceDepth() { return threadState().fDepth; }
    cLogContext*& threadContextHead() { return threadState().fContexts; }
}

void setTraceEnabled(bool iEnabled, bool iOtherFlag)
{
    if (iOtherFlag)
        state().fOtherTraceFlag = iEnabled;
    else
        QVR::LogDetail::gTraceEnabled.store(iEnabled, std::memory_order_relaxed);
}

void setInfoTraceEnabled(bool iEnabled) { QVR::LogDetail::gInfoTraceEnabled.store(iEnabled, std::memory_order_relaxed); }

void logPrintf(unsigned iLevel, const char* iFormat, ...)
{
    va_list args;
    va_start(args, iFormat);
    try
    {
        logPrintfV(iLevel, iFormat, args);
    }
    catch (...)
    {
        va_end(args);
        throw;
    }
    va_end(args);
}

void logText(unsigned iLevel, const char* iText) { logPrintf(iLevel, "%s", iText); }

void logPrintfV(unsigned iLevel, const char* iFormat, va_list iArgs)
{
    tThreadLogState& thread = threadState();
    assignThreadIdentity(thread);
    tLogState& log = state();
    std::lock_guard<std::recursive_mutex> hold(log.fLock);
    if (iLevel >= 3)
        throw std::out_of_range("invalid array<T, N> subscript");

    if (!log.fBannerWritten)
    {
        log.fBannerWritten = true;
        const std::string banner = log.fBannerSet ? log.fBanner : defaultBanner();
        logPrintf(eLogLevel_Info, "%s", banner.c_str());
    }

    char line[kLineBufferSize];
    const size_t prefixLength = buildPrefix(line, iLevel, thread);

    char message[kLineBufferSize];
    std::memset(message, 0, sizeof(message));
    std::vsnprintf(message, kLineBufferSize, iFormat, iArgs);  // cuts at 8,191 characters

    const char* segment = message;
    for (const char* p = message;; ++p)
    {
        const char c = *p;
        if (c == '\r' || c == '\n' || c == 0)
        {
            const size_t segmentLength = static_cast<size_t>(p - segment);
            if (segmentLength > 0)
            {
                const size_t textLength = std::min(segmentLength, kLineRoom - prefixLength);
                std::memcpy(line + prefixLength, segment, textLength);
                size_t lineLength = prefixLength + textLength;
                line[lineLength++] = '\r';
                line[lineLength++] = '\n';
                line[lineLength] = 0;
                emitLine(log, line, lineLength);
            }
            segment = p + 1;
            if (c == 0)
                break;
        }
    }
}

void setLogPath(const std::string& iUtf8Path)
{
    closeLogFile();
    {
        tLogState& log = state();
        std::lock_guard<std::recursive_mutex> hold(log.fLock);
        log.fPath = iUtf8Path;
    }
    if (isAnyTraceEnabled())
    {
        logPrintf(eLogLevel_Info, "setLogPath %s", iUtf8Path.c_str());
        cTraceScope scope(true, eLogLevel_Info);
        scope.beginText("test trace scope directly %s");
        if (isAnyTraceEnabled())
            logText(eLogLevel_Info, "test trace directly %s");
    }
}

void closeLogFile()
{
    tLogState& log = state();
    std::lock_guard<std::recursive_mutex> hold(log.fLock);
    log.fPath.clear();
    if (log.fFile)
        std::fclose(log.fFile);
    log.fFile = nullptr;
}

std::string getLogFilePath(const std::string& iSuffix)
{
    tLogState& log = state();
    std::lock_guard<std::recursive_mutex> hold(log.fLock);
    std::string path = log.fPath;
    if (iSuffix.empty())
        return path;
    const size_t at = path.find(" Log.txt");
    if (at != std::string::npos)
        return path.insert(at, " " + iSuffix);
    // No " Log.txt": no log path yet stays empty, any other path gets the suffix at its end.
    return path.empty() ? path : path + " " + iSuffix;
}

void setLogCallback(tLogCallback iCallback, void* iUserData)
{
    tLogState& log = state();
    std::lock_guard<std::recursive_mutex> hold(log.fLock);
    log.fCallback = iCallback;
    log.fCallbackUser = iUserData;
}

void setBuildInfoText(const std::string& iText)
{
    tLogState& log = state();
    std::lock_guard<std::recursive_mutex> hold(log.fLock);
    log.fBanner = iText;
    log.fBannerSet = true;
    log.fBannerWritten = false;
}

void setCrashMessage(const std::string& iText)
{
    tLogState& log = state();
    std::lock_guard<std::recursive_mutex> hold(log.fLock);
    log.fCrashMessage = iText;
}

void setSupportContact(const std::string& iTeamName, const std::string& iWebAddress)
{
    tLogState& log = state();
    std::lock_guard<std::recursive_mutex> hold(log.fLock);
    log.fSupportTeam = iTeamName;
    log.fSupportAddress = iWebAddress;
}

std::string getCrashMessage(bool iOutOfMemory)
{
    tLogState& log = state();
    std::lock_guard<std::recursive_mutex> hold(log.fLock);
    if (!log.fCrashMessage.empty())
        return log.fCrashMessage;
    if (iOutOfMemory)
        return "Sorry! You seem to have run out of memory! Make sure you are running in 64 bit, and that you have "
               "enough RAM\r\n\r\nError information:\r\n\r\n";
    return std::string("Sorry! A serious error occurred.\r\nPlease run the QVR Online Installer and install any "
                       "available updates or repairs to the software.\r\n") +
           "If the problem persists, please contact " + log.fSupportTeam + " at " + log.fSupportAddress +
           "\r\n\r\n\xE2\x80\x94----\r\n\r\nError information:\r\n\r\n";
}
