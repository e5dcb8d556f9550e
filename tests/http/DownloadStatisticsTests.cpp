// The download statistics on a clock the test moves by hand, and the pace a stalled transfer tells.

#include "tavrin/net/DownloadPaceWatch.h"
#include "tavrin/net/TavrinDownload.h"

#include <gtest/gtest.h>

namespace
{
    class DownloadStatistics : public ::testing::Test
    {
    protected:
        DownloadStatistics() : fManager("", [this] { return fNow; }) {}

        std::pair<uint64_t, uint32_t> stats()
        {
            uint64_t total = 0;
            uint32_t speed = 0;
            const uint32_t returned = fManager.getDownloadStats(total, speed);
            EXPECT_EQ(speed, returned);
            return {total, speed};
        }

        int64_t fNow = 1000000;
        cDownloadManager fManager;
    };
}

TEST_F(DownloadStatistics, SamplesAtMostOncePerSecondAndAverages)
{
    EXPECT_EQ(std::make_pair(uint64_t(0), uint32_t(0)), stats());  // a fresh manager

    fManager.addDownloadedBytes(5000);  // same second as the last sample: counted, not sampled
    EXPECT_EQ(std::make_pair(uint64_t(5000), uint32_t(0)), stats());

    fNow += 1;
    fManager.addDownloadedBytes(3000);  // sample: 8000 bytes over 1 s
    fManager.addDownloadedBytes(1000);  // same second again
    EXPECT_EQ(std::make_pair(uint64_t(9000), uint32_t(4000)), stats());  // mean of 0 and 8000

    fNow += 1;
    fManager.addDownloadedBytes(1001);  // sample: 2001 bytes over 1 s
    EXPECT_EQ(std::make_pair(uint64_t(10001), uint32_t(3334)), stats());  // 10001 / 3 rounded

    fNow += 2;  // two idle seconds: reading the statistics adds a zero sample
    EXPECT_EQ(std::make_pair(uint64_t(10001), uint32_t(2500)), stats());
}

TEST_F(DownloadStatistics, TheWindowHoldsTwelveSamples)
{
    fManager.addDownloadedBytes(1024 * 1000);  // the very first sample is this block's size / 1024: 1000
    for (int second = 1; second <= 11; ++second)
    {
        fNow += 1;
        fManager.addDownloadedBytes(1200 * 1024);
    }
    // 1000 and eleven samples of 1,228,800.
    EXPECT_EQ(static_cast<uint32_t>((1000.0 + 11 * 1228800.0) / 12 + 0.5), stats().second);
    fNow += 1;
    fManager.addDownloadedBytes(1200 * 1024);  // the twelfth pushes the first out
    EXPECT_EQ(1228800u, stats().second);
}

TEST_F(DownloadStatistics, ResetStartsTheCountAgain)
{
    fManager.addDownloadedBytes(4096);
    fNow += 1;
    fManager.addDownloadedBytes(4096);
    fManager.resetDownloadStats();
    EXPECT_EQ(std::make_pair(uint64_t(0), uint32_t(0)), stats());
    fManager.addDownloadedBytes(100);
    EXPECT_EQ(100u, stats().first);
    // The samples refill as the download goes on.
    for (int second = 0; second < 13; ++second)
    {
        fNow += 1;
        fManager.addDownloadedBytes(500);
    }
    EXPECT_EQ(500u, stats().second);
}

// The newest transfer's pace is kept as its stream tells it; a reset forgets it with the count.
TEST_F(DownloadStatistics, TheRecentPaceIsKeptUntilTheNextOrAReset)
{
    EXPECT_EQ(-1, fManager.getRecentBytesPerSecond());
    fManager.setRecentBytesPerSecond(800);
    EXPECT_EQ(800, fManager.getRecentBytesPerSecond());
    fManager.resetDownloadStats();
    EXPECT_EQ(-1, fManager.getRecentBytesPerSecond());
}

// A trickle in pieces (100 bytes every eighth of a second, the first at once, as a paced server
// sends 800 B/s): the stall line gives the pace of the last two seconds, as the installer's status
// box measures one, not the whole window's average that the first piece lifts (24100 B in 30 s).
TEST(DownloadPaceWatch, TheStallLineGivesThePaceOfTheLastTwoSeconds)
{
    cDownloadPaceWatch watch(1024, 30);
    const cDownloadPaceWatch::tClock::time_point start{};
    // The transfer is first looked at before its first byte, then a millisecond after each piece.
    bool stalled = watch.isStalled(0, start);
    for (int piece = 0; piece <= 240 && !stalled; ++piece)
        stalled = watch.isStalled(100 * (piece + 1), start + std::chrono::milliseconds(125 * piece + 1));
    EXPECT_TRUE(stalled);
    EXPECT_EQ(watch.recentBytesPerSecond(), 800);
    EXPECT_EQ(watch.describe(), "fewer than 1024 bytes per second came for 30 seconds (24100 bytes in 30.0 s; its "
                                "last 2.0 s: 800 B/s)");

    // Looks within less than a second tell no pace yet.
    cDownloadPaceWatch young(1024, 30);
    young.isStalled(0, start);
    young.isStalled(500, start + std::chrono::milliseconds(900));
    EXPECT_EQ(young.recentBytesPerSecond(), -1);
    EXPECT_EQ(young.describe(), "fewer than 1024 bytes per second came for 30 seconds");
}

// The least span a pace is told after: the stall line's second, the screen's fifth of one, or any
// time at all for a transfer that has ended.
TEST(DownloadPaceWatch, APaceIsKnownOnceItsLooksSpanTheLeastAsked)
{
    const cDownloadPaceWatch::tClock::time_point start{};
    struct tCase
    {
        const char* fName;
        int fLookAfterMilliseconds;  // the second look, 500 bytes after the first
        std::chrono::milliseconds fLeastSpan;
        int64_t fPace;
    };
    const tCase cases[] = {
        {"within the second", 900, std::chrono::milliseconds(1000), -1},
        {"past a fifth of a second", 400, std::chrono::milliseconds(200), 1250},
        {"within a fifth of a second", 100, std::chrono::milliseconds(200), -1},
        {"any time at all", 100, std::chrono::milliseconds::zero(), 5000},
        {"no time at all", 0, std::chrono::milliseconds::zero(), -1},
    };
    for (const tCase& c : cases)
    {
        cDownloadPaceWatch watch(1024, 30);
        watch.isStalled(0, start);
        watch.isStalled(500, start + std::chrono::milliseconds(c.fLookAfterMilliseconds));
        EXPECT_EQ(watch.recentBytesPerSecond(c.fLeastSpan), c.fPace) << c.fName;
    }
}
