// The TQAC reader: both header versions from real files, decoding whole or block by block against
// the plain reference decoder, load requests, the companion prefix file, damaged files and clusters
// loaded from two threads at once.

#include "TQACMemoryStream.h"
#include "TQACReferenceDecoder.h"
#include "TQACTestWriter.h"
#include "TestSupport.h"
#include "tavrin/archives/ResourceCatalog.h"
#include "tavrin/codec/TQACReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

namespace
{
    using namespace TQACTest;

    // The amplitude starts at 0.1, rises by iGrowth per frame and stops at 0.9: with 1e-4 the cap
    // is reached at frame 8000. The pitch assumes 44100 frames per second whatever rate the file
    // states.
    std::vector<float> tone(int iFrames, double iFrequency, double iGrowth)
    {
        std::vector<float> frames(static_cast<size_t>(iFrames));
        for (int n = 0; n < iFrames; ++n)
            frames[static_cast<size_t>(n)] = static_cast<float>(
                std::min(0.9, 0.1 + iGrowth * n) * std::sin(2 * M_PI * iFrequency * n / 44100.0));
        return frames;
    }

    // The pairs of kinds other than 0/0, spread so that neighbouring clusters differ in both.
    std::pair<int, int> cyclingKinds(int iCluster)
    {
        // 37 and 99 share no factor, so 99 clusters in a row visit each value from 1 to 99 once.
        // Clusters 0, 1 and 2 give 1, 38 and 75, that is the kinds 0/1, 3/8 and 7/5.
        const int pair = 1 + (iCluster * 37) % 99;
        return {pair / 10, pair % 10};
    }

    // The first kind runs from 1 to 9 and starts over at cluster 9; the second stays 0 as there is
    // no second channel.
    std::pair<int, int> monoKinds(int iCluster) { return {1 + iCluster % 9, 0}; }

    std::shared_ptr<cMemoryStream> streamOf(const std::vector<uint8_t>& iBytes)
    {
        // The stream gets its own copy of the bytes, so a test may go on damaging or reusing its
        // file without touching a reader already open.
        return std::make_shared<cMemoryStream>(iBytes);
    }

    std::unique_ptr<cTQACReader> open(const cWrittenFile& iFile)
    {
        // The header and index are checked in the constructor, so a malformed file fails in this
        // call, before any cluster is loaded.
        return std::make_unique<cTQACReader>(streamOf(iFile.fBytes), nullptr);
    }

    // A stereo file of iClusters clusters with the given kinds.
    cFileSpec stereoSpec(int iFrames, const tKindChooser& iKinds = cyclingKinds, int iVersion = 2)
    {
        // The channels differ in pitch and growth, so swapped or doubled channels show up in a
        // comparison.
        return encodeAudio(tone(iFrames, 440, 1e-5), tone(iFrames, 660, 2e-5), iKinds, iVersion);
    }

    // Counts the positional reads of the stream underneath.
    class cCountingStream : public iQZResourceInputStream
    {
    public:
        explicit cCountingStream(std::shared_ptr<iQZResourceInputStream> iStream) : fStream(std::move(iStream)) {}
        int64_t getSize() override { return fStream->getSize(); }
        void seek(int64_t iPosition) override { fStream->seek(iPosition); }
        int64_t read(int64_t iCount, void* oBuffer) override { return fStream->read(iCount, oBuffer); }
        int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override
        {
            // Atomic because the concurrency test calls this from two threads at once.
            fPositionalReads.fetch_add(1);
            return fStream->readAt(iPosition, iCount, oBuffer);
        }
        int64_t getLocation(int iMaximum, wchar_t* oBuffer) override { return fStream->getLocation(iMaximum, oBuffer); }
        int positionalReads() const { return fPositionalReads.load(); }

    private:
        // Shared, so that many short-lived counters can wrap one open file, each starting from
        // zero.
        std::shared_ptr<iQZResourceInputStream> fStream;
        std::atomic<int> fPositionalReads{0};
    };

