// Other applications' sample folders, read from settings files in a generated home folder tree
// ("USERPROFILE" and "HOME" pointed at it).

#include "TestSupport.h"

#include "platform/os/Environment.h"
#include "platform/os/SystemError.h"
#include "tavrin/sampledb/OtherAppFolders.h"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <filesystem>

using namespace QVR::SampleFolders;
namespace sfs = std::filesystem;

namespace
{
    // Each test works in its own temporary home folder and writes the settings files it needs
    // below it. The finder functions look at the process environment, so both variables are saved
    // first and put back afterwards; otherwise later tests in the same process would go on looking
    // in this folder.
    class OtherAppFolders : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fSavedProfile = QVR::OS::environmentValue("USERPROFILE");
            // SetUp leaves HOME alone, but TheHomeFolderComesFromUserProfileThenHome sets and
            // unsets it, so its value has to be kept here as well.
            fSavedHome = QVR::OS::environmentValue("HOME");
            fHome = QVR::Test::makeTempDir();
            QVR::OS::setEnvironmentVariable("USERPROFILE", fHome);
            // The tests check the functions' log lines, so tracing stays on for the length of each
            // test.
            setTraceEnabled(true);
        }
        void TearDown() override
        {
            setTraceEnabled(false);
            restore("USERPROFILE", fSavedProfile);
            restore("HOME", fSavedHome);
        }
        static void restore(const char* iName, const std::string& iValue)
        {
            // A value saved as empty text leads to unsetting, so a variable that was set to
            // nothing before the test ends up unset.
            if (iValue.empty())
                QVR::OS::unsetEnvironmentVariable(iName);
            else
                QVR::OS::setEnvironmentVariable(iName, iValue);
        }

        std::string optionsPath() const { return fHome + "/AppData/Roaming/Riffvault/app_options.xml"; }
        std::string usersPath() const { return fHome + "/AppData/Local/SpliceSettings/users"; }
        void writeOptions(const std::string& iXml) { QVR::Test::writeWholeFile(optionsPath(), iXml); }
        // Creates the folder and returns its path with forward slashes, the form in which the
        // tests expect a found folder back. A folder that exists already is no error.
        std::string folder(const std::string& iName) const
        {
            const std::string path = fHome + "/" + iName;
            sfs::create_directories(path);
            return path;
        }
        // The user text may contain a slash: "bob/nested" puts the settings file one level deeper
        // than the others.
        void writeSettings(const std::string& iUser, const std::string& iJson)
        {
            QVR::Test::writeWholeFile(usersPath() + "/" + iUser + "/settings.json", iJson);
        }
        // Builds the settings text for one folder. Backslashes and quotes are escaped, so C:\Users
        // is written as C:\\Users; control characters are not, so a folder name with a line break
        // would not give valid JSON.
        static std::string json(const std::string& iFolder)
        {
            std::string escaped;
            for (char c : iFolder)
            {
                if (c == '\\' || c == '"')
                    escaped += '\\';
                escaped += c;
            }
            return "{\"splice_folder\": \"" + escaped + "\", \"other\": 1}";
        }

        std::string fHome, fSavedProfile, fSavedHome;
    };
}

TEST_F(OtherAppFolders, RiffvaultOptionsFile)
{
    const std::string library = folder("My Library");
    // On a POSIX system the backslash is part of a single folder name, so Back/slash does not
    // exist there. The case then passes only if existence is tested on the text as written, before
    // the slashes are turned.
    const std::string slashed = folder("Back\\slash");
    const struct
    {
        const char* what;
        std::string xml;  // "" writes no file
        std::vector<std::string> folders;
        const char* log;  // "" expects no line of the function
    } cases[] = {
        {"no options file", "", {}, ""},
        {"a library that exists", "<state libraryLocation=\"" + library + "\"/>", {library}, "found folder"},
        {"backslashes become slashes", "<state libraryLocation=\"" + slashed + "\"/>", {fHome + "/Back/slash"},
         "found folder"},
        {"no attribute", "<state other=\"1\"/>", {}, "findRiffvaultFolders std::runtime_error with description: No such node"},
        {"no state element", "<options libraryLocation=\"/\"/>", {}, "std::runtime_error with description: No such node"},
        {"broken XML", "<state libraryLocation=", {}, "findRiffvaultFolders std::xml_parser_error with description: "},
        {"a relative location", "<state libraryLocation=\"Samples\"/>", {}, ""},
        {"an empty location", "<state libraryLocation=\"\"/>", {}, ""},
        {"a missing folder", "<state libraryLocation=\"" + fHome + "/gone\"/>", {}, ""},
        {"a Windows drive path", "<state libraryLocation=\"D:\\Samples\\Library\"/>", {}, ""},
    };
    for (const auto& c : cases)
    {
        // Removes the file of the case before. A missing file makes remove return false instead of
        // throwing, so the first pass needs no special treatment.
        sfs::remove(optionsPath());
        if (!c.xml.empty())
            writeOptions(c.xml);
        // A new capture for each case keeps the lines of an earlier one from satisfying this
        // check.
        QVR::Test::cCapturedLog log;
        EXPECT_EQ(findRiffvaultFolders(), c.folders) << c.what;
        // An empty text would be found in any log, so "no line" needs its own branch: the
        // function's name must not appear at all.
        if (c.log[0] == '\0')
        {
            EXPECT_FALSE(log.contains("findRiffvaultFolders")) << c.what << ": " << log.text();
        }
        else
        {
            EXPECT_TRUE(log.contains(c.log)) << c.what << ": " << log.text();
        }
    }

    // An options "file" that is a folder.
    sfs::remove(optionsPath());
    // The name is right but it cannot be read as a file. The call has to return an empty list and
    // let no exception out.
    sfs::create_directories(optionsPath());
    EXPECT_TRUE(findRiffvaultFolders().empty());
}

