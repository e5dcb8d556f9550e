// The basic sampler played by MIDI in a rendered graph: construction, note timing to the frame,
// delays, velocity, mute groups, solo and blocking, loops, velocity layers and its sample sources.

#include "SamplerTestSupport.h"

#include "platform/audio/samplers/BasicSampler.h"
#include "platform/common/ModelUtils.h"

#include <cmath>

using namespace SamplerTest;
using Block::cAudioBatchBuffer;
using Block::cBasicSamplerBlock;

namespace
{
    // Kept apart from the test fixture so that a test can also make further samplers with their
    // own graph and model. The order is build, then give for the samples, then play.
    struct cSamplerRig : cSamplerGraph
    {
        std::shared_ptr<AudioTest::cMidiSourceBlock> fMidi;
        std::shared_ptr<cBasicSamplerBlock> fSampler;
        cAudioBatchBuffer fOut{2};

        // Slot k (from 1) plays note 59 + k; envelopes off, so a voice's gain is its velocity gain.
        void build(const std::string& iConfig, int iSlots, int iVoices = 8)
        {
            // Both counts must be in the model before make, as the block reads them while it is
            // constructed and does not build its voices again.
            Model::findOrCreateFloat(fContext.fModel, "S_NumSlots", static_cast<float>(iSlots), false);
            Model::findOrCreateFloat(fContext.fModel, "S_NumVoices", static_cast<float>(iVoices), false);
            fMidi = add<AudioTest::cMidiSourceBlock>("Midi");
            fSampler = std::dynamic_pointer_cast<cBasicSamplerBlock>(make("S", "cBasicSampler", iConfig));
            ASSERT_TRUE(fSampler);
            connect("Midi.outMidi", "S.inMidi");
            // With "multiout" the block has one port per slot and no "out", so those tests make
            // their own connections.
            if (iConfig.find("multiout") == std::string::npos)
                connect("S.out", "out");
            // Runs over the count the block accepted, which can be smaller than the one asked for.
            for (int k = 1; k <= fSampler->getNumSlots(); ++k)
            {
                set(slot(k, "NoteNumber"), static_cast<float>(59 + k));
                set(slot(k, "AmpEnvEnable"), 0.0f);
            }
            fRoot->prepare(44100.0f);
            // The sampler has an entry in the drive list, so the list is rebuilt once it exists.
            fContext.fDriveManager->rebuildDriveList();
        }
        static std::string slot(int iSlot, const std::string& iName)
        {
            return "S_Slot" + std::to_string(iSlot) + "_" + iName;
        }
        // Publishes the buffer as the slot's sample. The sampler takes it at once and stops the
        // voices of that slot, so give comes before the notes.
        void give(int iSlot, const std::shared_ptr<Block::cSampleSourceBuffer>& iBuffer)
        {
            publish("S_Slot" + std::to_string(iSlot), iBuffer);
        }
        // One batch with these events.
        void play(std::vector<PlugWrap::cMidiEvent> iEvents)
        {
            fMidi->fEvents = std::move(iEvents);
            // Wakes the source for the coming batch; after silence it could otherwise stay
            // switched off and the events would not be sent.
            fMidi->activate(0, static_cast<uint32_t>(fStamp));
            batch(fOut);
            // Cleared after the batch, or the batches that follow would send the same notes again.
            fMidi->fEvents.clear();
        }
        int soundingVoices() const
        {
            int count = 0;
            for (const Block::cBasicSamplerVoice& voice : fSampler->getVoices())
                count += voice.isSounding() ? 1 : 0;
            return count;
        }
    };

    struct BasicSampler : ::testing::Test, cSamplerRig
    {
    };

    // Status 0x90 is a note on for the first MIDI channel. The default velocity of 127 gives a
    // gain of exactly 1.
    PlugWrap::cMidiEvent noteOn(int32_t iOffset, uint8_t iNote, uint8_t iVelocity = 127)
    {
        return AudioTest::midiEvent(iOffset, 0x90, iNote, iVelocity);
    }
}

