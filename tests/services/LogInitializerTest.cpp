// The log initialiser: the session's log file name, its lock with the one retry, the trace switch
// files and JUCE's messages.

#include "ServicesTestSupport.h"

#include "platform/common/LogUtils.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <juce_core/juce_core.h>

using namespace QVR::Test;

namespace
{
    // The trace flags are set through free functions, not through an object a test owns, so a test
    // that turns tracing on would otherwise hand it to the next one.
    class LogInitializer : public cHermeticFolders
    {
    protected:
        void TearDown() override
        {
            setTraceEnabled(false);
            setInfoTraceEnabled(false);
            cHermeticFolders::TearDown();
        }
    };
}

TEST_F(LogInitializer, NamesTheLogAndRetriesItsLockOnce)
{
    // Stays alive to the end of the test, because the second initialiser must find the lock still
    // held.
    auto first = std::make_shared<cTavrinLogInitializer>();
    EXPECT_TRUE(first->hasLogFileLock());
    EXPECT_EQ(first->getTimestamp() + " Standalone Log.txt", first->getLogFileName());
    // The argument goes between "Standalone" and "Log.txt"; an empty one adds neither a word nor
    // an extra space.
    EXPECT_EQ(domainFolder("logs") + first->getLogFileName(), getLogFilePath(""));
    EXPECT_EQ(domainFolder("logs") + first->getTimestamp() + " Standalone Minidump Log.txt",
              getLogFilePath("Minidump"));

    // A second start in the same second finds the name locked, waits once and goes on without the lock.
    const auto started = std::chrono::steady_clock::now();
    auto second = std::make_shared<cTavrinLogInitializer>();
    // The name holds the timestamp, so a tick of the clock between the two gives different names
    // and no clash to test.
    if (second->getTimestamp() != first->getTimestamp())
        GTEST_SKIP() << "the second initialiser started in the next second";
    EXPECT_FALSE(second->hasLogFileLock());
    // Only a lower bound, ten milliseconds under a full second, so a slow machine can't fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(990));
    EXPECT_EQ(first->getLogFileName(), second->getLogFileName());
}

TEST_F(LogInitializer, TraceSwitchesAndJuceMessages)
{
    cCapturedLog log;
    {
        auto quiet = std::make_shared<cTavrinLogInitializer>();
        juce::Logger::writeToLog("dropped while not tracing");
    }
    EXPECT_FALSE(log.contains("TRACING IS ON"));
    EXPECT_FALSE(log.contains("dropped while not tracing"));

    // The switch files are looked for while an initialiser is built, so each is written before the
    // next one is made.
    writeFile(domainFolder("user") + "Settings/do_trace_no_debug.txt", "");
    auto tracing = std::make_shared<cTavrinLogInitializer>();
    EXPECT_TRUE(isInfoTraceEnabled());
    EXPECT_FALSE(isTraceEnabled());
    EXPECT_TRUE(log.contains("INFO TRACING IS ON DUE do_trace_no_debug.txt"));
    juce::Logger::writeToLog("kept while tracing");
    EXPECT_TRUE(log.contains("JUCE: kept while tracing"));

    writeFile(domainFolder("user") + "Settings/do_trace.txt", "");
    // The new initialiser is built before the assignment releases the old one, so within the same
    // second it meets a held lock and takes the retry path.
    tracing = std::make_shared<cTavrinLogInitializer>();
    EXPECT_TRUE(isTraceEnabled());
    EXPECT_TRUE(log.contains("VERBOSE TRACING IS ON DUE do_trace.txt"));
}

TEST_F(LogInitializer, CurlLogOnlyWhileTracing)
{
    {
        auto quiet = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
        EXPECT_FALSE(std::filesystem::exists(getLogFilePath("Curl")));
    }
    writeFile(domainFolder("user") + "Settings/do_trace.txt", "");
    auto tracing = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
    // Asked for again after the restart, as the name's timestamp may have moved on.
    const std::string curlLog = getLogFilePath("Curl");
    EXPECT_NE(std::string::npos, curlLog.find(" Standalone Curl Log.txt")) << curlLog;
    EXPECT_TRUE(std::filesystem::exists(curlLog)) << curlLog;
}
