#pragma once
// The alert box the whole program uses for messages the user must see.

#include <string>

bool alert(const std::string& iUtf8Text);
bool isAlertShowing();
void setAlertCaption(const std::string& iUtf8Text);
std::string getAlertCaption();

typedef bool (*tAlertHandler)(const std::string& iText);
void setAlertHandler(tAlertHandler iHandler);
tAlertHandler getAlertHandler();

namespace QVR
{
    // What shows the box. The default uses the JUCE alert on the message thread, or, headless
    // (no display, or QVR_ALERT = ok / cancel / log), answers without showing anything.
    class iAlertBackend
    {
    public:
        virtual ~iAlertBackend() = default;
        // True when the user pressed OK.
        virtual bool showOkCancel(const std::string& iCaption, const std::string& iText) = 0;
    };
    // Replaces the backend (null restores the default); returns the previous one set this way.
    iAlertBackend* setAlertBackend(iAlertBackend* iBackend);
    // Shutdown: alerts of other threads that wait for the message thread give up, answering OK (and
    // later ones do not wait) until called again with false.
    void cancelAlertWaits(bool iCancel);
    // For tests: forget that an earlier Cancel muted every later alert.
    void resetAlertMutedForTesting();
}