TEST_F(BasicSampler, ConstructionWordsPortsAndDriveEntry)
{
    // The number for "fpsize" is the next word of the list, here 8.
    build("multiout,trigfeedback,fpsize,8", 3);
    const auto ports = fSampler->getPortManager();
    for (const char* name : {"inMidi", "o00", "o01", "o02"})
        EXPECT_NE(ports->findPort(name), Block::kNoPort) << name;
    EXPECT_EQ(ports->findPort("out"), Block::kNoPort);
    EXPECT_EQ(get("S_Slot3_TriggedFeedback.AudioToGui"), 1.0f);
    // Integer division: any drive id from 60000 to 60999 passes.
    EXPECT_EQ(fSampler->getDriveId() / 1000, 60);
    EXPECT_EQ(fSampler->getSettings().fBandCount, 8);
    EXPECT_FLOAT_EQ(fSampler->getSettings().fGlobalPitchRatio, 1.0f);
    set("S_NumVoices", 3.0f);
    EXPECT_EQ(fSampler->getNumVoices(), 8) << "the voices are built once";
}

TEST_F(BasicSampler, CountsFromScriptsAreBounded)
{
    struct cCase
    {
        float fSlots, fVoices;
        int32_t fExpectedSlots, fExpectedVoices;
    };
    // (A store of this test's size holds too few objects for 1024 slots.)
    for (const cCase& c : {cCase{-5, -1, 0, 0}, cCase{2, 1e7f, 2, 1024}})
    {
        // Each case needs a graph of its own, since the counts are read only at construction.
        cSamplerGraph graph;
        Model::findOrCreateFloat(graph.fContext.fModel, "S_NumSlots", c.fSlots, false);
        Model::findOrCreateFloat(graph.fContext.fModel, "S_NumVoices", c.fVoices, false);
        auto sampler = std::dynamic_pointer_cast<cBasicSamplerBlock>(graph.make("S", "cBasicSampler", "fpsize,99999"));
        ASSERT_TRUE(sampler);
        EXPECT_EQ(sampler->getNumSlots(), c.fExpectedSlots);
        EXPECT_EQ(sampler->getNumVoices(), c.fExpectedVoices);
        EXPECT_EQ(sampler->getSettings().fBandCount, 256);
    }
}

TEST_F(BasicSampler, NoteStartsAtItsFrameWithItsVelocityGain)
{
    build("", 1);
    const auto buffer = rampBuffer(5000, 1);
    give(1, buffer);
    play({noteOn(10, 60, 64)});
    // The gain is the square of velocity / 127: for 64 about 0.504 * 0.504 = 0.254.
    const float gain = (64.0f / 127.0f) * (64.0f / 127.0f);
    EXPECT_EQ(fOut.fGain, 1.0f);
    EXPECT_EQ(fOut.fChannels[0][9], 0.0f) << "nothing before the note's frame";
    EXPECT_FLOAT_EQ(fOut.fChannels[0][10], buffer->getChannel(0)[0] * gain);
    // The note began at frame 10, so frame 63 plays sample 53 and the next batch goes on with
    // sample 54.
    EXPECT_FLOAT_EQ(fOut.fChannels[1][63], buffer->getChannel(0)[53] * gain) << "a mono sample on both sides";
    batch(fOut);
    EXPECT_FLOAT_EQ(fOut.fChannels[0][0], buffer->getChannel(0)[54] * gain);

    // A velocity dynamic of 0 makes every velocity full level.
    set(slot(1, "VelToVolDynamic"), 0.0f);
    play({noteOn(0, 60, 1)});
    const auto& voices = fSampler->getVoices();
    // The first note is still sounding, so the new voice is found by its batch count of 1: it has
    // rendered only the batch it started in.
    const auto started = std::find_if(voices.begin(), voices.end(), [](const Block::cBasicSamplerVoice& iVoice) {
        return iVoice.isSounding() && iVoice.fBatches == 1;
    });
    ASSERT_NE(started, voices.end());
    // Velocity 1 would give almost nothing by the square law; with dynamic 0 it gives 1.
    EXPECT_FLOAT_EQ(started->fVelocityGain, 1.0f);
}

