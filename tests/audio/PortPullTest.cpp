/*
 * Checks how audio and MIDI travel through small block graphs when an output is asked for a batch.
 * Graph tests wire blocks inside a root container by names such as "S.out", prepare the root and
 * pull its ports with rising stamps, so a request runs back from consumer to source. The stamp
 * tells a port whether to compute or to hand out what it has, and a connection's active flag tells
 * whether to ask its source at all. Call counters in the test blocks make this caching and resting
 * visible. The FilterBase tests drive single blocks directly.
 */
#include "AudioTestSupport.h"

using namespace AudioTest;
using Block::cAudioBatchBuffer;

namespace
{
    // Serves both as a base of the fixture, whose tests call add() and connect() unqualified, and
    // as a plain object that a test can build anew for each case.
    struct cPullGraph
    {
        cGraphContext fContext;
        // Must stay below fContext: members are initialised in declaration order, and this
        // initialiser already calls fContext.args().
        std::shared_ptr<Block::iBlock> fRoot = std::make_shared<Block::cContainer>(fContext.args("Root", "cContainer"));

        // The block's path gets the "Root/" prefix, but it is registered under the bare name,
        // which is the one connect() takes. Extra arguments follow the construct args into the
        // block's constructor, as the 3 in add<cSourceBlock>("S", 3). The typed pointer is
        // returned so that a test can reach the counters and levels.
        template <typename tBlock, typename... tArgs>
        std::shared_ptr<tBlock> add(const std::string& iName, tArgs... iArgs)
        {
            auto block = std::make_shared<tBlock>(fContext.args("Root/" + iName), iArgs...);
            fRoot->asConstruct()->addBlock(iName, block);
            return block;
        }
        void connect(const std::string& iFrom, const std::string& iTo) { fRoot->asConstruct()->connect(iFrom, iTo); }
    };
}

struct PortPull : ::testing::Test, cPullGraph
{
};

// The source's channel c carries 0.25 + c. Both passes hand that on and the root's "out" adds them
// at the same gain: 0.25 + 0.25 = 0.5 on channel 0 and 1.25 + 1.25 = 2.5 on channel 1.
TEST_F(PortPull, TwoConsumersPullSourceOnce)
{
    auto source = add<cSourceBlock>("S");
    add<cPassBlock>("P1");
    add<cPassBlock>("P2");
    connect("S.out", "P1.in");
    connect("S.out", "P2.in");
    connect("P1.out", "out");
    connect("P2.out", "out");
    fRoot->prepare(44100.0f);

    cAudioBatchBuffer batch(2);
    for (int32_t stamp = 0; stamp < 3 * 64; stamp += 64)
    {
        pullPort(fRoot, "out", batch, stamp);
        // Stamps 0, 64 and 128 expect 1, 2 and 3 runs; a source run for each consumer would give 2
        // after the first stamp.
        EXPECT_EQ(source->fProcessCount, stamp / 64 + 1) << "the source runs once per stamp";
        EXPECT_FLOAT_EQ(batch.fGain, 1.0f);
        EXPECT_FLOAT_EQ(batch.fChannels[0][0], 0.5f) << "the second consumer got the cached copy";
        EXPECT_FLOAT_EQ(batch.fChannels[1][63], 2.5f);
    }
}

