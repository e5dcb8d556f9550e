// The sample suppliers: raw samples, the test noise, looped and spliced views over recording
// suppliers, and streamed TQAC samples with a manager that records their jobs and unloads (the test
// plays the loader thread by calling ProcessLoadJob and Unload itself).

#include "TestSupport.h"
#include "drums/DrumsTestSupport.h"
#include "platform/audio/drums/RawSample.h"
#include "platform/audio/drums/SampleViews.h"
#include "platform/audio/drums/TQACSample.h"
#include "platform/audio/drums/TestSampleDataSupplier.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/NumericUtils.h"

#include <regex>

using namespace DrumsTest;

namespace
{
    // Frame f holds f + 1 on the left and -(f + 1) on the right, so no frame of the ramp is zero
    // and a zero in a read can only be padding. The opposite signs show up swapped channels.
    std::unique_ptr<cAERawSample> rampSample(int32_t iFrames)
    {
        auto left = std::make_shared<std::vector<float>>(), right = std::make_shared<std::vector<float>>();
        for (int32_t f = 0; f < iFrames; ++f)
        {
            left->push_back(static_cast<float>(f + 1));
            right->push_back(-static_cast<float>(f + 1));
        }
        return std::make_unique<cAERawSample>(44100.0f, left, right);
    }

    // The result of one ReadStereo call. fGot is the count the supplier returned and may be
    // smaller than the vectors, which keep the length that was asked for.
    struct cRead
    {
        std::vector<float> fLeft, fRight;
        int32_t fGot = 0;
    };
    cRead readFrom(iAESampleDataSupplier& iSupplier, int32_t iPosition, int32_t iCount)
    {
        cRead read;
        // Both buffers start at -77, a value the tests do not expect anywhere, so comparing a
        // whole vector with zeros proves that the supplier wrote those zeros itself.
        read.fLeft.assign(static_cast<size_t>(iCount), -77.0f);
        read.fRight.assign(static_cast<size_t>(iCount), -77.0f);
        read.fGot = iSupplier.ReadStereo(iPosition, iCount, read.fLeft.data(), read.fRight.data());
        return read;
    }

    // A TQAC supplier over an in-memory catalog: "Name.tqac" at archive offset 5 MiB, and its
    // companion "Name.pre" (the first 4096 bytes) at 1 MiB when asked for.
    struct cTQACSupplierFixture
    {
        cTQACFixture fFile;
        std::shared_ptr<cMemoryCatalog> fCatalog = std::make_shared<cMemoryCatalog>();
        // fSample gets a pointer to this manager, so the manager has to be declared before it:
        // members are destroyed in reverse order, and the sample then goes first.
        cRecordingManager fManager;
        cAESampleEntry fEntry;
        std::unique_ptr<cAETQACSample> fSample;

        // The default length is 41060 frames: 20 full clusters of 2048 and a last one, index 20,
        // with 100 frames. Tests rely on this short cluster to check what happens at the end of
        // the file.
        explicit cTQACSupplierFixture(int32_t iFrames = 20 * 2048 + 100, bool iMono = false, bool iPre = true)
            : fFile(iFrames, iMono)
        {
            fEntry.fName = "Name";
            // The main file is added first and is therefore catalog entry 0, which the failure
            // test relies on when it makes that entry missing or limits its reads.
            fEntry.fRef = cResourceRef(fCatalog, fCatalog->add(L"Name.tqac", fFile.fBytes, 5 << 20));
            // The two location keys differ, so a test can tell from a recorded job whether the
            // file or its companion was chosen.
            fEntry.fLocationKey = 0x100000500;
            if (iPre)
            {
                fEntry.fPreRef = cResourceRef(fCatalog, fCatalog->add(L"Name.pre", fFile.prefix(4096), 1 << 20));
                fEntry.fPreLocationKey = 0x100000100;
            }
            fSample = std::make_unique<cAETQACSample>(&fManager, fEntry);
        }

