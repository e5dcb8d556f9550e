// The noise block in a graph: recorded noise from the services object's stacks added under a gate
// that opens on the input's level or on held notes, at the level the parameters ask for; the
// noise type's choice, the tail on silent input, the one-shot sample and its rewind.

#include "EffectTestSupport.h"
#include "NoiseTestSupport.h"

#include "platform/audio/effects/NoiseBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace EffectTest;

namespace
{
    // 10 ms of fade-in at 44.1 kHz is 441 samples; from here on the envelope is 1.
    constexpr size_t kAfterAttack = 512;

    // A graph with one noise block under the prefix N_, its noise services and a copy of the
    // input, so that a test can take the input off the output and compare the rest with the stored
    // sample.
    struct NoiseRig
    {
        explicit NoiseRig(const std::string& iConfig = "", int iChannels = 2, int iTypes = 7)
            : fServices(makeServices(iTypes)), fRig("cNoise", iConfig, iChannels, "N_", fServices)
        {
        }
        static std::shared_ptr<cNoiseServices> makeServices(int iTypes)
        {
            auto services = std::make_shared<cNoiseServices>();
            // A seed per type makes the types' noise differ, so a wrong choice of type shows up in
            // a comparison. The 44100 frames are about 689 batches of 64; the longest run with
            // this rig takes under 480, so the one-shot sample does not end by itself in these
            // tests.
            for (int t = 0; t < iTypes; ++t)
                services->addType(t, 44100, 1000u + static_cast<uint32_t>(t), -6.0f);
            return services;
        }
        Block::cNoiseBlock& block() { return fRig.block<Block::cNoiseBlock>(); }
        // The output minus the input: what the block added.
        float added(int iChannel, size_t iFrame)
        {
            // The input is computed again from the generator by output index, without regard to
            // the source's fSilentFrom. Once the source is silent, or after clearOutput() with an
            // input that varies, out() has to be read directly.
            return fRig.out(iChannel)[iFrame] - fInput(iChannel, static_cast<int64_t>(iFrame));
        }
        void input(tGenerator iGenerator)
        {
            // Both copies have to be the same generator: with the source's alone set, added()
            // would subtract the default constant 0 and count the input as noise.
            fInput = iGenerator;
            fRig.fSource->fGenerator = iGenerator;
        }

        // Declared before fRig because the constructor hands it to fRig and members are
        // initialised in declaration order; the other way round fRig would be given a pointer not
        // yet constructed.
        std::shared_ptr<cNoiseServices> fServices;
        cEffectRig fRig;
        tGenerator fInput = constant(0.0f);
    };

    // About 0.501, the -6 dB that makeServices() gives the stacks; it multiplies the block's own
    // level in the expected gains.
    const float kStackGain = std::pow(10.0f, -6.0f / 20.0f);
}

TEST(NoiseBlock, DisabledPassesTheInputAndReadsNoNoise)
{
    NoiseRig n;
    n.input(noise());
    n.fRig.prepare();
    n.fRig.render(20);
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < n.fRig.out(c).size(); ++i)
            ASSERT_EQ(n.added(c, i), 0.0f) << c << " " << i;
    // A disabled block has not picked a type either: -1 stands for none chosen, and the reader is
    // left without a sample to read.
    EXPECT_EQ(n.block().getReader().getSupplier(), nullptr);
    EXPECT_EQ(n.block().getNoiseType(), -1);
}

