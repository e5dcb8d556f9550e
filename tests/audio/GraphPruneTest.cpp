/*
 * Checks that optimiseGraph removes pass-through ports without changing what a graph renders. A
 * port with one source and one consumer is bypassed, so that the reader's input points straight at
 * the block before it; ports that merge or fork are kept. The rendering tests build a graph,
 * optimise it, prepare it and pull the root's out port, and a further batch needs a new stamp
 * because a source renders once per stamp.
 */
#include "AudioTestSupport.h"

#include "TestSupport.h"

using namespace AudioTest;

namespace
{
    struct cChain
    {
        // Declared first, because the initialisers below build their arguments from it.
        cGraphContext fContext;
        std::shared_ptr<Block::cContainer> fRoot =
            std::make_shared<Block::cContainer>(fContext.args("Root", "cContainer", "in,2,out,2"));
        std::shared_ptr<cSourceBlock> fSource = std::make_shared<cSourceBlock>(fContext.args("Root/In"));
        std::vector<std::shared_ptr<cPassBlock>> fPasses;

        // Links In to Delay1, Delay1 to Delay2 and so on, and the last block to the container's
        // out; previous carries the open end from one step to the next. A length of 0 would join
        // In.out to out directly.
        explicit cChain(int iLength)
        {
            fRoot->addBlock("In", fSource);
            std::string previous = "In.out";
            for (int k = 1; k <= iLength; ++k)
            {
                const std::string name = "Delay" + std::to_string(k);
                fPasses.push_back(std::make_shared<cPassBlock>(fContext.args("Root/" + name)));
                fRoot->addBlock(name, fPasses.back());
                fRoot->connect(previous, name + ".in");
                previous = name + ".out";
            }
            fRoot->connect(previous, "out");
        }
    };
}

TEST(GraphPrune, ChainReadsItsSourcesDirectly)
{
    cChain chain(3);
    Block::cAudioBatchBuffer before(2);
    chain.fRoot->prepare(44100.0f);
    pullPort(chain.fRoot, "out", before, 0);
    const float sample = before.fChannels[1][7];

    Block::optimiseGraph(*chain.fRoot);
    for (const auto& pass : chain.fPasses)
    {
        const Block::cPortData* input = portData(pass, "in");
        const Block::cPortData* output = portData(pass, "out");
        // A bypassed port loses its links on both sides; the connection lives on in the input's
        // fFrom, checked next.
        EXPECT_TRUE(input->fInputs.empty() && input->fOutputs.empty()) << pass->getPath();
        EXPECT_TRUE(output->fInputs.empty() && output->fOutputs.empty()) << pass->getPath();
        EXPECT_NE(pass->input().fFrom, nullptr);
        EXPECT_NE(pass->input().fFrom->asBlock(), nullptr) << "reads the block before it directly";
    }
    EXPECT_EQ(chain.fPasses.front()->input().fFrom, static_cast<Block::iProcessor*>(chain.fSource.get()));
    // The root's own out port is the one pulled from outside, so it stays and just gets a nearer
    // source.
    const Block::cPortData* rootOut = portData(chain.fRoot, "out");
    ASSERT_EQ(rootOut->fInputs.size(), 1u);
    EXPECT_EQ(rootOut->fInputs[0].fFrom, static_cast<Block::iProcessor*>(chain.fPasses.back().get()));

    chain.fRoot->prepare(44100.0f);
    Block::cAudioBatchBuffer after(2);
    pullPort(chain.fRoot, "out", after, 64);
    EXPECT_FLOAT_EQ(after.fGain, 1.0f);
    EXPECT_FLOAT_EQ(after.fChannels[1][7], sample) << "pruning does not change the sound";
    EXPECT_EQ(chain.fSource->fProcessCount, 2);

    // Silence and activation still travel through the bypassed connections.
    chain.fSource->fGain = 0.0f;
    pullPort(chain.fRoot, "out", after, 128);
    EXPECT_TRUE(after.isSilent());
    chain.fSource->fGain = 1.0f;
    // A new gain alone does not end the silence: the source has to announce itself with activate,
    // here with the stamp of the next pull, before the graph sounds again.
    pullPort(chain.fRoot, "out", after, 192);
    EXPECT_TRUE(after.isSilent()) << "waiting for activation";
    chain.fSource->activate(1000, 256);
    pullPort(chain.fRoot, "out", after, 256);
    EXPECT_FLOAT_EQ(after.fGain, 1.0f);
}

