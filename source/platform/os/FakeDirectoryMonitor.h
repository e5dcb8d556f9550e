#pragma once
// An in-memory directory monitor for tests: it records what it was asked to watch, and the test
// plays the system's part by injecting change batches and problems, as the monitor thread would.

#include "DirectoryMonitor.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace QVR::OS
{
    class cFakeDirectoryMonitor : public iDirectoryMonitor
    {
    public:
        explicit cFakeDirectoryMonitor(iDirectoryMonitorSink& iSink) : fSink(iSink) {}

        bool isAvailable() const override { return true; }
        bool addRoot(const std::string& iRoot) override
        {
            std::lock_guard<std::mutex> hold(fLock);
            fRoots.insert(iRoot);
            return true;
        }
        void removeRoot(const std::string& iRoot) override
        {
            std::lock_guard<std::mutex> hold(fLock);
            fRoots.erase(iRoot);
        }
        void start() override
        {
            std::lock_guard<std::mutex> hold(fLock);
            fRunning = true;
            ++fStarts;
        }
        void stop() override
        {
            std::lock_guard<std::mutex> hold(fLock);
            fRunning = false;
            fRoots.clear();
        }

        // Delivers one batch; like the real monitor, nothing is delivered while stopped.
        void inject(const std::vector<tDirectoryChange>& iChanges)
        {
            std::lock_guard<std::mutex> hold(fLock);
            if (fRunning)
                fSink.onDirectoryChanges(iChanges);
        }
        void injectProblem(eDirectoryMonitorProblem iProblem, const std::string& iFolder, int iErrorCode = 0)
        {
            std::lock_guard<std::mutex> hold(fLock);
            fSink.onDirectoryMonitorProblem(iProblem, iFolder, iErrorCode);
        }

        std::set<std::string> roots() const
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fRoots;
        }
        bool running() const
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fRunning;
        }
        int starts() const
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fStarts;
        }

    private:
        iDirectoryMonitorSink& fSink;
        mutable std::mutex fLock;
        std::set<std::string> fRoots;
        bool fRunning = false;
        int fStarts = 0;
    };
}
