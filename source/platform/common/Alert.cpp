/*
 * Puts warning and information boxes in front of the user and turns the answer into a bool.
 * alert() checks the mute flag, claims the single showing slot, logs the text and hands it to
 * backend(), which picks the installed backend or the JUCE one. The JUCE backend answers by policy
 * or without a display, shows the box directly on the message thread, and otherwise posts it there
 * and waits. A Cancel sets the mute flag, which turns later alerts away at the start. The flags
 * are atomics and the caption has a mutex, because calls may come from different threads.
 */
#include "Alert.h"

#include "LogUtils.h"
#include "platform/os/SystemError.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace
{
    // Held from the moment an alert claims it until its box is answered; an alert() that finds it
    // set, on whichever thread, logs its text and returns false.
    std::atomic<bool> gAlertShowing{false};
    std::atomic<bool> gAlertsMuted{false};
    std::atomic<tAlertHandler> gAlertHandler{nullptr};
    std::atomic<QVR::iAlertBackend*> gCustomBackend{nullptr};

    std::mutex& captionLock()
    {
        static std::mutex sLock;
        return sLock;
    }
    std::string& caption()
    {
        static std::string sCaption = "Tavrin";
        return sCaption;
    }

    std::atomic<bool> gAlertWaitsCancelled{false};

    // From another thread (the render thread) the box is posted to the message thread and waited for
    // in slices: at shutdown the message thread may be joining the waiting thread, so the wait gives
    // up (answering OK) once the message loop stops or waits are cancelled.
    bool showFromOtherThread(const juce::String& iCaption, const juce::String& iText)
    {
        struct tAsyncRequest
        {
            juce::String fCaption, fText;
            std::atomic<bool> fResult{false};
            juce::WaitableEvent fDone;
        };
        // Shared by this function and the posted call: after the wait gives up, the box may still
        // open and write its result, so the last owner must free the strings, the result and the
        // event.
        auto request = std::make_shared<tAsyncRequest>();
        request->fCaption = iCaption;
        request->fText = iText;
        juce::MessageManager::callAsync([request] {
            request->fResult = juce::NativeMessageBox::showOkCancelBox(juce::MessageBoxIconType::WarningIcon,
                                                                      request->fCaption, request->fText, nullptr,
                                                                      nullptr);
            // Signalled after the result is stored, so the waiter that wakes reads the user's
            // answer and not the initial false.
            request->fDone.signal();
        });
        // Each slice is 50 ms, and an answer that arrives within one wins over the cancel flag,
        // since the flag is looked at only after a slice ran out.
        while (!request->fDone.wait(50))
        {
            auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
            if (gAlertWaitsCancelled.load() || messageManager == nullptr || messageManager->hasStopMessageBeenSent())
            {
                logPrintf(eLogLevel_Error, "Alert not answered: the message thread is shutting down");
                return true;
            }
        }
        return request->fResult.load();
    }

    // Shows the JUCE alert on the message thread; the headless policy answers without a box:
    // QVR_ALERT = ok or log answers OK, cancel answers Cancel; no display or no message loop answers OK.
    class cDefaultAlertBackend : public QVR::iAlertBackend
    {
    public:
        bool showOkCancel(const std::string& iCaption, const std::string& iText) override
        {
            const std::string policy = QVR::OS::environmentValue("QVR_ALERT");
            if (policy == "cancel")
                return false;
            if (policy == "ok" || policy == "log")
                return true;
            // This check also guarantees that the message manager used below is not null.
            if (!canShowBoxes())
                return true;
            auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
            struct tRequest
            {
                juce::String fCaption, fText;
                bool fResult = false;
            } request{juce::String::fromUTF8(iCaption.c_str()), juce::String::fromUTF8(iText.c_str())};
            auto show = [](void* iData) -> void* {
                auto* r = static_cast<tRequest*>(iData);
                r->fResult = juce::NativeMessageBox::showOkCancelBox(juce::MessageBoxIconType::WarningIcon, r->fCaption,
                                                                     r->fText, nullptr, nullptr);
                return nullptr;
            };
            if (messageManager->isThisTheMessageThread())
            {
                show(&request);
                return request.fResult;
            }
            return showFromOtherThread(request.fCaption, request.fText);
        }

        void showInformation(const std::string& iCaption, const std::string& iText) override
        {
            const std::string policy = QVR::OS::environmentValue("QVR_ALERT");
            if (policy == "ok" || policy == "cancel" || policy == "log" || !canShowBoxes())
                return;
            const juce::String caption = juce::String::fromUTF8(iCaption.c_str());
            const juce::String text = juce::String::fromUTF8(iText.c_str());
            if (juce::MessageManager::getInstanceWithoutCreating()->isThisTheMessageThread())
                juce::NativeMessageBox::showMessageBox(juce::MessageBoxIconType::InfoIcon, caption, text, nullptr);
            else
                juce::MessageManager::callAsync([caption, text] {
                    juce::NativeMessageBox::showMessageBox(juce::MessageBoxIconType::InfoIcon, caption, text, nullptr);
                });
        }

    private:
        // Without a display or a message loop nobody could answer: the box answers OK at once.
        static bool canShowBoxes()
        {
            return juce::MessageManager::getInstanceWithoutCreating() != nullptr &&
                   !QVR::OS::environmentValue("DISPLAY").empty();
        }
    };

    QVR::iAlertBackend& backend()
    {
        static cDefaultAlertBackend sDefault;
        QVR::iAlertBackend* custom = gCustomBackend.load();
        return custom ? *custom : sDefault;
    }
}

