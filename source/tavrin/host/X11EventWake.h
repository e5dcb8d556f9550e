#pragma once
// Wakes JUCE's X11 event reader for window events that wait unread in Xlib's queue.
//
// JUCE reads its display's events only when the connection's socket turns readable. Any request
// with a reply made outside that reader (JUCE's own repaint timer checks for paint completions
// this way) also moves events that arrived before the reply from the socket into Xlib's queue; the
// socket is then empty and those events (a window manager's close request, the last key of a typed
// text) wait until more input happens to come, which in an idle window may be never. A timer looks
// at the queue and, when events wait there, sends one of the program's windows an event of no
// meaning, so the socket turns readable and the reader takes the whole queue.
//
// X headers stay in the source file.

#include <memory>

class cX11EventWake
{
public:
    cX11EventWake();
    ~cX11EventWake();
    cX11EventWake(const cX11EventWake&) = delete;
    cX11EventWake& operator=(const cX11EventWake&) = delete;

    // One look at the queue, as the timer makes it (message thread). True when it sent a wake.
    bool checkNow();

    // For tests: reads every event the server has for JUCE's display into Xlib's queue, leaving the
    // socket empty, as a stray request with a reply does.
    static void strandPendingEventsForTesting();

private:
    class cTimer;
    std::unique_ptr<cTimer> fTimer;
};
