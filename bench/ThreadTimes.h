#pragma once
// Where the threads of this process spent a stretch of work, from Linux's per-thread scheduler
// figures (/proc/self/task/<tid>/schedstat): time on a processor, and time runnable but waiting
// for one (what other load on the same cores costs a thread). Whatever is left of the stretch's
// wall time a thread spent asleep, waiting for work. Threads made and ended within the stretch are
// caught by a sampler that looks every 5 ms, so up to 5 ms of such a thread's last work can go
// uncounted.

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace QVRBench
{
    struct tThreadTimes
    {
        std::string fName;
        double fRunSeconds = 0.0;   // on a processor
        double fWaitSeconds = 0.0;  // runnable, waiting for a processor
    };

    namespace ThreadTimesDetail
    {
        inline bool readSchedStat(int iFile, tThreadTimes& oTimes)
        {
            char text[128];
            const ssize_t got = pread(iFile, text, sizeof text - 1, 0);
            if (got <= 0)
                return false;
            text[got] = '\0';
            char* end = nullptr;
            const unsigned long long run = std::strtoull(text, &end, 10);
            const unsigned long long wait = std::strtoull(end, nullptr, 10);
            oTimes.fRunSeconds = static_cast<double>(run) * 1e-9;
            oTimes.fWaitSeconds = static_cast<double>(wait) * 1e-9;
            return true;
        }

        // A thread names itself after it starts, so the name is read again at every look.
        inline std::string readName(int iFile)
        {
            char text[64];
            const ssize_t got = pread(iFile, text, sizeof text - 1, 0);
            std::string name(text, got > 0 ? static_cast<size_t>(got) : 0);
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
                name.pop_back();
            return name;
        }
    }

    // The calling thread's times since it started.
    inline tThreadTimes currentThreadTimes()
    {
        tThreadTimes times;
        const int file = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        if (file >= 0)
        {
            ThreadTimesDetail::readSchedStat(file, times);
            close(file);
        }
        return times;
    }

    inline tThreadTimes operator-(tThreadTimes iLater, const tThreadTimes& iEarlier)
    {
        iLater.fRunSeconds -= iEarlier.fRunSeconds;
        iLater.fWaitSeconds -= iEarlier.fWaitSeconds;
        return iLater;
    }

    // From construction to stop: the times of every other thread of the process over that stretch.
    class cThreadTimeSampler
    {
    public:
        cThreadTimeSampler()
        {
            sample(true);
            fThread = std::thread([this] {
                fOwnThread.store(static_cast<long>(syscall(SYS_gettid)));
                while (!fStop.load())
                {
                    sample(false);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }

        ~cThreadTimeSampler() { stop(); }
        cThreadTimeSampler(const cThreadTimeSampler&) = delete;
        cThreadTimeSampler& operator=(const cThreadTimeSampler&) = delete;

        // One entry per thread seen, with what it spent since construction.
        std::vector<tThreadTimes> stop()
        {
            if (fThread.joinable())
            {
                fStop.store(true);
                fThread.join();
                sample(false);
            }
            std::vector<tThreadTimes> result;
            for (auto& entry : fThreads)
            {
                entry.second.closeFiles();
                result.push_back(entry.second.fLast - entry.second.fFirst);
            }
            return result;
        }

    private:
        struct tSeen
        {
            void closeFiles()
            {
                if (fFile >= 0)
                    close(fFile);
                if (fNameFile >= 0)
                    close(fNameFile);
                fFile = fNameFile = -1;
            }

            int fFile = -1;  // schedstat
            int fNameFile = -1;
            tThreadTimes fFirst;  // at construction, zero for threads made later
            tThreadTimes fLast;
        };

        void sample(bool iBaseline)
        {
            DIR* folder = opendir("/proc/self/task");
            if (!folder)
                return;
            while (const dirent* entry = readdir(folder))
            {
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                    continue;
                const long id = std::atol(entry->d_name);
                if (id == fOwnThread.load())
                    continue;
                auto found = fThreads.find(id);
                if (found == fThreads.end())
                {
                    const std::string taskFolder = std::string("/proc/self/task/") + entry->d_name;
                    tSeen seen;
                    seen.fFile = open((taskFolder + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
                    seen.fNameFile = open((taskFolder + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
                    if (seen.fFile < 0 || seen.fNameFile < 0)
                    {
                        seen.closeFiles();
                        continue;
                    }
                    if (iBaseline)
                        ThreadTimesDetail::readSchedStat(seen.fFile, seen.fFirst);
                    found = fThreads.emplace(id, seen).first;
                }
                tSeen& seen = found->second;
                if (seen.fFile < 0)
                    continue;
                tThreadTimes now;
                now.fName = ThreadTimesDetail::readName(seen.fNameFile);
                if (!now.fName.empty() && ThreadTimesDetail::readSchedStat(seen.fFile, now))
                    seen.fLast = now;
                else
                    seen.closeFiles();  // the thread has ended: its last look stands
            }
            closedir(folder);
        }

        std::map<long, tSeen> fThreads;
        std::atomic<long> fOwnThread{0};
        std::atomic<bool> fStop{false};
        std::thread fThread;
    };
}
