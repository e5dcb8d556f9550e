// The system description the desktop context reports.

#include "platform/os/SystemDescription.h"

#include <gtest/gtest.h>

using QVR::OS::parseOsRelease;

TEST(SystemDescription, OsReleaseLines)
{
    const auto values = parseOsRelease("# comment\n"
                                       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                       "VERSION_ID='12'\r\n"
                                       "ID=debian\n"
                                       "QUOTED=\"say \\\"hi\\\" \\\\ there\"\n"
                                       "EMPTY=\n"
                                       "no equals sign\n"
                                       "=no key\n");
    const std::map<std::string, std::string> expected = {{"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
                                                         {"VERSION_ID", "12"},
                                                         {"ID", "debian"},
                                                         {"QUOTED", "say \"hi\" \\ there"},
                                                         {"EMPTY", ""}};
    EXPECT_EQ(expected, values);
}

TEST(SystemDescription, DescribesThisMachine)
{
    const QVR::OS::tSystemDescription system = QVR::OS::describeSystem();
    EXPECT_EQ("Linux", system.fKernelName);
    EXPECT_FALSE(system.fKernelRelease.empty());
    EXPECT_FALSE(system.fMachine.empty());
    EXPECT_GT(system.fProcessorCount, 0u);
    EXPECT_TRUE(system.fIs64Bit);
}
