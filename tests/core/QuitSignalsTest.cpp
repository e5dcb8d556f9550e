// The system's quit request by signal: the first SIGTERM or SIGHUP reaches the callback on a thread
// of its own, and another one while that shutdown still runs ends the process as the signal's
// default would. Each case runs in a forked child, so the signals and a shutdown that hangs end
// only the child.

#include "LimitedChild.h"

#include "platform/os/QuitSignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
    constexpr uint64_t kHeadroom = uint64_t(1) << 30;

    // Waits (within a generous bound) until the flag is set.
    bool waitForFlag(const std::atomic<int>& iFlag)
    {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30); iFlag.load() == 0;)
        {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
}

TEST(QuitSignals, TheFirstIsARequestAndASecondDuringTheShutdownEndsTheProcess)
{
    for (const int signal : {SIGTERM, SIGHUP})
    {
        const std::string name = QVR::OS::cQuitSignals::signalName(signal);
        SCOPED_TRACE(name);
        const QVR::Test::tChildEnd asked = QVR::Test::runInLimitedChild(kHeadroom, [signal] {
            std::atomic<int> got{0};
            QVR::OS::cQuitSignals signals([&](int iSignal) { got = iSignal; });
            std::string error;
            if (!signals.start(error))
                return "error: " + error;
            ::raise(signal);
            return waitForFlag(got) ? "asked by " + QVR::OS::cQuitSignals::signalName(got) : std::string("not asked");
        });
        EXPECT_TRUE(asked.fExited) << "ended by signal " << asked.fSignal;
        EXPECT_EQ(asked.fText, "asked by " + name);

        // A shutdown that hangs: the callback never returns, and the second signal ends the process.
        const QVR::Test::tChildEnd ended = QVR::Test::runInLimitedChild(kHeadroom, [signal] {
            std::atomic<int> got{0};
            QVR::OS::cQuitSignals signals([&](int iSignal) {
                got = iSignal;
                for (;;)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            });
            std::string error;
            if (!signals.start(error))
                return "error: " + error;
            ::raise(signal);
            if (!waitForFlag(got))
                return std::string("not asked");
            ::raise(signal);
            return std::string("still running after the second signal");
        });
        EXPECT_FALSE(ended.fExited) << ended.fText;
        EXPECT_EQ(ended.fSignal, signal) << ended.fText;
    }
}

// A start through nohup ignores SIGHUP: it stays ignored, while SIGTERM still asks to quit.
TEST(QuitSignals, ASignalIgnoredAtTheStartStaysIgnored)
{
    const QVR::Test::tChildEnd ended = QVR::Test::runInLimitedChild(kHeadroom, [] {
        ::signal(SIGHUP, SIG_IGN);
        std::atomic<int> got{0};
        QVR::OS::cQuitSignals signals([&](int iSignal) {
            if (got == 0)
                got = iSignal;
        });
        std::string error;
        if (!signals.start(error))
            return "error: " + error;
        // Had SIGHUP been caught, its request would come first.
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        return waitForFlag(got) ? "asked by " + QVR::OS::cQuitSignals::signalName(got) : std::string("not asked");
    });
    EXPECT_TRUE(ended.fExited) << "ended by signal " << ended.fSignal;
    EXPECT_EQ(ended.fText, "asked by SIGTERM");
}
