/*
 * Makes one trial connection to the X server, closes it at once and judges by the error xcb kept
 * in the connection object. Meanwhile descriptor 2 leads to a memory file, so that what the
 * library prints there can become part of the reason. The descriptor belongs to the whole process,
 * so the swap covers every thread while it lasts.
 */
#include "DisplayConnection.h"

#include "SystemError.h"

#include <xcb/xcb.h>

#include <cstdio>

#include <sys/mman.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // While it lives, what is written to standard error goes to a memory file instead (the
        // connection library writes the server's refusal there itself); text() gives it back.
        class cCapturedStandardError
        {
        public:
            cCapturedStandardError()
            {
                // Text still buffered must leave while descriptor 2 is the real standard error, or
                // it would land in the memory file.
                std::fflush(stderr);
                fFile = ::memfd_create("display-probe", MFD_CLOEXEC);
                // Stays -1 when either call fails; then nothing is redirected and restore() has
                // nothing to undo.
                fSaved = fFile >= 0 ? ::dup(2) : -1;
                if (fSaved >= 0)
                    ::dup2(fFile, 2);
            }
            ~cCapturedStandardError()
            {
                restore();
                if (fFile >= 0)
                    ::close(fFile);
            }

            // Puts standard error back and answers what was written meanwhile, its lines joined.
            std::string text()
            {
                restore();
                std::string text;
                char buffer[512];
                for (off_t at = 0;;)
                {
                    // pread brings its own offset, because writing through descriptor 2 has moved
                    // the shared one to the end of the file.
                    const ssize_t got = fFile >= 0 ? ::pread(fFile, buffer, sizeof(buffer), at) : 0;
                    if (got <= 0)
                        break;
                    text.append(buffer, static_cast<size_t>(got));
                    at += got;
                }
                std::string joined;
                for (char c : text)
                {
                    if (c == '\n' || c == '\r')
                        c = ' ';
                    // A space is kept only after another character, so "a\n\n b\n" becomes "a b "
                    // and the loop below drops the last space.
                    if (c != ' ' || (!joined.empty() && joined.back() != ' '))
                        joined.push_back(c);
                }
                while (!joined.empty() && joined.back() == ' ')
                    joined.pop_back();
                return joined;
            }

        private:
            void restore()
            {
                if (fSaved < 0)
                    return;
                ::dup2(fSaved, 2);
                ::close(fSaved);
                // Makes a second call, such as the destructor's after text(), harmless: the closed
                // number may already belong to another file.
                fSaved = -1;
            }

            int fFile = -1;
            int fSaved = -1;
        };
    }

    bool canConnectToDisplay(std::string& oReason)
    {
        const std::string name = environmentValue("DISPLAY");
        if (name.empty())
        {
            oReason = "DISPLAY is not set, so there is no X display to open a window on";
            return false;
        }
        int screen = 0;
        cCapturedStandardError captured;
        xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
        // xcb_connect returns an object even on failure. Its error has to be read before the
        // disconnect frees it, and the disconnect is due in both cases.
        const int error = xcb_connection_has_error(connection);
        xcb_disconnect(connection);
        const std::string said = captured.text();
        switch (error)
        {
            // On success oReason keeps whatever the caller had in it.
            case 0:
                return true;
            case XCB_CONN_CLOSED_PARSE_ERR:
                oReason = "DISPLAY=" + name + " names no X display";
                break;
            case XCB_CONN_CLOSED_INVALID_SCREEN:
                oReason = "the X display " + name + " has no such screen";
                break;
            default:
                oReason = said.empty() ? "the X server of DISPLAY=" + name + " refused the connection or does not run"
                                       : "the X server of DISPLAY=" + name + " refused the connection: " + said;
                break;
        }
        return false;
    }
}
