// The peak measure block and the audio visualisation history, against the Model values they publish.

#include "audio/AudioTestSupport.h"

#include "platform/audio/PeakMeasureBlock.h"
#include "platform/audio/dsp/AudioVizHistory.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
    // An unknown name fails the test and yields -1, so getFloat is not called with an invalid id.
    float valueOf(const Model::tStore& iModel, const std::string& iName)
    {
        const int id = iModel->find(iName.c_str());
        EXPECT_NE(id, -1) << iName;
        return id == -1 ? -1.0f : iModel->getFloat(id);
    }

    // Works whether or not the block under test has declared the name already, because a missing
    // value is created first.
    void setValue(const Model::tStore& iModel, const char* iName, float iValue)
    {
        iModel->setFloat(Model::findOrCreateFloat(iModel, iName, 0.0f, false), iValue);
    }

    // Puts one spike in each channel, on different frames, with zeros elsewhere, so a meter has to
    // scan the batch to find it. The gain is stored beside the samples and not multiplied in. The
    // right channel is skipped for a one-channel batch.
    void fillStereo(Block::cAudioBatchBuffer& ioBatch, float iLeft, float iRight, float iGain)
    {
        for (int k = 0; k < Block::kBatchFrames; ++k)
        {
            ioBatch.fChannels[0][k] = k == 7 ? iLeft : 0.0f;
            if (ioBatch.fNumChannels > 1)
                ioBatch.fChannels[1][k] = k == 9 ? iRight : 0.0f;
        }
        ioBatch.fGain = iGain;
    }

    // Builds the meter through the block factory and reads its results back from the Model under
    // the prefix P_. fMeter is a plain pointer into fBlock, so it is valid only while fBlock holds
    // the block.
    struct cMeterFixture
    {
        AudioTest::cGraphContext fContext;
        std::shared_ptr<Block::iBlock> fBlock;
        Block::cPeakMeasureBlock* fMeter = nullptr;
        Block::cAudioBatchBuffer fBatch{2};

        explicit cMeterFixture(const std::string& iConfig, bool iGuiOpen = true)
        {
            auto factory = Block::makeBlockFactory();
            factory->createBlock(fBlock, fContext.args("Meter", "cPeakMeasure", iConfig, "P_"));
            fMeter = dynamic_cast<Block::cPeakMeasureBlock*>(fBlock.get());
            setValue(fContext.fModel, "GuiWindowIsOpen", iGuiOpen ? 1.0f : 0.0f);
            // The window flag has to be delivered before rendering, since the meter publishes
            // nothing while it believes the window is closed.
            fContext.deliver();
            fBlock->prepare(44100.0f);
        }
        void render(float iLeft, float iRight, float iGain, int iBatches = 1)
        {
            for (int i = 0; i < iBatches; ++i)
            {
                // Refilled for each batch, so every one carries the same spikes whatever the last
                // render did to the buffer.
                fillStereo(fBatch, iLeft, iRight, iGain);
                fMeter->render(fBatch);
            }
        }
        float peakL() { return valueOf(fContext.fModel, "P_MeasuredPeakL"); }
        float peakR() { return valueOf(fContext.fModel, "P_MeasuredPeakR"); }
    };
}

TEST(PeakMeasureBlock, PublishesAfter19Batches)
{
    cMeterFixture fixture("");
    ASSERT_NE(fixture.fMeter, nullptr);
    EXPECT_EQ(fixture.fMeter->getIntervalSamples(), 1190);
    EXPECT_EQ(valueOf(fixture.fContext.fModel, "P_MeasuredPeakL.AudioToGui"), 1.0f);
    // 18 batches of 64 frames are 1152 samples, still short of the 1190 interval, so the published
    // value stays 0.
    fixture.render(0.5f, -0.25f, 1.0f, 18);
    EXPECT_EQ(fixture.peakL(), 0.0f);
    fixture.render(0.5f, -0.25f, 1.0f);  // 1216 > 1190
    EXPECT_FLOAT_EQ(fixture.peakL(), 0.5f);
    EXPECT_FLOAT_EQ(fixture.peakR(), 0.25f);
    // Each interval measures afresh: the old 0.5 stays published until the next interval ends,
    // then gives way to 0.1 even though that is lower.
    fixture.render(0.1f, 0.1f, 1.0f, 18);
    EXPECT_FLOAT_EQ(fixture.peakL(), 0.5f);
    fixture.render(0.1f, 0.1f, 1.0f);
    EXPECT_FLOAT_EQ(fixture.peakL(), 0.1f);
}

