/*
 * Answers key and debugger queries, logs stack traces, and keeps one debug hook per thread. The
 * hooks sit in a map keyed by thread id behind a mutex; setting and reading act on the calling
 * thread's entry alone, so one thread does not see or replace the hook of another.
 */
#include "DebugAids.h"

#include "LogUtils.h"
#include "TraceScope.h"
#include "platform/os/ModifierKeys.h"
#include "platform/os/SystemError.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <mutex>
#include <thread>

namespace
{
    std::mutex& hookLock()
    {
        static std::mutex sLock;
        return sLock;
    }
    std::map<std::thread::id, tThreadDebugHook>& hooks()
    {
        static std::map<std::thread::id, tThreadDebugHook> sHooks;
        return sHooks;
    }
}

bool isModifierKeyDown(int iKind)
{
    if (iKind < 1 || iKind > 3)
        return false;  // the Windows key has no counterpart here
    // Asked of the X server, but not on JUCE's connection (see ModifierKeys.h); without a display
    // no key is down.
    QVR::OS::tModifierKeys keys;
    if (!QVR::OS::queryModifierKeys(keys))
        return false;
    switch (iKind)
    {
        case 1: return keys.fShift;
        case 2: return keys.fControl;
        default: return keys.fAlt;
    }
}

bool isDebuggerAttached() { return juce::juce_isRunningUnderDebugger(); }

void traceStack()
{
    logPrintf(eLogLevel_Error, "traceStack\r\n%s", juce::SystemStats::getStackBacktrace().toRawUTF8());
}

void setThreadDebugHook(tThreadDebugHook iHook)
{
    // Locked although each thread touches its own entry, because inserting or erasing rearranges
    // the tree that other threads may be searching.
    std::lock_guard<std::mutex> hold(hookLock());
    if (iHook)
        hooks()[std::this_thread::get_id()] = iHook;
    else
        hooks().erase(std::this_thread::get_id());
}

tThreadDebugHook getThreadDebugHook()
{
    std::lock_guard<std::mutex> hold(hookLock());
    // Looked up with find, since indexing would add an empty entry for a thread that has no hook.
    auto found = hooks().find(std::this_thread::get_id());
    return found == hooks().end() ? nullptr : found->second;
}

namespace QVR
{
    void clearHardwareBreakpoints() { TRACE_SCOPE_INFO("QVR::clearHardwareBreakpoints"); }
    void traceHardwareBreakpoints() { TRACE_SCOPE_INFO("QVR::traceHardwareBreakpoints"); }
}
