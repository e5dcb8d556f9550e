// Shared text files from scripts against a cloud-text server of the test on 127.0.0.1: the list and
// its refresh interval, fetches by stamp with local copies, uploads, and a hostile server whose
// list tries to run code in the scripts and to name files outside their folder.

#include "ProcsTestSupport.h"

#include "platform/common/ModelUtils.h"
#include "tavrin/gui/web/CloudTexts.h"
#include "tavrin/gui/web/WebServices.h"

using namespace ProcsTest;

namespace
{
    const char* const kList = "/files/sw-web-test2/index.php";
    const char* const kFetched = "/files/sw-web-test2/Drum%20Kit/Shared%20Presets/";
    const char* const kRefused = ": invalid cloud file name";

    bool endsWith(const std::string& iText, const std::string& iEnd)
    {
        return iText.size() >= iEnd.size() && iText.compare(iText.size() - iEnd.size(), iEnd.size(), iEnd) == 0;
    }

    class CloudTextProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            cProcsTest::SetUp();
            Model::findOrCreateString(fStore, "StateProductName", "Drum Kit", false);
            Model::findOrCreateFloat(fStore, "TavrinIdleRate", 60.0f, false);
            QVR::GUI::setWebServiceSettings({"", fServer.url("/files")});
        }
        void TearDown() override
        {
            QVR::GUI::setWebServiceSettings({});
            cProcsTest::TearDown();
        }

        void serveList(const std::string& iList) { fServer.addFile("sw-web-test2/index.php", iList); }
        void serveFile(const std::string& iEncodedName, const std::string& iText)
        {
            fServer.addFile(std::string(kFetched + 7) + iEncodedName, iText);
        }
        // Every refresh is due.
        void refreshAlways() { fStore->setFloat(fStore->find("TavrinIdleRate"), -1.0f); }
        std::string userFile(const std::string& iPath) { return readFile(domainFolder("user") + iPath); }
        bool userFileExists(const std::string& iPath)
        {
            return std::filesystem::exists(domainFolder("user") + iPath);
        }
        std::string get(const std::string& iName, const std::string& iFile)
        {
            return text("return cpp:proc('getTextResourceInCloud', " + luaQuoted(iName) + ", " + luaQuoted(iFile) +
                        ")");
        }

        QVR::Test::cLocalHttpServer fServer;
    };
}

TEST_F(CloudTextProcs, ListRefreshAndItsInterval)
{
    serveList("3,a.txt\r\n5,b.txt\n3,a.txt\n");
    lua("cpp:proc('haloshare', 'Shared Presets')");
    const auto sent = fServer.requestsTo(kList);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fMethod, "POST");
    EXPECT_EQ(QVR::Test::decodeForm(sent[0].fBody),
              (std::map<std::string, std::string>{{"product", "Drum Kit"}, {"domain", "Shared Presets"}}));
    // Every row is in the list text; the first row of a name gives its stamp.
    EXPECT_EQ(stringOf("SharedPresetsList"), "{  { [[a.txt]], 3}, { [[b.txt]], 5}, { [[a.txt]], 3},  }");
    EXPECT_EQ(fWindow->getCloudTexts().getRecords().at("Shared Presets").fFiles,
              (std::map<std::string, int32_t>{{"a.txt", 3}, {"b.txt", 5}}));

    // Within the interval, and for a name without a record, nothing is asked.
    lua("cpp:proc('haloshare', 'Shared Presets') cpp:proc('haloshare', 'Unknown')");
    EXPECT_EQ(fServer.requestsTo(kList).size(), 1u);

    // An empty answer and a failed request both give the empty list.
    refreshAlways();
    serveList("");
    lua("cpp:proc('haloshare', 'Shared Presets')");
    EXPECT_EQ(stringOf("SharedPresetsList"), "{   }");
    serveList("7,c.txt\n");
    QVR::GUI::setWebServiceSettings({"", fServer.url("/status/500")});
    lua("cpp:proc('haloshare', 'Shared Presets')");
    EXPECT_EQ(stringOf("SharedPresetsList"), "{   }");
    EXPECT_TRUE(fWindow->getCloudTexts().getRecords().at("Shared Presets").fFiles.empty());
}

TEST_F(CloudTextProcs, FilesFetchedByStampWithLocalCopies)
{
    serveList("3,a.txt\n5,\"b c+.txt\"\n6,gone.txt\n");
    serveFile("a.txt", "text a");
    serveFile("b%20c%2B.txt", "text b");
    EXPECT_EQ(get("Shared Presets", "a.txt"), "text a");
    EXPECT_EQ(userFile("Shared Presets/a.txt"), "text a");
    EXPECT_EQ(userFile("Shared Presets/SyncInfo/a.txt.stamp"), "3");
    EXPECT_EQ(get("Shared Presets", "b c+.txt"), "text b");
    EXPECT_EQ(userFile("Shared Presets/SyncInfo/b c+.txt.stamp"), "5");

    // Same stamp: the local copy, without a request; another stamp: fetched again.
    writeFile(domainFolder("user") + "Shared Presets/a.txt", "edited a");
    EXPECT_EQ(get("Shared Presets", "a.txt"), "edited a");
    EXPECT_EQ(fServer.requestsTo(std::string(kFetched) + "a.txt").size(), 1u);
    writeFile(domainFolder("user") + "Shared Presets/SyncInfo/a.txt.stamp", "2");
    EXPECT_EQ(get("Shared Presets", "a.txt"), "text a");
    EXPECT_EQ(fServer.requestsTo(std::string(kFetched) + "a.txt").size(), 2u);
    EXPECT_EQ(userFile("Shared Presets/SyncInfo/a.txt.stamp"), "3");
    EXPECT_EQ(fServer.requestsTo(kList).size(), 1u);

    // Listed but not served: the local copy, or the missing-file error without one.
    writeFile(domainFolder("user") + "Shared Presets/gone.txt", "old");
    EXPECT_EQ(get("Shared Presets", "gone.txt"), "old");
    serveList("6,never.txt\n");
    refreshAlways();
    EXPECT_TRUE(endsWith(procError("'getTextResourceInCloud', 'Shared Presets', 'never.txt'"),
                         ": no such file user,Shared Presets/never.txt (note CASE SENSITIVE!)"));

    // Not listed: a copy saved here is kept, one that came from the server counts as gone.
    writeFile(domainFolder("user") + "Shared Presets/mine.txt", "mine");
    writeFile(domainFolder("user") + "Shared Presets/SyncInfo/mine.txt.stamp", "local file");
    EXPECT_EQ(get("Shared Presets", "mine.txt"), "mine");
    EXPECT_EQ(get("Shared Presets", "a.txt"), "nil");
    EXPECT_EQ(get("Shared Presets", "nothing.txt"), "nil");
}

