// The render path of a graph takes no lock and allocates nothing: this program replaces the
// allocation functions and the mutex calls of the C library and counts the calls that the
// rendering thread makes while a counting scope is open.

#include "AudioTestSupport.h"
#include "RealtimeProbe.h"

#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <cmath>

using namespace AudioTest;

// Guards the next test: if the replacements were not linked in, its counts of zero would pass
// without meaning anything. Only growth is demanded, as the exact number of calls depends on the
// library.
TEST(RealtimeRender, TheHooksSeeAllocationsAndLocks)
{
    const long allocations = gAllocations.load();
    const long locks = gLocks.load();
    {
        cCountingScope counting;
        auto* block = new std::vector<int>(100);
        delete block;
        static std::mutex mutex;
        const std::lock_guard<std::mutex> hold(mutex);
    }
    EXPECT_GT(gAllocations.load(), allocations);
    EXPECT_GT(gLocks.load(), locks);
}

TEST(RealtimeRender, RenderingAGraphNeitherAllocatesNorLocks)
{
    cGraphContext context;
    const Model::tStore& model = context.fModel;
    // Created ahead of the selector, whose "Sel_" prefix leads it to this same parameter.
    const int switchId = Model::findOrCreateFloat(model, "Sel_Switch", 0.0f, false);
    Block::cBlockFactory factory;
    factory.registerBlockType("cGain", &createPassBlock);  // a pass-through stands in for the gain block

    Block::cAudioBatchBuffer input(2);
    input.clear();
    std::shared_ptr<Block::iBlock> audioIn;
    // The block is given the address of input. The loop below writes its samples there, so input
    // has to stay alive as long as the block is used.
    Block::createAudioInBlock(audioIn, context.args("AudioIn", "cAudioIn", "2"), &input);
    auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer", "in,2,out,2"));
    root->addBlock("AudioIn", audioIn);
    const auto make = [&](const std::string& iName, const std::string& iType, const std::string& iConfig,
                          const std::string& iPrefix = "") {
        std::shared_ptr<Block::iBlock> block;
        factory.createBlock(block, context.args("Root/" + iName, iType, iConfig, iPrefix));
        // ASSERT_NE leaves only this lambda, not the test.
        ASSERT_NE(block, nullptr) << iType;
        root->addBlock(iName, block);
    };
    make("Split", "cSplit", "1,1");
    make("Merge", "cMerge", "1,1");
    make("Sel", "cSelector", "in,2", "Sel_");
    make("Mono", "cMonoToStereo", "1,0.5");
    make("G1", "cGain", "");
    make("G2", "cGain", "");
    make("Sub", "cContainer", "in,2,out,2");
    make("Sub/G3", "cGain", "");
    auto tone = std::make_shared<cSourceBlock>(context.args("Root/Tone"));
    root->addBlock("Tone", tone);
    root->connect("AudioIn.out", "Split.in");
    root->connect("Split.o00", "Merge.i00");
    root->connect("Split.o01", "Merge.i01");
    root->connect("Merge.out", "Sel.i00");
    root->connect("Tone.out", "Sel.i01");
    root->connect("Sel.out", "G1.in");
    root->connect("G1.out", "Mono.inMono");
    root->connect("Mono.out", "outAudio");
    root->connect("AudioIn.o01", "G2.in");
    root->connect("G2.out", "outAudio");
    root->connect("Sub/in", "Sub/G3.in");
    root->connect("Sub/G3.out", "Sub/out");
    root->connect("Tone.out", "Sub.in");
    root->connect("Sub.out", "outAudio");
    Block::optimiseGraph(*root);
    root->prepare(44100.0f);
    // Set-up that may allocate is finished here, before the counted part starts.
    context.fDriveManager->rebuildDriveList();

    Block::cConnection output;
    // A connection held by hand, standing in for the host. The empty target name stays unresolved,
    // which is allowed by the false, and only the from end is used.
    Block::connect(output, root, "outAudio", root, "", false);
    ASSERT_NE(output.fFrom, nullptr);
    Block::cAudioBatchBuffer batch(2);

    // The previous test has already raised the totals, so the check needs the difference.
    const long allocations = gAllocations.load();
    const long locks = gLocks.load();
    double energy = 0.0;
    for (int32_t index = 0; index < 2000; ++index)
    {
        const int32_t stamp = index * Block::kBatchFrames;
        if (index % 200 == 100)
        {
            // Parameter changes arrive between batches (the store's own delivery is not the render path).
            model->setFloat(switchId, static_cast<float>((index / 200) % 3));
            context.deliver();
        }
        // The input alternates every 50 batches and the tone every 70, so their quiet and loud
        // stretches overlap in different ways and connections keep going to rest and waking up.
        const bool loud = (index / 50) % 2 == 1;
        for (int c = 0; c < 2; ++c)
            for (int k = 0; k < Block::kBatchFrames; ++k)
                input.fChannels[c][k] = loud ? std::sin(0.01f * static_cast<float>(stamp + k + c)) : 0.0f;
        tone->fGain = (index / 70) % 2 == 0 ? 1.0f : 0.0f;
        {
            const cDenormalGuard denormals;
            // Declared last and so destroyed first, which keeps the guard's own set-up and
            // clean-up out of the count.
            const cCountingScope counting;
            // Order matters: the sources first wake the connections that went to rest, then the
            // driven blocks run, then the output is pulled, all with the same stamp.
            audioIn->activate(0, static_cast<uint32_t>(stamp));
            if (tone->fGain != 0.0f)
                tone->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            context.fDriveManager->driveAll(static_cast<uint32_t>(stamp));
            // Set for each batch so that an earlier silent one cannot leave the connection off.
            output.fActive = true;
            batch.fStamp = stamp;
            output.fFrom->process(output.fFromPort, batch);
        }
        if (!batch.isSilent())
            energy += std::fabs(batch.fChannels[0][5] * batch.fGain);
    }
    EXPECT_EQ(gAllocations.load() - allocations, 0) << "allocations on the render path";
    EXPECT_EQ(gLocks.load() - locks, 0) << "locks on the render path";
    // Zero counts would also come from a graph that rests all the time; this rules it out.
    EXPECT_GT(energy, 1.0) << "the graph did render sound";
}
