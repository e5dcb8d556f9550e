// The noise effect block in a graph: looping recorded noise in place of the input at a ramped
// level, its start drawn from the store's instance number, the tone shelf with its compensation
// and slew, the follower that shapes the noise by the input, and the block's config and history.

#include "EffectTestSupport.h"
#include "NoiseTestSupport.h"

#include "platform/audio/effects/NoiseFXBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace EffectTest;

namespace
{
    // 46 whole batches of 64 are 2944 frames, and the 47th runs over the end of the sample. That
    // is why comparisons with sampleAt() stop at 2944.
    constexpr int32_t kFrames = 3000;

    // A graph with one noise effect block under the prefix X_ and seven types of noise. The block
    // replaces the input, so tests compare out() with the sample itself and need not take the
    // input off first.
    struct NoiseFXRig
    {
        explicit NoiseFXRig(const std::string& iConfig = "", int iChannels = 2)
            : fServices(makeServices()), fRig("cNoiseFX", iConfig, iChannels, "X_", fServices)
        {
        }
        static std::shared_ptr<cNoiseServices> makeServices()
        {
            auto services = std::make_shared<cNoiseServices>();
            for (int t = 0; t < 7; ++t)
                services->addType(t, kFrames, 500u + static_cast<uint32_t>(t), -6.0f);
            return services;
        }
        Block::cNoiseFXBlock& block() { return fRig.block<Block::cNoiseFXBlock>(); }
        // Plain noise: no following (the host plays), neutral tone, the start at frame 0.
        void plain(float iLevel)
        {
            // With these values fixed, output frame i is sample frame i times one gain. A test
            // that wants another value for one of them has to set it after calling plain().
            fRig.setGlobal("HostIsPlaying", 1.0f);
            fRig.set("Enable", 1.0f);
            fRig.set("Follow", 0.0f);
            fRig.set("RandomSeekEnable", 0.0f);
            fRig.set("NoiseLevel", iLevel);
        }
        float sampleAt(int32_t iType, int iChannel, size_t iFrame)
        {
            // The frame index wraps at the sample's length, so a frame past the end reads from the
            // start again.
            const auto& sample = fServices->sample(iType);
            return (*(iChannel == 0 ? sample.fLeft : sample.fRight))[iFrame % kFrames];
        }

        // Has to stay ahead of fRig, whose initialiser takes this pointer.
        std::shared_ptr<cNoiseServices> fServices;
        cEffectRig fRig;
    };
}

TEST(NoiseFXBlock, DisabledPassesTheInputAndMovesNoHistory)
{
    NoiseFXRig n("wsize,16");
    n.fRig.fSource->fGenerator = noise();
    n.fRig.setGlobal("TavrinIdleRate", 30.0f);
    n.fRig.prepare();
    n.fRig.render(30);
    // A second generator gives the same values for the same channel and frame, so the pass-through
    // can be checked bit for bit.
    const tGenerator input = noise();
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < n.fRig.out(c).size(); ++i)
            ASSERT_EQ(n.fRig.out(c)[i], input(c, static_cast<int64_t>(i))) << c << " " << i;
    // After 30 batches the counter is still at 1, whereas the enabled block in
    // ConfigWordsAndHistory brings it to 21 in 21 batches.
    EXPECT_EQ(n.fRig.get("NonSilenceTick"), 1.0f);
    EXPECT_EQ(n.block().getReader().getSupplier(), nullptr);
}

TEST(NoiseFXBlock, EnabledAtLevelZeroIsSilent)
{
    for (bool silentInput : {false, true})
    {
        NoiseFXRig n;
        n.fRig.fSource->fGenerator = constant(0.3f);
        if (silentInput)
            n.fRig.fSource->fSilentFrom = 0;
        // NoiseLevel is not set, and its default gives silence. With the sounding input, a gain of
        // 0 shows that the input is dropped and not passed on.
        n.fRig.set("Enable", 1.0f);
        n.fRig.prepare();
        n.fRig.render(10);
        for (float gain : n.fRig.fGains)
            ASSERT_EQ(gain, 0.0f) << silentInput;
    }
}

