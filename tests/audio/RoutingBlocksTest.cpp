/*
 * Checks the blocks that route audio: merge, split, selector, mono-to-stereo and the audio input.
 * A test makes them through the factory from a config text, feeds them from sources with known
 * levels, and compares the gain and samples that arrive at the root. Blocks and connections come
 * first, then prepare(), then pulls with rising stamps. Each pull first runs the blocks on the
 * drive list and then asks the port, since the split works from that list. Counters in the sources
 * show which inputs were really asked.
 */
#include "AudioTestSupport.h"

#include "platform/common/ModelUtils.h"

#include <cmath>

using namespace AudioTest;
using Block::cAudioBatchBuffer;

namespace
{
    // Like the other helpers it keeps fContext first, because fRoot's initialiser uses it.
    struct cRoutingGraph
    {
        cGraphContext fContext;
        std::shared_ptr<Block::cContainer> fRoot =
            std::make_shared<Block::cContainer>(fContext.args("Root", "cContainer"));
        Block::cBlockFactory fFactory;

        // iPrefix goes in front of the block's parameter names in the model, as "Sel_" does for
        // "Sel_Switch".
        std::shared_ptr<Block::iBlock> make(const std::string& iName, const std::string& iType,
                                            const std::string& iConfig, const std::string& iPrefix = "")
        {
            std::shared_ptr<Block::iBlock> block;
            fFactory.createBlock(block, fContext.args("Root/" + iName, iType, iConfig, iPrefix));
            fRoot->addBlock(iName, block);
            return block;
        }
        std::shared_ptr<cSourceBlock> source(const std::string& iName, int iChannels, float iLevel, float iGain)
        {
            auto block = std::make_shared<cSourceBlock>(fContext.args("Root/" + iName), iChannels);
            block->fLevel = iLevel;
            block->fGain = iGain;
            fRoot->addBlock(iName, block);
            return block;
        }
        void connect(const std::string& iFrom, const std::string& iTo) { fRoot->connect(iFrom, iTo); }
        // Drives before it pulls, as the render loop does. To read a second port at the same stamp
        // use pullPort(), or the drive list would run twice for one stamp.
        void pull(cAudioBatchBuffer& ioBatch, int32_t iStamp, const std::string& iPort = "out")
        {
            fContext.fDriveManager->driveAll(static_cast<uint32_t>(iStamp));
            pullPort(fRoot, iPort, ioBatch, iStamp);
        }
        void prepare()
        {
            fRoot->prepare(44100.0f);
            // Driven blocks enter the list that driveAll() walks only here, so call prepare()
            // after the last block is made.
            fContext.fDriveManager->rebuildDriveList();
        }
    };

    // iSample is not checked and must lie between 0 and kBatchFrames - 1.
    std::vector<float> impulseAt(int iSample, float iLevel)
    {
        std::vector<float> samples(Block::kBatchFrames, 0.0f);
        samples[static_cast<size_t>(iSample)] = iLevel;
        return samples;
    }
}

TEST(RoutingBlocks, MergeStacksInputsAndNormalisesGains)
{
    // The output has gain 1 unless both inputs are silent, so each input's gain is worked into its
    // samples. With gains 0 and 0.5 the first two channels are zeros and the third is 5 * 0.5 =
    // 2.5; with 0.5 and 1 they are 0.5, 1 and 5.
    struct cCase
    {
        float fGain0, fGain1;
        float fExpectGain;
        float fExpect[3];  // channel values as delivered
    };
    // Source i00 gives 1 and 2 on its channels, i01 gives 5.
    const cCase cases[] = {
        {0.0f, 0.5f, 1.0f, {0.0f, 0.0f, 2.5f}},
        {0.0f, 0.0f, 0.0f, {0, 0, 0}},
        {1.0f, 1.0f, 1.0f, {1.0f, 2.0f, 5.0f}},
        {0.5f, 1.0f, 1.0f, {0.5f, 1.0f, 5.0f}},
    };
    for (const cCase& c : cases)
    {
        cRoutingGraph graph;
        auto merge = graph.make("M", "cMerge", "2,1");
        graph.source("A", 2, 1.0f, c.fGain0);
        graph.source("B", 1, 5.0f, c.fGain1);
        graph.connect("A.out", "M.i00");
        graph.connect("B.out", "M.i01");
        graph.connect("M.out", "out");
        const auto ports = merge->getPortManager();
        EXPECT_EQ(ports->getPortChannels(ports->findPort("i00")), 2);
        EXPECT_EQ(ports->getPortChannels(ports->findPort("i01")), 1);
        EXPECT_EQ(ports->getPortChannels(ports->findPort("out")), 3);
        graph.prepare();
        cAudioBatchBuffer batch(3);
        // Fills the batch with a value that no case expects, so a channel that the merge leaves
        // unwritten shows up, such as those of a silent input.
        fill(batch, -7.0f, 1.0f);
        graph.pull(batch, 0);
        SCOPED_TRACE(testing::Message() << c.fGain0 << ", " << c.fGain1);
        EXPECT_FLOAT_EQ(batch.fGain, c.fExpectGain);
        for (int channel = 0; channel < 3 && c.fExpectGain != 0.0f; ++channel)
        {
            EXPECT_FLOAT_EQ(batch.fChannels[channel][31], c.fExpect[channel]) << channel;
        }
        // The inputs have 2 and 1 channels, fewer than the batch, so its channel count must be
        // back at 3 after they were pulled.
        EXPECT_EQ(batch.fNumChannels, 3) << "the full view is restored";
    }
}

