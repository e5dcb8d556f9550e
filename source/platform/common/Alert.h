#pragma once
// The alert box the whole program uses for messages the user must see.

#include <string>

bool alert(const std::string& iUtf8Text);
// The system's information box with one OK button, for a program that cannot go on: the text is
// logged like an alert's, and the box is shown even after a Cancel muted the alerts.
void showInformationBox(const std::string& iUtf8Caption, const std::string& iUtf8Text);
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
        // Returns when the user closed the box. A backend that only answers alerts gets it as one.
        virtual void showInformation(const std::string& iCaption, const std::string& iText)
        {
            showOkCancel(iCaption, iText);
        }
    };
    // Replaces the backend (null restores the default); returns the previous one set this way.
    iAlertBackend* setAlertBackend(iAlertBackend* iBackend);
    // Shutdown: alerts of other threads that wait for the message thread give up, answering OK (and
    // later ones do not wait) until called again with false.
    void cancelAlertWaits(bool iCancel);
    // For tests: forget that an earlier Cancel muted every later alert.
    void resetAlertMutedForTesting();
}
