// Downloads through the services object over TLS from a server on 127.0.0.1: the CA bundle is the
// "cacert.pem" of "app" wherever the scan found it, and files land in their domain's folder.

#include "ServicesTestSupport.h"

#include "LocalHttpServer.h"
#include "TestCertificates.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/net/TavrinDownload.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <thread>

using namespace QVR::Test;

namespace
{
    // Downloads from a local server through the services object and checks the files, hashes,
    // statistics and errors that come back. The fixture puts the CA certificate in the "app"
    // folder, makes the services object and then sets a factory that returns this same object to
    // other callers. TearDown() puts the previous factory back, so the object is not handed on to
    // later tests.
    class ServicesDownload : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            writeFile(domainFolder("app") + "Certs/cacert.pem", testCertificates().fCaCertificatePem);
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
            std::shared_ptr<iTavrinGlobals> globals = fGlobals;
            // The lambda holds its own shared pointer, so the object lives at least as long as
            // this factory is set.
            fPreviousFactory = setTavrinGlobalsFactory([globals] { return globals; });
            fServer.addFile("data.bin", kBody);
        }
        void TearDown() override
        {
            setTavrinGlobalsFactory(fPreviousFactory);
            cHermeticFolders::TearDown();
        }

        // 200003 bytes with an ending of its own, so a body cut short or joined wrongly does not
        // compare equal.
        const std::string kBody = std::string(200000, 'q') + "end";
        std::shared_ptr<cTavrinGlobals> fGlobals;
        tTavrinGlobalsFactory fPreviousFactory;
        cLocalHttpServer fServer{true};
    };
}

TEST_F(ServicesDownload, IntoAFileAndIntoMemory)
{
    const std::string md5 = md5Hex(kBody);
    // The target folder does not exist yet; the download has to create it. The result is the MD5
    // of the content.
    EXPECT_EQ(md5, fGlobals->downloadResource(nullptr, "user", "Downloads/New/data.bin",
                                              fServer.url("/files/data.bin").c_str(), false));
    EXPECT_EQ(kBody, readWholeFile(domainFolder("user") + "Downloads/New/data.bin"));
    EXPECT_EQ(md5, fGlobals->getResourceFileHash("user", "Downloads/New/data.bin"));

    const std::pair<std::string, std::string> inMemory =
        fGlobals->downloadResourceToText(nullptr, fServer.url("/files/data.bin").c_str());
    EXPECT_EQ(kBody, inMemory.first);
    EXPECT_EQ(md5, inMemory.second);

    uint64_t total = 0;
    uint32_t speed = 0;
    fGlobals->getDownloadStats(total, speed);
    // The file and the in-memory download both count, so at least 2 * 200003 = 400006 bytes.
    EXPECT_GE(total, 2 * kBody.size());
    fGlobals->resetDownloadStats();
    fGlobals->getDownloadStats(total, speed);
    EXPECT_EQ(0u, total);
}

TEST_F(ServicesDownload, ErrorsOfTheManagerReachTheCaller)
{
    try
    {
        fGlobals->downloadResource(nullptr, "user", "x.bin", "ftp://127.0.0.1/x.bin", false);
        // Reached only if the call returns without throwing, which must fail the test.
        ADD_FAILURE() << "no error";
    }
    catch (const std::exception& error)
    {
        EXPECT_STREQ("StartDownload URL must begin with https:// or http://", error.what());
    }
}

TEST_F(ServicesDownload, ResumeContinuesAPartialFile)
{
    // The first 1000 bytes are already there and match the start of the body.
    writeFile(domainFolder("user") + "Partial/data.bin", kBody.substr(0, 1000));
    // The hash must cover the whole file, not just the 199003 bytes still to be fetched.
    EXPECT_EQ(md5Hex(kBody), fGlobals->downloadResource(nullptr, "user", "Partial/data.bin",
                                                        fServer.url("/files/data.bin").c_str(), true));
    EXPECT_EQ(kBody, readWholeFile(domainFolder("user") + "Partial/data.bin"));
    // Proves that the download was resumed: a complete new download would give the same file and
    // hash.
    EXPECT_EQ("bytes=1000-", fServer.requestsTo("/files/").back().header("range"));
}

TEST_F(ServicesDownload, OneManagerMadeOnFirstUse)
{
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint64_t total = 1;
    uint32_t speed = 1;
    fGlobals->getDownloadStats(total, speed);
    EXPECT_EQ(0u, total);

    // A new object is needed because the statistics call above has already used the fixture's one.
    auto fresh = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
    // One slot per thread, so the threads write their results without a lock.
    std::vector<std::shared_ptr<iDownloadManager>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = fresh->getDownloadManager(); });
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& manager : seen)
        EXPECT_EQ(seen[0].get(), manager.get());
    // Eight null pointers would also be equal to each other, so the pointer itself is checked too.
    EXPECT_TRUE(seen[0]);
}
