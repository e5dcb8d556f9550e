// Both transient shapers in a rendered graph: latency, neutral settings, the gain on synthetic
// hits, the silence states, the configuration words and the GUI feedback.

#include "EffectTestSupport.h"

#include "platform/audio/dsp/TimeShapes.h"
#include "platform/audio/effects/TransientShaperBlock.h"
#include "platform/audio/effects/TransientShaperFXBlock.h"
#include "platform/common/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using EffectTest::cEffectRig;

namespace
{
    // Silence, then from iStart a 150 Hz burst that decays over about 60 ms.
    EffectTest::tGenerator hit(int64_t iStart)
    {
        return [=](int iChannel, int64_t iFrame) {
            if (iFrame < iStart)
                return 0.0f;
            const double t = double(iFrame - iStart) / 44100.0;
            // The channel number shifts the phase by one radian, so the channels differ and a
            // mix-up between them is visible. Channel 0 starts at zero and has no click at the
            // onset.
            return static_cast<float>(0.6 * std::exp(-t / 0.06) * std::sin(2.0 * 3.14159265 * 150.0 * t + iChannel));
        };
    }

    // The gain the block applied at each frame: output over the input iDelay frames earlier,
    // where that input is large enough to tell.
    std::vector<float> appliedGains(const cEffectRig& iRig, int iDelay, int64_t iFrom, int64_t iTo)
    {
        // The reference is fixed to a hit at frame 5000, so this only works for a rig whose
        // generator is hit(5000). iFrom must not be below iDelay, and the rig must have rendered
        // up to iTo.
        const auto input = hit(5000);
        std::vector<float> gains;
        for (int64_t n = iFrom; n < iTo; ++n)
        {
            const float x = input(0, n - iDelay);
            // Skipping small inputs avoids dividing by values near zero at each crossing of the
            // sine. The result is therefore shorter than the range, and its indices are not frame
            // numbers.
            if (std::fabs(x) > 0.05f)
                gains.push_back(iRig.out(0)[static_cast<size_t>(n)] / x);
        }
        return gains;
    }
}

TEST(TransientShaperFX, DisabledPassesWithoutLatency)
{
    cEffectRig rig("cTransientShaperFX");
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    // Enable is left at its default, off. Frame k of the output is frame k of the input, so the
    // delay of 176 frames applies only when the block is enabled.
    rig.render(4);
    const auto expected = EffectTest::noise();
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(rig.out(1)[k], expected(1, k));
}

TEST(TransientShaperFX, NeutralIsPureDelay)
{
    for (const float natural : {0.0f, 1.0f})
    {
        SCOPED_TRACE(natural);
        cEffectRig rig("cTransientShaperFX");
        rig.set("Enable", 1.0f);
        rig.set("Natural", natural);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(20);
        // The default latency is 4 ms: 0.004 * 44100 is 176.4, cut to 176 frames.
        EXPECT_EQ(rig.block<Block::cTransientShaperFXBlock>().getLatency(), 176);
        const auto input = EffectTest::noise();
        for (int c = 0; c < 2; ++c)
        {
            for (int n = 0; n < 176; ++n)
                ASSERT_EQ(rig.out(c)[n], 0.0f);
            // Equality is exact, so a neutral setting must give a gain of precisely 1 in both
            // detector modes, not one that is merely close.
            for (int n = 176; n < 20 * 64; ++n)
                ASSERT_EQ(rig.out(c)[n], input(c, n - 176)) << n;
        }
    }
}

TEST(TransientShaperFX, LatencyFollowsTheTimeSpec)
{
    const struct
    {
        float spec;
        // A positive spec is in seconds: 0.004 gives 176 frames. A small negative one is also a
        // time but rounded up to whole batches: 176.4 becomes 3 * 64 = 192. -2 counts batches and
        // gives 128, and 0 still leaves a delay of one frame.
        int latency;
    } cases[] = {{-0.004f, 192}, {-2.0f, 128}, {0.0f, 1}, {0.004f, 176}};
    for (const auto& c : cases)
    {
        cEffectRig rig("cTransientShaperFX");
        rig.set("Enable", 1.0f);
        rig.set("Nat_Latency", c.spec);
        rig.fSource->fGenerator = EffectTest::impulse(0);
        rig.prepare();
        rig.render(5);
        EXPECT_EQ(rig.block<Block::cTransientShaperFXBlock>().getLatency(), c.latency) << c.spec;
        EXPECT_EQ(EffectTest::argMaxAbs(rig.out(0), 0, 320), size_t(c.latency)) << c.spec;
    }
}

