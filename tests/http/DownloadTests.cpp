// Downloads into files and memory against a real server on 127.0.0.1: resume, abort, failures,
// progress and the ring between the transfer thread and the reader.

#include "DownloadTestSupport.h"
#include "FakeTavrinGlobals.h"
#include "LocalHttpServer.h"
#include "ScopedEnvironment.h"
#include "TestSupport.h"
#include "tavrin/net/TavrinDownload.h"
#include "tavrin/net/TavrinDownloadStream.h"
#include "tavrin/net/TavrinHTTP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

using namespace QVR::Test;

namespace
{
    // Being uint64_t, it carries sizes such as 9 * kMiB + 77 into 64-bit arithmetic, which is also
    // the type of the byte counts they are compared with.
    const uint64_t kMiB = 1024 * 1024;

    // Polls every 5 ms until the condition holds. The condition is tested before the deadline, so
    // one that already holds returns true whatever the limit, and false means that time ran out.
    // The condition runs on the calling thread, so whatever it reads from other threads must be
    // atomic or locked.
    bool waitFor(const std::function<bool()>& iCondition, int iSeconds = 60)
    {
        // The steady clock keeps the limit right even if the system time is set while a test
        // waits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
        while (!iCondition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Turns a call's exception into its text, so that a test can look for a reason inside it. A
    // call that returns normally gives the fixed text below, which tests of success compare
    // against. Exceptions that don't derive from std::exception pass through to the test
    // framework.
    std::string exceptionText(const std::function<void()>& iCall)
    {
        try
        {
            iCall();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "(nothing thrown)";
    }

    class Downloads : public ::testing::Test
    {
    protected:
        // The folder has to exist before the globals are built, as their application folder lies
        // inside it.
        Downloads()
            : fFolder(makeTempDir()), fGlobals(cFakeTavrinGlobals::trustingTestCa(fFolder + "/app")), fScope(fGlobals),
              fManager("")
        {
            // 3 * 1048576 + 123 = 3145851 bytes, so the size is no multiple of a power-of-two
            // block. The first argument 0 matters as well: bodies the server generates itself are
            // compared with generatedContent(0, n) in the limit tests.
            fContent = cLocalHttpServer::generatedContent(0, 3 * kMiB + 123);
            fServer.addFile("data.bin", fContent);
        }

        std::string path(const std::string& iName) const { return fFolder + "/" + iName; }

        // The order of these members counts. They are built from top to bottom, so fFolder comes
        // before fGlobals, which uses it, and fGlobals before fScope. They are destroyed in
        // reverse, so the manager goes before the server and the globals it worked with.
        std::string fFolder;
        std::shared_ptr<cFakeTavrinGlobals> fGlobals;
        cScopedTavrinGlobals fScope;
        cLocalHttpServer fServer;
        cDownloadManager fManager;
        // One recorder serves every download of a test that is given it, and its reports add up.
        // Tests with several downloads therefore compare counts from before and after.
        cRecordingProgress fProgress;
        std::string fContent;
    };

    // An output that fails once it holds more than its limit.
    class cFailingOutput : public juce::OutputStream
    {
    public:
        explicit cFailingOutput(size_t iLimit) : fLimit(iLimit) {}
        void flush() override {}
        bool setPosition(juce::int64) override { return false; }
        juce::int64 getPosition() override { return static_cast<juce::int64>(fWritten); }
        // A block is taken whole or not at all. With a limit of 100000 and 90000 bytes written, a
        // block of 16384 would make 106384 and is refused, and the count stays at 90000. A block
        // that lands exactly on the limit is still taken. The bytes themselves are dropped, as
        // just their number matters here.
        bool write(const void*, size_t iCount) override
        {
            if (fWritten + iCount > fLimit)
                return false;
            fWritten += iCount;
            return true;
        }

    private:
        size_t fLimit;
        size_t fWritten = 0;
    };
}

TEST_F(Downloads, ResumeMatchesWholeFile)
{
    const std::string whole = cLocalHttpServer::generatedContent(7, 5 * kMiB);
    fServer.addFile("five.bin", whole);
    const std::string target = path("five.bin");
    // The part is a true beginning of the file. If the digest covered just the bytes that came
    // over the wire, it would differ from that of the whole file checked below.
    writeWholeFile(target, whole.substr(0, 1000));

    const std::string md5 = fManager.StartDownload(&fProgress, fServer.url("/files/five.bin"), target, true);

    EXPECT_EQ(md5Of(whole), md5);
    EXPECT_TRUE(readWholeFile(target) == whole);
    const std::vector<tRecordedRequest> seen = fServer.requestsTo("/files/five.bin");
    // Exactly one request: the size is learned from the answer to the download itself, with no
    // probe sent first.
    ASSERT_EQ(1u, seen.size());
    // The part holds bytes 0 to 999, so the range starts at 1000 and is left open at its end.
    EXPECT_EQ("bytes=1000-", seen[0].header("range"));
    // Progress counts the part on disk and is measured against the whole file.
    const std::vector<cRecordingProgress::tReport> reports = fProgress.reports();
    ASSERT_FALSE(reports.empty());
    // The first report already includes the 1000 bytes from disk, so a resumed download doesn't
    // appear to start from nothing.
    EXPECT_GE(reports.front().fDone, 1000u);
    EXPECT_EQ(whole.size(), reports.back().fTotal);
    EXPECT_EQ(whole.size(), reports.back().fDone);
    EXPECT_FLOAT_EQ(1.0f, reports.back().fFraction);
    EXPECT_TRUE(fProgress.shapeOk());
    // The part was read back before the request, and said so.
    const std::vector<cRecordingProgress::tReport> checks = fProgress.checkReports();
    ASSERT_FALSE(checks.empty());
    // Reading back is measured against the part, not the file: 1000 of 1000, although the whole
    // file has 5 MiB.
    EXPECT_EQ(1000u, checks.back().fDone);
    EXPECT_EQ(1000u, checks.back().fTotal);
    EXPECT_EQ(cRecordingProgress::kChecked, fProgress.lastCheckText());
}

// A resumed download reads its part back once: a try after a cut goes on from what the first
// computed.
TEST_F(Downloads, APartIsReadBackOncePerDownload)
{
    const std::string target = path("once.bin");
    writeWholeFile(target, fContent.substr(0, 1000));
    EXPECT_NE("", exceptionText([&] {
        fManager.StartDownload(&fProgress, fServer.url("/drop/data.bin?after=1000000"), target, true);
    }));
    // The server counts its cut from the start of its answer, not of the file: 1000 bytes on disk
    // plus 1000000 received make 1001000.
    EXPECT_EQ(1001000u, readWholeFile(target).size());
    const size_t checks = fProgress.checkReports().size();
    ASSERT_GT(checks, 0u);

    // The second try uses another URL but the same manager and target path, so reusing the kept
    // digest doesn't depend on the URL staying the same.
    EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&fProgress, fServer.url("/files/data.bin"), target, true));
    EXPECT_TRUE(readWholeFile(target) == fContent);
    EXPECT_EQ(checks, fProgress.checkReports().size()) << "read back again";
    EXPECT_EQ("bytes=1001000-", fServer.requestsTo("/files/data.bin").back().header("range"));

    // A part changed since it was kept is read back again: shorter, or as long but other bytes
    // (the server then has nothing more, and the part's own digest is the answer).
    struct tCase
    {
        std::string fPart;
        std::string fDigest;
    };
    // Puts another first byte in front of the rest, so the length stays 3145851. A check of the
    // part's length alone couldn't tell it from the finished file the previous download left.
    const std::string other = "y" + fContent.substr(1);
    // In the first case the server supplies the missing 1145851 bytes and the digest is the
    // file's. In the second the range starts at the end of the file, nothing is fetched, and the
    // digest returned is that of the altered part, which differs from the file's.
    const tCase cases[] = {{fContent.substr(0, 2000000), md5Of(fContent)}, {other, md5Of(other)}};
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fPart.size());
        writeWholeFile(target, c.fPart);
        const size_t before = fProgress.checkReports().size();
        EXPECT_EQ(c.fDigest, fManager.StartDownload(&fProgress, fServer.url("/files/data.bin"), target, true));
        EXPECT_GT(fProgress.checkReports().size(), before) << "the kept digest was taken for other bytes";
    }
}

