#include "ZoneProfiler.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace QVR::Profiling
{
    namespace
    {
        std::mutex& registryLock()
        {
            static std::mutex sLock;
            return sLock;
        }
        std::vector<std::pair<std::string, std::string>>& tokenNames()
        {
            static std::vector<std::pair<std::string, std::string>> sNames;
            return sNames;
        }
        std::deque<std::vector<tZoneRecord>>& finishedFrames()
        {
            static std::deque<std::vector<tZoneRecord>> sFrames;
            return sFrames;
        }
        std::vector<tZoneRecord>& openFrame()
        {
            static std::vector<tZoneRecord> sFrame;
            return sFrame;
        }

        struct tOpenZone
        {
            tZoneToken fToken;
            int64_t fStart;
        };
        thread_local std::vector<tOpenZone> tZoneStack;

        int64_t nowNanoseconds()
        {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }

        std::atomic<iZoneProfiler*> gCustom{nullptr};
    }

    tZoneToken cFrameZoneProfiler::getToken(const char* iGroup, const char* iName)
    {
        std::lock_guard<std::mutex> hold(registryLock());
        auto& names = tokenNames();
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i].first == iGroup && names[i].second == iName)
                return static_cast<tZoneToken>(i);
        names.emplace_back(iGroup, iName);
        return static_cast<tZoneToken>(names.size() - 1);
    }

    void cFrameZoneProfiler::enter(tZoneToken iToken) { tZoneStack.push_back({iToken, nowNanoseconds()}); }

    void cFrameZoneProfiler::leaveInnermost()
    {
        if (tZoneStack.empty())
            return;
        const tOpenZone zone = tZoneStack.back();
        tZoneStack.pop_back();
        const int64_t end = nowNanoseconds();
        std::lock_guard<std::mutex> hold(registryLock());
        const auto& names = tokenNames()[zone.fToken];
        openFrame().push_back({names.first, names.second,
                               static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id())),
                               zone.fStart, end - zone.fStart});
    }

    void cFrameZoneProfiler::flip()
    {
        std::lock_guard<std::mutex> hold(registryLock());
        finishedFrames().push_back(std::move(openFrame()));
        openFrame().clear();
        while (finishedFrames().size() > kFramesKept)
            finishedFrames().pop_front();
    }

    std::vector<std::vector<tZoneRecord>> cFrameZoneProfiler::frames() const
    {
        std::lock_guard<std::mutex> hold(registryLock());
        return {finishedFrames().begin(), finishedFrames().end()};
    }

    std::vector<tZoneRecord> cFrameZoneProfiler::currentFrame() const
    {
        std::lock_guard<std::mutex> hold(registryLock());
        return openFrame();
    }

    iZoneProfiler& zoneProfiler()
    {
        static cFrameZoneProfiler sDefault;
        iZoneProfiler* custom = gCustom.load();
        return custom ? *custom : sDefault;
    }

    void setZoneProfiler(iZoneProfiler* iProfiler) { gCustom.store(iProfiler); }
}
