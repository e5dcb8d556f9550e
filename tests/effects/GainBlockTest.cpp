// The gain block in a rendered graph: its control parsing, snapping and ramping, silence and
// drive protocol, and the pulls it meets in feedback loops.

#include "EffectTestSupport.h"

#include "platform/audio/effects/GainBlock.h"

#include <gtest/gtest.h>

#include <limits>

using EffectTest::cEffectRig;

TEST(GainBlock, WithoutConfigFollowsPrefixGain)
{
    cEffectRig rig("cGain");
    ASSERT_TRUE(rig.fBlock);
    EXPECT_FLOAT_EQ(rig.get("Gain"), 1.0f);
    EXPECT_EQ(rig.block<Block::cGainBlock>().getDriveId(), -1);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(2);
    const auto expected = EffectTest::noise();
    for (int k = 0; k < 128; ++k)
        ASSERT_EQ(rig.out(1)[k], expected(1, k)) << k;

    // A product of 0 without a config text: zeroed samples, still audible to the graph.
    rig.set("Gain", 0.0f);
    rig.clearOutput();
    rig.render(400);
    EXPECT_EQ(rig.fGains.back(), 1.0f);
    EXPECT_EQ(EffectTest::maxAbs(rig.out(0), 399 * 64, 400 * 64), 0.0f);
}

TEST(GainBlock, ConfigTextGivesChannelsAndProduct)
{
    struct cCase
    {
        const char* config;
        float a;
        float b;
        int channels;
        float product;
    };
    const cCase cases[] = {
        {"#1:a*!b", 0.8f, 0.25f, 1, 0.8f * 0.75f},
        {"#2:a*b", 0.5f, 0.5f, 2, 0.25f},
        {"a*$b", 0.5f, 0.5f, 2, -0.5f},  // the polarity switch at 0.5 flips the sign
        {"a*$b", 0.5f, 0.49f, 2, 0.5f},  // below 0.5 it does nothing
        {":a", 0.3f, 0.0f, 2, 0.3f},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.config);
        cEffectRig rig("cGain", c.config, 2);
        rig.setGlobal("a", c.a);
        rig.setGlobal("b", c.b);
        rig.prepare();
        rig.render(1);
        auto& gain = rig.block<Block::cGainBlock>();
        EXPECT_EQ(gain.getNumChannels(), c.channels);
        EXPECT_NE(gain.getDriveId(), -1);
        EXPECT_NEAR(gain.getGainProduct(), c.product, 1e-6f);
    }
}

TEST(GainBlock, MissingControlIsCreatedWithOne)
{
    cEffectRig rig("cGain", "#2:NotThereYet");
    const int id = rig.fContext.fModel->find("NotThereYet");
    ASSERT_NE(id, -1);
    EXPECT_EQ(rig.fContext.fModel->getFloat(id), 1.0f);
}

TEST(GainBlock, FirstBatchSnapsLaterChangesRampPerSamplePair)
{
    cEffectRig rig("cGain", "#2:g");
    rig.setGlobal("g", 0.5f);
    rig.fSource->fGenerator = EffectTest::constant(1.0f);
    rig.prepare();
    rig.render(1);
    for (int k = 0; k < 64; ++k)
        ASSERT_FLOAT_EQ(rig.out(0)[k], 0.5f);

    rig.setGlobal("g", 1.0f);
    rig.clearOutput();
    rig.render(1);
    const std::vector<float>& out = rig.out(1);
    const float coefficient = 1.0f - std::exp(-2.0f * 3.14159265f * 20.0f / 44100.0f);
    EXPECT_NEAR(out[0], 0.5f + 0.5f * coefficient, 1e-6f);
    for (int k = 0; k < 64; k += 2)
    {
        EXPECT_EQ(out[k], out[k + 1]) << k;
        if (k > 0)
        {
            EXPECT_GT(out[k], out[k - 1]) << k;
        }
    }
    EXPECT_LT(out[63], 1.0f);

    // A tiny change (no more than 1e-4) is taken at once.
    rig.render(2000);
    rig.setGlobal("g", 1.0f - 5e-5f);
    rig.clearOutput();
    rig.render(1);
    EXPECT_FLOAT_EQ(rig.out(0)[0], 1.0f - 5e-5f);
}

TEST(GainBlock, MutedWithConfigIsSilentAndKeepsPullingThroughDrive)
{
    cEffectRig rig("cGain", "#2:g");
    rig.setGlobal("g", 0.0f);
    rig.fSource->fGenerator = EffectTest::constant(1.0f);
    rig.prepare();
    rig.render(3);
    EXPECT_EQ(rig.fGains, std::vector<float>({0.0f, 0.0f, 0.0f}));
    // The root stops pulling a silent output; drive keeps the source running.
    const int pulls = rig.fSource->fPulls;
    rig.render(5);
    EXPECT_EQ(rig.fSource->fPulls, pulls + 5);

    // Turning it up wakes the output again; the muted gain ramps up from 0.
    rig.setGlobal("g", 1.0f);
    rig.clearOutput();
    rig.render(2);
    EXPECT_EQ(rig.fGains.back(), 1.0f);
    EXPECT_GT(rig.out(0)[64], rig.out(0)[0]);
    EXPECT_GT(rig.out(0)[0], 0.0f);
    rig.render(2000);
    EXPECT_FLOAT_EQ(rig.out(0).back(), 1.0f);
}

