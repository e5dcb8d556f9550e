/*
 * Turns clicks, drags, wheel turns and text into XTest events on a display connection of its own,
 * flushing and pausing between steps so that the receiving program can see each state. Text is
 * decoded to code points; ASCII goes through the keys the map already has, anything higher through
 * keyFor(), which may borrow an empty key. Borrowed keys change the server's map for its other
 * clients as well, so the destructor empties them again. Except for the destructor, the methods
 * need an open display, which isOpen() tells.
 */
#include "X11Input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace QVR::Test
{
    namespace
    {
        Display* inputDisplay(void* iDisplay) { return static_cast<Display*>(iDisplay); }
        void pause(int iMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(iMilliseconds)); }

        // Presses and lets go of a key, with a modifier key (iModifier, a keysym; 0 for none) held.
        void strokeCode(Display* iDisplay, KeyCode iCode, KeySym iModifier)
        {
            // Code 0 means that no key carries the symbol; the character is then dropped without
            // an event.
            if (iCode == 0)
                return;
            const KeyCode modifier = iModifier != 0 ? XKeysymToKeycode(iDisplay, iModifier) : 0;
            if (modifier != 0)
                XTestFakeKeyEvent(iDisplay, modifier, True, CurrentTime);
            XTestFakeKeyEvent(iDisplay, iCode, True, CurrentTime);
            XFlush(iDisplay);
            pause(30);
            XTestFakeKeyEvent(iDisplay, iCode, False, CurrentTime);
            if (modifier != 0)
                XTestFakeKeyEvent(iDisplay, modifier, False, CurrentTime);
            XFlush(iDisplay);
            pause(30);
        }

        // The code points of UTF-8 text (a byte that starts no sequence stands for itself).
        std::vector<uint32_t> codePoints(const std::string& iText)
        {
            std::vector<uint32_t> points;
            for (size_t at = 0; at < iText.size();)
            {
                const auto first = static_cast<unsigned char>(iText[at]);
                const size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
                // The mask strips the length bits from the first byte. For the euro sign, E2 82
                // AC, the length is 3 and the mask 0x0F leaves 2; the next bytes add 0x02 and
                // 0x2C, giving 0x82 and then 0x20AC.
                uint32_t point = length == 1 ? first : first & (0x7Fu >> length);
                // A sequence cut off by the end of the text stops here, and the step by its full
                // length then ends the outer loop.
                for (size_t k = 1; k < length && at + k < iText.size(); ++k)
                    point = (point << 6) | (static_cast<unsigned char>(iText[at + k]) & 0x3Fu);
                points.push_back(point);
                at += length;
            }
            return points;
        }

        // The keysym X gives a character: Latin-1 as itself, the euro sign its own, any other as
        // Unicode's keysym.
        KeySym keysymOf(uint32_t iPoint)
        {
            if (iPoint == 0x20AC)
                return XK_EuroSign;
            if ((iPoint >= 0x20 && iPoint < 0x7F) || (iPoint >= 0xA0 && iPoint <= 0xFF))
                return iPoint;
            // For example U+0151 becomes 0x01000151.
            return 0x01000000u | iPoint;
        }

        // Moves the pointer to root coordinates and presses the left button there.
        void pressAt(Display* iDisplay, int iX, int iY)
        {
            XTestFakeMotionEvent(iDisplay, -1, iX, iY, CurrentTime);
            XFlush(iDisplay);
            pause(60);
            XTestFakeButtonEvent(iDisplay, 1, True, CurrentTime);
            XFlush(iDisplay);
            // Returns with the button still down; click() and drag() release it.
            pause(120);
        }
    }

    cX11Input::cX11Input() : fDisplay(XOpenDisplay(nullptr)) {}

    cX11Input::~cX11Input()
    {
        if (fDisplay == nullptr)
            return;
        Display* d = inputDisplay(fDisplay);
        // The server keeps a changed map after the client has gone, so this has to happen before
        // the connection closes.
        for (const auto& [symbol, code] : fAddedKeys)
        {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(d, int(code), 1, &none, 1);
        }
        XCloseDisplay(d);
    }

    unsigned cX11Input::keyFor(unsigned long iKeysym)
    {
        Display* d = inputDisplay(fDisplay);
        if (const KeyCode code = XKeysymToKeycode(d, iKeysym); code != 0)
            return code;
        int low = 0, high = 0, perCode = 0;
        XDisplayKeycodes(d, &low, &high);
        // The map holds perCode symbols for each key, starting at key low: with low 8 and perCode
        // 7, key 10 starts at index 14.
        KeySym* map = XGetKeyboardMapping(d, KeyCode(low), high - low + 1, &perCode);
        if (map == nullptr)
            return 0;
        // The highest key that has no symbol at all.
        unsigned spare = 0;
        for (int code = high; code >= low && spare == 0; --code)
        {
            bool empty = true;
            for (int k = 0; k < perCode; ++k)
                empty = empty && map[(code - low) * perCode + k] == NoSymbol;
            if (empty)
                spare = unsigned(code);
        }
        XFree(map);
        if (spare == 0)
            return 0;
        // Both levels, so that neither Shift nor its absence changes the letter.
        KeySym symbols[2] = {iKeysym, iKeysym};
        XChangeKeyboardMapping(d, int(spare), 2, symbols, 1);
        // Waits until the server has taken the new map, so that a stroke or a program started next
        // finds the key.
        XSync(d, False);
        fAddedKeys[iKeysym] = spare;
        return spare;
    }

    void cX11Input::addKeysFor(const std::string& iText)
    {
        // ASCII is skipped because type() looks it up in the existing map and borrows nothing for
        // it.
        for (const uint32_t point : codePoints(iText))
            if (point >= 0x80)
                keyFor(keysymOf(point));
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
            // Multiplying before dividing keeps the steps even and makes the last one land exactly
            // on the target: from 100 to 130, step 3 gives 100 + 90 / 8 = 111 and step 8 gives
            // 130.
            XTestFakeMotionEvent(d, -1, iFromX + (iToX - iFromX) * i / steps, iFromY + (iToY - iFromY) * i / steps,
                                 CurrentTime);
            XFlush(d);
            pause(40);
        }
        // The pointer rests on the target before the release, so the last move can be handled as
        // part of the drag.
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
        // The window must be viewable by now, or X answers with a BadMatch error.
        XSetInputFocus(d, iWindow, RevertToParent, CurrentTime);
        XFlush(d);
        pause(100);
        for (const uint32_t point : codePoints(iText))
        {
            if (point >= 0x80)
            {
                strokeCode(d, KeyCode(keyFor(keysymOf(point))), 0);
                continue;
            }
            const char name[2] = {char(point), 0};
            KeySym symbol = XStringToKeysym(name);
            // Letters and digits are their own keysym names, but "@" is named "at", so its lookup
            // fails. Printable ASCII keysyms equal their character codes, which makes the code
            // itself a valid fallback.
            if (symbol == NoSymbol)
                symbol = static_cast<KeySym>(point);
            // A character on the key's second level ("@", capitals) is typed with Shift.
            const KeyCode code = XKeysymToKeycode(d, symbol);
            // Level 0 is what the key gives without Shift. For "A" it holds "a", which differs, so
            // Shift is held; for "a" it matches and no modifier is sent.
            strokeCode(d, code, code != 0 && XkbKeycodeToKeysym(d, code, 0, 0) != symbol ? XK_Shift_L : 0);
        }
    }

    void cX11Input::key(const std::string& iKeysymName, bool iControl)
    {
        Display* d = inputDisplay(fDisplay);
        strokeCode(d, XKeysymToKeycode(d, XStringToKeysym(iKeysymName.c_str())), iControl ? XK_Control_L : 0);
    }
}
