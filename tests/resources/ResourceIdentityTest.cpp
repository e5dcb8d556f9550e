// The application identity and the service's text helpers.

#include "TestSupport.h"

#include "tavrin/resources/TavrinResources.h"

#include <juce_core/juce_core.h>

#include <ctime>

// Pins the fixed identity strings, the bundle identifier made from a name, the timestamp text and
// the printed form of a resource address. The tests share no state. Expected values are literals,
// except for the timestamps, which depend on the machine's time zone.
TEST(ResourceIdentity, NamesAndVersion)
{
    EXPECT_STREQ(getOnlineInstallerName(), "QVR Online Installer");
    EXPECT_STREQ(getPluginManufacturer(), "QVR Audio");
    EXPECT_STREQ(getPluginName(), "QVR Online Installer");
    EXPECT_STREQ(getProductId(), "QVR Online Installer");
    EXPECT_STREQ(getProductLineName(), "QVR Online Installer");
    EXPECT_STREQ(getBinaryVersion(), "4.0.6");
    // Two char pointers are compared by address here, so repeated calls must return the same
    // buffer.
    EXPECT_EQ(getBinaryVersion(), getBinaryVersion());
    cIOResourceInstance instance;
    EXPECT_STREQ(instance.getExecutableFileName(), "resources_tests");
}

TEST(ResourceIdentity, BundleIdentifiers)
{
    // Capitals become lower case and whitespace is dropped, while digits stay; an empty name
    // leaves the bare prefix with its dot.
    const std::pair<const char*, const char*> cases[] = {
        {"QVR Online Installer", "com.qvraudio.qvronlineinstaller"},
        {"MY PRODUCT 2", "com.qvraudio.myproduct2"},
        {" Tab\tAnd\nLine ", "com.qvraudio.tabandline"},
        {"", "com.qvraudio."},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(makeBundleIdentifier(name), expected) << name;
}

TEST(ResourceIdentity, Timestamps)
{
    std::time_t fixed = 1700000000;
    std::tm local{};
    std::tm* converted = std::localtime(&fixed);
    // localtime returns shared storage that a later call may overwrite, so the result is copied
    // first.
    local = *converted;
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y-%m-%d - %H-%M-%S", &local);
    EXPECT_EQ(formatTimestamp(fixed), expected);

    // 0 means now: the text parses back to within a few seconds of the clock.
    std::string now = formatTimestamp(0);
    std::tm parsed{};
    ASSERT_EQ(std::sscanf(now.c_str(), "%d-%d-%d - %d-%d-%d", &parsed.tm_year, &parsed.tm_mon, &parsed.tm_mday,
                          &parsed.tm_hour, &parsed.tm_min, &parsed.tm_sec),
              6);
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    parsed.tm_year -= 1900;
    parsed.tm_mon -= 1;
    // A negative value lets mktime work out daylight saving; 0 could put the result an hour off.
    parsed.tm_isdst = -1;
    EXPECT_LE(std::abs(std::difftime(std::mktime(&parsed), std::time(nullptr))), 5.0) << now;
}

TEST(ResourceIdentity, ResourceTexts)
{
    EXPECT_EQ(resourceAsString(nullptr, "x"), "NULL");
    EXPECT_EQ(resourceAsString("app", nullptr), "app:NULL");
    EXPECT_EQ(resourceAsString("user", "Settings/a.txt"), "user:Settings/a.txt");
}