        // Serves every recorded job as the loader would, to completion.
        void serveJobs()
        {
            // The list is swapped out before any job runs. A job recorded while these are served
            // stays in the manager for the next call and cannot disturb the loop. If a job throws,
            // the ones after it are lost.
            std::vector<cAESampleJob> jobs;
            jobs.swap(fManager.fJobs);
            // ProcessLoadJob takes the progress so far and returns the new one, and a job is
            // complete when that reaches fNumClusters. A job to the end returns kAESampleJobToEnd
            // at last, so the same comparison ends it too.
            for (const cAESampleJob& job : jobs)
                for (int32_t progress = 0; progress < job.fNumClusters;)
                    progress = fSample->ProcessLoadJob(job, progress);
        }

        // Compares the first iCount frames of a read made at iPosition with the fixture's
        // reference data, exactly and on both channels. iPosition must not be negative, because it
        // indexes the reference directly. A failed ASSERT leaves this helper but not the calling
        // test.
        void expectFrames(const cRead& iRead, int32_t iPosition, int32_t iCount) const
        {
            for (int32_t i = 0; i < iCount; ++i)
            {
                const size_t frame = static_cast<size_t>(iPosition + i);
                ASSERT_EQ(iRead.fLeft[static_cast<size_t>(i)], fFile.fLeft[frame]) << "frame " << frame;
                ASSERT_EQ(iRead.fRight[static_cast<size_t>(i)], fFile.fRight[frame]) << "frame " << frame;
            }
        }
    };
}