// A part as long as the file: the server refuses the range, and the part's digest is the answer,
// for the caller to check, without a second request.
TEST_F(Downloads, ARefusedRangeOfAWholePartGivesThePartsDigest)
{
    const std::string target = path("whole.bin");
    writeWholeFile(target, fContent);
    EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&fProgress, fServer.url("/files/data.bin"), target, true));
    EXPECT_TRUE(readWholeFile(target) == fContent);
    const std::vector<tRecordedRequest> seen = fServer.requestsTo("/files/data.bin");
    ASSERT_EQ(1u, seen.size());
    // The offset asked for is 3145851, while the last byte of the file is number 3145850. No byte
    // lies in that range, which is why the server refuses it.
    EXPECT_EQ("bytes=" + std::to_string(fContent.size()) + "-", seen[0].header("range"));
}

TEST_F(Downloads, FileTargets)
{
    struct tCase
    {
        const char* fName;
        std::string fRelativePath;
        // Kept apart from fExisting, because a file that is absent and a file that is empty both
        // have "" as their content.
        bool fExists;
        std::string fExisting;
        bool fResume;
    };
    const tCase cases[] = {
        {"missing parent folders are made", "a/b/c/new.bin", false, "", true},
        {"an existing file without resume starts over", "old.bin", true, "stale bytes that must go", false},
        {"an empty file with resume starts over", "empty.bin", true, "", true},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string target = path(c.fRelativePath);
        if (c.fExists)
            writeWholeFile(target, c.fExisting);
        // The server's record grows over the cases, so each case counts from where the last one
        // ended. The bare "/files/" also takes in requests for the files below it.
        const size_t before = fServer.requestsTo("/files/").size();
        EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&fProgress, fServer.url("/files/data.bin"), target, c.fResume));
        EXPECT_TRUE(readWholeFile(target) == fContent);
        const std::vector<tRecordedRequest> seen = fServer.requestsTo("/files/");
        ASSERT_EQ(before + 1, seen.size());
        // With nothing on disk to continue from, or no wish to, the request asks for the whole
        // file. A range here would leave the start of the file missing.
        EXPECT_FALSE(seen.back().hasHeader("range"));
    }
}

