#pragma once
// Whether the program can have a window at all: the X display that DISPLAY names takes a
// connection. Asked before the first window, since the window toolkit itself cannot go on without
// one. The probe prints nothing (Xlib would write its own lines to standard error).

#include <string>

namespace QVR::OS
{
    // True when a connection to the display could be made (and was closed again); else false with
    // the reason, which names the display.
    bool canConnectToDisplay(std::string& oReason);
}