    // Each byte becomes one wide character, so the path has to be plain ASCII.
    std::wstring widePath(const std::string& iPath) { return std::wstring(iPath.begin(), iPath.end()); }

    bool sameBits(const float* iA, const float* iB, size_t iCount)
    {
        // Compares representations, not values: 0.0 and -0.0 differ here, and a NaN equals the
        // same NaN. iCount is in floats, not bytes.
        return std::memcmp(iA, iB, iCount * sizeof(float)) == 0;
    }

    // Turns the outcome of a call into text, so one string comparison covers both the exception
    // type and its message. Handlers are tried in order, so the general one has to stay last.
    // Something thrown that is not a std::exception passes through.
    std::string failureOf(const std::function<void()>& iCall)
    {
        try
        {
            iCall();
        }
        catch (const xQZFormatException& failure)
        {
            return std::string("xQZFormatException: ") + failure.what();
        }
        catch (const xQZEOFException& failure)
        {
            return std::string("xQZEOFException: ") + failure.what();
        }
        catch (const std::exception& failure)
        {
            return std::string("std::exception: ") + failure.what();
        }
        return "no failure";
    }
}

TEST(TqacReader, OpensBothHeaderVersionsFromFiles)
{
    struct cCase
    {
        int fVersion;
        bool fMono;
        int fFrames;
        bool fIndexBeforeData;
    };
    // The frame counts include one exact cluster (2048), one frame more (2049) and a single frame,
    // where rounding to whole clusters could go wrong.
    const cCase cases[] = {
        {1, false, 5000, true}, {1, false, 2049, false}, {1, true, 2048, true},
        {2, false, 7000, true}, {2, true, 4100, false},  {2, false, 1, true},
    };
    const std::string folder = QVR::Test::makeTempDir();
    for (const cCase& example : cases)
    {
        SCOPED_TRACE("version " + std::to_string(example.fVersion) + ", " + std::to_string(example.fFrames) +
                     (example.fMono ? " mono" : " stereo") + (example.fIndexBeforeData ? ", index first" : ""));
        // Only the mono files state 48000, so the rate check below sees more than one value.
        cFileSpec spec = example.fMono ? encodeAudio(tone(example.fFrames, 440, 4e-5), {}, monoKinds, 1, 48000.0f)
                                       : stereoSpec(example.fFrames);
        // These two fields override what the encoder was given and must be set before writeFile
        // lays out the bytes.
        spec.fVersion = example.fVersion;
        spec.fIndexBeforeData = example.fIndexBeforeData;
        const cWrittenFile file = writeFile(spec);
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index and gives each file its own name.
        const std::string path = folder + "/sample" + std::to_string(&example - cases) + ".tqac";
        QVR::Test::writeWholeFile(path, std::string(file.fBytes.begin(), file.fBytes.end()));

        cTQACReader reader(openFileResource(widePath(path)), nullptr);
        // Rounds up to whole clusters: 2049 frames give 4096 / 2048 = 2, and 2048 frames give 4095
        // / 2048 = 1.
        const int clusters = (example.fFrames + 2047) / 2048;
        EXPECT_EQ(reader.isMono(), example.fMono);
        EXPECT_EQ(reader.getSampleRate(), spec.fSampleRate);
        EXPECT_EQ(reader.getNumFrames(), example.fFrames);
        EXPECT_EQ(reader.getNumClusters(), clusters);
        EXPECT_EQ(reader.getDataLength(), static_cast<int32_t>(spec.fData.size()));
        // The strict comparison keeps the earliest cluster when levels tie, and the reader is held
        // to the same choice.
        size_t loudest = 0;
        for (size_t c = 1; c < spec.fIndex.size(); ++c)
            if (spec.fIndex[c].fLevel > spec.fIndex[loudest].fLevel)
                loudest = c;
        EXPECT_EQ(reader.getLoudestCluster(), static_cast<int32_t>(loudest));
        for (int c = 0; c < clusters; ++c)
        {
            EXPECT_EQ(reader.getClusterLevel(c), spec.fIndex[static_cast<size_t>(c)].fLevel);
            EXPECT_EQ(reader.getClusterInfo(c).fFirstKind, spec.fIndex[static_cast<size_t>(c)].fFirstKind);
        }

        std::vector<float> left, right;
        referenceDecodeFile(spec, left, right);
        const std::vector<float> all = reader.decodeAll(false);
        // Whole clusters are returned, not the stated frame count: 2049 stereo frames give 4096
        // per channel and 8192 in all.
        ASSERT_EQ(all.size(), left.size() * (example.fMono ? 1 : 2));
        EXPECT_TRUE(sameBits(all.data(), left.data(), left.size()));
        if (!example.fMono)
        {
            // The right channel starts after the padded left one, hence at left.size() and not at
            // fFrames.
            EXPECT_TRUE(sameBits(all.data() + left.size(), right.data(), right.size()));
        }
    }
}

