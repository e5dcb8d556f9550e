// DrumFactor features of synthetic sounds (silence, noise hits, tones, double hits), the sizes
// derived from the sample rate, refusals, and estimation through a hand-made and a trained network.

#include "TestSupport.h"
#include "platform/audio/analysis/DrumFactorModel.h"
#include "platform/common/Exceptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
    using QVR::Test::kPi;

    // Two inputs (salience, decay) straight into a softmax: class 1 gets 2 * decay, class 0 gets salience.
    const char* const kTwoInputNet = "2\n2\n2\nsoftmax\n1\n0\n0\n2\n0\n0\n";

    // Silence up to iStart seconds, then noise that falls to 1/e of its level every iDecay
    // seconds. The sequence depends on iSeed alone, so equal arguments give identical samples and
    // tests can compare results exactly.
    std::vector<float> noiseHit(float iSr, float iStart, float iLength, float iDecay, uint32_t iSeed = 1)
    {
        std::vector<float> x(static_cast<size_t>(iLength * iSr), 0.0f);
        uint32_t s = iSeed;
        for (size_t t = static_cast<size_t>(iStart * iSr); t < x.size(); ++t)
        {
            // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
            s = s * 1664525u + 1013904223u;
            // The upper 24 bits run from 0 to 16777215, which a float holds exactly. Dividing by
            // 8388608 and subtracting 1 maps them to the range from -1 up to just below 1.
            const float noise = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
            const float age = static_cast<float>(t) / iSr - iStart;
            x[t] = 0.8f * noise * std::exp(-age / iDecay);
        }
        return x;
    }

    // A sine with peak 0.5 that starts at phase zero and does not fade. The phase is computed in
    // double, since kPi is one, and rounded to float at the end.
    std::vector<float> tone(float iSr, float iHz, float iLength)
    {
        std::vector<float> x(static_cast<size_t>(iLength * iSr));
        for (size_t t = 0; t < x.size(); ++t)
            x[t] = 0.5f * static_cast<float>(std::sin(2.0 * kPi * iHz * t / iSr));
        return x;
    }

    cDrumFactorFeatures featuresOf(cDrumFactorModel& ioModel, const std::vector<float>& iX, float iSr)
    {
        cDrumFactorFeatures f;
        ioModel.computeFeatures(f, iX.data(), static_cast<int32_t>(iX.size()), iSr);
        return f;
    }
}

TEST(DrumFactor, DerivedSizes)
{
    // In these rows n1 is twice w1, h1 is n1 / 3 cut to an integer (4096 / 3 gives 1365), w2 is a
    // quarter of w1 and hop half of w2. The windows move in powers of two, so 44100 and 48000
    // share them, while l and hold follow the rate itself: 138 against 150.
    struct
    {
        float sr;
        int32_t w1, n1, h1, w2, hop, k, l, hold;
    } const cases[] = {
        {44100.0f, 2048, 4096, 1365, 512, 256, 12, 138, 97},
        {48000.0f, 2048, 4096, 1365, 512, 256, 13, 150, 106},
        {96000.0f, 4096, 8192, 2730, 1024, 512, 13, 300, 211},
        {22050.0f, 1024, 2048, 682, 256, 128, 12, 69, 49},
    };
    for (const auto& c : cases)
    {
        const cDrumFactorSizes s = cDrumFactorModel::sizesFor(c.sr);
        EXPECT_EQ(s.fW1, c.w1) << c.sr;
        EXPECT_EQ(s.fN1, c.n1) << c.sr;
        EXPECT_EQ(s.fH1, c.h1) << c.sr;
        EXPECT_EQ(s.fW2, c.w2) << c.sr;
        EXPECT_EQ(s.fHop, c.hop) << c.sr;
        EXPECT_EQ(s.fK, c.k) << c.sr;
        EXPECT_EQ(s.fL, c.l) << c.sr;
        EXPECT_EQ(s.fHold, c.hold) << c.sr;
    }
    EXPECT_NEAR(cDrumFactorModel::sizesFor(44100.0f).fTb, 0.000726, 1e-6);
}

