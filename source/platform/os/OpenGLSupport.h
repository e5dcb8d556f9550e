#pragma once
// Whether the X display can give a window an OpenGL context of the version asked for: the server
// has GLX (1.3 or later), a double-buffered RGBA configuration, and a core-profile context of that
// version can be made on it. Many servers have no GLX at all (a virtual frame buffer without it, a
// remote desktop, a forwarded connection to a recent server); a window toolkit that asks such a
// server for a context does not survive the answer.
//
// The probe uses a connection of its own (made and closed here) and catches the X errors it
// provokes, so it neither disturbs nor depends on the toolkit's connection. GL headers stay in the
// source file.

#include <string>

namespace QVR::OS
{
    // True when such a context could be made (it is destroyed again); else false with the reason,
    // which names the display.
    bool canMakeOpenGLContext(int iMajor, int iMinor, std::string& oReason);
}
