#pragma once
// Small aids for developers and the GUI: modifier keys, debugger detection, stack traces,
// a per-thread debug-hook registry and the hardware-breakpoint trace aids.

#include <cstdint>

// kind 1 Shift, 2 Ctrl, 3 Alt, 4 the Windows key (always false here); other kinds false.
bool isModifierKeyDown(int iKind);
bool isDebuggerAttached();
// Writes "traceStack\r\n<back-trace>" at ERROR level, one log line per frame.
void traceStack();

// Called with the text of a failed condition.
typedef void (*tThreadDebugHook)(const char* iConditionText);
void setThreadDebugHook(tThreadDebugHook iHook);
// For tests: the hook registered for the calling thread, or null.
tThreadDebugHook getThreadDebugHook();

namespace QVR
{
    void clearHardwareBreakpoints();
    void traceHardwareBreakpoints();
}