TEST_F(CloudTextProcs, SavesUploadEncodedAndKeepACopy)
{
    serveList("7,n.txt\n");
    const std::string data = "line 1\na&b=c+d%\n";
    lua("cpp:proc('saveTextResourceInCloud', 'My Texts', 'n.txt', nil, " + luaQuoted(data) + ")");
    const auto sent = fServer.requestsTo(kList);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(QVR::Test::decodeForm(sent[0].fBody),
              (std::map<std::string, std::string>{
                  {"product", "Drum Kit"}, {"domain", "My Texts"}, {"filename", "n.txt"}, {"data", data}}));
    // No record yet, so the answer made no list: the copy is a local one.
    EXPECT_EQ(userFile("My Texts/n.txt"), data);
    EXPECT_EQ(userFile("My Texts/SyncInfo/n.txt.stamp"), "local file");
    EXPECT_EQ(fWindow->getCloudTexts().getRecords().count("My Texts"), 1u);
    EXPECT_EQ(stringOf("SharedPresetsList"), "");

    // A known name takes the answer as its list, so the copy gets the listed stamp.
    lua("cpp:proc('saveTextResourceInCloud', 'My Texts', 'n.txt', 0, 'two')");
    EXPECT_EQ(userFile("My Texts/SyncInfo/n.txt.stamp"), "7");
    EXPECT_EQ(stringOf("SharedPresetsList"), "{  { [[n.txt]], 7},  }");

    EXPECT_NE(procError("'saveTextResourceInCloud', 'My Texts', 'n.txt', 0").find("'string' was expected"),
              std::string::npos);
}

TEST_F(CloudTextProcs, HostileListIsInert)
{
    serveList("\"1},os.exit(4),{\",\"x]]..os.exit(3)..[[\"\n2,../../evil\n3,sub/evil\n4,..\n5,\"two\nlines]\"\n");
    lua("cpp:proc('haloshare', 'Shared Presets')");
    const std::string list = stringOf("SharedPresetsList");
    // Loaded as the scripts load it: data only, the names exactly as listed.
    EXPECT_EQ(text("local t = assert(loadstring('return ' .. " + luaQuoted(list) +
                   "))() return #t .. '|' .. t[1][1] .. '|' .. t[1][2] .. '|' .. t[2][1] .. '|' .. t[2][2]"),
              "2|x]]..os.exit(3)..[[|1|two\nlines]|5");
    EXPECT_EQ(fWindow->getCloudTexts().getRecords().at("Shared Presets").fFiles,
              (std::map<std::string, int32_t>{{"x]]..os.exit(3)..[[", 1}, {"two\nlines]", 5}}));

    // Names that would leave the folder are refused before anything is asked or written.
    const size_t requests = fServer.requests().size();
    for (const char* bad : {"../../evil", "sub/evil", "..", ".", "", "a\\b", "/etc/passwd"})
    {
        EXPECT_TRUE(endsWith(procError("'getTextResourceInCloud', 'Shared Presets', " + luaQuoted(bad)), kRefused))
            << bad;
        EXPECT_TRUE(endsWith(procError("'saveTextResourceInCloud', 'Shared Presets', " + luaQuoted(bad) + ", 0, 'x'"),
                             kRefused))
            << bad;
    }
    EXPECT_TRUE(endsWith(procError("'saveTextResourceInCloud', '../Settings', 'a.txt', 0, 'x'"), kRefused));
    EXPECT_EQ(fServer.requests().size(), requests);
    EXPECT_FALSE(std::filesystem::exists(fRoot + "/evil"));
    EXPECT_FALSE(userFileExists("evil"));
    EXPECT_FALSE(userFileExists("../evil"));
}

TEST(CloudTextLiterals, OrdinaryNamesKeepTheirLongBrackets)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a.txt", "[[a.txt]]"},
        {"My Preset (2).txt", "[[My Preset (2).txt]]"},
        {"a]]b", "\"a\\093\\093b\""},
        {"a[[b", "\"a[[b\""},
        {"end]", "\"end\\093\""},
        {"tab\there", "\"tab\\009here\""},
    };
    for (const auto& [name, literal] : cases)
        EXPECT_EQ(cCloudTexts::luaLiteral(name), literal) << name;
}
