// The user's id and token through the credential store: a fake, the file store and, where a
// session bus with a keyring runs, the real Secret Service.

#include "platform/common/Exceptions.h"
#include "platform/os/CredentialStore.h"
#include "tavrin/accounts/UserAuthentication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "TestSupport.h"

using QVR::Test::cCapturedLog;

namespace
{
    const char* const kTarget = "com.qvraudio.qvronlineinstaller";

    struct tStoreScope
    {
        explicit tStoreScope(QVR::OS::iCredentialStore* iStore) { QVR::OS::setCredentialStore(iStore); }
        ~tStoreScope() { QVR::OS::setCredentialStore(nullptr); }
    };

    // The behaviour every store must show, run against each kind.
    void expectRoundTripAndRemoval()
    {
        setInfoTraceEnabled(true);
        cUserAuthentication auth(kTarget, true, "");
        auth.saveCredentials(std::make_shared<cAuthInformation>("1234567", "token-a"));
        auth.saveCredentials(std::make_shared<cAuthInformation>("7654321", "token-b"));  // replaces
        auto loaded = cUserAuthentication(kTarget, true, "").loadCredentials();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->fUserId, "7654321");
        EXPECT_EQ(loaded->fToken, "token-b");

        auth.saveCredentials(std::make_shared<cAuthInformation>("1", ""));
        loaded = auth.loadCredentials();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->fToken, "");

        cCapturedLog log;
        auth.saveCredentials(nullptr);
        EXPECT_FALSE(log.contains("deleting credentials not available"));
        auth.saveCredentials(nullptr);
        EXPECT_TRUE(log.contains("deleting credentials not available"));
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
    ASSERT_EQ(store.read(kTarget, record), 0);
    EXPECT_EQ(*record.fUserName, "42");
    EXPECT_EQ(*record.fSecret, std::string(1, '\0'));
}

TEST(Credentials, IncompleteRecordsLoadAsNone)
{
    QVR::OS::cFakeCredentialStore store;
    tStoreScope scope(&store);
    store.put(kTarget, {std::nullopt, std::string("tok")});
    EXPECT_FALSE(cUserAuthentication(kTarget, true, "").loadCredentials());
    store.put(kTarget, {std::string("42"), std::nullopt});
    EXPECT_FALSE(cUserAuthentication(kTarget, true, "").loadCredentials());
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
    store.fFailWith = 5;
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
            ADD_FAILURE() << "no exception for " << c.fText;
        }
        catch (const xQZWinErrorException& e)
        {
            EXPECT_STREQ(e.what(), c.fText);
        }
    }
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
    cCapturedLog log;
    bool saved = true;
    EXPECT_NO_THROW(saved = auth.saveCredentials(std::make_shared<cAuthInformation>("1234567", "token-secret")));
    EXPECT_FALSE(saved);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_NE(log.text().find("WARNING: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("the sign-in is kept for this run only"), std::string::npos) << log.text();
    EXPECT_FALSE(log.contains("token-secret"));
    log.clear();
    EXPECT_NO_THROW(auth.saveCredentials(nullptr));
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
}

TEST(Credentials, FileStoreIsPrivateToTheUser)
{
    const std::string folder = QVR::Test::makeTempDir() + "/Credentials";
    auto store = QVR::OS::makeFileCredentialStore(folder);
    tStoreScope scope(store.get());
    expectRoundTripAndRemoval();

    cUserAuthentication(kTarget, true, "").saveCredentials(std::make_shared<cAuthInformation>("9", "secret"));
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        ++files;
        EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
        EXPECT_EQ(entry.path().filename().string().find('/'), std::string::npos);
    }
    EXPECT_EQ(files, 1);
}

TEST(SecretService, RoundTripInTheKeyring)
{
    if (!std::getenv("QVR_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "runs inside with-secret-service.sh";
    auto store = QVR::OS::makeSecretServiceCredentialStore();
    tStoreScope scope(store.get());
    expectRoundTripAndRemoval();

    cUserAuthentication(kTarget, true, "").saveCredentials(std::make_shared<cAuthInformation>("77", "keyring-token"));
    const std::string out = QVR::Test::makeTempDir() + "/lookup.txt";
    const std::string command = std::string("secret-tool lookup target ") + kTarget + " > '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(QVR::Test::readWholeFile(out).substr(0, 13), "keyring-token");
    cUserAuthentication(kTarget, true, "").saveCredentials(nullptr);
}

TEST(NoSecretService, ReadsAsNothingStored)
{
    if (!std::getenv("QVR_TEST_NO_SECRET_SERVICE"))
        GTEST_SKIP() << "runs with a session bus address where nothing listens";
    auto store = QVR::OS::makeSecretServiceCredentialStore();
    QVR::OS::tCredential record;
    EXPECT_EQ(store->read(kTarget, record), QVR::OS::kCredentialStoreUnavailable);
    tStoreScope scope(store.get());
    cCapturedLog log;
    setInfoTraceEnabled(true);
    EXPECT_FALSE(cUserAuthentication(kTarget, true, "").loadCredentials());
    setInfoTraceEnabled(false);
    EXPECT_TRUE(log.contains("loading credentials not available"));
}
