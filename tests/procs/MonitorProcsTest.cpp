// Resource monitors driven by scripts over real folders: the notification text loaded back with
// Lua, hostile file names kept inert, the piece boundaries, domain sets, online changes, the last
// known state, and modification times.

#include "ProcsTestSupport.h"

#include "tavrin/gui/web/ResourceNotificationText.h"

#include <boost/filesystem.hpp>

using namespace ProcsTest;
namespace fs = std::filesystem;

namespace
{
    // Loads the pieces of a notification text and flattens them into one table "records", with the
    // piece count in "pieces".
    const char* const kDecode =
        "function decode(text)\n"
        "  local pieces = assert(loadstring('return ' .. text))()\n"
        "  records = {} pieceCount = #pieces\n"
        "  for _, piece in ipairs(pieces) do\n"
        "    for _, record in ipairs(assert(loadstring('return ' .. piece))()) do records[#records + 1] = record end\n"
        "  end\n"
        "end\n";

    // Drives resource monitors through cpp:proc over real files in the user domain's Content
    // folder. A typical test writes files, creates a monitor, asks it for notifications and passes
    // the returned text to the Lua function decode, which leaves the result in the global
    // "records". Later Lua calls read that global, and the next decode replaces it, so each result
    // must be checked or saved before another is decoded.
    class MonitorProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            cProcsTest::SetUp();
            fUser = domainFolder("user");
            // Paths are built by plain joining, so domainFolder has to return its path with a
            // closing slash.
            fs::create_directories(fUser + "Content");
            lua(kDecode);
        }

        // The names of the decoded records with their actions, sorted, as "name:action" lines.
        std::string decodedNames()
        {
            // Sorting makes the result independent of the order in which notifications were
            // reported. Action names come straight from the records, for example "new.txt:Add".
            return text("local lines = {} for _, r in ipairs(records) do lines[#lines + 1] = r.name .. ':' .. r.action end "
                        "table.sort(lines) return table.concat(lines, '\\n')");
        }

        std::string fUser;
    };
}

TEST(ResourceNotificationText, PiecesAndRecordFormat)
{
    // Even an empty list gives one piece holding an empty Lua table, so a decoder can load it like
    // any other text and finds zero records.
    EXPECT_EQ(QVR::GUI::resourceNotificationsAsLua({}),
              "{\n[" + std::string(57, '=') + "[{\n}]" + std::string(57, '=') + "]\n}");

    cResourceNotification record;
    record.resource = "user:Content";
    record.name = "Kit/a \"b\" \\c.wav";
    record.time = 1577836800;
    record.size = -1;
    record.isDirectory = true;
    record.action = 5;
    const std::string text = QVR::GUI::resourceNotificationsAsLua({record});
    // The text itself holds \" and \\, doubled here by the C++ literal. Time and size stay bare
    // numbers, -1 included, while action 5 is written as its name.
    EXPECT_NE(text.find("{domain=\"user:Content\",name=\"Kit/a \\\"b\\\" \\\\c.wav\",time=1577836800,size=-1,"
                        "isDir=true,action='Rename_to'},\n"),
              std::string::npos)
        << text;

    // The counter reaches 0 on the 4096th record: the first piece holds 4095, the others 4096.
    const auto piecesOf = [](size_t iCount) {
        // Default records are enough, since the split depends on the count alone.
        std::vector<cResourceNotification> many(iCount);
        const std::string text = QVR::GUI::resourceNotificationsAsLua(many);
        size_t pieces = 0;
        for (size_t at = text.find("[" + std::string(57, '=') + "["); at != std::string::npos;
             at = text.find("[" + std::string(57, '=') + "[", at + 1))
            ++pieces;
        return pieces;
    };
    // 4095 records fill the first piece and the 4096th opens the second. 8191 is 4095 + 4096 and
    // still fits in two, so 8192 needs a third.
    const std::pair<size_t, size_t> cases[] = {{1, 1}, {4095, 1}, {4096, 2}, {8191, 2}, {8192, 3}};
    for (const auto& [records, pieces] : cases)
        EXPECT_EQ(piecesOf(records), pieces) << records;
}

