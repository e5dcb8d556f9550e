// Named mutexes and resource locks taken by scripts: what the window keeps, what an event's end
// gives back, and resource locks against another process.

#include "ProcsTestSupport.h"

#include "tavrin/storage/TavrinDatabases.h"

#include <juce_core/juce_core.h>

#include <future>

using namespace ProcsTest;

namespace
{
    class LockProcs : public cProcsTest
    {
    protected:
        // Whether another thread can take the named mutex right now.
        bool mutexFreeForOtherThread(const std::string& iName)
        {
            return std::async(std::launch::async, [&] {
                       return fServices->getDatabases().lockMutex(iName, true) != nullptr;
                   }).get();
        }

        // What a second process answers when it tries the resource lock ("free" or "busy").
        static std::string otherProcessTries(const std::string& iDomain, const std::string& iPath)
        {
            juce::ChildProcess child;
            QVR::Test::cKillOnExit guard{child};
            if (!child.start(juce::StringArray{PROCS_CHILD, "try", juce::String::fromUTF8(iDomain.c_str()),
                                               juce::String::fromUTF8(iPath.c_str())},
                             juce::ChildProcess::wantStdOut))
                return "(not started)";
            const std::string line = QVR::Test::readChildLine(child);
            child.waitForProcessToFinish(10000);
            return line;
        }