// Samples are compared as stored, before the batch gain is applied. Equal gains keep the samples
// as they are: 0.25 + 0.5 = 0.75 at gain 0.5. Unequal gains are worked into the samples: 0.5 *
// 0.25 + 1 * 0.5 = 0.625 at gain 1.
TEST_F(PortPull, InputMergesItsSourcesByGain)
{
    struct cCase
    {
        float fGainA, fGainB;
        float fExpectSample, fExpectGain;
        bool fExpectAActive;
    };
    const cCase cases[] = {
        {0.5f, 0.5f, 0.25f + 0.5f, 0.5f, true},          // same gain: plain sum
        {0.5f, 1.0f, 0.5f * 0.25f + 1.0f * 0.5f, 1.0f, true},  // weighted sum at gain 1
        {0.0f, 1.0f, 0.5f, 1.0f, false},                 // a silent first source: the second pulled straight
        {0.0f, 0.0f, 0.0f, 0.0f, false},
    };
    for (const cCase& c : cases)
    {
        // A new graph for each case, because a connection that delivered silence goes inactive and
        // would carry that state into the next case.
        cPullGraph graph;
        auto a = graph.add<cSourceBlock>("A");
        auto b = graph.add<cSourceBlock>("B");
        graph.add<cPassBlock>("P");
        a->fLevel = 0.25f;
        b->fLevel = 0.5f;
        a->fGain = c.fGainA;
        b->fGain = c.fGainB;
        graph.connect("A.out", "P.in");
        graph.connect("B.out", "P.in");
        graph.connect("P.out", "out");
        graph.fRoot->prepare(44100.0f);
        cAudioBatchBuffer batch(2);
        pullPort(graph.fRoot, "out", batch, 0);
        SCOPED_TRACE(testing::Message() << c.fGainA << " + " << c.fGainB);
        EXPECT_FLOAT_EQ(batch.fGain, c.fExpectGain);
        // At gain 0 the batch counts as silent, so its sample values are not checked.
        if (c.fExpectGain != 0.0f)
        {
            EXPECT_FLOAT_EQ(batch.fChannels[0][10], c.fExpectSample);
        }
        // Looks at the input port of P itself: fInputs follows the order of the connect() calls,
        // so entry 0 belongs to A. It must be off after A delivered gain 0.
        const Block::cPortData* input = portData(graph.fRoot->asConstruct()->getBlock("P"), "in");
        ASSERT_EQ(input->fInputs.size(), 2u);
        EXPECT_EQ(input->fInputs[0].fActive, c.fExpectAActive);
    }
}

// The pull goes from "out" to B, to A, and from there to S and back to B, which is still busy with
// this stamp. That inner request is answered with zeros at gain 1 instead of recursing, so A
// renders 0.25 + 0 and both passes render once per stamp.
TEST_F(PortPull, FeedbackLoopIsCutWithZerosAtUnityGain)
{
    auto source = add<cSourceBlock>("S");
    auto a = add<cPassBlock>("A");
    auto b = add<cPassBlock>("B");
    connect("S.out", "A.in");
    connect("B.out", "A.in");  // B feeds A, A feeds B
    connect("A.out", "B.in");
    connect("B.out", "out");
    fRoot->prepare(44100.0f);

    cAudioBatchBuffer batch(2);
    for (int32_t stamp = 0; stamp < 128; stamp += 64)
    {
        pullPort(fRoot, "out", batch, stamp);
        EXPECT_FLOAT_EQ(batch.fGain, 1.0f);
        EXPECT_FLOAT_EQ(batch.fChannels[0][0], 0.25f) << "the loop adds zeros";
        EXPECT_EQ(a->fRenderCount, stamp / 64 + 1);
        EXPECT_EQ(b->fRenderCount, stamp / 64 + 1);
    }
    // Entry 1 is the connection from B, since S was connected first. Had the cut reported gain 0,
    // the connection would have been switched off as silent and the loop would stay open in later
    // batches.
    const Block::cPortData* input = portData(a, "in");
    EXPECT_TRUE(input->fInputs[1].fActive) << "the cut delivers sound, so the loop stays on";
}

// A source that delivers gain 0 puts the connection below it to rest, and so on down the chain. Of
// the four pulls at stamps 0 to 192 only the first one reaches the source and the pass.
TEST_F(PortPull, SilentSourceWaitsForActivation)
{
    auto source = add<cSourceBlock>("S");
    auto pass = add<cPassBlock>("P");
    connect("S.out", "P.in");
    connect("P.out", "out");
    fRoot->prepare(44100.0f);
    source->fGain = 0.0f;

    cAudioBatchBuffer batch(2);
    for (int32_t stamp = 0; stamp < 4 * 64; stamp += 64)
    {
        pullPort(fRoot, "out", batch, stamp);
        EXPECT_TRUE(batch.isSilent());
    }
    EXPECT_EQ(source->fProcessCount, 1) << "not pulled again after it delivered silence";
    EXPECT_EQ(pass->fRenderCount, 1) << "the whole chain below the silent source rests";

    source->fGain = 1.0f;
    // Raising fGain tells nobody; this call switches the resting connections back on. Its stamp,
    // 256, is that of the next pull.
    source->activate(Block::kFirstOutputPort, 256);
    pullPort(fRoot, "out", batch, 256);
    EXPECT_EQ(source->fProcessCount, 2);
    EXPECT_FLOAT_EQ(batch.fGain, 1.0f);
    EXPECT_FLOAT_EQ(batch.fChannels[0][0], 0.25f);
}