TEST(SampleSupplier, RawReadsPadWithZerosOutsideTheData)
{
    const std::unique_ptr<cAERawSample> sample = rampSample(100);
    EXPECT_TRUE(std::regex_match(sample->GetName(), std::regex("cAERawSample @[0-9a-f]{16}"))) << sample->GetName();
    EXPECT_FALSE(sample->IsMono());

    // Positions -10 to -1 are padding and frames 0 to 9 follow with the values 1 to 10. The
    // padding counts as delivered, so the result is 20 and not 10.
    const cRead before = readFrom(*sample, -10, 20);
    EXPECT_EQ(before.fGot, 20);
    EXPECT_EQ(before.fLeft, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(before.fRight[19], -10.0f);

    // Frames 95 to 99 hold 96 to 100, and the five positions after the data are filled with zeros.
    const cRead after = readFrom(*sample, 95, 10);
    EXPECT_EQ(after.fGot, 10);
    EXPECT_EQ(after.fLeft, (std::vector<float>{96, 97, 98, 99, 100, 0, 0, 0, 0, 0}));
    const cRead outside = readFrom(*sample, -1000, 8);
    EXPECT_EQ(outside.fLeft, std::vector<float>(8, 0.0f));
    EXPECT_EQ(readFrom(*sample, 2000000000, 8).fRight, std::vector<float>(8, 0.0f));
    // INT32_MAX - 2 plus 8 does not fit in 32 bits, so a supplier that computed the end of the
    // read that way would wrap to a negative position.
    EXPECT_EQ(readFrom(*sample, INT32_MAX - 2, 8).fLeft, std::vector<float>(8, 0.0f)) << "no overflow at the top";

    // One vector passed for both channels makes the sample mono, while the two separate vectors of
    // rampSample do not.
    auto mono = std::make_shared<std::vector<float>>(4, 0.5f);
    EXPECT_TRUE(cAERawSample(8000.0f, mono, mono).IsMono());
}

TEST(SampleSupplier, TestNoiseUsesTheClassicGeneratorOnBothChannels)
{
    Block::cTestSampleDataSupplier noise;
    EXPECT_EQ(noise.GetName(), "test");
    // The noise draws from the shared generator, so seeding it here and again with the same value
    // below lets the loop replay the sequence. The read position 12345 does not enter into the
    // expected values.
    teqSrand(7);
    const cRead read = readFrom(noise, 12345, 4000);
    EXPECT_EQ(read.fGot, 4000);
    EXPECT_EQ(read.fLeft, read.fRight);
    teqSrand(7);
    double sum = 0;
    for (size_t i = 0; i < 4000; ++i)
    {
        const int r = teqRand();
        // One random number is drawn per frame and used for both channels. 0 maps to -1, and 32767
        // maps to 1 within float precision, since 32767 * 32769 is 2^30 - 1. The comparison is
        // exact, so regrouping the expression could fail it through rounding.
        ASSERT_EQ(read.fLeft[i], 2.0f * static_cast<float>(r) * (32769.0f / 1073741824.0f) - 1.0f);
        ASSERT_GE(read.fLeft[i], -1.0f);
        ASSERT_LE(read.fLeft[i], 1.0f);
        sum += read.fLeft[i];
    }
    // Uniform noise over -1 to 1 has a deviation of about 0.58, which gives about 0.009 for the
    // mean of 4000 values. The tolerance of 0.05 is well above that, and the fixed seed makes the
    // result repeatable.
    EXPECT_NEAR(sum / 4000, 0.0, 0.05);
}

TEST(SampleSupplier, LoopedViewWrapsAndNeverCrossesTheLoopEnd)
{
    // The recording supplier delivers position + 1 on the left, so the first value of a read tells
    // which source frame it came from.
    cRecordingSupplier source("Src", 5000);
    cAELoopedSample loop(&source, 1000, 3000);
    EXPECT_EQ(loop.GetName(), "Src|1000..3000");
    // The view reports 2^29 frames, far more than the 5000 of its source, because a loop has no
    // natural end.
    EXPECT_EQ(loop.GetNumFrames(), 536870912);

    struct cCase
    {
        int32_t fPosition, fCount;
        int32_t fGot;
        float fFirst;  // the first frame delivered
    };
    // From the loop end on, position p maps to 1000 + (p - 1000) % 2000. So 7000 gives source
    // frame 1000, and 4999 gives 2999 with one frame left before the end. A read at 2990 is cut to
    // 10 frames. Position 500 lies before the loop and plays the source unchanged.
    const cCase cases[] = {
        {3000, 64, 64, 1001}, {2990, 64, 10, 2991}, {500, 64, 64, 501}, {7000, 64, 64, 1001}, {4999, 8, 1, 3000},
    };
    for (const cCase& c : cases)
    {
        const cRead read = readFrom(loop, c.fPosition, c.fCount);
        EXPECT_EQ(read.fGot, c.fGot) << c.fPosition;
        EXPECT_EQ(read.fLeft[0], c.fFirst) << c.fPosition;
    }

    // The reads above were recorded as well, so they are dropped before the forwarded ranges are
    // compared.
    source.fCalls.clear();
    loop.IsDataReady(2900, 64);
    loop.IsDataReady(2990, 64);
    loop.IsDataReady(5000, 10);
    loop.RequestData(2, 2990, 64);
    loop.RequestData(2, 3100, -1);
    // A range inside the loop is passed on with its position mapped. One that crosses the loop
    // end, such as 2990 plus 64, needs frames from both ends and is widened to the whole loop,
    // 1000 plus 2000. A count of -1 is passed on as it is, from the mapped position 1100.
    const std::vector<cRecordingSupplier::cCall> expected = {
        {"ready", 2900, 64}, {"ready", 1000, 2000}, {"ready", 1000, 10}, {"request", 1000, 2000}, {"request", 1100, -1}};
    EXPECT_EQ(source.fCalls, expected);
}

TEST(SampleSupplier, SplicedViewContinuesInTheSecondFromItsOffset)
{
    cRecordingSupplier first("A", 3000);
    cRecordingSupplier second("B", 10000, 64);
    // The first plays up to frame 2000 although it has 3000. From there on, position p is frame p
    // - 1900 of the second, which aligns its reads to 64 frames.
    cAESplicedSample splice(&first, 2000, &second, 100);
    EXPECT_EQ(splice.GetName(), "A->B");
    EXPECT_EQ(splice.GetNumFrames(), 2000 + 10000 - 100);

    // Before the splice the first plays, cut at the splice.
    cRead read = readFrom(splice, 1990, 64);
    EXPECT_EQ(read.fGot, 10);
    EXPECT_EQ(read.fLeft[9], 2000.0f);
    // At the splice the second reads from its aligned position 64 and drops the 36 frames before 100.
    second.fCalls.clear();
    read = readFrom(splice, 2000, 128);
    EXPECT_EQ(second.fCalls, (std::vector<cRecordingSupplier::cCall>{{"read", 64, 128}}));
    // The count asked for is not raised to make up for the dropped frames, so 92 come back. They
    // are frames 100 to 191 of the second, hence 101 as the first value and -192 as the last on
    // the right.
    EXPECT_EQ(read.fGot, 128 - 36);
    EXPECT_EQ(read.fLeft[0], 101.0f);
    EXPECT_EQ(read.fRight[91], -192.0f);
    // After it, mapped positions.
    read = readFrom(splice, 2092, 64);
    // 2092 is where the previous read ended. It maps to frame 192, a multiple of 64, so nothing
    // has to be dropped this time.
    EXPECT_EQ(read.fLeft[0], 193.0f);
    // Frame 100 of the second aligns down to 64, which would map back to 1964 and into the first
    // sample's part, so the result is held at 2000.
    EXPECT_EQ(splice.AlignReadPosition(2000), 2000) << "never below the splice";
    EXPECT_EQ(splice.AlignReadPosition(2100), 2092) << "frame 200 of the second, aligned to 192";
    EXPECT_EQ(splice.AlignReadPosition(1500), 1500);
    // A second that delivers fewer frames than it drops gives 0, not a negative count.
    second.fMaxRead = 20;
    EXPECT_EQ(readFrom(splice, 2000, 64).fGot, 0);

    first.fCalls.clear();
    second.fCalls.clear();
    splice.IsDataReady(1900, 300);
    splice.RequestData(3, 1900, 300);
    splice.RequestData(3, 1000, -1);
    // The range 1900 to 2200 is split at 2000: 100 frames for the first and 200 for the second
    // from its offset 100. For an open-ended request the first still gets a bounded count, up to
    // the splice, and only the second gets -1.
    EXPECT_EQ(first.fCalls, (std::vector<cRecordingSupplier::cCall>{
                                {"ready", 1900, 100}, {"request", 1900, 100}, {"request", 1000, 1000}}));
    EXPECT_EQ(second.fCalls, (std::vector<cRecordingSupplier::cCall>{
                                 {"ready", 100, 200}, {"request", 100, 200}, {"request", 100, -1}}));
    first.fReady = false;
    EXPECT_FALSE(splice.IsDataReady(1900, 300));
    EXPECT_TRUE(splice.IsDataReady(2100, 300)) << "only the second's part counts after the splice";

    // The louder of the two decides. Frame 700 of the second lies at 2600 in the splice, while a
    // position in the first needs no mapping.
    first.fLoudest = 500;
    second.fLoudest = 700;
    second.fLoudestLevel = 2.0f;
    EXPECT_EQ(splice.GetLoudestPosition(), 700 + 2000 - 100);
    first.fLoudestLevel = 3.0f;
    EXPECT_EQ(splice.GetLoudestPosition(), 500);
    // The change of 2 is passed to both samples, which together then count 4.
    splice.AddUse(2);
    EXPECT_EQ(first.fUses + second.fUses, 4);
}

TEST(SampleSupplier, TQACRequestsBecomeJobs)
{
    cInfoTrace trace;
    struct cCase
    {
        int32_t fPriority, fPosition, fCount;
        int32_t fFirst, fClusters;
        uint64_t fKey;
    };
    const uint64_t tqac = 0x100000500, pre = 0x100000100;
    // The range is widened to whole clusters. Frame 5000 lies in cluster 2 (4096 to 6143), and the
    // two frames from 4095 touch clusters 1 and 2. Of the 5000 frames from -3000, only 0 to 1999
    // exist, which is cluster 0.
    const cCase cases[] = {
        {2, 0, -1, 0, kAESampleJobToEnd, tqac},  // everything: one job to the end
        {3, 0, 16 * 2048, 0, 16, pre},           // 16 clusters from the start: the companion
        {3, 0, 16 * 2048 + 1, 0, 17, tqac},      // 17: the file itself
        {1, 5000, 1, 2, 1, tqac},
        {4, -3000, 5000, 0, 1, pre},  // the part before the start asks for nothing
        {1, 4095, 2, 1, 2, tqac},
    };
    for (const cCase& c : cases)
    {
        // A new fixture for each case leaves its job alone in the list. No use is taken, which
        // shows that a request is turned into a job even then.
        cTQACSupplierFixture fixture;
        EXPECT_TRUE(fixture.fSample->RequestData(c.fPriority, c.fPosition, c.fCount));
        ASSERT_EQ(fixture.fManager.fJobs.size(), 1u);
        const cAESampleJob& job = fixture.fManager.fJobs[0];
        EXPECT_EQ(job.fPriority, c.fPriority);
        EXPECT_EQ(job.fFirstCluster, c.fFirst) << c.fPosition << " " << c.fCount;
        EXPECT_EQ(job.fNumClusters, c.fClusters) << c.fPosition << " " << c.fCount;
        EXPECT_EQ(job.fLocationKey, c.fKey) << c.fPosition << " " << c.fCount;
        EXPECT_EQ(job.fSupplier, fixture.fSample.get());
    }
    {
        cTQACSupplierFixture withoutPre(20 * 2048, false, false);
        withoutPre.fSample->RequestData(1, 0, 100);
        EXPECT_EQ(withoutPre.fManager.fJobs.at(0).fLocationKey, tqac);
    }

    cTQACSupplierFixture fixture;
    QVR::Test::cCapturedLog log;
    EXPECT_FALSE(fixture.fSample->RequestData(0, 0, 100));
    EXPECT_FALSE(fixture.fSample->RequestData(5, 0, 100));
    EXPECT_TRUE(fixture.fManager.fJobs.empty()) << "no set exists for priorities 0 and 5";
    EXPECT_TRUE(log.contains("Invalid load priority 5 for Name"));

    // With a use and a reader, requests are trimmed to what is neither loaded nor wanted as urgently.
    fixture.fSample->AddUse(1);
    fixture.fSample->RequestData(1, 0, 2 * 2048);
    fixture.serveJobs();
    EXPECT_TRUE(fixture.fSample->IsDataReady(0, 2 * 2048));
    EXPECT_FALSE(fixture.fSample->IsDataReady(0, 2 * 2048 + 1));
    // Clusters 0 and 1 are loaded, so of the four asked for only 2 and 3 go into the job. It is
    // deliberately not served: being wanted at priority 2 is enough to make the priority 3 request
    // below return false.
    EXPECT_TRUE(fixture.fSample->RequestData(2, 0, 4 * 2048));
    ASSERT_EQ(fixture.fManager.fJobs.size(), 1u);
    EXPECT_EQ(fixture.fManager.fJobs[0].fFirstCluster, 2);
    EXPECT_EQ(fixture.fManager.fJobs[0].fNumClusters, 2);
    EXPECT_FALSE(fixture.fSample->RequestData(3, 2048, 3 * 2048)) << "already wanted more urgently";
    EXPECT_FALSE(fixture.fSample->RequestData(1, 0, 2048)) << "loaded";
    // One cluster from 18 with a lookahead of 5 would reach cluster 23, but the last one is 20,
    // which leaves 18, 19 and 20.
    EXPECT_TRUE(fixture.fSample->Request(4, 18, 1, 5));
    EXPECT_EQ(fixture.fManager.fJobs.back().fNumClusters, 3) << "the lookahead stops at the last cluster";
}

TEST(SampleSupplier, TQACLoadsClustersAndReadsWholeBlocks)
{
    cInfoTrace trace;
    cTQACSupplierFixture fixture(20 * 2048 + 100);
    cAETQACSample& sample = *fixture.fSample;
    EXPECT_FALSE(sample.IsDataReady(0, 64)) << "no use yet";
    sample.AddUse(1);
    EXPECT_FALSE(sample.IsDataReady(0, 64)) << "no reader yet";
    EXPECT_TRUE(sample.RequestData(3, 0, -1));
    const cAESampleJob job = fixture.fManager.fJobs.at(0);
    // Priorities other than 1 load two clusters per call.
    std::vector<int32_t> progress;
    for (int32_t done = 0; done < job.fNumClusters;)
        progress.push_back(done = sample.ProcessLoadJob(job, done));
    // With 21 clusters, ten calls reach 20 and the eleventh loads the single one left. It returns
    // kAESampleJobToEnd and not 21, because that is the count the job carries.
    EXPECT_EQ(progress, (std::vector<int32_t>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, kAESampleJobToEnd}));
    EXPECT_EQ(fixture.fCatalog->opened(), 2) << "the file and its companion";
    EXPECT_TRUE(sample.IsDataReady(0, sample.GetNumFrames()));
    EXPECT_TRUE(sample.IsDataReady(-500, 1000000)) << "ranges are cut to the sample";
    EXPECT_TRUE(sample.IsDataReady(100, 0));
    EXPECT_EQ(sample.GetNumFrames(), 20 * 2048 + 100);
    EXPECT_EQ(sample.GetSampleRate(), 44100.0f);
    EXPECT_FALSE(sample.IsMono());
    EXPECT_EQ(sample.GetLoudestPosition(), 2048);
    EXPECT_GT(sample.GetLevelAt(2048 + 5), sample.GetLevelAt(5));
    EXPECT_EQ(sample.GetLevelAt(-1), 0.0f);
    // 21 * 2048 is 43008, past the last frame, and like a negative position it gives level 0.
    EXPECT_EQ(sample.GetLevelAt(21 * 2048), 0.0f);
    EXPECT_EQ(sample.AlignReadPosition(130), 128);
    // Alignment rounds down and not towards zero, so -1 goes to -64. A plain integer division
    // would give 0, a position after the one asked for.
    EXPECT_EQ(sample.AlignReadPosition(-1), -64);

    // A read stops at the end of its cluster.
    cRead read = readFrom(sample, 1984, 200);
    // 1984 is 64 frames before the end of cluster 0, so 64 of the 200 frames come back. A caller
    // that needs more has to read again from where this read ended.
    EXPECT_EQ(read.fGot, 64);
    fixture.expectFrames(read, 1984, 64);
    read = readFrom(sample, 2048, 4096);
    EXPECT_EQ(read.fGot, 2048);
    fixture.expectFrames(read, 2048, 2048);
    // Leading frames before the start are zeros and count.
    read = readFrom(sample, -10, 74);
    // The 10 zeros before the start and the 64 frames of the first block are delivered by one
    // call.
    EXPECT_EQ(read.fGot, 74);
    EXPECT_EQ(std::vector<float>(read.fLeft.begin(), read.fLeft.begin() + 10), std::vector<float>(10, 0.0f));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(read.fLeft[static_cast<size_t>(10 + i)], fixture.fFile.fLeft[static_cast<size_t>(i)]);
    EXPECT_EQ(readFrom(sample, -100, 50).fGot, 50);
    // At or past the end: zeros.
    read = readFrom(sample, sample.GetNumFrames(), 64);
    EXPECT_EQ(read.fGot, 64);
    EXPECT_EQ(read.fLeft, std::vector<float>(64, 0.0f));
    // Fewer than a block: decoded through a scratch block, and logged.
    QVR::Test::cCapturedLog log;
    read = readFrom(sample, 640, 30);
    EXPECT_EQ(read.fGot, 30);
    fixture.expectFrames(read, 640, 30);
    EXPECT_EQ(read.fLeft[29], fixture.fFile.fLeft[669]);
    EXPECT_TRUE(log.contains("Warning! Reading less than kTQACFramesPerBlock samples from cAETQACSample is inefficient."));
    EXPECT_EQ(fixture.fManager.fYields.load(), 0) << "no underrun while everything is loaded";

    // A priority 1 job loads all its clusters in one call.
    cTQACSupplierFixture urgent;
    urgent.fSample->AddUse(1);
    urgent.fSample->RequestData(1, 0, 10 * 2048);
    const cAESampleJob first = urgent.fManager.fJobs.at(0);
    // The test for the other priorities above needed a call for every two clusters. Here 10 is
    // returned at once, which is the job's whole count.
    EXPECT_EQ(urgent.fSample->ProcessLoadJob(first, 0), 10);
    EXPECT_TRUE(urgent.fSample->IsDataReady(0, 10 * 2048));
    EXPECT_FALSE(urgent.fSample->IsDataReady(0, 10 * 2048 + 1));
}

