// The reverb plug: tap tables read back at 44.1 kHz, coefficients, rate reduction, texts, the
// silence stop, bypass, mono chains and algorithms outside the four networks.

#include "PlugTestSupport.h"
#include "platform/audio/plugs/ReverbPlug.h"

#include <gtest/gtest.h>

using PlugTest::cRunner;

namespace
{
    // The span from one tap back to another, in samples of a ring.
    int span(const PSPVerbPlugIn& iPlug, int iFrom, int iTo, int iRing = 65536)
    {
        // Adding the ring length before the modulo keeps the result positive when the second tap
        // lies beyond the wrap. Positions 100 and 65000 in a ring of 65536 give 636.
        return (iPlug.getTapPosition(iFrom) - iPlug.getTapPosition(iTo) + iRing) % iRing;
    }

    // Resume follows Prepare because Prepare alone leaves the plug bypassed. The caller can then
    // read tap positions and coefficients without processing a block.
    std::unique_ptr<PSPVerbPlugIn> prepared(int iAlgorithm, float iRate = 44100.0f)
    {
        std::unique_ptr<PSPVerbPlugIn> plug(new PSPVerbPlugIn(iAlgorithm));
        plug->Prepare(iRate, 64, true);
        plug->Resume();
        return plug;
    }

    // iFrame is the runner's stream position, so passing this source again later in the same run
    // delivers zeros that are not flagged silent.
    void impulse(long iFrame, float* oLeft, float* oRight) { *oLeft = *oRight = iFrame == 0 ? 0.5f : 0.0f; }
}

TEST(ReverbNetworks, TapTablesAt44100)
{
    // Room: 41 entries; comb 1 is 1304 samples, and the combs and taps add up to their tables.
    auto room = prepared(PSPVerbPlugIn::eAlgorithm_Room);
    EXPECT_EQ(room->getTapCount(), 41);
    EXPECT_NEAR(room->getScale(), 0.926588f, 1e-6f);
    EXPECT_EQ(room->getTapPosition(0), 0);
    EXPECT_EQ(span(*room, 0, 1), 1304);
    // Samples per table unit at the room's scale: 44.1 * 0.926588 is about 40.86. The 16 combs
    // then span about 27847 samples, plus 32.
    const float v = 44100.0f * 0.926588f * 0.001f;
    // Positions lie on a grid of 4 samples, checked below, so the tolerance grows with the number
    // of entries crossed: 16 * 4 = 64 here, 8 * 4 = 32 for the next span.
    EXPECT_NEAR(span(*room, 0, 16), v * 681.46969f + 2 * 16, 64);
    EXPECT_NEAR(span(*room, 16, 24), v * 45.613649f, 32);
    int taps = 0;
    // Tap 24 + k is measured from entry k - 1, the start of comb k. Only the sum is compared, so
    // single taps may differ from their table values as long as the total holds.
    for (int k = 1; k <= 16; ++k)
        taps += span(*room, k - 1, 24 + k);
    EXPECT_NEAR(taps, v * 355.367277f + 16, 64);
    EXPECT_NEAR(span(*room, 15, 40), v * 38.3042f + 1, 4) << "last tap";
    for (int i = 0; i < 41; ++i)
    {
        EXPECT_EQ(room->getTapPosition(i) % 4, 0);
        EXPECT_TRUE(room->isTapReader(i));
        // Entries 0 to 24 are written as well as read; the output taps after them are only read.
        EXPECT_EQ(room->isTapWriter(i), i <= 24);
    }

    // Hall: 47 entries; comb 1 is 2160 samples; the all-pass factor is about -58.468.
    auto hall = prepared(PSPVerbPlugIn::eAlgorithm_Hall);
    EXPECT_EQ(hall->getTapCount(), 47);
    EXPECT_NEAR(hall->getScale(), 0.1276265f, 1e-6f);
    EXPECT_EQ(span(*hall, 0, 1), 2160);
    // The factor's size times the table sum gives about 3077 samples over six entries, hence the
    // tolerance of 6 * 4.
    EXPECT_NEAR(span(*hall, 20, 26), 58.468f * 52.6276f, 24);
    EXPECT_NEAR(span(*hall, 19, 46), 44100.0f / (576.5f * 0.1276265f) + 1, 4) << "last tap";

    // Plate: 81 entries in a ring of 32768; line 0 is 880 samples; the segments add up.
    auto plate = prepared(PSPVerbPlugIn::eAlgorithm_Plate);
    EXPECT_EQ(plate->getTapCount(), 81);
    EXPECT_NEAR(plate->getScale(), 0.8331459f, 1e-6f);
    // The plate's own ring length must be passed. With the default of 65536, a span that crosses
    // the wrap would come out 32768 too long.
    EXPECT_EQ(span(*plate, 6, 7, 32768), 880);
    // About 28021 samples, which still fits into one turn of the ring, so the modulo does not hide
    // a full turn.
    EXPECT_NEAR(span(*plate, 0, 80, 32768), 14.696692f * 1906.598233f, 81 + 4);
    EXPECT_FALSE(plate->isTapReader(0));
    EXPECT_TRUE(plate->isTapReader(80));

    // Ambience: 74 entries; the second input copy sits R * 0.1 back; the all-passes add up.
    auto ambience = prepared(PSPVerbPlugIn::eAlgorithm_Ambience);
    EXPECT_EQ(ambience->getTapCount(), 74);
    // 8^0.52 * 0.625 is about 1.843. The second input copy then lies about 8127 samples back and
    // the first tap about 588.
    const float scale = std::pow(8.0f, 0.52f) * 0.625f;
    EXPECT_NEAR(ambience->getScale(), scale, 1e-5f);
    EXPECT_NEAR(span(*ambience, 0, 18), 44100.0f * scale * 0.1f, 4);
    EXPECT_NEAR(span(*ambience, 37, 73), 2.0f * std::sqrt(scale * 0.5f) * 44100.0f * 0.1925256509f, 40);
    EXPECT_NEAR(span(*ambience, 0, 2), 44100.0f * scale * 0.00723f, 4) << "first tap";
    EXPECT_TRUE(ambience->isTapWriter(18));
    EXPECT_FALSE(ambience->isTapWriter(17));
}

