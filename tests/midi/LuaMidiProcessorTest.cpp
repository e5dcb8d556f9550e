/*
 * Feeds short Lua chunks to a MIDI processor block and checks the events that come out and the
 * alerts that are raised. The fixture writes a base script, then make() builds source and
 * processor in a container and connects them. After that, batch() loads the source, activates its
 * output and pulls the processor under the next stamp. Alerts go to a capturing backend, where the
 * tests count and search the texts.
 */
#include "audio/AudioTestSupport.h"
#include "lua/LuaTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/scripted/LuaMidiProcessor.h"
#include "platform/common/Alert.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

using MidiTest::event;

namespace
{
    // Keeps the alerts instead of showing them.
    class cCapturingAlerts : public QVR::iAlertBackend
    {
    public:
        // Installs itself and remembers the backend it replaces. The muting is reset as well, so
        // that alerts muted before this test cannot hide the ones it counts.
        cCapturingAlerts() : fPrevious(QVR::setAlertBackend(this)) { QVR::resetAlertMutedForTesting(); }
        ~cCapturingAlerts() override { QVR::setAlertBackend(fPrevious); }
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            fTexts.push_back(iText);
            return true;
        }
        std::vector<std::string> fTexts;

    private:
        QVR::iAlertBackend* fPrevious;
    };

    // The handler returns the message as it is, so the Lua error text can be found again in the
    // alerts.
    const char* const kBaseScript = "function luaErrorFunc(message) return message end\n";

    // A Lua MIDI processor made by the factory behind a MIDI source, pulled batch by batch.
    class LuaMidiProcessor : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            QVR::LuaHostDetail::forgetBaseScriptForTesting();
            fServices->write("luasystem", "BaseSystem.lua", kBaseScript);
            Block::registerLuaMidiProcessorBlockType();
        }
        // May be called again within a test: block and graph are replaced while fStamp runs on. A
        // failed ASSERT here ends only make(), not the calling test.
        void make(const std::string& iChunk)
        {
            Block::cBlockConstructArgs args = fContext.args("Root/Lua", "cLuaMidiProcessor", iChunk, "L_");
            // The base script is written to these services; without them the script init fails, as
            // in WithoutServicesTheBlockIsSilent.
            args.fServices = fServices;
            fRoot = std::make_shared<Block::cContainer>(fContext.args("Root", "cContainer"));
            fSource = std::make_shared<AudioTest::cMidiSourceBlock>(fContext.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(fBlock, args);
            ASSERT_NE(nullptr, fBlock);
            fProcessor = dynamic_cast<Block::cLuaMidiProcessor*>(fBlock.get());
            fRoot->addBlock("Midi", fSource);
            fRoot->addBlock("Lua", fBlock);
            fRoot->connect("Midi.outMidi", "Lua.inMidi");
            fBlock->prepare(44100.0f);
        }
        std::vector<PlugWrap::cMidiEvent> batch(const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            fSource->fEvents = iEvents;
            fSource->activate(Block::kFirstOutputPort, static_cast<uint32_t>(fStamp));
            Block::cMidiBatch pulled;
            pulled.fStamp = fStamp;
            // 64 frames on, so the next pull is a new batch and not a repeat of this stamp.
            fStamp += 64;
            fBlock->processMidi(Block::kFirstOutputPort, pulled);
            // The batch only points at its events, so they are copied before the next pull can
            // change them.
            return std::vector<PlugWrap::cMidiEvent>(pulled.fEvents, pulled.fEvents + pulled.fCount);
        }
        int stackTop() { return lua_gettop(fProcessor->getLua()->getRawState()); }

        // Declared first, so it is built before and destroyed after the blocks whose alerts it
        // catches.
        cCapturingAlerts fAlerts;
        std::shared_ptr<LuaTest::cFolderServices> fServices = std::make_shared<LuaTest::cFolderServices>();
        AudioTest::cGraphContext fContext;
        std::shared_ptr<Block::cContainer> fRoot;
        std::shared_ptr<AudioTest::cMidiSourceBlock> fSource;
        std::shared_ptr<Block::iBlock> fBlock;
        Block::cLuaMidiProcessor* fProcessor = nullptr;
        int32_t fStamp = 0;
    };
}

TEST_F(LuaMidiProcessor, OutputIsWhatProcessPushes)
{
    make("cpp:proc('pushMidiEvent', 1, 144, 1, 1, 0)\n"
         "function process(offset, status, d1, d2, b5)\n"
         "  cpp:proc('pushMidiEvent', offset, status, d1 + 1, d2, b5)\n"
         "  cpp:proc('pushMidiEvent', offset + 0.9, status + 256, d1 + 2, -1, 0)\n"
         "end");
    // The chunk's own push at load time must not show up. For the third input, -3 + 0.9 = -2.1 is
    // cut towards zero to -2, status 0xB0 + 256 keeps its low byte 0xB0, and -1 becomes 255.
    EXPECT_EQ((std::vector<PlugWrap::cMidiEvent>{event(0, 0x90, 61, 100), event(0, 0x90, 62, 255),
                                                 event(5, 0x80, 61, 0), event(5, 0x80, 62, 255),
                                                 event(-3, 0xB0, 8, 1), event(-2, 0xB0, 9, 255)}),
              batch({event(0, 0x90, 60, 100), event(5, 0x80, 60, 0), event(-3, 0xB0, 7, 1)}))
        << "pushes of the construction chunk are dropped; values are truncated and taken to their width";
    EXPECT_TRUE(batch({}).empty());
    EXPECT_TRUE(fAlerts.fTexts.empty());

    make("function process() cpp:proc('pushMidiEvent', 10, 400, 60, 100, 0) end");
    EXPECT_EQ(std::vector<PlugWrap::cMidiEvent>{event(10, 144, 60, 100)}, batch({event(0, 0x90, 1, 1)}));
}