// The split judges silence by the samples, not by the source's gain, which is 1 throughout. An
// impulse at index 16 goes unheard and the output has gain 0; one at index 15 is heard.
TEST(RoutingBlocks, SplitSeventeenthSampleIsQuiet)
{
    cRoutingGraph graph;
    graph.make("S", "cSplit", "2,2");
    auto loud = graph.source("Loud", 4, 0.0f, 1.0f);
    loud->fSamples = impulseAt(16, 0.5f);  // the 17th sample: beyond the probe
    graph.connect("Loud.out", "S.in");
    graph.connect("S.o00", "out");
    graph.connect("S.o01", "outB");
    graph.prepare();
    cAudioBatchBuffer batch(2);
    graph.pull(batch, 0);
    EXPECT_TRUE(batch.isSilent());
    loud->fSamples = impulseAt(15, 0.5f);
    // The split is driven every batch, so it hears the source again without being pulled.
    graph.pull(batch, 64);
    EXPECT_FLOAT_EQ(batch.fGain, 1.0f);
    EXPECT_FLOAT_EQ(batch.fChannels[1][15], 0.5f);
    EXPECT_EQ(loud->fProcessCount, 2) << "pulled once per stamp by the drive and both outputs";
}

// Channels are dealt out in order: "o00" gets 0 and 1, "o01" gets 2 and 3. One audible channel is
// enough for an output, so the first has gain 1 although its channel 0 is all zeros.
TEST(RoutingBlocks, SplitJudgesEachOutputOnItsOwnChannels)
{
    cRoutingGraph graph;
    graph.make("S", "cSplit", "2,2");
    // Channel c of the source carries c: channel 0 is quiet, channels 1 to 3 are audible.
    auto source = graph.source("Src", 4, 0.0f, 1.0f);
    graph.connect("Src.out", "S.in");
    graph.connect("S.o00", "outA");
    graph.connect("S.o01", "outB");
    graph.prepare();
    cAudioBatchBuffer first(2), second(2);
    graph.pull(first, 0, "outA");
    // Same stamp, without driving again; both outputs are served from one run of the source.
    pullPort(graph.fRoot, "outB", second, 0);
    EXPECT_FLOAT_EQ(first.fGain, 1.0f);
    EXPECT_FLOAT_EQ(first.fChannels[0][0], 0.0f);
    EXPECT_FLOAT_EQ(first.fChannels[1][0], 1.0f);
    EXPECT_FLOAT_EQ(second.fChannels[0][0], 2.0f) << "the second output carries channels 2 and 3";
    EXPECT_FLOAT_EQ(second.fChannels[1][0], 3.0f);
    EXPECT_EQ(source->fProcessCount, 1);
}

