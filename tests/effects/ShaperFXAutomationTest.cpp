// The shaper automation block: the targets it writes from the macro values.

#include "EffectTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using EffectTest::cEffectRig;

namespace
{
    // Looks the target up by its full name, without a block prefix: the block writes to the values
    // of other blocks, and this is how the tests read them back.
    float value(const cEffectRig& iRig, const char* iName)
    {
        return iRig.fContext.fModel->getFloat(iRig.fContext.fModel->find(iName));
    }
}

TEST(ShaperFXAutomationBlock, DefaultsWriteTheBusPresenceTable)
{
    cEffectRig rig("cShaperFXAutomation");
    rig.fSource->fGenerator = EffectTest::noise();
    rig.prepare();
    const struct
    {
        const char* name;
        float value;
    } expected[] = {{"MaShaper_Natural", 1.0f},     {"MaShaper_Nat_D1", 0.5f},      {"MaShaper_AttackTime", 0.65f},
                    {"MaShaper_SustainTime", 0.69f}, {"Crossover_Freq", 0.66f},     {"HiShaper_Attack", 0.5f},
                    {"HiShaper_Nat_D1", 0.29f},     {"LoShaper_AttackTime", 0.68f}, {"LoShaper_SustainTime", 0.33f},
                    {"HiShaper_AttackTime", 0.68f}, {"OutGain", 1.0f},              {"Crossover_Enable", 1.0f}};
    // Read before the first render: the targets are already in place once the block is prepared,
    // so no batch is played with old settings.
    for (const auto& e : expected)
        EXPECT_FLOAT_EQ(value(rig, e.name), e.value) << e.name;
    rig.render(2);
    const auto input = EffectTest::noise();
    EXPECT_EQ(rig.out(0)[77], input(0, 77));
}

TEST(ShaperFXAutomationBlock, ModesOutLevelAndBypass)
{
    cEffectRig rig("cShaperFXAutomation");
    rig.prepare();
    rig.setGlobal("sfx_OutLevel", 0.0f);
    rig.render(1);
    // 0.2512 is -12 dB, the bottom of the output level's range in the default mode.
    EXPECT_NEAR(value(rig, "OutGain"), 0.2512f, 1e-4f);

    // An unknown mode writes nothing.
    rig.setGlobal("sfx_Mode", 0.25f);
    // This change is what would show a write in the unknown mode. It isn't lost: once mode 0 is
    // chosen below, the gain goes to 3.981, which is +12 dB.
    rig.setGlobal("sfx_OutLevel", 1.0f);
    rig.render(1);
    EXPECT_NEAR(value(rig, "OutGain"), 0.2512f, 1e-4f);

    // Mode 0 jumps at a kick tightness of 0.5.
    rig.setGlobal("sfx_Mode", 0.0f);
    rig.setGlobal("sfx_KickTightness", 0.5f);
    rig.render(1);
    EXPECT_NEAR(value(rig, "OutGain"), 3.981f, 1e-3f);
    EXPECT_FLOAT_EQ(value(rig, "LoShaper_Sustain"), 0.9f);
    EXPECT_FLOAT_EQ(value(rig, "LoShaper_SustainTime"), 0.0f);
    // The smallest step past 0.5 lands on the other side of the jump: sustain falls from 0.9 to
    // 0.5 and its time leaps from 0 to 0.81. The value 0.5 itself belongs to the lower side.
    rig.setGlobal("sfx_KickTightness", 0.5001f);
    rig.render(1);
    EXPECT_NEAR(value(rig, "LoShaper_Sustain"), 0.5f, 1e-3f);
    EXPECT_FLOAT_EQ(value(rig, "LoShaper_SustainTime"), 0.81f);

    // Bypass writes the neutral set once and then ignores the other macros.
    rig.setGlobal("MaShaper_Attack", 0.9f);
    rig.setGlobal("sfx_Bypass", 1.0f);
    rig.render(1);
    EXPECT_FLOAT_EQ(value(rig, "MaShaper_Attack"), 0.5f);
    EXPECT_FLOAT_EQ(value(rig, "Crossover_Enable"), 0.0f);
    rig.setGlobal("sfx_Attack", 0.8f);
    rig.render(1);
    EXPECT_FLOAT_EQ(value(rig, "MaShaper_Attack"), 0.5f);
    // Leaving the bypass writes the full set again from the current macros, so the 0.8 set during
    // the bypass takes effect now.
    rig.setGlobal("sfx_Bypass", 0.0f);
    rig.render(1);
    EXPECT_FLOAT_EQ(value(rig, "MaShaper_Attack"), 0.8f);
    EXPECT_FLOAT_EQ(value(rig, "Crossover_Enable"), 1.0f);
}