TEST(PeakMeasureBlock, GainAverageMonoSilenceAndClosedWindow)
{
    {
        cMeterFixture fixture("");
        fixture.render(-0.8f, 0.3f, 0.5f, 19);
        // Peaks are absolute values times the batch gain: 0.8 * 0.5 = 0.4 on the left and 0.3 *
        // 0.5 = 0.15 on the right.
        EXPECT_FLOAT_EQ(fixture.peakL(), 0.4f);
        EXPECT_FLOAT_EQ(fixture.peakR(), 0.15f);
        // The samples and the gain pass unchanged.
        EXPECT_EQ(fixture.fBatch.fChannels[0][7], -0.8f);
        EXPECT_EQ(fixture.fBatch.fGain, 0.5f);
        // A silent batch publishes 0 at once.
        fixture.render(0.0f, 0.0f, 0.0f);
        EXPECT_EQ(fixture.peakL(), 0.0f);
        EXPECT_EQ(fixture.peakR(), 0.0f);
    }
    {
        cMeterFixture fixture("chaverage");
        fixture.render(0.4f, 0.2f, 1.0f, 19);
        // Both outputs carry one combined value, which is neither the mean 0.3 nor the louder 0.4
        // but equals 0.67 times the sum 0.6. The spikes lie on different frames, so the channel
        // peaks have to be found before they are combined.
        EXPECT_NEAR(fixture.peakL(), 0.402f, 1e-6);
        EXPECT_NEAR(fixture.peakR(), 0.402f, 1e-6);
    }
    {
        cMeterFixture fixture("mono");
        fixture.fBatch.setNumChannels(1);
        fixture.render(-0.6f, 0.0f, 1.0f, 19);
        EXPECT_FLOAT_EQ(fixture.peakL(), 0.6f);
        // With one channel the right output repeats the left.
        EXPECT_FLOAT_EQ(fixture.peakR(), 0.6f);
    }
    {
        cMeterFixture fixture("", false);
        // 0.7 is a marker. 40 batches span more than two intervals and a silent batch would
        // publish 0 at once, so an unchanged marker shows that the closed window stops both ways
        // of writing.
        fixture.fContext.fModel->setFloat(fixture.fContext.fModel->find("P_MeasuredPeakL"), 0.7f);
        fixture.render(0.9f, 0.9f, 1.0f, 40);
        fixture.render(0.0f, 0.0f, 0.0f);
        EXPECT_EQ(fixture.peakL(), 0.7f);
    }
}

namespace
{
    // Runs a history on its own, without a block around it. index() counts from 0 while element()
    // counts from 1, so index 1 points at element 2.
    struct cHistoryFixture
    {
        AudioTest::cGraphContext fContext;
        cAudioVizHistory fHistory;
        Block::cAudioBatchBuffer fBatch{2};

        cHistoryFixture(int iPoints, int iMode, int iFramesPerPoint)
        {
            // The time per point is in milliseconds: 11.609977 ms at 44100 Hz is 512 frames.
            fHistory.init(fContext.args("Viz", "cTest", "", "W_"), iPoints, 11.609977f, "main", iMode);
            // Set by hand, after init, so each test can choose how many batches make up a point.
            fHistory.fFramesPerPoint = iFramesPerPoint;
        }
        void batch(float iLeft, float iRight, float iGain = 1.0f)
        {
            fillStereo(fBatch, iLeft, iRight, iGain);
            fHistory.processBatch(fBatch);
        }
        float element(int iIndex) { return valueOf(fContext.fModel, "W_AudioVizHistory_main_" + std::to_string(iIndex)); }
        float index() { return valueOf(fContext.fModel, "W_AudioVizHistory_main"); }
        float subWindow() { return valueOf(fContext.fModel, "W_AudioVizSubWinOff_main"); }
    };
}