TEST(RoutingBlocks, SplitRefusesToLiveWithoutADriveManager)
{
    cGraphContext context;
    Block::cBlockConstructArgs args = context.args("Root/S", "cSplit", "2,2");
    args.fDriveManager.reset();
    std::shared_ptr<Block::iBlock> block;
    // The split depends on being driven, so it must fail at construction instead of staying mute
    // in a graph.
    EXPECT_THROW(Block::cBlockFactory().createBlock(block, args), std::runtime_error);

    // A split that dies leaves the drive list.
    args = context.args("Root/S", "cSplit", "2");
    Block::cBlockFactory().createBlock(block, args);
    EXPECT_EQ(context.fDriveManager->getNumEntries(), 1u);
    // Puts the split into the built list, so that its destruction has to take it out of there as
    // well and not just out of the registered entries.
    context.fDriveManager->rebuildDriveList();
    block.reset();
    EXPECT_EQ(context.fDriveManager->getNumEntries(), 0u);
    // Passes by returning: a stale entry would call into the destroyed block.
    context.fDriveManager->driveAll(0);
}

TEST(RoutingBlocks, SelectorPassesTheChosenInput)
{
    struct cCase
    {
        float fSwitch;
        float fExpectGain;
        float fExpectSample;
    };
    // The switch value is cut to a whole number, so 2.9 picks input 2, whose source carries 3.
    // Values outside 0 to 2 give silence, and NaN falls back to input 0.
    const cCase cases[] = {{2.0f, 1.0f, 3.0f}, {0.0f, 1.0f, 1.0f}, {2.9f, 1.0f, 3.0f}, {3.0f, 0.0f, 0.0f},
                           {-1.0f, 0.0f, 0.0f}, {NAN, 1.0f, 1.0f}};
    for (const cCase& c : cases)
    {
        cRoutingGraph graph;
        // Set before the selector is made, so that it finds the value of this case and no change
        // has to be delivered.
        Model::findOrCreateFloat(graph.fContext.fModel, "Sel_Switch", c.fSwitch, false);
        auto selector = graph.make("Sel", "cSelector", "in,3", "Sel_");
        std::vector<std::shared_ptr<cSourceBlock>> sources;
        for (int k = 0; k < 3; ++k)
        {
            sources.push_back(graph.source("S" + std::to_string(k), 2, static_cast<float>(k + 1), 1.0f));
            graph.connect("S" + std::to_string(k) + ".out", "Sel.i0" + std::to_string(k));
        }
        graph.connect("Sel.out", "out");
        graph.prepare();
        cAudioBatchBuffer batch(2);
        graph.pull(batch, 0);
        SCOPED_TRACE(testing::Message() << "Switch " << c.fSwitch);
        EXPECT_FLOAT_EQ(batch.fGain, c.fExpectGain);
        if (c.fExpectGain != 0.0f)
        {
            EXPECT_FLOAT_EQ(batch.fChannels[0][0], c.fExpectSample);
        }
        int pulled = 0;
        for (const auto& source : sources)
            pulled += source->fProcessCount;
        // A silent selector must ask none of its inputs, a playing one exactly one.
        EXPECT_EQ(pulled, c.fExpectGain != 0.0f ? 1 : 0) << "only the chosen input is pulled";
    }
}

// Switch 3 with two inputs gives silence, which puts P and the connections below the selector to
// rest. A later change of the switch must wake them, or the new input would not be heard.
TEST(RoutingBlocks, SelectorSwitchActivatesDownstream)
{
    cRoutingGraph graph;
    const int switchId = Model::findOrCreateFloat(graph.fContext.fModel, "Sel_Switch", 3.0f, false);
    graph.make("Sel", "cSelector", "in,2,ch,1", "Sel_");
    auto pass = std::make_shared<cPassBlock>(graph.fContext.args("Root/P", "cTest", "mono"));
    graph.fRoot->addBlock("P", pass);
    graph.source("A", 1, 1.0f, 1.0f);
    graph.source("B", 1, 2.0f, 1.0f);
    graph.connect("A.out", "Sel.i00");
    graph.connect("B.out", "Sel.i01");
    graph.connect("Sel.out", "P.in");
    graph.connect("P.out", "out");
    graph.prepare();
    const int timeStamp = graph.fContext.fModel->find("TimeStamp");
    ASSERT_GE(timeStamp, 0) << "declared by the selector when no engine made it";

    cAudioBatchBuffer batch(1);
    graph.pull(batch, 0);
    EXPECT_TRUE(batch.isSilent()) << "Switch 3 is beyond the inputs";
    graph.pull(batch, 64);
    EXPECT_TRUE(batch.isSilent());

    // The time of the change is set to the stamp of the next pull before deliver() hands the
    // changes over. Switch 1 then selects B, whose level is 2.
    graph.fContext.fModel->setFloat(timeStamp, 128.0f);
    graph.fContext.fModel->setFloat(switchId, 1.0f);
    graph.fContext.deliver();
    graph.pull(batch, 128);
    EXPECT_FLOAT_EQ(batch.fGain, 1.0f) << "the change switched the chain below back on";
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 2.0f);
    EXPECT_TRUE(pass->input().fActive);
}

