// Fingerprint targets of the transient-trigger block: decisions against accept and reject targets,
// note mapping, targets set, cleared and restored through the Model, picking from the history and
// auto-learning.

#include "TrigTestRig.h"

#include "platform/audio/analysis/FingerprintDisplayArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using TrigTest::cTrigRig;

namespace
{
    constexpr double kLow = 400.0;
    constexpr double kMiddle = 1500.0;
    constexpr double kHigh = 6000.0;

    // Plays one hit, renders until its analysis is done and its note had the time to leave.
    void hit(cTrigRig& ioRig, double iHertz, float iAmplitude = 0.8f)
    {
        ioRig.addHit(ioRig.fStamp + 640, iAmplitude, iHertz, 0.01);
        ioRig.render(160);
    }

    // Learns the next hit as target 1 (accept or reject).
    void learnTarget(cTrigRig& ioRig, double iHertz, bool iReject, int iTarget = 1)
    {
        hit(ioRig, iHertz);
        const std::string n = std::to_string(iTarget);
        ioRig.set("FingerprintSetTarget" + n, 1.0f);
        ioRig.set("FingerprintEnableTarget" + n, 1.0f);
        ioRig.set("FingerprintRejectTarget" + n, iReject ? 1.0f : 0.0f);
        ioRig.render(2);
    }

    float lastMarker(const cTrigRig& iRig)
    {
        const std::vector<float> markers = iRig.array("AudioPeakBufTrig");
        const float index = iRig.get("AudioPeakBufTrig");
        // The newest non-zero marker counting back from the index.
        const int count = static_cast<int>(markers.size());
        for (int i = 0; i < count; ++i)
        {
            const float value = markers[static_cast<size_t>(((static_cast<int>(index) - i) % count + count) % count)];
            if (value != 0.0f)
                return value;
        }
        return 0.0f;
    }
}

// The kind a hit gets shows as the whole part of its marker: 1 played without a decision, 2 an
// accepted match, 3 a rejected match, 4 no match when only reject targets take part, 5 no match
// with an accept target. The three sounds lie in different octave bands.
TEST(FingerprintLearning, DecisionsAgainstTargets)
{
    struct cTarget
    {
        double fHertz;
        bool fReject;
        bool fEnabled;
    };
    struct cCase
    {
        const char* fWhat;
        std::vector<cTarget> fTargets;
        double fHit;
        bool fPlays;
        int fMarker;
    };
    const cCase cases[] = {
        {"no target", {}, kLow, true, 1},
        {"accept target, same sound", {{kLow, false, true}}, kLow, true, 2},
        {"accept target, other sound", {{kLow, false, true}}, kHigh, false, 5},
        {"accept target not enabled", {{kLow, false, false}}, kHigh, true, 1},
        {"reject target, same sound", {{kHigh, true, true}}, kHigh, false, 3},
        {"reject target, other sound", {{kHigh, true, true}}, kLow, true, 4},
        {"accept and reject, rejected sound", {{kLow, false, true}, {kHigh, true, true}}, kHigh, false, 3},
        {"accept and reject, accepted sound", {{kLow, false, true}, {kHigh, true, true}}, kLow, true, 2},
        {"accept and reject, third sound", {{kLow, false, true}, {kHigh, true, true}}, kMiddle, false, 5},
        {"two reject targets, third sound", {{kLow, true, true}, {kHigh, true, true}}, kMiddle, true, 4},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fWhat);
        cTrigRig rig("ch,2,wsize,300");
        rig.prepare(44100.0f);
        int number = 1;
        for (const cTarget& target : c.fTargets)
        {
            learnTarget(rig, target.fHertz, target.fReject, number);
            rig.set("FingerprintEnableTarget" + std::to_string(number), target.fEnabled ? 1.0f : 0.0f);
            ++number;
        }
        rig.render(2);
        const size_t before = rig.notesOn().size();
        hit(rig, c.fHit);
        EXPECT_EQ(rig.notesOn().size() - before, c.fPlays ? 1u : 0u);
        EXPECT_EQ(static_cast<int>(std::floor(lastMarker(rig))), c.fMarker);
        bool anyEnabled = false;
        bool sameSound = false;
        for (const cTarget& target : c.fTargets)
        {
            anyEnabled = anyEnabled || target.fEnabled;
            sameSound = sameSound || (target.fEnabled && target.fHertz == c.fHit);
        }
        if (anyEnabled)
            EXPECT_EQ(rig.get("FingerprintLastValue") > 0.6f, sameSound) << rig.get("FingerprintLastValue");
        else
            EXPECT_EQ(rig.get("FingerprintLastValue"), -100.0f);
    }
}

