// The transient-trigger block driven through the block framework: latencies, one note per hit at
// the hit's time in the delayed audio, hold, floor, enable, velocity mapping, silence, the observed
// objects and the drive registration.

#include "TrigTestRig.h"

#include "platform/audio/DriveManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using TrigTest::cTrigRig;

namespace
{
    size_t argMaxAbs(const std::vector<float>& iSamples)
    {
        // The strict comparison keeps the first of equal peaks. An empty or all-zero signal gives
        // 0, which looks the same as a peak at frame 0.
        size_t best = 0;
        for (size_t i = 0; i < iSamples.size(); ++i)
            if (std::fabs(iSamples[i]) > std::fabs(iSamples[best]))
                best = i;
        return best;
    }
}

TEST(TransientTrigBlock, FactoryMakesTheBlockAndItIsDriven)
{
    cTrigRig rig;
    ASSERT_TRUE(rig.fBlock);
    EXPECT_EQ(rig.fBlock->getType(), "cTransientTrig");
    // The first block on a fresh drive manager gets 80001 and the next one 80002, and creating the
    // block is enough to enter it there.
    EXPECT_EQ(rig.trig().getDriveId(), 80001);
    EXPECT_EQ(rig.fContext.fDriveManager->getNumEntries(), 1u);
    const std::shared_ptr<Block::iPortManager> ports = rig.fBlock->getPortManager();
    // Input ports count from 0 and output ports from 1000, with the MIDI output ahead of the audio
    // output.
    EXPECT_EQ(ports->findPort("in"), 0u);
    EXPECT_EQ(ports->findPort("out"), 1001u);
    EXPECT_EQ(ports->findPort("outMidi"), 1000u);
}

TEST(TransientTrigBlock, DestructionLeavesTheDriveManager)
{
    AudioTest::cGraphContext context;
    Block::registerAnalysisBlockTypes();
    std::shared_ptr<Block::iBlock> first;
    std::shared_ptr<Block::iBlock> second;
    Block::makeBlockFactory()->createBlock(first, context.args("A", "cTransientTrig", "wsize,16", "A_"));
    Block::makeBlockFactory()->createBlock(second, context.args("B", "cTransientTrig", "wsize,16", "B_"));
    EXPECT_EQ(dynamic_cast<Block::cTransientTrigBlock&>(*second).getDriveId(), 80002);
    EXPECT_EQ(context.fDriveManager->getNumEntries(), 2u);
    // Destroying a block must take out its own entry and leave the other one in place.
    first.reset();
    EXPECT_EQ(context.fDriveManager->getNumEntries(), 1u);
    // The drive list is rebuilt while the second block still exists and that block is destroyed
    // afterwards. The final driveAll must not reach it through the list built here.
    context.fDriveManager->rebuildDriveList();
    second.reset();
    EXPECT_EQ(context.fDriveManager->getNumEntries(), 0u);
    context.fDriveManager->driveAll(0);
}

TEST(TransientTrigBlock, LatenciesFollowTheSampleRate)
{
    struct cCase
    {
        float fRate;
        int fMin;
        int fMax;
    };
    // Latencies count batches of 64 frames. The minimum is one analysis frame: 2048 / 64 = 32 at
    // 44.1 kHz. The maximum is 0.1 s rounded up: 44100 x 0.1 / 64 = 68.9 gives 69, and 34.5 at
    // 22.05 kHz gives 35.
    const cCase cases[] = {{22050.0f, 16, 35}, {44100.0f, 32, 69}, {48000.0f, 32, 75}, {96000.0f, 64, 150}};
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.prepare(c.fRate);
        rig.render(1);
        EXPECT_EQ(rig.trig().getMinLatency(), c.fMin) << c.fRate;
        EXPECT_EQ(rig.trig().getMaxLatency(), c.fMax) << c.fRate;
        // The default Latency of -0.1 (100 ms in whole batches) is the maximum.
        EXPECT_EQ(rig.trig().getAudioLatency(), c.fMax) << c.fRate;
        EXPECT_EQ(rig.trig().getMidiLatency(), c.fMax) << c.fRate;
    }
    // A latency shorter than one analysis frame is raised to it.
    cTrigRig rig;
    rig.set("Latency", 0.01f);
    rig.prepare(44100.0f);
    rig.render(1);
    // 44100 / 64 = 689.0625 batches pass per second. The 0.01 s asked for is about 7 batches, less
    // than the 32 needed, so the object is rewritten to 32 batches in seconds with a minus sign,
    // about -0.0464.
    EXPECT_NEAR(rig.get("Latency"), -32.0f / 689.0625f, 1e-6f);
    EXPECT_EQ(rig.trig().getAudioLatency(), 32);
    EXPECT_EQ(rig.trig().getMidiLatency(), 32);
}

