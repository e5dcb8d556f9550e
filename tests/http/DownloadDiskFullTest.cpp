// A disk that fills up during a download, the last buffered bytes included, is reported as a write
// error and never as a finished file. The child process writes under a file size limit.

#include "DownloadTestSupport.h"
#include "LocalHttpServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"

#include <boost/process.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

using namespace QVR::Test;
namespace bp = boost::process;

TEST(DownloadProcess, AFullDiskIsAWriteErrorUpToTheLastByte)
{
    const uint64_t size = 300000;  // not a multiple of any buffer size
    cLocalHttpServer server;
    server.addGeneratedFile("file.bin", size);
    const std::string whole = cLocalHttpServer::generatedContent(0, size);
    const std::string folder = makeTempDir();
    writeWholeFile(folder + "/app/cacert.pem", testCertificates().fCaCertificatePem);

    struct tCase
    {
        uint64_t fLimit;
        uint64_t fPartOnDisk;
    } cases[] = {
        {size - 3, 0},       // only the final flush fails
        {size / 2 + 1, 0},   // a write half-way
        {size - 1, 100000},  // resumed
        {size, 0},           // room for every byte
    };
    for (const tCase& c : cases)
    {
        const std::string target = folder + "/downloads/" + std::to_string(c.fLimit) + ".bin";
        if (c.fPartOnDisk > 0)
            writeWholeFile(target, whole.substr(0, c.fPartOnDisk));
        bp::ipstream output, errors;
        bp::child child(HTTP_DOWNLOAD_CHILD, server.url("/files/file.bin"), target, folder + "/app",
                        c.fPartOnDisk > 0 ? "1" : "0", std::to_string(c.fLimit), bp::std_out > output,
                        bp::std_err > errors);
        const std::string printed{std::istreambuf_iterator<char>(output), {}};
        const std::string failure{std::istreambuf_iterator<char>(errors), {}};
        child.wait();
        const uint64_t onDisk = std::filesystem::file_size(target);
        if (c.fLimit >= size)
        {
            EXPECT_EQ(0, child.exit_code()) << failure;
            EXPECT_NE(std::string::npos, printed.find(md5Of(whole) + "\n"));
            EXPECT_EQ(size, onDisk);
            continue;
        }
        EXPECT_EQ(1, child.exit_code()) << c.fLimit << ": " << printed;
        EXPECT_NE(std::string::npos, failure.find("download: write error - disk full?")) << c.fLimit << ": " << failure;
        EXPECT_EQ(std::string::npos, printed.find(md5Of(whole))) << c.fLimit << ": no digest for a cut file";
        EXPECT_LE(onDisk, c.fLimit);
        // What did reach the disk is the start of the file, ready to be resumed.
        EXPECT_TRUE(readWholeFile(target) == whole.substr(0, onDisk)) << c.fLimit;
    }
}