// Both writes really change the value, from 0 to 1 and back, so the 0 at the end means that the
// listener is gone and not that there was nothing to report.
TEST(RoutingBlocks, SelectorStopsListeningWhenDestroyed)
{
    cGraphContext context;
    const int switchId = Model::findOrCreateFloat(context.fModel, "Sel_Switch", 0.0f, false);
    {
        std::shared_ptr<Block::iBlock> selector;
        Block::cBlockFactory().createBlock(selector, context.args("Root/Sel", "cSelector", "in,2", "Sel_"));
        context.fModel->setFloat(switchId, 1.0f);
        EXPECT_EQ(context.fModel->processNotifications(context.fObserverHandle), 1);
    }
    context.fModel->setFloat(switchId, 0.0f);
    EXPECT_EQ(context.fModel->processNotifications(context.fObserverHandle), 0) << "nothing reaches the dead block";
}

TEST(RoutingBlocks, MonoToStereoGains)
{
    // Equal gains go into the batch gain and leave the samples alone: "0.5,0.5" gives 0.5 at gain
    // 0.5. Unequal ones are worked into the samples at gain 1: "1,0.5" gives 0.5 and 0.25, halved
    // again by a source gain of 0.5. A missing or unknown gain counts as 1, and "GainL" is read
    // from the model. With two inputs the right side takes the source's channel 1, hence 1.5; with
    // one, both sides take channel 0.
    struct cCase
    {
        const char* fConfig;
        float fSourceGain;
        float fExpectGain;
        float fExpectLeft, fExpectRight;  // delivered samples
        int fExpectInputs;
    };
    // The source's channel c carries 0.5 + c.
    const cCase cases[] = {
        {"0.5,0.5", 1.0f, 0.5f, 0.5f, 0.5f, 1},
        {"1,0.5", 1.0f, 1.0f, 0.5f, 0.25f, 1},
        {"1,0.5", 0.5f, 1.0f, 0.25f, 0.125f, 1},
        {"", 1.0f, 1.0f, 0.5f, 0.5f, 1},
        {"#2,1,0.5", 1.0f, 1.0f, 0.5f, 1.5f, 2},  // "#2" consumed: the pieces are "", "1" and "0.5"
        {"#2", 1.0f, 1.0f, 0.5f, 1.5f, 2},
        {"#", 1.0f, 1.0f, 0.5f, 0.5f, 1},
        {"#0", 1.0f, 1.0f, 0.5f, 0.5f, 1},
        {"GainL,GainR", 1.0f, 1.0f, 0.5f * 0.25f, 0.5f * 2.0f, 1},
        {"NoSuchName,0.5", 1.0f, 1.0f, 0.5f, 0.25f, 1},
    };
    for (const cCase& c : cases)
    {
        cRoutingGraph graph;
        // These must exist before the block is made, so that the names in its config can be found.
        Model::findOrCreateFloat(graph.fContext.fModel, "GainL", 0.25f, false);
        Model::findOrCreateFloat(graph.fContext.fModel, "GainR", 2.0f, false);
        auto block = graph.make("MS", "cMonoToStereo", c.fConfig);
        graph.source("Src", 2, 0.5f, c.fSourceGain);
        graph.connect("Src.out", "MS.inMono");
        graph.connect("MS.out", "out");
        graph.prepare();
        cAudioBatchBuffer batch(2);
        graph.pull(batch, 0);
        SCOPED_TRACE(c.fConfig);
        // The cast is unchecked and relies on the factory making this type for "cMonoToStereo".
        EXPECT_EQ(static_cast<Block::cMonoToStereoBlock&>(*block).getNumInChannels(), c.fExpectInputs);
        EXPECT_FLOAT_EQ(batch.fGain, c.fExpectGain);
        EXPECT_FLOAT_EQ(batch.fChannels[0][9], c.fExpectLeft);
        EXPECT_FLOAT_EQ(batch.fChannels[1][9], c.fExpectRight);
        EXPECT_EQ(batch.fNumChannels, 2);
    }
}

