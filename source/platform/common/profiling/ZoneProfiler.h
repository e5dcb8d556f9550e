#pragma once
// The frame profiler behind QVRMicroprofile: named zones per thread and a frame boundary.
// The default back end keeps a per-thread zone stack and the finished zones of the last frames;
// tests install one of their own.

#include <cstdint>
#include <string>
#include <vector>

namespace QVR::Profiling
{
    typedef uint32_t tZoneToken;

    class iZoneProfiler
    {
    public:
        virtual ~iZoneProfiler() = default;
        virtual tZoneToken getToken(const char* iGroup, const char* iName) = 0;
        virtual void enter(tZoneToken iToken) = 0;
        virtual void leaveInnermost() = 0;
        virtual void flip() = 0;
    };

    struct tZoneRecord
    {
        std::string fGroup, fName;
        uint64_t fThreadId;
        int64_t fStartNanoseconds, fDurationNanoseconds;
    };

    // Zones finished during one frame, oldest frame first; kFramesKept frames are kept.
    class cFrameZoneProfiler : public iZoneProfiler
    {
    public:
        static constexpr size_t kFramesKept = 64;
        tZoneToken getToken(const char* iGroup, const char* iName) override;
        void enter(tZoneToken iToken) override;
        void leaveInnermost() override;
        void flip() override;
        std::vector<std::vector<tZoneRecord>> frames() const;
        std::vector<tZoneRecord> currentFrame() const;
    };

    iZoneProfiler& zoneProfiler();
    // Replaces the back end (null restores the default one).
    void setZoneProfiler(iZoneProfiler* iProfiler);
}