TEST(AudioVizHistory, ModesPushTheirPeak)
{
    struct cCase
    {
        int mode;
        float expected;
    };
    // With samples of 0.5 and one of -0.8, mode 0 takes the largest magnitude, mode 1 the highest
    // value, and mode 2 the sample of largest magnitude with its sign kept.
    for (const cCase c : {cCase{0, 0.8f}, cCase{1, 0.5f}, cCase{2, -0.8f}})
    {
        // 64 frames per point let a single batch complete a point and push it.
        cHistoryFixture fixture(4, c.mode, 64);
        for (int channel = 0; channel < 2; ++channel)
            for (int k = 0; k < Block::kBatchFrames; ++k)
                fixture.fBatch.fChannels[channel][k] = k == 9 ? -0.8f : 0.5f;
        fixture.fBatch.fGain = 1.0f;
        fixture.fHistory.processBatch(fixture.fBatch);
        EXPECT_FLOAT_EQ(fixture.element(2), c.expected) << "mode " << c.mode;
        EXPECT_EQ(fixture.index(), 1.0f);
    }
    // Silence clears the peak even in mode 1.
    cHistoryFixture silent(4, 1, 128);
    // One batch fills half of the 128-frame point, so the peak is read before a push could have
    // reset it.
    silent.batch(0.0f, 0.0f, 0.0f);
    EXPECT_EQ(silent.fHistory.fPeak, 0.0f);
    EXPECT_EQ(valueOf(silent.fContext.fModel, "W_AudioVizNonSilenceTick_main"), 1.0f);
}

TEST(AudioVizHistory, PointTimingRemainderPushValueAndWrap)
{
    cHistoryFixture fixture(3, 0, 512);
    std::vector<float> subWindows;
    for (int i = 0; i < 8; ++i)
    {
        fixture.batch(0.25f, 0.0f);
        subWindows.push_back(fixture.subWindow());
    }
    // Each batch adds 64 / 512 = 0.125 of a point, and the eighth completes it and brings the
    // offset back to 0.
    EXPECT_EQ(subWindows, (std::vector<float>{0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 0.0f}));
    EXPECT_EQ(fixture.element(2), 0.25f);  // the index starts at 0: the first push lands in element 2
    EXPECT_EQ(valueOf(fixture.fContext.fModel, "W_AudioVizNonSilenceTick_main"), 8.0f);

    // A non-zero push value replaces the measured peak at the next push, so element 3 gets 0.9
    // instead of 0.5, and is then cleared so that it acts once.
    fixture.fHistory.fPushValue = 0.9f;
    for (int i = 0; i < 8; ++i)
        fixture.batch(0.5f, 0.0f);
    EXPECT_EQ(fixture.element(3), 0.9f);
    EXPECT_EQ(fixture.fHistory.fPushValue, 0.0f);
    // Two more points: the first goes to element 1 after the wrap, the second overwrites the 0.25
    // in element 2.
    for (int i = 0; i < 16; ++i)
        fixture.batch(0.125f, 0.0f);
    EXPECT_EQ(fixture.index(), 1.0f);  // wrapped from the last element to the first and on
    EXPECT_EQ(fixture.element(1), 0.125f);
    EXPECT_EQ(fixture.element(2), 0.125f);

    cHistoryFixture odd(3, 0, 100);
    odd.batch(0.1f, 0.0f);
    odd.batch(0.1f, 0.0f);
    // 128 frames complete one point of 100, and the remaining 28 count towards the next, so the
    // timing does not drift.
    EXPECT_EQ(odd.fHistory.fFramesIntoPoint, 28);
    EXPECT_FLOAT_EQ(odd.subWindow(), 0.28f);
}

TEST(AudioVizHistory, NothingIsPushedBeforeTheOwnerPrepares)
{
    // Zero frames per point means not prepared yet. Batches must then leave index, elements and
    // offset alone, with no division by the zero length.
    cHistoryFixture fixture(3, 0, 0);
    for (int i = 0; i < 5; ++i)
        fixture.batch(0.7f, 0.0f);
    EXPECT_EQ(fixture.index(), 0.0f);
    EXPECT_EQ(fixture.element(1), 0.0f);
    EXPECT_EQ(fixture.subWindow(), 0.0f);
    EXPECT_EQ(fixture.fHistory.framesPerPoint(44100.0f), 512);
}