TEST(ReverbNetworks, FeedbackAndOutputCoefficients)
{
    auto hall = prepared(PSPVerbPlugIn::eAlgorithm_Hall);
    hall->SetParam(PSPVerbPlugIn::eParam_Decay, 1.0f);
    // The getters are read straight after SetParam, with no block in between, so a coefficient has
    // to be recomputed in the setter or on reading.
    EXPECT_NEAR(hall->getFeedbackGain(), 0.97872f, 1e-4f);
    hall->SetParam(PSPVerbPlugIn::eParam_Decay, 0.0f);
    EXPECT_NEAR(hall->getFeedbackGain(), 0.52941f, 1e-4f);
    hall->SetParam(PSPVerbPlugIn::eParam_Damp, 0.25f);
    EXPECT_NEAR(hall->getDampingCoefficient(), 0.8f, 1e-6f);
    hall->SetParam(PSPVerbPlugIn::eParam_Diffusion, 2.0f);  // clamped to 1
    EXPECT_NEAR(hall->getDiffusionCoefficient(), 0.63f, 1e-6f);

    // Ambience: a Decay change after the set-up raises the output gains by half.
    auto ambience = prepared(PSPVerbPlugIn::eAlgorithm_Ambience);
    // Must be read before the Decay change below, since it is the base of the comparison. It is
    // 0.2 * 0.5 = 0.1 and rises to 0.15.
    const float afterSetup = ambience->getOutputGains()[2];
    EXPECT_NEAR(afterSetup, 0.2f * std::pow(0.25f, 0.5f), 1e-6f);
    ambience->SetParam(PSPVerbPlugIn::eParam_Decay, 0.5f);
    EXPECT_NEAR(ambience->getOutputGains()[2], afterSetup * 1.5f, 1e-6f);
}

