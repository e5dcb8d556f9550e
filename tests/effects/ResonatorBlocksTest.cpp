// The resonator blocks in a rendered graph: tuning by the output spectrum, the fades of the
// twelve-resonator bank, the decay tail, the meters and the resonator network's id lists.

#include "EffectTestSupport.h"

#include "platform/audio/effects/Reso12Block.h"
#include "platform/audio/effects/Reso1Block.h"
#include "platform/audio/effects/ResoXBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using EffectTest::cEffectRig;

namespace
{
    // The magnitude of one frequency in the samples (Goertzel).
    double resonanceMagnitudeAt(const std::vector<float>& iSamples, size_t iFrom, size_t iCount, double iHertz)
    {
        const double w = 2.0 * 3.14159265358979 * iHertz / 44100.0;
        const double c = 2.0 * std::cos(w);
        double s1 = 0.0;
        double s2 = 0.0;
        for (size_t i = iFrom; i < iFrom + iCount; ++i)
        {
            const double s = iSamples[i] + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // The value grows with the number of samples and is only good for comparison at the same
        // iCount, as resonancePeak does.
        return std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2);
    }

    // Reads the first 32768 samples, so the caller must render at least 512 batches of 64. That
    // length resolves about 1.35 Hz, and the quarter-hertz step places the peak finer than that.
    // Equal magnitudes keep the lower frequency.
    double resonancePeak(const std::vector<float>& iSamples, double iLow, double iHigh)
    {
        double best = iLow;
        double bestMagnitude = -1.0;
        for (double f = iLow; f <= iHigh; f += 0.25)
        {
            const double m = resonanceMagnitudeAt(iSamples, 0, 32768, f);
            if (m > bestMagnitude)
            {
                bestMagnitude = m;
                best = f;
            }
        }
        return best;
    }
}

TEST(ResonatorBlocks, Reso1RingsAtHalfItsNote)
{
    // Tuning 0.5 + 24/72: note 57 (220 Hz); the negative feedback rings at 110 Hz and odd multiples.
    cEffectRig rig("cReso1");
    rig.set("Enable", 1.0f);
    rig.set("Level", 1.0f);
    rig.set("Decay", 0.98f);
    rig.set("Dampen", 0.0f);
    rig.set("Soften", 0.0f);
    rig.set("Tuning", 0.5f + 24.0f / 72.0f);
    rig.fSource->fGenerator = EffectTest::impulse(0);
    rig.prepare();
    rig.render(32768 / 64);
    // The two ranges take in the first and third multiple of 110 Hz and leave out 220 Hz, the note
    // itself. A loop with positive feedback would ring at 220 Hz and miss both.
    EXPECT_NEAR(resonancePeak(rig.out(0), 60.0, 200.0), 110.0, 1.5);
    EXPECT_NEAR(resonancePeak(rig.out(0), 250.0, 400.0), 330.0, 1.5);
}

TEST(ResonatorBlocks, Reso1StereoDetuneSplitsTheChannels)
{
    // The knob sets the ratio of the two channels' periods around its middle: 0.5 leaves them
    // equal, 1.0 makes channel 0's period twice that of channel 1, an octave lower, and 0.0 makes
    // it half.
    for (const auto& c : {std::make_pair(1.0f, 2.0), std::make_pair(0.5f, 1.0), std::make_pair(0.0f, 0.5)})
    {
        cEffectRig rig("cReso1");
        rig.set("Enable", 1.0f);
        rig.set("StereoDetune", c.first);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(1);
        auto& reso = rig.block<Block::cReso1Block>();
        EXPECT_NEAR(reso.getResonator(0).fPeriod / reso.getResonator(1).fPeriod, c.second, 1e-4) << c.first;
    }
    // With a single channel the knob must have no effect, even fully up: both resonators keep the
    // same period.
    cEffectRig mono("cReso1", "mono", 1);
    mono.set("Enable", 1.0f);
    mono.set("StereoDetune", 1.0f);
    mono.fSource->fGenerator = EffectTest::noise();
    mono.prepare();
    mono.render(1);
    auto& reso = mono.block<Block::cReso1Block>();
    EXPECT_EQ(reso.getResonator(0).fPeriod, reso.getResonator(1).fPeriod);
}