TEST(NoiseFXBlock, NoiseReplacesTheInputAndLoops)
{
    NoiseFXRig n;
    n.fRig.fSource->fGenerator = constant(0.3f);
    n.plain(0.5f);
    n.fRig.prepare();
    n.fRig.render(100);
    const float gain = n.block().getTargetGain();
    // The middle of the level's range is 0 dB: the stack's own gain.
    EXPECT_NEAR(gain, std::pow(10.0f, -6.0f / 20.0f), 1e-6f);
    // Agreement from frame 0 means that the first batch is already at the full level, with no ramp
    // up from silence.
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < 2944; ++i)
            ASSERT_NEAR(n.fRig.out(c)[i], n.sampleAt(0, c, i) * gain, 1e-6f) << c << " " << i;
    // Past the sample's end the noise goes on.
    EXPECT_GT(maxAbs(n.fRig.out(0), 64 * 60, 64 * 100), 0.05f);
    // 20 steps of at most 0.05 cover a full change of level from 0 to 1.
    EXPECT_EQ(n.block().getLevelRampSteps(), 20);
    EXPECT_NEAR(n.block().getLevelRampMaxStep(), 0.05f, 1e-7f);

    // A silent input still gets the noise, on zeroed samples at gain 1.
    NoiseFXRig quiet;
    quiet.fRig.fSource->fSilentFrom = 0;
    quiet.plain(0.5f);
    quiet.fRig.prepare();
    quiet.fRig.render(5);
    EXPECT_EQ(quiet.fRig.fGains.back(), 1.0f);
    EXPECT_NEAR(quiet.fRig.out(1)[100], quiet.sampleAt(0, 1, 100) * gain, 1e-6f);
}

TEST(NoiseFXBlock, TypesBeyondTheCountTakeTheLastAndUnreadySamplesPassTheInput)
{
    NoiseFXRig n("types,3");
    EXPECT_EQ(n.block().getNumStacks(), 3);
    n.fRig.fSource->fGenerator = constant(0.3f);
    n.plain(0.5f);
    n.fRig.set("NoiseType", 9.0f);
    n.fRig.prepare();
    n.fRig.render(3);
    EXPECT_EQ(n.block().getNoiseType(), 2);
    EXPECT_NEAR(n.fRig.out(0)[70], n.sampleAt(2, 0, 70) * n.block().getTargetGain(), 1e-6f);

    // No stacks at all: the input passes; with a silent input, zeros at gain 1.
    for (bool silentInput : {false, true})
    {
        cEffectRig rig("cNoiseFX", "types,0", 2, "X_", std::make_shared<cNoiseServices>());
        rig.fSource->fGenerator = constant(0.3f);
        if (silentInput)
            rig.fSource->fSilentFrom = 0;
        rig.set("Enable", 1.0f);
        rig.set("NoiseLevel", 0.5f);
        rig.prepare();
        rig.render(3);
        // The gain is 1 in both runs: without noise to play the block hands on a normal batch, not
        // one marked silent, even when its samples are zeros.
        EXPECT_EQ(rig.fGains.back(), 1.0f);
        EXPECT_EQ(rig.out(0)[100], silentInput ? 0.0f : 0.3f);
    }
}

