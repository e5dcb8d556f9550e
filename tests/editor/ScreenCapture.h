#pragma once
// A screenshot of the X display: xwd of the root window converted to a binary PPM by xwdtopnm.

#include "ScreenImage.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace QVR::Test
{
    // A display without a window manager lacks atoms that JUCE looks up without creating them (a
    // window then fails with BadAtom). A root property per name creates them; a listening client
    // holds the display open meanwhile, since the server forgets its atoms when its last client goes.
    class cWindowManagerAtoms
    {
    public:
        cWindowManagerAtoms()
        {
            fHolder.start(juce::StringArray{"xprop", "-root", "-spy"}, 0);
            std::string command = "sleep 0.2; ";
            for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING",
                                     "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL",
                                     "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"})
                command += std::string("xprop -root -f ") + name + " 8s -set " + name + " 0 >/dev/null 2>&1; ";
            juce::ChildProcess shell;
            if (shell.start(juce::StringArray{"/bin/sh", "-c", command.c_str()}, 0))
                shell.waitForProcessToFinish(20000);
        }
        ~cWindowManagerAtoms()
        {
            if (fHolder.isRunning())
                fHolder.kill();
        }

    private:
        juce::ChildProcess fHolder;
    };

    inline bool captureScreen(const std::string& iPpmPath, cScreenImage& oImage)
    {
        juce::ChildProcess shell;
        const std::string command = "xwd -root -silent | xwdtopnm > '" + iPpmPath + "' 2>/dev/null";
        if (!shell.start(juce::StringArray{"/bin/sh", "-c", command.c_str()}, 0) ||
            !shell.waitForProcessToFinish(20000) || shell.getExitCode() != 0)
            return false;
        std::ifstream in(iPpmPath, std::ios::binary);
        std::string magic;
        int maxValue = 0;
        in >> magic >> oImage.fWidth >> oImage.fHeight >> maxValue;
        in.get();
        if (magic != "P6" || (maxValue != 255 && maxValue != 65535) || oImage.fWidth <= 0 || oImage.fHeight <= 0)
            return false;
        oImage.fRgb.resize(3 * static_cast<size_t>(oImage.fWidth) * static_cast<size_t>(oImage.fHeight));
        if (maxValue == 255)
        {
            in.read(reinterpret_cast<char*>(oImage.fRgb.data()), static_cast<std::streamsize>(oImage.fRgb.size()));
            return static_cast<size_t>(in.gcount()) == oImage.fRgb.size();
        }
        // xwdtopnm writes two bytes a sample (high byte first) when the dump's colour map has 16-bit entries.
        std::vector<uint8_t> wide(2 * oImage.fRgb.size());
        in.read(reinterpret_cast<char*>(wide.data()), static_cast<std::streamsize>(wide.size()));
        if (static_cast<size_t>(in.gcount()) != wide.size())
            return false;
        for (size_t i = 0; i < oImage.fRgb.size(); ++i)
            oImage.fRgb[i] = wide[2 * i];
        return true;
    }
}