TEST(FingerprintLearning, MatchesCountAndMapTheNote)
{
    cTrigRig rig("ch,2,wsize,300");
    rig.prepare(44100.0f);
    learnTarget(rig, kLow, false, 2);
    rig.set("fp2_FingerprintTrigNote", 45.0f);
    rig.set("SplitVelocityTrigEnable", 1.0f);
    rig.set("SecondaryTrigNote", 50.0f);
    rig.set("SplitVelocityTrigCrossing", 0.0f);
    hit(rig, kLow);
    hit(rig, kLow);
    const std::vector<TrigTest::cNote> on = rig.notesOn();
    ASSERT_EQ(on.size(), 3u);
    // The mapped note is not replaced by the split note.
    EXPECT_EQ(on[1].fNote, 45);
    EXPECT_EQ(on[2].fNote, 45);
    EXPECT_EQ(rig.get("FingerprintTriggered2"), 2.0f);
    EXPECT_EQ(rig.get("FingerprintTriggered1"), -1.0f);

    rig.set("FingerprintEnableNoteMapping", 0.0f);
    hit(rig, kLow);
    EXPECT_EQ(rig.notesOn().back().fNote, 50);
}

TEST(FingerprintLearning, NoDecisionsWithoutARejectThreshold)
{
    cTrigRig rig("ch,2,wsize,300");
    rig.set("FingerprintReject", 0.0f);
    rig.prepare(44100.0f);
    learnTarget(rig, kLow, false);
    EXPECT_TRUE(rig.trig().getTarget(0).fValid);
    hit(rig, kHigh);
    EXPECT_EQ(rig.notesOn().size(), 2u);
    EXPECT_EQ(rig.get("FingerprintLastValue"), 0.0f);
    EXPECT_EQ(static_cast<int>(std::floor(lastMarker(rig))), 1);
}

TEST(FingerprintLearning, SetClearAndRestoreTargets)
{
    cTrigRig rig("ch,2,wsize,300");
    rig.prepare(44100.0f);
    // Setting without a fingerprint yet changes nothing but resets the request.
    rig.set("FingerprintSetTarget3", 1.0f);
    rig.render(2);
    EXPECT_FALSE(rig.trig().getTarget(2).fValid);
    EXPECT_EQ(rig.get("FingerprintSetTarget3"), 0.0f);

    learnTarget(rig, kLow, false, 3);
    rig.render(2);
    const cSpectralFingerprint learned = rig.trig().getTarget(2);
    ASSERT_TRUE(learned.fValid);
    EXPECT_EQ(rig.get("FingerprintIsValid3"), 1.0f);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rig.get("FingerprintVizTarget3_" + std::to_string(i)), learned.fValues[i]) << i;

    // Nine zeros and a touch of the index object leave the target valid.
    for (int i = 0; i < 9; ++i)
        rig.set("FingerprintVizTarget3_" + std::to_string(i), 0.0f);
    rig.set("FingerprintVizTarget3", rig.get("FingerprintVizTarget3") + 1.0f);
    rig.render(2);
    EXPECT_TRUE(rig.trig().getTarget(2).fValid);
    EXPECT_EQ(rig.get("FingerprintIsValid3"), 1.0f);

    rig.set("FingerprintClearTarget3", 1.0f);
    rig.render(2);
    EXPECT_FALSE(rig.trig().getTarget(2).fValid);
    EXPECT_EQ(rig.get("FingerprintIsValid3"), 0.0f);
    EXPECT_EQ(rig.get("FingerprintClearTarget3"), 0.0f);

    // Restoring the values through the Model makes the target again, as a saved state does.
    for (int i = 0; i < 9; ++i)
        rig.set("FingerprintVizTarget3_" + std::to_string(i), learned.fValues[i]);
    rig.set("FingerprintVizTarget3", rig.get("FingerprintVizTarget3") + 1.0f);
    rig.render(2);
    EXPECT_TRUE(rig.trig().getTarget(2).fValid);
    EXPECT_EQ(rig.get("FingerprintIsValid3"), 1.0f);
    EXPECT_EQ(cSpectralFingerprint::similarity(rig.trig().getTarget(2), learned), 1.0f);
    rig.set("FingerprintEnableTarget3", 1.0f);
    hit(rig, kHigh);
    EXPECT_EQ(static_cast<int>(std::floor(lastMarker(rig))), 5);
}

