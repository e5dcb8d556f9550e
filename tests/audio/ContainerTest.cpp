/*
 * Builds small graphs in containers and checks their structure: blocks are added under names or
 * slash-separated paths, ports are joined with connect, and the results are read back from the
 * port data. Order matters in two ways: the block list keeps the order of insertion, while prepare
 * visits children by name. Blocks must be added before a connection names them, and a failed
 * connect raises and leaves no half-made link behind.
 */
#include "AudioTestSupport.h"

#include "TestSupport.h"

using namespace AudioTest;

namespace
{
    std::shared_ptr<Block::cContainer> makeContainer(const cGraphContext& iContext, const std::string& iPath,
                                                     const std::string& iConfig = "")
    {
        return std::make_shared<Block::cContainer>(iContext.args(iPath, "cContainer", iConfig));
    }

    std::string connectError(Block::iConstruct& ioContainer, const std::string& iFrom, const std::string& iTo)
    {
        try
        {
            ioContainer.connect(iFrom, iTo);
        }
        catch (const Block::cConnectException& error)
        {
            return error.what();
        }
        return "no exception";
    }
}

TEST(Container, ConfigSetsOwnPortChannels)
{
    struct cCase
    {
        const char* fConfig;
        int fIn, fOut;
    };
    // Unknown words are skipped, a key without a number leaves the default of 2, and quotes around
    // a key are ignored.
    const cCase cases[] = {{"in,4,out,2", 4, 2}, {"foo,in,1", 1, 2}, {"in", 2, 2}, {"out,6", 2, 6},
                           {"\"in\",3", 3, 2}, {"", 2, 2}};
    cGraphContext context;
    for (const cCase& c : cases)
    {
        auto container = makeContainer(context, "Root", c.fConfig);
        EXPECT_EQ(container->getInChannels(), c.fIn) << c.fConfig;
        EXPECT_EQ(container->getOutChannels(), c.fOut) << c.fConfig;
    }
}

TEST(Container, OwnPortsAreNumberedAndSizedOnFirstUse)
{
    cGraphContext context;
    auto root = makeContainer(context, "Root", "in,4,out,3");
    root->addBlock("Delay1", std::make_shared<cPassBlock>(context.args("Root/Delay1")));
    root->addBlock("Midi", std::make_shared<cMidiSourceBlock>(context.args("Root/Midi")));
    root->connect("in", "Delay1.in");
    root->connect("Delay1.out", "out");
    root->connect("inAudio01", "Delay1.in");
    root->connect("inAudio", "Delay1.in");
    root->connect("Midi.outMidi", "outMidi");
    root->connect("Delay1.out", "out");  // an existing own port is reused
    const auto ports = root->getPortManager();
    struct cExpect
    {
        const char* fName;
        uint32_t fPort;
        int fChannels;
    };
    // Inputs count up from 0 and outputs from 1000, each in order of first use, so inAudio01 gets
    // 1 and inAudio 2. The channels follow the name: the numbered audio port has 1, the plain ones
    // have the configured 4 or 3, and the MIDI port has 0.
    const cExpect expected[] = {
        {"in", 0, 4}, {"out", 1000, 3}, {"inAudio01", 1, 1}, {"inAudio", 2, 4}, {"outMidi", 1001, 0}};
    for (const cExpect& e : expected)
    {
        EXPECT_EQ(ports->findPort(e.fName), e.fPort) << e.fName;
        EXPECT_EQ(ports->getPortChannels(e.fPort), e.fChannels) << e.fName;
    }
    // Joining the same pair twice makes two connections; duplicates are not merged.
    EXPECT_EQ(ports->getPortConnections(1000).size(), 2u);
    EXPECT_EQ(portData(root->getBlock("Delay1"), "in")->fInputs.size(), 3u);
}

TEST(Container, PathsReachIntoChildContainers)
{
    cGraphContext context;
    auto root = makeContainer(context, "Root");
    auto sub = makeContainer(context, "Root/Sub");
    root->addBlock("Sub", sub);
    // The part before the slash picks the child container, which stores the block under the rest
    // of the path; root itself still lists one block.
    root->addBlock("Sub/A", std::make_shared<cSourceBlock>(context.args("Root/Sub/A")));
    root->addBlock("Sub/B", std::make_shared<cPassBlock>(context.args("Root/Sub/B")));
    EXPECT_EQ(sub->getBlocks().size(), 2u);
    EXPECT_EQ(root->getBlock("Sub/B"), sub->getBlock("B"));
    EXPECT_EQ(root->getBlock("Sub/Missing"), nullptr);
    EXPECT_EQ(root->getBlock("Nothing/B"), nullptr);
    EXPECT_EQ(root->getBlock("Missing"), nullptr);
    EXPECT_EQ(root->getBlocks().size(), 1u) << "lookups insert nothing";

    root->connect("Sub/A.out", "Sub/B.in");
    EXPECT_EQ(portData(sub->getBlock("B"), "in")->fInputs.size(), 1u);
    EXPECT_EQ(portData(sub->getBlock("A"), "out")->fOutputs.size(), 1u);
}