TEST(TransientShaperFX, TailDrainsTheLatencyThenGoesSilent)
{
    cEffectRig rig("cTransientShaperFX");
    rig.set("Enable", 1.0f);
    rig.fSource->fGenerator = EffectTest::constant(0.5f);
    rig.fSource->fSilentFrom = 64 * 10;
    rig.prepare();
    rig.render(10);
    // 176 frames of delay fill 2.75 batches, so the tail takes three. The last sounding frame is
    // 640 + 175, and the rest of the third batch is zero.
    EXPECT_EQ(rig.renderUntilSilent(10), 3);
    EXPECT_FLOAT_EQ(rig.out(0)[10 * 64 + 175], 0.5f);
    EXPECT_EQ(rig.out(0)[10 * 64 + 176], 0.0f);
    EXPECT_TRUE(rig.block<Block::cTransientShaperFXBlock>().isSilent());
}

TEST(TransientShaperFX, PunchBoostsOrCutsTheAttackOfAHit)
{
    const int64_t start = 5000;
    for (const float attack : {1.0f, 0.0f})
    {
        SCOPED_TRACE(attack);
        cEffectRig rig("cTransientShaperFX");
        rig.set("Enable", 1.0f);
        rig.set("Attack", attack);
        rig.fSource->fGenerator = hit(start);
        rig.prepare();
        rig.render(300);
        // The onset window is 441 frames, 10 ms, moved by the latency because the hit leaves the
        // block 176 frames after it enters.
        const std::vector<float> onset = appliedGains(rig, 176, start + 176, start + 176 + 441);
        const std::vector<float> whole = appliedGains(rig, 176, start + 176, 300 * 64);
        ASSERT_FALSE(onset.empty());
        float onsetExtreme = onset[0];
        for (float g : onset)
            onsetExtreme = attack > 0.5f ? std::max(onsetExtreme, g) : std::min(onsetExtreme, g);
        if (attack > 0.5f)
        {
            EXPECT_GT(onsetExtreme, 1.5f);
            // The gain may only go one way: a boost never drops below 1 and, in the other case, a
            // cut never rises above it, over the whole hit including its decay.
            for (float g : whole)
                ASSERT_GE(g, 1.0f - 1e-3f);
        }
        else
        {
            EXPECT_LT(onsetExtreme, 0.7f);
            for (float g : whole)
                ASSERT_LE(g, 1.0f + 1e-3f);
        }
    }
}

TEST(TransientShaperFX, NaturalModeLiftsTheOnset)
{
    cEffectRig rig("cTransientShaperFX");
    rig.set("Enable", 1.0f);
    rig.set("Natural", 1.0f);
    rig.set("Attack", 1.0f);
    rig.fSource->fGenerator = hit(5000);
    rig.prepare();
    rig.render(300);
    const std::vector<float> onset = appliedGains(rig, 176, 5000 + 176, 5000 + 176 + 441);
    // 2000 to 3000 frames after the onset, 45 to 68 ms, the hit has still not decayed below the
    // 0.05 that appliedGains needs. The onset is judged against this later gain, not against 1.
    const std::vector<float> late = appliedGains(rig, 176, 5000 + 176 + 2000, 5000 + 176 + 3000);
    ASSERT_FALSE(onset.empty());
    ASSERT_FALSE(late.empty());
    EXPECT_GT(*std::max_element(onset.begin(), onset.end()), 1.3f * late.back());
}