TEST_F(MonitorProcs, NotificationTextIsSafeLua)
{
    // This is the long bracket that ends a piece. Left raw inside a file name, it would close the
    // piece early and let the rest of the name be read as Lua code.
    const std::string closer = "]" + std::string(57, '=') + "]";
    // Two names carry code behind the closer: one would end the test process, the other would set
    // a global that is checked below. The bell name is split in two literals because C++ would
    // otherwise read the following "0d" as part of the hex escape. Its digit also tests that a
    // decimal Lua escape does not swallow what follows.
    const std::vector<std::string> names = {
        "plain.txt",
        "x" + closer + "os.exit(3)--.txt",
        "y" + closer + "injected=1--.txt",
        "quote\"and\\back.txt",
        "two\nlines\r.txt",
        "bell\x07" "0digits]1.txt",
        "\xc3\xa9t\xc3\xa9.txt",
    };
    for (const std::string& name : names)
        writeFile(fUser + "Content/" + name, "x");

    lua("cpp:proc('createResourceMonitor', 'm', 'M_', {'txt'})");
    // The domain set is passed with the call, so nothing has to be added to the monitor first. The
    // nil before it means that no earlier state is given.
    const std::string scanned =
        text("return cpp:proc({proc = 'getResourceMonitorNotifications', async = false, modelPrefix = 'Scan'}, 'm', nil, "
             "{'user:Content'})");
    EXPECT_EQ(scanned.find('\n' + closer), std::string::npos);
    // The text travels as a quoted Lua string, then decode loads it twice: once for the list of
    // pieces and once for each piece.
    lua("decode(" + luaQuoted(scanned) + ")");
    EXPECT_EQ(text("return injected"), "nil");
    EXPECT_EQ(text("return pieceCount"), "1");
    ASSERT_EQ(text("return #records"), std::to_string(names.size()));
    std::vector<std::string> decoded;
    for (size_t i = 1; i <= names.size(); ++i)
        decoded.push_back(text("return records[" + std::to_string(i) + "].name"));
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    std::sort(decoded.begin(), decoded.end());
    EXPECT_EQ(decoded, expected);
    // Any record may come first, but all the files share the same folder and the one-byte content,
    // so these values hold for whichever it is.
    EXPECT_EQ(text("return records[1].domain"), "user:Content");
    EXPECT_EQ(text("return records[1].isDir"), "false");
    EXPECT_EQ(text("return records[1].size"), "1");
    EXPECT_EQ(floatOf("ScanItemProgress"), 1.0f);
}