// One impulse at frame 10000: one note-on after 69 batches, the impulse at the same time in the
// delayed audio, one note-off note-length batches later.
TEST(TransientTrigBlock, OneImpulseGivesOneNote)
{
    cTrigRig rig;
    rig.addImpulse(10000);
    rig.prepare(44100.0f);
    rig.render(400);
    const std::vector<TrigTest::cNote> on = rig.notesOn();
    const std::vector<TrigTest::cNote> off = rig.notesOff();
    ASSERT_EQ(on.size(), 1u);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(on[0].fNote, 38);
    EXPECT_GE(on[0].fVelocity, 1);
    // 69 batches of 64 frames are 4416 frames, so the input frame 10000 comes out at 14416. The
    // tolerance is one batch.
    EXPECT_NEAR(static_cast<double>(on[0].fTime), 14416.0, 64.0);
    const size_t impulse = argMaxAbs(rig.fOutput[0]);
    EXPECT_NEAR(static_cast<double>(impulse), 14416.0, 64.0);
    EXPECT_NEAR(static_cast<double>(on[0].fTime), static_cast<double>(impulse), 64.0);
    EXPECT_EQ(rig.fOutput[1][impulse], rig.fOutput[0][impulse]);
    EXPECT_EQ(off[0].fNote, 38);
    EXPECT_EQ(off[0].fVelocity, 1);
    // The note-off follows at an exact multiple of the batch size, so it keeps the note-on's
    // offset within its batch.
    EXPECT_EQ(off[0].fTime - on[0].fTime, static_cast<int64_t>(rig.trig().getNoteLength()) * 64);
    // At 44.1 kHz the note may last at most 2205 frames, which allows up to 34 whole batches.
    EXPECT_LE(rig.trig().getNoteLength() * 64, 0.05 * 44100);
    EXPECT_NEAR(rig.get("GuiFeedback"), on[0].fVelocity / 127.0f, 1e-6f);
    // The feedback time is the frame of the hit in the input, without the latency that is added to
    // the note.
    EXPECT_EQ(rig.get("GuiFeedbackTimeStamp"), 10000.0f);
    // Event offsets count from the start of their batch, so they must stay in 0..63.
    for (const int32_t offset : rig.fSink->fOffsets)
    {
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 64);
    }
}

TEST(TransientTrigBlock, HitsWithinTheHoldTimeGiveOneNote)
{
    struct cCase
    {
        double fGapSeconds;
        size_t fNotes;
    };
    // The gaps are 441, 661, 6615 and 13230 frames. The hold time therefore lies somewhere between
    // 15 and 150 ms, and the cases do not narrow it further.
    const cCase cases[] = {{0.01, 1}, {0.015, 1}, {0.15, 2}, {0.3, 2}};
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.addHit(8000, 0.8f);
        rig.addHit(8000 + static_cast<int64_t>(c.fGapSeconds * 44100.0), 0.8f);
        rig.prepare(44100.0f);
        rig.renderSeconds(0.8);
        EXPECT_EQ(rig.notesOn().size(), c.fNotes) << c.fGapSeconds;
    }
}