TEST(ReverbPlug, RatesAndReduction)
{
    struct cCase
    {
        float rate, internal;
        int factor;
    };
    // The factor counts halvings: 192000 / 4 = 48000. The internal rate does not always follow
    // from it, as 384000 also expects factor 2 and 48000, and 8000 expects 32000 with no
    // reduction.
    for (const cCase c : {cCase{44100.0f, 44100.0f, 0}, cCase{96000.0f, 48000.0f, 1}, cCase{192000.0f, 48000.0f, 2},
                          cCase{384000.0f, 48000.0f, 2}, cCase{8000.0f, 32000.0f, 0}})
    {
        auto plug = prepared(PSPVerbPlugIn::eAlgorithm_Room, c.rate);
        EXPECT_EQ(plug->getInternalRate(), c.internal) << c.rate;
        EXPECT_EQ(plug->getReductionFactor(), c.factor) << c.rate;
        EXPECT_EQ(plug->getBiquad(4).fSampleRate, c.internal);
    }
    // Reduced or not, a steady tone comes out as reverb of about the same level.
    float levels[2];
    for (int r = 0; r < 2; ++r)
    {
        const float rate = r == 0 ? 48000.0f : 96000.0f;
        PSPVerbPlugIn plug(PSPVerbPlugIn::eAlgorithm_Hall);
        cRunner run(plug, rate);
        float energy = 0.0f;
        // 750 batches at 48 kHz and 1500 at 96 kHz are exactly one second, so dividing the energy
        // by the rate below gives the mean square. Both levels include the same stretch of
        // build-up.
        for (int call = 0; call < static_cast<int>(rate) / 64; ++call)
        {
            // Dividing by the rate keeps the tone at 300 Hz in both runs.
            run.call([rate](long i, float* l, float* t) { *l = *t = 0.25f * std::sin(6.2831853f * 300.0f * i / rate); });
            for (int i = 0; i < 64; ++i)
                energy += run.fLeft[i] * run.fLeft[i];
        }
        levels[r] = std::sqrt(energy / rate);
    }
    // Guards the division below and rules out two nearly silent runs agreeing with each other.
    EXPECT_GT(levels[0], 0.01f);
    EXPECT_NEAR(levels[1] / levels[0], 1.0f, 0.25f);
}

TEST(ReverbPlug, FirstCallInitialisesAndSilenceStopsAfter2048Frames)
{
    PSPVerbPlugIn plug(PSPVerbPlugIn::eAlgorithm_Room);
    // The shortest decay lets the tail die out within the 2000 batches allowed below.
    plug.SetParam(PSPVerbPlugIn::eParam_Decay, 0.0f);
    cRunner run(plug);
    // The runner's constructor has already called Prepare at this point; the first processed block
    // is what ends the bypass.
    EXPECT_TRUE(plug.isBypassed()) << "constructed bypassed, Prepare does not initialise";
    EXPECT_FALSE(run.call(impulse));
    EXPECT_FALSE(plug.isBypassed());
    float peak = 0.0f;
    int quietFrames = 0;
    int calls = 0;
    // callSilent sets the flag before processing, so a false result means the plug cleared it
    // because the tail still sounds. The limit of 2000 batches, about 2.9 s, ends the loop if the
    // plug never stops.
    while (!run.callSilent() && calls < 2000)
    {
        ++calls;
        for (int i = 0; i < 64; ++i)
        {
            const float level = std::fabs(run.fLeft[i]) + std::fabs(run.fRight[i]);
            peak = std::max(peak, level);
            // Counts quiet frames in a row; one louder frame starts the count again.
            quietFrames = level < 1e-7f ? quietFrames + 1 : 0;
        }
    }
    EXPECT_GT(peak, 0.01f);
    EXPECT_LT(calls, 2000);
    // It stops at the first block after 2048 quiet frames.
    EXPECT_GE(quietFrames, 2048);
    // The stop takes effect at a block border, so up to 63 more frames may pass. If the tail falls
    // quiet at frame 10 of a block, that block adds 54 frames, and 32 further blocks bring the
    // count to 2102.
    EXPECT_LT(quietFrames, 2048 + 64);
    // The plug's own counter has to stand at exactly 2048, even when the count taken here has run
    // past it.
    EXPECT_EQ(plug.getSilentCounter(), 2048);
    EXPECT_TRUE(run.callSilent());
    // Sound starts it again.
    EXPECT_FALSE(run.call(impulse));
    EXPECT_LT(plug.getSilentCounter(), 64);
}