        double millisecondsOf(const std::string& iCode, std::string& oResult)
        {
            const auto start = std::chrono::steady_clock::now();
            oResult = text(iCode);
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
    };
}

TEST_F(LockProcs, TryLockTwiceThenOneUnlockReleases)
{
    EXPECT_EQ(text("return cpp:proc('tryLockMutex', 'install')"), "true");
    EXPECT_EQ(text("return cpp:proc('tryLockMutex', 'install')"), "false");  // the window holds it already
    EXPECT_FALSE(mutexFreeForOtherThread("install"));
    lua("cpp:proc('unlockMutex', 'install')");
    EXPECT_TRUE(mutexFreeForOtherThread("install"));
    lua("cpp:proc('unlockMutex', 'never taken')");  // nothing to give back: no error

    // Busy in another thread: the try fails and the window keeps nothing.
    std::promise<void> taken, release;
    std::thread holder([&] {
        auto lock = fServices->getDatabases().lockMutex("busy", false);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_EQ(text("return cpp:proc('tryLockMutex', 'busy')"), "false");
    EXPECT_EQ(fWindow->getGlobalLocks().count("busy"), 0u);
    release.set_value();
    holder.join();
    EXPECT_EQ(text("return cpp:proc('tryLockMutex', 'busy')"), "true");
}

TEST_F(LockProcs, EventLocksGoAtTheEndOfTheEvent)
{
    QVR::Test::cCapturedLog log;
    setInfoTraceEnabled(true);
    lua("cpp:proc('lockMutex', 'event', true) cpp:proc('lockMutex', 'kept') cpp:proc('lockMutex', 'plain', false)");
    EXPECT_FALSE(mutexFreeForOtherThread("event"));
    fWindow->finishEvent(true);
    fWindow->finishEvent(true);
    EXPECT_TRUE(mutexFreeForOtherThread("event"));
    EXPECT_FALSE(mutexFreeForOtherThread("kept"));
    EXPECT_FALSE(mutexFreeForOtherThread("plain"));
    setInfoTraceEnabled(false);
    EXPECT_EQ(fWindow->getGlobalLocks().count("event"), 0u);
    size_t lines = 0;
    for (const std::string& line : log.lines())
        if (line.find("cLuaGGUIWindow unlocking global lock event ...") != std::string::npos)
            ++lines;
    EXPECT_EQ(lines, 1u);

    // The window's end gives back what the scripts still hold.
    fWindow.reset();
    EXPECT_TRUE(mutexFreeForOtherThread("kept"));
    EXPECT_TRUE(mutexFreeForOtherThread("plain"));
}

TEST_F(LockProcs, BadArgumentsAreTypeErrors)
{
    for (const char* call : {"'lockMutex', 3", "'tryLockMutex'", "'lockResource', 'user'",
                             "'lockResource', 'user', 'a', 'soon'", "'isResourceLocked', {}, 'a'"})
        EXPECT_NE(procError(call).find("expected"), std::string::npos) << call;
}

TEST_F(LockProcs, CrossProcessResourceLock)
{
    const std::string stop = fRoot + "/stop";
    juce::ChildProcess holder;
    QVR::Test::cKillOnExit guard{holder};
    ASSERT_TRUE(holder.start(juce::StringArray{PROCS_CHILD, "hold", "user", "Settings/a b.txt", stop.c_str()},
                             juce::ChildProcess::wantStdOut));
    ASSERT_EQ(QVR::Test::readChildLine(holder), "held");

    EXPECT_EQ(text("return cpp:proc('isResourceLocked', 'user', 'Settings/a b.txt')"), "true");
    std::string result;
    // No time given: one try, no waiting for the holder.
    EXPECT_LT(millisecondsOf("return cpp:proc('lockResource', 'user', 'Settings/a b.txt')", result), 5000.0);
    EXPECT_EQ(result, "false");
    const double waited = millisecondsOf("return cpp:proc('lockResource', 'user', 'Settings/a b.txt', 500.9)", result);
    EXPECT_EQ(result, "false");
    EXPECT_GE(waited, 450.0);
    EXPECT_EQ(fWindow->getResourceLocks().size(), 0u);

    // Given back while we wait: taken as soon as it is free, long before the time-out.
    writeFile(stop, "");
    const double taken = millisecondsOf("return cpp:proc('lockResource', 'user', 'Settings/a b.txt', 240000)", result);
    EXPECT_EQ(result, "true");
    EXPECT_LT(taken, 120000.0);
    ASSERT_TRUE(holder.waitForProcessToFinish(60000));
    EXPECT_EQ(otherProcessTries("user", "Settings/a b.txt"), "busy");
    lua("cpp:proc('unlockResource', 'user', 'Settings/a b.txt')");
    EXPECT_EQ(text("return cpp:proc('isResourceLocked', 'user', 'Settings/a b.txt')"), "false");
    EXPECT_EQ(otherProcessTries("user", "Settings/a b.txt"), "free");
}

TEST_F(LockProcs, OwnLockSurvivesProbesAndSecondTakes)
{
    EXPECT_EQ(text("return cpp:proc('lockResource', 'user', 'Settings/\xc3\xa9t\xc3\xa9.txt')"), "true");
    // A probe inside the holding process sees the lock taken and must not give it back.
    EXPECT_EQ(text("return cpp:proc('isResourceLocked', 'user', 'Settings/\xc3\xa9t\xc3\xa9.txt')"), "true");
    EXPECT_EQ(text("return cpp:proc('isResourceLocked', 'user', 'Settings/\xc3\xa9t\xc3\xa9.txt')"), "true");
    EXPECT_EQ(otherProcessTries("user", "Settings/\xc3\xa9t\xc3\xa9.txt"), "busy");

    // Taking it again answers from the window's own table, without asking the resource service.
    QVR::Test::cCapturedLog log;
    setTraceEnabled(true);
    const std::string again = text("return cpp:proc('lockResource', 'user', 'Settings/\xc3\xa9t\xc3\xa9.txt')");
    setTraceEnabled(false);
    EXPECT_EQ(again, "true");
    EXPECT_FALSE(log.contains("procLockResource")) << log.text();
    EXPECT_FALSE(log.contains("RESOURCETRACE")) << log.text();
    EXPECT_EQ(otherProcessTries("user", "Settings/\xc3\xa9t\xc3\xa9.txt"), "busy");

    // A different path of the same domain is another lock.
    EXPECT_EQ(otherProcessTries("user", "Settings/other.txt"), "free");

    fWindow.reset();  // the window's end releases what it held
    EXPECT_EQ(otherProcessTries("user", "Settings/\xc3\xa9t\xc3\xa9.txt"), "free");
}
