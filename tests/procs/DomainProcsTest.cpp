// Domain and system folders, free space, folder tests, the permission walks, the dialogs (answered
// by a stand-in, since nobody can answer a real one here) and domains kept in SQLite.

#include "ProcsTestSupport.h"

#include "tavrin/gui/procs/FileDialogs.h"
#include "platform/os/ProcessLauncher.h"
#include "tavrin/storage/IOBackend.h"

using namespace ProcsTest;
namespace fs = std::filesystem;

namespace
{
    // Runs the folder, permission, dialog and SQLite procedures through Lua and checks both what
    // the script gets back and what is then on disk. SetUp completes the base fixture before it
    // takes the user domain's folder; the tests prepare files there, call a procedure as Lua text
    // and compare the result as text. For dialogs, a callback answers with a fixed path and
    // records each request in fAsked. Expected errors are matched by part of their message.
    class DomainProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            cProcsTest::SetUp();
            fUser = domainFolder("user");
        }
        void TearDown() override
        {
            // The callback captures this fixture but is registered outside it. Left in place, a
            // later dialog would write into a destroyed object.
            QVR::GUI::setFileDialogForTesting(nullptr);
            cProcsTest::TearDown();
        }

        // Every later dialog answers iChosen and records what it was asked.
        void answerDialogs(const std::string& iChosen)
        {
            // Index 0 of the record is therefore the first request since the latest answerDialogs,
            // not since the start of the test.
            fAsked.clear();
            // iChosen is captured by value because the callback runs after this function has
            // returned.
            QVR::GUI::setFileDialogForTesting([this, iChosen](const QVR::GUI::cFileDialogRequest& iRequest) {
                fAsked.push_back(iRequest);
                return iChosen;
            });
        }

        // Ends in a slash, so the tests append relative paths directly, as in fUser +
        // "Full/file.txt".
        std::string fUser;
        std::vector<QVR::GUI::cFileDialogRequest> fAsked;
    };
}

TEST_F(DomainProcs, DomainAndSystemFolders)
{
    EXPECT_EQ(text("return cpp:proc('getDomainPath', 'user')"), fUser);
    EXPECT_EQ(text("return cpp:proc('getSystemPath', 'temp')"), fRoot + "/TEMP/");

    const std::string elsewhere = fRoot + "/Elsewhere/";
    fs::create_directories(elsewhere);
    lua("cpp:proc('setDomainPath', 'products', " + luaQuoted(elsewhere) + ")");
    EXPECT_EQ(text("return cpp:proc('getDomainPath', 'products')"), elsewhere);

    // Overrides take existing folders only.
    QVR::Test::cCapturedLog log;
    setInfoTraceEnabled(true);
    lua("cpp:proc('overrideSystemPath', 'temp', " + luaQuoted(fRoot + "/missing/") + ")");
    // The line is logged although the missing folder is not taken, so the log alone does not show
    // whether an override took effect; the path has to be read back.
    EXPECT_TRUE(log.contains("Overriding system domain \"temp\" with path \"" + fRoot + "/missing/\""));
    EXPECT_NE(text("return cpp:proc('getSystemPath', 'temp')"), fRoot + "/missing/");
    lua("cpp:proc('overrideSystemPath', 'temp', " + luaQuoted(elsewhere) + ")");
    setInfoTraceEnabled(false);
    EXPECT_EQ(text("return cpp:proc('getSystemPath', 'temp')"), elsewhere);
}

TEST_F(DomainProcs, FreeSpaceAndFolderTests)
{
    // The amount arrives as text, so it is turned back into a number before the comparison.
    EXPECT_GT(std::stod(text("return cpp:proc('getFreeDiskSpace', " + luaQuoted(fRoot) + ")")), 0.0);
    // A path that does not exist gives -1 instead of an error, a value that cannot be mistaken for
    // an amount of space.
    EXPECT_EQ(text("return cpp:proc('getFreeDiskSpace', " + luaQuoted(fRoot + "/no/such/folder") + ")"), "-1");

    fs::create_directories(fUser + "Empty");
    // Nothing creates the folder Full beforehand: writeFile makes the folders above the file.
    writeFile(fUser + "Full/file.txt", "x");
    EXPECT_EQ(text("return cpp:proc('isFolder', 'user', 'Empty')"), "true");
    EXPECT_EQ(text("return cpp:proc('isFolder', 'user', 'Full/file.txt')"), "false");
    EXPECT_EQ(text("return cpp:proc('isFolderEmpty', 'user', 'Empty')"), "true");
    EXPECT_EQ(text("return cpp:proc('isFolderEmpty', 'user', 'Full')"), "false");
    // A missing folder counts neither as empty nor as filled: the call raises an error that names
    // the procedure and, as domain:path, the resource.
    EXPECT_NE(procError("'isFolderEmpty', 'user', 'Missing'").find("isFolderEmpty() exception: "), std::string::npos);
    EXPECT_NE(procError("'isFolderEmpty', 'user', 'Missing'").find(" | resource: user:Missing"), std::string::npos);
}