TEST(TqacReader, FirstWordDecidesTheVersion)
{
    // A version 1 file is read as one whatever stands at offset 256, even the version 2 signature.
    cFileSpec spec = stereoSpec(3 * 2048, [](int) { return std::pair{9, 9}; }, 1);
    spec.fSampleRate = 22050.0f;
    cWrittenFile file = writeFile(spec);
    // Makes sure the four bytes patched next lie inside the file.
    ASSERT_GT(file.fBytes.size(), 300u);
    // This overwrites whatever the writer put there, so the test compares header figures only and
    // decodes nothing.
    file.fBytes[256] = 0xB3, file.fBytes[257] = 0x20, file.fBytes[258] = 0x59, file.fBytes[259] = 0x3A;
    auto reader = open(file);
    EXPECT_EQ(reader->getSampleRate(), 22050.0f);
    EXPECT_EQ(reader->getNumClusters(), 3);
}

TEST(TqacReader, DecodesKnownSamplesCloseToTheSource)
{
    // The codes carry the source to within a few steps of the code width.
    const int frames = 3 * 2048;
    // Three whole clusters, so the output has no padding and its right half starts exactly at
    // index frames.
    const std::vector<float> leftSource = tone(frames, 220, 1e-4), rightSource = tone(frames, 330, 5e-5);
    // One tolerance serves both channels, so it must suit the less exact kind of the pair. A
    // higher number is not always held tighter: 8/7 may be off by 0.005, 6/6 by less than 0.001.
    const std::pair<std::pair<int, int>, float> kinds[] = {
        {{3, 3}, 0.004f}, {{6, 6}, 0.001f}, {{9, 9}, 0.001f}, {{2, 5}, 0.015f}, {{1, 4}, 0.05f}, {{8, 7}, 0.005f}};
    for (const auto& [pair, tolerance] : kinds)
    {
        SCOPED_TRACE(std::to_string(pair.first) + "/" + std::to_string(pair.second));
        // A named copy, because a lambda could not capture a structured binding before C++20.
        const std::pair<int, int> kindPair = pair;
        const cFileSpec spec = encodeAudio(leftSource, rightSource, [&](int) { return kindPair; });
        const std::vector<float> all = open(writeFile(spec))->decodeAll(false);
        float worst = 0.0f;
        for (int n = 0; n < frames; ++n)
        {
            worst = std::max(worst, std::fabs(all[static_cast<size_t>(n)] - leftSource[static_cast<size_t>(n)]));
            worst = std::max(worst, std::fabs(all[static_cast<size_t>(frames + n)] - rightSource[static_cast<size_t>(n)]));
        }
        // The largest error of any one sample in either channel counts, so a single bad block
        // cannot hide in an average.
        EXPECT_LT(worst, tolerance);
    }
}

