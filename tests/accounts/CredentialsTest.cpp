// The user's id and token through the credential store: a fake, the file store and, where a
// session bus with a keyring runs, the real Secret Service.

#include "platform/common/Exceptions.h"
#include "platform/os/CredentialStore.h"
#include "platform/os/FileIdentity.h"
#include "tavrin/accounts/UserAuthentication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "TestSupport.h"

using QVR::Test::cCapturedLog;

namespace
{
    // The key under which the tests here save and load. Separate cUserAuthentication objects find
    // each other's record because they share it. It also goes unquoted into a shell command in the
    // keyring test, so it has to stay free of spaces and shell characters.
    const char* const kTarget = "com.qvraudio.qvronlineinstaller";

    // Installs a store for the length of a block and takes it out again, also when an ASSERT
    // returns early or an exception leaves the test. It does not own the store, so it is declared
    // after it: destruction runs in reverse, and the store is uninstalled before it goes away. The
    // destructor sets nullptr and not the earlier store, so scopes must not be nested.
    struct tStoreScope
    {
        explicit tStoreScope(QVR::OS::iCredentialStore* iStore) { QVR::OS::setCredentialStore(iStore); }
        ~tStoreScope() { QVR::OS::setCredentialStore(nullptr); }
    };

    // The behaviour every store must show, run against each kind.
    void expectRoundTripAndRemoval()
    {
        // The checks below look for the lines about credentials not being available, so the info
        // trace is on for the run and is switched off at the end.
        setInfoTraceEnabled(true);
        cUserAuthentication auth(kTarget, true, "");
        auth.saveCredentials(std::make_shared<cAuthInformation>("1234567", "token-a"));
        auth.saveCredentials(std::make_shared<cAuthInformation>("7654321", "token-b"));  // replaces
        // Loaded through a new object, so the values must have come from the store and not from
        // anything the saving object might remember.
        auto loaded = cUserAuthentication(kTarget, true, "").loadCredentials();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->fUserId, "7654321");
        EXPECT_EQ(loaded->fToken, "token-b");

        // An empty token is a value of its own, not the same as nothing stored: the load must
        // still give an object.
        auth.saveCredentials(std::make_shared<cAuthInformation>("1", ""));
        loaded = auth.loadCredentials();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->fToken, "");

        // One capture spans both removals, so the order counts. The first removal finds a record
        // and must not write the line; the second finds none and must. Checking for absence after
        // the second call would fail.
        cCapturedLog log;
        auth.saveCredentials(nullptr);
        EXPECT_FALSE(log.contains("deleting credentials not available"));
        auth.saveCredentials(nullptr);
        EXPECT_TRUE(log.contains("deleting credentials not available"));
        // After the removal a load gives an empty pointer and no exception.
        EXPECT_FALSE(auth.loadCredentials());
        EXPECT_TRUE(log.contains("loading credentials not available"));
        EXPECT_FALSE(log.contains("token-"));
        setInfoTraceEnabled(false);
    }
}

TEST(Credentials, RoundTrip)
{
    QVR::OS::cFakeCredentialStore store;
    tStoreScope scope(&store);
    expectRoundTripAndRemoval();
}

TEST(Credentials, StoredBlobIsTokenAndZeroByte)
{
    QVR::OS::cFakeCredentialStore store;
    tStoreScope scope(&store);
    cUserAuthentication(kTarget, true, "").saveCredentials(std::make_shared<cAuthInformation>("42", ""));
    QVR::OS::tCredential record;
    // Read from the store directly, past cUserAuthentication, to pin the stored form. A result of
    // 0 means success.
    ASSERT_EQ(store.read(kTarget, record), 0);
    EXPECT_EQ(*record.fUserName, "42");
    // Built by count, because a std::string made from the literal "\0" would be empty. An empty
    // token is thus stored as one byte, which keeps it apart from an empty secret.
    EXPECT_EQ(*record.fSecret, std::string(1, '\0'));
}

