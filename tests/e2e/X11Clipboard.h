#pragma once
// A text on the X display's clipboard, as a program the user copied from holds it: this object owns
// the CLIPBOARD selection and answers every request for it, on a thread of its own, until it ends.

#include <atomic>
#include <string>
#include <thread>

namespace QVR::Test
{
    class cX11Clipboard
    {
    public:
        explicit cX11Clipboard(const std::string& iUtf8Text);
        ~cX11Clipboard();
        cX11Clipboard(const cX11Clipboard&) = delete;
        cX11Clipboard& operator=(const cX11Clipboard&) = delete;

        // Whether the display made this object the clipboard's owner.
        bool owns() const { return fOwns; }
        // The requests for the text answered so far.
        int answered() const { return fAnswered; }

    private:
        void serve();

        std::string fText;
        void* fDisplay;
        unsigned long fWindow = 0;
        bool fOwns = false;
        std::atomic<bool> fStop{false};
        std::atomic<int> fAnswered{0};
        std::thread fThread;
    };
}
