#include "PipeSendRetry.h"

#include <juce_core/juce_core.h>

#include <mutex>

namespace QVR::GUI::PipeSend
{
    namespace
    {
        std::mutex gWaitMutex;
        std::function<void()> gWait;
    }

    void waitOneStep()
    {
        std::function<void()> wait;
        {
            std::lock_guard<std::mutex> hold(gWaitMutex);
            wait = gWait;
        }
        if (wait)
            wait();
        else
            juce::Thread::sleep(kStepMs);
    }

    void setWaitStepForTesting(std::function<void()> iWait)
    {
        std::lock_guard<std::mutex> hold(gWaitMutex);
        gWait = std::move(iWait);
    }

    eOutcome sendWithRetries(const cSteps& iSteps)
    {
        for (int attempt = 1;; ++attempt)
        {
            if (iSteps.fAttempt())
                return eOutcome::sent;
            if (attempt == kAttempts)
                return eOutcome::failed;
            if (attempt == 3)
            {
                iSteps.fDropConnection();
                continue;
            }
            if (iSteps.fLogRetry)
                iSteps.fLogRetry(attempt);
            const int waitMs = attempt * attempt * attempt * attempt * kStepMs;
            for (int waited = 0; waited < waitMs; waited += kStepMs)
            {
                iSteps.fWaitStep();
                if (iSteps.fShouldStop())
                    return eOutcome::stopped;
            }
        }
    }
}