// The floor is 10^((Floor - 1) x 50 / 20): 0.1 by default, 0.01 with Floor 0.2.
TEST(TransientTrigBlock, LevelsAtTheFloorNeverTrigger)
{
    struct cCase
    {
        float fFloor;
        float fAmplitude;
        size_t fNotes;
    };
    // Amplitude 0.05 lies between the two floors: it is ignored at 0.1 and plays at 0.01. The
    // other two rows check a hit well above the higher floor and one below the lower floor.
    const cCase cases[] = {{0.6f, 0.05f, 0}, {0.6f, 0.8f, 1}, {0.2f, 0.05f, 1}, {0.2f, 0.005f, 0}};
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.set("Floor", c.fFloor);
        rig.addHit(6000, c.fAmplitude);
        rig.prepare(44100.0f);
        rig.renderSeconds(0.4);
        EXPECT_EQ(rig.notesOn().size(), c.fNotes) << c.fFloor << " " << c.fAmplitude;
    }
}

TEST(TransientTrigBlock, DisabledPassesTheInputUndelayed)
{
    cTrigRig rig;
    rig.set("Enable", 0.0f);
    rig.addImpulse(10000, 0.75f);
    rig.prepare(44100.0f);
    rig.render(300);
    EXPECT_TRUE(rig.notesOn().empty());
    EXPECT_EQ(argMaxAbs(rig.fOutput[0]), 10000u);
    // The impulse keeps both its frame and its exact value, so a disabled block neither delays nor
    // scales the audio.
    EXPECT_EQ(rig.fOutput[0][10000], 0.75f);
}

// A hit whose level rises slowly crosses the gate in one batch and the trigger in the next: the
// note goes back to the crossing.
TEST(TransientTrigBlock, OnsetInAnEarlierBatchMovesTheNoteThere)
{
    cTrigRig rig;
    // The onset is at frame 58 of batch 150, which leaves only six frames of the rising signal in
    // that batch before the next one starts.
    const int64_t onset = 64 * 150 + 58;
    std::vector<float> signal(static_cast<size_t>(onset + 20000), 0.0f);
    // The level climbs linearly over 300 frames, almost five batches, while a 2 kHz tone decays
    // with a time constant of 2000 frames.
    for (int64_t t = 0; t < 20000; ++t)
        signal[static_cast<size_t>(onset + t)] = static_cast<float>(std::min(t / 300.0, 1.0) * std::exp(-t / 2000.0) *
                                                                    std::sin(2.0 * TrigTest::kPi * 2000.0 * t / 44100.0));
    rig.fSource->fSignal = {signal, signal};
    rig.prepare(44100.0f);
    rig.renderSeconds(0.6);
    const std::vector<TrigTest::cNote> on = rig.notesOn();
    ASSERT_EQ(on.size(), 1u);
    // The note must come at the delayed onset, 4416 frames later, or at most 8 frames after it,
    // and not before it.
    EXPECT_GE(on[0].fTime, onset + 69 * 64);
    EXPECT_LE(on[0].fTime, onset + 69 * 64 + 8);
}

TEST(TransientTrigBlock, OutputVelocityMapping)
{
    struct cCase
    {
        float fLow;
        float fHigh;
        float fResponse;
        int fVelocity;
    };
    // A full-scale impulse has the raw velocity 126 (127 c / c in single precision falls just
    // short of 127), x = 125 / 126 for the mapping: 1 + trunc(126 (y (high - low) + low)), kept
    // within 1..127.
    const cCase cases[] = {{0.0f, 1.0f, 0.5f, 126}, {0.0f, 0.5f, 0.5f, 63},  {0.0f, 0.5f, 0.2f, 62},
                           {2.0f, 3.0f, 0.5f, 127}, {0.0f, -1.0f, 0.5f, 1}, {0.0f, 0.0f, 0.5f, 1}};
    // For the range 0 to 0.5 at the middle response the formula gives 1 + trunc(62.5) = 63, and
    // the response 0.2 bends the curve slightly down to 62. The range 2 to 3 overshoots to about
    // 378 and is held at 127; 0 to -1 falls to about -124 and is held at 1.
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.set("NoteVelLo", c.fLow);
        rig.set("NoteVelHi", c.fHigh);
        rig.set("NoteVelResponse", c.fResponse);
        rig.addImpulse(6000);
        rig.prepare(44100.0f);
        rig.render(250);
        const std::vector<TrigTest::cNote> on = rig.notesOn();
        ASSERT_EQ(on.size(), 1u) << c.fLow << " " << c.fHigh;
        EXPECT_EQ(on[0].fVelocity, c.fVelocity) << c.fLow << " " << c.fHigh << " " << c.fResponse;
    }
}