TEST(ReverbPlug, MonoChainHoldsTheRightOutputOfTheDoubledInput)
{
    for (int algorithm = 0; algorithm < 4; ++algorithm)
    {
        PSPVerbPlugIn stereo(algorithm), mono(algorithm);
        cRunner stereoRun(stereo, 44100.0f, true), monoRun(mono, 44100.0f, false);
        // The tone ends at frame 2000, inside batch 31, so the later batches compare the decaying
        // tail alone. The comparison with 2000 acts as a factor of 1 or 0.
        const auto source = [](long i, float* l, float* r) { *l = *r = 0.3f * std::sin(0.05f * i) * (i < 2000); };
        for (int call = 0; call < 60; ++call)
        {
            stereoRun.call(source);
            monoRun.call(source);
            // A mono run hands the same buffer to the plug for both sides, and that buffer must
            // end up with the right output. The match is exact, with no tolerance, and ASSERT
            // stops at the first batch that differs.
            ASSERT_EQ(monoRun.fLeft, stereoRun.fRight) << algorithm << " " << call;
        }
    }
}

TEST(ReverbPlug, BypassAndUnknownAlgorithms)
{
    PSPVerbPlugIn plug(PSPVerbPlugIn::eAlgorithm_Plate);
    cRunner run(plug);
    run.call(impulse);
    // Leaves a tail in the plug, so that the check after the bypass has something that must be
    // gone.
    for (int call = 0; call < 20; ++call)
        run.callSilent();
    // Bypass leaves the buffers; switching it off starts with a cleared tail.
    EXPECT_FALSE(run.callConstant(0.2f, 0.1f, true));
    EXPECT_EQ(run.fLeft[3], 0.2f);
    // The first block after the bypass already reports silence, which it could not do with the old
    // tail still running.
    EXPECT_TRUE(run.callSilent());
    EXPECT_EQ(run.fRight[10], 0.0f);

    // An algorithm outside 0..3 processes nothing, at full and at reduced rate.
    for (const float rate : {44100.0f, 96000.0f})
    {
        PSPVerbPlugIn odd(7);
        cRunner oddRun(odd, rate);
        oddRun.callConstant(0.2f, -0.1f);
        EXPECT_EQ(oddRun.fLeft[60], 0.2f) << rate;
        EXPECT_EQ(oddRun.fRight[60], -0.1f) << rate;
        // A marker text: GetParamText has to leave the string untouched for an unknown algorithm.
        std::string text = "kept";
        odd.GetParamText(PSPVerbPlugIn::eParam_Decay, 1.0f, &text);
        EXPECT_EQ(text, "kept");
        EXPECT_EQ(odd.ParseParamText(0, "2.0"), 0.0f);
    }
}