bool alert(const std::string& iUtf8Text)
{
    // A muted alert counts as cancelled and leaves no log line either.
    if (gAlertsMuted.load())
        return false;
    bool expected = false;
    // Test and claim are one atomic step: of two threads arriving together, one gets the slot and
    // the other takes the skipped branch.
    if (!gAlertShowing.compare_exchange_strong(expected, true))
    {
        logPrintf(eLogLevel_Error, "MORE THAN ONE ALERT!!!  skipped: %s", iUtf8Text.c_str());
        return false;
    }
    logPrintf(eLogLevel_Error, "%s", iUtf8Text.c_str());
    const bool ok = backend().showOkCancel(getAlertCaption(), iUtf8Text);
    gAlertShowing.store(false);
    if (!ok)
        gAlertsMuted.store(true);
    return ok;
}

void showInformationBox(const std::string& iUtf8Caption, const std::string& iUtf8Text)
{
    // Goes past both the mute flag and the showing slot, so it can appear beside an open alert,
    // and isAlertShowing() does not report it.
    logPrintf(eLogLevel_Error, "%s", iUtf8Text.c_str());
    backend().showInformation(iUtf8Caption, iUtf8Text);
}

bool isAlertShowing() { return gAlertShowing.load(); }

void setAlertCaption(const std::string& iUtf8Text)
{
    std::lock_guard<std::mutex> hold(captionLock());
    caption() = iUtf8Text;
}

std::string getAlertCaption()
{
    std::lock_guard<std::mutex> hold(captionLock());
    return caption();
}

void setAlertHandler(tAlertHandler iHandler) { gAlertHandler.store(iHandler); }
tAlertHandler getAlertHandler() { return gAlertHandler.load(); }

namespace QVR
{
    // The backend is kept as a bare pointer and not owned, so it must outlive its use; the
    // previous pointer is returned so that a caller can put it back.
    iAlertBackend* setAlertBackend(iAlertBackend* iBackend) { return gCustomBackend.exchange(iBackend); }
    void resetAlertMutedForTesting() { gAlertsMuted.store(false); }
    void cancelAlertWaits(bool iCancel) { gAlertWaitsCancelled.store(iCancel); }
}