TEST(TransientTrigBlock, SplitVelocityPlaysTheSecondaryNoteForHardHits)
{
    struct cCase
    {
        float fAmplitude;
        int fNote;
    };
    // A full-scale impulse lies above the crossing of 0.8 and plays the secondary note 40. The
    // weak one, just above the default floor of 0.1, plays the primary note 38.
    const cCase cases[] = {{1.0f, 40}, {0.12f, 38}};
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.set("SplitVelocityTrigEnable", 1.0f);
        rig.set("SecondaryTrigNote", 40.0f);
        rig.set("SplitVelocityTrigCrossing", 0.8f);
        rig.addImpulse(6000, c.fAmplitude);
        rig.prepare(44100.0f);
        rig.render(250);
        const std::vector<TrigTest::cNote> on = rig.notesOn();
        ASSERT_EQ(on.size(), 1u) << c.fAmplitude;
        EXPECT_EQ(on[0].fNote, c.fNote) << c.fAmplitude;
        ASSERT_EQ(rig.notesOff().size(), 1u);
        // The note-off has to name the note that was started; otherwise the secondary note would
        // go on sounding.
        EXPECT_EQ(rig.notesOff()[0].fNote, c.fNote);
    }
}

// After the input falls silent the block runs on for audio latency + note length + 1 batches, so
// the delayed hit still plays, then stops with silent outputs until sound comes back.
TEST(TransientTrigBlock, SilenceStopsTheBlockAfterTheLinesEmpty)
{
    cTrigRig rig;
    rig.addImpulse(3000);
    // The source turns silent at frame 3840, after the impulse at 3000 but before its delayed copy
    // appears at about 7416.
    rig.fSource->fSilentFrom = 64 * 60;
    rig.prepare(44100.0f);
    // 300 batches are more than enough: 60 with sound, 69 of latency, at most 34 of note length
    // and 1 more make 164.
    rig.render(300);
    EXPECT_EQ(rig.notesOn().size(), 1u);
    EXPECT_EQ(rig.notesOff().size(), 1u);
    EXPECT_TRUE(rig.trig().isStopped());
    EXPECT_EQ(rig.fGains.back(), 0.0f);
    // A stopped block must leave its tick alone, so ten more batches may not change it.
    const float ticks = rig.get("NonSilenceTick");
    rig.render(10);
    EXPECT_EQ(rig.get("NonSilenceTick"), ticks);

    rig.fSource->fSilentFrom = -1;
    // The source needs both the end of its silence and a wake at the current stamp. The new
    // impulse follows 640 frames, or ten batches, later.
    rig.fSource->wake(static_cast<uint32_t>(rig.fStamp));
    rig.addImpulse(rig.fStamp + 640);
    rig.render(200);
    EXPECT_FALSE(rig.trig().isStopped());
    // The notes are counted from the start of the rig, so the second hit brings the total to 2.
    EXPECT_EQ(rig.notesOn().size(), 2u);
}