TEST_F(OtherAppFolders, SpliceSettingsOfEveryUser)
{
    EXPECT_TRUE(findSpliceFolders().empty());  // no settings folder at all

    // Only this folder is really created; the other users' settings name folders that do not exist
    // here.
    const std::string first = folder("Splice One");
    writeSettings("alice", json(first));
    writeSettings("bob/nested", json("/nowhere/that/exists"));  // existence plays no part
    writeSettings("carol", "{\"splice_folder\": 42}");        // skipped silently
    writeSettings("dave", json("relative/folder"));          // not absolute
    writeSettings("erin", json("C:\\Users\\erin\\Splice"));  // a Windows drive path counts as absolute
    writeSettings("frank", "[\"splice_folder\"]");
    // The file name is matched with its case, so Settings.json adds nothing.
    QVR::Test::writeWholeFile(usersPath() + "/grace/Settings.json", json("/case/matters"));
    // A link to a folder outside is not followed.
    const std::string outside = folder("outside");
    QVR::Test::writeWholeFile(outside + "/settings.json", json("/through/a/link"));
    sfs::create_directory_symlink(outside, usersPath() + "/linked");

    QVR::Test::cCapturedLog log;
    std::vector<std::string> folders = findSpliceFolders();
    // A directory walk has no promised order, so both lists are sorted before they are compared.
    std::sort(folders.begin(), folders.end());
    std::vector<std::string> expected = {"/nowhere/that/exists", "C:/Users/erin/Splice", first};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folders, expected);
    // The log shows the text as it was read, with backslashes, while the returned folder has
    // forward slashes.
    EXPECT_TRUE(log.contains("findSpliceFolders found folder C:\\Users\\erin\\Splice")) << log.text();
    // Settings without a usable folder, such as carol's number and frank's array, are passed over
    // without an error line.
    EXPECT_FALSE(log.contains("error")) << log.text();
}

// A file that cannot be parsed ends the walk, but the folders collected up to then are still
// returned.
TEST_F(OtherAppFolders, ABrokenSettingsFileStopsTheWalkWithWhatWasFound)
{
    writeSettings("a", json(folder("A")));
    writeSettings("b", json(folder("B")));
    writeSettings("c", "{\"splice_folder\": ");
    writeSettings("d", json(folder("D")));
    // The folders that come before the broken file in the walk's own order.
    std::vector<std::string> expected;
    // The same tree is walked here to learn which users come before "c". If the order were d, a,
    // c, b, the expected list would be D, A; it is left unsorted because the result must keep the
    // walk's order.
    for (boost::filesystem::recursive_directory_iterator entry(usersPath()), end; entry != end; ++entry)
    {
        if (entry->path().filename() != "settings.json")
            continue;
        const std::string user = entry->path().parent_path().filename().string();
        if (user == "c")
            break;
        expected.push_back(fHome + "/" + (user == "a" ? "A" : user == "b" ? "B" : "D"));
    }
    QVR::Test::cCapturedLog log;
    EXPECT_EQ(findSpliceFolders(), expected);
    EXPECT_TRUE(log.contains("findSpliceFolders unknown error")) << log.text();
}

TEST_F(OtherAppFolders, TheHomeFolderComesFromUserProfileThenHome)
{
    const std::string library = folder("Lib");
    writeOptions("<state libraryLocation=\"" + library + "\"/>");
    // writeOptions built its path from fHome and not from the environment, so the file stays where
    // HOME now leads.
    QVR::OS::unsetEnvironmentVariable("USERPROFILE");
    QVR::OS::setEnvironmentVariable("HOME", fHome);
    EXPECT_EQ(findRiffvaultFolders(), std::vector<std::string>{library});
    // With neither variable there is no home folder: homeFolder gives empty text and both finders
    // return nothing instead of throwing.
    QVR::OS::unsetEnvironmentVariable("HOME");
    EXPECT_TRUE(findRiffvaultFolders().empty());
    EXPECT_TRUE(findSpliceFolders().empty());
    EXPECT_EQ(homeFolder(), "");
}

TEST_F(OtherAppFolders, ReadWholeFile)
{
    const std::string path = fHome + "/bytes.bin";
    // The length is given because the text holds a zero byte; without it the string would end
    // after "a". The six bytes also include a line ending, which must come back unchanged.
    const std::string bytes("a\0b\r\n\xff", 6);
    QVR::Test::writeWholeFile(path, bytes);
    // Old content shows that the text is replaced and not appended to.
    std::string text = "old";
    readWholeFile(path, text);
    EXPECT_EQ(text, bytes);
    EXPECT_THROW(readWholeFile(fHome + "/missing.bin", text), std::ios_base::failure);

    for (const char* absolute : {"/x", "C:\\x", "c:/x", "\\\\server\\share"})
        EXPECT_TRUE(isAbsoluteFolderText(absolute)) << absolute;
    // "C:x" has a drive but no slash after it, and "1:/x" has a digit where a drive letter
    // belongs, so both count as relative.
    for (const char* relative : {"", "x", "C:x", "1:/x", "./x"})
        EXPECT_FALSE(isAbsoluteFolderText(relative)) << relative;
}