TEST_F(MonitorProcs, UnknownMonitorsAndDomainTables)
{
    EXPECT_NE(procError("'startResourceMonitoring', 'nope'").find("No such resource monitor: nope"), std::string::npos);
    EXPECT_NE(procError("'addMonitoredResources', 'nope', {'user'}").find("No such resource monitor: nope"),
              std::string::npos);
    // The failed lookups must not leave an empty entry under the unknown name.
    EXPECT_EQ(fWindow->getResourceMonitors().count("nope"), 0u);

    lua("cpp:proc('createResourceMonitor', 'm', 'M_', {'txt'})");
    EXPECT_EQ(text("return cpp:proc('isResourceMonitorOnline', 'm')"), "false");
    // update reads the keys, add and remove the values.
    EXPECT_EQ(procError("'updateMonitoredResources', 'm', {['user:Content'] = true}"), "(no error)");
    // Here the value true stands where a domain name is expected, so the table that update
    // accepted is refused.
    EXPECT_NE(procError("'addMonitoredResources', 'm', {['user:Content'] = true}").find("'string' was expected"),
              std::string::npos);
    // Called by name instead of the table form, the notifications have no option table.
    EXPECT_NE(procError("'getResourceMonitorNotifications', 'm'").find("expected"), std::string::npos);

    // Monitoring starts before the files are written, so they arrive as online changes. The
    // watched folder is the one set by the successful update above.
    lua("cpp:proc('startResourceMonitoring', 'm')");
    EXPECT_EQ(text("return cpp:proc('isResourceMonitorOnline', 'm')"), "true");
    writeFile(fUser + "Content/arrived.txt", "new");
    writeFile(fUser + "Content/ignored.wav", "new");
    // Gathers the names from each poll, because the expected change may come in any round and
    // decode discards the previous records.
    std::string seen;
    ASSERT_TRUE(QVR::Test::waitFor([&] {
        lua("decode(cpp:proc({proc = 'getResourceMonitorNotifications', async = false, modelPrefix = 'N'}, 'm'))");
        seen += decodedNames();
        return seen.find("arrived.txt:Add") != std::string::npos;
    })) << seen;
    EXPECT_EQ(seen.find("ignored.wav"), std::string::npos);
    // Uses the prefix given when the monitor was created, not the "N" of the notification calls.
    EXPECT_GE(floatOf("M_NotifyCount"), 1.0f);
    lua("cpp:proc('stopResourceMonitoring', 'm')");
    EXPECT_EQ(text("return cpp:proc('isResourceMonitorOnline', 'm')"), "false");

    lua("cpp:proc('killResourceMonitor', 'm')");
    // After the kill the name is unknown again and gives the same error as one that was never
    // created.
    EXPECT_NE(procError("'isResourceMonitorOnline', 'm'").find("No such resource monitor: m"), std::string::npos);
}

TEST_F(MonitorProcs, OfflineDifferencesAgainstTheLastKnownState)
{
    writeFile(fUser + "Content/kept.txt", "same");
    writeFile(fUser + "Content/new.txt", "new");
    lua("cpp:proc('createResourceMonitor', 'm', 'M_', {'txt'}) "
        "cpp:proc('addMonitoredResources', 'm', {'user:Content'})");
    // With an empty state each file found counts as new, which yields records with the current
    // times and sizes to build the next state from.
    lua("decode(cpp:proc({proc = 'getResourceMonitorNotifications', async = false, modelPrefix = 'N'}, 'm', {}, nil))");
    // The state the script kept: kept.txt as it is now, and gone.txt, which no longer exists.
    const std::string kept = text("for _, r in ipairs(records) do if r.name == 'kept.txt' then "
                                  "return string.format('{domain=%q, name=%q, time=%d, size=%d, isDir=false}', "
                                  "r.domain, r.name, r.time, r.size) end end");
    ASSERT_NE(kept, "nil");
    // kept.txt matches in time and size and gives no record. gone.txt is only in the state and
    // new.txt only on disk, so they come back as Remove and Add.
    lua("decode(cpp:proc({proc = 'getResourceMonitorNotifications', async = false, modelPrefix = 'N'}, 'm', {" + kept +
        ", {domain='user:Content', name='gone.txt', time=5, size=3, isDir=false}}))");
    EXPECT_EQ(decodedNames(), "gone.txt:Remove\nnew.txt:Add");

    // Every key of a state record must be there with its type.
    EXPECT_NE(procError("{proc = 'getResourceMonitorNotifications', async = false, modelPrefix = 'N'}, 'm', {{domain='user:Content', name='a.txt', "
                        "time=1, isDir=false}}")
                  .find("'number' was expected but 'nil'"),
              std::string::npos);
}

TEST_F(MonitorProcs, ModifiedTimeInSecondsSince1970)
{
    writeFile(fUser + "Content/stamped.txt", "x");
    // Boost takes seconds since 1970 directly, whereas the epoch of the std::filesystem clock is
    // left to the implementation in C++17.
    boost::filesystem::last_write_time(boost::filesystem::path(fUser + "Content/stamped.txt"), 1577836800);
    EXPECT_EQ(text("return cpp:proc('getResourceModifiedCTime', 'user', 'Content/stamped.txt', false)"),
              "1577836800");
    EXPECT_NE(procError("'getResourceModifiedCTime', 'user', 'Content/missing.txt', false").find("missing.txt"),
              std::string::npos);
}
