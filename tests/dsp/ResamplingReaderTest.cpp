// The resampling sample reader over a sample manager of in-memory suppliers.

#include "audio/FakeSampleManager.h"
#include "platform/audio/dsp/ResamplingSampleReader.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <vector>

namespace
{
    using AudioTest::cFakeManager;
    using AudioTest::cFakeSupplier;

    // Plays computed samples through cResamplingSampleReader and compares the output with the
    // function that made them, so that each output frame can be traced to a source position.
    // cReaderFixture joins a fake manager, a reader and two 64-frame buffers; load() registers a
    // supplier and selects it, and read() fills the buffers. Seeks and lengths count output
    // frames, while getSourcePosition counts source frames, and the two differ by the step made
    // from pitch and sample rates. The later tests also watch the supplier's use count and request
    // list.
    float ramp(int32_t iFrame) { return static_cast<float>(iFrame); }
    float wave(int32_t iFrame) { return std::sin(0.05f * static_cast<float>(iFrame)) * 0.5f; }

    struct cReaderFixture
    {
        // Must stay above fReader, which is constructed from it; members are initialized in the
        // order of declaration and destroyed in reverse.
        std::shared_ptr<cFakeManager> fManager = std::make_shared<cFakeManager>();
        cResamplingSampleReader fReader{fManager};
        std::vector<float> fLeft = std::vector<float>(64);
        std::vector<float> fRight = std::vector<float>(64);
        cDenormalGuard fGuard;

        // The value source is a plain function pointer, so a lambda passed here must not capture
        // anything. Every supplier loaded this way is called "s", and it is returned so that a
        // test can look at its counters or change its state.
        std::shared_ptr<cFakeSupplier> load(int32_t iFrames, float iRate, float (*iValue)(int32_t),
                                            bool iEndLimited = false)
        {
            auto supplier = fManager->add(std::make_shared<cFakeSupplier>("s", iFrames, iRate, iValue, iEndLimited));
            // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in
            // a function that has a result.
            EXPECT_TRUE(fReader.setSampleByName("s"));
            return supplier;
        }
        // The buffers hold 64 frames, so iCount must not exceed 64.
        int32_t read(int32_t iCount) { return fReader.read(iCount, fLeft.data(), fRight.data()); }
    };
}

TEST(ResamplingReader, DirectReadAndInterpolatedReadAgree)
{
    cReaderFixture direct;
    auto supplier = direct.load(1000, 44100.0f, &wave);
    EXPECT_EQ(direct.read(64), 64);
    for (int i = 0; i < 64; ++i)
    {
        // Exact equality: at equal rates and pitch 1 a read of 64 hands the source frames through
        // unchanged. The read of 63 further down goes through the interpolation and is compared
        // with a tolerance.
        ASSERT_EQ(direct.fLeft[i], wave(i)) << i;
        ASSERT_EQ(direct.fRight[i], -wave(i)) << i;
    }
    EXPECT_EQ(direct.read(64), 64);
    EXPECT_EQ(direct.fLeft[0], wave(64));

    cReaderFixture interpolated;
    interpolated.load(1000, 44100.0f, &wave);
    EXPECT_EQ(interpolated.read(63), 63);
    for (int i = 0; i < 63; ++i)
        ASSERT_NEAR(interpolated.fLeft[i], wave(i), 1e-6) << i;
    // Two reads have left a single request, so the second did not ask the supplier again.
    EXPECT_EQ(supplier->fRequests, (std::vector<std::vector<int32_t>>{{1, 0, -1}}));
}

