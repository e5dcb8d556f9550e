// spliceLoop from Lua: a stereo loop analysed as the mean of its channels, its records and
// envelopes in the Model, the returned table text loaded by Lua, the optional arguments, and a
// loop without transients.

#include "MediaProcTestSupport.h"

#include "platform/audio/analysis/TransientAnalysis.h"
#include "tavrin/gui/draw/CompositeDrawState.h"

#include <cmath>
#include <cstring>

using namespace QVR::Test;

namespace
{
    // Decaying 3 kHz bursts of the given amplitudes every 11025 frames from frame 4410, left
    // channel only; the right channel is silent.
    std::vector<float> clickLoop(const std::vector<float>& iAmplitudes, int iFrames)
    {
        std::vector<float> stereo(size_t(iFrames) * 2, 0.0f);
        for (size_t c = 0; c < iAmplitudes.size(); ++c)
        {
            const int onset = 4410 + int(c) * 11025;
            for (int t = 0; onset + t < iFrames && t < 44100; ++t)
                stereo[size_t(onset + t) * 2] +=
                    float(iAmplitudes[c] * std::exp(-t / (0.002 * 44100)) * std::sin(2.0 * M_PI * 3000.0 * t / 44100));
        }
        // Decoded samples hold no denormals.
        for (float& value : stereo)
            if (std::fabs(value) < 1e-30f)
                value = 0.0f;
        return stereo;
    }

    class SpliceLoop : public cMediaProcTest
    {
    protected:
        void SetUp() override
        {
            cMediaProcTest::SetUp();
            for (const char* name : {"Records", "PeakEnv", "TransEnv"})
                declareString(name);
        }
    };
}

TEST_F(SpliceLoop, StereoIsAnalysedAsItsMeanAndTheTextLoads)
{
    const std::vector<float> stereo = clickLoop({0.8f, 0.4f, 1.0f, 0.6f}, 50000);
    writeFloatWav("Loop.wav", 2, 44100, stereo);
    lua("text, frames = cpp:proc('spliceLoop', 'app', 'Loop.wav', false, 500, 'Records', 'PeakEnv', 'TransEnv', "
        "0.5, 0.5, 0.05)\n"
        "slices = loadstring('return ' .. text)()");
    EXPECT_EQ(luaValue("return frames").asNumber(), 50000.0);
    ASSERT_EQ(luaValue("local n = 0 for _ in pairs(slices) do n = n + 1 end return n").asNumber(), 4.0);

    // What the analysis gives for the mean of the channels, directly.
    std::vector<float> mean(50000);
    for (size_t k = 0; k < mean.size(); ++k)
        mean[k] = (stereo[2 * k] + stereo[2 * k + 1]) * 0.5f;
    cTransientAnalysis direct;
    const float* channels[2] = {mean.data(), nullptr};
    direct.analyze(channels, 1, 44100, 50000, 500, 0.5f, 0.5f, 0.05f, 0.1f, 9);
    const std::vector<cTransientRecord>& records = direct.getTransients();
    ASSERT_EQ(records.size(), 4u);

    const std::string raw = bytesOf("Records");
    ASSERT_EQ(raw.size(), 4u * 40u);
    EXPECT_EQ(std::memcmp(raw.data(), records.data(), raw.size()), 0);
    EXPECT_EQ(floatArrayOf("PeakEnv"), direct.getPeakEnvelope());
    EXPECT_EQ(floatArrayOf("TransEnv"), direct.getTransientEnvelope());
    EXPECT_EQ(floatArrayOf("PeakEnv").size(), 500u);
    EXPECT_EQ(fWindow->getCompositeState().fTransientAnalysis.fFingerprints, direct.getBandValues());

    for (int k = 1; k <= 4; ++k)
    {
        SCOPED_TRACE(k);
        const std::string slice = "slices[" + std::to_string(k) + "]";
        EXPECT_EQ(luaValue("return " + slice + ".samplePos").asNumber(), records[size_t(k - 1)].fSamplePos);
        EXPECT_NEAR(luaValue("return " + slice + ".peakVal").asNumber(), records[size_t(k - 1)].fPeakVal, 1e-6);
        EXPECT_NEAR(luaValue("return " + slice + ".halfAmpPos").asNumber(), direct.getHalfAmpPos(k - 1), 1e-3);
        EXPECT_NEAR(luaValue("return " + slice + ".transientLength").asNumber(), direct.getTransientLength(k - 1),
                    1e-6);
        EXPECT_EQ(luaValue("return #" + slice + ".fingerPrint").asNumber(), 9.0);
        EXPECT_NEAR(luaValue("return " + slice + ".fingerPrint[9]").asNumber(), direct.getBandValues()[size_t(k - 1)][8],
                    1e-6);
    }
}

TEST_F(SpliceLoop, OptionalWindowAndBandCount)
{
    writeFloatWav("Loop.wav", 2, 44100, clickLoop({0.8f, 0.5f}, 30000));
    struct cCase
    {
        const char* fExtra;
        double fBands;
    };
    for (const cCase& test : {cCase{"", 9}, cCase{", 0.2", 9}, cCase{", 0.2, 4", 4}, cCase{", 0.1, 20", 20}})
    {
        SCOPED_TRACE(test.fExtra);
        lua(std::string("local text = cpp:proc('spliceLoop', 'app', 'Loop.wav', false, 100, 'Records', 'PeakEnv', "
                        "'TransEnv', 0.5, 0.5, 0.05") +
            test.fExtra + ")\nslices = loadstring('return ' .. text)()");
        EXPECT_EQ(luaValue("return #slices").asNumber(), 2.0);
        EXPECT_EQ(luaValue("return #slices[1].fingerPrint").asNumber(), test.fBands);
    }
    EXPECT_NE(scriptError("cpp:proc('spliceLoop', 'app', 'Loop.wav', false, 100, 'Records', 'PeakEnv', 'TransEnv', "
                          "0.5, 0.5)")
                  .find("at least 10 arguments"),
              std::string::npos);
    EXPECT_NE(scriptError("cpp:proc('spliceLoop', 'app', 'Gone.wav', false, 100, 'Records', 'PeakEnv', 'TransEnv', "
                          "0.5, 0.5, 0.05)"),
              "");
}

TEST_F(SpliceLoop, SilenceGivesNoRecordsAndFullEnvelopes)
{
    fStore->setString(fStore->find("Records"), "old", 3);
    writeFloatWav("Quiet.wav", 1, 44100, std::vector<float>(20000, 0.0f));
    lua("text, frames = cpp:proc('spliceLoop', 'app', 'Quiet.wav', false, 64, 'Records', 'PeakEnv', 'Undeclared', "
        "0.5, 0.5, 0.05)");
    EXPECT_EQ(luaValue("return text").asString(), "{}");
    EXPECT_EQ(luaValue("return frames").asNumber(), 20000.0);
    EXPECT_TRUE(bytesOf("Records").empty());
    EXPECT_EQ(floatArrayOf("PeakEnv").size(), 64u);
    EXPECT_EQ(fStore->find("Undeclared"), -1);
}
