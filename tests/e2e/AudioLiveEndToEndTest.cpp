// The demo's audio graph played live: the program under the display on the demo app domain with
// the drum kit tools/demo-kit writes, for 10 seconds; the peak meter moves in the window, no
// underrun is logged, and the quit ends the live audio with the blocks of that time counted.

#include "InstallerSession.h"

#include <regex>

using namespace QVR::Test;

namespace
{
    // The meter's two bars at the right edge of the status bar (Screens.lua).
    constexpr tArea kMeter{704, 402, 10, 68};

    class DemoAudioLive : public InstallerEndToEnd
    {
    protected:
        void SetUp() override
        {
            InstallerEndToEnd::SetUp();
            juce::ChildProcess kit;
            ASSERT_TRUE(kit.start(juce::StringArray{DEMO_KIT_FILE, fDomain.c_str()}, 0));
            ASSERT_TRUE(kit.waitForProcessToFinish(30000));
            ASSERT_EQ(kit.getExitCode(), 0u);
        }
    };
}

TEST_F(DemoAudioLive, TheGraphPlaysForTenSecondsWithoutAnUnderrunAndTheMeterMoves)
{
    ASSERT_TRUE(fDisplay.isOpen());
    // No product server: the window shows its sign-in screen while the graph plays.
    juce::ChildProcess& program = startProgram();
    ASSERT_TRUE(waitForWindow(program)) << programLog();

    int litShots = 0, darkShots = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
    {
        const int lit = countNear(windowImage(), kMeter, kGood, 24);
        (lit > 0 ? litShots : darkShots) += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_GT(litShots, 0) << "the meter never showed a level; see " << fRoot << "/screen.ppm";
    ASSERT_TRUE(program.isRunning()) << programLog();
    ASSERT_TRUE(quit(program)) << programLog();

    const std::string log = programLog();
    EXPECT_NE(log.find("Live audio: 2 channels, 512 frames a block at 44100 Hz"), std::string::npos) << log;
    EXPECT_EQ(log.find("Live audio underrun"), std::string::npos) << log;
    EXPECT_EQ(log.find("Warning! Underrun"), std::string::npos) << log;
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(log, stopped, std::regex("Live audio stopped after ([0-9]+) blocks, ([0-9]+) underruns")))
        << log;
    // 10 seconds are 861 blocks of 512 frames.
    EXPECT_GE(std::stol(stopped[1]), 800);
    EXPECT_EQ(std::stol(stopped[2]), 0);
}
