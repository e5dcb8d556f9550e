#include "X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace QVR::Test
{
    namespace
    {
        Display* display(void* iDisplay) { return static_cast<Display*>(iDisplay); }
    }

    cX11Display::cX11Display() : fDisplay(XOpenDisplay(nullptr)) {}

    cX11Display::~cX11Display()
    {
        if (fDisplay != nullptr)
            XCloseDisplay(display(fDisplay));
    }

    std::optional<cFoundWindow> cX11Display::findViewable(const std::string& iTitle)
    {
        if (fDisplay == nullptr)
            return std::nullopt;
        Display* d = display(fDisplay);
        XSync(d, False);
        Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
        unsigned int count = 0;
        std::optional<cFoundWindow> found;
        if (XQueryTree(d, root, &root, &parent, &children, &count) == 0)
            return std::nullopt;
        for (unsigned int i = 0; i < count && !found; ++i)
        {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(d, children[i], &attributes) == 0 || attributes.map_state != IsViewable ||
                titleOf(children[i]) != iTitle)
                continue;
            Window child = 0;
            int x = 0, y = 0;
            XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
            found = cFoundWindow{children[i], x, y, attributes.width, attributes.height};
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }

    void cX11Display::requestClose(unsigned long iWindow)
    {
        Display* d = display(fDisplay);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = iWindow;
        event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, iWindow, False, NoEventMask, &event);
        XFlush(d);
    }

    std::string cX11Display::titleOf(unsigned long iWindow)
    {
        Display* d = display(fDisplay);
        std::string title;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, iWindow, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(d, "UTF8_STRING", False), &type, &format, &items, &left,
                               &data) == Success &&
            data != nullptr)
            title.assign(reinterpret_cast<const char*>(data), items);
        if (data != nullptr)
        {
            XFree(data);
            data = nullptr;
        }
        // WM_NAME of any type: JUCE writes it as UTF8_STRING, which XFetchName does not return.
        if (title.empty() && XGetWindowProperty(d, iWindow, XA_WM_NAME, 0, 1024, False, AnyPropertyType, &type, &format,
                                                &items, &left, &data) == Success &&
            data != nullptr && format == 8)
            title.assign(reinterpret_cast<const char*>(data), items);
        if (data != nullptr)
        {
            XFree(data);
            data = nullptr;
        }
        return title;
    }
}
