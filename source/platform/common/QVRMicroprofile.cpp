#include "QVRMicroprofile.h"

#include "LogUtils.h"
#include "profiling/ZoneProfiler.h"

#include <lua.hpp>

#include <atomic>

namespace
{
    std::atomic<bool> gProfilingEnabled{false};
    thread_local int64_t tZoneDepth = 0;

    int luaMicroprofileEnable(lua_State*)
    {
        QVRMicroprofile::enable();
        return 0;
    }

    int luaMicroprofileEnter(lua_State* iState)
    {
        const char* name = lua_tostring(iState, 1);
        QVRMicroprofile::enter("lua", name ? name : "");
        return 0;
    }

    int luaMicroprofileLeave(lua_State*)
    {
        QVRMicroprofile::leave();
        return 0;
    }
}

void QVRMicroprofile::enter(const char* iGroup, const char* iName)
{
    if (gProfilingEnabled.load(std::memory_order_relaxed))
    {
        ++tZoneDepth;
        auto& profiler = QVR::Profiling::zoneProfiler();
        profiler.enter(profiler.getToken(iGroup, iName));
    }
    LOG_DEBUG("QVRMicroprofile::enter: %s - %s", iGroup, iName);
}

void QVRMicroprofile::leave()
{
    if (tZoneDepth > 0)
    {
        --tZoneDepth;
        QVR::Profiling::zoneProfiler().leaveInnermost();
    }
    LOG_DEBUG("QVRMicroprofile::leave");
}

void QVRMicroprofile::flip()
{
    if (gProfilingEnabled.load(std::memory_order_relaxed))
        QVR::Profiling::zoneProfiler().flip();
}

void QVRMicroprofile::enable() { gProfilingEnabled.store(true); }

bool QVRMicroprofile::isEnabled() { return gProfilingEnabled.load(); }

int64_t QVRMicroprofile::threadDepth() { return tZoneDepth; }

void registerMicroprofileLuaFunctions(lua_State* iState)
{
    lua_pushcfunction(iState, luaMicroprofileEnable);
    lua_setglobal(iState, "microprofileEnable");
    lua_pushcfunction(iState, luaMicroprofileEnter);
    lua_setglobal(iState, "microprofileEnter");
    lua_pushcfunction(iState, luaMicroprofileLeave);
    lua_setglobal(iState, "microprofileLeave");
}