TEST_F(DomainProcs, PermissionWalkReportsReadOnlyFile)
{
    writeFile(fUser + "Tree/Sub/readonly.txt", "x");
    writeFile(fUser + "Tree/ok.txt", "x");
    // Only the file one level down loses its write permission, so a walk that looked at Tree's
    // direct entries alone would miss it.
    fs::permissions(fUser + "Tree/Sub/readonly.txt", fs::perms::owner_read);

    // The last argument selects the check: with false a read-only file passes, with true it is
    // reported. A nil result means no problem was found.
    EXPECT_EQ(text("return cpp:proc('checkPermissionsRecursive', 'user', 'Tree', false, false)"), "nil");
    // A missing folder gives nil as well, so nil is no proof that the folder exists.
    EXPECT_EQ(text("return cpp:proc('checkPermissionsRecursive', 'user', 'Missing', false, true)"), "nil");
    const std::string failure = text("return cpp:proc('checkPermissionsRecursive', 'user', 'Tree', false, true)");
    // Mode bits do not hold root back, so the expected result depends on who runs the test. For
    // other users the message is compared only up to the comma after the path; the text behind it
    // is left open.
    if (QVR::OS::getProcessLauncher().isAdministrator())
        EXPECT_EQ(failure, "nil") << "root may write any file";
    else
        EXPECT_EQ(failure.rfind("checkPermissionsRecursive: File/Directory might not have the right permissions, " +
                                    fUser + "Tree/Sub/readonly.txt, ",
                                0),
                  0u)
            << failure;

    // The repair gives the owner full access again; then the check passes.
    EXPECT_EQ(text("return cpp:proc('setPermissionsRecursive', 'user', 'Tree', false, true)"), "nil");
    EXPECT_EQ(text("return cpp:proc('checkPermissionsRecursive', 'user', 'Tree', false, true)"), "nil");
    // A string is refused here and not taken as true, as Lua's own rules for conditions would have
    // it.
    EXPECT_NE(procError("'checkPermissionsRecursive', 'user', 'Tree', 'no', true").find("'boolean' was expected"),
              std::string::npos);
}

