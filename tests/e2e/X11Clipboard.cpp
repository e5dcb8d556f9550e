/*
 * Claims the CLIPBOARD selection through a window that is never mapped, then answers other
 * programs' requests with one fixed UTF-8 text. The constructor finishes its Xlib calls before it
 * starts the thread, serve() then has the connection to itself, and the destructor joins the
 * thread before it closes up, so no Xlib call needs a lock. The stop flag and the answer count
 * cross between threads and are atomic for that reason.
 */
#include "X11Clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

namespace QVR::Test
{
    namespace
    {
        Display* clipboardDisplay(void* iDisplay) { return static_cast<Display*>(iDisplay); }
    }

    cX11Clipboard::cX11Clipboard(const std::string& iUtf8Text) : fText(iUtf8Text), fDisplay(XOpenDisplay(nullptr))
    {
        Display* d = clipboardDisplay(fDisplay);
        if (d == nullptr)
            return;
        fWindow = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
        XSetSelectionOwner(d, clipboard, fWindow, CurrentTime);
        // XSetSelectionOwner reports no failure, so the server is asked who owns the selection
        // now.
        fOwns = XGetSelectionOwner(d, clipboard) == fWindow;
        XFlush(d);
        // From here on only the thread uses the connection.
        fThread = std::thread([this] { serve(); });
    }

    cX11Clipboard::~cX11Clipboard()
    {
        fStop = true;
        if (fThread.joinable())
            fThread.join();
        if (fDisplay != nullptr)
        {
            XDestroyWindow(clipboardDisplay(fDisplay), fWindow);
            XCloseDisplay(clipboardDisplay(fDisplay));
        }
    }

    void cX11Clipboard::serve()
    {
        Display* d = clipboardDisplay(fDisplay);
        const Atom targets = XInternAtom(d, "TARGETS", False);
        const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        const Atom text = XInternAtom(d, "TEXT", False);
        while (!fStop)
        {
            // Events Xlib has already read no longer make the socket readable, so its queue must
            // be empty before the poll.
            if (XPending(d) == 0)
            {
                // Woken by the next event, or after a while to see whether to stop.
                pollfd ready{ConnectionNumber(d), POLLIN, 0};
                ::poll(&ready, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XSelectionEvent answer{};
            answer.type = SelectionNotify;
            answer.display = d;
            answer.requestor = request.requestor;
            answer.selection = request.selection;
            answer.target = request.target;
            answer.time = request.time;
            // Old clients may name no property; by convention the target's atom then serves as
            // one.
            answer.property = request.property != None ? request.property : request.target;
            if (request.target == targets)
            {
                const Atom offered[] = {targets, utf8, text};
                // Format 32 means an array of longs to Xlib, which fits Atom even where a long has
                // 64 bits.
                XChangeProperty(d, request.requestor, answer.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 3);
            }
            else if (request.target == utf8 || request.target == text)
            {
                XChangeProperty(d, request.requestor, answer.property, utf8, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(fText.data()), int(fText.size()));
                ++fAnswered;
            }
            else  // Latin-1 STRING and the rest: the text is offered as UTF-8 only
                answer.property = None;
            // Sent after the property is written, because the requestor reads it on this event; a
            // refusal is sent too, or the requestor would go on waiting.
            XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
            XFlush(d);
        }
    }
}