TEST(TransientTrigBlock, ObservedObjects)
{
    struct cCase
    {
        const char* fObject;
        float fValue;
        const char* fResult;
        float fExpected;
    };
    // The input gain covers 18 dB either way around the middle: 10^(18 / 20) = 7.943 at 1 and its
    // inverse at 0. The balance lowers one side at a time: at 0.25 the audio gain is 2 x 0.25 =
    // 0.5 and the other stays at 1, and at 0.75 the roles are swapped.
    const cCase cases[] = {
        {"SteerSigLevel", 1.0f, "InternalInputGain", 7.943282f},
        {"SteerSigLevel", 0.0f, "InternalInputGain", 0.1258925f},
        {"SteerSigLevel", 0.5f, "InternalInputGain", 1.0f},
        {"midiVsAudioBalance", 0.25f, "outAudioGain", 0.5f},
        {"midiVsAudioBalance", 0.25f, "SrcOutGain", 1.0f},
        {"midiVsAudioBalance", 0.75f, "outAudioGain", 1.0f},
        {"midiVsAudioBalance", 0.75f, "SrcOutGain", 0.5f},
        {"AudioPeakVizTimeDivide", 1.0f, "AudioPeakBufMsPP", 1000.0f / 60.0f},
        {"AudioPeakVizTimeDivide", 0.5f, "AudioPeakBufMsPP", 10.0f},
    };
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.prepare(44100.0f);
        rig.render(2);
        rig.set(c.fObject, c.fValue);
        // A derived object is read only after another batch has run with the changed value.
        rig.render(1);
        EXPECT_NEAR(rig.get(c.fResult), c.fExpected, 1e-4f) << c.fObject << " " << c.fValue;
    }
}

TEST(TransientTrigBlock, ConfigSetsChannelsAndDisplaySize)
{
    {
        cTrigRig rig("ch,1,wsize,32", 1);
        EXPECT_EQ(rig.trig().getChannels(), 1);
        EXPECT_EQ(rig.trig().getWindowSize(), 32);
        EXPECT_EQ(rig.array("AudioPeakBufL").size(), 32u);
        EXPECT_EQ(rig.get("AudioPeakBufL.Size"), 32.0f);
        rig.addImpulse(5000);
        rig.prepare(44100.0f);
        rig.render(200);
        EXPECT_EQ(rig.notesOn().size(), 1u);
    }
    {
        AudioTest::cGraphContext context;
        // The channel count has to be in the model before the block is created, because the
        // setting "ch,in" takes it from there.
        context.fModel->setFloat(Model::findOrCreateFloat(context.fModel, "NumInChannels", 0.0f, false), 1.0f);
        Block::registerAnalysisBlockTypes();
        std::shared_ptr<Block::iBlock> block;
        Block::makeBlockFactory()->createBlock(block, context.args("B", "cTransientTrig", "ch,in,wsize,8", "B_"));
        auto& trig = dynamic_cast<Block::cTransientTrigBlock&>(*block);
        EXPECT_EQ(trig.getChannels(), 1);
        // With "ch,in" the count is not fixed at creation: the changed value is in force after the
        // next prepare.
        context.fModel->setFloat(context.fModel->find("NumInChannels"), 2.0f);
        block->prepare(48000.0f);
        EXPECT_EQ(trig.getChannels(), 2);
    }
}

// Display points show the peak, the strength and a marker of 1 + trigger peak for a played hit.
TEST(TransientTrigBlock, DisplayShowsTheHit)
{
    cTrigRig rig("ch,2,wsize,200");
    rig.addImpulse(5000, 0.5f);
    rig.prepare(44100.0f);
    rig.render(300);
    const std::vector<float> peaks = rig.array("AudioPeakBufL");
    const std::vector<float> markers = rig.array("AudioPeakBufTrig");
    ASSERT_EQ(markers.size(), 200u);
    // The marker is 1 plus the trigger peak, so a hit of 0.5 gives about 1.5. Values above 1 mark
    // a hit and 0 means none.
    const float marker = *std::max_element(markers.begin(), markers.end());
    EXPECT_GT(marker, 1.0f);
    EXPECT_LE(marker, 2.0f);
    // One hit may mark just one display point, however many batches its decay or its hold time
    // covers.
    EXPECT_EQ(std::count_if(markers.begin(), markers.end(), [](float iValue) { return iValue != 0.0f; }), 1);
    EXPECT_NEAR(*std::max_element(peaks.begin(), peaks.end()), 0.5f, 0.05f);
    EXPECT_NEAR(marker - 1.0f, *std::max_element(peaks.begin(), peaks.end()), 0.05f);
}