TEST_F(BasicSampler, DelayTiming)
{
    struct cCase
    {
        float fDelay;
        int32_t fOffset;
        // Counted from the batch that holds the note: queued frame 450 is 7 * 64 + 2, so batch 7,
        // frame 2. A batch of -1 means that no sound is expected.
        int fBatch, fFrame;  // where the sound starts
    };
    // 0.01f is slightly less than 0.01, so times 44100 it falls just short of 441 and is cut to
    // 440. The slightly larger 0.0100001f reaches 441. An hour is 158,760,000 frames, which fits
    // 32 bits; 1e9 seconds would not.
    const cCase cases[] = {
        {0.0f, 10, 0, 10},
        {0.01f, 10, 7, 2},         // 440 frames (the product is truncated): queued at 450
        {0.0100001f, 10, 7, 3},    // 441 frames: queued at 451, the seventh batch after
        {0.0f, 63, 0, 63},
        {1.0e9f, 0, -1, 0},        // held to an hour: nothing within the test
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "delay " << c.fDelay << " offset " << c.fOffset);
        cSamplerRig fixture;
        fixture.build("", 1);
        fixture.set(slot(1, "MidiDelay"), c.fDelay);
        const auto buffer = rampBuffer(5000, 1);
        fixture.give(1, buffer);
        fixture.play({noteOn(c.fOffset, 60)});
        int found = -1;
        int frame = -1;
        // play has already rendered batch 0, so only later rounds render. The search ends at the
        // first sample that is not 0, which is the first frame of the note.
        for (int b = 0; b < 10 && found < 0; ++b)
        {
            if (b > 0)
            {
                // While the note waits the sampler is silent and may be switched off, so it is
                // woken for each batch.
                fixture.fSampler->activate(0, static_cast<uint32_t>(fixture.fStamp));
                fixture.batch(fixture.fOut);
            }
            for (int k = 0; k < 64; ++k)
                if (!fixture.fOut.isSilent() && fixture.fOut.fChannels[0][k] != 0.0f)
                {
                    found = b;
                    frame = k;
                    break;
                }
        }
        EXPECT_EQ(found, c.fBatch);
        if (c.fBatch >= 0)
        {
            EXPECT_EQ(frame, c.fFrame);
        }
        else
        {
            // The note has not been dropped: it still waits in the queue.
            EXPECT_EQ(fixture.fSampler->getPendingEvents(), 1u);
        }
    }
}

TEST_F(BasicSampler, MuteGroupsSoloBlockedBy)
{
    build("", 3);
    const auto buffer = rampBuffer(40000, 1);
    for (int k = 1; k <= 3; ++k)
        give(k, buffer);
    set(slot(1, "MuteGroup"), 1.0f);
    set(slot(2, "MuteGroup"), 1.0f);

    // Within the protection (0.02 s = 882 frames) the first voice of the group survives.
    play({noteOn(0, 60)});
    // With the batch of the note itself this makes 5 * 64 = 320 frames, well under the 882 of the
    // protection.
    for (int k = 0; k < 4; ++k)
        batch(fOut);
    play({noteOn(0, 61)});
    EXPECT_EQ(soundingVoices(), 2);
    EXPECT_FALSE(fSampler->getVoices()[0].fFadeOutOn);
    // Older than that, a new note of the group fades it (both voices of slot 1 and 2 are older now).
    for (int k = 0; k < 20; ++k)
        batch(fOut);
    play({noteOn(0, 60)});
    EXPECT_TRUE(fSampler->getVoices()[1].fFadeOutOn) << "slot 2's voice fades";

    // A slot blocked by a sounding note does not start; solo keeps the other slots quiet.
    for (int k = 0; k < 30; ++k)
        play({AudioTest::midiEvent(0, 0xB0, 120, 0)});
    // Status 0xB0 with controller 120 is MIDI's All Sound Off. The later steps use it to begin
    // without leftover voices, so that voice 0 is the next one taken.
    ASSERT_EQ(soundingVoices(), 0) << "controller 120 silences at once";
    set(slot(3, "BlockedBy"), 60.0f);
    // "BlockedBy" holds a note number. Note 60 starts one frame before note 62, so it is already
    // sounding when slot 3 is asked to start.
    play({noteOn(0, 60), noteOn(1, 62)});
    EXPECT_EQ(soundingVoices(), 1);
    play({AudioTest::midiEvent(0, 0xB0, 120, 0)});
    set(slot(3, "BlockedBy"), 0.0f);
    set(slot(2, "Solo"), 1.0f);
    play({noteOn(0, 60), noteOn(0, 61), noteOn(0, 62)});
    ASSERT_EQ(soundingVoices(), 1);
    // Slot indexes count from 0, so index 1 is slot 2.
    EXPECT_EQ(fSampler->getVoices()[0].fSlotIndex, 1) << "only the solo slot";
    set(slot(2, "Mute"), 1.0f);
    play({AudioTest::midiEvent(0, 0xB0, 120, 0)});
    // Slot 2 is solo and muted at once, and mute wins.
    play({noteOn(0, 61)});
    EXPECT_EQ(soundingVoices(), 0) << "a muted slot does not start";
}