TEST(FingerprintLearning, ConfListsTheElementIds)
{
    cTrigRig rig("ch,2,wsize,16");
    const int conf = rig.id("FingerprintVizTarget1Conf");
    ASSERT_GE(conf, 0);
    std::vector<int32_t> ids;
    Model::readIntArray(rig.fContext.fModel, conf, ids);
    ASSERT_EQ(ids.size(), 11u);
    EXPECT_EQ(ids[0], -1);
    EXPECT_EQ(ids[1], rig.id("FingerprintVizTarget1.Size"));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(ids[static_cast<size_t>(2 + i)], rig.id("FingerprintVizTarget1_" + std::to_string(i)));
}

// A display point's stamp leads to the fingerprint of its hit; a point without a hit only resets
// the request.
TEST(FingerprintLearning, PickFromHistory)
{
    cTrigRig rig("ch,2,wsize,300");
    rig.prepare(44100.0f);
    learnTarget(rig, kLow, false);
    hit(rig, kHigh);
    const cSpectralFingerprint high = rig.trig().getLastFingerprint();
    const std::vector<float> markers = rig.array("AudioPeakBufTrig");
    // Markers 1 (the learned hit) and 5 (the rejected one); the history point of the marker in
    // element e (numbered from 0) is picked with the value e + 1.
    int first = -1;
    for (size_t e = 0; e < markers.size(); ++e)
        if (std::floor(markers[e]) == 1.0f)
            first = static_cast<int>(e);
    ASSERT_GE(first, 0);
    rig.set("SetLastFingerprintFromHistory", static_cast<float>(first + 1));
    rig.render(2);
    EXPECT_EQ(rig.get("SetLastFingerprintFromHistory"), -1.0f);
    EXPECT_NEAR(cSpectralFingerprint::similarity(rig.trig().getLastFingerprint(), rig.trig().getTarget(0)), 1.0f, 1e-6f);
    EXPECT_NEAR(rig.get("FingerprintLastValue"), 1.0f, 1e-6f);
    EXPECT_EQ(rig.get("FingerprintTriggered1"), 1.0f);

    // An empty point.
    const float lastValue = rig.get("FingerprintLastValue");
    rig.set("SetLastFingerprintFromHistory", static_cast<float>((first + 100) % 300 + 1));
    rig.render(2);
    EXPECT_EQ(rig.get("SetLastFingerprintFromHistory"), -1.0f);
    EXPECT_EQ(rig.get("FingerprintLastValue"), lastValue);
    EXPECT_LT(cSpectralFingerprint::similarity(rig.trig().getLastFingerprint(), high), 0.5f);
}