TEST(SampleSupplier, TQACMonoDeliversTheSameDataOnBothChannels)
{
    cTQACSupplierFixture fixture(3 * 2048, true);
    fixture.fSample->AddUse(1);
    fixture.fSample->RequestData(1, 0, -1);
    fixture.serveJobs();
    EXPECT_TRUE(fixture.fSample->IsMono());
    // The channels are compared with each other first, then both with the reference, so two equal
    // but wrong channels would fail as well.
    const cRead read = readFrom(*fixture.fSample, 2048, 2048);
    EXPECT_EQ(read.fLeft, read.fRight);
    fixture.expectFrames(read, 2048, 2048);
}

TEST(SampleSupplier, TQACUnderrunLoadsOnTheReadingThread)
{
    cInfoTrace trace;
    cTQACSupplierFixture fixture;
    fixture.fSample->AddUse(1);
    // This loads cluster 0 and opens the reader, which the underrun below needs in order to load a
    // cluster by itself.
    fixture.fSample->RequestData(2, 0, 2048);
    fixture.serveJobs();
    QVR::Test::cCapturedLog log;
    // Position 6208 is frame 64 of cluster 3, which was not requested. The read loads it before
    // returning, so the caller gets the real data and not silence.
    const cRead read = readFrom(*fixture.fSample, 3 * 2048 + 64, 128);
    EXPECT_EQ(read.fGot, 128);
    fixture.expectFrames(read, 3 * 2048 + 64, 128);
    EXPECT_TRUE(log.contains("Warning! Underrun on Name, cluster 3.")) << log.text();
    EXPECT_EQ(fixture.fManager.fYields.load(), 1) << "the loader is asked to give way";
    log.clear();
    readFrom(*fixture.fSample, 3 * 2048, 64);
    EXPECT_FALSE(log.contains("Underrun")) << "loaded now";
}