TEST(ResamplingReader, RateAndPitchGiveLengthAndPositions)
{
    struct cCase
    {
        int32_t frames;
        float sourceRate;
        double outputRate, pitch;
        int32_t length;
    };
    // The length is frames * outputRate / (sourceRate * pitch), rounded down: 1000 * 44100 / 48000
    // = 918.75 gives 918, and 9000 * 44100 / 96000 = 4134.375 gives 4134.
    const cCase cases[] = {
        {100, 44100.0f, 88200.0, 1.0, 200},   {1000, 48000.0f, 44100.0, 1.0, 918},
        {441, 22050.0f, 96000.0, 1.0, 1920},  {1000, 44100.0f, 44100.0, 2.0, 500},
        {1000, 44100.0f, 44100.0, 0.5, 2000}, {9000, 96000.0f, 44100.0, 1.0, 4134},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.sourceRate << " -> " << c.outputRate << " pitch " << c.pitch);
        cReaderFixture fixture;
        fixture.fReader.setOutputSampleRate(c.outputRate);
        fixture.fReader.setPitchRatio(c.pitch);
        fixture.load(c.frames, c.sourceRate, &ramp);
        EXPECT_EQ(fixture.fReader.getLength(), c.length);
        const double step = c.pitch * c.sourceRate / c.outputRate;
        // Output frame n sits at source position n * step; the cubic interpolation is exact on a ramp
        // (after the first frames, which see the silent frame before 0).
        int32_t produced = 0;
        // Stops while 1 to 64 frames are left, also when the length is a multiple of 64: for 1920
        // the loop ends at 1856. That keeps the reader short of its end for the check below and
        // lets the rest fit into the buffers.
        while (produced + 64 < c.length)
        {
            ASSERT_EQ(fixture.read(64), 64);
            for (int i = 0; i < 64; ++i)
            {
                const double position = (produced + i) * step;
                // Leaves out positions whose interpolation would take in frames before the start
                // or near the end of the data, where the ramp no longer continues.
                if (position >= 2.0 && position < c.frames - 3)
                {
                    ASSERT_NEAR(fixture.fLeft[i], position, 0.02) << produced + i;
                }
            }
            produced += 64;
        }
        // The position must not drift over many blocks: it is compared with one multiplication,
        // not with a running sum.
        EXPECT_NEAR(fixture.fReader.getSourcePosition(), produced * step, 1e-6);
        EXPECT_FALSE(fixture.fReader.isAtEnd());
        fixture.read(c.length - produced);
        EXPECT_TRUE(fixture.fReader.isAtEnd());
    }
}

TEST(ResamplingReader, FirstFrameAfterRewindSeesSilenceBeforeFrameZero)
{
    cReaderFixture fixture;
    fixture.fReader.setPitchRatio(0.5);
    fixture.load(500, 44100.0f, [](int32_t) { return 1.0f; });
    // With a step of 0.5, output frame 1 lies midway between source frames 0 and 1. The cubic
    // weights there are -1/16, 9/16, 9/16 and -1/16, and the first falls on the silent frame, so
    // 9/16 + 9/16 - 1/16 = 1.0625. Output frame 2 lands on source frame 1 and is exact again.
    fixture.read(4);
    EXPECT_NEAR(fixture.fLeft[0], 1.0f, 1e-6);
    EXPECT_NEAR(fixture.fLeft[1], 1.0625f, 1e-6);  // L(0.5) through 0, 1, 1, 1
    EXPECT_NEAR(fixture.fLeft[2], 1.0f, 1e-6);
}

TEST(ResamplingReader, ShortSupplierReadGivesZeroTailAndLoopRestarts)
{
    cReaderFixture fixture;
    fixture.load(10, 44100.0f, [](int32_t iFrame) { return iFrame + 1.0f; }, true);
    fixture.fReader.setLooping(true);
    // The left buffer starts out as zeros anyway; the 7s in the right one prove that the tail is
    // really written.
    std::fill(fixture.fRight.begin(), fixture.fRight.end(), 7.0f);
    EXPECT_EQ(fixture.read(64), 10);
    EXPECT_EQ(fixture.fLeft[9], 10.0f);
    for (int i = 10; i < 64; ++i)
    {
        ASSERT_EQ(fixture.fLeft[i], 0.0f) << i;
        ASSERT_EQ(fixture.fRight[i], 0.0f) << i;
    }
    EXPECT_EQ(fixture.fReader.getOutputPosition(), 0) << "looped back";
    // A block ends at the loop point and is not filled up from the start: the next read returns 10
    // frames again, beginning with the first.
    EXPECT_EQ(fixture.read(64), 10);
    EXPECT_EQ(fixture.fLeft[0], 1.0f);

    // Without a loop the interpolating path stops where the data ends.
    cReaderFixture once;
    once.load(100, 44100.0f, [](int32_t) { return 0.5f; }, true);
    once.fReader.setPitchRatio(1.5);
    int32_t total = 0;
    for (int i = 0; i < 3; ++i)
        total += once.read(64);
    // The length is 100 / 1.5 = 66.67, rounded down to 66. Three reads must deliver at least that
    // many frames, and the fourth returns 0 and still clears the buffer.
    EXPECT_GE(total, once.fReader.getLength());
    EXPECT_EQ(once.read(64), 0);
    EXPECT_EQ(once.fLeft[0], 0.0f);
}

