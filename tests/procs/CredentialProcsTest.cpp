// The user's id and token saved, loaded and removed by scripts where no Secret Service answers and
// the file store is allowed: the stored file is the user's alone and no log line shows the token.

#include "ProcsTestSupport.h"

#include "platform/os/CredentialStore.h"

#include <sys/stat.h>

using namespace ProcsTest;
namespace fs = std::filesystem;

namespace
{
    const char* const kToken = "tok-3f9a-very-secret";

    class CredentialProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            // A session bus address where nothing listens: the Secret Service is not there.
            QVR::OS::setEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qvr-bus");
            QVR::OS::setEnvironmentVariable("QVR_CREDENTIAL_FILE_FALLBACK", "1");
            cProcsTest::SetUp();
            setTraceEnabled(true);
            setInfoTraceEnabled(true);
        }
        void TearDown() override
        {
            setInfoTraceEnabled(false);
            setTraceEnabled(false);
            cProcsTest::TearDown();
        }

        // "userId|token", or the number of results when they are not two.
        std::string loaded()
        {
            return text("local results = {cpp:proc('loadCredentials')} "
                        "if #results ~= 2 then return tostring(#results) end "
                        "return results[1] .. '|' .. results[2]");
        }

        // saveCredentials or removeCredentials as a job: "" on success, else the job's error.
        std::string asJob(const std::string& iProc, const std::string& iArguments)
        {
            return text("local id = cpp:proc({proc = '" + iProc + "', async = true, modelPrefix = 'C'}, " + iArguments +
                        ") local ok, message = pcall(cpp.proc, cpp, 'runProcHandle', id, 'get') "
                        "return ok and '' or tostring(message)");
        }
    };
}

TEST_F(CredentialProcs, SavedLoadedAndRemoved)
{
    QVR::Test::cCapturedLog log;
    EXPECT_EQ(loaded(), "0");

    EXPECT_EQ(asJob("saveCredentials", std::string("'1234567', '") + kToken + "', 'anybody'"), "");
    EXPECT_EQ(text(std::string("return cpp:proc('saveCredentials', '1234567', '") + kToken + "', 'anybody')"), "true");
    EXPECT_EQ(loaded(), std::string("1234567|") + kToken);
    // Another user name names the same credential.
    lua(std::string("cpp:proc('saveCredentials', '7654321', '") + kToken + "', 'someone else')");
    EXPECT_EQ(loaded(), std::string("7654321|") + kToken);

    // The unencrypted file is the user's alone, in the configuration folder beside the settings.
    const std::string folder = QVR::OS::credentialFileFolder();
    ASSERT_EQ(folder.rfind(fRoot + "/CONFIG/", 0), 0u) << folder;
    struct stat info = {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        ++files;
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    }
    EXPECT_EQ(files, 1u);

    // An empty token is kept as one, not taken for a removal.
    lua("cpp:proc('saveCredentials', '7654321', '', '')");
    EXPECT_EQ(loaded(), "7654321|");

    EXPECT_EQ(asJob("removeCredentials", "'someone'"), "");
    EXPECT_EQ(loaded(), "0");
    EXPECT_EQ(procError("'removeCredentials', ''"), "(no error)");
    EXPECT_FALSE(log.contains(kToken)) << log.text();
}

TEST_F(CredentialProcs, ArgumentsOfAnotherTypeStoreNothing)
{
    const char* const calls[] = {
        "'saveCredentials', 1234567, 'token', ''",
        "'saveCredentials', '1234567', 'token'",
        "'saveCredentials', '1234567', {}, ''",
        "'removeCredentials', 5",
    };
    for (const char* call : calls)
        EXPECT_NE(procError(call).find("Type mismatch: 'string' was expected"), std::string::npos)
            << call << ": " << procError(call);
    EXPECT_EQ(loaded(), "0");
}

// Where no Secret Service answers and no file is allowed, a sign-in is kept by the script alone:
// the procedure answers false with one warning line, and neither an error nor a stack is logged.
TEST_F(CredentialProcs, WithoutAnyStoreTheSignInIsKeptForTheRun)
{
    QVR::OS::setEnvironmentVariable("QVR_CREDENTIAL_FILE_FALLBACK", "0");
    setTraceEnabled(false);
    setInfoTraceEnabled(false);
    QVR::Test::cCapturedLog log;
    EXPECT_EQ(text(std::string("return cpp:proc('saveCredentials', '1234567', '") + kToken + "', 'anybody')"), "false");
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_NE(log.text().find("WARNING: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("the sign-in is kept for this run only"), std::string::npos) << log.text();
    EXPECT_EQ(loaded(), "0");
    EXPECT_EQ(procError("'removeCredentials', ''"), "(no error)");
    EXPECT_FALSE(log.contains("ERROR")) << log.text();
    EXPECT_FALSE(log.contains(kToken));
    EXPECT_FALSE(fs::exists(QVR::OS::credentialFileFolder()));
}
