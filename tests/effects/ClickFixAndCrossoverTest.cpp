// The click-fix and crossover blocks in rendered graphs.

#include "EffectTestSupport.h"

#include "platform/audio/effects/ClickFixBlock.h"
#include "platform/audio/effects/CrossoverBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

// Follows a change through both phases: a 64-sample ramp from the last output value down to zero,
// then a 4410-sample rise of the live input.
TEST(ClickFixBlock, ChangeWhilePlayingFadesOutThenIn)
{
    cEffectRig rig("cClickFix");
    rig.fSource->fGenerator = EffectTest::sine(100.0f, 0.5f);
    rig.prepare();
    rig.render(30);
    const float last = rig.out(0).back();
    // A ramp down from zero would be flat and prove nothing.
    ASSERT_NE(last, 0.0f);
    rig.setGlobal("GlobalClickFix", 1.0f);
    rig.render(1);
    const size_t start = 30 * 64;
    // The ramp holds the last sample and not the running sine: k = 0 repeats it in full, k = 32
    // gives half, and zero would come at k = 64.
    for (int k = 0; k < 64; ++k)
        ASSERT_FLOAT_EQ(rig.out(0)[start + k], last * float(64 - k) / 64.0f) << k;
    // A second change during the fade-in is ignored.
    rig.setGlobal("GlobalClickFix", 2.0f);
    // 80 batches are 5120 frames, enough for the whole 4410-frame rise and the check at 4500
    // behind it. Had the second change restarted the fade, the rise would not match.
    rig.render(80);
    const auto input = EffectTest::sine(100.0f, 0.5f);
    const float increment = 1.0f / 4410.0f;
    // A stride of 97 is no multiple of 64, so the probes fall at varying places within the
    // batches.
    for (int k = 0; k < 4410; k += 97)
    {
        const size_t n = start + 64 + size_t(k);
        ASSERT_NEAR(rig.out(0)[n], input(0, int64_t(n)) * increment * float(k), 1e-4f) << k;
    }
    const size_t after = start + 64 + 4500;
    EXPECT_FLOAT_EQ(rig.out(0)[after], input(0, int64_t(after)));
}

// Two reasons not to fade: a signal as low as 0.0009, and a change to a global the block does not
// watch. The second rig argument replaces the default "GlobalClickFix" as the watched name.
TEST(ClickFixBlock, QuietSignalOrOtherNameGivesNoFade)
{
    cEffectRig rig("cClickFix");
    rig.fSource->fGenerator = EffectTest::sine(100.0f, 0.0009f);
    rig.prepare();
    rig.render(30);
    rig.setGlobal("GlobalClickFix", 1.0f);
    rig.render(1);
    EXPECT_FALSE(rig.block<Block::cClickFixBlock>().isFadingIn());

    cEffectRig named("cClickFix", "PresetSwitch");
    EXPECT_EQ(named.block<Block::cClickFixBlock>().getWatchedId(), named.fContext.fModel->find("PresetSwitch"));
    named.fSource->fGenerator = EffectTest::sine(100.0f, 0.5f);
    named.prepare();
    named.render(30);
    named.setGlobal("GlobalClickFix", 1.0f);
    named.render(1);
    EXPECT_FALSE(named.block<Block::cClickFixBlock>().isFadingIn());
    named.setGlobal("PresetSwitch", 1.0f);
    named.render(1);
    // The single batch rendered is as long as the 64-sample fade-out, so the block has already
    // moved on to the fade-in.
    EXPECT_TRUE(named.block<Block::cClickFixBlock>().isFadingIn());
}

namespace
{
    // A crossover fed by a generator; both bands are pulled as two consumers would pull them.
    struct cCrossoverRig
    {
        // Declared first and so destroyed last, after the source and the block that were built
        // from its arguments.
        AudioTest::cGraphContext fContext;
        std::shared_ptr<EffectTest::cGeneratorBlock> fSource;
        std::shared_ptr<Block::iBlock> fBlock;

