#pragma once
// Top-level windows of the test's X display, found by title, and the close request a window
// manager would send (WM_DELETE_WINDOW), so a program under test quits through its own close path;
// and the screen's pixels.
// Xlib's macros stay in the source file.

#include "ScreenImage.h"

#include <optional>
#include <string>

namespace QVR::Test
{
    struct cFoundWindow
    {
        unsigned long fId = 0;
        int fX = 0;
        int fY = 0;
        int fWidth = 0;
        int fHeight = 0;
    };

    class cX11Display
    {
    public:
        cX11Display();
        // A connection to the named display (":N") in place of the test's own.
        explicit cX11Display(const std::string& iName);
        ~cX11Display();
        cX11Display(const cX11Display&) = delete;
        cX11Display& operator=(const cX11Display&) = delete;
        bool isOpen() const { return fDisplay != nullptr; }

        // The first viewable top-level window whose title is iTitle, with its root position.
        std::optional<cFoundWindow> findViewable(const std::string& iTitle);
        void requestClose(unsigned long iWindow);
        // The screen's pixels in the rectangle (cut to the screen), read straight from the server: the
        // screen shows windows of every visual, where a dump tool must know each window's colour map.
        bool capture(int iX, int iY, int iWidth, int iHeight, cScreenImage& oImage);

    private:
        std::string titleOf(unsigned long iWindow);
        void* fDisplay;
    };
}