TEST_F(BasicSampler, NoteOffGateAndEveryVoiceBusy)
{
    build("", 1, 2);
    give(1, rampBuffer(40000, 1));
    set(slot(1, "GateOnNoteOff"), 1.0f);
    // The same note twice takes a second voice; it does not restart the first one.
    play({noteOn(0, 60), noteOn(5, 60)});
    EXPECT_EQ(soundingVoices(), 2);
    play({noteOn(0, 60)});
    // A batch count of 1 shows that voice 0 was started anew in this batch.
    EXPECT_EQ(fSampler->getVoices()[0].fBatches, 1) << "every voice busy: voice 0 restarts";
    play({AudioTest::midiEvent(0, 0x90, 60, 0)});  // velocity 0 is a note off
    // The note off fades the voice instead of cutting it, and it reacts at all only because
    // "GateOnNoteOff" is set.
    EXPECT_TRUE(fSampler->getVoices()[0].fFadeOutOn);
    EXPECT_FALSE(fSampler->getVoices()[1].fFadeOutOn) << "only the first sounding voice of the note";
    // The 10 ms fade ends the voice.
    for (int k = 0; k < 8; ++k)
        batch(fOut);
    // 10 ms are 441 frames, and the 8 batches cover 512.
    EXPECT_FALSE(fSampler->getVoices()[0].isSounding());

    // With no voices there is none to restart either, so the rule for a full set must not touch
    // voice 0.
    cSamplerRig empty;
    empty.build("", 1, 0);
    empty.give(1, rampBuffer(100, 1));
    empty.play({noteOn(0, 60)});
    EXPECT_TRUE(empty.fOut.isSilent()) << "no voices: nothing starts";
}

TEST_F(BasicSampler, LoopAndPingPong)
{
    build("", 1);
    // Each frame has its own value, 0.001 * (k + 1), so an output sample tells which frame was
    // read.
    std::vector<float> ramp(1000);
    for (size_t k = 0; k < ramp.size(); ++k)
        ramp[k] = 0.001f * static_cast<float>(k + 1);
    const auto buffer = Block::cSampleSourceBuffer::create({ramp});
    give(1, buffer);
    set("S_Slot1_SampleLoopPos", 500.0f);
    set(slot(1, "SampleFadeLoopMs"), 0.0f);
    set(slot(1, "PlayMode"), 2.0f);
    std::vector<float> played;
    play({noteOn(0, 60)});
    // The batch rendered by play is collected first and the next one rendered after it. 30 batches
    // give 1920 samples, enough for both turns at 1000 and 1500.
    for (int b = 0; b < 30; ++b)
    {
        for (int k = 0; k < 64; ++k)
            played.push_back(fOut.fChannels[0][k]);
        batch(fOut);
    }
    EXPECT_NEAR(played[999], ramp[999], 1e-5f);
    // The loop runs from frame 500 to the end at 999, so it is 500 frames long and comes round
    // again at output 1500.
    EXPECT_NEAR(played[1000], ramp[500], 1e-5f) << "the loop restarts at its start";
    EXPECT_NEAR(played[1499], ramp[999], 1e-5f);
    EXPECT_NEAR(played[1500], ramp[500], 1e-5f);

    // Silences the looping voice, whose sound would otherwise mix into the second recording.
    play({AudioTest::midiEvent(0, 0xB0, 120, 0)});
    set(slot(1, "PlayMode"), 3.0f);
    played.clear();
    play({noteOn(0, 60)});
    for (int b = 0; b < 30; ++b)
    {
        for (int k = 0; k < 64; ++k)
            played.push_back(fOut.fChannels[0][k]);
        batch(fOut);
    }
    // The turning frames are played twice: output 999 and 1000 both read frame 999, and 1499 and
    // 1500 both read frame 500, with the sign changed in between.
    EXPECT_NEAR(played[1000], -ramp[999], 1e-5f) << "backwards with negated gain";
    EXPECT_NEAR(played[1499], -ramp[500], 1e-5f);
    EXPECT_NEAR(played[1500], ramp[500], 1e-5f) << "then forwards again";
}