        cCrossoverRig()
        {
            // The block types must be registered before the factory can create "cCrossover" by
            // name.
            Block::registerEffectBlockTypes();
            fSource = std::make_shared<EffectTest::cGeneratorBlock>(fContext.args("Root/Src"), 2);
            fSource->fGenerator = EffectTest::noise();
            // The prefix "X_" given here is the one set() puts before each parameter name.
            Block::makeBlockFactory()->createBlock(fBlock, fContext.args("Root/X", "cCrossover", "", "X_"));
            Block::cConnection connection;
            Block::connect(connection, fSource, "out", fBlock, "in", true);
            fBlock->getPortManager()->connect(connection);
        }
        void set(const char* iName, float iValue)
        {
            fContext.fModel->setFloat(fContext.fModel->find((std::string("X_") + iName).c_str()), iValue);
        }
        void prepare() { fBlock->prepare(44100.0f); }
        // Delivers parameter changes first, so that both bands are computed with the same
        // settings. Both buffers carry one stamp, by which the second request belongs to the batch
        // already pulled; callers advance the stamp by 64 for each batch.
        void pull(int32_t iStamp, Block::cAudioBatchBuffer& oLow, Block::cAudioBatchBuffer& oHigh)
        {
            fContext.deliver();
            oLow.fStamp = oHigh.fStamp = iStamp;
            fBlock->process(Block::kFirstOutputPort, oLow);
            fBlock->process(Block::kFirstOutputPort + 1, oHigh);
        }
    };
}

// At each of these steepness values, the negative one included, the two bands must add up to the
// input sample by sample.
TEST(CrossoverBlock, OnePoleComplementary)
{
    for (const float steepness : {0.0f, 0.1f, 0.3f, 0.55f, 0.8f, -0.7f})
    {
        cCrossoverRig rig;
        rig.set("Enable", 1.0f);
        rig.set("Steepness", steepness);
        rig.prepare();
        Block::cAudioBatchBuffer low(2);
        Block::cAudioBatchBuffer high(2);
        const auto input = EffectTest::noise();
        for (int b = 0; b < 20; ++b)
        {
            rig.pull(b * 64, low, high);
            for (int c = 0; c < 2; ++c)
                for (int k = 0; k < 64; ++k)
                    ASSERT_NEAR(low.fChannels[c][k] + high.fChannels[c][k], input(c, b * 64 + k), 1e-6f)
                        << steepness;
        }
        // Two bands over 20 batches make 40 process calls but only 20 pulls. A second pull per
        // stamp would advance the source twice.
        EXPECT_EQ(rig.fSource->fPulls, 20) << "the input is pulled once a stamp";
    }
}

// A 60 Hz sine belongs in the low band, which must hold more than 100 times the energy of the high
// one, a gap of 20 dB.
TEST(CrossoverBlock, SecondOrderSplitsAndDisabledPassesOnLow)
{
    cCrossoverRig rig;
    rig.set("Enable", 1.0f);
    rig.set("Steepness", 1.0f);
    rig.set("Freq", 0.5f);
    rig.fSource->fGenerator = EffectTest::sine(60.0f);
    rig.prepare();
    Block::cAudioBatchBuffer low(2);
    Block::cAudioBatchBuffer high(2);
    double lowEnergy = 0.0;
    double highEnergy = 0.0;
    for (int b = 0; b < 100; ++b)
    {
        rig.pull(b * 64, low, high);
        // The first 50 batches are left out so that the filters' start does not count towards the
        // energy.
        if (b < 50)
            continue;
        for (int k = 0; k < 64; ++k)
        {
            lowEnergy += double(low.fChannels[0][k]) * low.fChannels[0][k];
            highEnergy += double(high.fChannels[0][k]) * high.fChannels[0][k];
        }
    }
    EXPECT_GT(lowEnergy, 100.0 * highEnergy);

    // "Enable" is never set on this rig: the low port must return the input exactly and the high
    // port must report silence through its gain.
    cCrossoverRig off;
    off.prepare();
    off.pull(0, low, high);
    const auto input = EffectTest::noise();
    EXPECT_EQ(low.fChannels[1][7], input(1, 7));
    EXPECT_EQ(high.fGain, 0.0f);
}

// Silence is signalled by a gain of zero, so the samples themselves are not looked at.
TEST(CrossoverBlock, SilentInputSilencesBothBands)
{
    cCrossoverRig rig;
    rig.set("Enable", 1.0f);
    rig.fSource->fSilentFrom = 0;
    rig.prepare();
    Block::cAudioBatchBuffer low(2);
    Block::cAudioBatchBuffer high(2);
    rig.pull(0, low, high);
    EXPECT_EQ(low.fGain, 0.0f);
    EXPECT_EQ(high.fGain, 0.0f);
}

// The source still has two channels while both buffers have one. Low plus high must give back
// channel 0 of the input.
TEST(CrossoverBlock, OneChannelConsumerGetsTheFirstChannelOfTwo)
{
    cCrossoverRig rig;
    rig.set("Enable", 1.0f);
    rig.prepare();
    Block::cAudioBatchBuffer low(1);
    Block::cAudioBatchBuffer high(1);
    rig.pull(0, low, high);
    const auto input = EffectTest::noise();
    EXPECT_NEAR(low.fChannels[0][9] + high.fChannels[0][9], input(0, 9), 1e-6f);
}
