// Profiler zones stay balanced whatever the order of switching on, entering and leaving.

#include "platform/common/QVRMicroprofile.h"
#include "platform/common/profiling/ZoneProfiler.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace
{
    class cRecordingProfiler : public QVR::Profiling::iZoneProfiler
    {
    public:
        QVR::Profiling::tZoneToken getToken(const char* iGroup, const char* iName) override
        {
            fNames.push_back(std::string(iGroup) + "/" + iName);
            return static_cast<QVR::Profiling::tZoneToken>(fNames.size() - 1);
        }
        void enter(QVR::Profiling::tZoneToken iToken) override { fCalls.push_back("enter " + fNames[iToken]); }
        void leaveInnermost() override { fCalls.push_back("leave"); }
        void flip() override { fCalls.push_back("flip"); }
        std::vector<std::string> fNames, fCalls;
    };

    struct tInstalled
    {
        explicit tInstalled(QVR::Profiling::iZoneProfiler* iProfiler) { QVR::Profiling::setZoneProfiler(iProfiler); }
        ~tInstalled() { QVR::Profiling::setZoneProfiler(nullptr); }
    };
}

// Each test runs in a process of its own under CTest: the switch is never turned off again.
TEST(Profiler, OffReachesNothingButTheDebugLines)
{
    if (!QVR::Test::runningAlone())
        GTEST_SKIP() << "needs a process of its own";
    cRecordingProfiler recorder;
    tInstalled installed(&recorder);
    setTraceEnabled(true);
    QVR::Test::cCapturedLog log;
    {
        QVRMicroprofile zone("paint", "drawText");
        QVRMicroprofile::flip();
    }
    setTraceEnabled(false);
    EXPECT_TRUE(recorder.fCalls.empty());
    EXPECT_TRUE(log.contains("QVRMicroprofile::enter: paint - drawText"));
    EXPECT_TRUE(log.contains("QVRMicroprofile::leave"));
}

TEST(Profiler, SwitchingOnInsideAScopeKeepsItBalanced)
{
    if (!QVR::Test::runningAlone())
        GTEST_SKIP() << "needs a process of its own";
    cRecordingProfiler recorder;
    tInstalled installed(&recorder);
    {
        QVRMicroprofile outer("idle", "outer");
        QVRMicroprofile::enable();
        {
            QVRMicroprofile inner("draw", "inner");
        }
        QVRMicroprofile::flip();
    }
    EXPECT_EQ(recorder.fCalls, (std::vector<std::string>{"enter draw/inner", "leave", "flip"}));
    EXPECT_EQ(QVRMicroprofile::threadDepth(), 0);
}

TEST(Profiler, LuaLeaveUnderflow)
{
    if (!QVR::Test::runningAlone())
        GTEST_SKIP() << "needs a process of its own";
    cRecordingProfiler recorder;
    tInstalled installed(&recorder);
    lua_State* state = luaL_newstate();
    registerMicroprofileLuaFunctions(state);
    ASSERT_EQ(luaL_dostring(state, "microprofileEnable(); microprofileLeave(); microprofileEnter('x'); "
                                   "microprofileLeave(); microprofileLeave()"),
              0)
        << lua_tostring(state, -1);
    lua_close(state);
    EXPECT_EQ(recorder.fCalls, (std::vector<std::string>{"enter lua/x", "leave"}));
    EXPECT_EQ(QVRMicroprofile::threadDepth(), 0);
}

TEST(Profiler, DefaultBackEndKeepsFinishedZonesPerFrame)
{
    if (!QVR::Test::runningAlone())
        GTEST_SKIP() << "needs a process of its own";
    QVRMicroprofile::enable();
    {
        QVRMicroprofile zone("GUIFlush", "flush");
    }
    QVRMicroprofile::flip();
    auto& profiler = static_cast<QVR::Profiling::cFrameZoneProfiler&>(QVR::Profiling::zoneProfiler());
    const auto frames = profiler.frames();
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().size(), 1u);
    EXPECT_EQ(frames.back()[0].fGroup, "GUIFlush");
    EXPECT_EQ(frames.back()[0].fName, "flush");
    EXPECT_GE(frames.back()[0].fDurationNanoseconds, 0);
}