TEST(TqacReader, DecodeAllLayouts)
{
    // Stereo 3000 frames: whole clusters, all left frames, then all right frames.
    const cFileSpec stereo = stereoSpec(3000);
    std::vector<float> left, right;
    referenceDecodeFile(stereo, left, right);
    auto reader = open(writeFile(stereo));
    const std::vector<float> separate = reader->decodeAll(false);
    // 3000 frames fill two clusters, 4096 frames per channel, so two channels make 8192.
    ASSERT_EQ(separate.size(), 8192u);
    EXPECT_TRUE(sameBits(separate.data(), left.data(), 4096));
    EXPECT_TRUE(sameBits(separate.data() + 4096, right.data(), 4096));
    // Nothing here called loadCluster: decodeAll loads what it needs and leaves it loaded.
    EXPECT_TRUE(reader->areClustersLoaded(0, reader->getNumClusters()));
    // Asked again for the mix, on the same reader.
    const std::vector<float> mixed = reader->decodeAll(true);
    // The mix is a single channel, half the size of the separate layout.
    ASSERT_EQ(mixed.size(), 4096u);
    // The mean is compared exactly, so the reader has to add first and then halve, without
    // rounding in some other way.
    for (size_t n = 0; n < 4096; ++n)
        ASSERT_EQ(mixed[n], (left[n] + right[n]) * 0.5f) << n;

    // Mono of one frame: the sample, then the cluster's padding; mixing changes nothing.
    const cFileSpec mono = encodeAudio({0.5f}, {}, [](int) { return std::pair{3, 0}; });
    auto monoReader = open(writeFile(mono));
    const std::vector<float> one = monoReader->decodeAll(true);
    ASSERT_EQ(one.size(), 2048u);
    // The coding loses some precision, so the source sample is matched loosely, while the
    // comparison with the reference decoder below is exact and includes the padding.
    EXPECT_NEAR(one[0], 0.5f, 0.01f);
    referenceDecodeFile(mono, left, right);
    EXPECT_TRUE(sameBits(one.data(), left.data(), 2048));

    // No frames: no clusters, nothing to decode.
    cFileSpec empty = stereoSpec(0);
    auto emptyReader = open(writeFile(empty));
    EXPECT_EQ(emptyReader->getNumClusters(), 0);
    EXPECT_TRUE(emptyReader->decodeAll(false).empty());
    // An empty range counts as loaded, even in a file without a cluster 0.
    EXPECT_TRUE(emptyReader->areClustersLoaded(0, 0));
}

TEST(TqacReader, DecodeClusterBlockRanges)
{
    // Cluster 0 codes 2/9, cluster 1 is silent (0/0), cluster 2 codes 7/0.
    const std::pair<int, int> kinds[] = {{2, 9}, {0, 0}, {7, 0}};
    const cFileSpec spec = stereoSpec(3 * 2048, [&](int c) { return kinds[c]; });
    std::vector<float> left, right;
    referenceDecodeFile(spec, left, right);
    auto reader = open(writeFile(spec));
    for (int c = 0; c < 3; ++c)
        EXPECT_TRUE(reader->loadCluster(c));
    // False means that the cluster was loaded already, not that loading failed. The silent cluster
    // follows the same rule as the coded ones.
    EXPECT_FALSE(reader->loadCluster(1));

    for (int c = 0; c < 3; ++c)
    {
        SCOPED_TRACE("cluster " + std::to_string(c));
        // NaN marks samples that have not been written, which shows where the decoder stopped.
        std::vector<float> outLeft(32 * 64, NAN), outRight(32 * 64, NAN);
        // Blocks 30 and 31 only: the request is cut at the cluster's end.
        EXPECT_EQ(reader->decodeCluster(c, 30, 5, outLeft.data(), outRight.data()), 2);
        // For cluster 1 this is 2048 + 1920 = 3968, and the two blocks left there hold 128 frames.
        const size_t from = static_cast<size_t>(c) * 2048 + 30 * 64;
        EXPECT_TRUE(sameBits(outLeft.data(), left.data() + from, 128));
        EXPECT_TRUE(sameBits(outRight.data(), right.data() + from, 128));
        // Index 128 is the first frame after the two blocks; the three blocks asked for beyond the
        // cluster must not be written.
        EXPECT_TRUE(std::isnan(outLeft[128]));
        // Every block count from every start agrees with the whole cluster.
        for (int first : {0, 1, 5, 28})
            for (int count : {1, 4, 6, 32})
            {
                const int blocks = reader->decodeCluster(c, first, count, outLeft.data(), outRight.data());
                // From block 28 a request for 6 yields 4; from block 5 a request for 32 yields 27.
                ASSERT_EQ(blocks, std::min(count, 32 - first));
                const size_t at = static_cast<size_t>(c) * 2048 + static_cast<size_t>(first) * 64;
                // The output starts at the front of the buffer whichever block comes first; only
                // the reference is offset.
                ASSERT_TRUE(sameBits(outLeft.data(), left.data() + at, static_cast<size_t>(blocks) * 64));
                ASSERT_TRUE(sameBits(outRight.data(), right.data() + at, static_cast<size_t>(blocks) * 64));
            }
    }
    // A second kind 0 gives both outputs the same signal.
    std::vector<float> outLeft(2048), outRight(2048);
    reader->decodeCluster(2, 0, 32, outLeft.data(), outRight.data());
    EXPECT_TRUE(sameBits(outLeft.data(), outRight.data(), 2048));
}

