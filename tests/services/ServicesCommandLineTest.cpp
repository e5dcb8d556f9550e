// The start options read from the command line, and the single-instance lock name.

#include "tavrin/services/AppCommandLine.h"
#include "tavrin/services/InstanceLock.h"

#include <gtest/gtest.h>

#include <stdexcept>

using QVR::Shell::parseStartOptions;

// Checks how the command line is turned into start options, how the mode and lock index texts are
// read, and how the single-instance lock name is built. The functions are called directly with
// text, without folders or a services object. The options are checked row by row from a table, and
// the path hash against a second implementation in the test.
TEST(ServicesCommandLine, StartOptionsTable)
{
    struct tCase
    {
        const char* fCommandLine;
        bool fRestart, fUpdateBinary, fAdmin, fRunInBackground;
        const char* fUserDir;
        const char* fLogsDir;
        const char* fAppMode;
    };
    // The four flags stand in the order restart, updateBinary, admin, runInBackground, followed by
    // the two folders and the mode. The rows also show that case does not matter for
    // runInBackground.
    const tCase cases[] = {
        {"", false, false, false, false, "", "", ""},
        {"restart admin", true, false, true, false, "", "", ""},
        // Only at the very beginning.
        {"x restart updateBinary", false, false, false, false, "", "", ""},
        {"updateBinary runinbackground", false, true, false, true, "", "", ""},
        // Anywhere, even inside a word.
        {"superadministrator xrunInBackground", false, false, true, false, "", "", ""},
        {"qvr://open?x=runinbackgroundy", false, false, false, true, "", "", ""},
        // The marker ends a folder value; "\ " is a blank; the next token reads as usual.
        {"userDir=/tmp/My\\ Docs/_!QVR!_ logsDir=/tmp/ql_!QVR!_ appMode=Helper", false, false, false, false,
         "/tmp/My Docs/", "/tmp/ql", "Helper"},
        // Without the marker the value swallows the rest, "logsDir=" included; logsDir still reads its own key.
        {"userDir=/tmp/u logsDir=/tmp/l_!QVR!_", false, false, false, false, "/tmp/u logsDir=/tmp/l",
         "/tmp/l", ""},
        {"appMode= userDir=a_!QVR!_", false, false, false, false, "a", "", ""},
        {"appMode=HelperX", false, false, false, false, "", "", "HelperX"},
    };
    for (const tCase& c : cases)
    {
        // Names the command line in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.fCommandLine);
        const QVR::Shell::tStartOptions options = parseStartOptions(c.fCommandLine);
        EXPECT_EQ(c.fRestart, options.fRestart);
        EXPECT_EQ(c.fUpdateBinary, options.fUpdateBinary);
        EXPECT_EQ(c.fAdmin, options.fAdmin);
        EXPECT_EQ(c.fRunInBackground, options.fRunInBackground);
        EXPECT_EQ(c.fUserDir, options.fUserDir);
        EXPECT_EQ(c.fLogsDir, options.fLogsDir);
        EXPECT_EQ(c.fAppMode, options.fAppMode);
    }
}

TEST(ServicesCommandLine, ModeAndLockIndex)
{
    EXPECT_EQ("", QVR::Shell::appModeSuffix(""));
    EXPECT_EQ(" Helper", QVR::Shell::appModeSuffix("Helper"));
    EXPECT_EQ(" HelperX", QVR::Shell::appModeSuffix("HelperX"));
    // Only the exact word counts, including its case; a longer name is a mode of its own.
    EXPECT_TRUE(QVR::Shell::isHelperMode("Helper"));
    EXPECT_FALSE(QVR::Shell::isHelperMode("HelperX"));
    EXPECT_FALSE(QVR::Shell::isHelperMode("helper"));

    // Reads the number at the start and ignores what follows it.
    EXPECT_EQ(12, QVR::Shell::lockIdFromText("12ab"));
    EXPECT_EQ(-1, QVR::Shell::lockIdFromText(""));
    EXPECT_EQ(-7, QVR::Shell::lockIdFromText("-7"));
    // Text that does not start with a number is an error and does not give -1.
    EXPECT_THROW(QVR::Shell::lockIdFromText("ab"), std::invalid_argument);
    // The value does not fit into 32 bits.
    EXPECT_THROW(QVR::Shell::lockIdFromText("99999999999"), std::out_of_range);
    // The option stays text here; turning it into a number is a separate step.
    EXPECT_EQ("3", parseStartOptions("mainAppLockId=3 appMode=Helper").fMainAppLockId);
}

TEST(ServicesCommandLine, InstanceLockNameHashesTheProgramPath)
{
    // h = h * 31 + code point, wrapping at 32 bits, written signed.
    auto reference = [](const std::u32string& iText) {
        // Unsigned, because its overflow is defined to wrap. For "/a" the steps give 47, then 47 *
        // 31 + 97 = 1554.
        uint32_t hash = 0;
        for (char32_t c : iText)
            hash = hash * 31u + static_cast<uint32_t>(c);
        return static_cast<int32_t>(hash);
    };
    EXPECT_EQ(reference(U"/opt/qvr/QVR Online Installer"), programPathHash("/opt/qvr/QVR Online Installer"));
    // The two UTF-8 bytes of each accented letter must count as one code point; hashing byte by
    // byte would give another value.
    EXPECT_EQ(reference(U"/home/j\u00fcrgen/\u00e9"), programPathHash("/home/j\xc3\xbcrgen/\xc3\xa9"));
    EXPECT_EQ("juceAppLock_QVR Online Installer_" + std::to_string(programPathHash("/a/b")),
              makeInstanceLockName("QVR Online Installer", "/a/b"));
    // The same program in two folders gets two locks, so both copies can run at once.
    EXPECT_NE(makeInstanceLockName("QVR Online Installer", "/a/b"),
              makeInstanceLockName("QVR Online Installer", "/a/c"));
}