TEST(DrumFactor, RefusesBadInputAndBadNetworks)
{
    cDrumFactorModel model(kTwoInputNet);
    // The samples are at 0.5, far from silent, so it is their number that gets refused, despite
    // the wording of the message.
    std::vector<float> shortBuffer(31, 0.5f);
    cDrumFactorFeatures f;
    try
    {
        model.computeFeatures(f, shortBuffer.data(), 31, 44100.0f);
        ADD_FAILURE() << "31 samples accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Too quiet audio");
    }
    EXPECT_THROW(model.computeFeatures(f, shortBuffer.data(), -5, 44100.0f), std::runtime_error);
    // The buffer is still too short, yet the error expected is the one about the rate, so the rate
    // has to be checked first. NAN needs its own care because ordinary comparisons with it are
    // false, and 50 shows that being positive is not enough.
    for (float sr : {0.0f, -44100.0f, NAN, 50.0f})
    {
        try
        {
            model.computeFeatures(f, shortBuffer.data(), 31, sr);
            ADD_FAILURE() << sr;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), "DrumFactor: invalid sample rate");
        }
    }
    // Eight inputs would read past a record; one output has no class 1.
    std::string eightInputs = "2\n8\n2\nsoftmax\n";
    // Eight inputs times two outputs plus two biases make 18 numbers. The text is therefore
    // complete, and the input count is what gets it refused. The one-output network likewise has
    // its 2 + 1 numbers, whereas the last one has 1 of the 6 it needs.
    for (int i = 0; i < 18; ++i)
        eightInputs += "0\n";
    EXPECT_THROW(cDrumFactorModel model8(eightInputs.c_str()), xQZFormatException);
    EXPECT_THROW(cDrumFactorModel model1("2\n2\n1\nsoftmax\n0\n0\n0\n"), xQZFormatException);
    EXPECT_THROW(cDrumFactorModel modelShort("2\n2\n2\nsoftmax\n1\n"), xQZFormatException);
}

TEST(DrumFactor, SilenceGivesTheDocumentedFeatures)
{
    cDrumFactorModel model(kTwoInputNet);
    for (float sr : {44100.0f, 48000.0f})
    {
        const std::vector<float> silence(static_cast<size_t>(sr), 0.0f);
        const cDrumFactorFeatures f = featuresOf(model, silence, sr);
        // Compared exactly, so the expected value repeats the same mix of float and double;
        // rewriting the expression could change the last bit.
        EXPECT_EQ(f.fSalience, tanf(-0.5f * 2.9845130443573)) << sr;
        EXPECT_NEAR(f.fSalience, -12.7, 0.05);
        // At 44100 this is log2(80.18) / 5, about 1.265.
        EXPECT_FLOAT_EQ(f.fPitch, std::log2(sr / 550.0f) / 5.0f) << sr;
        // The exact zeros also rule out NaN, which a division by the zero energy of silence could
        // give and which equals nothing.
        EXPECT_EQ(f.fOnsetTime, 0.0f);
        EXPECT_EQ(f.fTransientTime, 0.0f);
        EXPECT_EQ(f.fAttack, 0.0f);
        EXPECT_EQ(f.fDecay, 0.0f);
        EXPECT_EQ(f.fLateTransient, 0.0f);
    }
}

TEST(DrumFactor, FeaturesOfSyntheticSounds)
{
    const float sr = 44100.0f;
    cDrumFactorModel model(kTwoInputNet);

    // A noise hit at 100 ms decaying with 30 ms.
    const cDrumFactorFeatures hit = featuresOf(model, noiseHit(sr, 0.1f, 0.6f, 0.03f), sr);
    EXPECT_NEAR(hit.fOnsetTime, 0.1, 0.002);
    EXPECT_NEAR(hit.fTransientTime, 0.1, 0.003);
    // The transient may not come before the onset; the 1e-6 leaves room for rounding.
    EXPECT_GE(hit.fTransientTime, hit.fOnsetTime - 1e-6);
    EXPECT_LT(hit.fAttack, 0.15);  // the smoothed envelope peaks within about 20 ms of the start
    EXPECT_LT(hit.fSalience, 0.0f);  // noise has no period
    EXPECT_LT(hit.fLateTransient, 0.2f);

    // A steady 220 Hz tone: strongly periodic, pitch log2(220 / 55) / 5, long energy after the start.
    const cDrumFactorFeatures held = featuresOf(model, tone(sr, 220.0f, 1.0f), sr);
    EXPECT_GT(held.fSalience, 5.0f);
    // The tolerance of 0.01 is 0.05 octave, a little over half a semitone.
    EXPECT_NEAR(held.fPitch, 0.4, 0.01);
    EXPECT_LT(held.fOnsetTime, 0.001);
    // Measured against the hit and not a fixed number, so this needs the features computed above.
    EXPECT_GT(held.fDecay, hit.fDecay * 2.0f);

    // The same hit followed by a louder second one 350 ms later.
    std::vector<float> twice = noiseHit(sr, 0.1f, 0.8f, 0.03f);
    // Another seed, so the second hit is not a copy of the first. Both buffers last 0.8 s and have
    // equal size, which the loop below relies on when it indexes one by the size of the other.
    const std::vector<float> second = noiseHit(sr, 0.45f, 0.8f, 0.03f, 99);
    for (size_t t = 0; t < twice.size(); ++t)
        twice[t] += 1.2f * second[t];
    const cDrumFactorFeatures doubled = featuresOf(model, twice, sr);
    EXPECT_GT(doubled.fLateTransient, hit.fLateTransient + 0.2f);
    EXPECT_LE(doubled.fLateTransient, 1.0f);

    // The cached tables follow a change of rate.
    const cDrumFactorFeatures hit96 = featuresOf(model, noiseHit(96000.0f, 0.1f, 0.6f, 0.03f), 96000.0f);
    EXPECT_NEAR(hit96.fOnsetTime, 0.1, 0.002);
    // Back at 44100 with the same samples as at first, the results must match exactly. Tables left
    // over from 96000 would show up here.
    const cDrumFactorFeatures again = featuresOf(model, noiseHit(sr, 0.1f, 0.6f, 0.03f), sr);
    EXPECT_EQ(again.fSalience, hit.fSalience);
    EXPECT_EQ(again.fLateTransient, hit.fLateTransient);
}