// Auto-learning: the gain from the display, then eight hits of which the loudest becomes target 1;
// no notes and no markers meanwhile.
TEST(FingerprintLearning, AutoLearning)
{
    cTrigRig rig("ch,2,wsize,32");
    rig.prepare(44100.0f);
    rig.render(10);
    rig.set("AutoLearnFingerprintAndGain", 1.0f);
    rig.render(1);
    EXPECT_TRUE(rig.trig().isLearning());
    // A hit while the first phase measures the displayed peaks: one full display, 32 points of 8 batches.
    rig.addHit(rig.fStamp + 640, 0.5f, kLow, 0.01);
    rig.render(8 * 32 + 1);
    const float quote = rig.get("AutoLearnFingerprintGainNormQuote");
    EXPECT_GT(quote, 1.0f);
    EXPECT_LT(quote, 3.0f);
    EXPECT_NEAR(rig.get("AutoLearnProgress"), 0.2f, 0.01f);

    const float amplitudes[8] = {0.3f, 0.5f, 0.9f, 0.4f, 0.6f, 0.2f, 0.7f, 0.45f};
    float loudest = 0.0f;
    for (int h = 0; h < 8; ++h)
    {
        EXPECT_FALSE(rig.trig().getTarget(0).fValid) << h;
        hit(rig, kLow, amplitudes[h]);
        loudest = std::max(loudest, rig.trig().getLastFingerprint().fEnergy);
        if (h == 6)
        {
            EXPECT_NEAR(rig.get("AutoLearnProgress"), 0.2f + 0.8f * 7.0f / 8.0f, 1e-5f);
            // No notes and no markers while learning.
            EXPECT_TRUE(rig.notesOn().empty());
            const std::vector<float> markers = rig.array("AudioPeakBufTrig");
            EXPECT_EQ(std::count_if(markers.begin(), markers.end(), [](float iValue) { return iValue != 0.0f; }), 0);
        }
    }
    rig.render(2);
    EXPECT_FALSE(rig.trig().isLearning());
    EXPECT_EQ(rig.get("AutoLearnFingerprintAndGain"), 0.0f);
    EXPECT_EQ(rig.get("AutoLearnProgress"), 1.0f);
    ASSERT_TRUE(rig.trig().getTarget(0).fValid);
    EXPECT_EQ(rig.trig().getTarget(0).fEnergy, loudest);
    EXPECT_EQ(rig.get("FingerprintIsValid1"), 1.0f);
    // The eighth hit left the line after learning had ended.
    EXPECT_EQ(rig.notesOn().size(), 1u);
}

// Nothing displayed yet: no gain quote rather than an infinite one; a ".Size" beyond the display
// reads no further than the display.
TEST(FingerprintLearning, GainMeasurementOfAnEmptyDisplay)
{
    cTrigRig rig("ch,2,wsize,16");
    rig.fSource->fSignal = {std::vector<float>(64, 0.0f), std::vector<float>(64, 0.0f)};
    rig.prepare(44100.0f);
    rig.set("AudioPeakBufL.Size", 100000.0f);
    rig.set("AutoLearnFingerprintAndGain", 1.0f);
    rig.render(8 * 16 + 4);
    EXPECT_TRUE(rig.trig().isLearning());
    EXPECT_EQ(rig.get("AutoLearnFingerprintGainNormQuote"), 0.0f);
    EXPECT_NEAR(rig.get("AutoLearnProgress"), 0.2f, 0.01f);
    // Switching it off stops learning.
    rig.set("AutoLearnFingerprintAndGain", 0.0f);
    rig.render(2);
    EXPECT_FALSE(rig.trig().isLearning());
}

// A latency change while a hit waits empties the lines: its analysis then finds no event to
// decide on and makes none.
TEST(FingerprintLearning, LatencyChangeDropsTheWaitingHit)
{
    cTrigRig rig("ch,2,wsize,64");
    rig.prepare(44100.0f);
    rig.addHit(rig.fStamp + 640, 0.8f, kLow, 0.01);
    rig.render(10 + 10);
    rig.set("TimeOffset", 0.5f);
    rig.render(200);
    EXPECT_TRUE(rig.notesOn().empty());
    EXPECT_TRUE(rig.trig().getLastFingerprint().fValid);
    EXPECT_EQ(rig.get("FingerprintLastValue"), -100.0f);
    // The next hit plays at the new latency.
    hit(rig, kLow);
    EXPECT_EQ(rig.notesOn().size(), 1u);
    EXPECT_EQ(rig.trig().getMidiLatency(), 69 - 8);
}
