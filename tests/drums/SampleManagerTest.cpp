// The sample manager: the scan of sample files, the cached views, the job ring under overload, the
// loader's order (priority, then disk order continuing from its last job), stopping, failing jobs,
// and TQAC streaming while the loader lags behind the reading thread.

#include "TestSupport.h"
#include "drums/DrumsTestSupport.h"
#include "drums/WavBytes.h"
#include "platform/audio/drums/RawSample.h"
#include "platform/audio/drums/SampleManager.h"
#include "platform/audio/drums/TQACSample.h"
#include "platform/audio/drums/WavReader.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"

#include <chrono>
#include <filesystem>
#include <thread>

using namespace DrumsTest;
using namespace std::chrono_literals;

namespace
{
    // Points the scanner at one folder whatever resource it asks for. The exclusions are returned
    // by reference and therefore live in a member; they are empty unless a test fills them.
    class cScanService : public iResourceScanService
    {
    public:
        explicit cScanService(std::string iFolder) : fFolder(std::move(iFolder)) {}
        std::wstring getResourcePath(const char*, const char*) override { return utf8ToWide(fFolder); }
        const std::vector<std::wstring>& getScanExclusions(const char*) override { return fExclusions; }
        std::string fFolder;
        std::vector<std::wstring> fExclusions;
    };