TEST_F(Downloads, AnEmptyPathOnlyHashes)
{
    const std::string md5 = fManager.StartDownload(&fProgress, fServer.url("/files/data.bin"), "", false);
    EXPECT_EQ(md5Of(fContent), md5);
    EXPECT_TRUE(fProgress.reports().empty());  // no output, no progress
    uint64_t total = 0;
    uint32_t speed = 0;
    fManager.getDownloadStats(total, speed);
    // This download is the first of the test, so the total is the size of the body alone. The
    // bytes are counted although no output takes them.
    EXPECT_EQ(fContent.size(), total);
}

TEST_F(Downloads, IntoMemory)
{
    // The length has to be given: built from the literal alone, the string would end at the zero
    // byte and have 5 characters instead of 11.
    fServer.addFile("text.txt", std::string("hello\0world", 11));
    fServer.addFile("nothing.txt", "");
    const std::pair<std::string, std::string> text = fManager.StartDownload(&fProgress, fServer.url("/files/text.txt"));
    // The text returned ends at the first zero byte, while the digest next to it covers all 11
    // bytes. Binary bodies should therefore be judged by the digest, not by the text.
    EXPECT_EQ("hello", text.first);
    EXPECT_EQ(md5Of(std::string("hello\0world", 11)), text.second);

    const std::pair<std::string, std::string> empty =
        fManager.StartDownload(&fProgress, fServer.url("/files/nothing.txt"));
    EXPECT_EQ("", empty.first);
    EXPECT_EQ(kMd5OfNothing, empty.second);

    // The argument true makes this server speak https. Its certificate is accepted because the
    // fixture's globals trust the test CA.
    cLocalHttpServer tlsServer(true);
    tlsServer.addFile("data.bin", fContent);
    EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&fProgress, tlsServer.url("/files/data.bin")).second);
}

TEST_F(Downloads, OnlyWebUrls)
{
    const std::string target = path("never.bin");
    for (const std::string url : {"ftp://127.0.0.1/x", "HTTP://127.0.0.1/x", "Https://127.0.0.1/x",
                                  "file:///etc/passwd", "", "http:/127.0.0.1/x"})
    {
        SCOPED_TRACE(url);
        EXPECT_EQ("StartDownload URL must begin with https:// or http://",
                  exceptionText([&] { fManager.StartDownload(&fProgress, url, target, false); }));
        EXPECT_EQ("StartDownload URL must begin with https:// or http://",
                  exceptionText([&] { fManager.StartDownload(&fProgress, url); }));
    }
    // The URL is checked before the target is opened, so a refused URL leaves no empty file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Downloads, FailedDownloadsNeverPassForFinished)
{
    // A part on disk that each failure must leave as it was.
    const std::string part = fContent.substr(0, 1000);
    struct tCase
    {
        const char* fName;
        std::string fUrl;
        std::string fReason;
    };
    cLocalHttpServer tlsServer(true);
    // The numbers in brackets after "connection failed" are libcurl's result codes, such as 7 for
    // a connection that could not be made and 47 for too many redirects. Some reasons stop in
    // mid-sentence, since they are searched for within the message and the rest of the text may
    // vary. The redirect target is percent-encoded so that it stays a single query value.
    const tCase cases[] = {
        {"https redirected to plain http",
         tlsServer.url("/redirect?to=" + percentEncode(fServer.url("/files/data.bin"))),
         "(connection failed (1): a redirect from https to plain http was refused"},
        {"a 404 page", fServer.url("/status/404"), "(HTTP 404)"},
        {"an empty 500", fServer.url("/empty-status/500"), "(HTTP 500)"},
        {"a redirect loop", fServer.url("/redirect-loop"), "(connection failed (47): Maximum (20) redirects followed)"},
        {"a refused connection", "http://127.0.0.1:1/data.bin", "(connection failed (7): Failed to connect"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string target = path("part.bin");
        writeWholeFile(target, part);
        // Resuming is on, so the target is a file that a good answer would be appended to. The
        // body of an error page must not end up there, or a later resume would build on it.
        const std::string failure = exceptionText([&] { fManager.StartDownload(&fProgress, c.fUrl, target, true); });
        EXPECT_NE(std::string::npos, failure.find("cDownloadManager: download did not finish " + c.fReason)) << failure;
        EXPECT_TRUE(readWholeFile(target) == part);

        const std::string memoryFailure = exceptionText([&] { fManager.StartDownload(&fProgress, c.fUrl); });
        EXPECT_NE(std::string::npos, memoryFailure.find(c.fReason)) << memoryFailure;
    }
}

TEST_F(Downloads, TheFinalUrlIsWhereTheRedirectsEnded)
{
    cLocalHttpServer tlsServer(true);
    tlsServer.addFile("data.bin", fContent);
    const std::string landing = tlsServer.url("/files/data.bin");
    std::string finalUrl;
    // Going from plain http up to https is followed, while the opposite direction is refused in
    // the test of failures.
    EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&fProgress, fServer.url("/redirect?to=" + percentEncode(landing)),
                                                      path("up.bin"), false, &finalUrl));
    EXPECT_EQ(landing, finalUrl);
    EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&fProgress, landing, path("direct.bin"), false, &finalUrl));
    EXPECT_EQ(landing, finalUrl);
}