TEST(ReverbPlug, DisplayAndParseTexts)
{
    struct cCase
    {
        int algorithm, index;
        float value;
        const char* text;
    };
    // Display indices lie one above those of ParseParamText: decay seconds are shown at index 1
    // but parsed at index 0, and the first percentage is shown at 2 and parsed at 1. Display index
    // 0 gives an empty text.
    const cCase cases[] = {{2, 1, 1.0f, "15.000"}, {2, 1, 0.0f, "0.750"}, {1, 1, 1.0f, "10.000"},
                           {3, 1, 1.0f, "30.000"}, {0, 1, 0.5f, "0.500"}, {1, 2, 0.5f, "50"},
                           {1, 3, 0.25f, "25"},    {1, 0, 1.0f, ""}};
    for (const cCase& c : cases)
    {
        PSPVerbPlugIn plug(c.algorithm);
        // Starts non-empty, so the case with an empty text proves that the string is overwritten.
        std::string text = "x";
        EXPECT_TRUE(plug.GetParamText(c.index, c.value, &text));
        EXPECT_EQ(text, c.text) << c.algorithm << " " << c.index;
    }
    PSPVerbPlugIn hall(PSPVerbPlugIn::eAlgorithm_Hall);
    EXPECT_NEAR(hall.ParseParamText(0, "15.000"), 1.0f, 1e-5f);
    EXPECT_NEAR(hall.ParseParamText(0, "99"), 1.0f, 1e-5f) << "clamped to the range";
    EXPECT_NEAR(hall.ParseParamText(0, "0.75"), 0.0f, 1e-4f);
    float seconds = 0.0f;
    ASSERT_TRUE(hall.decayTime(0.4f, &seconds));
    // Turns a value into seconds and back at a point between the two ends. The tolerance leaves
    // room for the six decimals of to_string.
    EXPECT_NEAR(hall.ParseParamText(0, std::to_string(seconds).c_str()), 0.4f, 1e-4f);
    EXPECT_NEAR(hall.ParseParamText(1, "50"), 0.5f, 1e-6f);
    // Percentages are limited too: 250 would be 2.5 and becomes 1.
    EXPECT_NEAR(hall.ParseParamText(2, "250"), 1.0f, 1e-6f);
    // A null text and an index out of range both give 0 instead of failing.
    EXPECT_EQ(hall.ParseParamText(1, nullptr), 0.0f);
    EXPECT_EQ(hall.ParseParamText(5, "3"), 0.0f);
    std::string name;
    hall.GetInternalParamName(2, &name);
    EXPECT_EQ(name, "Diffusion");
}

TEST(ReverbNetworks, DecayLengthensTheTail)
{
    // Time until a 64-frame block's energy falls 60 dB below the loudest block.
    const auto tailSeconds = [](int iAlgorithm, float iDecay) {
        // A new plug for each measurement, so no tail of an earlier one gets into the energies.
        PSPVerbPlugIn plug(iAlgorithm);
        plug.SetParam(PSPVerbPlugIn::eParam_Decay, iDecay);
        plug.SetParam(PSPVerbPlugIn::eParam_Damp, 0.2f);
        cRunner run(plug);
        std::vector<float> energies;
        for (int call = 0; call < 20 * 44100 / 64; ++call)
        {
            // Only the first batch carries the impulse; the remaining 20 seconds record the tail.
            run.call(impulse);
            float energy = 0.0f;
            for (int i = 0; i < 64; ++i)
                energy += run.fLeft[i] * run.fLeft[i] + run.fRight[i] * run.fRight[i];
            energies.push_back(energy);
        }
        const auto loudest = std::max_element(energies.begin(), energies.end());
        // Energy is a squared level, so 60 dB down is a factor of 1e-6. The search starts at the
        // loudest block, because quiet blocks before the reverb builds up would otherwise match.
        const auto quiet = std::find_if(loudest, energies.end(), [&](float e) { return e < *loudest * 1e-6f; });
        // The block index becomes seconds: block 345 is about 0.5 s. A tail that never falls that
        // far counts as the full 20 s.
        return static_cast<float>(quiet - energies.begin()) * 64.0f / 44100.0f;
    };
    for (int algorithm = 0; algorithm < 4; ++algorithm)
    {
        const float shortTail = tailSeconds(algorithm, 0.0f);
        const float longTail = tailSeconds(algorithm, 1.0f);
        EXPECT_GT(shortTail, 0.05f) << algorithm;
        if (algorithm != PSPVerbPlugIn::eAlgorithm_Ambience)  // no feedback: Decay only weights its taps
        {
            EXPECT_GT(longTail, 2.0f * shortTail) << algorithm << ": " << shortTail << " s, " << longTail << " s";
        }
    }
}
