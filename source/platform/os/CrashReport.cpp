#include "CrashReport.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        constexpr size_t kPathRoom = 4096;
        constexpr int kMaxFrames = 128;

        // Two buffers used in turn, so a handler never reads a path while it is rewritten.
        struct tPaths
        {
            char fReport[kPathRoom];
            char fLog[kPathRoom];
        };
        tPaths gPaths[2];
        std::atomic<int> gCurrent{-1};
        std::mutex gSetMutex;

        void copyPath(char* oBuffer, const std::string& iPath)
        {
            const size_t length = iPath.size() < kPathRoom ? iPath.size() : 0;  // a path too long is none
            std::memcpy(oBuffer, iPath.data(), length);
            oBuffer[length] = 0;
        }

        void writeText(int iDescriptor, const char* iText)
        {
            size_t left = std::strlen(iText);
            while (left > 0)
            {
                const ssize_t wrote = ::write(iDescriptor, iText, left);
                if (wrote <= 0)
                    return;
                iText += wrote;
                left -= static_cast<size_t>(wrote);
            }
        }

        // Decimal text of a signed value into a caller's buffer.
        const char* decimal(long long iValue, char (&oBuffer)[24])
        {
            char* end = oBuffer + sizeof(oBuffer) - 1;
            *end = 0;
            const bool negative = iValue < 0;
            unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(iValue)
                                                    : static_cast<unsigned long long>(iValue);
            do
            {
                *--end = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (negative)
                *--end = '-';
            return end;
        }

        // The log writer makes the log's folder with its first line, which may not have come yet.
        void makeParentFolders(const char* iPath)
        {
            char folder[kPathRoom];
            const size_t length = std::strlen(iPath);
            std::memcpy(folder, iPath, length + 1);
            for (size_t at = 1; at < length; ++at)
                if (folder[at] == '/')
                {
                    folder[at] = 0;
                    ::mkdir(folder, 0755);
                    folder[at] = '/';
                }
        }

        const char* signalName(int iSignal)
        {
            switch (iSignal)
            {
                case SIGSEGV: return "SIGSEGV";
                case SIGBUS: return "SIGBUS";
                case SIGILL: return "SIGILL";
                case SIGFPE: return "SIGFPE";
                case SIGABRT: return "SIGABRT";
                case SIGSYS: return "SIGSYS";
                case SIGTRAP: return "SIGTRAP";
                default: return "signal";
            }
        }
    }

    void setCrashReportPaths(const std::string& iReportPath, const std::string& iLogPath)
    {
        {
            // The first back-trace loads the unwinder, which allocates: never let that happen in a handler.
            void* frames[2];
            ::backtrace(frames, 2);
        }
        std::lock_guard<std::mutex> hold(gSetMutex);
        const int next = gCurrent.load() == 0 ? 1 : 0;
        copyPath(gPaths[next].fReport, iReportPath);
        copyPath(gPaths[next].fLog, iLogPath);
        gCurrent.store(next);
    }

    std::string getCrashReportPath()
    {
        std::lock_guard<std::mutex> hold(gSetMutex);
        const int current = gCurrent.load();
        return current < 0 ? std::string() : std::string(gPaths[current].fReport);
    }

    bool writeCrashReport(int iSignal)
    {
        const int current = gCurrent.load();
        if (current < 0)
            return false;
        const tPaths& paths = gPaths[current];
        char number[24];

        if (paths.fLog[0] != 0)
        {
            makeParentFolders(paths.fLog);
            const int log = ::open(paths.fLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (log >= 0)
            {
                writeText(log, "crashLogging\r\n");
                ::close(log);
            }
        }
        if (paths.fReport[0] == 0)
            return false;
        makeParentFolders(paths.fReport);
        const int report = ::open(paths.fReport, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (report < 0)
            return false;
        writeText(report, "Crash report\nsignal: ");
        writeText(report, decimal(iSignal, number));
        writeText(report, " (");
        writeText(report, signalName(iSignal));
        writeText(report, ")\nprocess: ");
        writeText(report, decimal(static_cast<long long>(::getpid()), number));
        writeText(report, "\nthread: ");
        writeText(report, decimal(static_cast<long long>(::syscall(SYS_gettid)), number));
        writeText(report, "\nback-trace:\n");
        void* frames[kMaxFrames];
        const int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, report);
        writeText(report, "end of report\n");
        ::close(report);
        return true;
    }
}
