// Broadcasts between processes of the engine: a child process listens on the user's channel, hears
// what this process sends and broadcasts it back, and the engine instance here hears the answer.

#include "EngineInstanceTestSupport.h"

#include "platform/os/LocalBroadcast.h"
#include "tavrin/services/AppCommandLine.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <filesystem>

using namespace QVR::Test;

namespace
{
    class InstanceBroadcast : public cEngineInstanceTest
    {
    protected:
        static std::vector<std::string> sockets()
        {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(QVR::OS::localBroadcastFolder()))
                names.push_back(entry.path().filename().string());
            return names;
        }
        static bool queued(const std::string& iText)
        {
            return std::find(pendingCommandLines.begin(), pendingCommandLines.end(), iText) != pendingCommandLines.end();
        }
        // Runs the message loop until the predicate holds, for at most 30 s.
        template <typename tPredicate>
        static bool pumpUntil(tPredicate iPredicate)
        {
            const juce::uint32 end = juce::Time::getMillisecondCounter() + 30000;
            while (!iPredicate())
            {
                if (juce::Time::getMillisecondCounter() > end)
                    return false;
                juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
            }
            return true;
        }
    };
}

TEST_F(InstanceBroadcast, OtherProcessesHearTheTextTheSenderDoesNot)
{
    pendingCommandLines.clear();
    cCapturedLog log;
    boot();
    const bool wasTracing = isInfoTraceEnabled();
    setInfoTraceEnabled(true);  // the listener's log line is written when tracing
    const std::vector<std::string> own = sockets();
    ASSERT_EQ(1u, own.size());

    // A process that died without closing leaves its socket behind.
    juce::ChildProcess vanished;
    ASSERT_TRUE(vanished.start(juce::StringArray{BROADCAST_CHILD, "vanish"}, 0));
    ASSERT_TRUE(vanished.waitForProcessToFinish(30000));
    std::vector<std::string> left = sockets();
    ASSERT_EQ(2u, left.size());
    left.erase(std::find(left.begin(), left.end(), own[0]));

    juce::ChildProcess listener;
    cKillOnExit killListener{listener};
    ASSERT_TRUE(listener.start(juce::StringArray{BROADCAST_CHILD, "listen"}, juce::ChildProcess::wantStdOut));
    ASSERT_TRUE(waitFor([] { return sockets().size() == 3; }, 30));

    const std::string text = "QVR Online Installer/open \xC3\xA9t\xC3\xA9";
    std::string error;
    EXPECT_EQ(1, QVR::OS::broadcastToOtherProcesses(text, &error)) << error;
    const std::vector<std::string> after = sockets();
    EXPECT_EQ(std::find(after.begin(), after.end(), left[0]), after.end()) << "the dead process's socket is removed";
    EXPECT_NE(std::find(after.begin(), after.end(), own[0]), after.end());

    // The child's answer arrives after anything this process might have sent itself.
    ASSERT_TRUE(pumpUntil([&] { return queued("echo:" + text); }));
    EXPECT_FALSE(queued(text));
    EXPECT_TRUE(log.contains("cTavrinBroadcastCallback: echo:" + text));
    setInfoTraceEnabled(wasTracing);
    EXPECT_TRUE(listener.waitForProcessToFinish(30000));
    EXPECT_EQ(0u, listener.getExitCode()) << listener.readAllProcessOutput();

    fInstance.reset();
    EXPECT_TRUE(sockets().empty());

    // Too long a text is refused with a reason and reaches nobody.
    EXPECT_EQ(-1, QVR::OS::broadcastToOtherProcesses(std::string(QVR::OS::cLocalBroadcastListener::kMaxTextBytes + 1, 'x'), &error));
    EXPECT_NE(std::string::npos, error.find("longer than a broadcast carries"));
    pendingCommandLines.clear();
}
