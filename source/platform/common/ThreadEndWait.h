#pragma once
// Waiting for a JUCE thread to end without ever killing it. JUCE's stopThread(n) cancels a thread
// still running after n ms; the cancellation unwinds through the catch-all JUCE puts around every
// thread's body, which does not rethrow it, and that ends the whole process ("FATAL: exception not
// rethrown"). A loaded machine can keep any thread, even an idle one, from leaving in time, so our
// threads are asked to end and then waited for, however long that takes.

namespace juce
{
    class Thread;
}

namespace QVR
{
    // How often a long wait says so in the log.
    constexpr int kThreadEndLogRoundMs = 1000;

    // Waits without limit until the thread (already asked to end) has ended; after every further
    // kThreadEndLogRoundMs logs the error "<iWhat> has not ended after <n> ms, still waiting".
    void waitForThreadToEnd(const juce::Thread& iThread, const char* iWhat);
}
