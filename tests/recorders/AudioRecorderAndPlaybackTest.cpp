#include "RecorderTestSupport.h"

#include "platform/audio/recorders/RecorderAndPlaybackBlock.h"

#include <algorithm>
#include <cmath>

using namespace RecorderTest;
using Block::cAudioBatchBuffer;

namespace
{
    // 50 ms at 44100 Hz: 35 batches, 2240 frames. A playback of 50 ms is 34 batches.
    constexpr int32_t kRingBatches = 35;
    constexpr int32_t kRingFrames = kRingBatches * 64;

    struct AudioRecorderAndPlayback : ::testing::Test, RecorderTest::cRootGraph
    {
        std::shared_ptr<cRampSource> fSource;
        std::shared_ptr<Block::cAudioRecorderAndPlaybackBlock> fBlock;
        cAudioBatchBuffer fOut{2};

        void build(const std::string& iConfig = "size,50,enablewaveexport,1")
        {
            fSource = add<cRampSource>("Src");
            fBlock = std::dynamic_pointer_cast<Block::cAudioRecorderAndPlaybackBlock>(
                make("Rec", "cAudioRecorderAndPlayback", iConfig));
            ASSERT_TRUE(fBlock);
            connect("Src.out", "Rec.in");
            connect("Rec.out", "out");
            fRoot->prepare(44100.0f);
            fContext.fDriveManager->rebuildDriveList();
        }
        Model::iAudioScratchPad* pad()
        {
            return static_cast<Model::iAudioScratchPad*>(fContext.fModel->getNamedValue("Rec"));
        }
        void run(int iBatches)
        {
            for (int k = 0; k < iBatches; ++k)
                batch(fOut);
        }
        // Records the whole ring by hand, so the write position is back at 0; the stamp of the
        // oldest frame.
        int32_t recordFullRing()
        {
            set("Rec_ManualRecMode", 1.0f);
            set("Rec_ManualRecActive", 1.0f);
            const int32_t first = fStamp;
            run(kRingBatches);
            set("Rec_ManualRecActive", 0.0f);
            return first;
        }
        float ramp(int32_t iStamp) const { return cRampSource::expected(iStamp, fSource->fScale); }
    };
}

TEST_F(AudioRecorderAndPlayback, RecordsSilentlyThenPlaysBackWithFades)
{
    build();
    EXPECT_EQ(fBlock->getRingFrames(), kRingFrames);
    EXPECT_EQ(fBlock->getDriveId() / 1000, 80);
    // By default a sounding input is recorded, and the output is silent meanwhile.
    run(1);
    EXPECT_TRUE(fOut.isSilent());
    EXPECT_EQ(fBlock->getWritePosition(), 64);
    set("Rec_ManualRecMode", 1.0f);
    run(1);
    EXPECT_FLOAT_EQ(fOut.fChannels[0][3], ramp(fStamp - 64 + 3)) << "idle: the input passes through";
    EXPECT_EQ(fBlock->getWritePosition(), 64);
    set("Rec_ManualRecMode", 0.0f);
    run(kRingBatches - 1);
    EXPECT_EQ(fBlock->getWritePosition(), 0) << "the write position wraps at the ring's end";
    const int32_t oldest = recordFullRing();
    EXPECT_EQ(fBlock->getWritePosition(), 0);
    EXPECT_TRUE(fOut.isSilent()) << "the output is silent while recording";

    set("Rec_PlayOffset", 0.0f);
    set("Rec_PlayLengthMs", 50.0f);
    set("Rec_Playing", 1.0f);
    // 34 batches: fade-in over the first 4 (256 frames), fade-out over the last 25 (1600 frames).
    for (int32_t played = 0; played < 34; ++played)
    {
        ASSERT_TRUE(fBlock->isPlaying()) << played;
        batch(fOut);
        ASSERT_EQ(fOut.fGain, 1.0f);
        for (int k = 0; k < 64; k += 21)
        {
            const int32_t frame = played * 64 + k;
            double gain = frame < 256 ? frame / 256.0 : 1.0;
            if (played >= 9)
                gain *= 1.0 - (frame - 9 * 64) / 1600.0;
            const double expected = ramp(oldest + frame) * gain;
            ASSERT_NEAR(fOut.fChannels[0][k], expected, 1e-6) << "batch " << played << " frame " << k;
            ASSERT_NEAR(fOut.fChannels[1][k], -expected, 1e-6);
        }
    }
    EXPECT_FALSE(fBlock->isPlaying());
    EXPECT_EQ(get("Rec_Playing"), 0.0f);
    EXPECT_EQ(fBlock->getWritePosition(), 0) << "nothing is recorded during a playback";
    run(1);
    EXPECT_FLOAT_EQ(fOut.fChannels[0][0], ramp(fStamp - 64)) << "passes through again";
}