TEST(TransientShaperFX, ConfigWordsGiveChannelsHistoryAndDriveOrder)
{
    cEffectRig rig("cTransientShaperFX", "ch,1,wsize,100,driverprio,2", 1);
    auto& shaper = rig.block<Block::cTransientShaperFXBlock>();
    EXPECT_EQ(shaper.getNumChannels(), 1);
    EXPECT_EQ(rig.fBlock->getPortManager()->getPortChannels(0), 1);
    EXPECT_EQ(shaper.getHistorySize(), 100);
    // The thousands of the drive id carry the priority: the word driverprio,2 leads to 82.
    EXPECT_EQ(shaper.getDriveId() / 1000, 82);
    EXPECT_NE(rig.id("AudioPeakBufL"), -1);
    EXPECT_NE(rig.id("AudioPeakBufR_100"), -1);

    // History values are clamped; zeros are pushed in silence until the history is full of them.
    rig.set("Enable", 1.0f);
    rig.set("Attack", 1.0f);
    // A level of 3.0 is far above full scale, so the peaks stored for the display must stop at the
    // clamp of 1.05.
    rig.fSource->fGenerator = EffectTest::constant(3.0f);
    rig.fSource->fSilentFrom = 64 * 50;
    rig.prepare();
    rig.render(50);
    float largest = 0.0f;
    for (int i = 1; i <= 100; ++i)
        largest = std::max(largest, rig.get("AudioPeakBufL_" + std::to_string(i)));
    EXPECT_FLOAT_EQ(largest, 1.05f);
    // The history takes a new value only every so often, so 100 entries need many batches before
    // the last peak has been pushed out.
    rig.render(2000);
    for (int i = 1; i <= 100; ++i)
        ASSERT_EQ(rig.get("AudioPeakBufL_" + std::to_string(i)), 0.0f) << i;

    for (const char* config : {"ch,0", "ch,-2"})
    {
        std::shared_ptr<Block::iBlock> block;
        // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
        // exception and checks its type.
        EXPECT_THROW(
            {
                try
                {
                    Block::makeBlockFactory()->createBlock(block, rig.fContext.args("Root/T", "cTransientShaperFX", config));
                }
                catch (const std::runtime_error& iError)
                {
                    EXPECT_STREQ(iError.what(), "cTransientShaperFX needs at least one channel");
                    throw;
                }
            },
            std::runtime_error);
    }
}

TEST(TransientShaperFX, NumInChannelsIsBoundedByThePorts)
{
    const float inf = std::numeric_limits<float>::infinity();
    Block::registerEffectBlockTypes();
    // The channel count comes from a float in the model and can hold anything. Zero, NaN, the
    // infinities and 3e38 have no usable integer value, and each must still end up as one or two
    // channels, the width of the ports.
    for (const float channels : {1.0f, 6.0f, 0.0f, std::nanf(""), inf, -inf, 3e38f})
    {
        AudioTest::cGraphContext context;
        // The value has to exist before the block is created, because the words ch,in make the
        // block read its channel count from it. For this reason the graph is built by hand here
        // and not by cEffectRig.
        context.fModel->setFloat(Model::findOrCreateFloat(context.fModel, "NumInChannels", 0.0f, false), channels);
        std::shared_ptr<Block::iBlock> block;
        Block::makeBlockFactory()->createBlock(block, context.args("Root/T", "cTransientShaperFX", "ch,in", "T_"));
        ASSERT_TRUE(block);
        context.fModel->setFloat(context.fModel->find("T_Enable"), 1.0f);
        auto source = std::make_shared<EffectTest::cGeneratorBlock>(context.args("Root/Src"), 2);
        source->fGenerator = EffectTest::constant(0.25f);
        Block::cConnection connection;
        Block::connect(connection, source, "out", block, "in", true);
        block->getPortManager()->connect(connection);
        block->prepare(44100.0f);
        auto& shaper = dynamic_cast<Block::cTransientShaperFXBlock&>(*block);
        EXPECT_GE(shaper.getNumChannels(), 1) << channels;
        EXPECT_LE(shaper.getNumChannels(), 2) << channels;
        Block::cAudioBatchBuffer batch(2);
        // Driven first, as the engine does: a silent first batch (the latency) switched the output off.
        for (int b = 0; b < 6; ++b)
        {
            block->drive(static_cast<uint32_t>(b * 64));
            AudioTest::pullPort(block, "out", batch, b * 64);
        }
        // Samples and gain are kept apart in a batch, so the level heard is their product. The
        // sixth batch starts at frame 320, past the latency of 176. With one channel processed,
        // the second output channel must be silent and not hold old data.
        EXPECT_FLOAT_EQ(batch.fChannels[0][10] * batch.fGain, 0.25f) << channels;
        EXPECT_FLOAT_EQ(batch.fChannels[1][10] * batch.fGain, shaper.getNumChannels() == 2 ? 0.25f : 0.0f)
            << channels;
    }
}