TEST(RoutingBlocks, MonoToStereoFollowsNumInChannels)
{
    struct cCase
    {
        float fValue;
        int fExpect;
    };
    // Only the value 1 selects one input channel. All the others tested here, including 0,
    // negative values and NaN, give two.
    const cCase cases[] = {{1.0f, 1}, {2.0f, 2}, {5.0f, 2}, {0.0f, 2}, {-3.0f, 2}, {NAN, 2}};
    for (const cCase& c : cases)
    {
        cGraphContext context;
        const int id = Model::findOrCreateFloat(context.fModel, "NumInChannels", 1.0f, false);
        std::shared_ptr<Block::iBlock> block;
        Block::cBlockFactory().createBlock(block, context.args("Root/MS", "cMonoToStereo", "#i"));
        auto& stereo = static_cast<Block::cMonoToStereoBlock&>(*block);
        // Changed after the block was made and without deliver(), so prepare() itself has to take
        // up the current value.
        context.fModel->setFloat(id, c.fValue);
        stereo.prepare(44100.0f);
        EXPECT_EQ(stereo.getNumInChannels(), c.fExpect) << c.fValue;
    }
}

// activate() looks at the host's samples, writes gain 0 or 1 into the input batch and wakes the
// ports that have sound. It must run before the pulls of the same stamp.
TEST(RoutingBlocks, AudioInputActivatesAudibleChannels)
{
    cGraphContext context;
    cAudioBatchBuffer input(3);
    input.clear();
    std::shared_ptr<Block::iBlock> audioIn;
    Block::createAudioInBlock(audioIn, context.args("AudioIn", "cAudioIn", "3"), &input);
    auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer", "in,3,out,3"));
    auto passAll = std::make_shared<cPassBlock>(context.args("Root/All"));
    auto passOne = std::make_shared<cPassBlock>(context.args("Root/One", "cTest", "mono"));
    root->addBlock("AudioIn", audioIn);
    root->addBlock("All", passAll);
    root->addBlock("One", passOne);
    root->connect("AudioIn.out", "All.in");
    root->connect("AudioIn.o01", "One.in");
    root->connect("All.out", "out");
    root->connect("One.out", "outOne");
    root->prepare(44100.0f);
    const auto ports = audioIn->getPortManager();
    // Port 1000 carries all three channels; the ports after it carry one each, so 1002 is "o01"
    // with channel 1.
    EXPECT_EQ(ports->getPortIndices(), std::vector<int32_t>({1000, 1001, 1002, 1003}));
    EXPECT_EQ(ports->getPortName(1002, false), "o01");
    EXPECT_EQ(ports->getPortChannels(1000), 3);

    cAudioBatchBuffer all(2), one(1);
    // Silence at stamp 0 also puts the connections to rest, so the sound at stamp 64 arrives only
    // if activate() wakes them.
    audioIn->activate(0, 0);
    EXPECT_EQ(input.fGain, 0.0f);
    pullPort(root, "out", all, 0);
    pullPort(root, "outOne", one, 0);
    EXPECT_TRUE(all.isSilent());
    EXPECT_TRUE(one.isSilent());

    input.fChannels[1][4] = 0.75f;  // only channel 1 is audible
    audioIn->activate(0, 64);
    EXPECT_EQ(input.fGain, 1.0f);
    pullPort(root, "out", all, 64);
    pullPort(root, "outOne", one, 64);
    EXPECT_FLOAT_EQ(all.fGain, 1.0f);
    EXPECT_FLOAT_EQ(all.fChannels[1][4], 0.75f);
    EXPECT_FLOAT_EQ(one.fGain, 1.0f);
    EXPECT_FLOAT_EQ(one.fChannels[0][4], 0.75f) << "o01 carries channel 1 alone";

    input.fChannels[1][4] = 0.0f;
    // Only some sample positions are looked at: index 4 was heard above, index 21 is not, so the
    // gain drops to 0 although the batch is not all zeros.
    input.fChannels[0][21] = 0.5f;  // between the probed samples: quiet
    audioIn->activate(0, 128);
    EXPECT_EQ(input.fGain, 0.0f);
}
