// Options of the transient-trigger block: the attack/release detection, MIDI ahead of the audio,
// collapsing close notes, and the detection curves in the audio output.

#include "TrigTestRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using TrigTest::cTrigRig;

TEST(TransientTrigBlock, BothDetectionFunctionsFindAnImpulse)
{
    for (const float algorithm : {0.0f, 1.0f})
    {
        cTrigRig rig;
        rig.set("NewTrigAlgo", algorithm);
        rig.addImpulse(10000);
        rig.prepare(44100.0f);
        rig.render(300);
        const std::vector<TrigTest::cNote> on = rig.notesOn();
        ASSERT_EQ(on.size(), 1u) << algorithm;
        EXPECT_NEAR(static_cast<double>(on[0].fTime), 14416.0, 64.0) << algorithm;
    }
}

// TimeOffset x 24 ms moves the MIDI ahead of the audio, in whole batches: 1 gives 17 batches.
TEST(TransientTrigBlock, TimeOffsetSendsTheNoteEarlier)
{
    struct cCase
    {
        float fOffset;
        int fMidiLatency;
    };
    const cCase cases[] = {{0.0f, 69}, {1.0f, 52}, {2.0f, 36}, {10.0f, 32}};
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.set("TimeOffset", c.fOffset);
        rig.addImpulse(10000);
        rig.prepare(44100.0f);
        rig.render(300);
        EXPECT_EQ(rig.trig().getMidiLatency(), c.fMidiLatency) << c.fOffset;
        EXPECT_EQ(rig.trig().getAudioLatency(), 69) << c.fOffset;
        const std::vector<TrigTest::cNote> on = rig.notesOn();
        ASSERT_EQ(on.size(), 1u) << c.fOffset;
        EXPECT_NEAR(static_cast<double>(on[0].fTime), 10000.0 + c.fMidiLatency * 64.0, 64.0) << c.fOffset;
    }
}

// Two hits 15 ms apart: the 30 ms hold lets only the first trigger; with collapsing notes the hold
// is 10 ms, both trigger, and the one nearer the louder batch stays.
TEST(TransientTrigBlock, CollapsingKeepsTheNoteNearTheLoudestBatch)
{
    struct cCase
    {
        float fCollapse;
        float fFirst;
        float fSecond;
        int64_t fKeptHit;
    };
    const int64_t first = 10000;
    const int64_t second = first + 662;
    const cCase cases[] = {{0.0f, 0.4f, 0.9f, first}, {1.0f, 0.4f, 0.9f, second}, {1.0f, 0.9f, 0.4f, first}};
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.set("AllowCollapseNotes", c.fCollapse);
        rig.set("DisableEnvCurveDecaying", 1.0f);
        rig.addHit(first, c.fFirst);
        rig.addHit(second, c.fSecond);
        rig.prepare(44100.0f);
        rig.render(400);
        const std::vector<TrigTest::cNote> on = rig.notesOn();
        ASSERT_EQ(on.size(), 1u) << c.fCollapse << " " << c.fFirst;
        EXPECT_NEAR(static_cast<double>(on[0].fTime), static_cast<double>(c.fKeptHit + 69 * 64), 64.0)
            << c.fCollapse << " " << c.fFirst;
    }
}

// With two channels the output carries the detection curves: the left one never negative, the
// right one -1 where the gate opened. A mono block keeps its audio.
TEST(TransientTrigBlock, DetectionCurvesInTheOutput)
{
    cTrigRig stereo;
    stereo.set("storeTrigCurvesInOutput", 1.0f);
    stereo.addHit(10000, 0.8f);
    stereo.prepare(44100.0f);
    stereo.render(300);
    const std::vector<float>& left = stereo.fOutput[0];
    const std::vector<float>& right = stereo.fOutput[1];
    EXPECT_GE(*std::min_element(left.begin(), left.end()), 0.0f);
    EXPECT_GT(*std::max_element(left.begin(), left.end()), 0.5f);
    const auto crossing = std::find(right.begin(), right.end(), -1.0f);
    ASSERT_NE(crossing, right.end());
    EXPECT_NEAR(static_cast<double>(crossing - right.begin()), 10000.0 + 69 * 64, 8.0);

    cTrigRig mono("ch,1,wsize,64", 1);
    mono.set("storeTrigCurvesInOutput", 1.0f);
    mono.addHit(10000, 0.8f);
    mono.prepare(44100.0f);
    mono.render(300);
    for (int64_t t = 0; t < 2000; ++t)
        ASSERT_EQ(mono.fOutput[0][static_cast<size_t>(10000 + 69 * 64 + t)], mono.fSource->fSignal[0][static_cast<size_t>(10000 + t)]) << t;
}

// What leaves the block is valid MIDI for its batch whatever the scripts set: notes 0..127 and
// offsets inside the batch (a negative TrigSampleOffset moves the onset later, past the batch).
TEST(TransientTrigBlock, NotesAndOffsetsStayValid)
{
    struct cCase
    {
        float fNote;
        float fSampleOffset;
        int fExpectedNote;
    };
    const cCase cases[] = {{200.0f, 0.0f, 127}, {-5.0f, 0.0f, 0}, {38.0f, -2.0f, 38}, {38.0f, 3.0f, 38}};
    for (const cCase& c : cases)
    {
        cTrigRig rig;
        rig.set("DefaultTrigNote", c.fNote);
        rig.set("TrigSampleOffset", c.fSampleOffset);
        rig.addImpulse(10000 + 40);
        rig.prepare(44100.0f);
        rig.render(300);
        const std::vector<TrigTest::cNote> on = rig.notesOn();
        ASSERT_EQ(on.size(), 1u) << c.fNote << " " << c.fSampleOffset;
        EXPECT_EQ(on[0].fNote, c.fExpectedNote);
        // 3 ms earlier is 132 frames before the onset, in an earlier batch.
        if (c.fSampleOffset > 0.0f)
        {
            EXPECT_NEAR(static_cast<double>(on[0].fTime), 10040.0 + 69 * 64 - 132.0, 1.0);
        }
        for (const int32_t offset : rig.fSink->fOffsets)
        {
            EXPECT_GE(offset, 0);
            EXPECT_LT(offset, 64);
        }
    }
}