TEST(SampleSupplier, TQACUnloadsOnlyWhenTheLastUseIsGone)
{
    cTQACSupplierFixture fixture;
    cAETQACSample& sample = *fixture.fSample;
    sample.AddUse(1);
    sample.RequestData(1, 0, -1);
    fixture.serveJobs();
    ASSERT_TRUE(sample.hasReader());

    // Giving up the last use frees nothing here. It schedules an unload with the manager, and the
    // data stays until Unload is called with the generation of that request.
    sample.AddUse(-1);
    ASSERT_EQ(fixture.fManager.fUnloads.size(), 1u);
    EXPECT_EQ(fixture.fManager.fUnloads[0], &sample);
    const int32_t first = fixture.fManager.fGeneration;
    sample.AddUse(1);  // taken again before the loader got to the unload
    sample.Unload(first);
    EXPECT_TRUE(sample.hasReader()) << "a use taken meanwhile keeps the data";
    EXPECT_TRUE(sample.IsDataReady(0, 2048));
    EXPECT_EQ(sample.getUseCount(), 1);

    sample.AddUse(-1);
    ASSERT_EQ(fixture.fManager.fUnloads.size(), 2u);
    const int32_t second = fixture.fManager.fGeneration;
    // The use count is 0 at this point, so it no longer protects the data. What holds the first
    // request back is that its generation is older than the latest one.
    sample.Unload(first);
    EXPECT_TRUE(sample.hasReader()) << "an older unload request does nothing";
    sample.Unload(second);
    EXPECT_FALSE(sample.hasReader());
    EXPECT_EQ(sample.getUseCount(), 0);
    EXPECT_FALSE(sample.IsDataReady(0, 2048));
    EXPECT_EQ(readFrom(sample, 0, 64).fLeft, std::vector<float>(64, 0.0f)) << "silence without data";

    // A use after the unload makes the next job open a new reader.
    sample.AddUse(1);
    EXPECT_EQ(fixture.fManager.fUnloads.size(), 2u) << "taking a use schedules nothing";
    sample.RequestData(1, 0, 2048);
    fixture.serveJobs();
    EXPECT_TRUE(sample.hasReader());
    // Two opens for the first load and two more after the unload, the file and its companion each
    // time.
    EXPECT_EQ(fixture.fCatalog->opened(), 4);
    fixture.expectFrames(readFrom(sample, 0, 64), 0, 64);

    // A job whose supplier has no use is complete at once and opens nothing.
    sample.AddUse(-1);
    // The job is built by hand because it stands for one that was still queued when the use was
    // given up. Returning the full count of 5 ends a loader's loop as if the job had been done.
    cAESampleJob job{2, 0, &sample, 0, 5};
    EXPECT_EQ(sample.ProcessLoadJob(job, 0), 5);
    EXPECT_EQ(fixture.fCatalog->opened(), 4);
}