TEST(NoiseBlock, AddsTheStacksSampleAtTheLevelAskedFor)
{
    struct cCase
    {
        float fLevel;
        float fGain;
    };
    // Level 1 is -30 dB, 0.75 is -42 dB, both times the stack's gain; 0 or less is silence.
    const cCase cases[] = {{1.0f, 0.0316228f * kStackGain}, {0.75f, 0.00794328f * kStackGain}, {0.0f, 0.0f},
                           {-0.5f, 0.0f}};
    for (const cCase& test : cases)
    {
        NoiseRig n;
        n.input(sine(440.0f, 0.3f));
        n.fRig.set("Enable", 1.0f);
        // At gate level 0 the gate opens in the first batch, so sample frame i lines up with
        // output frame i in the comparisons below.
        n.fRig.set("GateLevel", 0.0f);
        n.fRig.set("NoiseLevel", test.fLevel);
        n.fRig.prepare();
        n.fRig.render(40);
        EXPECT_NEAR(n.block().getTargetGain(), test.fGain, 1e-7f) << test.fLevel;
        const auto& sample = n.fServices->sample(0);
        for (size_t i = kAfterAttack; i < n.fRig.out(0).size(); ++i)
        {
            ASSERT_NEAR(n.added(0, i), (*sample.fLeft)[i] * test.fGain, 1e-6f) << test.fLevel << " " << i;
            ASSERT_NEAR(n.added(1, i), (*sample.fRight)[i] * test.fGain, 1e-6f) << test.fLevel << " " << i;
        }
        // The fade-in starts from 10^-2.4 of the level and rises to it within 10 ms.
        if (test.fGain > 0.0f)
        {
            // Dividing by the stored sample leaves level times envelope. Frame i has done i + 1 of
            // the 441 steps, which gives a factor of about 0.0040 at frame 0 and 0.0635 at frame
            // 220.
            const float first = n.added(0, 0) / (*sample.fLeft)[0];
            EXPECT_NEAR(first / test.fGain, std::pow(10.0f, (1.0f / 441.0f - 1.0f) * 2.4f), 1e-3f);
            const float middle = n.added(0, 220) / (*sample.fLeft)[220];
            EXPECT_NEAR(middle / test.fGain, std::pow(10.0f, (221.0f / 441.0f - 1.0f) * 2.4f), 1e-3f);
        }
    }
}

TEST(NoiseBlock, MonoAddsTheLeftNoise)
{
    NoiseRig n("mono", 1);
    n.input(constant(0.25f));
    n.fRig.set("Enable", 1.0f);
    n.fRig.set("NoiseLevel", 1.0f);
    n.fRig.prepare();
    // 12 batches are 768 frames, which leaves 256 past the fade-in to compare.
    n.fRig.render(12);
    const auto& sample = n.fServices->sample(0);
    for (size_t i = kAfterAttack; i < n.fRig.out(0).size(); ++i)
        ASSERT_NEAR(n.added(0, i), (*sample.fLeft)[i] * 0.0316228f * kStackGain, 1e-6f) << i;
}

TEST(NoiseBlock, TypeCountComesFromTheConfigAndTypesBeyondItTakeTheLast)
{
    {
        NoiseRig n;
        EXPECT_EQ(n.block().getNumStacks(), 7);
        // The seven getStack() calls have been made before prepare() or a render, so the lookup
        // belongs to setting up the block.
        EXPECT_EQ(n.fServices->fStackQueries, 7);
    }
    NoiseRig n("type,3", 2, 3);
    EXPECT_EQ(n.block().getNumStacks(), 3);
    n.input(constant(0.5f));
    n.fRig.set("Enable", 1.0f);
    n.fRig.set("NoiseLevel", 1.0f);
    // With three stacks the valid types are 0 to 2, so 9 falls to 2.
    n.fRig.set("NoiseType", 9.0f);
    n.fRig.prepare();
    n.fRig.render(10);
    EXPECT_EQ(n.block().getNoiseType(), 2);
    const float gain = 0.0316228f * kStackGain;
    for (size_t i = kAfterAttack; i < n.fRig.out(0).size(); ++i)
        ASSERT_NEAR(n.added(0, i), (*n.fServices->sample(2).fLeft)[i] * gain, 1e-6f) << i;
    EXPECT_EQ(n.block().getEnvelope(), 1.0f);

    // Another type starts its own sample from the beginning, with the fade-in restarted.
    n.fRig.set("NoiseType", -3.0f);
    // A negative type leaves the current one in place: -3 still gives 2, not 0.
    n.fRig.render(1);
    EXPECT_EQ(n.block().getNoiseType(), 2);
    // The value is cut to a whole number, not rounded: 0.7 gives type 0, where rounding would give
    // 1. Clearing the output makes index 63 the last frame of the one batch rendered after the
    // change.
    n.fRig.set("NoiseType", 0.7f);
    n.fRig.clearOutput();
    n.fRig.render(1);
    EXPECT_EQ(n.block().getNoiseType(), 0);
    // The fade restarts from 0, not from the 1 reached above: after one batch the envelope is
    // about 0.145, and the gain factor 10^((0.145 - 1) x 2.4) is about 0.0089.
    EXPECT_NEAR(n.block().getEnvelope(), 64.0f / 441.0f, 1e-4f);
    const float at63 = n.fRig.out(0)[63] - 0.5f;
    EXPECT_NEAR(at63, (*n.fServices->sample(0).fLeft)[63] * gain * std::pow(10.0f, (64.0f / 441.0f - 1.0f) * 2.4f),
                1e-6f);
}