TEST(GraphPrune, MergingAndForkingPortsStay)
{
    cGraphContext context;
    auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
    auto a = std::make_shared<cSourceBlock>(context.args("Root/A"));
    auto b = std::make_shared<cSourceBlock>(context.args("Root/B"));
    auto mix = std::make_shared<cPassBlock>(context.args("Root/Mix"));
    auto tapA = std::make_shared<cPassBlock>(context.args("Root/TapA"));
    auto tapB = std::make_shared<cPassBlock>(context.args("Root/TapB"));
    root->addBlock("A", a);
    root->addBlock("B", b);
    root->addBlock("Mix", mix);
    root->addBlock("TapA", tapA);
    root->addBlock("TapB", tapB);
    root->connect("A.out", "Mix.in");
    root->connect("B.out", "Mix.in");
    root->connect("Mix.out", "TapA.in");
    root->connect("Mix.out", "TapB.in");
    root->connect("TapA.out", "out");
    root->connect("TapB.out", "out");
    Block::optimiseGraph(*root);
    EXPECT_EQ(portData(mix, "in")->fInputs.size(), 2u) << "a port with two sources is never pruned";
    EXPECT_EQ(portData(mix, "out")->fOutputs.size(), 2u) << "nor one with two consumers";
    EXPECT_TRUE(portData(a, "out")->fInputs.empty()) << "a single-consumer output is bypassed";

    root->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    pullPort(root, "out", batch, 0);
    // Each source gives 0.25, Mix adds them to 0.5, and the two taps bring that to out twice,
    // which makes 1.
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 2 * (0.25f + 0.25f));
    // Both taps pull Mix in the same batch, yet A renders once.
    EXPECT_EQ(a->fProcessCount, 1);
}

TEST(GraphPrune, NestedContainersArePrunedFirst)
{
    cGraphContext context;
    auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
    auto sub = std::make_shared<Block::cContainer>(context.args("Root/Sub", "cContainer"));
    auto source = std::make_shared<cSourceBlock>(context.args("Root/S"));
    auto inner = std::make_shared<cPassBlock>(context.args("Root/Sub/Inner"));
    root->addBlock("S", source);
    root->addBlock("Sub", sub);
    root->addBlock("Sub/Inner", inner);
    // A path such as Sub/in names the container's port from the inside, Sub.in the same port from
    // the outside.
    root->connect("Sub/in", "Sub/Inner.in");
    root->connect("Sub/Inner.out", "Sub/out");
    root->connect("S.out", "Sub.in");
    root->connect("Sub.out", "out");
    Block::optimiseGraph(*root);
    EXPECT_EQ(inner->input().fFrom, static_cast<Block::iProcessor*>(source.get())) << "through the sub-container's port";
    root->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    pullPort(root, "out", batch, 0);
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 0.25f);
    EXPECT_EQ(inner->fRenderCount, 1);
}

TEST(GraphPrune, LogsPrunedPorts)
{
    QVR::Test::cCapturedLog log;
    // Switched on before the chain is built, since the connecting lines are logged during
    // construction.
    setTraceEnabled(true);
    cChain chain(1);
    Block::cBlockFactory factory;
    factory.registerBlockType("cGain", &createPassBlock);
    std::shared_ptr<Block::iBlock> gain;
    // This block never joins the graph; it is made for its log line.
    factory.createBlock(gain, chain.fContext.args("Root/Gain", "cGain"));
    Block::optimiseGraph(*chain.fRoot);
    setTraceEnabled(false);
    EXPECT_TRUE(log.contains("BLOCK: optimising away port: Root/Delay1.in")) << log.text();
    EXPECT_TRUE(log.contains("BLOCK: optimising away port: Root/Delay1.out"));
    EXPECT_TRUE(log.contains("BLOCK: optimising away port: Root/In.out"));
    EXPECT_TRUE(log.contains("Creating block: cGain"));
    EXPECT_TRUE(log.contains("connecting: Delay1.out to out"));

    log.clear();
    // A fresh chain is needed: the first has already been pruned, so its silence would prove
    // nothing about the trace switch.
    cChain quiet(1);
    Block::optimiseGraph(*quiet.fRoot);
    EXPECT_FALSE(log.contains("optimising away")) << "only with verbose tracing";
}
