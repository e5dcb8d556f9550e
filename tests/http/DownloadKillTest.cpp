// A download process killed outright mid-transfer resumes from what reached the disk, which follows
// what was received within a second.

#include "DownloadTestSupport.h"
#include "LocalHttpServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include <boost/process.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace QVR::Test;
namespace bp = boost::process;

namespace
{
    // A generated file of iSize bytes served as iName, and where the download processes put it.
    struct tServedFile
    {
        tServedFile(const std::string& iName, uint64_t iSize)
        {
            fServer.addGeneratedFile(iName, iSize);
            const std::string folder = makeTempDir();
            fApp = folder + "/app";
            writeWholeFile(fApp + "/cacert.pem", testCertificates().fCaCertificatePem);
            fTarget = folder + "/downloads/" + iName;
        }
        cLocalHttpServer fServer;
        std::string fApp, fTarget;
    };

    uint64_t sizeOnDisk(const std::string& iPath)
    {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(iPath, error);
        return error ? 0 : size;
    }

    // Until the file holds at least iBytes, for iSeconds at most.
    void waitForSizeOnDisk(const std::string& iPath, uint64_t iBytes, int iSeconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
        while (sizeOnDisk(iPath) < iBytes && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // A second process resumes the download of iPath on disk from iUrl: its exit code and the MD5 it told.
    std::pair<int, std::string> resumeInAnotherProcess(const std::string& iUrl, const std::string& iPath,
                                                       const std::string& iAppFolder)
    {
        bp::ipstream output;
        bp::child second(HTTP_DOWNLOAD_CHILD, iUrl, iPath, iAppFolder, "1", bp::std_out > output);
        std::string md5;
        std::getline(output, md5);
        second.wait();
        return {second.exit_code(), md5};
    }
}

TEST(DownloadProcess, KilledMidTransferResumesOnRestart)
{
    const uint64_t size = 16 * 1024 * 1024;
    tServedFile served("big.bin", size);
    cLocalHttpServer& server = served.fServer;
    const std::string& target = served.fTarget;

    // 4 MB/s: the whole file would take four seconds.
    bp::child first(HTTP_DOWNLOAD_CHILD, server.url("/slow/big.bin?rate=4000000"), target, served.fApp, "0",
                    bp::std_out > bp::null);
    waitForSizeOnDisk(target, 1024 * 1024, 20);
    first.terminate();  // SIGKILL: no destructor, no flush
    first.wait();
    const uint64_t partial = std::filesystem::file_size(target);
    ASSERT_GE(partial, 1024u * 1024u);
    ASSERT_LT(partial, size);

    const auto [exitCode, md5] = resumeInAnotherProcess(server.url("/files/big.bin"), target, served.fApp);
    EXPECT_EQ(0, exitCode);

    const std::string whole = cLocalHttpServer::generatedContent(0, size);
    EXPECT_EQ(md5Of(whole), md5);
    EXPECT_TRUE(readWholeFile(target) == whole);
    const std::vector<tRecordedRequest> resumed = server.requestsTo("/files/big.bin");
    ASSERT_EQ(1u, resumed.size());
    EXPECT_EQ("bytes=" + std::to_string(partial) + "-", resumed[0].header("range"));
}

// A trickle (here 2,000 bytes a second) reaches the disk as it comes, not in whole blocks of the
// file's buffer: the part on disk grows from its first second on, so a kill loses at most a
// second of it, and the next start resumes from there.
TEST(DownloadProcess, ATrickleReachesTheDiskWithinASecondAndAKillLosesNoWholeBlock)
{
    const uint64_t size = 96 * 1024;
    tServedFile served("trickle.bin", size);
    cLocalHttpServer& server = served.fServer;
    const std::string& target = served.fTarget;

    bp::child first(HTTP_DOWNLOAD_CHILD, server.url("/slow/trickle.bin?rate=2000"), target, served.fApp, "0",
                    bp::std_out > bp::null);
    // Any bytes at all: about a second's worth (2,000 bytes), where a buffer that reached the disk
    // only when full would first show nearly its 32 KiB.
    waitForSizeOnDisk(target, 1, 60);
    const uint64_t firstSeen = sizeOnDisk(target);
    ASSERT_GT(firstSeen, 0u) << "nothing reached " << target;
    EXPECT_LT(firstSeen, 16384u);
    first.terminate();  // SIGKILL: no destructor, no flush
    first.wait();
    const uint64_t partial = std::filesystem::file_size(target);
    ASSERT_GE(partial, firstSeen);
    ASSERT_LT(partial, size);

    const auto [exitCode, md5] = resumeInAnotherProcess(server.url("/files/trickle.bin"), target, served.fApp);
    EXPECT_EQ(0, exitCode);
    EXPECT_EQ(md5Of(cLocalHttpServer::generatedContent(0, size)), md5);
    const std::vector<tRecordedRequest> resumed = server.requestsTo("/files/trickle.bin");
    ASSERT_EQ(1u, resumed.size());
    EXPECT_EQ("bytes=" + std::to_string(partial) + "-", resumed[0].header("range"));
}