TEST(TqacReader, PrepareLoadRequest)
{
    // The first, count and lookahead arguments are passed by reference and rewritten, so the
    // fields ending in After hold what the caller gets back. In fStates 0 is a loaded cluster, 5
    // one nobody has asked for, and 1 to 4 the priority of a pending request, lower being more
    // urgent.
    struct cCase
    {
        const char* fName;
        std::vector<int> fLoaded;
        std::vector<std::pair<int, int>> fWanted;  // cluster, priority, before the call
        int fPriority, fFirst, fCount, fLookahead;
        bool fResult;
        int fFirstAfter, fCountAfter, fLookaheadAfter;
        std::vector<int> fStates;  // of the 8 clusters after the call
    };
    // In the first case clusters 3 and 4 are loaded, so the start moves from 3 to 5. The 10
    // clusters asked for would end at 13 but the file ends at 8, which leaves a count of 3, and
    // clusters 5 to 7 take priority 2. With nothing left to load the start comes back as 8, one
    // past the last cluster, and the lookahead drops to 0.
    const cCase cases[] = {
        {"loaded clusters at the front are skipped", {3, 4}, {}, 2, 3, 10, 0, true, 5, 3, 0,
         {5, 5, 5, 0, 0, 2, 2, 2}},
        {"a more urgent request is kept", {3, 4}, {{6, 1}, {7, 2}}, 2, 3, 10, 0, true, 5, 3, 0,
         {5, 5, 5, 0, 0, 2, 1, 2}},
        {"nothing left to load", {3, 4, 5, 6, 7}, {}, 2, 3, 10, 4, false, 8, 0, 0, {5, 5, 5, 0, 0, 0, 0, 0}},
        {"lookahead is marked too", {}, {}, 3, 1, 2, 3, true, 1, 2, 3, {5, 3, 3, 3, 3, 3, 5, 5}},
        {"lookahead stops at the last cluster", {}, {}, 4, 5, 2, 9, true, 5, 2, 1, {5, 5, 5, 5, 5, 4, 4, 4}},
        {"a less urgent request is raised", {}, {{2, 4}}, 1, 2, 1, 0, true, 2, 1, 0, {5, 5, 1, 5, 5, 5, 5, 5}},
        {"an equally urgent first cluster is still asked for", {}, {{2, 3}}, 3, 2, 1, 0, true, 2, 1, 0,
         {5, 5, 3, 5, 5, 5, 5, 5}},
    };
    const cWrittenFile file = writeFile(stereoSpec(8 * 2048));
    for (const cCase& example : cases)
    {
        SCOPED_TRACE(example.fName);
        // Cluster states live in the reader, so each case needs a new one.
        auto reader = open(file);
        for (int c : example.fLoaded)
            reader->loadCluster(c);
        for (auto [c, priority] : example.fWanted)
        {
            // Earlier requests go through the same method with throwaway variables, since it
            // writes to its arguments.
            int first = c, count = 1, lookahead = 0;
            reader->prepareLoadRequest(priority, first, count, lookahead);
        }
        int first = example.fFirst, count = example.fCount, lookahead = example.fLookahead;
        EXPECT_EQ(reader->prepareLoadRequest(example.fPriority, first, count, lookahead), example.fResult);
        EXPECT_EQ(first, example.fFirstAfter);
        EXPECT_EQ(count, example.fCountAfter);
        EXPECT_EQ(lookahead, example.fLookaheadAfter);
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(reader->getClusterInfo(c).fState.load(), example.fStates[static_cast<size_t>(c)]) << "cluster " << c;
    }
}

