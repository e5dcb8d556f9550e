// The wobbler block in a rendered graph.

#include "EffectTestSupport.h"

#include "platform/audio/effects/WobblerBlock.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

TEST(WobblerBlock, NoModulationPassesAtUnityAndSizes)
{
    cEffectRig rig("cWobbler");
    rig.set("Enable", 1.0f);
    rig.set("Depth", 0.0f);
    rig.set("Depth2", 0.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    auto& wobbler = rig.block<Block::cWobblerBlock>();
    EXPECT_EQ(wobbler.getMaxDelay(), 1765);
    // The next power of two that holds the largest delay: 1024 would be too short for 1765.
    EXPECT_EQ(wobbler.getRingSize(), 2048);
    EXPECT_FALSE(wobbler.hasHistories());
    rig.render(10);
    const auto input = EffectTest::noise();
    for (int n = 5 * 64; n < 10 * 64; ++n)
        ASSERT_NEAR(rig.out(0)[n], input(0, n), 1e-6f) << n;
}

TEST(WobblerBlock, HalfMixBoostsThreeDecibels)
{
    cEffectRig rig("cWobbler", "size,50");
    // The size argument gives the block its histories before prepare(); the plain rig of the test
    // above has none even after it.
    EXPECT_TRUE(rig.block<Block::cWobblerBlock>().hasHistories());
    rig.set("Enable", 1.0f);
    rig.set("Mix", 0.5f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(400);
    // 3 dB is a gain of about 1.413.
    EXPECT_NEAR(rig.block<Block::cWobblerBlock>().getLastGain(), std::pow(10.0f, 3.0f / 20.0f), 1e-4f);
    for (float sample : rig.out(1))
        ASSERT_TRUE(std::isfinite(sample));
}

TEST(WobblerBlock, DisablingFadesThenPasses)
{
    cEffectRig rig("cWobbler");
    rig.set("Enable", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    rig.render(100);
    rig.set("Enable", 0.0f);
    // The output starts anew and the stamp is noted, so that index n of what follows is sample
    // from + n of the noise.
    rig.clearOutput();
    const int64_t from = rig.fStamp;
    rig.render(12);
    const auto input = EffectTest::noise();
    bool changedDuringFade = false;
    // One differing sample is enough to show that the block did not switch off at once. The fade
    // must be over within these 10 batches, as the two after them are compared exactly.
    for (int n = 0; n < 10 * 64; ++n)
        changedDuringFade = changedDuringFade || rig.out(0)[n] != input(0, from + n);
    EXPECT_TRUE(changedDuringFade);
    for (int n = 10 * 64; n < 12 * 64; ++n)
        ASSERT_EQ(rig.out(0)[n], input(0, from + n)) << n;
}

TEST(WobblerBlock, SilenceDrainsOnlyWithDepth)
{
    cEffectRig rig("cWobbler");
    rig.set("Enable", 1.0f);
    rig.fSource->fGenerator = EffectTest::noise();
    rig.fSource->fSilentFrom = 64 * 50;
    rig.prepare();
    rig.render(50);
    // The tail covers the largest delay: 1765 samples need 28 batches, as 27 hold just 1728.
    EXPECT_EQ(rig.renderUntilSilent(100), 28);

    cEffectRig flat("cWobbler");
    flat.set("Enable", 1.0f);
    flat.set("Depth", 0.0f);
    flat.fSource->fGenerator = EffectTest::noise();
    flat.fSource->fSilentFrom = 64 * 50;
    flat.prepare();
    flat.render(50);
    // Without Depth the block asks for no tail, although Depth2 keeps its default.
    EXPECT_EQ(flat.renderUntilSilent(10), 0);
}
