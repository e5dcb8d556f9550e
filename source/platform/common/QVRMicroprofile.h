#pragma once
// Profiler zones: a switch that is turned on once, balanced zone enter/leave per thread, and the
// frame flip. Zones entered while profiling was off are never left in the profiler.

#include <cstdint>

struct lua_State;

class QVRMicroprofile
{
public:
    QVRMicroprofile(const char* iGroup, const char* iName) { enter(iGroup, iName); }
    ~QVRMicroprofile() { leave(); }
    QVRMicroprofile(const QVRMicroprofile&) = delete;
    QVRMicroprofile& operator=(const QVRMicroprofile&) = delete;

    static void enter(const char* iGroup, const char* iName);
    static void leave();
    static void flip();
    static void enable();
    static bool isEnabled();
    // The calling thread's count of zones entered and not yet left.
    static int64_t threadDepth();
};

// Adds microprofileEnable, microprofileEnter and microprofileLeave to the state's globals.
void registerMicroprofileLuaFunctions(lua_State* iState);