TEST(TqacReader, ReadsClustersFromTheCompanionWhereItCoversThem)
{
    for (int version : {1, 2})
    {
        SCOPED_TRACE("version " + std::to_string(version));
        // Version 1 with the data after the index: its data length comes from the whole file.
        const cFileSpec spec = stereoSpec(2 * 2048, cyclingKinds, version);
        const cWrittenFile file = writeFile(spec);
        // Clusters lie back to back, so the start of cluster 1 is also the end of cluster 0.
        const size_t firstEnd = static_cast<size_t>(file.fDataOffset + spec.fIndex[1].fOffset);
        std::vector<float> left, right;
        referenceDecodeFile(spec, left, right);
        // The first prefix just holds cluster 0; the second lacks its last byte.
        for (size_t companionSize : {firstEnd, firstEnd - 1})
        {
            SCOPED_TRACE("companion of " + std::to_string(companionSize) + " bytes");
            // New streams on each pass, so both counters start at zero.
            auto primary = streamOf(file.fBytes);
            auto companion = streamOf(std::vector<uint8_t>(file.fBytes.begin(), file.fBytes.begin() + companionSize));
            cTQACReader reader(primary, companion);
            // The length has to describe the primary file, although the companion is shorter.
            EXPECT_EQ(reader.getDataLength(), static_cast<int32_t>(spec.fData.size()));
            EXPECT_TRUE(reader.loadCluster(0));
            // A cluster comes from one stream as a whole: the exact prefix gives one companion
            // read and no primary read, and one byte less gives the reverse. The zeros also show
            // that opening the file makes no positional reads.
            EXPECT_EQ(companion->positionalReads(), companionSize == firstEnd ? 1 : 0);
            EXPECT_EQ(primary->positionalReads(), companionSize == firstEnd ? 0 : 1);
            EXPECT_TRUE(reader.loadCluster(1));
            // Cluster 1 lies beyond both prefixes, so the primary gains one read in either case.
            EXPECT_EQ(primary->positionalReads(), companionSize == firstEnd ? 1 : 2);
            EXPECT_FALSE(reader.loadCluster(1));
            const std::vector<float> all = reader.decodeAll(false);
            EXPECT_TRUE(sameBits(all.data(), left.data(), left.size()));
        }
    }
}