TEST_F(AudioRecorderAndPlayback, PlaybackStartsStopsAndWrapsItsIndex)
{
    build("size,50,delay,10");  // 441 frames of delay
    EXPECT_EQ(fBlock->getDelayFrames(), 441);
    set("Rec_PlayOffset", 0.0f);
    set("Rec_PlayTrig", 1.0f);
    ASSERT_TRUE(fBlock->isPlaying());
    EXPECT_EQ(fBlock->playReadIndex(), kRingFrames - 64 - 441) << "a negative index wraps into the ring";

    // A playback shorter than the fade-out (6 batches) starts fading out at once and is cut.
    set("Rec_PlayLengthMs", 10.0f);
    recordFullRing();
    set("Rec_Playing", 1.0f);
    int played = 0;
    while (fBlock->isPlaying() && played < 100)
    {
        batch(fOut);
        ++played;
    }
    EXPECT_EQ(played, 6);

    // Writing the trigger back to 0 is another change: a second playback.
    set("Rec_PlayTrig", 0.0f);
    ASSERT_TRUE(fBlock->isPlaying());
    run(2);
    set("Rec_PlayTrig", 1.0f);
    batch(fOut);
    EXPECT_EQ(fOut.fChannels[0][0], 0.0f) << "restarted: the fade-in begins again";
    // Any value of "Playing" other than 1 stops at once.
    set("Rec_Playing", 2.0f);
    EXPECT_FALSE(fBlock->isPlaying());

    // A playback of no length ends after one batch.
    set("Rec_PlayLengthMs", 0.0f);
    set("Rec_PlayTrig", 2.0f);
    ASSERT_TRUE(fBlock->isPlaying());
    batch(fOut);
    EXPECT_FALSE(fBlock->isPlaying());
    EXPECT_EQ(get("Rec_Playing"), 0.0f);

    // A prepare ends a playback under way instead of leaving it running for ever.
    set("Rec_PlayTrig", 0.0f);
    ASSERT_TRUE(fBlock->isPlaying());
    fRoot->prepare(44100.0f);
    EXPECT_FALSE(fBlock->isPlaying());
}

TEST_F(AudioRecorderAndPlayback, RingWithoutSizeHasADefaultLength)
{
    build("delay");
    EXPECT_EQ(fBlock->getRingFrames(), (63 + 44100) / 64 * 64);
    EXPECT_EQ(fBlock->getDelayFrames(), 0);
    RecorderTest::cRootGraph tiny;
    auto block = std::dynamic_pointer_cast<Block::cAudioRecorderAndPlaybackBlock>(
        tiny.make("Tiny", "cAudioRecorderAndPlayback", "size,0.1"));
    tiny.connect("Tiny.out", "out");
    tiny.fRoot->prepare(44100.0f);
    EXPECT_EQ(block->getRingFrames(), 128) << "at least two batches";
    tiny.set("Tiny_PlayTrig", 1.0f);
    cAudioBatchBuffer out(2);
    tiny.batch(out);  // the index is taken modulo one batch: no division by zero
    EXPECT_EQ(out.fGain, 1.0f);
}