TEST_F(BasicSampler, VelocityLayersRemapNotes)
{
    build("multivelo", 3);
    const auto buffer = rampBuffer(40000, 1);
    // From loudest to quietest, so the expected slot goes up as the velocity goes down.
    const float lufs[] = {-3.0f, -20.0f, -40.0f};
    for (int k = 1; k <= 3; ++k)
    {
        give(k, buffer);
        set(slot(k, "NoteNumber"), static_cast<float>(99 + k));
        set(slot(k, "LUFS"), lufs[k - 1]);
    }
    set("S_MultiVeloEnable", 1.0f);
    struct cCase
    {
        uint8_t fVelocity;
        int32_t fSlot;
    };
    for (const cCase& c : {cCase{127, 0}, cCase{40, 1}, cCase{5, 2}})
    {
        // Frees the voice of the case before, so voice 0 is the one just started.
        play({AudioTest::midiEvent(0, 0xB0, 120, 0)});
        // No slot has note 0 itself, so any voice must come from the layer choice by velocity.
        play({noteOn(0, 0, c.fVelocity)});  // the layer group of key 0
        ASSERT_EQ(soundingVoices(), 1) << int(c.fVelocity);
        EXPECT_EQ(fSampler->getVoices()[0].fSlotIndex, c.fSlot) << int(c.fVelocity);
        // The voice keeps the note of the chosen slot, 100 to 102, and not the 0 that was played.
        EXPECT_EQ(fSampler->getVoices()[0].fNote, 100 + c.fSlot);
    }
}

TEST_F(BasicSampler, TriggerFeedbackCountsNotes)
{
    build("trigfeedback", 1);
    give(1, rampBuffer(4000, 1));
    for (int k = 0; k < 3; ++k)
        play({noteOn(0, 60)});
    // The whole part is the number of notes, so three notes read 3.999.
    EXPECT_FLOAT_EQ(get(slot(1, "TriggedFeedback")), 3.999f);
}

TEST_F(BasicSampler, SampleSourcesAreAcknowledgedAndForgedListsStayHarmless)
{
    build("", 1);
    // The first refresh counts as a change, even for the empty list; the same list again does not.
    play({noteOn(0, 60)});
    EXPECT_EQ(get(slot(1, "SampleSourcePtrCount")), 1.0f);
    EXPECT_TRUE(fOut.isSilent()) << "no sample: no voice";
    // The count rises only when the list changes, so it stays at 1 for a second note.
    play({noteOn(0, 60)});
    EXPECT_EQ(get(slot(1, "SampleSourcePtrCount")), 1.0f);

    give(1, rampBuffer(40000, 1));
    EXPECT_EQ(get(slot(1, "SampleSourcePtrCount")), 2.0f) << "a new list is taken at once";
    play({noteOn(0, 60)});
    EXPECT_EQ(soundingVoices(), 1);
    // A new buffer counts as a change even when its contents are the same as before.
    give(1, rampBuffer(40000, 1));
    EXPECT_EQ(get(slot(1, "SampleSourcePtrCount")), 3.0f);
    EXPECT_EQ(soundingVoices(), 0) << "a new sample stops the slot's voices";

    float local[256] = {};
    const uint64_t address = reinterpret_cast<uint64_t>(&local[0]);
    // The list has the form of a start and an end address and points to a real array, but no
    // published buffer stands behind it. It is still counted as received, while its samples are
    // not played.
    writeList("S_Slot1", {address, address + sizeof(local)});
    EXPECT_EQ(get(slot(1, "SampleSourcePtrCount")), 4.0f);
    play({noteOn(0, 60)});
    EXPECT_EQ(soundingVoices(), 0) << "raw addresses name no live buffer";
    EXPECT_TRUE(fOut.isSilent());
}