TEST_F(Downloads, ADroppedConnectionFailsAndResumesLater)
{
    const std::string target = path("dropped.bin");
    const std::string failure = exceptionText(
        [&] { fManager.StartDownload(&fProgress, fServer.url("/drop/data.bin?after=1000000"), target, false); });
    // Code 18 is libcurl's partial file: the connection closed before the declared length had
    // arrived. Without that comparison a cut download would look like a short but complete one.
    EXPECT_NE(std::string::npos, failure.find("did not finish (connection failed (18)")) << failure;
    const std::string partial = readWholeFile(target);
    // The bytes received before the cut stay on disk in full, so the next try can ask for byte
    // 1000000 onwards.
    EXPECT_EQ(1000000u, partial.size());
    EXPECT_TRUE(partial == fContent.substr(0, partial.size()));

    EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&fProgress, fServer.url("/files/data.bin"), target, true));
    EXPECT_TRUE(readWholeFile(target) == fContent);
    EXPECT_EQ("bytes=1000000-", fServer.requestsTo("/files/").back().header("range"));
}

TEST_F(Downloads, ATrickleBelowTheLeastPaceStalls)
{
    // Scaled down from a server that sends 200 bytes every 9 seconds: never silent for long, far
    // below the least pace, 50 seconds for the whole file. A pace above the least one is no stall.
    cScopedEnvironment environment;
    // At 100 bytes per second, about 200 bytes come in the window of 2 seconds, where 2000 are
    // required. The paced file needs about 3 seconds for 60000 bytes at 20000 per second, so it
    // outlasts the window and the rule is really applied to it.
    environment.set("QVR_DOWNLOAD_SLOW_SECONDS", "2");
    environment.set("QVR_DOWNLOAD_SLOW_BYTES_PER_SECOND", "1000");
    fServer.addFile("trickle.bin", fContent.substr(0, 5000));
    fServer.addFile("paced.bin", fContent.substr(0, 60000));
    const std::string trickle = fServer.url("/slow/trickle.bin?rate=100");
    const std::string stalled = "did not finish (connection failed (28): the download stalled: fewer than 1000 bytes "
                                "per second came for 2 seconds (";

    const std::string target = path("trickle.bin");
    const std::string failure = exceptionText([&] { fManager.StartDownload(&fProgress, trickle, target, false); });
    EXPECT_NE(std::string::npos, failure.find(stalled)) << failure;
    // The pace the scripts are given is the one the stall line gives: one measure for both.
    const size_t last = failure.find(" s: ", failure.find("; its last "));
    ASSERT_NE(std::string::npos, last) << failure;
    EXPECT_EQ(std::stoll(failure.substr(last + 4)), fManager.getRecentBytesPerSecond()) << failure;
    // What came is kept, for the next try to resume.
    const std::string part = readWholeFile(target);
    // The start of the file alone would also match an empty part, so this first makes sure that
    // some bytes were kept.
    EXPECT_GT(part.size(), 0u);
    EXPECT_TRUE(part == fContent.substr(0, part.size()));

    const std::string memoryFailure = exceptionText([&] { fManager.StartDownload(&fProgress, trickle); });
    EXPECT_NE(std::string::npos, memoryFailure.find(stalled)) << memoryFailure;

    EXPECT_EQ(md5Of(fContent.substr(0, 60000)),
              fManager.StartDownload(&fProgress, fServer.url("/slow/paced.bin?rate=20000"), path("paced.bin"), false));
}

TEST_F(Downloads, APartThatCannotBeContinuedIsDownloadedAgain)
{
    struct tCase
    {
        const char* fName;
        std::string fPath;
        std::string fPart;
    };
    // In the first case the answer is the whole file, so it must replace the 1000 wrong bytes
    // rather than follow them. In the second the part is 13 bytes too long and asks for byte
    // 3145864. Unlike a part of exactly the file's length, it can't be right, so it is fetched
    // anew and its digest is not the answer.
    const tCase cases[] = {
        {"the server ignores the range", "/ignore-range/data.bin", std::string(1000, 'x')},
        {"the part is longer than the file", "/files/data.bin", fContent + "trailing junk"},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string target = path("restart.bin");
        writeWholeFile(target, c.fPart);
        EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&fProgress, fServer.url(c.fPath), target, true));
        EXPECT_TRUE(readWholeFile(target) == fContent);
    }
}

TEST_F(Downloads, ASlowServerShowsSteadyProgress)
{
    const std::string small = fContent.substr(0, 240000);
    fServer.addFile("small.bin", small);
    const std::string target = path("slow.bin");
    // 240000 bytes at 480000 per second take about half a second, which leaves time for several
    // reports without making the test slow.
    EXPECT_EQ(md5Of(small), fManager.StartDownload(&fProgress, fServer.url("/slow/small.bin?rate=480000"), target, false));

    const std::vector<cRecordingProgress::tReport> reports = fProgress.reports();
    ASSERT_GE(reports.size(), 5u);
    for (size_t i = 1; i < reports.size(); ++i)
    {
        EXPECT_LE(reports[i - 1].fDone, reports[i].fDone);
        EXPECT_LE(reports[i - 1].fFraction, reports[i].fFraction);
        EXPECT_EQ(small.size(), reports[i].fTotal);
    }
    EXPECT_EQ(small.size(), reports.back().fDone);
    EXPECT_FLOAT_EQ(1.0f, reports.back().fFraction);
    // Reports arrive while the bytes trickle in, not only at the end.
    const size_t midway = std::count_if(reports.begin(), reports.end(), [&](const cRecordingProgress::tReport& r) {
        return r.fDone > 0 && r.fDone < small.size() / 2;
    });
    EXPECT_GE(midway, 2u);
}

