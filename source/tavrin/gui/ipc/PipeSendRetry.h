#pragma once
// The tries of a send on a named pipe: six attempts; before the fourth the connection is dropped so
// that a new one is made; before the others a wait of k^4 x 50 ms (k = the failed attempt: 50, 800,
// 12800 and 31250 ms) in 50 ms steps, ended early when the sender is asked to stop.

#include <functional>

namespace QVR::GUI::PipeSend
{
    enum class eOutcome
    {
        sent,
        stopped,
        failed,
    };

    struct cSteps
    {
        std::function<bool()> fAttempt;        // one send; true when it went out
        std::function<void()> fDropConnection;  // forget the connection of the pipe
        std::function<void()> fWaitStep;        // wait 50 ms
        std::function<bool()> fShouldStop;      // asked after every step of a wait
        std::function<void(int)> fLogRetry;     // before the wait of retry k
    };

    constexpr int kStepMs = 50;
    constexpr int kAttempts = 6;

    eOutcome sendWithRetries(const cSteps& iSteps);

    // One step of a real send's wait: 50 ms, or what a test puts in its place (null: back to 50 ms).
    void waitOneStep();
    void setWaitStepForTesting(std::function<void()> iWait);
}
