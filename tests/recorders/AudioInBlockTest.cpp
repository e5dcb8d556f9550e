/*
 * Each case builds a fresh graph in which a two-channel input feeds one block through "out" and a
 * mono block through "o01". A silent batch goes first, then samples are written to channel 1 and a
 * second batch runs. Gain and connection flags are checked right after activate(), before the
 * outputs are pulled.
 */
#include "RecorderTestSupport.h"

using namespace AudioTest;
using Block::cAudioBatchBuffer;

// The root input judges each channel on samples 0, 4, ... 60 and switches silent channels off.
TEST(AudioInBlock, SilentChannelsAreSwitchedOff)
{
    struct cCase
    {
        const char* fWhat;
        std::vector<int> fPositions;
        float fLevel;
        bool fAudible;
    };
    // Position 60 is the last multiple of 4 in a 64-frame batch. The third case is at full level,
    // yet 1, 2, 3 and 61 to 63 all miss the multiples of 4, so it counts as silent.
    const cCase cases[] = {
        {"every probed sample", {0, 4, 60}, 0.5f, true},
        {"the last probed sample", {60}, -0.25f, true},
        {"only samples 1, 2 and 3 of each group", {1, 2, 3, 5, 6, 7, 61, 62, 63}, 1.0f, false},
        {"denormal noise", {0, 4, 8}, 1e-9f, false},
        {"nothing", {}, 0.0f, false},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        cGraphContext context;
        // Declared before the block that receives its address, so it is destroyed after it.
        cAudioBatchBuffer input(2);
        input.clear();
        std::shared_ptr<Block::iBlock> audioIn;
        Block::createAudioInBlock(audioIn, context.args("AudioIn", "cAudioIn", "2"), &input);
        auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
        auto all = std::make_shared<cPassBlock>(context.args("Root/All"));
        auto one = std::make_shared<cPassBlock>(context.args("Root/One", "cTest", "mono"));
        root->addBlock("AudioIn", audioIn);
        root->addBlock("All", all);
        root->addBlock("One", one);
        root->connect("AudioIn.out", "All.in");
        root->connect("AudioIn.o01", "One.in");
        root->connect("All.out", "out");
        root->connect("One.out", "outOne");
        root->prepare(44100.0f);

        // A silent first batch switches both connections off.
        cAudioBatchBuffer allOut(2), oneOut(1);
        audioIn->activate(0, 0);
        pullPort(root, "out", allOut, 0);
        pullPort(root, "outOne", oneOut, 0);
        ASSERT_FALSE(all->input().fActive);
        ASSERT_FALSE(one->input().fActive);

        // Channel 0 stays zero, so an audible case also shows that one sounding channel is enough
        // to wake "out".
        for (int position : c.fPositions)
            input.fChannels[1][position] = c.fLevel;
        audioIn->activate(0, 64);
        EXPECT_EQ(input.fGain, c.fAudible ? 1.0f : 0.0f);
        EXPECT_EQ(all->input().fActive, c.fAudible) << "\"out\" is woken only by signal";
        EXPECT_EQ(one->input().fActive, c.fAudible);
        pullPort(root, "out", allOut, 64);
        pullPort(root, "outOne", oneOut, 64);
        EXPECT_EQ(allOut.isSilent(), !c.fAudible);
        EXPECT_EQ(oneOut.isSilent(), !c.fAudible);
        if (c.fAudible)
        {
            // Index 0 is valid here because the only case with no positions is inaudible.
            EXPECT_EQ(oneOut.fChannels[0][c.fPositions[0]], c.fLevel) << "o01 carries channel 1 alone";
        }
    }
}
