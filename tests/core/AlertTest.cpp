// The alert box's skip and mute rules, with a backend that answers for the user.

#include "platform/common/Alert.h"
#include "platform/common/DebugAids.h"
#include "platform/os/SystemError.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "TestSupport.h"

using QVR::Test::cCapturedLog;

namespace
{
    // Stands in for the user: returns fAnswer, counts the boxes and keeps the caption. With
    // fNested set it raises a second alert from inside the first, the one moment when a box is
    // certain to be open.
    class cScriptedBackend : public QVR::iAlertBackend
    {
    public:
        explicit cScriptedBackend(bool iAnswer) : fAnswer(iAnswer) {}
        bool showOkCancel(const std::string& iCaption, const std::string& iText) override
        {
            fLastCaption = iCaption;
            ++fShown;
            // The flag stays set, so this ends only because the inner alert is skipped; if it
            // reached the backend, it would recurse.
            if (fNested)
                fNestedResult = alert("nested text");
            return fAnswer;
        }
        bool fAnswer;
        bool fNested = false;
        // Starts as true so that a false seen by the test must come from the nested call.
        bool fNestedResult = true;
        int fShown = 0;
        std::string fLastCaption;
    };

    // Installs the backend for one test. Declare it after the backend: it is then destroyed first
    // and removes the pointer while the object still exists. It also lifts the mute, which would
    // otherwise silence the alerts of later tests.
    struct tBackendScope
    {
        explicit tBackendScope(QVR::iAlertBackend* iBackend) { QVR::setAlertBackend(iBackend); }
        ~tBackendScope()
        {
            QVR::setAlertBackend(nullptr);
            QVR::resetAlertMutedForTesting();
        }
    };
}

TEST(AlertBox, OkLogsTheTextAndUsesDefaultCaption)
{
    cScriptedBackend backend(true);
    tBackendScope scope(&backend);
    cCapturedLog log;
    EXPECT_TRUE(alert("Disk full"));
    EXPECT_EQ(backend.fLastCaption, "Tavrin");
    EXPECT_TRUE(log.contains("[ERROR] Disk full\r\n"));
    EXPECT_FALSE(isAlertShowing());
}

TEST(AlertBox, SecondAlertWhileOneIsOpenIsSkipped)
{
    cScriptedBackend backend(true);
    backend.fNested = true;
    tBackendScope scope(&backend);
    cCapturedLog log;
    EXPECT_TRUE(alert("outer text"));
    EXPECT_FALSE(backend.fNestedResult);
    EXPECT_EQ(backend.fShown, 1);
    EXPECT_TRUE(log.contains("MORE THAN ONE ALERT!!!  skipped: nested text"));
}