TEST_F(AudioRecorderAndPlayback, WaveExportTrimsBothEndsAndReadsBack)
{
    build();
    set("Rec_ManualRecMode", 1.0f);
    set("Rec_ManualRecActive", 1.0f);
    fSource->fLevel = 0.0f;
    run(3);
    fSource->fLevel = -1.0f;
    const int32_t loud = fStamp;
    run(5);
    fSource->fLevel = 0.0f;
    run(2);
    set("Rec_ManualRecActive", 0.0f);
    ASSERT_EQ(fBlock->getWritePosition(), 640);

    // The oldest frames (ring positions 640 onwards) are silent too: trimming leaves the 320 loud frames.
    int32_t bytes = 0;
    const uint8_t* image = pad()->getWaveFileData(bytes, 0.0f, 1.0f, 0, 0, false, true);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(bytes, 44 + 320 * 6);
    cWaveFile wave;
    ASSERT_TRUE(readWaveImage(image, bytes, "recorder-playback.wav", wave));
    EXPECT_EQ(wave.fChannels, 2);
    EXPECT_EQ(wave.fSampleRate, 44100);
    EXPECT_EQ(wave.fFormat, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(wave.fFrames, 320);
    for (int32_t frame = 0; frame < 320; ++frame)
    {
        ASSERT_EQ(wave.fSamples[2 * frame], encoded(ramp(loud + frame))) << frame;
        ASSERT_EQ(wave.fSamples[2 * frame + 1], encoded(-ramp(loud + frame))) << frame;
    }
    int32_t other = 0;
    EXPECT_EQ(pad()->getWaveFileData(other, 0.0f, 1.0f, 0, 0, false, true), nullptr) << "busy until released";
    pad()->releaseWaveFileData(image);

    // An all-silent range gives nothing.
    EXPECT_EQ(pad()->getWaveFileData(other, 0.0f, 1.0f, 0, 100, false, true), nullptr);
    EXPECT_EQ(other, 0);
}

TEST_F(AudioRecorderAndPlayback, RangesCountFromTheOldestFrameWithinTheRing)
{
    build();
    const int32_t oldest = recordFullRing();
    struct cCase
    {
        int32_t fStart, fEnd;
        bool fRelative;
        int32_t fFrames;  // 0: no image
        int32_t fFirst;   // offset of the first frame from the oldest
    };
    const cCase cases[] = {
        {-1, -1, true, kRingFrames, 0},           // the whole ring from the oldest frame
        {0, 0, false, kRingFrames, 0},
        {100, 0, false, kRingFrames - 100, 100},
        {100, 164, false, 64, 100},
        {0, 1000000, false, kRingFrames, 0},     // a count beyond the ring is cut to the ring
        {500, 100, false, 0, 0},                 // a negative count gives nothing
        {10, 20, true, 10, 10},                  // ring positions (the write position is 0)
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.fStart << ".." << c.fEnd << (c.fRelative ? " relative" : ""));
        int32_t bytes = 0;
        const uint8_t* image = pad()->getWaveFileData(bytes, 0.0f, 1.0f, c.fStart, c.fEnd, c.fRelative, false);
        if (c.fFrames == 0)
        {
            EXPECT_EQ(image, nullptr);
            continue;
        }
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(bytes, 44 + c.fFrames * 6);
        int32_t first = image[44] | image[45] << 8 | image[46] << 16;
        first = first << 8 >> 8;
        EXPECT_EQ(first, encoded(ramp(oldest + c.fFirst)));
        pad()->releaseWaveFileData(image);
    }
    std::vector<float> peaks;
    pad()->getPeaks(-1, -1, true, 5, peaks);
    ASSERT_EQ(peaks.size(), 5u);
    EXPECT_FLOAT_EQ(peaks[4], 0.0f) << "both sides cancel in the mix";
}

TEST_F(AudioRecorderAndPlayback, ClearEmptiesRingAndHistories)
{
    build("size,50,enablewaveexport,1,audiovizconf,4,100,audiomarkerconf,4,100");
    EXPECT_NE(id("Rec_AudioVizHistory_1"), -1);
    EXPECT_NE(id("Rec_AudioVizHistory_2"), -1);
    set("Rec_ManualRecMode", 1.0f);
    set("Rec_ManualRecActive", 1.0f);
    run(10);
    set("Rec_ManualRecActive", 0.0f);
    run(1);  // recording ended at write position 640: the marker history holds it
    EXPECT_EQ(get("Rec_AudioVizNonSilenceTick_1"), 10.0f) << "one tick per recorded batch";
    set("Rec_ManualRecActive", 1.0f);
    run(20);  // a point boundary (every 1102 frames) pushes the marker
    std::vector<float> markers, peaks;
    for (int point = 1; point <= 4; ++point)
    {
        markers.push_back(get("Rec_AudioVizHistory_2_" + std::to_string(point)));
        peaks.push_back(get("Rec_AudioVizHistory_1_" + std::to_string(point)));
    }
    EXPECT_NE(std::find(markers.begin(), markers.end(), 640.0f), markers.end());
    EXPECT_GT(*std::max_element(peaks.begin(), peaks.end()), 0.0f);

    const float tick = get("Rec_AudioVizNonSilenceTick_1");
    set("Rec_ClearRecTrig", 1.0f);
    EXPECT_EQ(get("Rec_ClearRecTrig"), 0.0f);
    EXPECT_EQ(fBlock->getWritePosition(), 0);
    EXPECT_EQ(get("Rec_AudioVizNonSilenceTick_1"), tick + 1.0f);
    for (int point = 1; point <= 4; ++point)
        EXPECT_EQ(get("Rec_AudioVizHistory_1_" + std::to_string(point)), 0.0f);
    std::vector<float> after;
    pad()->getPeaks(0, 0, false, 4, after);
    EXPECT_EQ(after, std::vector<float>(4, 0.0f));
}

TEST_F(AudioRecorderAndPlayback, DestroyWithdrawsPad)
{
    build();
    EXPECT_NE(pad(), nullptr);
    EXPECT_EQ(fContext.fDriveManager->getNumEntries(), 1u);
    fRoot.reset();
    fBlock.reset();
    EXPECT_EQ(fContext.fModel->getNamedValue("Rec"), nullptr);
    EXPECT_EQ(fContext.fDriveManager->getNumEntries(), 0u);
    fContext.fDriveManager->driveAll(12345);  // nothing left to call
}