    // Records the jobs the loader serves (as "key:first"); can throw or take its time.
    class cCountingSupplier : public cRecordingSupplier
    {
    public:
        explicit cCountingSupplier(std::string iName) : cRecordingSupplier(std::move(iName), 1000) {}
        // Returns the new progress in clusters, capped at the job's size; a smaller result makes
        // the loader call again with it. The default fStep finishes a job in its first call.
        int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t iProgress) override
        {
            if (fDelay.count() > 0)
                std::this_thread::sleep_for(fDelay);
            {
                // The sleep comes before the lock, so a slow job does not hold up served() on the
                // test's thread.
                std::lock_guard<std::mutex> hold(fLock);
                fServed.push_back(std::to_string(iJob.fLocationKey) + ":" + std::to_string(iJob.fFirstCluster));
            }
            // Counted after the entry is listed and before the throw, so a failing job counts as a
            // call too.
            ++fCalls;
            if (fThrow)
                THROW(std::runtime_error("cluster read failed"));
            return std::min(iJob.fNumClusters, iProgress + fStep);
        }
        std::vector<std::string> served()
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fServed;
        }

        std::mutex fLock;
        std::vector<std::string> fServed;
        // Hides the call list of the same name in the base class, which the inherited methods
        // still fill. It is atomic because tests poll it while the loader runs.
        std::atomic<int> fCalls{0};
        // These settings are plain fields read on the loader's thread, so set them while no job of
        // this supplier is waiting or running.
        int32_t fStep = INT32_MAX;
        bool fThrow = false;
        std::chrono::microseconds fDelay{0};
    };

    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero. The long default matters just for a hang, as success returns within about a
    // millisecond.
    bool waitFor(const std::function<bool()>& iCondition, std::chrono::milliseconds iLimit = 60s)
    {
        const auto end = std::chrono::steady_clock::now() + iLimit;
        while (!iCondition())
        {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The values are interleaved: {5, 6, 7, 8} with 2 channels puts 5 and 7 on the left, 6 and 8
    // on the right.
    std::string wavFile(std::initializer_list<int16_t> iValues, uint16_t iChannels = 1)
    {
        cFormat format;
        format.fChannels = iChannels;
        tBytes samples;
        for (int16_t v : iValues)
            put16(samples, static_cast<uint16_t>(v));
        const tBytes bytes = riff({fmtChunk(format), dataChunk(samples)});
        return std::string(bytes.begin(), bytes.end());
    }
}

TEST(SampleManager, ScanRegistersSampleFilesFirstFoundWins)
{
    // Starts without results of earlier scans in this process; the call at the end does the same
    // for the tests that follow.
    clearResourceScanCache();
    const std::string folder = QVR::Test::makeTempDir() + "/domain/";
    const cTQACFixture tqac(3 * 2048, false);
    const std::string tqacBytes(tqac.fBytes.begin(), tqac.fBytes.end());
    // Kick exists in both folders and formats, so the type of the registered sample tells which
    // file won.
    QVR::Test::writeWholeFile(folder + "A/Kick.wav", wavFile({1000, -1000}));
    QVR::Test::writeWholeFile(folder + "B/Kick.tqac", tqacBytes);
    // The upper-case extension must be recognised. Snare.wave is mono and would claim the same
    // name, so the stereo check below shows which of the two was taken.
    QVR::Test::writeWholeFile(folder + "B/Snare.WAV", wavFile({5, 6, 7, 8}, 2));
    QVR::Test::writeWholeFile(folder + "B/Snare.wave", wavFile({1}));
    QVR::Test::writeWholeFile(folder + "B/Hat.TQAC", tqacBytes);
    // The companion holds the start of the same file. It must attach to Hat and not count as a
    // sample of its own.
    QVR::Test::writeWholeFile(folder + "B/Hat.pre", tqacBytes.substr(0, 3000));
    QVR::Test::writeWholeFile(folder + "B/Ride.tqac", tqacBytes);
    // Neither a foreign extension nor a missing one may add to the count of 4.
    QVR::Test::writeWholeFile(folder + "B/notes.txt", "x");
    QVR::Test::writeWholeFile(folder + "B/noext", "x");

    auto manager = std::make_shared<scAESampleManager>();
    cScanService service(folder);
    cScanForResources scanner;
    scanner.addAction(manager->GetScanAction(), nullptr);
    scanner.scan(service, "drums", true);

    EXPECT_EQ(manager->getNumSamples(), 4u) << "Kick, Snare, Hat and Ride";
    auto* kick = dynamic_cast<cAERawSample*>(manager->FindSample("Kick"));
    ASSERT_NE(kick, nullptr) << "the WAV file in A was found first";
    // 16-bit values are scaled by 1/32768, a power of two, so the floats are exact and can be
    // compared for equality.
    EXPECT_EQ(*kick->getLeft(), (std::vector<float>{1000 / 32768.0f, -1000 / 32768.0f}));
    auto* snare = dynamic_cast<cAERawSample*>(manager->FindSample("Snare"));
    ASSERT_NE(snare, nullptr);
    EXPECT_FALSE(snare->IsMono());
    EXPECT_EQ(*snare->getRight(), (std::vector<float>{6 / 32768.0f, 8 / 32768.0f}));
    EXPECT_EQ(manager->FindSample("snare"), nullptr) << "names are compared exactly";

    auto* hat = dynamic_cast<cAETQACSample*>(manager->FindSample("Hat"));
    ASSERT_NE(hat, nullptr);
    EXPECT_FALSE(hat->hasReader()) << "TQAC files are only registered";
    EXPECT_TRUE(hat->getEntry().hasPre());
    EXPECT_EQ(hat->getEntry().fPreRef.getName(), L"Hat.pre");
    // Plain files are at location 0: the key is the folder's hash alone.
    const uint64_t folderKey = static_cast<uint64_t>(static_cast<uint32_t>(hashWideString(widenString("B/")))) << 32;
    // The folder's hash fills the upper 32 bits and the location the lower ones. Hat and its
    // companion share the folder and location 0, hence one key.
    EXPECT_EQ(hat->getEntry().fLocationKey, folderKey);
    EXPECT_EQ(hat->getEntry().fPreLocationKey, folderKey);
    auto* ride = dynamic_cast<cAETQACSample*>(manager->FindSample("Ride"));
    ASSERT_NE(ride, nullptr);
    EXPECT_FALSE(ride->getEntry().hasPre());

    // Streaming through the started loader reads the file from the folder.
    manager->Start();
    // The use is taken before the request and kept while reading, since the loader unloads a
    // sample once its uses are given back.
    hat->AddUse(1);
    hat->RequestData(1, 0, -1);
    // The count of -1 asked for everything from position 0, so all three clusters must become
    // ready.
    ASSERT_TRUE(waitFor([&] { return manager->IsIdle() && hat->IsDataReady(0, 3 * 2048); }));
    std::vector<float> left(64), right(64);
    // Starts at the second cluster, so a reader that ignored the position would return the wrong
    // frames.
    EXPECT_EQ(hat->ReadStereo(2048, 64, left.data(), right.data()), 64);
    EXPECT_EQ(left, std::vector<float>(tqac.fLeft.begin() + 2048, tqac.fLeft.begin() + 2048 + 64));
    EXPECT_TRUE(manager->Stop());

    // A WAV file that cannot be read is logged with its path and the reader's text and skipped;
    // the rest of the scan goes on.
    QVR::Test::writeWholeFile(folder + "C/Broken.wav", std::string("RIFF\x04\x00\x00\x00WAVE", 12));
    // The length 12 is passed for the string above because its zero bytes would otherwise end it
    // early. A new manager holds no names yet, so the Hat found below comes from this scan.
    scAESampleManager other;
    cScanForResources second;
    second.addAction(other.GetScanAction(), nullptr);
    {
        QVR::Test::cCapturedLog log;
        EXPECT_NO_THROW(second.scan(service, "drums", true));
        EXPECT_TRUE(log.contains("Skipping sample file C/Broken.wav: Invalid WAV file (missing format chunk)"))
            << log.text();
    }
    EXPECT_EQ(other.FindSample("Broken"), nullptr);
    EXPECT_NE(other.FindSample("Hat"), nullptr);
    clearResourceScanCache();
}

TEST(SampleManager, ArchiveOffsetsMakeTheLocationKey)
{
    auto catalog = std::make_shared<cMemoryCatalog>();
    const cTQACFixture tqac(2048, true);
    // The offsets are made up; the catalog merely reports them, and the key is computed from what
    // it reports.
    catalog->add(L"Tom.tqac", tqac.fBytes, 0x12345678);
    catalog->add(L"Tom.pre", tqac.prefix(1000), 0x400);
    scAESampleManager manager;
    // The TQAC file alone is announced. The companion is taken from the same catalog by its name.
    manager.onResourceFound("Kit/", "Tom.tqac", cResourceRef(catalog, 0));
    auto* tom = dynamic_cast<cAETQACSample*>(manager.FindSample("Tom"));
    ASSERT_NE(tom, nullptr);
    const uint64_t folder = static_cast<uint64_t>(static_cast<uint32_t>(hashWideString(widenString("Kit/")))) << 32;
    // The offset counts in units of 1024 bytes: 0x12345678 >> 10 is 0x48D15, and the companion's
    // 0x400 becomes 1. Sorting by key thus groups a folder and follows the archive within it.
    EXPECT_EQ(tom->getEntry().fLocationKey, folder | (0x12345678 >> 10));
    EXPECT_EQ(tom->getEntry().fPreLocationKey, folder | 1);
    // An offset of 39 bits still fits: shifted by 10 it leaves 29 bits, which do not reach into
    // the folder's hash.
    EXPECT_EQ(makeSampleLocationKey("Kit/", 0x7FFFFFFFFFLL), folder | 0x1FFFFFFF);
}

TEST(SampleManager, ViewsAreMadeOnceForTheirParameters)
{
    scAESampleManager manager;
    auto left = std::make_shared<std::vector<float>>(5000, 0.25f);
    ASSERT_TRUE(manager.registerSample("Src", std::make_unique<cAERawSample>(44100.0f, left, left)));
    // A name that is taken refuses the new sample, and the first one stays.
    EXPECT_FALSE(manager.registerSample("Src", std::make_unique<cAERawSample>(44100.0f, left, left)));
    iAESampleDataSupplier* source = manager.FindSample("Src");
    ASSERT_NE(source, nullptr);

    iAESampleDataSupplier* loop = manager.GetLoopedSample(source, 1000, 3000);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(manager.GetLoopedSample(source, 1000, 3000), loop);
    EXPECT_NE(manager.GetLoopedSample(source, 1000, 3001), loop);
    // A raw sample is named by its address; views are named after their sources' names.
    EXPECT_EQ(manager.FindSample(source->GetName() + "|1000..3000"), loop);
    EXPECT_EQ(manager.GetLoopedSample(source, 3000, 3000), nullptr) << "an empty loop";
    EXPECT_EQ(manager.GetLoopedSample(nullptr, 0, 10), nullptr);

    iAESampleDataSupplier* splice = manager.GetSplicedSample(source, 2000, loop, 1500);
    ASSERT_NE(splice, nullptr);
    // The name leaves out both positions, so it cannot tell two splices of the same pair apart;
    // the manager must compare the positions as well.
    EXPECT_EQ(splice->GetName(), source->GetName() + "->" + loop->GetName());
    EXPECT_EQ(manager.GetSplicedSample(source, 2000, loop, 1500), splice);
    iAESampleDataSupplier* elsewhere = manager.GetSplicedSample(source, 2500, loop, 1200);
    EXPECT_NE(elsewhere, splice) << "another jump between the same samples is another view";
    // The view plays 2500 frames of the source, then the loop from its frame 1200 to its end.
    EXPECT_EQ(elsewhere->GetNumFrames(), 2500 + loop->GetNumFrames() - 1200);
    // The source, two loops and two splices. The refused sample and the failed loops left no
    // entry.
    EXPECT_EQ(manager.getNumSamples(), 5u);
}

TEST(SampleManager, OverloadedJobRingWaitsForTheLoader)
{
    cInfoTrace trace;
    QVR::Test::cCapturedLog log;
    scAESampleManager manager;
    cCountingSupplier supplier("Counted");
    manager.Start();
    // 4464 more than the ring's 65536 places, so a single push cannot fit at once.
    constexpr int32_t kJobs = 70000;
    std::vector<cAESampleJob> jobs(kJobs);
    // The job's fields are priority, location key, supplier, first cluster and number of clusters.
    // The first cluster differs for each job, because equal jobs are served once and would spoil
    // the count.
    for (int32_t i = 0; i < kJobs; ++i)
        jobs[static_cast<size_t>(i)] = cAESampleJob{2, static_cast<uint64_t>(i % 7), &supplier, i, 1};
    std::thread audio([&] { EXPECT_TRUE(manager.PushJobs(kJobs, jobs.data())); });
    audio.join();
    // The count below relies on IsIdle staying false until the last job has returned, not just
    // until the ring is empty.
    ASSERT_TRUE(waitFor([&] { return manager.IsIdle(); }));
    EXPECT_EQ(supplier.fCalls.load(), kJobs) << "every job reached ProcessLoadJob before the manager went idle";
    const std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    bool found = false;
    for (const std::string& line : lines)
        found = found || line.find("Warning! Sample manager job queue overloaded (causing a wait). Pushed 65536 out "
                                   "of 70000.") != std::string::npos;
    EXPECT_TRUE(found) << log.text();
    EXPECT_TRUE(manager.Stop());
}

TEST(SampleManager, LoaderServesByPriorityThenInDiskOrderFromItsLastJob)
{
    scAESampleManager manager;
    cCountingSupplier supplier("Ordered");
    auto job = [&](int32_t iPriority, uint64_t iKey, int32_t iCount = 1) {
        return cAESampleJob{iPriority, iKey, &supplier, 0, iCount};
    };
    const cAESampleJob jobs[] = {job(3, 5), job(3, 1), job(3, 3), job(1, 9), job(2, 2), job(4, 0),
                                 job(3, 3)};  // the last one equals an earlier one and is served once
    // Pushed before Start, so the loader finds all seven together. With a running loader the order
    // would depend on how many had arrived when it chose.
    ASSERT_TRUE(manager.PushJobs(7, jobs));
    EXPECT_FALSE(manager.IsIdle()) << "jobs wait in the ring";
    manager.Start();
    ASSERT_TRUE(waitFor([&] { return manager.IsIdle(); }));
    // After key 9 the sweep of priority 2 wraps to key 2; priority 3 goes on from 2 upwards, then wraps.
    EXPECT_EQ(supplier.served(), (std::vector<std::string>{"9:0", "2:0", "3:0", "5:0", "1:0", "0:0"}));

    // A job of several clusters is served in parts; the loader keeps to it while nothing arrives.
    supplier.fStep = 2;
    // Cleared without the lock, which works because the idle manager is not calling the supplier.
    supplier.fServed.clear();
    const cAESampleJob longer = job(2, 4, 5);
    manager.PushJobs(1, &longer);
    ASSERT_TRUE(waitFor([&] { return manager.IsIdle(); }));
    // Progress goes 2, 4, 5, so five clusters take three calls. Each shows first cluster 0, as the
    // job itself is passed unchanged and the progress separately.
    EXPECT_EQ(supplier.served(), (std::vector<std::string>{"4:0", "4:0", "4:0"}));
    EXPECT_TRUE(manager.Stop());
}

TEST(SampleManager, InvalidPrioritiesAreRefused)
{
    cInfoTrace trace;
    QVR::Test::cCapturedLog log;
    scAESampleManager manager;
    cCountingSupplier supplier("Refused");
    // The values just outside the range 1 to 4, and its upper end.
    const cAESampleJob zero{0, 0, &supplier, 0, 1}, five{5, 0, &supplier, 0, 1}, good{4, 0, &supplier, 0, 1};
    EXPECT_FALSE(manager.PushJobs(1, &zero));
    // The good job comes first, so checking and queueing one by one would leave it in the ring.
    // The whole push must be checked before anything is queued.
    const cAESampleJob mixed[] = {good, five};
    EXPECT_FALSE(manager.PushJobs(2, mixed));
    // Asked before Start, when no loader could have emptied the ring.
    EXPECT_TRUE(manager.IsIdle()) << "nothing was queued";
    EXPECT_TRUE(log.contains("job with invalid priority 5 refused"));
    manager.Start();
    EXPECT_TRUE(manager.PushJobs(1, &good));
    ASSERT_TRUE(waitFor([&] { return manager.IsIdle(); }));
    EXPECT_EQ(supplier.fCalls.load(), 1);
}

TEST(SampleManager, StopEndsTheLoaderAndRefusesLaterWork)
{
    scAESampleManager manager;
    EXPECT_FALSE(manager.Stop()) << "never started";
    cCountingSupplier supplier("Slow");
    supplier.fDelay = 20ms;  // the 500 jobs would take 10 s without the stop
    std::vector<cAESampleJob> jobs;
    for (int32_t i = 0; i < 500; ++i)
        jobs.push_back(cAESampleJob{3, 0, &supplier, i, 1});
    manager.PushJobs(static_cast<int32_t>(jobs.size()), jobs.data());
    manager.Start();
    // Waits for the first job so that the stop falls into running work, not before it.
    ASSERT_TRUE(waitFor([&] { return supplier.fCalls.load() > 0; }));
    EXPECT_TRUE(manager.Stop());
    EXPECT_LT(supplier.fCalls.load(), 500) << "the loader notices the stop after its job";
    // The same job was accepted before, so the refusal comes from the stop alone.
    EXPECT_FALSE(manager.PushJobs(1, jobs.data()));
    int32_t generation = -1;
    EXPECT_FALSE(manager.ScheduleUnload(&supplier, &generation));
    EXPECT_FALSE(manager.Stop()) << "already stopped";

    manager.Start();
    EXPECT_FALSE(manager.PushJobs(1, jobs.data())) << "a stopped manager stays stopped";
}

TEST(SampleManager, AFullRingWithoutALoaderDoesNotWaitForEver)
{
    cInfoTrace trace;
    QVR::Test::cCapturedLog log;
    scAESampleManager manager;
    cCountingSupplier supplier("Waiting");
    std::vector<cAESampleJob> jobs;
    // Ten more than fit, with no loader to make room; waiting for a free place would never end.
    for (int32_t i = 0; i < scAESampleManager::kRingCapacity + 10; ++i)
        jobs.push_back(cAESampleJob{4, 0, &supplier, i, 1});
    // False does not mean that nothing was queued here: the first 65536 jobs stay in the ring. A
    // push with an invalid priority, in contrast, queues none.
    EXPECT_FALSE(manager.PushJobs(static_cast<int32_t>(jobs.size()), jobs.data())) << "never started: no wait";
    EXPECT_TRUE(log.contains("Pushed 65536 out of 65546."));
    manager.Start();
    ASSERT_TRUE(waitFor([&] { return manager.IsIdle(); }));
    EXPECT_EQ(supplier.fCalls.load(), scAESampleManager::kRingCapacity) << "what was queued is served once it starts";
    // A null supplier is refused, and the null generation pointer is then not written to.
    EXPECT_FALSE(manager.ScheduleUnload(nullptr, nullptr));
}

TEST(SampleManager, AFailingJobIsLoggedAndDropped)
{
    cInfoTrace trace;
    QVR::Test::cCapturedLog log;
    scAESampleManager manager;
    cCountingSupplier supplier("Failing");
    supplier.fThrow = true;
    manager.Start();
    // First cluster 3 and 4 clusters, which the log line shows as "3:4" after the supplier's name.
    const cAESampleJob job{2, 0, &supplier, 3, 4};
    manager.PushJobs(1, &job);
    // The call is counted before it throws, so the count alone could be seen before the warning is
    // logged. Idle means that the loader has dealt with the exception.
    ASSERT_TRUE(waitFor([&] { return supplier.fCalls.load() == 1 && manager.IsIdle(); }));
    EXPECT_TRUE(log.contains("Warning! Exception caught when executing load job Failing 3:4 (removing job)"))
        << log.text();
    // Gives the loader time for a second try; a job left in its list would raise the count.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(supplier.fCalls.load(), 1) << "the job is gone";
}

TEST(SampleManager, StreamsWhileTheLoaderLagsBehindTheReader)
{
    cInfoTrace trace;
    QVR::Test::cCapturedLog log;
    auto catalog = std::make_shared<cMemoryCatalog>();
    // Every positional read of the loader (and of an underrunning reader) takes 3 ms.
    catalog->setDelay(3ms);
    // Lengths of 49152, 49452 and 49752 frames: the first fills its 24 clusters, the others end
    // within a 25th. The middle file is mono, so both decoding paths run.
    std::vector<cTQACFixture> files;
    for (int i = 0; i < 3; ++i)
        files.emplace_back(24 * 2048 + 300 * i, i == 1);
    auto manager = scAESampleManager::Create();
    // onResourceFound is called through the concrete class, while the rest of the test keeps to
    // the interface.
    auto* owner = static_cast<scAESampleManager*>(manager.get());
    for (int i = 0; i < 3; ++i)
    {
        const std::string name = "Voice" + std::to_string(i);
        // Offsets 1 MB apart give the voices rising location keys, so jobs of equal priority have
        // a disk order between files.
        catalog->add(utf8ToWide(name + ".tqac"), files[static_cast<size_t>(i)].fBytes, (i + 1) << 20);
        owner->onResourceFound("Kit/", name + ".tqac", cResourceRef(catalog, i));
    }
    manager->Start();

    // Three voices start: the first clusters urgently, the rest as lookahead, then they play in
    // 64-frame batches, all on this thread (the audio thread), without waiting for the loader.
    std::vector<iAESampleDataSupplier*> voices;
    for (int i = 0; i < 3; ++i)
    {
        iAESampleDataSupplier* voice = manager->FindSample("Voice" + std::to_string(i));
        ASSERT_NE(voice, nullptr);
        voice->AddUse(1);
        // The two requests overlap: the first cluster at priority 1 is served before lookahead of
        // any voice, and -1 then asks for the whole sample.
        EXPECT_TRUE(voice->RequestData(1, 0, 2048));
        EXPECT_TRUE(voice->RequestData(3, 0, -1));
        voices.push_back(voice);
    }
    // Playing starts once each voice has its first cluster; the later ones may still be missing,
    // which is what provokes the underruns.
    ASSERT_TRUE(waitFor([&] {
        for (iAESampleDataSupplier* v : voices)
            if (!v->IsDataReady(0, 2048))
                return false;
        return true;
    }));
    std::vector<int32_t> positions(3, 0);
    std::vector<std::vector<float>> left(3), right(3);
    bool playing = true;
    while (playing)
    {
        playing = false;
        for (size_t v = 0; v < 3; ++v)
        {
            const int32_t frames = voices[v]->GetNumFrames();
            if (positions[v] >= frames)
                continue;
            playing = true;
            float l[64], r[64];
            const int32_t got = voices[v]->ReadStereo(positions[v], 64, l, r);
            // The position advances by what was delivered, so a read of 0 frames would keep this
            // loop running for ever.
            ASSERT_GT(got, 0);
            left[v].insert(left[v].end(), l, l + got);
            right[v].insert(right[v].end(), r, r + got);
            positions[v] += got;
        }
    }
    for (size_t v = 0; v < 3; ++v)
    {
        const cTQACFixture& file = files[v];
        // The last batch may run into the padding of the final cluster, so more frames than the
        // file has are allowed and the comparison ends at fFrames.
        ASSERT_GE(left[v].size(), static_cast<size_t>(file.fFrames));
        // Exact equality: frames from the loader and frames decoded during an underrun must both
        // match the reference.
        EXPECT_TRUE(std::equal(left[v].begin(), left[v].begin() + file.fFrames, file.fLeft.begin())) << v;
        EXPECT_TRUE(std::equal(right[v].begin(), right[v].begin() + file.fFrames, file.fRight.begin())) << v;
    }
    EXPECT_TRUE(log.contains("Warning! Underrun on Voice")) << "the reader ran ahead of the lagging loader";

    // Released voices are unloaded by the loader.
    for (iAESampleDataSupplier* v : voices)
        v->AddUse(-1);
    // The last AddUse(-1) merely schedules the unload and the loader carries it out later, so the
    // test has to wait for the readers to go.
    ASSERT_TRUE(waitFor([&] {
        for (iAESampleDataSupplier* v : voices)
            if (static_cast<cAETQACSample*>(v)->hasReader())
                return false;
        return true;
    }));
    // Unloading drops the decoded data along with the reader, so even the first frames need a new
    // request.
    EXPECT_FALSE(voices[0]->IsDataReady(0, 64));
    EXPECT_TRUE(manager->Stop());
}