TEST(Container, BadPathsRaiseAndConnectNothing)
{
    cGraphContext context;
    auto root = makeContainer(context, "Root");
    root->addBlock("A", std::make_shared<cSourceBlock>(context.args("Root/A")));
    root->addBlock("Leaf", std::make_shared<cPassBlock>(context.args("Root/Leaf")));
    EXPECT_EQ(connectError(*root, "Foo.out", "A.in"), "Unknown block: Foo,Foo.out");
    EXPECT_EQ(connectError(*root, "A.out", "Bar.in"), "Unknown block: Bar,Bar.in");
    EXPECT_EQ(connectError(*root, "A.nope", "out"), "Unknown port: Root/A.nope");
    // Both ends name the missing Sub, and the message quotes the first of them.
    EXPECT_EQ(connectError(*root, "Sub/A.out", "Sub/B.in"), "Unknown block: Sub,Sub/A.out");
    EXPECT_EQ(connectError(*root, "Leaf/A.out", "Leaf/B.in"), "Unknown block: Leaf,Leaf/A.out")
        << "a block that is no container";
    // A.out itself is valid in the call that failed on Bar.in, so an empty list shows that no
    // one-sided link was made.
    EXPECT_TRUE(portData(root->getBlock("A"), "out")->fOutputs.empty());
    EXPECT_THROW(root->addBlock("Sub/X", std::make_shared<cPassBlock>(context.args("Root/Sub/X"))),
                 Block::cConnectException);
    EXPECT_THROW(root->addBlock("Empty", nullptr), Block::cConnectException);
    EXPECT_EQ(root->getBlocks().size(), 2u);
}

TEST(Container, ReplacedBlockLeavesTheList)
{
    cGraphContext context;
    auto root = makeContainer(context, "Root");
    auto first = std::make_shared<cPassBlock>(context.args("Root/X"));
    auto second = std::make_shared<cPassBlock>(context.args("Root/X"));
    root->addBlock("X", first);
    root->addBlock("Y", std::make_shared<cPassBlock>(context.args("Root/Y")));
    root->addBlock("X", second);
    const std::vector<Block::iBlock*> blocks = root->getBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1], second.get()) << "the new block goes to the end";
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), first.get()), 0);
    // Gives up the test's own reference, so that a raw pointer to the old block left in the
    // container would dangle in the walk below.
    first.reset();
    Block::optimiseGraph(*root);  // walks only live blocks
}

namespace
{
    class cPrepareLog : public cPassBlock
    {
    public:
        cPrepareLog(const Block::cBlockConstructArgs& iArgs, std::vector<std::string>& ioLog)
            : cPassBlock(iArgs), fLog(ioLog)
        {
        }
        void prepare(float iRate) override
        {
            fLog.push_back(getName());
            cPassBlock::prepare(iRate);
        }
        // Refers to a vector of the test, which has to outlive the blocks; it does, being declared
        // before the container and destroyed after it.
        std::vector<std::string>& fLog;
    };
}

TEST(Container, PrepareRunsChildrenInNameOrderAndSizesMergingPorts)
{
    cGraphContext context;
    std::vector<std::string> log;
    auto root = makeContainer(context, "Root", "in,2,out,3");
    // Added in the order b, c, a, so neither insertion order nor its reverse would give the
    // expected a, b, c.
    for (const char* name : {"b", "c", "a"})
        root->addBlock(name, std::make_shared<cPrepareLog>(context.args(std::string("Root/") + name), log));
    root->connect("a.out", "out");
    root->connect("b.out", "out");
    root->prepare(48000.0f);
    EXPECT_EQ(log, std::vector<std::string>({"a", "b", "c"}));
    const Block::cPortData* output = portData(root, "out");
    // Two sources need a place to be mixed; its 3 channels come from the container's config.
    EXPECT_EQ(output->fCache.fNumChannels, 3) << "a port with two sources gets its cache";
    EXPECT_EQ(portData(root->getBlock("c"), "out")->fCache.fCapacity, 0) << "a plain port needs none";
}
