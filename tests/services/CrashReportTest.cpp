// A child that crashes on purpose leaves a text crash report beside its log.

#include "ServicesTestSupport.h"

#include <juce_core/juce_core.h>

using namespace QVR::Test;

namespace
{
    class CrashReport : public cHermeticFolders
    {
    };
}

TEST_F(CrashReport, WrittenBesideTheLogByACrashingChild)
{
    juce::ChildProcess child;
    cKillOnExit childGuard{child};
    ASSERT_TRUE(child.start(juce::StringArray{SERVICES_CHILD, "crash"}, juce::ChildProcess::wantStdOut));
    const std::string line = readChildLine(child);
    ASSERT_EQ(0u, line.rfind("report ", 0)) << line;
    const std::string reportPath = line.substr(7);
    EXPECT_TRUE(child.waitForProcessToFinish(20000));

    // "<timestamp> Standalone Minidump Log.txt" in the domain "logs", beside "<timestamp> Standalone Log.txt".
    const std::string logsFolder = domainFolder("logs");
    EXPECT_EQ(logsFolder, reportPath.substr(0, logsFolder.size()));
    const std::string name = reportPath.substr(logsFolder.size());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\d - \d\d-\d\d-\d\d Standalone Minidump Log\.txt)")))
        << name;
    const std::string report = readWholeFile(reportPath);
    EXPECT_NE(std::string::npos, report.find("signal: 11 (SIGSEGV)")) << report;
    EXPECT_NE(std::string::npos, report.find("thread: ")) << report;
    EXPECT_NE(std::string::npos, report.find("main")) << report;  // a frame of the crashing thread
    EXPECT_NE(std::string::npos, report.find("end of report")) << report;

    const std::string logPath = logsFolder + name.substr(0, name.find(" Minidump")) + " Log.txt";
    EXPECT_NE(std::string::npos, readWholeFile(logPath).find("crashLogging")) << logPath;
}