TEST_F(Downloads, StoppingTheJobStopsTheDownload)
{
    // Job threads are JUCE threads; other callers bring their own stop source.
    class cJuceJob : public juce::Thread
    {
    public:
        explicit cJuceJob(std::function<void()> iWork) : juce::Thread("download job"), fWork(std::move(iWork)) {}
        // Waits without a time limit for run() to end. This has to happen in the derived class,
        // since fWork is destroyed right after this body and the thread may still be running it.
        ~cJuceJob() override { stopThread(-1); }
        void run() override { fWork(); }

    private:
        std::function<void()> fWork;
    };

    // The same transfer is stopped in both ways: by the exit flag of a JUCE thread, and by a stop
    // source on a thread that JUCE did not start.
    for (const bool juceThread : {true, false})
    {
        SCOPED_TRACE(juceThread ? "JUCE job thread" : "thread with a stop source");
        const std::string target = path(juceThread ? "juce.bin" : "plain.bin");
        std::string failure;
        cRecordingProgress progress;
        // Points at an object owned by the worker's own lambda, so it may be used only while that
        // worker is still inside its download.
        Model::cJobStopSource* stopSource = nullptr;
        std::atomic<bool> sourceReady{false};
        auto work = [&] {
            std::unique_ptr<Model::cJobStopSource> source;
            if (!juceThread)
            {
                // The source is made on the worker thread itself. StartDownload is not handed it,
                // so the thread it runs on is what links the two.
                source = std::make_unique<Model::cJobStopSource>();
                stopSource = source.get();
                // Set after the pointer is written. Whoever reads true from this atomic is then
                // sure to see the pointer as well, though the pointer itself is a plain variable.
                sourceReady.store(true);
            }
            failure = exceptionText([&] {
                // The server sends 300000 bytes and then falls silent with the connection open, so
                // the download is in the middle of its wait when the stop comes.
                fManager.StartDownload(&progress, fServer.url("/stall/data.bin?after=300000"), target, false);
            });
        };
        std::unique_ptr<cJuceJob> juceJob;
        std::thread plainJob;
        if (juceThread)
        {
            juceJob = std::make_unique<cJuceJob>(work);
            juceJob->startThread();
        }
        else
        {
            plainJob = std::thread(work);
        }
        // Waits for all 300000 bytes, which makes the size on disk below exact. On the plain
        // thread the source must be ready too, as it is signalled next.
        EXPECT_TRUE(waitFor([&] { return progress.lastDone() >= 300000 && (juceThread || sourceReady.load()); }));
        if (juceThread)
        {
            juceJob->signalThreadShouldExit();
            EXPECT_TRUE(juceJob->waitForThreadToExit(10000));
        }
        else
        {
            if (sourceReady.load())
                stopSource->signalStop();
            // Joining comes before failure is read, since the worker writes it. A std::thread that
            // is still joinable when destroyed would also end the whole program.
            plainJob.join();
        }
        EXPECT_NE(std::string::npos, failure.find("did not finish (the download was stopped)")) << failure;
        // What arrived is on disk, ready to be resumed, and is not the whole file.
        const std::string partial = readWholeFile(target);
        EXPECT_EQ(300000u, partial.size());
        EXPECT_TRUE(partial == fContent.substr(0, partial.size()));
        // The stop belongs to the job and not to the manager: the same manager finishes the file
        // from the test's own thread.
        EXPECT_EQ(md5Of(fContent), fManager.StartDownload(&progress, fServer.url("/files/data.bin"), target, true));
    }
}

TEST_F(Downloads, HashingFiles)
{
    const std::string missing = path("no/such/file.bin");
    const std::string failure = exceptionText([&] { fManager.GetFileHash(missing); });
    EXPECT_EQ("cDownloadManager::GetFileHash: could not create input stream: " + missing, failure);

    writeWholeFile(path("empty.bin"), "");
    EXPECT_EQ(kMd5OfNothing, fManager.GetFileHash(path("empty.bin")));

    writeWholeFile(path("data.bin"), fContent);
    uint64_t before = 0;
    uint32_t speed = 0;
    fManager.getDownloadStats(before, speed);
    // The manager's statistics add up, so the hash is measured as the difference between two
    // readings.
    EXPECT_EQ(md5Of(fContent), fManager.GetFileHash(path("data.bin")));
    uint64_t after = 0;
    fManager.getDownloadStats(after, speed);
    EXPECT_EQ(fContent.size(), after - before);  // hashed bytes count in the statistics
}