TEST(NoiseBlock, GateOpensAboveItsLevel)
{
    struct cCase
    {
        float fGateLevel;
        float fInput;
        bool fOpens;
    };
    // 0.45 is -52.8 dB, about 0.00229; a level of 0 opens on any non-zero sample.
    const cCase cases[] = {{0.45f, 0.0022f, false}, {0.45f, 0.0024f, true}, {1.0f, 0.99f, false},
                           {0.0f, 1e-6f, true},     {0.0f, 0.0f, false}};
    for (const cCase& test : cases)
    {
        NoiseRig n;
        n.input(constant(test.fInput));
        n.fRig.set("Enable", 1.0f);
        n.fRig.set("GateLevel", test.fGateLevel);
        n.fRig.set("NoiseLevel", 1.0f);
        n.fRig.prepare();
        n.fRig.render(16);
        // The peak of what was added is compared with exactly 0, as a closed gate has to leave the
        // input unaltered. The inputs 0.0022 and 0.0024 lie just either side of the 0.00229
        // threshold.
        float added = 0.0f;
        for (size_t i = 0; i < n.fRig.out(0).size(); ++i)
            added = std::max(added, std::fabs(n.added(0, i)));
        EXPECT_EQ(added > 0.0f, test.fOpens) << test.fGateLevel << " " << test.fInput;
    }
    // GateLevel is not set here, so this reads the default's threshold: 10^(-52.8 / 20), the same
    // as for 0.45 above.
    NoiseRig n;
    n.input(constant(0.1f));
    n.fRig.set("Enable", 1.0f);
    n.fRig.prepare();
    n.fRig.render(1);
    EXPECT_NEAR(n.block().getGateThreshold(), 0.00229087f, 1e-7f);
}

TEST(NoiseBlock, SilentInputCarriesTheTailUntilTheDecayEnds)
{
    // Gate closed: silence stays silence.
    {
        NoiseRig n;
        // Silent from the first frame, the input gives the gate nothing to open on; a batch gain
        // of 0 marks a silent batch.
        n.fRig.fSource->fSilentFrom = 0;
        n.fRig.set("Enable", 1.0f);
        n.fRig.set("NoiseLevel", 1.0f);
        n.fRig.prepare();
        n.fRig.render(30);
        for (float gain : n.fRig.fGains)
            ASSERT_EQ(gain, 0.0f);
    }
    NoiseRig n;
    n.input(constant(0.2f));
    n.fRig.fSource->fSilentFrom = 20 * 64;
    n.fRig.set("Enable", 1.0f);
    n.fRig.set("NoiseLevel", 1.0f);
    n.fRig.set("DecayTime", 0.1f);
    n.fRig.prepare();
    n.fRig.render(20);
    // 86 batches of 64 samples are about 125 ms.
    EXPECT_EQ(n.block().getHoldBatches(), 86);
    const int tail = n.fRig.renderUntilSilent(2000);
    // 85 more batches of hold, then D x 0.0024 / (1 - 0.9952 D - 0.0024) x 2000 s of decay.
    const double decaySeconds = 0.1 * 0.0024 / (1.0 - 0.09952 - 0.0024) * 2000.0;
    // For D = 0.1 the decay is 0.00024 / 0.89808 x 2000, about 0.534 s or 368 batches, which makes
    // about 453 with the hold.
    EXPECT_NEAR(tail, 85 + decaySeconds * 44100.0 / 64.0, 2.0);
    // The tail is noise alone on zeroed samples, at batch gain 1.
    EXPECT_EQ(n.fRig.fGains[21], 1.0f);
    // A frame in the second silent batch, still inside the hold, so the envelope is 1 and the
    // noise stands at full level.
    const size_t i = 21 * 64 + 5;
    EXPECT_NEAR(n.fRig.out(0)[i], (*n.fServices->sample(0).fLeft)[i] * 0.0316228f * kStackGain, 1e-6f);

    // 0.5 decays from 1 to 0 in 4.8 s.
    NoiseRig slow;
    slow.input(constant(0.2f));
    slow.fRig.set("Enable", 1.0f);
    slow.fRig.set("DecayTime", 0.5f);
    slow.fRig.prepare();
    slow.fRig.render(1);
    // The same formula with D = 0.5 gives 0.0012 / 0.5 x 2000 = 4.8 s; the step is the envelope's
    // fall per sample.
    EXPECT_NEAR(slow.block().getDecayStep(), 1.0f / (4.8f * 44100.0f), 1e-10f);
}