TEST_F(LuaMidiProcessor, ProcessErrorsAreShownOnceAndKeepEarlierPushes)
{
    struct cCase
    {
        const char* fBody;
        const char* fText;
    };
    const cCase cases[] = {
        {"cpp:proc('pushMidiEvent', 1, 144, 60)", "'number' was expected but 'nil' was found"},
        {"cpp:proc('pushMidiEvent', 1, 'on', 60, 1, 0)", "'number' was expected but 'string' was found"},
        {"cpp:proc('somethingElse')", "No such proc: somethingElse"},
        {"error('broken')", "broken"},
    };
    for (const cCase& c : cases)
    {
        fAlerts.fTexts.clear();
        // Only the event with d1 == 2 fails, and it fails before its own push. The first event has
        // been pushed by then and the third is not reached, so one event is left of three.
        make(std::string("function process(offset, status, d1)\n"
                         "  if d1 == 2 then ") +
             c.fBody + " end\n  cpp:proc('pushMidiEvent', offset, status, d1, 0, 0)\nend");
        EXPECT_EQ(std::vector<PlugWrap::cMidiEvent>{event(0, 0x90, 1, 0)},
                  batch({event(0, 0x90, 1, 9), event(1, 0x90, 2, 9), event(2, 0x90, 3, 9)}))
            << c.fBody << ": the loop ends at the failure";
        batch({event(1, 0x90, 2, 9)});
        ASSERT_EQ(1u, fAlerts.fTexts.size()) << c.fBody;
        const std::string& text = fAlerts.fTexts[0];
        EXPECT_NE(std::string::npos, text.find("cLuaMidiProcessor process exception: Lua  ")) << text;
        EXPECT_NE(std::string::npos, text.find(c.fText)) << text;
    }
}

TEST_F(LuaMidiProcessor, MissingProcessFailsOnlyWithInput)
{
    // Valid Lua, so loading raises no alert; the lack of process() only matters once an event asks
    // for the call.
    make("x = 1");
    EXPECT_TRUE(batch({}).empty());
    EXPECT_TRUE(fAlerts.fTexts.empty());
    EXPECT_TRUE(batch({event(0, 0x90, 1, 1)}).empty());
    ASSERT_EQ(1u, fAlerts.fTexts.size());
    EXPECT_NE(std::string::npos, fAlerts.fTexts[0].find("cLuaMidiProcessor process exception: ")) << fAlerts.fTexts[0];
}

TEST_F(LuaMidiProcessor, SyntaxErrorInTheChunkIsShownAndTheBlockStays)
{
    make("function process(  cpp:proc(");
    ASSERT_EQ(1u, fAlerts.fTexts.size());
    EXPECT_NE(std::string::npos, fAlerts.fTexts[0].find("cLuaMidiProcessor script init exception: "))
        << fAlerts.fTexts[0];
    // The pull tries to run the script all the same, which brings the second alert and no events.
    EXPECT_TRUE(batch({event(0, 0x90, 1, 1)}).empty());
    EXPECT_EQ(2u, fAlerts.fTexts.size());
}

TEST_F(LuaMidiProcessor, FailingScriptDoesNotGrowStack)
{
    make("function process() error('every time') end");
    // Taken after make(), so values left by loading do not count as growth. One value left behind
    // per failed batch would add 10000.
    const int top = stackTop();
    for (int k = 0; k < 10000; ++k)
        batch({event(0, 0x90, 60, 100), event(1, 0x80, 60, 0)});
    EXPECT_EQ(top, stackTop());
    EXPECT_EQ(1u, fAlerts.fTexts.size()) << "later failures are only logged";
}

TEST_F(LuaMidiProcessor, TimeStampChangesReactivateTheOutput)
{
    const int stamp = fContext.fModel->declare("TimeStamp", Model::kKindFloat);
    make("function process() end");
    std::shared_ptr<Block::iBlock> count;
    Block::cBlockFactory factory;
    factory.createBlock(count, fContext.args("Root/Count", "cMidiNoteCount"));
    fRoot->addBlock("Count", count);
    fRoot->connect("Lua.outMidi", "Count.inMidi");
    // Reads the connection anew on each call and returns a copy, so the two checks see the state
    // of their own moment.
    auto consumerRecord = [&] { return count->getPortManager()->getPortConnections(0).at(0); };
    Block::cMidiBatch pulled;
    count->processMidi(Block::kFirstOutputPort, pulled);
    EXPECT_FALSE(consumerRecord().fActive) << "pulled once, then waiting for an activation";
    fContext.fModel->setFloat(stamp, 64.0f);
    fContext.deliver();
    EXPECT_TRUE(consumerRecord().fActive) << "every batch's time stamp activates the block";
}

TEST_F(LuaMidiProcessor, WithoutServicesTheBlockIsSilent)
{
    Block::cBlockConstructArgs args = fContext.args("Root/Lua", "cLuaMidiProcessor", "function process() end", "L_");
    Block::cLuaMidiProcessor block(args);
    ASSERT_EQ(1u, fAlerts.fTexts.size());
    EXPECT_NE(std::string::npos, fAlerts.fTexts[0].find("cLuaMidiProcessor script init exception: no services"));
    const PlugWrap::cMidiEvent in = event(0, 0x90, 60, 100);
    Block::cMidiBatch batch;
    batch.fEvents = &in;
    batch.fCount = 1;
    // The batch borrows the local event. Unlike the pull after a syntax error, filtering adds no
    // second alert.
    block.filterMidi(batch);
    EXPECT_EQ(1u, fAlerts.fTexts.size());
}