TEST(SampleSupplier, TQACResourceFailuresGiveSilence)
{
    cInfoTrace trace;
    {
        cTQACSupplierFixture fixture;
        // The file is opened by the first job and not by the constructor, so marking it missing
        // here still takes effect.
        fixture.fCatalog->entry(0).fMissing = true;
        fixture.fSample->AddUse(1);
        fixture.fSample->RequestData(1, 0, -1);
        const cAESampleJob job = fixture.fManager.fJobs.at(0);
        try
        {
            // ProcessLoadJob lets the exception out to its caller, whereas the read below returns
            // silence with the full count.
            fixture.fSample->ProcessLoadJob(job, 0);
            ADD_FAILURE() << "a missing file loaded";
        }
        catch (const xQZException& e)
        {
            EXPECT_STREQ(e.what(), "Could not open file (Name.tqac)");
        }
        EXPECT_FALSE(fixture.fSample->IsDataReady(0, 64));
        const cRead read = readFrom(*fixture.fSample, 0, 64);
        EXPECT_EQ(read.fGot, 64);
        EXPECT_EQ(read.fLeft, std::vector<float>(64, 0.0f));
    }
    {
        // The file shrank after its header was read: the cluster read fails on the reading thread.
        cTQACSupplierFixture fixture(20 * 2048, false, false);
        fixture.fSample->AddUse(1);
        fixture.fSample->RequestData(2, 0, 2048);
        fixture.serveJobs();
        ASSERT_TRUE(fixture.fSample->hasReader());
        // The reader is already open and cluster 0 loaded, so the lowered limit affects just the
        // clusters loaded from now on.
        fixture.fCatalog->entry(0).fReadLimit->store(100);
        QVR::Test::cCapturedLog log;
        // The range has 5 frames in cluster 9 and 128 in cluster 10. A successful read stops at
        // the end of its cluster, but after a failure the whole count of 133 is filled with zeros
        // and returned.
        const cRead read = readFrom(*fixture.fSample, 10 * 2048 - 5, 133);
        EXPECT_EQ(read.fGot, 133);
        EXPECT_EQ(read.fLeft, std::vector<float>(133, 0.0f));
        EXPECT_TRUE(log.contains("Warning! Exception caught in cAETQACSample::ReadStereo for Name, offset 20475, count 133."))
            << log.text();
    }
}