// Covers the merge of several MIDI sources, the pass-through of a single one, and the rule that a
// MIDI connection rests after one pull. The sort goes by position first, so -2 comes ahead of 3.
// At equal positions controllers (0xB0) precede note-offs (0x80), then come note-ons (0x90), then
// the program change (0xC0).
TEST_F(PortPull, MidiMergeOrderAndSinglePull)
{
    auto first = add<cMidiSourceBlock>("M1");
    auto second = add<cMidiSourceBlock>("M2");
    auto single = add<cMidiSourceBlock>("M3");
    first->fEvents = {midiEvent(5, 0x90, 60, 100), midiEvent(5, 0x91, 62, 0), midiEvent(5, 0x90, 50, 0)};
    second->fEvents = {midiEvent(5, 0xB0, 64, 127), midiEvent(5, 0x80, 60, 0), midiEvent(3, 0xE0, 0, 64),
                       midiEvent(5, 0xC0, 1, 0), midiEvent(-2, 0xA0, 1, 1)};
    single->fEvents = {midiEvent(9, 0x90, 1, 1), midiEvent(2, 0xB0, 7, 7)};
    connect("M1.outMidi", "outMidi");
    connect("M2.outMidi", "outMidi");
    connect("M3.outMidi", "outMidiSingle");
    fRoot->prepare(44100.0f);

    Block::cMidiBatch batch;
    batch.fStamp = 0;
    Block::cPortData* merged = portData(fRoot, "outMidi");
    // A MIDI port has no audio channels.
    ASSERT_EQ(merged->fNumChannels, 0);
    merged->processMidi(0, batch);
    const std::vector<std::pair<int, int>> expected = {
        {-2, 0xA0}, {3, 0xE0}, {5, 0xB0}, {5, 0x80}, {5, 0x90}, {5, 0x91}, {5, 0x90}, {5, 0xC0}};
    ASSERT_EQ(batch.fCount, 8);
    for (int k = 0; k < batch.fCount; ++k)
    {
        EXPECT_EQ(batch.fEvents[k].fPosition, expected[static_cast<size_t>(k)].first) << k;
        EXPECT_EQ(batch.fEvents[k].fStatus, expected[static_cast<size_t>(k)].second) << k;
    }
    // The three note-ons at position 5 are key 50 and key 62 with velocity 0, then key 60 with
    // velocity 100. Key 62 has status 0x91, so the MIDI channel does not take part in the order.
    EXPECT_EQ(batch.fEvents[4].fData1, 50) << "note-ons at one offset: velocity 0 first, then by key";
    EXPECT_EQ(batch.fEvents[5].fData1, 62);
    EXPECT_EQ(batch.fEvents[6].fData2, 100);

    Block::cMidiBatch again;
    again.fStamp = 0;
    merged->processMidi(0, again);
    // fEvents is a pointer, so this demands the very same storage, not merely equal events. A
    // consumer must therefore treat the list as shared.
    EXPECT_EQ(again.fEvents, batch.fEvents) << "every consumer of a stamp gets the same list";

    Block::cMidiBatch unsorted;
    unsorted.fStamp = 0;
    portData(fRoot, "outMidiSingle")->processMidi(0, unsorted);
    ASSERT_EQ(unsorted.fCount, 2);
    // With one source there is nothing to merge, and position 9 stays ahead of position 2 as the
    // source listed them.
    EXPECT_EQ(unsorted.fEvents[0].fPosition, 9) << "one source passes unsorted";

    Block::cMidiBatch next;
    next.fStamp = 64;
    merged->processMidi(0, next);
    EXPECT_EQ(next.fCount, 0) << "a MIDI connection is pulled once until its source activates it";
    // Wakes M1 alone. The 3 events expected at stamp 128 are its own; the five of M2 stay out
    // because its connection still rests.
    first->activate(Block::kFirstOutputPort, 128);
    next.fStamp = 128;
    merged->processMidi(0, next);
    EXPECT_EQ(next.fCount, 3);
}

// Caught by hand instead of with EXPECT_THROW because the text is checked too. FAIL() returns from
// the test and throws nothing, so it cannot land in the catch below.
TEST_F(PortPull, UnconnectedMidiPortRaises)
{
    Block::cPortData port("inMidi", "Root/X", 0, nullptr);
    Block::cMidiBatch batch;
    try
    {
        port.processMidi(0, batch);
        FAIL() << "no exception";
    }
    catch (const Block::cConnectException& error)
    {
        EXPECT_STREQ(error.what(), "Port not connected: : inMidi");
    }
}

