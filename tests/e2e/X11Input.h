#pragma once
// Pointer clicks and key strokes sent to the test's X display through the XTest extension, so they
// reach a program's window the way a user's would; and the window's pixels read back.

#include <map>
#include <string>

namespace QVR::Test
{
    class cX11Input
    {
    public:
        cX11Input();
        ~cX11Input();
        cX11Input(const cX11Input&) = delete;
        cX11Input& operator=(const cX11Input&) = delete;
        bool isOpen() const { return fDisplay != nullptr; }

        // A left click at root coordinates, held long enough for a polling reader to see it.
        void click(int iX, int iY);
        // Presses the left button at one point, moves with it held to another and lets go there.
        void drag(int iFromX, int iFromY, int iToX, int iToY);
        // Turns the wheel at root coordinates by iNotches, downwards (towards the user) when positive.
        void wheel(int iX, int iY, int iNotches);
        // Gives iWindow the keyboard focus, then types iText (UTF-8). A letter the keyboard map has
        // no key for (ü, €) gets a spare key of its own, as a keyboard of another layout has one.
        void type(unsigned long iWindow, const std::string& iText);
        // Gives the letters of iText that the keyboard map lacks their keys now, so that a program
        // started after reads a map that has them.
        void addKeysFor(const std::string& iText);
        // One key by its X keysym name ("Return", "Tab", "BackSpace"), with Control held when asked.
        void key(const std::string& iKeysymName, bool iControl = false);

    private:
        // The key of a keysym, mapped onto a spare key when the map has none; 0 when none is spare.
        unsigned keyFor(unsigned long iKeysym);

        void* fDisplay;
        // Spare keys this object mapped, which it gives back.
        std::map<unsigned long, unsigned> fAddedKeys;
    };
}
