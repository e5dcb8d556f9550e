#include "ThreadEndWait.h"

#include "LogUtils.h"

#include <juce_core/juce_core.h>

namespace QVR
{
    void waitForThreadToEnd(const juce::Thread& iThread, const char* iWhat)
    {
        for (int waited = kThreadEndLogRoundMs; !iThread.waitForThreadToExit(kThreadEndLogRoundMs);
             waited += kThreadEndLogRoundMs)
            LOG_ERROR("%s has not ended after %d ms, still waiting", iWhat, waited);
    }
}