TEST(AlertBox, CancelMutesLaterAlerts)
{
    cScriptedBackend backend(false);
    tBackendScope scope(&backend);
    EXPECT_FALSE(alert("first"));
    // Captured from here on, so the empty log shows that a muted alert is not logged either.
    cCapturedLog log;
    // The backend would now answer OK, so a false from the second alert can only be the mute.
    backend.fAnswer = true;
    EXPECT_FALSE(alert("second"));
    EXPECT_EQ(backend.fShown, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST(AlertBox, FailedLogFileAlertsOncePerProcess)
{
    cScriptedBackend backend(true);
    tBackendScope scope(&backend);
    const std::string dir = QVR::Test::makeTempDir();
    // A regular file in the middle of the path makes the log folder impossible to create, without
    // relying on access rights.
    QVR::Test::writeWholeFile(dir + "/blocker", "a file where a folder should be");
    setLogPath(dir + "/blocker/sub/App Log.txt");
    logText(eLogLevel_Error, "one");
    logText(eLogLevel_Error, "two");
    closeLogFile();
    EXPECT_EQ(backend.fShown, 1);
}

// The base class answers Cancel, which mutes alert(). The information box must still appear and be
// logged, and fShown staying at 1 shows that it does not go through showOkCancel.
TEST(AlertBox, InformationBoxIsItsOwnBoxAndNotMutedByACancel)
{
    class cInformationBackend : public cScriptedBackend
    {
    public:
        cInformationBackend() : cScriptedBackend(false) {}
        void showInformation(const std::string& iCaption, const std::string& iText) override
        {
            fInformation.push_back(iCaption + "|" + iText);
        }
        std::vector<std::string> fInformation;
    } backend;
    tBackendScope scope(&backend);
    EXPECT_FALSE(alert("answered with Cancel"));
    cCapturedLog log;
    showInformationBox("Error", "Was not able to start.");
    EXPECT_EQ(backend.fShown, 1);
    EXPECT_EQ(backend.fInformation, std::vector<std::string>{"Error|Was not able to start."});
    EXPECT_TRUE(log.contains("[ERROR] Was not able to start.\r\n"));
}

TEST(DebugAids, ModifierKindsOutsideTheTableAreUp)
{
    EXPECT_FALSE(isModifierKeyDown(0));
    EXPECT_FALSE(isModifierKeyDown(4));
    EXPECT_FALSE(isModifierKeyDown(5));
}

TEST(DebugAids, ThreadDebugHookIsPerThread)
{
    // Static storage lets the hook's lambda use the counter without a capture.
    static std::atomic<int> calls{0};
    tThreadDebugHook hook = [](const char*) { ++calls; };
    setThreadDebugHook(nullptr);  // never registered: nothing changes
    EXPECT_EQ(getThreadDebugHook(), nullptr);
    setThreadDebugHook(hook);
    EXPECT_EQ(getThreadDebugHook(), hook);
    // A new thread must find no hook while this one still has its own; the join completes that
    // check before the hook is removed.
    std::thread([] { EXPECT_EQ(getThreadDebugHook(), nullptr); }).join();
    setThreadDebugHook(nullptr);
    EXPECT_EQ(getThreadDebugHook(), nullptr);
}

TEST(DebugAids, TraceStackWritesOneLinePerFrame)
{
    cCapturedLog log;
    traceStack();
    const auto lines = log.lines();
    // Stops the test here if the log is too short, since lines[0] is read next.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ERROR] traceStack\r\n"), std::string::npos);
}

TEST(AlertBox, AnotherThreadsWaitForTheMessageThreadCanBeCancelled)
{
    if (QVR::OS::environmentValue("DISPLAY").empty())
        GTEST_SKIP() << "the default backend answers at once without a display";
    // The default backend without a headless policy, and a message thread that never dispatches, as
    // at shutdown when the message thread joins the thread that raised the alert.
    const std::string policy = QVR::OS::environmentValue("QVR_ALERT");
    // The environment belongs to the whole process, so the old value is saved first and put back
    // below if there was one.
    unsetenv("QVR_ALERT");
    // Makes this thread the message thread. It runs no dispatch loop, so the alert's request stays
    // unanswered.
    juce::MessageManager::getInstance();
    // -1 means no answer yet, distinct from Cancel (0) and OK (1).
    std::atomic<int> answered{-1};
    std::thread renderThread([&] { answered = alert("from the render thread") ? 1 : 0; });
    // Gives the render thread time to reach its wait; the check below would also pass if it had
    // not got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(-1, answered.load()) << "the alert waits for the message thread";
    // Must come before the join, which would otherwise wait for a thread that is itself waiting
    // for this one.
    QVR::cancelAlertWaits(true);
    renderThread.join();
    // The setting outlasts the call, so it is switched back for later alerts.
    QVR::cancelAlertWaits(false);
    if (!policy.empty())
        setenv("QVR_ALERT", policy.c_str(), 1);
    // Deleted after the join, when the render thread can no longer be using it.
    juce::MessageManager::deleteInstance();
    // A cancelled wait counts as OK, so shutdown does not look like the user pressing Cancel.
    EXPECT_EQ(1, answered.load());
    EXPECT_FALSE(isAlertShowing());
}
