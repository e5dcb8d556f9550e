#include "ModifierKeys.h"

#include "SystemError.h"

#include <X11/Xlib.h>

#include <mutex>
#include <string>

namespace QVR::OS
{
    namespace
    {
        // One connection for the process, opened on first use; a changed DISPLAY opens a new one.
        struct cQueryConnection
        {
            std::mutex fMutex;
            Display* fDisplay = nullptr;
            std::string fName;
            bool fTried = false;
        };

        cQueryConnection& connection()
        {
            static cQueryConnection sConnection;
            return sConnection;
        }
    }

    bool queryModifierKeys(tModifierKeys& oKeys)
    {
        oKeys = tModifierKeys();
        const std::string name = environmentValue("DISPLAY");
        if (name.empty())
            return false;
        cQueryConnection& query = connection();
        std::lock_guard<std::mutex> hold(query.fMutex);
        if (!query.fTried || name != query.fName)
        {
            if (query.fDisplay != nullptr)
                XCloseDisplay(query.fDisplay);
            query.fDisplay = XOpenDisplay(name.c_str());
            query.fName = name;
            query.fTried = true;
        }
        if (query.fDisplay == nullptr)
            return false;
        Window root = 0, child = 0;
        int rootX = 0, rootY = 0, x = 0, y = 0;
        unsigned int mask = 0;
        XQueryPointer(query.fDisplay, DefaultRootWindow(query.fDisplay), &root, &child, &rootX, &rootY, &x, &y, &mask);
        oKeys.fShift = (mask & ShiftMask) != 0;
        oKeys.fControl = (mask & ControlMask) != 0;
        oKeys.fAlt = (mask & Mod1Mask) != 0;
        return true;
    }
}
