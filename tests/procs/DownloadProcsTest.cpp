// Downloads started by a script as jobs: progress values in the Model, the digest, resume, stop,
// the counter and its reset, and the errors a script sees.

#include "ProcsTestSupport.h"

#include "platform/common/StringUtils.h"

using namespace ProcsTest;
using QVR::Test::cLocalHttpServer;

namespace
{
    // Starts downloads from Lua as jobs against a server inside the test and follows them by job
    // id. startDownload returns while the transfer may still be running; get waits for its end and
    // gives the digest, so files and final Model values are checked after get. The same content is
    // served under different path prefixes, which make the server send it slowly, stall part-way
    // or send it plainly.
    class DownloadProcs : public cProcsTest
    {
    protected:
        // Starts downloadResource into temp:<path> and returns the job id.
        int startDownload(const std::string& iPath, const std::string& iUrl, bool iResume)
        {
            // The option table in place of a plain name makes the call a job, and modelPrefix is
            // put before the names of its Model values, as in DownloadResource_ItemProgress. Path
            // and URL are pasted between single quotes as they are, so they must contain neither a
            // quote nor a backslash.
            return std::stoi(text("return cpp:proc({proc = 'downloadResource', async = true, modelPrefix = "
                                  "'DownloadResource_'}, 'temp', '" +
                                  iPath + "', '" + iUrl + "', " + (iResume ? "true" : "false") + ")"));
        }
        std::string get(int iId) { return text("return cpp:proc('runProcHandle', " + std::to_string(iId) + ", 'get')"); }

        cLocalHttpServer fServer;
        // The exact totals, the digest and the stall point in the tests all rest on this length of
        // 300000 bytes.
        const std::string fContent = cLocalHttpServer::generatedContent(0, 300000);
    };
}

TEST_F(DownloadProcs, ProgressDigestAndCounter)
{
    fServer.addFile("a.bin", fContent);
    // The recorder is attached before the job starts, so that early progress values are not
    // missed.
    GuiTest::cChangeRecorder progress(fStore, fStore->find("DownloadResource_ItemProgress"));
    // The totals checked further down are exact, so the count has to begin at zero here.
    lua("cpp:proc('resetDownloadProgress')");
    // The slowed address stretches the transfer, giving progress time to change more than once; at
    // least two values are required below.
    const int id = startDownload("pkg/a.bin", fServer.url("/slow/a.bin?rate=1000000"), false);
    EXPECT_EQ(get(id), md5Hex(fContent));
    EXPECT_EQ(readFile(domainFolder("temp") + "pkg/a.bin"), fContent);

    const std::vector<float> seen = progress.floats();
    // Checked with ASSERT because back() on an empty list would be undefined.
    ASSERT_GE(seen.size(), 2u);
    // Progress may repeat a value but must not fall.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_FLOAT_EQ(seen.back(), 1.0f);
    EXPECT_EQ(fStore->getFloat(fStore->find("DownloadResource_Progress")), 1.0f);

    // The counter reaches the Model only through updateDownloadProgressParams.
    EXPECT_EQ(text("local total = cpp:proc('getDownloadProgress') return total"), "0");
    lua("cpp:proc('updateDownloadProgressParams')");
    const Lua::LuaValueList values = lua("return cpp:proc('getDownloadProgress')");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].asNumber(), 300000.0);
    EXPECT_GE(values[1].asNumber(), 0.0);
    // The second value is either below 1024 or a whole multiple of it: 700 and 2048 pass, while
    // 1500 leaves a remainder of 476 and fails.
    EXPECT_EQ(std::fmod(values[1].asNumber(), 1024.0) == 0.0 || values[1].asNumber() < 1024.0, true);
    EXPECT_EQ(values[2].asNumber(), 1.0);
    // The transfer's own pace over its last two seconds (here all of it) comes with the counter.
    EXPECT_GT(floatOf("DownloadRecentBytesPerSecond"), 0.0f);

    // Hashing counts too; a reset clears the counter and the values.
    EXPECT_EQ(text("return cpp:proc('getResourceHash', 'temp', 'pkg/a.bin')"), md5Hex(fContent));
    lua("cpp:proc('updateDownloadProgressParams')");
    // The 300000 bytes downloaded plus the 300000 read back for the hash. The digest made during
    // the download itself added nothing, as the first total showed.
    EXPECT_EQ(floatOf("TotalBytesDownloaded"), 600000.0f);
    lua("cpp:proc('resetDownloadProgress')");
    EXPECT_EQ(lua("return cpp:proc('getDownloadProgress')"),
              (Lua::LuaValueList{Lua::LuaValue(0.0), Lua::LuaValue(0.0), Lua::LuaValue(0.0)}));
    lua("cpp:proc('downloadCounterReset') cpp:proc('updateDownloadProgressParams')");
    EXPECT_EQ(floatOf("TotalBytesDownloaded"), 0.0f);
    // With nothing transferred since the reset, the recent pace is -1, which cannot be confused
    // with a measured pace of zero.
    EXPECT_EQ(floatOf("DownloadRecentBytesPerSecond"), -1.0f);
}