TEST_F(Downloads, AMemoryDownloadEndsAtItsLimit)
{
    // Taken from the manager itself, so the sizes, the expected messages and the server's bounds
    // all follow when the limit changes.
    const int64_t limit = cDownloadManager::kMaxMemoryDownloadBytes;
    const std::string words = "the " + std::to_string(limit) + "-byte limit of a download into memory";
    // The servers stop at twice the limit, so a download that does not stop fails here rather than hang.
    const std::string bound = "upto=" + std::to_string(2 * limit + 1);
    // One file of exactly the limit and one a single byte longer mark the border: the limit itself
    // is still allowed.
    fServer.addGeneratedFile("at-limit.bin", uint64_t(limit));
    fServer.addGeneratedFile("past-limit.bin", uint64_t(limit) + 1);
    struct tCase
    {
        const char* fName;
        std::string fPathAndQuery;
        std::string fFailure;  // "" : the whole body arrives
        uint64_t fMostBytesRead;
    };
    // The bodies without end have no length that could be refused in advance, so they are stopped
    // by counting what arrives. Chunked transfer is a case of its own because its bytes reach the
    // client framed in another way.
    const tCase cases[] = {
        {"a body without end", "/endless?" + bound, "(the body went past " + words + ")", uint64_t(limit)},
        {"a chunked body without end", "/endless?chunked=1&" + bound, "(the body went past " + words + ")",
         uint64_t(limit)},
        // Refused before any of its body is read.
        {"a declared length past the limit", "/files/past-limit.bin",
         "(the server declared " + std::to_string(limit + 1) + " bytes, more than " + words + ")", 0},
        {"a body of the limit", "/files/at-limit.bin", "", uint64_t(limit)},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        uint64_t before = 0, after = 0;
        uint32_t speed = 0;
        fManager.getDownloadStats(before, speed);
        std::string md5;
        const std::string failure =
            exceptionText([&] { md5 = fManager.StartDownload(&fProgress, fServer.url(c.fPathAndQuery)).second; });
        fManager.getDownloadStats(after, speed);
        // Bytes past the limit are not counted, so even an endless body adds at most the limit.
        // For the length refused in advance the most is 0: not one byte of the body was counted.
        EXPECT_LE(after - before, c.fMostBytesRead);
        if (c.fFailure.empty())
        {
            EXPECT_EQ("(nothing thrown)", failure);
            EXPECT_EQ(md5Of(cLocalHttpServer::generatedContent(0, uint64_t(limit))), md5);
        }
        else
            EXPECT_NE(std::string::npos, failure.find("cDownloadManager: download did not finish " + c.fFailure))
                << failure;
    }
}

TEST_F(Downloads, AFileDownloadTakesNoMoreThanTheFreeSpace)
{
    // That is 3145728 bytes against the 3145851 of fContent, so the file is too large by a narrow
    // margin.
    const uint64_t free = 3 * kMiB;  // fContent is 123 bytes longer
    cScopedEnvironment environment;
    environment.set("QVR_FREE_SPACE_LIMIT", std::to_string(free));
    const std::string words = "the " + std::to_string(free) + " bytes free at " + fFolder;
    const std::string bound = "upto=" + std::to_string(64 * kMiB);
    struct tCase
    {
        const char* fName;
        std::string fPathAndQuery;
        uint64_t fPartOnDisk;
        std::string fFailure;   // "" : the whole body arrives
        std::string fExpected;  // what the file holds afterwards (or begins with, after a failure)
    };
    // The limit is set against what is still to come, not against the whole file: with 1048576
    // bytes on disk, the remaining 2097275 fit into 3145728. In the last case the server would
    // send up to 64 MiB, but the body ends at the declared 1000 bytes.
    const tCase cases[] = {
        {"a body without end", "/endless?" + bound, 0, "the body went past " + words, ""},
        {"a chunked body without end", "/endless?chunked=1&" + bound, 0, "the body went past " + words, ""},
        {"a declared length past the free space", "/files/data.bin", 0,
         "the server declared " + std::to_string(fContent.size()) + " bytes, more than " + words, ""},
        {"the rest of a part on disk fits", "/files/data.bin", kMiB, "", fContent},
        {"a body without end that declares a length ends there", "/endless?declare=1000&" + bound, 0, "",
         cLocalHttpServer::generatedContent(0, 1000)},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        const std::string target = path("free.bin");
        // The file is written even for a part of 0 bytes, which also removes what the previous
        // case left at the same path.
        writeWholeFile(target, fContent.substr(0, c.fPartOnDisk));
        std::string md5;
        const std::string failure = exceptionText(
            [&] { md5 = fManager.StartDownload(&fProgress, fServer.url(c.fPathAndQuery), target, c.fPartOnDisk > 0); });
        const std::string onDisk = readWholeFile(target);
        if (c.fFailure.empty())
        {
            EXPECT_EQ("(nothing thrown)", failure);
            EXPECT_EQ(md5Of(c.fExpected), md5);
            EXPECT_TRUE(onDisk == c.fExpected);
            continue;
        }
        EXPECT_NE(std::string::npos, failure.find("download: No space left for it: " + c.fFailure)) << failure;
        // What reached the disk fits the free space and is the start of the body, nothing else.
        EXPECT_LE(onDisk.size(), free);
        // Works for a file of any length, even an empty one: the expected bytes are generated to
        // the length found on disk.
        EXPECT_TRUE(onDisk == cLocalHttpServer::generatedContent(0, onDisk.size()));
    }
}

// The stream itself: the ring, abort and output failures.
class DownloadStream : public Downloads
{
};

