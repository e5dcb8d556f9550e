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

TEST(DownloadProcess, KilledMidTransferResumesOnRestart)
{
    const uint64_t size = 16 * 1024 * 1024;
    cLocalHttpServer server;
    server.addGeneratedFile("big.bin", size);
    const std::string folder = makeTempDir();
    writeWholeFile(folder + "/app/cacert.pem", testCertificates().fCaCertificatePem);
    const std::string target = folder + "/downloads/big.bin";

    // 4 MB/s: the whole file would take four seconds.
    bp::child first(HTTP_DOWNLOAD_CHILD, server.url("/slow/big.bin?rate=4000000"), target, folder + "/app", "0",
                    bp::std_out > bp::null);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto sizeOnDisk = [&target] {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(target, error);
        return error ? 0 : size;
    };
    while (sizeOnDisk() < 1024 * 1024 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first.terminate();  // SIGKILL: no destructor, no flush
    first.wait();
    const uint64_t partial = std::filesystem::file_size(target);
    ASSERT_GE(partial, 1024u * 1024u);
    ASSERT_LT(partial, size);

    bp::ipstream output;
    bp::child second(HTTP_DOWNLOAD_CHILD, server.url("/files/big.bin"), target, folder + "/app", "1",
                     bp::std_out > output);
    std::string md5;
    std::getline(output, md5);
    second.wait();
    EXPECT_EQ(0, second.exit_code());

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
    cLocalHttpServer server;
    server.addGeneratedFile("trickle.bin", size);
    const std::string folder = makeTempDir();
    writeWholeFile(folder + "/app/cacert.pem", testCertificates().fCaCertificatePem);
    const std::string target = folder + "/downloads/trickle.bin";

    bp::child first(HTTP_DOWNLOAD_CHILD, server.url("/slow/trickle.bin?rate=2000"), target, folder + "/app", "0",
                    bp::std_out > bp::null);
    auto sizeOnDisk = [&target] {
        std::error_code error;
        const uintmax_t found = std::filesystem::file_size(target, error);
        return error ? 0 : found;
    };
    // Any bytes at all: about a second's worth (2,000 bytes), where a buffer that reached the disk
    // only when full would first show nearly its 32 KiB.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sizeOnDisk() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(sizeOnDisk(), 0u) << "nothing reached " << target;
    const uint64_t firstSeen = sizeOnDisk();
    EXPECT_LT(firstSeen, 16384u);
    first.terminate();  // SIGKILL: no destructor, no flush
    first.wait();
    const uint64_t partial = std::filesystem::file_size(target);
    ASSERT_GE(partial, firstSeen);
    ASSERT_LT(partial, size);

    bp::ipstream output;
    bp::child second(HTTP_DOWNLOAD_CHILD, server.url("/files/trickle.bin"), target, folder + "/app", "1",
                     bp::std_out > output);
    std::string md5;
    std::getline(output, md5);
    second.wait();
    EXPECT_EQ(0, second.exit_code());
    EXPECT_EQ(md5Of(cLocalHttpServer::generatedContent(0, size)), md5);
    const std::vector<tRecordedRequest> resumed = server.requestsTo("/files/trickle.bin");
    ASSERT_EQ(1u, resumed.size());
    EXPECT_EQ("bytes=" + std::to_string(partial) + "-", resumed[0].header("range"));
}