TEST_F(DownloadProcs, ResumeContinuesThePartOnDisk)
{
    fServer.addFile("r.bin", fContent);
    const std::string target = domainFolder("temp") + "r.bin";
    struct tCase
    {
        const char* fName;
        size_t fOnDisk;
        bool fResume;
        const char* fRange;  // the Range header the server must see
    };
    // With 1000 bytes on disk, numbered 0 to 999, a resume asks for byte 1000 onwards. An empty
    // file gives nothing to resume from, so the whole is requested without a range, as it is when
    // resume is off.
    const tCase cases[] = {
        {"resume after 1000 bytes", 1000, true, "bytes=1000-"},
        {"resume of an empty file", 0, true, ""},
        {"no resume empties the file", 5000, false, ""},
    };
    for (const tCase& test : cases)
    {
        SCOPED_TRACE(test.fName);
        // A resumed file starts with the true content, since the digest covers the whole file and
        // not just the new bytes. Without resume the filler 'x' would show in the comparison if
        // any of it survived.
        writeFile(target, test.fResume ? fContent.substr(0, test.fOnDisk) : std::string(test.fOnDisk, 'x'));
        // The server keeps its requests across the cases, so each case counts from the number
        // already there.
        const size_t before = fServer.requestsTo("/files/r.bin").size();
        EXPECT_EQ(get(startDownload("r.bin", fServer.url("/files/r.bin"), test.fResume)), md5Hex(fContent));
        EXPECT_EQ(readFile(target), fContent);
        const auto requests = fServer.requestsTo("/files/r.bin");
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().header("range"), test.fRange);
    }
}

TEST_F(DownloadProcs, StoppedDownloadEndsStoppedWithoutDigestAndResumes)
{
    fServer.addFile("s.bin", fContent);
    const std::string target = domainFolder("temp") + "s.bin";
    const int id = startDownload("s.bin", fServer.url("/stall/s.bin?after=70000"), false);
    // The server stalls after 70000 of 300000 bytes, a progress of about 0.23. Waiting for more
    // than 0.2 therefore ends before the stall, with the job unfinished and a part on disk.
    ASSERT_TRUE(QVR::Test::waitFor([&] { return std::filesystem::exists(target) && floatOf("DownloadResource_ItemProgress") > 0.2f; }));
    EXPECT_EQ(text("return cpp:proc('runProcHandle', " + std::to_string(id) + ", 'stop', 5000)"), "true");
    EXPECT_EQ(text("return cpp:proc('runProcHandle', " + std::to_string(id) + ", 'status')"), "2");
    // A stopped job gives no results at all, not an empty digest.
    EXPECT_EQ(lua("return cpp:proc('runProcHandle', " + std::to_string(id) + ", 'get')"), Lua::LuaValueList());

    // What arrived stays and the next download continues from there.
    const std::string part = readFile(target);
    EXPECT_GT(part.size(), 0u);
    EXPECT_LE(part.size(), 70000u);
    // The part may be shorter than what the server sent, but it must match the start of the
    // content exactly, or continuing from its end would build a damaged file.
    EXPECT_EQ(part, fContent.substr(0, part.size()));
    EXPECT_EQ(get(startDownload("s.bin", fServer.url("/files/s.bin"), true)), md5Hex(fContent));
    EXPECT_EQ(fServer.requestsTo("/files/s.bin").back().header("range"), "bytes=" + std::to_string(part.size()) + "-");
}

TEST_F(DownloadProcs, ToTextAndErrors)
{
    // The first three bytes are the UTF-8 byte order mark.
    fServer.addFile("t.txt", "\xef\xbb\xbfhello");
    const Lua::LuaValueList received = lua("local id = cpp:proc({proc = 'downloadResourceToText', async = true, "
                                           "modelPrefix = 'T'}, '" + fServer.url("/files/t.txt") +
                                           "') return cpp:proc('runProcHandle', id, 'get')");
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].asString(), "hello");
    // The mark is removed from the text, while the digest is taken over the bytes as they were
    // received.
    EXPECT_EQ(received[1].asString(), md5Hex(std::string("\xef\xbb\xbfhello")));

    const std::string url = fServer.url("/files/t.txt");
    const std::pair<std::string, std::string> cases[] = {
        {"'downloadResource', '', 'x', '" + url + "'", "cGGUI::proc('downloadResource') : no domain!"},
        {"{proc = 'downloadResource', modelPrefix = 'E', async = false}, '', 'x', '" + url + "'",
         "cGGUI::proc('downloadResource') : no domain!"},
        {"{proc = 'downloadResource', modelPrefix = 'E', async = false}, 'temp', 'x', 'ftp://127.0.0.1/x'",
         "StartDownload URL must begin with https:// or http://"},
        {"{proc = 'downloadResource', modelPrefix = 'E', async = false}, 'temp', 'x', 'HTTP://127.0.0.1/x'",
         "StartDownload URL must begin with https:// or http://"},
        {"{proc = 'downloadResource', modelPrefix = 'E', async = false}, 'temp', 'x', '" + fServer.url("/status/404") + "'",
         "download did not finish (HTTP 404)"},
    };
    for (const auto& [arguments, message] : cases)
        EXPECT_NE(procError(arguments).find(message), std::string::npos) << arguments << ": " << procError(arguments);
    // Called by name with a domain, position 0 is no option table.
    EXPECT_NE(procError("'downloadResource', 'temp', 'x', '" + url + "'"), "(no error)");
}