TEST(NoiseFXBlock, RandomStartIsTheInstancesOwnAndWaitsForItsEnable)
{
    for (int32_t instance : {0, 3, 17})
    {
        // Starts fall on batch boundaries: for 3000 frames the possible ones are 0, 64 and so on
        // up to 2944, 47 in all. Equal arguments have to give an equal start, which makes the
        // noise repeatable.
        const int32_t start = Block::cNoiseFXBlock::randomStart(instance, kFrames);
        EXPECT_EQ(start % 64, 0) << instance;
        EXPECT_GE(start, 0);
        EXPECT_LT(start, kFrames);
        EXPECT_EQ(start, Block::cNoiseFXBlock::randomStart(instance, kFrames));
    }
    // With 47 possible starts two instances could share one; a length of 2^30 frames leaves room
    // to tell them apart.
    EXPECT_NE(Block::cNoiseFXBlock::randomStart(0, 1 << 30), Block::cNoiseFXBlock::randomStart(3, 1 << 30));

    NoiseFXRig n;
    n.fRig.fSource->fGenerator = constant(0.3f);
    n.plain(0.5f);
    n.fRig.prepare();
    n.fRig.render(2);
    // plain() holds the seek back with RandomSeekEnable at 0, so the noise has begun at frame 0
    // and the seek is still waiting.
    EXPECT_TRUE(n.block().isRandomSeekPending());
    const float gain = n.block().getTargetGain();
    n.fRig.set("RandomSeekEnable", 1.0f);
    n.fRig.clearOutput();
    n.fRig.render(2);
    EXPECT_FALSE(n.block().isRandomSeekPending());
    // The instance number belongs to the rig's model store, so the expected start is worked out
    // here and not written as a constant.
    const size_t start = static_cast<size_t>(
        Block::cNoiseFXBlock::randomStart(n.fRig.fContext.fModel->getInstanceId(), kFrames));
    // The second condition keeps the comparison out of the batch that crosses the sample's end:
    // with a start of 2880, for example, 64 frames are compared.
    for (size_t i = 0; i < 128 && start + i < 2944; ++i)
        ASSERT_NEAR(n.fRig.out(0)[i], n.sampleAt(0, 0, start + i) * gain, 1e-6f) << i;

    // The reset counter lands on the same start again.
    n.fRig.render(10);
    // By now the reader has played 12 batches from the start, so finding the start's samples again
    // shows that the counter moved it back.
    n.fRig.setGlobal("FX_ResetCounter", 1.0f);
    n.fRig.clearOutput();
    n.fRig.render(1);
    for (size_t i = 0; i < 64 && start + i < 2944; ++i)
        ASSERT_NEAR(n.fRig.out(0)[i], n.sampleAt(0, 0, start + i) * gain, 1e-6f) << i;
}

TEST(NoiseFXBlock, ToneShelfCompensatesAndSlews)
{
    struct cCase
    {
        float fTone;
        bool fOn;
        float fComp;
    };
    // The compensation works against the shelf: -12 dB at full tone (10^-0.6, about 0.251), +12 dB
    // at zero tone (10^0.6, about 3.98). At 0.5 the shelf is off and the factor is 1.
    const cCase cases[] = {{0.5f, false, 1.0f}, {1.0f, true, 0.2511886f}, {0.0f, true, 3.981072f}};
    for (const cCase& test : cases)
    {
        NoiseFXRig n;
        n.fRig.fSource->fGenerator = constant(0.3f);
        n.plain(0.5f);
        n.fRig.set("Tone", test.fTone);
        n.fRig.prepare();
        n.fRig.render(40);
        EXPECT_EQ(n.block().isToneOn(), test.fOn) << test.fTone;
        EXPECT_NEAR(n.block().getToneComp(), test.fComp, 1e-5f) << test.fTone;
        // Bright lifts the sample-to-sample differences (the highs) against the plain noise; dark
        // lowers them.
        double diff = 0.0;
        double plain = 0.0;
        const float gain = n.block().getTargetGain();
        // Leaving out the first 1000 frames keeps the filter's start-up out of the sums. The 40
        // batches end at frame 2560, before the sample loops.
        for (size_t i = 1000; i < n.fRig.out(0).size(); ++i)
        {
            diff += std::fabs(n.fRig.out(0)[i] - n.fRig.out(0)[i - 1]);
            plain += std::fabs(n.sampleAt(0, 0, i) - n.sampleAt(0, 0, i - 1)) * gain;
        }
        if (test.fTone > 0.5f)
        {
            EXPECT_GT(diff, plain * 2.5);
        }
        else if (test.fTone < 0.5f)
            EXPECT_LT(diff, plain * 0.5);
        else
            EXPECT_NEAR(diff, plain, plain * 1e-5);
    }

    NoiseFXRig n;
    n.fRig.fSource->fGenerator = constant(0.3f);
    n.plain(0.5f);
    n.fRig.set("Tone", 0.0f);
    n.fRig.prepare();
    n.fRig.render(2);
    n.fRig.set("Tone", 1.0f);
    int batches = 0;
    // The tone moves by a limited step per batch: 73 batches for the whole range is about 0.0137 a
    // batch, or 106 ms in all. The bound of 200 ends the loop if the tone does not arrive.
    while (n.block().getLastTone() < 1.0f && batches < 200)
    {
        n.fRig.render(1);
        ++batches;
    }
    EXPECT_NEAR(batches, 73, 1);
}