TEST_F(BasicSampler, MultiOutputPortsRenderOncePerBatch)
{
    build("multiout", 2);
    give(1, rampBuffer(40000, 1));
    give(2, rampBuffer(40000, 1));
    connect("S.o00", "out");
    connect("S.o01", "outB");
    // The graph was prepared before these two connections existed, so it is prepared and the drive
    // list rebuilt once more.
    fRoot->prepare(44100.0f);
    fContext.fDriveManager->rebuildDriveList();
    // Note 61 belongs to slot 2, whose port is o01; "out" is connected to o00 of slot 1.
    play({noteOn(3, 61)});
    // Pulled twice in this batch (both ports), the voice has still rendered once.
    EXPECT_EQ(fSampler->getVoices()[0].fBatches, 1);
    EXPECT_TRUE(fOut.isSilent()) << "port o00 has no sounding voice";
    cAudioBatchBuffer second(2);
    // batch has already moved fStamp on by 64, so this asks for the batch just rendered. With
    // fStamp itself the voice would go on to the next one.
    AudioTest::pullPort(fRoot, "outB", second, fStamp - 64);
    EXPECT_EQ(second.fGain, 1.0f);
    EXPECT_EQ(second.fChannels[0][2], 0.0f);
    // The note was placed at frame 3, which is the first frame with sound.
    EXPECT_NE(second.fChannels[0][3], 0.0f);
    EXPECT_EQ(fSampler->getVoices()[0].fBatches, 1);
}

TEST_F(BasicSampler, EnvelopeTablesFromTheStageParameters)
{
    build("", 1);
    give(1, rampBuffer(4000, 1));
    set(slot(1, "AmpEnvEnable"), 1.0f);
    set(slot(1, "AmpEnvTransient"), 0.75f);
    Block::cBasicSamplerSlot& state = fSampler->getSlot(0);
    // Builds the tables directly, without a note, so they can be read before any voice uses them.
    state.refresh(false);
    ASSERT_TRUE(state.fAmpEnvOn);
    EXPECT_EQ(state.fAmpEnv.fCount, 5);
    EXPECT_EQ(state.fAmpEnv.fLoopStart, 4);
    const float levels[5] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(state.fAmpEnv.fLevels[k], levels[k]) << k;
    EXPECT_EQ(state.fAmpEnv.fRates[0], 100.0f) << "an attack of 0 s advances at once";
    // A rate is the level's progress per frame, so its inverse is the length of the stage: 15 *
    // 44100 = 661500 frames. The tolerance of 10 frames covers the rounding of the float.
    for (int k = 1; k < 4; ++k)
        EXPECT_NEAR(1.0f / state.fAmpEnv.fRates[k], 15.0f * 44100.0f, 10.0f) << "15 s stages";
    ASSERT_TRUE(state.fTransientOn);
    EXPECT_FLOAT_EQ(state.fTransient.fLevels[0], 2.08f);
    set(slot(1, "AmpEnvTransient"), 0.5f);
    state.refresh(false);
    // 0.5 is the neutral setting and switches the transient off.
    EXPECT_FALSE(state.fTransientOn);

    // Played, the attack is over at once and the voice sounds at its velocity gain.
    play({noteOn(0, 60)});
    // Velocity 127 gives gain 1, so frame 10 must equal the sample itself.
    EXPECT_NEAR(fOut.fChannels[0][10], rampBuffer(4000, 1)->getChannel(0)[10], 1e-4f);
}

TEST_F(BasicSampler, EqMatchWithShortOrEmptyFingerprintsStaysFinite)
{
    build("multivelo,fpsize,16", 3);
    const auto buffer = rampBuffer(40000, 1);
    // Slot 2 is the loudest layer, so the slot played is not the top one.
    const float lufs[3] = {-10.0f, -3.0f, -30.0f};
    for (int k = 1; k <= 3; ++k)
    {
        give(k, buffer);
        set(slot(k, "LUFS"), lufs[k - 1]);
        set(slot(k, "NoteNumber"), k == 1 ? 60.0f : 120.0f);
    }
    // Slot 1 (the one played): 4 zeros of 16; slot 2: 16 zeros; slot 3: nothing at all.
    const std::vector<float> shortPrint(4, 0.0f), zeros(16, 0.0f);
    // The last argument is a length in bytes: 4 floats are 16 bytes, and the 16 floats of the next
    // line are 64.
    fContext.fModel->setString(id(slot(1, "Fingerprint")), shortPrint.data(), 16);
    fContext.fModel->setString(id(slot(2, "Fingerprint")), zeros.data(), 64);
    set("S_EQMatchEnable", 1.0f);
    play({noteOn(0, 60, 64)});
    ASSERT_EQ(soundingVoices(), 1);
    EXPECT_TRUE(fSampler->getVoices()[0].fEqMatchOn);
    // Dividing by a magnitude of 0 would give infinity or NaN, which a filter then carries along,
    // so several batches are checked. After the loop fOut holds the fifth batch, which begins at
    // sample frame 256.
    for (int b = 0; b < 4; ++b)
    {
        for (int k = 0; k < 64; ++k)
            ASSERT_TRUE(std::isfinite(fOut.fChannels[0][k]) && std::isfinite(fOut.fChannels[1][k])) << b << " " << k;
        batch(fOut);
    }
    // Bands without data, or with magnitudes of 0, are not filtered: the output is the plain sample.
    EXPECT_NEAR(fOut.fChannels[0][0], buffer->getChannel(0)[256] * (64.0f / 127.0f) * (64.0f / 127.0f), 1e-4f);

    // Without "multivelo" there is no layer table, and EQ match stays off.
    cSamplerRig plain;
    plain.build("fpsize,16", 1);
    plain.set("S_EQMatchEnable", 1.0f);
    // The switch in the model is on, but the setting in effect needs the layer table as well.
    EXPECT_FALSE(plain.fSampler->getSettings().fEqMatchActive);
}