TEST_F(DownloadStream, ABodyLargerThanTheRingArrivesWhole)
{
    const std::string big = cLocalHttpServer::generatedContent(3, 8 * kMiB + 17);
    fServer.addFile("big.bin", big);
    auto memory = std::make_shared<juce::MemoryOutputStream>();
    // The transfer starts with the stream and runs on a thread of its own, so data can gather in
    // the ring before the first read.
    std::unique_ptr<cDownloaderInputStreamCurl> stream =
        createMemoryDownloadStream(&fProgress, fServer.url("/files/big.bin"), memory, &fManager);
    // Let the transfer run into a full ring before reading starts. The first progress report may
    // never come while the writer waits on a full ring, so this only gives the transfer time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::string received;
    // An odd size, so that reads do not line up with blocks of a power of two and some have to
    // cross the point where the ring wraps.
    std::vector<char> buffer(7777);
    for (int got; (got = stream->read(buffer.data(), static_cast<int>(buffer.size()))) > 0;)
        received.append(buffer.data(), static_cast<size_t>(got));
    EXPECT_EQ(big.size(), received.size());
    EXPECT_TRUE(received == big);
    // The body goes two ways, to the output and to the reader, and each of them must get all of
    // it.
    EXPECT_EQ(big.size(), memory->getDataSize());
    EXPECT_EQ(static_cast<juce::int64>(big.size()), stream->getPosition());
    EXPECT_EQ(static_cast<juce::int64>(big.size()), stream->getTotalLength());
    EXPECT_TRUE(stream->isExhausted());
    EXPECT_EQ(eDownloadOutcome_complete, stream->getOutcome());
}

TEST_F(DownloadStream, AReaderBehindIsNoStall)
{
    // The least pace over the window is more than the whole body: had the time the transfer waits
    // for a reader that holds off counted against the server, it would have stalled.
    cScopedEnvironment environment;
    // 2 seconds at 2000000 bytes per second ask for 4000000 bytes, more than the 3145851 there
    // are. The 3 seconds of sleep below are longer than the window, so a clock that kept running
    // while the ring was full would report a stall.
    environment.set("QVR_DOWNLOAD_SLOW_SECONDS", "2");
    environment.set("QVR_DOWNLOAD_SLOW_BYTES_PER_SECOND", "2000000");
    auto memory = std::make_shared<juce::MemoryOutputStream>();
    std::unique_ptr<cDownloaderInputStreamCurl> stream =
        createMemoryDownloadStream(&fProgress, fServer.url("/files/data.bin"), memory, &fManager);
    // The reader is late by more than the window; the transfer meanwhile waits on the full ring.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string received;
    std::vector<char> buffer(65536);
    for (int got; (got = stream->read(buffer.data(), static_cast<int>(buffer.size()))) > 0;)
        received.append(buffer.data(), static_cast<size_t>(got));
    EXPECT_EQ(eDownloadOutcome_complete, stream->getOutcome()) << stream->describeFailure();
    EXPECT_TRUE(received == fContent);
}

TEST_F(DownloadStream, AbortEndsReadsAndTheTransfer)
{
    auto memory = std::make_shared<juce::MemoryOutputStream>();
    std::unique_ptr<cDownloaderInputStreamCurl> stream =
        createMemoryDownloadStream(&fProgress, fServer.url("/stall/data.bin?after=200000"), memory, &fManager);
    std::atomic<uint64_t> received{0};
    // Starts at 1, which no finished loop can store, so the 0 checked later must come from the
    // read that ended the loop.
    std::atomic<int> lastRead{1};
    std::thread reader([&] {
        std::vector<char> buffer(65536);
        int got = 0;
        while ((got = stream->read(buffer.data(), static_cast<int>(buffer.size()))) > 0)
            received += static_cast<uint64_t>(got);
        lastRead.store(got);
    });
    // Once all 200000 bytes are taken the server sends no more, so the reader is in, or about to
    // enter, a read that has nothing to return. That is the read the abort has to wake.
    ASSERT_TRUE(waitFor([&] { return received.load() == 200000; }));
    // The result tells whether the stream was aborted already: false for this first call, true for
    // the second one below.
    EXPECT_FALSE(stream->abort());
    // The reader must be done before the stream is reset, as it calls read on that same object.
    reader.join();
    EXPECT_EQ(0, lastRead.load());
    EXPECT_TRUE(stream->abort());  // stays aborted
    char byte = 0;
    EXPECT_EQ(0, stream->read(&byte, 1));
    EXPECT_EQ(eDownloadOutcome_aborted, stream->getOutcome());
    stream.reset();  // the stalled transfer ends at libcurl's next progress call
}

TEST_F(DownloadStream, AFailingOutputIsAWriteError)
{
    auto output = std::make_shared<cFailingOutput>(100000);
    std::unique_ptr<cDownloaderInputStreamCurl> stream =
        createFileDownloadStream(&fProgress, fServer.url("/files/data.bin"), output, &fManager, nullptr);
    // The failed write happens on the transfer's side. The reader learns of it here, where hashing
    // throws instead of returning the digest of a body cut short.
    EXPECT_EQ("write error - disk full?", exceptionText([&] { hashStreamMD5(*stream); }));
    EXPECT_TRUE(stream->hasWriteError());
    EXPECT_EQ(eDownloadOutcome_writeError, stream->getOutcome());
}