TEST(Credentials, IncompleteRecordsLoadAsNone)
{
    QVR::OS::cFakeCredentialStore store;
    tStoreScope scope(&store);
    // A record lacking either the user name or the secret loads as nothing, without an exception.
    store.put(kTarget, {std::nullopt, std::string("tok")});
    EXPECT_FALSE(cUserAuthentication(kTarget, true, "").loadCredentials());
    store.put(kTarget, {std::string("42"), std::nullopt});
    EXPECT_FALSE(cUserAuthentication(kTarget, true, "").loadCredentials());
    // The length 8 is 3 for "tok", 1 for the zero byte and 4 for "junk"; without it the string
    // would end at the zero. The loaded token stops there as well, so what follows the zero byte
    // is ignored.
    store.put(kTarget, {std::string("42"), std::string("tok\0junk", 8)});
    auto loaded = cUserAuthentication(kTarget, true, "").loadCredentials();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->fToken, "tok");
}

TEST(Credentials, StoreFailuresRaiseTheirOperation)
{
    QVR::OS::cFakeCredentialStore store;
    tStoreScope scope(&store);
    cUserAuthentication auth(kTarget, true, "");
    // Makes the fake's operations fail with code 5, which must come back in the message together
    // with the word for the operation that failed.
    store.fFailWith = 5;
    // The calls are kept as lambdas so that one loop can run them inside the same try block. They
    // capture by reference, so auth has to outlive the table.
    struct tCase
    {
        std::function<void()> fCall;
        const char* fText;
    } cases[] = {
        {[&] { auth.loadCredentials(); }, "Loading credentials failed with error code: 5"},
        {[&] { auth.saveCredentials(std::make_shared<cAuthInformation>("1", "t")); }, "Saving credentials failed with error code: 5"},
        {[&] { auth.saveCredentials(nullptr); }, "Deleting credentials failed with error code: 5"},
    };
    for (const tCase& c : cases)
    {
        try
        {
            c.fCall();
            // Reached when the call returned normally. An exception of another type is not caught
            // below and fails the test by itself.
            ADD_FAILURE() << "no exception for " << c.fText;
        }
        catch (const xQZWinErrorException& e)
        {
            EXPECT_STREQ(e.what(), c.fText);
        }
    }
    // This code is told apart from other failures: where 5 raised an exception on loading, here
    // the load returns an empty pointer.
    store.fFailWith = QVR::OS::kCredentialStoreUnavailable;
    EXPECT_FALSE(auth.loadCredentials());  // no store at all reads as nothing stored
}

