#include "OpenGLSupport.h"

#include "SystemError.h"

#include <X11/Xlib.h>
#include <GL/glx.h>

#include <atomic>
#include <mutex>

namespace QVR::OS
{
    namespace
    {
        // X errors of the probe's own connection are counted, not fatal (Xlib's default handler
        // would end the process). The handler is process-wide, so errors of other connections
        // that come meanwhile go to the handler that was there before.
        std::mutex gProbeMutex;
        Display* gProbeDisplay = nullptr;
        std::atomic<int> gProbeErrors{0};
        XErrorHandler gPreviousHandler = nullptr;

        int countProbeError(Display* iDisplay, XErrorEvent* iEvent)
        {
            if (iDisplay == gProbeDisplay)
            {
                ++gProbeErrors;
                return 0;
            }
            return gPreviousHandler != nullptr ? gPreviousHandler(iDisplay, iEvent) : 0;
        }

        typedef GLXContext (*tCreateContextAttribs)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

        // The same frame-buffer wishes as the window toolkit's default pixel format.
        const int kConfigAttributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT,
                                         GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                                         GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8, GLX_DEPTH_SIZE, 16, None};

        std::string probe(Display* iDisplay, const std::string& iName, int iMajor, int iMinor)
        {
            int errorBase = 0, eventBase = 0;
            if (!glXQueryExtension(iDisplay, &errorBase, &eventBase))
                return "the X server of DISPLAY=" + iName + " has no GLX extension";
            int major = 0, minor = 0;
            if (!glXQueryVersion(iDisplay, &major, &minor) || major < 1 || (major == 1 && minor < 3))
                return "the X server of DISPLAY=" + iName + " offers GLX " + std::to_string(major) + "." +
                       std::to_string(minor) + ", older than 1.3";
            int count = 0;
            GLXFBConfig* configs = glXChooseFBConfig(iDisplay, DefaultScreen(iDisplay), kConfigAttributes, &count);
            if (configs == nullptr || count == 0)
            {
                if (configs != nullptr)
                    XFree(configs);
                return "the X server of DISPLAY=" + iName + " has no double-buffered RGBA configuration for OpenGL";
            }
            const GLXFBConfig config = configs[0];
            XFree(configs);
            const auto createContext = reinterpret_cast<tCreateContextAttribs>(
                glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
            const std::string version = std::to_string(iMajor) + "." + std::to_string(iMinor);
            if (createContext == nullptr)
                return "GLX on DISPLAY=" + iName + " cannot make an OpenGL " + version + " core context";
            const int contextAttributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, iMajor, GLX_CONTEXT_MINOR_VERSION_ARB,
                                             iMinor, GLX_CONTEXT_PROFILE_MASK_ARB,
                                             GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};
            GLXContext context = createContext(iDisplay, config, nullptr, True, contextAttributes);
            XSync(iDisplay, False);
            const bool made = context != nullptr && gProbeErrors.load() == 0;
            if (context != nullptr)
                glXDestroyContext(iDisplay, context);
            XSync(iDisplay, False);
            if (!made)
                return "GLX on DISPLAY=" + iName + " could not make an OpenGL " + version + " core context";
            return {};
        }
    }

    bool canMakeOpenGLContext(int iMajor, int iMinor, std::string& oReason)
    {
        const std::string name = environmentValue("DISPLAY");
        std::lock_guard<std::mutex> lock(gProbeMutex);
        Display* display = name.empty() ? nullptr : XOpenDisplay(name.c_str());
        if (display == nullptr)
        {
            oReason = name.empty() ? "DISPLAY is not set" : "cannot connect to the X server of DISPLAY=" + name;
            return false;
        }
        gProbeDisplay = display;
        gProbeErrors = 0;
        gPreviousHandler = XSetErrorHandler(&countProbeError);
        oReason = probe(display, name, iMajor, iMinor);
        XSetErrorHandler(gPreviousHandler);
        gPreviousHandler = nullptr;
        gProbeDisplay = nullptr;
        XCloseDisplay(display);
        return oReason.empty();
    }
}
