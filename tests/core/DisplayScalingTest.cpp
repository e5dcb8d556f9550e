// The scaling factor's first-call decisions and the system information values.

#include "platform/common/DisplayScaling.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "TavrinGlobalsTestBase.h"
#include "TestSupport.h"

namespace
{
    // Answers resourceExists from a set of "domain:path" texts; nothing else is used here.
    class cExistsOnlyGlobals : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        std::set<std::string> fExisting;
        bool resourceExists(const char* iDomain, const char* iPath, bool) override
        {
            return fExisting.count(std::string(iDomain) + ":" + iPath) != 0;
        }
    };

    // A display whose scale the test can change between calls. It starts at 150 percent, so a
    // measured factor differs from the default of 1.0.
    class cScriptedDisplays : public QVR::iDisplayScaleSource
    {
    public:
        bool fAvailable = true;
        int fPercent = 150;
        bool isAvailable() override { return fAvailable; }
        int currentScalePercent() override { return fPercent; }
    };

    // The scaling code keeps its first decision between calls, so the state is reset both before
    // and after each test.
    struct tScalingFixture : ::testing::Test
    {
        std::shared_ptr<cExistsOnlyGlobals> fGlobals = std::make_shared<cExistsOnlyGlobals>();
        cScriptedDisplays fDisplays;
        void SetUp() override
        {
            QVR::resetScalingStateForTesting();
            // Hands out the same object each time, so files a test adds to fExisting later are
            // seen. The lambda holds this, so TearDown must clear the factory before the fixture
            // goes away.
            setTavrinGlobalsFactory([this] { return fGlobals; });
            QVR::setDisplayScaleSource(&fDisplays);
        }
        void TearDown() override
        {
            QVR::setDisplayScaleSource(nullptr);
            setTavrinGlobalsFactory({});
            QVR::resetScalingStateForTesting();
            setTraceEnabled(false);
        }
    };
}

TEST_F(tScalingFixture, SwitchFileFixesTheDefault)
{
    // The display still reports 150 percent, so a factor of 1.0 must come from the switch file.
    fGlobals->fExisting.insert("user:Settings/disable_windows_scaling.txt");
    setTraceEnabled(true);
    EXPECT_FLOAT_EQ(QVR::getWindowsScalingFactor(), 1.0f);
    // Opened after the first call, so it shows the second one alone: the default is returned
    // without reporting the switch file again.
    QVR::Test::cCapturedLog log;
    EXPECT_FLOAT_EQ(QVR::getWindowsScalingFactor(), 1.0f);
    EXPECT_TRUE(log.contains("getWindowsScalingFactor(): returning default value 1.000000"));
    EXPECT_FALSE(log.contains("disabled with text file"));
}

TEST_F(tScalingFixture, DisplaysAreMeasuredOnEveryCall)
{
    EXPECT_FLOAT_EQ(QVR::getWindowsScalingFactor(), 1.5f);
    fDisplays.fPercent = 100;  // the window moved to another display
    EXPECT_FLOAT_EQ(QVR::getWindowsScalingFactor(), 1.0f);
    // Zero percent gives the default, not a factor of 0.
    fDisplays.fPercent = 0;
    EXPECT_FLOAT_EQ(QVR::getWindowsScalingFactor(), 1.0f);
}

TEST_F(tScalingFixture, NoDisplayFixesTheDefault)
{
    fDisplays.fAvailable = false;
    EXPECT_FLOAT_EQ(QVR::getWindowsScalingFactor(), 1.0f);
    fDisplays.fAvailable = true;
    EXPECT_FLOAT_EQ(QVR::getWindowsScalingFactor(), 1.0f);  // decided by the first call
}

TEST(SystemInformation, InternetExplorerVersionTexts)
{
    // A leading 9 yields to the second number unless that is 0: "9.10.9200" gives 10, "9.0.8112"
    // gives 9. Other texts give their first number, and an empty text stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"9.11.19041.0", "11"}, {"9.10.9200", "10"}, {"9.0.8112", "9"}, {"8.0.7601", "8"}, {"", ""}, {"9.1", "1"},
    };
    for (const auto& [text, major] : cases)
        EXPECT_EQ(QVR::internetExplorerMajorVersion(text), major) << text;
    EXPECT_EQ(getTimeZoneName(), "");
}