TEST_F(DownloadStream, DestroyingAStreamMidTransferEndsIt)
{
    // At 100000 bytes per second the file would take over 30 seconds, so the transfer is far from
    // its end when the stream is destroyed.
    std::unique_ptr<cDownloaderInputStreamCurl> stream = createMemoryDownloadStream(
        &fProgress, fServer.url("/slow/data.bin?rate=100000"), std::make_shared<juce::MemoryOutputStream>(), &fManager);
    char buffer[1000];
    // A first read that returns bytes proves that the transfer is running. Without it the stream
    // might be destroyed before the connection was even made.
    EXPECT_GT(stream->read(buffer, sizeof(buffer)), 0);
    // The capture starts just before the stream is destroyed, so it holds what the shutdown logs.
    cCapturedLog log;
    stream.reset();
    EXPECT_FALSE(log.contains("Failed to cleanly stop"));
}

namespace
{
    // Random bytes delivered in reads of random sizes, as a transfer's ring hands out what it holds.
    class cRaggedStream : public iTavrinInputStream
    {
    public:
        cRaggedStream(std::string iBytes, uint32_t iSeed) : fBytes(std::move(iBytes)), fRandom(iSeed) {}
        juce::int64 getTotalLength() override { return static_cast<juce::int64>(fBytes.size()); }
        bool isExhausted() override { return fPosition == fBytes.size(); }
        juce::int64 getPosition() override { return static_cast<juce::int64>(fPosition); }
        bool setPosition(juce::int64) override { return false; }
        int read(void* oBuffer, int iMaxBytes) override
        {
            // About one read in four offers 1 to 100 bytes and the others 1 to 200000, so both
            // tiny pieces and requests filled in one go occur.
            const size_t ceiling = fRandom() % 4 == 0 ? 1 + fRandom() % 100 : 1 + fRandom() % 200000;
            // The smallest of the caller's room, the random size and what is left. At the end of
            // the bytes the last is 0, so read returns 0 and the hash stops. Before the end, a
            // request for at least one byte gets at least one, so a short read can't be mistaken
            // for the end.
            const size_t count = std::min({static_cast<size_t>(iMaxBytes), ceiling, fBytes.size() - fPosition});
            std::memcpy(oBuffer, fBytes.data() + fPosition, count);
            fPosition += count;
            return static_cast<int>(count);
        }
        bool abort() override { return false; }
        bool hasWriteError() override { return false; }

    private:
        std::string fBytes;
        size_t fPosition = 0;
        std::mt19937 fRandom;
    };
}

// The hash fills each block whole from reads of any size; the digest is the one of the bytes.
TEST(StreamHashing, RaggedReadsOfRandomContentHashAsTheWholeBytes)
{
    // A fixed seed gives the same bytes and read sizes in each run, so a failure can be repeated.
    std::mt19937 random(20261216);
    // Sizes just below, at and just above 65536 test the border between one block and two, and 0
    // tests a stream that ends at its first read.
    for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(3 * 65536 + 17),
                        size_t(9 * 1024 * 1024 + 5)})
    {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        cRaggedStream stream(bytes, static_cast<uint32_t>(random()));
        EXPECT_EQ(hashStreamMD5(stream), md5Of(bytes));
    }
}

// The digest of a download is that of its bytes however they come: random content over the wire,
// whole or after a part on disk whose size falls on either side of the hash blocks and the ring.
TEST_F(Downloads, RandomContentHashesAsItsBytesWholeOrResumed)
{
    std::mt19937 random(5656);
    std::string content(9 * kMiB + 77, '\0');
    for (char& byte : content)
        byte = static_cast<char>(random());
    fServer.addFile("random.bin", content);
    const std::string url = fServer.url("/files/random.bin");
    const std::string expected = md5Of(content);
    EXPECT_EQ(expected, fManager.StartDownload(&fProgress, url).second);
    EXPECT_EQ(expected, fManager.StartDownload(&fProgress, url, "", false));

    const std::string target = path("random.bin");
    // Each size is a different split between the bytes read back from disk and those from the
    // wire. The last leaves a single byte to fetch: of 9437261 bytes, 9437260 are on disk.
    for (const size_t onDisk : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(kMiB - 1),
                                size_t(kMiB + 1), size_t(8 * kMiB + 3), content.size() - 1})
    {
        SCOPED_TRACE(onDisk);
        // Each round leaves the finished file behind, so it is removed first. Without this the
        // round with 0 bytes would find a complete file instead of none.
        std::filesystem::remove(target);
        if (onDisk > 0)
            writeWholeFile(target, content.substr(0, onDisk));
        EXPECT_EQ(expected, fManager.StartDownload(&fProgress, url, target, onDisk > 0));
        EXPECT_TRUE(readWholeFile(target) == content);
        if (onDisk > 0)
        {
            EXPECT_EQ("bytes=" + std::to_string(onDisk) + "-",
                      fServer.requestsTo("/files/random.bin").back().header("range"));
        }
    }
    // The last round left the complete file, so hashing it from disk must give the same digest as
    // every way of downloading it.
    EXPECT_EQ(expected, fManager.GetFileHash(target));
}