TEST(TqacReader, RejectsMalformedIndex)
{
    const std::string invalid = "xQZFormatException: Invalid data format";
    // A bare std::exception, whose what() is its own class name in libstdc++ and libc++. The cases
    // expecting it tell these failures apart from the format errors.
    const std::string plain = "std::exception: std::exception";
    struct cCase
    {
        const char* fName;
        int fVersion;
        std::function<void(cWrittenFile&)> fDamage;
        std::string fFailure;
    };
    // The helpers return the damage as a function to be run later, so they capture their arguments
    // by value.
    auto truncate = [](size_t iSize) { return [iSize](cWrittenFile& f) { f.fBytes.resize(iSize); }; };
    auto field = [](size_t iOffset, uint32_t iValue) {
        return [=](cWrittenFile& f) { f.patch32(f.headerField(iOffset), iValue); };
    };
    // Within an index record, offset 8 holds the cluster's offset into the data and bytes 12 and
    // 13 its two kinds.
    auto record = [](size_t iCluster, size_t iOffset, uint32_t iValue) {
        return [=](cWrittenFile& f) { f.patch32(f.indexField(iCluster, iOffset), iValue); };
    };
    auto kind = [](size_t iCluster, size_t iWhich, uint8_t iKind) {
        return [=](cWrittenFile& f) { f.fBytes[f.indexField(iCluster, 12 + iWhich)] = iKind; };
    };
    // Values with the top bit set stand for negative numbers: 0xFFFFFFF0 is -16 as a signed 32-bit
    // value. Cluster 0 takes 2176 bytes and the silent cluster 1 none, so cluster 2 starts at 2176
    // too. Moving cluster 1 to 3000 makes the offsets fall again, and moving cluster 2 to 2276
    // leaves it 100 bytes short.
    const cCase cases[] = {
        {"empty file", 2, truncate(0), invalid},
        {"version 1 header cut short", 1, truncate(20), invalid},
        {"version 2 header cut short", 2, truncate(290), invalid},
        {"no version 2 signature", 2, [](cWrittenFile& f) { f.fBytes[256] ^= 1; }, invalid},
        {"channel mode 0", 1, field(4, 0), plain},
        {"channel mode 3", 2, field(4, 3), plain},
        {"negative frame count", 2, field(8, 0x80000000u), invalid},
        {"more frames than the index holds", 2, field(8, 0x7FFFFFFFu), invalid},
        {"index offset beyond the file", 1, field(24, 0x7FFFFF00u), invalid},
        {"negative index offset", 2, field(24, 0xFFFFFFF0u), invalid},
        {"index cut short", 1, truncate(32 + 16 + 8), invalid},
        {"negative data offset", 2, field(28, 0xFFFFFF00u), invalid},
        {"data offset beyond the file", 1, field(28, 0x10000000u), invalid},
        {"data length beyond the file", 2, [](cWrittenFile& f) { f.patch32(f.headerField(28) + 4, 0x7FFFFFFFu); }, invalid},
        {"data cut short", 2, [](cWrittenFile& f) { f.fBytes.pop_back(); }, invalid},
        {"first kind 10", 2, kind(1, 0, 10), invalid},
        {"second kind 200", 1, kind(2, 1, 200), invalid},
        {"negative cluster offset", 1, record(1, 8, 0xFFFFFFFEu), plain},
        {"cluster offset beyond the data", 2, record(2, 8, 0x01000000u), invalid},
        {"decreasing cluster offsets", 2, record(1, 8, 3000), invalid},
        {"cluster too short for its blocks", 1, record(2, 8, 2176 + 100), invalid},
        {"longer kinds than the bytes hold", 2, kind(0, 1, 9), invalid},
        {"coded kinds in a cluster without bytes", 2, kind(1, 0, 3), invalid},
    };
    // Three clusters: 1/1, 0/0 and 1/1, so a silent cluster sits between coded ones.
    const std::pair<int, int> kinds[] = {{1, 1}, {0, 0}, {1, 1}};
    QVR::Test::cCapturedLog log;
    for (const cCase& example : cases)
    {
        SCOPED_TRACE(example.fName);
        cFileSpec spec = stereoSpec(3 * 2048, [&](int c) { return kinds[c]; }, example.fVersion);
        // Written anew for each case, so damage does not add up.
        cWrittenFile file = writeFile(spec);
        // The intact file has to open first; otherwise the failure below might not come from the
        // damage.
        ASSERT_EQ(failureOf([&] { open(file); }), "no failure");
        example.fDamage(file);
        EXPECT_EQ(failureOf([&] { open(file); }), example.fFailure);
    }
    // The log spans all cases, so this asks for at least one such line. The name in it is the
    // memory stream's default, which the reader can learn only from the stream.
    EXPECT_TRUE(log.contains("TQAC file memory.tqac rejected: "));
}

