/*
 * Talks to an X server over its own connection to find a window by title, ask it to close and copy
 * pixels off the screen. Opening a connection records it in a process-wide list, which the shared
 * error handler consults to swallow errors on these connections and pass others on. A failed open
 * leaves a null pointer, which the search and the capture answer with an empty result. The usual
 * order is to find a window, then use the returned id for the close request.
 */
#include "X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace QVR::Test
{
    namespace
    {
        Display* display(void* iDisplay) { return static_cast<Display*>(iDisplay); }

        // One colour channel of a pixel by its mask, as 8 bits.
        uint8_t channel(unsigned long iPixel, unsigned long iMask)
        {
            // A zero mask has no set bit, so the search for the lowest one below would never end
            // properly.
            if (iMask == 0)
                return 0;
            int shift = 0;
            while (((iMask >> shift) & 1) == 0)
                ++shift;
            const unsigned long maximum = iMask >> shift;
            // Scales the field to 0..255, with half the maximum added to round to nearest. Mask
            // 0xF800 gives shift 11 and maximum 31, so a field of 16 becomes (4080 + 15) / 31 =
            // 132 and 31 becomes 255.
            return static_cast<uint8_t>((((iPixel & iMask) >> shift) * 255 + maximum / 2) / maximum);
        }
    }

    namespace
    {
        // A window of another process can go between two requests about it; Xlib's default handler
        // would end the test then. Errors on these connections are ignored (the request's answer says
        // it failed); others go to the handler that was there before (JUCE's in a JUCE process).
        std::mutex gConnectionsMutex;
        std::vector<Display*> gConnections;
        XErrorHandler gPreviousHandler = nullptr;

        int ignoreOwnErrors(Display* iDisplay, XErrorEvent* iError)
        {
            {
                // The lock covers only the lookup and is released before the previous handler
                // runs.
                std::lock_guard<std::mutex> hold(gConnectionsMutex);
                if (std::find(gConnections.begin(), gConnections.end(), iDisplay) != gConnections.end())
                    return 0;
            }
            return gPreviousHandler != nullptr ? gPreviousHandler(iDisplay, iError) : 0;
        }
    }

    cX11Display::cX11Display() : cX11Display(std::string()) {}

    // An empty name becomes a null pointer, for which XOpenDisplay reads the DISPLAY environment
    // variable.
    cX11Display::cX11Display(const std::string& iName) : fDisplay(XOpenDisplay(iName.empty() ? nullptr : iName.c_str()))
    {
        if (fDisplay == nullptr)
            return;
        std::lock_guard<std::mutex> hold(gConnectionsMutex);
        gConnections.push_back(display(fDisplay));
        // Installed once per process: a second XSetErrorHandler would return ignoreOwnErrors
        // itself as the previous handler, and a foreign error would then recurse without end.
        static const bool sInstalled = [] {
            gPreviousHandler = XSetErrorHandler(&ignoreOwnErrors);
            return true;
        }();
        (void)sInstalled;
    }

    cX11Display::~cX11Display()
    {
        if (fDisplay == nullptr)
            return;
        // Closing still processes outstanding errors, so the connection stays listed until it is
        // done. The mutex is taken afterwards because the error handler locks it too.
        XCloseDisplay(display(fDisplay));
        std::lock_guard<std::mutex> hold(gConnectionsMutex);
        gConnections.erase(std::remove(gConnections.begin(), gConnections.end(), display(fDisplay)), gConnections.end());
    }

    // Looks only at direct children of the root, in the bottom-to-top stacking order XQueryTree
    // gives, so among equal titles the lowest window wins. A window that vanishes midway fails its
    // request and is skipped.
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
            if (!XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child))
                continue;
            found = cFoundWindow{children[i], x, y, attributes.width, attributes.height};
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }

    // Needs an open connection. With an empty event mask the server delivers the message to the
    // client that created the window; the flush sends it without waiting for an answer.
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

    // Clears the image first, so a failure leaves it empty. On success it holds three bytes per
    // pixel, row by row from the top, without padding.
    bool cX11Display::capture(int iX, int iY, int iWidth, int iHeight, cScreenImage& oImage)
    {
        oImage = cScreenImage();
        if (fDisplay == nullptr)
            return false;
        Display* d = display(fDisplay);
        const Window root = DefaultRootWindow(d);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, root, &attributes) == 0)
            return false;
        // Outside the screen the request would fail, and Xlib's default handler ends the program.
        const int x0 = std::max(0, iX), y0 = std::max(0, iY);
        // With iX = -10 and iWidth = 50 the range becomes 0..40, so the image can be smaller than
        // asked for.
        const int x1 = std::min(attributes.width, iX + iWidth), y1 = std::min(attributes.height, iY + iHeight);
        if (x1 <= x0 || y1 <= y0)
            return false;
        XImage* image = XGetImage(d, root, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0),
                                  AllPlanes, ZPixmap);
        if (image == nullptr)
            return false;
        oImage.fWidth = x1 - x0;
        oImage.fHeight = y1 - y0;
        oImage.fRgb.resize(3 * static_cast<size_t>(oImage.fWidth) * static_cast<size_t>(oImage.fHeight));
        const Visual* visual = DefaultVisual(d, DefaultScreen(d));
        const unsigned long red = image->red_mask ? image->red_mask : visual->red_mask;
        const unsigned long green = image->green_mask ? image->green_mask : visual->green_mask;
        const unsigned long blue = image->blue_mask ? image->blue_mask : visual->blue_mask;
        uint8_t* out = oImage.fRgb.data();
        for (int y = 0; y < oImage.fHeight; ++y)
            for (int x = 0; x < oImage.fWidth; ++x)
            {
                const unsigned long pixel = XGetPixel(image, x, y);
                *out++ = channel(pixel, red);
                *out++ = channel(pixel, green);
                *out++ = channel(pixel, blue);
            }
        // Frees the pixel data along with the image structure.
        XDestroyImage(image);
        return true;
    }

    // Prefers _NET_WM_NAME and falls back to WM_NAME when that is missing, empty or of another
    // type. The length of 1024 counts 32-bit units, so at most 4096 bytes are read.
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
            // Cleared because the second request may be skipped, and the final check would then
            // free the same block twice.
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