TEST_F(PortPull, PortRegistrationAndQueries)
{
    auto source = add<cSourceBlock>("S", 3);
    const std::shared_ptr<Block::iPortManager> ports = source->getPortManager();
    try
    {
        // Index 1001 is free, so it is the name "out" alone that makes this registration fail. The
        // index list checked further down still holds 1000 only, which shows that the refused port
        // left no trace.
        ports->registerPort(nullptr, "out", 1001, 1);
        FAIL() << "no exception";
    }
    catch (const Block::cConnectException& error)
    {
        EXPECT_STREQ(error.what(), "Port already registred: out");
    }
    EXPECT_EQ(ports->findPort("out"), Block::kFirstOutputPort);
    EXPECT_EQ(ports->getPortName(1000, true), "Root/S.out");
    EXPECT_EQ(ports->getPortChannels(1000), 3);
    // Queries for an unknown name or index (77) answer with an empty value, kNoPort, 0 or null,
    // and do not throw.
    EXPECT_EQ(ports->findPort("nope"), Block::kNoPort);
    EXPECT_EQ(ports->getPortName(77, false), "");
    EXPECT_EQ(ports->getPortChannels(77), 0);
    EXPECT_TRUE(ports->getPortConnections(77).empty());
    EXPECT_EQ(ports->getPort(77), nullptr);
    EXPECT_EQ(ports->getPortIndices(), std::vector<int32_t>({1000}));

    Block::cConnection connection;
    // The last argument chooses what an unresolved end does. With false the known end is filled in
    // and the other is left at null and kNoPort; with true the same call throws.
    Block::connect(connection, source, "out", source, "missing", false);
    EXPECT_EQ(connection.fFrom, ports->getPort(1000));
    EXPECT_EQ(connection.fTo, nullptr);
    EXPECT_EQ(connection.fToPort, Block::kNoPort);
    EXPECT_THROW(Block::connect(connection, source, "out", source, "missing", true), Block::cConnectException);
}

TEST_F(PortPull, DisconnectRemovesBothEnds)
{
    auto source = add<cSourceBlock>("S");
    auto pass = add<cPassBlock>("P");
    connect("S.out", "P.in");
    Block::cPortData* output = portData(source, "out");
    Block::cPortData* input = portData(pass, "in");
    ASSERT_EQ(output->fOutputs.size(), 1u);
    ASSERT_EQ(input->fInputs.size(), 1u);
    // The connection lives by value in the input's fInputs, and the output keeps only its address.
    // Whatever moves or removes elements of fInputs has to keep these pointers right.
    EXPECT_EQ(output->fOutputs[0], &input->fInputs[0]);

    // Has to be a copy: disconnect() removes the stored element, so a reference to it could not be
    // used for the second call.
    const Block::cConnection copy = input->fInputs[0];
    pass->getPortManager()->disconnect(copy);
    EXPECT_TRUE(input->fInputs.empty());
    EXPECT_TRUE(output->fOutputs.empty());
    pass->getPortManager()->disconnect(copy);  // not registered any more: nothing changes
    EXPECT_TRUE(output->fOutputs.empty());
}

TEST(FilterBase, ConfigPrefixesGiveChannelsAndPorts)
{
    struct cCase
    {
        const char* fConfig;
        int fChannels;
        bool fSidechain;
    };
    // The start of the config decides. "mono" gives one channel whatever follows, so
    // "monosidechain" has no sidechain port, while "sidechain" at the start gives one and keeps
    // two channels. Other texts, the empty one included, give plain stereo.
    const cCase cases[] = {{"", 2, false}, {"mono,1", 1, false}, {"monosidechain", 1, false},
                           {"sidechain", 2, true}, {"stereo", 2, false}};
    cGraphContext context;
    for (const cCase& c : cases)
    {
        auto block = std::make_shared<cPassBlock>(context.args("Root/Sub/Delay1", "cTest", c.fConfig));
        // The name is the last part of the path; a path without a slash, as "Plain" below, is the
        // name itself.
        EXPECT_EQ(block->getName(), "Delay1");
        EXPECT_EQ(block->channels(), c.fChannels) << c.fConfig;
        EXPECT_EQ(block->hasSidechain(), c.fSidechain) << c.fConfig;
        const auto ports = block->getPortManager();
        EXPECT_EQ(ports->findPort("inSidechain") != Block::kNoPort, c.fSidechain) << c.fConfig;
        EXPECT_EQ(ports->getPortChannels(1000), c.fChannels);
    }
    EXPECT_EQ(std::make_shared<cPassBlock>(context.args("Plain"))->getName(), "Plain");
}

