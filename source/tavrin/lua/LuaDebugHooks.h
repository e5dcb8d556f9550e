#pragma once
// The debug hooks of the script object: a call trace into the log, a tracked call stack (which
// every argument error prints) and an instruction-counting profiler. Their tables are kept per Lua
// state (a coroutine that inherits a hook has entries of its own) under one process-wide lock,
// since the GUI state and the audio state may be hooked on different threads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace LuaDebugHooks
{
    struct cProfileRecord
    {
        int32_t fInside = 0;     // activations on the call stack now
        int32_t fMyClocks = 0;   // instructions counted while innermost
        int32_t fAllClocks = 0;  // instructions counted while on the stack exactly once
        int32_t fCalls = 0;
    };

    struct cCallEntry
    {
        int32_t fLineAtCall = 0;
        std::string fName;  // "(null)" when Lua knows none
        int32_t fCurrentLine = 0;
        // Kept alive by the entry, so a report that clears the profile leaves no entry dangling.
        std::shared_ptr<cProfileRecord> fRecord;
    };

    // A connection's state joins with an empty indentation; leaving drops every table of the
    // state and of its coroutines, so a later state at the same address starts clean.
    void addState(lua_State* iMainState);
    void removeState(lua_State* iMainState);

    // Installs the hook the switches ask for (the profiler first), or none.
    void installHook(lua_State* iState, bool iCallTrace, bool iCallStack, bool iProfiler);

    // ERROR "Lua Callstack", then "  Lua Callstack %d: %s:%d" per tracked call, innermost first.
    void printLuaCallStack(lua_State* iState);

    // The report text of the state's profile; clears the profile (the totals go on counting).
    std::string makeLuaProfileReport(lua_State* iState);

    // Snapshots for tests and diagnostics.
    std::vector<cCallEntry> getCallStack(lua_State* iState);
    std::string getIndentation(lua_State* iState);
}
