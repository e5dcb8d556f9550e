#pragma once
// Whether anybody but the user of the process (or root) could change a program before it runs:
// the file itself, or any folder on the way to it, links included.

#include <string>

namespace QVR::OS
{
    // Empty when only this process's user or root can change the program, else why not (naming
    // the file or folder). Walks the path element by element, following links as the system
    // would, and judges every folder it passes through: it must belong to this user or root and
    // be writable by group and others only with the sticky bit. The file must belong to this
    // user or root and be writable by neither group nor others. An element that cannot be read
    // ends the walk with no objection (the start itself then fails).
    std::string whyOthersCanChangeProgram(const std::string& iPath);
}