// A desktop without any credential store: the sign-in cannot be kept, which is one warning line
// (whatever the trace switches), no exception and no stack; a sign-out then has nothing to delete.
TEST(Credentials, NoStoreAtAllIsOneWarningLine)
{
    QVR::OS::cFakeCredentialStore store;
    tStoreScope scope(&store);
    store.fFailWith = QVR::OS::kCredentialStoreUnavailable;
    cUserAuthentication auth(kTarget, true, "");
    // The constructor of cCapturedLog writes a line before it starts to collect, so the
    // once-per-process banner cannot upset the exact line count below.
    cCapturedLog log;
    // Starts as true so that the check for false proves the call returned and assigned its result.
    bool saved = true;
    EXPECT_NO_THROW(saved = auth.saveCredentials(std::make_shared<cAuthInformation>("1234567", "token-secret")));
    EXPECT_FALSE(saved);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_NE(log.text().find("WARNING: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("the sign-in is kept for this run only"), std::string::npos) << log.text();
    EXPECT_FALSE(log.contains("token-secret"));
    // Emptied so that the sign-out is judged by its own lines and not by the warning from the
    // save.
    log.clear();
    EXPECT_NO_THROW(auth.saveCredentials(nullptr));
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

TEST(Credentials, FileStoreIsPrivateToTheUser)
{
    // makeTempDir creates the parent, while "Credentials" does not exist yet. The store has to
    // create it, and the mode checked below is therefore the one the store gave it.
    const std::string folder = QVR::Test::makeTempDir() + "/Credentials";
    auto store = QVR::OS::makeFileCredentialStore(folder);
    tStoreScope scope(store.get());
    expectRoundTripAndRemoval();

    // The shared run ends with a removal, so a record is saved again to have a file to inspect.
    cUserAuthentication(kTarget, true, "").saveCredentials(std::make_shared<cAuthInformation>("9", "secret"));
    namespace fs = std::filesystem;
    // owner_all is 0700; the file mode expected below is 0600. Both are compared for equality, so
    // an extra bit for group or others fails.
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        ++files;
        EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
        EXPECT_EQ(entry.path().filename().string().find('/'), std::string::npos);
    }
    // Several saves under one target must end in a single file, with no second or temporary one
    // left beside it.
    EXPECT_EQ(files, 1);
}

namespace
{
    unsigned modeOf(const std::string& iPath)
    {
        // The mask keeps the nine permission bits plus set-user-id, set-group-id and sticky, so
        // the result compares directly with octal literals such as 0600u.
        return unsigned(std::filesystem::status(iPath).permissions()) & 07777;
    }

    size_t warningLines(const cCapturedLog& iLog)
    {
        size_t count = 0;
        // Adds the bool as 0 or 1, so a line counts once however often the marker occurs in it.
        for (const std::string& line : iLog.lines())
            count += line.find("WARNING: ") != std::string::npos;
        return count;
    }

    // The one file the store holds in iFolder.
    std::string credentialFile(const std::string& iFolder)
    {
        // Returns on the first entry, which is enough because the store keeps one file for the one
        // target used here. An empty folder gives an empty string.
        for (const auto& entry : std::filesystem::directory_iterator(iFolder))
            return entry.path().string();
        return {};
    }
}

// A restored backup or a copied home leaves the file readable by others: it is read, made private
// (file and folder) and told once; the token never reaches the log.
TEST(Credentials, AFileOpenToOthersIsMadePrivateAndToldOnce)
{
    // A warning is due when the file or the folder has a bit within 077. With 0600 and 0755 the
    // folder alone gives 055, so it is told; 0400 and 0700 give nothing, so it is not.
    const struct
    {
        unsigned fFileMode, fFolderMode;
        bool fToldOf;
    } cases[] = {
        {0644, 0755, true},
        {0600, 0755, true},
        {0640, 0700, true},
        {0604, 0711, true},
        {0600, 0700, false},
        {0400, 0700, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::oct << "file " << c.fFileMode << ", folder " << c.fFolderMode);
        const std::string folder = QVR::Test::makeTempDir() + "/Credentials";
        auto store = QVR::OS::makeFileCredentialStore(folder);
        tStoreScope scope(store.get());
        cUserAuthentication(kTarget, true, "")
            .saveCredentials(std::make_shared<cAuthInformation>("2468", "token-open"));
        const std::string file = credentialFile(folder);
        // The modes are loosened after the save, because the store creates both as private.
        std::filesystem::permissions(file, std::filesystem::perms(c.fFileMode));
        std::filesystem::permissions(folder, std::filesystem::perms(c.fFolderMode));

        cCapturedLog log;
        auto loaded = cUserAuthentication(kTarget, true, "").loadCredentials();
        ASSERT_TRUE(loaded) << log.text();
        EXPECT_EQ(loaded->fUserId, "2468");
        EXPECT_EQ(loaded->fToken, "token-open");
        // One line even where both are open, as in the first row with 0644 and 0755.
        EXPECT_EQ(warningLines(log), c.fToldOf ? 1u : 0u) << log.text();
        if (c.fToldOf)
        {
            EXPECT_TRUE(log.contains(file)) << log.text();
            EXPECT_EQ(modeOf(file), 0600u);
            EXPECT_EQ(modeOf(folder), 0700u);
        }
        else
        {
            // A stricter mode is kept: 0400 must not be widened to 0600.
            EXPECT_EQ(modeOf(file), c.fFileMode);
        }
        EXPECT_FALSE(log.contains("token-open"));
        // Private now, so read again without a word.
        log.clear();
        EXPECT_TRUE(cUserAuthentication(kTarget, true, "").loadCredentials());
        EXPECT_EQ(warningLines(log), 0u) << log.text();
    }
}

// A file, or a folder, of another user (a run as root, a copied home) is never read: who owns it
// could have written it. The refusal is told in one WARNING line, the load finds nothing kept and
// the file is left as it is; a new sign-in replaces it where the folder is this user's.
TEST(Credentials, AFileOfAnotherUserIsRefused)
{
    // Changing a file's owner to another user takes root, so the test is skipped for ordinary
    // users.
    if (QVR::OS::effectiveUserId() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    // The number also stands in the expected text of the first case, so the two have to change
    // together.
    const unsigned kOtherUser = 4242;
    const struct
    {
        const char* fName;
        bool fFolderOfOther;  // else the file
        const char* fTold;
    } cases[] = {
        {"the file of another user", false, "belongs to another user (4242), so it is not read"},
        {"the folder of another user", true, "is not a folder of this user, so the file is not read"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string folder = QVR::Test::makeTempDir() + "/Credentials";
        auto store = QVR::OS::makeFileCredentialStore(folder);
        tStoreScope scope(store.get());
        cUserAuthentication auth(kTarget, true, "");
        auth.saveCredentials(std::make_shared<cAuthInformation>("1357", "token-foreign"));
        const std::string file = credentialFile(folder);
        // Open to others on purpose. A file of this user would be tightened to 0600 on loading;
        // finding 0644 afterwards shows that a refused file was not touched.
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        // One of the two changes owner per case. In the folder case the file itself still belongs
        // to this user, so the refusal has to come from the folder.
        ASSERT_EQ(QVR::OS::changeOwner(c.fFolderOfOther ? folder : file, kOtherUser), 0);

        cCapturedLog log;
        // Loaded as nothing kept: one WARNING line, no exception, so no ERROR and no stack trace.
        std::shared_ptr<cAuthInformation> refused;
        EXPECT_NO_THROW(refused = auth.loadCredentials());
        EXPECT_FALSE(refused);
        EXPECT_EQ(warningLines(log), 1u) << log.text();
        EXPECT_FALSE(log.contains("ERROR")) << log.text();
        EXPECT_TRUE(log.contains("the credential file " + file)) << log.text();
        EXPECT_TRUE(log.contains(c.fTold)) << log.text();
        EXPECT_FALSE(log.contains("token-foreign"));
        EXPECT_EQ(modeOf(file), 0644u);
        // The old token is still in the file, so the refusal neither emptied nor rewrote it.
        EXPECT_NE(QVR::Test::readWholeFile(file).find("token-foreign"), std::string::npos);

        if (c.fFolderOfOther)
        {
            // In a folder of another user the sign-in cannot be replaced either, and saving says
            // so with an exception. There is nothing new to load, so the case ends here.
            EXPECT_THROW(auth.saveCredentials(std::make_shared<cAuthInformation>("1357", "token-new")),
                         xQZWinErrorException);
            continue;
        }
        // The folder is this user's, so the foreign file can be replaced. That the load then
        // succeeds shows the new file no longer has the other owner, which would be refused again.
        auth.saveCredentials(std::make_shared<cAuthInformation>("1357", "token-new"));
        auto loaded = auth.loadCredentials();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->fToken, "token-new");
    }
}

TEST(SecretService, RoundTripInTheKeyring)
{
    if (!std::getenv("QVR_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "runs inside with-secret-service.sh";
    auto store = QVR::OS::makeSecretServiceCredentialStore();
    tStoreScope scope(store.get());
    expectRoundTripAndRemoval();

    // Saved once more after the shared run removed its record, so that a separate program,
    // secret-tool, can look it up by its target attribute.
    cUserAuthentication(kTarget, true, "").saveCredentials(std::make_shared<cAuthInformation>("77", "keyring-token"));
    const std::string out = QVR::Test::makeTempDir() + "/lookup.txt";
    const std::string command = std::string("secret-tool lookup target ") + kTarget + " > '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Compares the 13 characters of "keyring-token" and leaves out what follows, because the
    // stored secret ends in a zero byte.
    EXPECT_EQ(QVR::Test::readWholeFile(out).substr(0, 13), "keyring-token");
    // Leaves the keyring without the test's record.
    cUserAuthentication(kTarget, true, "").saveCredentials(nullptr);
}

TEST(NoSecretService, ReadsAsNothingStored)
{
    if (!std::getenv("QVR_TEST_NO_SECRET_SERVICE"))
        GTEST_SKIP() << "runs with a session bus address where nothing listens";
    auto store = QVR::OS::makeSecretServiceCredentialStore();
    QVR::OS::tCredential record;
    // Asked directly, the store reports its own code for being unreachable; through
    // cUserAuthentication the same state must read as nothing stored, with a trace line.
    EXPECT_EQ(store->read(kTarget, record), QVR::OS::kCredentialStoreUnavailable);
    tStoreScope scope(store.get());
    cCapturedLog log;
    setInfoTraceEnabled(true);
    EXPECT_FALSE(cUserAuthentication(kTarget, true, "").loadCredentials());
    setInfoTraceEnabled(false);
    EXPECT_TRUE(log.contains("loading credentials not available"));
}