TEST(ResonatorBlocks, Reso1TailAndMeter)
{
    cEffectRig rig("cReso1");
    rig.set("Enable", 1.0f);
    rig.set("Level", 1.0f);
    rig.fSource->fGenerator = EffectTest::sine(110.0f, 0.8f);
    // The source falls silent exactly where the first render ends, so the batches counted below
    // are the tail alone.
    rig.fSource->fSilentFrom = 64 * 80;
    rig.prepare();
    rig.render(80);
    EXPECT_GT(rig.get("GR"), 0.1f);
    // Decay 0.8: 2.5 * 44100 / 0.2 samples, in whole batches.
    EXPECT_NEAR(rig.renderUntilSilent(10000), std::ceil(2.5 * 44100.0 / 0.2 / 64.0), 1.0);
    // The meter is read a few batches after the tail has ended, when it must be exactly zero and
    // not just small.
    rig.render(8);
    EXPECT_EQ(rig.get("GR"), 0.0f);
}

TEST(ResonatorBlocks, Reso12StaysOffWithoutHiddenEnable)
{
    cEffectRig rig("cReso12");
    rig.set("Enable", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(10);
    const auto input = EffectTest::noise();
    // The comparison is exact: with HiddenEnable at its default of 0, Enable alone must not start
    // the bank or touch a single sample.
    for (int n = 0; n < 640; ++n)
        ASSERT_EQ(rig.out(0)[n], input(0, n));
    EXPECT_EQ(rig.get("HiddenEnable"), 0.0f);
    // Tuning_Master is looked up in the model by its plain name, since it is shared and not one of
    // the block's own values; 0.5 is its untuned middle.
    EXPECT_EQ(rig.fContext.fModel->getFloat(rig.fContext.fModel->find("Tuning_Master")), 0.5f);
}

TEST(ResonatorBlocks, Reso12FadesInAndOutThenDrains)
{
    cEffectRig rig("cReso12");
    rig.set("Enable", 1.0f);
    rig.set("HiddenEnable", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    auto& reso = rig.block<Block::cReso12Block>();
    // The fade in takes 172 batches, 11008 frames or just under a quarter of a second. Rendering
    // 171 and then one more pins the batch in which the block becomes active.
    rig.render(171);
    EXPECT_FALSE(reso.isActive());
    rig.render(1);
    EXPECT_TRUE(reso.isActive());
    // Notes 33..44 with Transpose and Tuning_Master at 0.5.
    EXPECT_NEAR(reso.getResonator(0, 0).fPeriod, 44100.0f / 55.0f, 0.01f);
    // The last resonator is 11 semitones above 55 Hz, about 103.8 Hz, so the first and last
    // together check the spacing of the bank and both channels.
    EXPECT_NEAR(reso.getResonator(1, 11).fPeriod, 44100.0f / (55.0f * std::pow(2.0f, 11.0f / 12.0f)), 0.01f);

    rig.set("Enable", 0.0f);
    // The fade out is slower than the fade in: it ends in batch 461, about 0.67 seconds.
    rig.render(460);
    EXPECT_EQ(reso.getFadeDirection(), -1);
    rig.render(1);
    EXPECT_EQ(reso.getFadeDirection(), 0);
    // The longest period is 801.8 frames, which is 12.5 batches and so 13 whole ones. The block
    // stays active for these after the fade and passes its input unchanged only once they are
    // over.
    EXPECT_EQ(reso.getTailBatches(), 13);
    rig.render(13);
    EXPECT_FALSE(reso.isActive());
    // Clearing the output makes its indices start at 0 again while the source goes on counting, so
    // the expected input is offset by the stamp taken here.
    rig.clearOutput();
    const size_t from = static_cast<size_t>(rig.fStamp);
    rig.render(2);
    const auto input = EffectTest::noise();
    for (size_t n = 0; n < 128; ++n)
        ASSERT_EQ(rig.out(0)[n], input(0, int64_t(from + n)));
}

TEST(ResonatorBlocks, Reso12LevelZeroIsTransparentAndMasterRetunes)
{
    cEffectRig rig("cReso12");
    rig.set("Enable", 1.0f);
    rig.set("HiddenEnable", 1.0f);
    rig.set("Level", 0.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    // 200 batches reach past the 172 of the fade in, so the exact comparison covers the fade as
    // well as the fully active bank.
    rig.render(200);
    const auto input = EffectTest::noise();
    for (int n = 0; n < 200 * 64; ++n)
        ASSERT_EQ(rig.out(1)[n], input(1, n));
    rig.setGlobal("Tuning_Master", 1.0f);
    // One batch is enough for the new tuning to reach the resonators. The period falls from 801.8
    // to about 776.7 frames.
    rig.render(1);
    // Half a step of fine tuning up: 0.55 semitones.
    EXPECT_NEAR(rig.block<Block::cReso12Block>().getResonator(0, 0).fPeriod,
                44100.0f / (55.0f * std::pow(2.0f, 0.55f / 12.0f)), 0.01f);
}

TEST(ResoXBlock, DefaultsAndLevelCurve)
{
    cEffectRig rig("cResoX");
    rig.set("Enable", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(2);
    auto& reso = rig.block<Block::cResoXBlock>();
    // The level curve at the default knob position of 0.15: 0.0225 / 0.745 gives 0.0302, the sine
    // of a quarter turn times that is 0.0474, and the factor 0.2 brings it to 0.0095. The first
    // check below holds the number, the second the formula.
    const float g = 0.15f * 0.15f / ((1.0f - 0.7f * 0.15f) - 0.15f);
    EXPECT_NEAR(reso.getWet(), 0.0095f, 1e-4f);
    EXPECT_NEAR(reso.getWet(), 0.2f * std::sin(g * 1.5707963f), 1e-6f);
    EXPECT_EQ(reso.getWobbleSpan(), 883);
    EXPECT_NEAR(rig.get("Soften"), 0.0f, 1e-6f);  // the knob position of 22050 Hz
    EXPECT_NEAR(rig.get("PreDelay"), 0.01f, 1e-6f);
    // The ring has to hold the longest pre-delay, 100 ms or 4410 frames, plus the reach of the
    // wobble, or a read would land on samples already overwritten.
    EXPECT_GE(reso.getRingSize(), 4410 + 883);
    EXPECT_TRUE(std::isfinite(rig.out(0).back()));

    rig.set("Level", 1.0f);
    rig.render(1);
    EXPECT_NEAR(reso.getDry(), 0.0f, 1e-6f);
    EXPECT_NEAR(reso.getWet(), 0.2f, 1e-6f);

    // By now the resonators hold sound, yet at level 0 none of it may reach the output, not even
    // as rounding.
    rig.set("Level", 0.0f);
    rig.clearOutput();
    const int64_t from = rig.fStamp;
    rig.render(3);
    const auto input = EffectTest::noise();
    for (int n = 0; n < 192; ++n)
        ASSERT_EQ(rig.out(0)[n], input(0, from + n));
}

TEST(ResoXBlock, PreDelayIsClampedBetweenOneSampleAndATenthOfASecond)
{
    const struct
    {
        float position;  // of the knob: 0 ms, 100 ms
        // In frames: a pre-delay of 0 ms still gives one frame, and 100 ms is 4410 frames at 44.1
        // kHz.
        float target;
    } cases[] = {{0.0f, 1.0f}, {1.0f, 4410.0f}};
    for (const auto& c : cases)
    {
        cEffectRig rig("cResoX");
        rig.set("Enable", 1.0f);
        rig.set("PreDelay", c.position);
        rig.fSource->fGenerator = EffectTest::noise();
        rig.prepare();
        rig.render(400);
        EXPECT_NEAR(rig.block<Block::cResoXBlock>().getPreDelayTarget(), c.target, 0.5f) << c.position;
    }
}

TEST(ResoXBlock, FeedBackIdListsLayout)
{
    cEffectRig rig("cResoX");
    for (int g = 0; g < 2; ++g)
    {
        const int listId = rig.id(g == 0 ? "FeedBackIds_1" : "FeedBackIds_2");
        // The buffer is larger than the 48 bytes expected, twelve ids of four bytes, so a list
        // that is too long fails the size check instead of being cut to fit.
        std::string bytes(64, '\0');
        bytes.resize(static_cast<size_t>(rig.fContext.fModel->getStringBytes(listId, &bytes[0], 64)));
        ASSERT_EQ(bytes.size(), 48u);
        for (int r = 0; r < 12; ++r)
        {
            char name[16];
            std::snprintf(name, sizeof(name), "R%02d_%d", r, g);
            const int id = rig.id(name);
            ASSERT_NE(id, -1) << name;
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * r;
            // The ids are stored lowest byte first. Putting them together from unsigned bytes
            // gives the same result whatever the byte order of the machine, and needs no
            // alignment.
            const int stored = int(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
            EXPECT_EQ(stored, id) << name;
            EXPECT_EQ(rig.fContext.fModel->getFloat(rig.id(std::string(name) + ".AudioToGui")), 1.0f);
        }
    }
}

TEST(ResoXBlock, StereoReverbDetunesTheGroupsApart)
{
    cEffectRig rig("cResoX");
    rig.set("Enable", 1.0f);
    rig.set("StereoMode", 1.0f);
    rig.set("StereoDetune", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(1);
    auto& reso = rig.block<Block::cResoXBlock>();
    // Group 0 a semitone up from note 23, group 1 a semitone down.
    EXPECT_EQ(reso.getResonatorDelay(0, 0), int(44100.0 / (440.0 * std::pow(2.0, (24.0 - 69.0) / 12.0)) + 0.5));
    EXPECT_EQ(reso.getResonatorDelay(1, 0), int(44100.0 / (440.0 * std::pow(2.0, (22.0 - 69.0) / 12.0)) + 0.5));
    // The groups' stage delays must differ by the same amount in each of the four stages, with one
    // frame allowed for rounding.
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(reso.getStageDelay(1, k) - reso.getStageDelay(0, k), 23, 1) << k;
}

TEST(ResoXBlock, MetersPublishEveryEighthBatchAndFreezeWhenOff)
{
    cEffectRig rig("cResoX");
    rig.set("Enable", 1.0f);
    rig.set("Level", 1.0f);
    rig.fSource->fGenerator = EffectTest::sine(60.0f, 0.8f);
    rig.prepare();
    // A multiple of eight batches, so the last one publishes and the value read through the model
    // is close to the block's own meter.
    rig.render(64);
    auto& reso = rig.block<Block::cResoXBlock>();
    float published = 0.0f;
    for (int r = 0; r < 12; ++r)
        published = std::max(published, rig.get("R" + std::string(r < 10 ? "0" : "1") + std::to_string(r % 10) + "_0"));
    EXPECT_GT(published, 0.0f);
    // One group: half of group 0's meter once group 1's have decayed.
    EXPECT_NEAR(rig.get("R00_0"), 0.5f * reso.getMeter(0, 0), 0.02f);

    rig.set("EnableFeedBacks", 0.0f);
    // This batch takes in the switch. The 16 after it span two publishing periods, in which the
    // meter must neither decay nor move.
    rig.render(1);
    const float frozen = reso.getMeter(0, 0);
    rig.render(16);
    EXPECT_EQ(reso.getMeter(0, 0), frozen);
}
