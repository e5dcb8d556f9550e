#pragma once
// The keyboard modifiers held right now, asked of the X server.
//
// The question goes over a display connection of its own. Asked on the GUI toolkit's connection,
// reading the reply also takes in the window events that arrived before it; the toolkit's event
// loop wakes only when its socket is readable, so those events (a close request, the last key of
// a typed text) would then wait unhandled until more input comes.

namespace QVR::OS
{
    struct tModifierKeys
    {
        bool fShift = false;
        bool fControl = false;
        bool fAlt = false;
    };

    // False (and nothing held) without a display. Safe from any thread.
    bool queryModifierKeys(tModifierKeys& oKeys);
}
