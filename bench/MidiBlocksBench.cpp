// Two MIDI blocks on the render path: the Lua MIDI processor's call of the script's process per
// input event (a script that does nothing beside one that pushes an event through cpp:proc), and
// the simple synth rendering a 64-frame stereo batch with 1 and with all 127 voices sounding.
// "rt_factor" is seconds of audio rendered per second (1 is just in time for the block alone).

#include "BenchRatioReporter.h"
#include "TavrinGlobalsTestBase.h"
#include "audio/AudioTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/SimpleSynthBlock.h"
#include "platform/audio/scripted/LuaMidiProcessor.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace
{
    // Stub services for the Lua block: every resource is reported absent, a path comes back
    // unchanged, and any text resource asked for yields the same small script.
    class cBenchServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        bool resourceExists(const char*, const char*, bool) override { return false; }
        std::string& getTextResource(const char*, const char*, bool, std::string& oText) override
        {
            // Defines the two Lua functions as near no-ops; luaErrorFunc hands its message back
            // unchanged, so error text is not lost.
            oText = "function luaModelChange(id) end function luaErrorFunc(message) return message end";
            return oText;
        }
        std::string getFullPath(const char*, const char* iPath, bool) override { return iPath; }
    };

    PlugWrap::cMidiEvent midiEvent(int32_t iPosition, uint8_t iStatus, uint8_t iData1, uint8_t iData2)
    {
        PlugWrap::cMidiEvent event;
        event.fPosition = iPosition;
        event.fStatus = iStatus;
        event.fData1 = iData1;
        event.fData2 = iData2;
        return event;
    }

    // Argument: the script pushes one event per call (1) or does nothing (0).
    void luaProcessEvent(benchmark::State& ioState)
    {
        AudioTest::cGraphContext context;
        // Both scripts take the same five parameters, so the two rows differ only by the push and
        // its d1 + 12, which turns note 60 into 72.
        Block::cBlockConstructArgs args = context.args(
            "Root/Lua", "cLuaMidiProcessor",
            ioState.range(0) != 0
                ? "function process(o, s, d1, d2, b) cpp:proc('pushMidiEvent', o, s, d1 + 12, d2, b) end"
                : "function process(o, s, d1, d2, b) end");
        // Must be set before the next line, because the block is constructed from args.
        args.fServices = std::make_shared<cBenchServices>();
        Block::cLuaMidiProcessor block(args);
        block.prepare(44100.0f);
        std::vector<PlugWrap::cMidiEvent> events;
        // Even k gives a note-on (0x90) and odd k a note-off (0x80) for the same note 60: 32
        // on/off pairs at positions 0 to 63.
        for (int k = 0; k < 64; ++k)
            events.push_back(midiEvent(k, static_cast<uint8_t>(k & 1 ? 0x80 : 0x90), 60, 100));
        Block::cMidiBatch batch;
        // The batch refers to the vector's own storage, so events must not grow or be destroyed
        // while the batch is in use.
        batch.fEvents = events.data();
        batch.fCount = static_cast<int32_t>(events.size());
        for (auto _ : ioState)
        {
            block.filterMidi(batch);
            benchmark::ClobberMemory();
        }
        // Counts events, not calls: the reported time covers all 64, so 6400 ns would mean 100 ns
        // per event.
        ioState.SetItemsProcessed(static_cast<int64_t>(ioState.iterations()) * batch.fCount);
        ioState.SetLabel("per event: time / 64");
    }

    void simpleSynth(benchmark::State& ioState)
    {
        const int voices = static_cast<int>(ioState.range(0));
        AudioTest::cGraphContext context;
        auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
        auto source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
        auto synth = std::make_shared<Block::cSimpleSynthBlock>(context.args("Root/Synth", "cSimpleSynth", "", "S_"));
        root->addBlock("Midi", source);
        root->addBlock("Synth", synth);
        // The names are those given to addBlock above. Only the synth is processed below; the
        // source's events reach it through this connection.
        root->connect("Midi.outMidi", "Synth.inMidi");
        synth->prepare(44100.0f);
        // Each note-on has its own key, 0 to 126 for 127 voices, and no note-off is queued.
        for (int k = 0; k < voices; ++k)
            source->fEvents.push_back(midiEvent(0, 0x90, static_cast<uint8_t>(k), 100));
        Block::cAudioBatchBuffer batch(2);
        batch.fStamp = 0;
        // Renders the batch at stamp 0, where the note-ons lie, before timing starts; the timed
        // loop begins at stamp 64.
        synth->process(Block::kFirstOutputPort, batch);
        for (auto _ : ioState)
        {
            // Moves on by one batch length, so each iteration asks for the next stretch of audio.
            batch.fStamp += 64;
            synth->process(Block::kFirstOutputPort, batch);
            benchmark::DoNotOptimize(batch.fChannels[0]);
            benchmark::ClobberMemory();
        }
        // If the count has changed by the end, the time does not stand for the requested number of
        // voices, so the row becomes an error.
        if (synth->getVoiceCount() != voices)
            ioState.SkipWithError("voices ended");
        // kIsRate divides the total by the measured time. One batch is 64 / 44100 s, about 1451 us
        // of audio, so 14.5 us per iteration gives roughly 100.
        ioState.counters["rt_factor"] = benchmark::Counter(64.0 / 44100.0 * static_cast<double>(ioState.iterations()),
                                                           benchmark::Counter::kIsRate);
    }
}

// The argument name becomes part of the benchmark's name, as in "luaProcessEvent/push:1", which
// the rows in main spell out; change both together.
BENCHMARK(luaProcessEvent)->ArgName("push")->Arg(0)->Arg(1);
BENCHMARK(simpleSynth)->ArgName("voices")->Arg(1)->Arg(127);

int main(int argc, char** argv)
{
    return QVRBench::runWithRatios(
        argc, argv,
        {{"Lua process with a push", "luaProcessEvent/push:1", "luaProcessEvent/push:0", QVRBench::eCompare::eTime,
          "(what cpp:proc adds)"},
         {"synth, 127 voices against 1", "simpleSynth/voices:127", "simpleSynth/voices:1", QVRBench::eCompare::eTime,
          "about 127 or less"}});
}