TEST_F(BasicSampler, VoiceReadsToItsEndForwardReversedAndWithPitch)
{
    build("", 1);
    std::vector<float> ramp(200);
    for (size_t k = 0; k < ramp.size(); ++k)
        ramp[k] = 0.01f * static_cast<float>(k + 1);
    give(1, Block::cSampleSourceBuffer::create({ramp}));
    set("S_Slot1_SampleFadeOut", 0.0f);
    // Collects the batch already in fOut before rendering the next, so a recording begins with the
    // one from play. A silent batch counts as zeros, which keeps the sample positions right after
    // the voice has ended.
    const auto render = [this](int iBatches) {
        std::vector<float> played;
        for (int b = 0; b < iBatches; ++b)
        {
            for (int k = 0; k < 64; ++k)
                played.push_back(fOut.isSilent() ? 0.0f : fOut.fChannels[0][k]);
            fSampler->activate(0, static_cast<uint32_t>(fStamp));
            batch(fOut);
        }
        return played;
    };
    // Pitch exactly 1: no interpolation, to the last frame.
    play({noteOn(0, 60)});
    std::vector<float> played = render(5);
    // Five batches give 320 samples, so the end of the 200-frame sample and the silence after it
    // are both in view.
    EXPECT_EQ(played[199], ramp[199]);
    EXPECT_EQ(played[200], 0.0f);

    // Reverse starts at frames - 4 and stops below 0.
    set(slot(1, "PlayMode"), 1.0f);
    play({noteOn(0, 60)});
    played = render(5);
    // 200 - 4 = 196 is the first frame read; down to frame 0 this makes 197 samples, so index 197
    // is silent.
    EXPECT_EQ(played[0], ramp[196]);
    EXPECT_EQ(played[196], ramp[0]);
    EXPECT_EQ(played[197], 0.0f);

    // Another pitch interpolates and stops three frames before the end: about 197 / 1.0595 outputs.
    set(slot(1, "PlayMode"), 0.0f);
    set(slot(1, "Pitch"), 1.0f);  // the top of the scale: one semitone up
    play({noteOn(0, 60)});
    played = render(5);
    // The ramp has no zero in it, so counting the samples that are not 0 counts the frames the
    // voice sounded: 197 / 1.0595 is about 186.
    const auto sounding = std::count_if(played.begin(), played.end(), [](float iValue) { return iValue != 0.0f; });
    EXPECT_NEAR(static_cast<double>(sounding), 197.0 / std::pow(2.0, 1.0 / 12.0), 2.0);

    // A loop start moved while a voice loops keeps every read inside the sample (the sanitizer build
    // watches): the voice keeps its loop length.
    set(slot(1, "Pitch"), 0.5f);
    set(slot(1, "PlayMode"), 2.0f);
    set("S_Slot1_SampleLoopPos", 20.0f);
    play({noteOn(0, 60)});
    render(4);
    set("S_Slot1_SampleLoopPos", 190.0f);
    // The loop from 20 to 199 is 180 frames long. Taken from the new start at 190 it would reach
    // frame 370 of a 200-frame sample, so the reads must be kept inside.
    played = render(10);
    for (float value : played)
        ASSERT_LE(std::fabs(value), ramp[199] * 1.01f);
}
