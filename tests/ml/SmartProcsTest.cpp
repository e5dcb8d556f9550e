// The smart sample procedures through the window's real Lua state, on stand-in models written here.

#include "MlWindowFixture.h"

#include "tavrin/audiosample/AudioSample.h"
#include "tavrin/inference/DenoiseTestModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace MlTest;
using namespace QVR::Test;

namespace
{
    class SmartProcs : public cModelWindow
    {
    protected:
        void SetUp() override
        {
            cModelWindow::SetUp();
            writeBytes("app", "models/mask.tflite", Inference::writeUnitMaskModel(16));
            writeBytes("app", "models/frame.tflite", Inference::writePassFrameModel(16, 0.0f));
            fInput.resize(600);
            for (size_t i = 0; i < fInput.size(); ++i)
                fInput[i] = float(0.2 * std::sin(0.05 * double(i)));
            std::vector<float> planar = fInput;
            for (float value : fInput)
                planar.push_back(-value);
            writeBytes("app", "Loops/kit.wav", QVR::cAudioSample(planar, 2, 44100, false).toWavFileData(0, -1, 24));
            writeBytes("app", "Loops/kit.aif", QVR::cAudioSample(planar, 2, 44100, false).toWavFileData(0, -1, 24));
        }
        static std::string denoiseCall(const std::string& iPath, const std::string& iSuffix,
                                       const std::string& iModels = "'app', 'models/mask.tflite', 'models/frame.tflite'",
                                       const std::string& iSizes = "16, 4")
        {
            return "cpp:proc({proc = 'smartDenoise', async = false, modelPrefix = 'Denoise'}, 'app', '" + iPath +
                   "', " + iModels + ", " + iSizes + ", '" + iSuffix + "', 'user')";
        }
        QVR::cAudioSample readOutput(const std::string& iName)
        {
            const std::string bytes = readWholeFile(domainFolder("user") + iName);
            return QVR::cAudioSample(int64_t(bytes.size()), bytes.data());
        }
        std::vector<float> fInput;
    };
}

TEST_F(SmartProcs, DenoiseSavesTheDenoisedSampleAndTheRemovedNoise)
{
    lua("domain, denoised, noise = " + denoiseCall("Loops/kit.wav", "_1"));
    EXPECT_EQ("user", luaValue("return domain").asString());
    EXPECT_EQ("kit_denoised_1.wav", luaValue("return denoised").asString());
    EXPECT_EQ("kit_diff_1.wav", luaValue("return noise").asString());

    // Unit mask and pass-through frames: the overlap-add gives N / H = 4 times the input inside.
    const QVR::cAudioSample cleaned = readOutput("kit_denoised_1.wav");
    const QVR::cAudioSample removed = readOutput("kit_diff_1.wav");
    ASSERT_EQ(2, cleaned.getChannels());
    ASSERT_EQ(600, cleaned.getFrames());
    EXPECT_EQ(44100, cleaned.getSampleRate());
    const int32_t end = 4 * ((600 + 4 - 16) / 4);
    for (int32_t n = 12; n < 600; ++n)
        for (int32_t c = 0; c < 2; ++c)
        {
            const float x = c == 0 ? fInput[size_t(n)] : -fInput[size_t(n)];
            const float expected = n < end ? 4.0f * x : 0.0f;
            ASSERT_NEAR(expected, cleaned.channelBegin(c)[n], 2e-5f) << n;
            ASSERT_NEAR(x - expected, removed.channelBegin(c)[n], 2e-5f) << n;
        }
    EXPECT_NE(-1, fStore->find("DenoiseItemDescription"));  // progress under the job table's prefix

    // The same models are built once; another model domain is another model.
    lua(denoiseCall("Loops/kit.wav", "_2"));
    EXPECT_EQ(1u, caches().fDenoiseModels.size());
    writeBytes("user", "models/mask.tflite", Inference::writeUnitMaskModel(16));
    writeBytes("user", "models/frame.tflite", Inference::writePassFrameModel(16, 0.0f));
    lua(denoiseCall("Loops/kit.wav", "_3", "'user', 'models/mask.tflite', 'models/frame.tflite'"));
    EXPECT_EQ(2u, caches().fDenoiseModels.size());
}

TEST_F(SmartProcs, DenoiseOfOtherFormatsSavesWavFiles)
{
    lua("domain, denoised, noise = " + denoiseCall("Loops/kit.aif", ""));
    EXPECT_EQ("kit_denoised.wav", luaValue("return denoised").asString());
    EXPECT_EQ("kit_diff.wav", luaValue("return noise").asString());
    EXPECT_TRUE(std::filesystem::exists(domainFolder("user") + "kit_diff.wav"));
}

TEST_F(SmartProcs, DenoiseRefusesBadArguments)
{
    struct cCase
    {
        std::string call;
        std::string error;
    };
    const std::vector<cCase> cases = {
        {denoiseCall("Loops/kit.wav", "/../x"), "must not hold"},
        {denoiseCall("Loops/kit.wav", "..x"), "must not hold"},
        {denoiseCall("Loops/kit.wav", "a\\\\b"), "must not hold"},
        {denoiseCall("Loops/kit.wav", "_1", "'app', 'models/absent.tflite', 'models/frame.tflite'"), "no such file"},
        {denoiseCall("Loops/absent.wav", "_1"), "could not open app,Loops/absent.wav"},
        {denoiseCall("Loops/kit.wav", "_1", "'app', 'models/mask.tflite', 'models/frame.tflite'", "12, 4"),
         "power of two"},
        {denoiseCall("Loops/kit.wav", "_1", "'app', 'models/mask.tflite', 'models/frame.tflite'", "32, 4"),
         "do not fit the frame size"},
        {"cpp:proc('smartDenoise', 'app', 'Loops/kit.wav', 'app', 'models/mask.tflite', 'models/frame.tflite', 16, 4, "
         "'_1', 'user')",
         "table"},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.call);
        const std::string error = errorOf(c.call);
        EXPECT_NE(std::string::npos, error.find(c.error)) << error;
    }
    EXPECT_FALSE(std::filesystem::exists(domainFolder("user") + "kit_denoised_1.wav"));
}