TEST(NoiseBlock, HeldNotesKeepTheGateOpen)
{
    for (float midiTrigger : {1.0f, 0.0f})
    {
        NoiseRig n;
        n.input(constant(0.2f));
        n.fRig.fSource->fSilentFrom = 4 * 64;
        n.fRig.set("Enable", 1.0f);
        n.fRig.set("NoiseLevel", 1.0f);
        n.fRig.set("DecayTime", 0.05f);
        n.fRig.set("MidiTrigger", midiTrigger);
        n.fRig.setGlobal("NoteOnCount", 2.0f);
        n.fRig.prepare();
        // Without the trigger the tail is over well before batch 400: 4 sounding batches, about 86
        // of hold and, for D = 0.05, about 0.253 s or 174 batches of decay. A gain of 1 at the end
        // therefore has to come from the held notes.
        n.fRig.render(400);
        EXPECT_EQ(n.fRig.fGains.back(), midiTrigger > 0.5f ? 1.0f : 0.0f) << midiTrigger;
        if (midiTrigger > 0.5f)
        {
            EXPECT_EQ(n.block().getEnvelope(), 1.0f);
        }
    }
}

TEST(NoiseBlock, SamplePlaysOnceUntilTheResetCounterRewindsIt)
{
    auto services = std::make_shared<cNoiseServices>();
    // No gain is given, so the stack is at 0 dB and kStackGain is absent from the expected values.
    // The 3000 frames end 56 frames into a batch (46 x 64 = 2944), so the stop inside a batch is
    // covered too.
    services->addType(0, 3000, 77u);
    cEffectRig rig("cNoise", "type,1", 2, "N_", services);
    rig.fSource->fGenerator = constant(0.25f);
    rig.set("Enable", 1.0f);
    rig.set("NoiseLevel", 1.0f);
    rig.prepare();
    rig.render(60);
    const auto& left = *services->sample(0).fLeft;
    EXPECT_NEAR(rig.out(0)[2999] - 0.25f, left[2999] * 0.0316228f, 1e-6f);
    for (size_t i = 3000; i < rig.out(0).size(); ++i)
        ASSERT_EQ(rig.out(0)[i], 0.25f) << i;

    // Changing the counter is what rewinds the sample. The comparison below starts at kAfterAttack
    // to allow for the fade-in.
    rig.setGlobal("FX_ResetCounter", 1.0f);
    rig.clearOutput();
    rig.render(20);
    EXPECT_GT(std::fabs(rig.out(0)[0] - 0.25f), 0.0f);
    for (size_t i = kAfterAttack; i < rig.out(0).size(); ++i)
        ASSERT_NEAR(rig.out(0)[i] - 0.25f, left[i] * 0.0316228f, 1e-6f) << i;
}

TEST(NoiseBlock, MissingServicesOrStacksPassTheInput)
{
    struct cCase
    {
        const char* fConfig;
        bool fWithServices;
        bool fEmptyStack;
    };
    // No services at all, services with a count of zero, and a count of two where type 1 has no
    // stack.
    const cCase cases[] = {{"", false, false}, {"type,0", true, false}, {"type,2", true, true}};
    for (const cCase& test : cases)
    {
        auto services = std::make_shared<cNoiseServices>();
        // Type 0 has a stack, the type asked for (beyond the count, so the last one) has none.
        if (test.fEmptyStack)
            services->addType(0, 1000, 1u);
        cEffectRig rig("cNoise", test.fConfig, 2, "N_", test.fWithServices ? services : nullptr);
        rig.fSource->fGenerator = constant(0.25f);
        rig.set("Enable", 1.0f);
        rig.set("NoiseLevel", 1.0f);
        // With a count of two this falls to type 1, for which getStack() returns null.
        rig.set("NoiseType", 3.0f);
        rig.prepare();
        rig.render(10);
        for (size_t i = 0; i < rig.out(0).size(); ++i)
            ASSERT_EQ(rig.out(0)[i], 0.25f) << test.fConfig << " " << i;
    }
}
