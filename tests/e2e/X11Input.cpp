#include "X11Input.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace QVR::Test
{
    namespace
    {
        Display* inputDisplay(void* iDisplay) { return static_cast<Display*>(iDisplay); }
        void pause(int iMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(iMilliseconds)); }

        void stroke(Display* iDisplay, KeySym iSymbol, bool iShift)
        {
            const KeyCode code = XKeysymToKeycode(iDisplay, iSymbol);
            if (code == 0)
                return;
            const KeyCode shift = XKeysymToKeycode(iDisplay, XK_Shift_L);
            if (iShift)
                XTestFakeKeyEvent(iDisplay, shift, True, CurrentTime);
            XTestFakeKeyEvent(iDisplay, code, True, CurrentTime);
            XFlush(iDisplay);
            pause(30);
            XTestFakeKeyEvent(iDisplay, code, False, CurrentTime);
            if (iShift)
                XTestFakeKeyEvent(iDisplay, shift, False, CurrentTime);
            XFlush(iDisplay);
            pause(30);
        }

        // Moves the pointer to root coordinates and presses the left button there.
        void pressAt(Display* iDisplay, int iX, int iY)
        {
            XTestFakeMotionEvent(iDisplay, -1, iX, iY, CurrentTime);
            XFlush(iDisplay);
            pause(60);
            XTestFakeButtonEvent(iDisplay, 1, True, CurrentTime);
            XFlush(iDisplay);
            pause(120);
        }
    }

    cX11Input::cX11Input() : fDisplay(XOpenDisplay(nullptr)) {}

    cX11Input::~cX11Input()
    {
        if (fDisplay != nullptr)
            XCloseDisplay(inputDisplay(fDisplay));
    }

    void cX11Input::click(int iX, int iY)
    {
        Display* d = inputDisplay(fDisplay);
        pressAt(d, iX, iY);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XFlush(d);
        pause(60);
    }

    void cX11Input::drag(int iFromX, int iFromY, int iToX, int iToY)
    {
        Display* d = inputDisplay(fDisplay);
        pressAt(d, iFromX, iFromY);
        // In steps, as a hand moves it.
        const int steps = 8;
        for (int i = 1; i <= steps; ++i)
        {
            XTestFakeMotionEvent(d, -1, iFromX + (iToX - iFromX) * i / steps, iFromY + (iToY - iFromY) * i / steps,
                                 CurrentTime);
            XFlush(d);
            pause(40);
        }
        pause(80);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XFlush(d);
        pause(60);
    }

    void cX11Input::wheel(int iX, int iY, int iNotches)
    {
        Display* d = inputDisplay(fDisplay);
        XTestFakeMotionEvent(d, -1, iX, iY, CurrentTime);
        XFlush(d);
        pause(60);
        // X reports the wheel as buttons 4 (up) and 5 (down).
        const unsigned button = iNotches > 0 ? 5 : 4;
        for (int i = 0; i < std::abs(iNotches); ++i)
        {
            XTestFakeButtonEvent(d, button, True, CurrentTime);
            XTestFakeButtonEvent(d, button, False, CurrentTime);
            XFlush(d);
            pause(60);
        }
    }

    void cX11Input::type(unsigned long iWindow, const std::string& iText)
    {
        Display* d = inputDisplay(fDisplay);
        XSetInputFocus(d, iWindow, RevertToParent, CurrentTime);
        XFlush(d);
        pause(100);
        for (char c : iText)
        {
            const char name[2] = {c, 0};
            const KeySym symbol = XStringToKeysym(name);
            const bool shift = (c >= 'A' && c <= 'Z');
            stroke(d, symbol != NoSymbol ? symbol : static_cast<KeySym>(static_cast<unsigned char>(c)), shift);
        }
    }

    void cX11Input::key(const std::string& iKeysymName)
    {
        stroke(inputDisplay(fDisplay), XStringToKeysym(iKeysymName.c_str()), false);
    }
}