TEST(ResamplingReader, SeekThenReadPlaysFromNewPosition)
{
    cReaderFixture fixture;
    fixture.fReader.setPitchRatio(2.0);
    fixture.load(10000, 44100.0f, &ramp);
    // Moves the reader away from the start first, so the seek has to replace a position and any
    // data already in use.
    fixture.read(63);
    ASSERT_TRUE(fixture.fReader.seek(1000));
    EXPECT_EQ(fixture.read(63), 63);
    // Output frame 1000 at a step of 2 is source frame 2000, and 62 frames later it is 2000 + 124
    // = 2124.
    EXPECT_NEAR(fixture.fLeft[0], 2000.0f, 0.05);
    EXPECT_NEAR(fixture.fLeft[62], 2124.0f, 0.05);

    // A looping reader seeked near the end wraps at the end of the sample.
    fixture.fReader.setLooping(true);
    // The length is 10000 / 2 = 5000, so 10 frames remain. The read of 16 crosses the end and
    // leaves the position at 0, not at 6, and frame 4 of the next read is source frame 8.
    ASSERT_TRUE(fixture.fReader.seek(4990));
    fixture.read(16);
    EXPECT_EQ(fixture.fReader.getOutputPosition(), 0);
    fixture.read(8);
    EXPECT_NEAR(fixture.fLeft[4], 8.0f, 0.05);

    EXPECT_TRUE(fixture.fReader.seek(0));
    fixture.read(4);
    EXPECT_NEAR(fixture.fLeft[3], 6.0f, 0.05);
    // The length itself is already out of range; the last valid target is 4999, and looping does
    // not change that.
    EXPECT_FALSE(fixture.fReader.seek(5000));
    EXPECT_FALSE(fixture.fReader.seek(-1));
}

TEST(ResamplingReader, SampleSelectionAndUses)
{
    cReaderFixture fixture;
    EXPECT_EQ(fixture.read(64), 0) << "no sample";
    EXPECT_FALSE(fixture.fReader.seek(0));
    EXPECT_FALSE(fixture.fReader.isSampleReady());
    EXPECT_FALSE(fixture.fReader.setSampleByName("missing"));

    auto first = fixture.load(300, 44100.0f, &ramp);
    auto second = fixture.fManager->add(std::make_shared<cFakeSupplier>("t", 300, 44100.0f, &ramp));
    // Selecting a sample takes one use of its supplier; merely adding the second one to the
    // manager takes none.
    EXPECT_EQ(first->fUses, 1);
    EXPECT_EQ(fixture.read(0), 1);
    fixture.read(64);
    EXPECT_TRUE(fixture.fReader.setSampleByName("s"));
    EXPECT_EQ(first->fUses, 1) << "the same name only rewinds";
    EXPECT_EQ(first->fRequests.size(), 1u);
    EXPECT_EQ(fixture.fReader.getSourcePosition(), 0.0);

    // Readiness is asked of the supplier anew, so a sample that was ready can stop being so while
    // it is selected.
    first->fReady = false;
    EXPECT_FALSE(fixture.fReader.isSampleReady());
    EXPECT_TRUE(fixture.fReader.setSampleByName("t"));
    // Switching gives the old use back and takes the new one, so the two counts always add up to
    // one selected sample.
    EXPECT_EQ(first->fUses, 0);
    EXPECT_EQ(second->fUses, 1);
    EXPECT_TRUE(fixture.fReader.setSampleByName(""));
    EXPECT_EQ(second->fUses, 0);
    EXPECT_EQ(fixture.fReader.getLength(), 0);
    {
        // A second reader on the same manager, in its own scope so that its destructor runs before
        // the last check.
        cResamplingSampleReader reader(fixture.fManager);
        EXPECT_TRUE(reader.setSample(second.get()));
        EXPECT_EQ(second->fUses, 1);
    }
    EXPECT_EQ(second->fUses, 0) << "the destructor gives the use back";
}

TEST(ResamplingReader, HugeStepStillReadsEveryChunk)
{
    cReaderFixture fixture;
    fixture.fReader.setPitchRatio(200.0);
    fixture.load(100000, 44100.0f, &ramp);
    EXPECT_EQ(fixture.read(10), 10);
    // The step is limited to 64 source frames per output frame: ten frames end at 640, not at the
    // 2000 that a ratio of 200 asks for.
    EXPECT_DOUBLE_EQ(fixture.fReader.getSourcePosition(), 640.0);
    for (int i = 1; i < 10; ++i)
        EXPECT_NEAR(fixture.fLeft[i], 64.0f * i, 0.05) << i;
}
