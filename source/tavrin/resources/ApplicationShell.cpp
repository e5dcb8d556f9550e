#include "ApplicationShell.h"

#include <juce_events/juce_events.h>

#include <atomic>

namespace
{
    void quitRunningApplication(int32_t iExitCode)
    {
        if (auto* application = juce::JUCEApplicationBase::getInstance())
        {
            application->setApplicationReturnValue(iExitCode);
            juce::JUCEApplicationBase::quit();
        }
        else if (auto* messages = juce::MessageManager::getInstanceWithoutCreating())
            messages->stopDispatchLoop();
    }

    std::atomic<tQuitApplicationHandler> gHandler{nullptr};
}

void quitApplication(int32_t iExitCode)
{
    tQuitApplicationHandler handler = gHandler.load();
    (handler != nullptr ? handler : quitRunningApplication)(iExitCode);
}

tQuitApplicationHandler setQuitApplicationHandler(tQuitApplicationHandler iHandler) { return gHandler.exchange(iHandler); }
