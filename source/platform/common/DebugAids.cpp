#include "DebugAids.h"

#include "LogUtils.h"
#include "TraceScope.h"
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
    // The keyboard state comes from the display connection; without one no key is down.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr || QVR::OS::environmentValue("DISPLAY").empty())
        return false;
    const juce::ModifierKeys keys = juce::ModifierKeys::getCurrentModifiersRealtime();
    switch (iKind)
    {
        case 1: return keys.isShiftDown();
        case 2: return keys.isCtrlDown();
        default: return keys.isAltDown();
    }
}

bool isDebuggerAttached() { return juce::juce_isRunningUnderDebugger(); }

void traceStack()
{
    logPrintf(eLogLevel_Error, "traceStack\r\n%s", juce::SystemStats::getStackBacktrace().toRawUTF8());
}

void setThreadDebugHook(tThreadDebugHook iHook)
{
    std::lock_guard<std::mutex> hold(hookLock());
    if (iHook)
        hooks()[std::this_thread::get_id()] = iHook;
    else
        hooks().erase(std::this_thread::get_id());
}

tThreadDebugHook getThreadDebugHook()
{
    std::lock_guard<std::mutex> hold(hookLock());
    auto found = hooks().find(std::this_thread::get_id());
    return found == hooks().end() ? nullptr : found->second;
}

namespace QVR
{
    void clearHardwareBreakpoints() { TRACE_SCOPE_INFO("QVR::clearHardwareBreakpoints"); }
    void traceHardwareBreakpoints() { TRACE_SCOPE_INFO("QVR::traceHardwareBreakpoints"); }
}