TEST_F(DomainProcs, ReadAccessIsCheckedForThisProcessAndGrantedToEveryUser)
{
    // The user's own private file and folder are readable by this process, root's as well as
    // anybody else's; the repair still opens them to every user's reading.
    writeFile(fUser + "Shared/Sub/private.txt", "x");
    // With 0600 on the file and 0700 on its folder, other users start without access while the
    // owner can still walk the tree.
    fs::permissions(fUser + "Shared/Sub/private.txt", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(fUser + "Shared/Sub", fs::perms::owner_all);
    EXPECT_EQ(text("return cpp:proc('checkPermissionsRecursive', 'user', 'Shared', false, false)"), "nil");
    EXPECT_EQ(text("return cpp:proc('setPermissionsRecursive', 'user', 'Shared', false, false)"), "nil");
    EXPECT_EQ(fs::status(fUser + "Shared/Sub/private.txt").permissions() & fs::perms::others_read,
              fs::perms::others_read);
    // On a folder the execute bit lets others reach the entries inside; without it the read bit
    // granted on the file would be of no use to them.
    EXPECT_EQ(fs::status(fUser + "Shared/Sub").permissions() & fs::perms::others_exec, fs::perms::others_exec);
    EXPECT_EQ(text("return cpp:proc('checkPermissionsRecursive', 'user', 'Shared', false, false)"), "nil");
    EXPECT_EQ(text("return cpp:proc('setPermissionsRecursive', 'user', 'Missing', false, false)"), "nil");
}

TEST_F(DomainProcs, FolderAndFileDialogs)
{
    answerDialogs(fRoot + "/Chosen");
    // The chosen path had no slash at its end; the procedure adds it, so a script can append a
    // name directly.
    EXPECT_EQ(text("return cpp:proc('chooseFolder', 'Where to?', " + luaQuoted(fRoot) + ")"), fRoot + "/Chosen/");
    ASSERT_EQ(fAsked.size(), 1u);
    EXPECT_TRUE(fAsked[0].fFolder);
    EXPECT_EQ(fAsked[0].fTitle, "Where to?");
    EXPECT_EQ(fAsked[0].fStart, fRoot);

    // Only a non-empty path without a final slash gets one: "/" and "/a/b/" stay as they are, and
    // an empty answer stays empty, because "/" would name the root folder. The backslash in the
    // last row is not taken for a separator.
    const std::pair<std::string, std::string> folders[] = {{"/", "/"}, {"/a/b/", "/a/b/"}, {"", ""},
                                                           {"/odd\\name", "/odd\\name/"}};
    for (const auto& [chosen, expected] : folders)
    {
        answerDialogs(chosen);
        EXPECT_EQ(text("return cpp:proc('chooseFolder', 't', '')"), expected) << chosen;
    }

    // Paths come back as chosen: a backslash is part of a Linux file name.
    answerDialogs("/data/back\\slash.wav");
    EXPECT_EQ(text("return cpp:proc('chooseFile', 'Open', '', '*.wav;*.aif')"), "/data/back\\slash.wav");
    ASSERT_EQ(fAsked.size(), 1u);
    EXPECT_FALSE(fAsked[0].fSave);
    EXPECT_FALSE(fAsked[0].fFolder);
    EXPECT_EQ(fAsked[0].fPatterns, "*.wav;*.aif");
    // The fifth argument turns the dialog into one for saving. answerDialogs is not called again,
    // so this request is the second in the record, at index 1.
    EXPECT_EQ(text("return cpp:proc('chooseFile', 'Save', '/data/x.wav', '*.wav', true)"), "/data/back\\slash.wav");
    EXPECT_TRUE(fAsked[1].fSave);
    EXPECT_EQ(fAsked[1].fStart, "/data/x.wav");
}

TEST_F(DomainProcs, SQLiteAndBufferedDomains)
{
    const std::string database = fRoot + "/content.sqlite";
    lua("cpp:proc('createSQLiteDomain', 'db', " + luaQuoted(database) + ")");
    // The test stops here if no backend was made, since the following steps work through it.
    ASSERT_TRUE(fServices->getIOBackend("db"));
    fServices->saveTextResource("db", "Presets/one.txt", false, "kept in the database", false);
    // An SQLite file begins with these 15 characters and a zero byte, so this shows that the text
    // went into a real database file and not only into memory.
    EXPECT_EQ(readFile(database).substr(0, 15), "SQLite format 3");

    const auto unbuffered = fServices->getIOBackend("db");
    lua("cpp:proc('makeDomainBuffered', 'db')");
    // Buffering puts another backend under the same domain name. The text saved through the
    // earlier one must still be found through the new one.
    EXPECT_NE(fServices->getIOBackend("db"), unbuffered);
    std::string back;
    EXPECT_EQ(fServices->getTextResource("db", "Presets/one.txt", false, back), "kept in the database");

    QVR::Test::cCapturedLog log;
    // A wrong number of arguments gives the script one general text whichever procedure was
    // called; the message naming the procedure is in the log, which is checked after the loop.
    const std::pair<std::string, std::string> refused[] = {
        {"'createSQLiteDomain', 'db2', 'a.sqlite', 'extra'", "Error - must throw a std::exception derived object"},
        {"'createSQLiteDomain', 'db2'", "Error - must throw a std::exception derived object"},
        {"'makeDomainBuffered'", "Error - must throw a std::exception derived object"},
        {"'makeDomainBuffered', 'nobackend'", "No backend exists for domain: nobackend"},
        {"'purgeResources', 'all'", "'number' was expected"},
    };
    for (const auto& [call, message] : refused)
        EXPECT_NE(procError(call).find(message), std::string::npos) << call << ": " << procError(call);
    EXPECT_TRUE(log.contains("Exception \"wrong argument count when calling createSQLiteDomain\" thrown at"));
    EXPECT_TRUE(log.contains("Exception \"wrong argument count when calling makeDomainBuffered\" thrown at"));
    // The refused calls for db2 must not leave a half-made domain behind.
    EXPECT_FALSE(fServices->getIOBackend("db2"));
    // A number with a fraction is accepted, unlike the string in the table above.
    EXPECT_EQ(procError("'purgeResources', 30.7"), "(no error)");
}