TEST(GainBlock, TinyTargetCountsAsZero)
{
    cEffectRig rig("cGain", "#2:g");
    rig.setGlobal("g", 1e-10f);
    rig.fSource->fGenerator = EffectTest::constant(1.0f);
    rig.prepare();
    rig.render(1);
    EXPECT_EQ(rig.fGains.back(), 0.0f);
}

TEST(GainBlock, NumInChannelsTakesAtMostTwoAndSurvivesOddValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct
    {
        float value;
        int channels;
    } cases[] = {{6.0f, 2}, {1.0f, 1}, {std::nanf(""), 0}, {inf, 2}, {-inf, 0}, {3e38f, 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        cEffectRig rig("cGain", "#i:g");
        rig.setGlobal("NumInChannels", c.value);
        // The block looked "NumInChannels" up when it was made; this one is made after the value exists.
        std::shared_ptr<Block::iBlock> block;
        Block::makeBlockFactory()->createBlock(block, rig.fContext.args("Root/G2", "cGain", "#i:g", "G2_"));
        ASSERT_TRUE(block);
        block->prepare(44100.0f);
        auto& gain = dynamic_cast<Block::cGainBlock&>(*block);
        EXPECT_EQ(gain.getNumChannels(), c.channels);
        // Ports keep the count they were registered with.
        EXPECT_EQ(block->getPortManager()->getPortChannels(0), 2);
        Block::cAudioBatchBuffer batch(2);
        batch.fStamp = 0;
        block->process(1000, batch);
        EXPECT_TRUE(batch.isSilent());
    }
}

namespace
{
    // A source whose own pull reaches back into the gain block for the same stamp.
    class cLoopSource : public EffectTest::cGeneratorBlock
    {
    public:
        using cGeneratorBlock::cGeneratorBlock;
        void process(uint32_t iPort, Block::cAudioBatchBuffer& ioBatch) override
        {
            if (fGain != nullptr)
            {
                Block::cAudioBatchBuffer inner(2);
                inner.fStamp = ioBatch.fStamp;
                fGain->process(1000, inner);
                fInnerGain = inner.fGain;
                fInnerPeak = std::max(std::fabs(inner.fChannels[0][0]), std::fabs(inner.fChannels[1][63]));
            }
            cGeneratorBlock::process(iPort, ioBatch);
        }
        Block::iBlock* fGain = nullptr;
        float fInnerGain = -1.0f;
        float fInnerPeak = -1.0f;
    };
}

TEST(GainBlock, FeedbackPullGivesZerosAndBufferedInputIsReused)
{
    AudioTest::cGraphContext context;
    std::shared_ptr<Block::iBlock> gain;
    Block::registerEffectBlockTypes();
    Block::makeBlockFactory()->createBlock(gain, context.args("Root/G", "cGain", "#2:g"));
    auto source = std::make_shared<cLoopSource>(context.args("Root/Src"), 2);
    source->fGenerator = EffectTest::constant(0.25f);
    source->fGain = gain.get();
    Block::cConnection connection;
    Block::connect(connection, source, "out", gain, "in", true);
    gain->getPortManager()->connect(connection);
    gain->prepare(44100.0f);

    Block::cAudioBatchBuffer batch(2);
    batch.fStamp = 0;
    gain->process(1000, batch);
    EXPECT_EQ(source->fInnerGain, 1.0f);
    EXPECT_EQ(source->fInnerPeak, 0.0f);
    EXPECT_FLOAT_EQ(batch.fChannels[0][10] * batch.fGain, 0.25f);

    // Drive buffers the input; a later pull of the same stamp uses it without pulling again.
    source->fGain = nullptr;
    gain->drive(64);
    const int pulls = source->fPulls;
    batch.fStamp = 64;
    gain->process(1000, batch);
    EXPECT_EQ(source->fPulls, pulls);
    EXPECT_FLOAT_EQ(batch.fChannels[1][5] * batch.fGain, 0.25f);
}

TEST(GainBlock, DestroyedBlockLeavesNoDriveEntryOrListener)
{
    AudioTest::cGraphContext context;
    Block::registerEffectBlockTypes();
    const size_t before = context.fDriveManager->getNumEntries();
    {
        std::shared_ptr<Block::iBlock> gain;
        Block::makeBlockFactory()->createBlock(gain, context.args("Root/G", "cGain", "#2:g"));
        EXPECT_EQ(context.fDriveManager->getNumEntries(), before + 1);
    }
    EXPECT_EQ(context.fDriveManager->getNumEntries(), before);
    context.fModel->setFloat(context.fModel->find("g"), 0.5f);
    context.deliver();  // must not reach the destroyed block
    context.fDriveManager->rebuildDriveList();
    context.fDriveManager->driveAll(0);
}