TEST(TransientShaper, NeutralKnobsPassAndEnvelopeTimeScales)
{
    {
        cEffectRig rig("cTransientShaper");
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(20);
        EXPECT_EQ(rig.get("GuiFeedback"), 0.5f);
        rig.set("Enable", 1.0f);
        rig.render(20);
        const auto input = EffectTest::noise();
        // The 40 batches cover 20 disabled and 20 enabled, so the exact comparison also shows that
        // switching on adds neither a delay nor a step.
        for (int n = 0; n < 40 * 64; ++n)
            ASSERT_EQ(rig.out(0)[n], input(0, n)) << n;
    }
    cEffectRig rig("cTransientShaper");
    rig.set("Enable", 1.0f);
    rig.set("AttackDecayEnvTime", 1.0f);
    rig.fSource->fGenerator = EffectTest::constant(0.5f);
    rig.prepare();
    rig.render(100);
    // With a constant input the envelopes settle, and the output is 0.5 times the curve's value.
    // The time knob thus changes the level by itself, even with the attack at neutral.
    EXPECT_NEAR(rig.out(1).back(), 0.5f * fivePointCurve(0.62f, 1.92f, 1.36f, 1.0f, 0.55f, 0.32f), 1e-5f);
}

TEST(TransientShaper, PunchOnAHitAndResetOfTheEnvelopes)
{
    cEffectRig rig("cTransientShaper");
    rig.set("Enable", 1.0f);
    rig.set("Attack", 1.0f);
    rig.fSource->fGenerator = hit(5000);
    rig.prepare();
    rig.render(200);
    // The delay is 0: unlike the FX variant, this shaper has no latency, so input and output
    // frames line up.
    const std::vector<float> onset = appliedGains(rig, 0, 5000, 5000 + 441);
    ASSERT_FALSE(onset.empty());
    EXPECT_GT(*std::max_element(onset.begin(), onset.end()), 1.5f);
    // Shows that the envelopes have moved well away from their floor of 1e-5, without which the
    // reset checked below would prove nothing.
    EXPECT_GT(rig.block<Block::cTransientShaperBlock>().getPunch().fSustainEnvA, 1e-3f);

    rig.setGlobal("FX_ResetCounter", 1.0f);
    // Delivers the changed counter to the block without rendering, since another batch would move
    // the envelopes again before they are read.
    rig.fContext.deliver();
    const Block::cPunchEnvelopes& punch = rig.block<Block::cTransientShaperBlock>().getPunch();
    EXPECT_EQ(punch.fAttackEnvA, 1e-5f);
    EXPECT_EQ(punch.fSustainEnvBHold, 1e-5f);
}

TEST(TransientShaper, GuiFeedbackWaitsForTheWindow)
{
    cEffectRig rig("cTransientShaper");
    rig.set("Enable", 1.0f);
    rig.set("Attack", 1.0f);
    rig.fSource->fGenerator = hit(0);
    rig.prepare();
    rig.render(64);
    // With the window closed the value stays at its neutral 0.5, although the block keeps tracking
    // the gain extreme, as the next check shows.
    EXPECT_EQ(rig.get("GuiFeedback"), 0.5f);
    const float extreme = rig.block<Block::cTransientShaperBlock>().getGainExtreme();
    EXPECT_GT(extreme, 0.1f);
    rig.setGlobal("GuiWindowIsOpen", 1.0f);
    // Once the window is open a few batches publish the feedback. A boost shows above 0.5, and 1.0
    // is the upper end of the range.
    rig.render(16);
    EXPECT_GT(rig.get("GuiFeedback"), 0.5f);
    EXPECT_LE(rig.get("GuiFeedback"), 1.0f);
}