TEST(TqacReader, ShortReadLeavesClusterUnloaded)
{
    const cFileSpec spec = stereoSpec(2048);
    // The test keeps its own handle to the stream, so it can change the limit while the reader is
    // using it.
    auto stream = streamOf(writeFile(spec).fBytes);
    cTQACReader reader(stream, nullptr);
    int first = 0, count = 1, lookahead = 0;
    reader.prepareLoadRequest(3, first, count, lookahead);
    // Set only after opening, because the limit would also cut the reads of the header and index.
    stream->limitReads(10);
    EXPECT_EQ(failureOf([&] { reader.loadCluster(0); }),
              "xQZEOFException: End of file error (TQAC cluster cut short)");
    // The state is back at the priority of the earlier request, neither loaded nor forgotten, so
    // the cluster is still wanted.
    EXPECT_EQ(reader.getClusterInfo(0).fState.load(), 3);
    EXPECT_FALSE(reader.areClustersLoaded(0, 1));
    stream->limitReads(INT64_MAX);
    // The same reader can try again: the failed attempt must leave nothing behind that blocks or
    // spoils the next one.
    EXPECT_TRUE(reader.loadCluster(0));
    std::vector<float> left, right;
    referenceDecodeFile(spec, left, right);
    EXPECT_TRUE(sameBits(reader.decodeAll(false).data(), left.data(), 2048));
}

TEST(TqacReader, ConcurrentLoadSameCluster)
{
    // The loader thread and the audio thread ask for the same clusters of one file at once: one of
    // them reads each cluster, and both decode the same frames afterwards.
    const cFileSpec spec = stereoSpec(4 * 2048);
    const cWrittenFile file = writeFile(spec);
    const std::string path = QVR::Test::makeTempDir() + "/shared.tqac";
    QVR::Test::writeWholeFile(path, std::string(file.fBytes.begin(), file.fBytes.end()));
    const std::shared_ptr<iQZResourceInputStream> fileStream = openFileResource(widePath(path));
    std::vector<float> left, right;
    referenceDecodeFile(spec, left, right);
    for (int iteration = 0; iteration < 1000; ++iteration)
    {
        // A new counter and a new reader per round over the one open file, so each round starts
        // with nothing loaded.
        auto stream = std::make_shared<cCountingStream>(fileStream);
        cTQACReader reader(stream, nullptr);
        const int cluster = iteration % 4;
        std::atomic<int> ready{0}, loads{0};
        std::vector<float> decoded[2];
        auto side = [&](int iSide) {
            ready.fetch_add(1);
            // Both sides spin until the other has arrived, which makes them reach the load at
            // nearly the same moment.
            while (ready.load() < 2)
            {
            }
            // The early check may miss a load in progress, so both sides can reach loadCluster.
            // Only the one that did the loading gets true; the other must find the cluster ready
            // when it gets false, because it decodes straight away.
            if (!reader.areClustersLoaded(cluster, 1) && reader.loadCluster(cluster))
                loads.fetch_add(1);
            // Each side writes to its own vector, left channel first and right from 2048, so the
            // results need no lock.
            decoded[iSide].resize(2 * 2048);
            reader.decodeCluster(cluster, 0, 32, decoded[iSide].data(), decoded[iSide].data() + 2048);
        };
        std::thread loader(side, 0);
        side(1);
        // Joined before the assertions: they read what the thread wrote, and a failing ASSERT
        // returns at once, which would destroy a running std::thread and end the program.
        loader.join();
        ASSERT_EQ(loads.load(), 1) << "iteration " << iteration;
        // The reads are counted below the reader, so a second read whose result was thrown away
        // would show here even if loads is 1.
        ASSERT_EQ(stream->positionalReads(), 1) << "iteration " << iteration;
        for (const std::vector<float>& frames : decoded)
        {
            // Each side's frames are checked, so a side that decoded before the bytes were
            // complete would be caught.
            ASSERT_TRUE(sameBits(frames.data(), left.data() + cluster * 2048, 2048)) << "iteration " << iteration;
            ASSERT_TRUE(sameBits(frames.data() + 2048, right.data() + cluster * 2048, 2048)) << "iteration " << iteration;
        }
    }
}