TEST(NoiseFXBlock, FollowerLetsNoiseThroughOnlyOnSoundingInput)
{
    // Host stopped, "Follow" 0: a steady input must exceed about 0.0001 after the high-pass.
    struct cCase
    {
        tGenerator fInput;
        bool fSounds;
    };
    const cCase cases[] = {{sine(1000.0f, 0.5f), true}, {sine(1000.0f, 0.00005f), false}};
    for (const cCase& test : cases)
    {
        NoiseFXRig n;
        n.fRig.fSource->fGenerator = test.fInput;
        // plain() is not used here, as it would report a playing host and so switch the following
        // off.
        n.fRig.set("Enable", 1.0f);
        n.fRig.set("Follow", 0.0f);
        n.fRig.set("RandomSeekEnable", 0.0f);
        n.fRig.set("NoiseLevel", 0.5f);
        n.fRig.prepare();
        // 46 batches are 2944 frames, so the noise stays within its first pass through the sample.
        n.fRig.render(46);
        const float gain = n.block().getTargetGain();
        bool sounded = false;
        for (size_t i = 64 * 20; i < 2944; ++i)
        {
            // The follow gain never exceeds 1 here.
            ASSERT_LE(std::fabs(n.fRig.out(0)[i]), std::fabs(n.sampleAt(0, 0, i) * gain) + 1e-7f) << i;
            // One non-zero sample counts as sounding, so the quiet case has to be exactly zero
            // from frame 1280 on.
            sounded = sounded || n.fRig.out(0)[i] != 0.0f;
        }
        EXPECT_EQ(sounded, test.fSounds);
        if (!test.fSounds)
        {
            EXPECT_EQ(n.fRig.fGains.back(), 0.0f);
        }
    }
}

TEST(NoiseFXBlock, ConfigWordsAndHistory)
{
    NoiseFXRig n("ch,in,wsize,64,types,3,driverprio,2");
    // wsize and types are found by their word, whatever stands in front of them in the
    // comma-separated list.
    EXPECT_EQ(n.block().getHistorySize(), 64);
    EXPECT_EQ(n.block().getNumStacks(), 3);
    EXPECT_EQ(n.block().getDriveId() / 1000, 82);

    NoiseFXRig h("wsize,16");
    h.fRig.fSource->fGenerator = sine(300.0f, 0.5f);
    h.plain(0.5f);
    h.fRig.setGlobal("TavrinIdleRate", 30.0f);
    h.fRig.prepare();
    EXPECT_EQ(h.block().getTickDivisor(), 7);
    h.fRig.render(21);
    // One tick per batch while the block is enabled.
    EXPECT_EQ(h.fRig.get("NonSilenceTick"), 21.0f);
    // 8.333333 ms at 44.1 kHz: a point every 368 samples; 21 batches hold 3 of them.
    const Model::tStore& store = h.fRig.fContext.fModel;
    // The store is searched by the full name, prefix X_ included. A result of -1 means that the
    // name was not found, so it is ruled out before the value is read.
    const int index = store->find("X_AudioPeakBufL");
    ASSERT_NE(index, -1);
    EXPECT_EQ(store->getFloat(index), 3.0f);
}