TEST(DrumFactor, EstimateThroughTheNetworkText)
{
    cDrumFactorModel model(kTwoInputNet);
    cDrumFactorFeatures records[2];
    records[0].fSalience = 1.0f;
    records[0].fDecay = 0.25f;
    records[1].fSalience = -2.0f;
    records[1].fDecay = 1.0f;
    // Filled with -1, which no softmax can give, so an entry left unwritten is noticed.
    float out[2] = {-1.0f, -1.0f};
    model.estimate(records, 2, false, out, nullptr);
    // softmax(s, 2 d), class 1
    EXPECT_NEAR(out[0], 1.0 / (1.0 + std::exp(1.0 - 0.5)), 1e-6);
    // The first record compares 1 with 2 * 0.25 and gives about 0.378; the second compares -2 with
    // 2 * 1 and gives about 0.982.
    EXPECT_NEAR(out[1], 1.0 / (1.0 + std::exp(-2.0 - 2.0)), 1e-6);
    model.estimate(records, 0, false, out, nullptr);  // nothing to do
}

TEST(DrumFactor, TrainingFromLabels)
{
    cDrumFactorModel model(kTwoInputNet);
    // Class 1 records have a high first feature; the rest are noise-free constants.
    std::vector<cDrumFactorFeatures> records(10);
    std::vector<int32_t> labels(10);
    for (int i = 0; i < 10; ++i)
    {
        // Odd records are class 1, with a salience from 2.1 to 2.9; even ones run from -2.0 to
        // -2.8. The other features set here are the same in both classes, so salience alone can
        // separate them.
        labels[i] = i % 2;
        records[i].fSalience = labels[i] ? 2.0f + 0.1f * i : -2.0f - 0.1f * i;
        records[i].fDecay = 0.3f;
        records[i].fPitch = 0.5f;
        records[i].fAttack = 0.05f;
        records[i].fLateTransient = 0.1f;
    }
    std::vector<float> out(10, -1.0f);
    // The training report goes to standard output, so the capture encloses the call and ends
    // before the checks.
    testing::internal::CaptureStdout();
    model.estimate(records.data(), 10, true, out.data(), labels.data());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Training model with 10 datapoints, batchSize=10, numIterations=500:\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("EPOCH 1: loss is "), std::string::npos);
    EXPECT_NE(printed.find("DrumFactor estimation: 10 sounds in "), std::string::npos);
    // Training puts a new network in place of the one from the text: five inputs instead of two,
    // and four layers instead of two.
    EXPECT_EQ(model.network().layers.front()->size, 5u);
    EXPECT_EQ(model.network().layerCount, 4u);
    // The trained network is judged on the records it learned from, with a wide margin around 0.5,
    // so the test does not depend on exact weights.
    for (int i = 0; i < 10; ++i)
    {
        if (labels[i])
            EXPECT_GT(out[i], 0.8f) << i;
        else
            EXPECT_LT(out[i], 0.2f) << i;
    }
}