TEST(FilterBase, ResetsOnlyAfterAGap)
{
    cGraphContext context;
    struct cCase
    {
        std::vector<int32_t> fStamps;
        int fResets;
    };
    // A step of 64 continues the stream and a step of 192 resets once. A new block behaves as if
    // it had last run near stamp 0: starting at 63 is no gap, starting at 100 is one. Steps back
    // do not add a reset, so {128, 64, 0} has the one from its start.
    const cCase cases[] = {{{0, 64, 128}, 0}, {{0, 192}, 1}, {{100}, 1}, {{63}, 0}, {{128, 64, 0}, 1}};
    for (const cCase& c : cases)
    {
        auto block = std::make_shared<cPassBlock>(context.args("F"));
        cAudioBatchBuffer batch(2);
        for (int32_t stamp : c.fStamps)
        {
            batch.fStamp = stamp;
            block->process(1000, batch);
        }
        EXPECT_EQ(block->fResetCount, c.fResets) << c.fStamps.size() << " stamps from " << c.fStamps.front();
        // A reset comes on top of the render and does not replace it.
        EXPECT_EQ(block->fRenderCount, static_cast<int>(c.fStamps.size()));
    }
}

namespace
{
    // Transposes every note by fShift; counts how often it filtered.
    class cTransposeBlock : public Block::abcMidiFilter
    {
    public:
        explicit cTransposeBlock(const Block::cBlockConstructArgs& iArgs) : abcMidiFilter(iArgs) {}
        // Appends to the inherited fEvents, which becomes the output, and leaves the input list
        // untouched, since other consumers may share it. Nothing here empties fEvents; that has to
        // happen outside this class before each run. The shift applies to fData1 of each event,
        // whatever its status.
        void filterMidi(Block::cMidiBatch& ioInput) override
        {
            ++fFilterCount;
            for (int k = 0; k < ioInput.fCount; ++k)
            {
                PlugWrap::cMidiEvent event = ioInput.fEvents[k];
                event.fData1 = static_cast<uint8_t>(event.fData1 + fShift);
                fEvents.push_back(event);
            }
        }
        int fShift = 12;
        int fFilterCount = 0;
        // Hands out the inherited flag by reference so that a test can set it.
        bool& inputDisabled() { return fInputDisabled; }
    };
}

// "outA" and "outB" both lead to the filter's one output. The second pull at stamp 0 must be
// served from the first result: a second run would raise the count to 2. Key 60 comes out as 60 +
// 12 = 72.
TEST_F(PortPull, MidiFilterRunsOncePerStampForAllConsumers)
{
    auto source = add<cMidiSourceBlock>("M");
    auto filter = add<cTransposeBlock>("T");
    source->fEvents = {midiEvent(1, 0x90, 60, 90), midiEvent(7, 0x80, 60, 0)};
    connect("M.outMidi", "T.inMidi");
    connect("T.outMidi", "outA");
    connect("T.outMidi", "outB");
    fRoot->prepare(44100.0f);

    Block::cMidiBatch first, second;
    first.fStamp = second.fStamp = 0;
    portData(fRoot, "outA")->processMidi(0, first);
    portData(fRoot, "outB")->processMidi(0, second);
    EXPECT_EQ(filter->fFilterCount, 1);
    ASSERT_EQ(first.fCount, 2);
    EXPECT_EQ(first.fEvents[0].fData1, 72);
    ASSERT_EQ(second.fCount, 2) << "the second consumer gets the same events";
    EXPECT_EQ(second.fEvents[0].fData1, 72);
    EXPECT_EQ(second.fEvents[1].fPosition, 7);

    // Without this the connections would rest after their first pull, and the empty result below
    // would prove nothing about the disabled input.
    source->activate(Block::kFirstOutputPort, 64);
    filter->inputDisabled() = true;
    Block::cMidiBatch next;
    next.fStamp = 64;
    portData(fRoot, "outA")->processMidi(0, next);
    // The filter still runs with its input disabled, on an empty batch, so a filter that makes
    // events of its own gets its turn.
    EXPECT_EQ(filter->fFilterCount, 2);
    EXPECT_EQ(next.fCount, 0) << "a disabled input is not pulled";
    EXPECT_EQ(next.fEvents, nullptr);
}
