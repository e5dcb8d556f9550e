// The spectral denoiser's framing and overlap-add, with synthetic models written here: a mask of
// ones and a frame model that passes its frame on (plus a multiple of its frame counter state).

#include "ModelTestSupport.h"

#include "tavrin/TFLiteUtils/DenoiseModel.h"
#include "tavrin/inference/model/DenoiseTestModels.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace QVR;
using namespace QVR::Test;

namespace
{
    class cRecordedProgress : public Model::iProgress
    {
    public:
        void setProgress(float iFraction, uint64_t iDone, uint64_t iTotal, const std::string& iItemDescription,
                         int32_t iPass, int32_t iPassCount, const std::string& iPassDescription) override
        {
            fDone.push_back(iDone);
            fTotal = iTotal;
            fTexts.push_back(iItemDescription);
        }
        std::vector<uint64_t> fDone;
        uint64_t fTotal = 0;
        std::vector<std::string> fTexts;
    };

    cDenoiseModel identityDenoiser(int32_t iFrameSize, float iStateGain = 0.0f)
    {
        return cDenoiseModel(bytesOf(Inference::writeUnitMaskModel(iFrameSize)),
                             bytesOf(Inference::writePassFrameModel(iFrameSize, iStateGain)));
    }

    std::vector<float> signal(size_t iCount, double iPhase)
    {
        std::vector<float> values(iCount);
        for (size_t i = 0; i < iCount; ++i)
            values[i] = float(0.5 * std::sin(0.013 * double(i) + iPhase) + 0.25 * std::sin(0.31 * double(i)));
        return values;
    }
}

TEST(DenoiseModel, IdentityModelsGiveTheOverlapSumOfTheInput)
{
    struct cCase
    {
        int32_t N, H, frames;
    };
    for (const cCase& c : {cCase{64, 16, 1000}, cCase{32, 32, 301}, cCase{16, 4, 16}})
    {
        SCOPED_TRACE(std::to_string(c.N) + "/" + std::to_string(c.H) + "/" + std::to_string(c.frames));
        cDenoiseModel denoiser = identityDenoiser(c.N);
        const std::vector<float> input = signal(size_t(c.frames), 0.0);
        cRecordedProgress progress;
        const cAudioSample result = denoiser.denoise(cAudioSample(input, 1, 44100, false), c.N, c.H, progress);
        ASSERT_EQ(c.frames, result.getFrames());
        EXPECT_EQ(44100, result.getSampleRate());
        const int32_t F = (c.frames + c.H - c.N) / c.H;
        const float* out = result.channelBegin(0);
        const float overlap = float(c.N / c.H);
        for (int32_t n = 0; n < c.frames; ++n)
        {
            if (n >= c.H * F)
            {
                ASSERT_EQ(0.0f, out[n]) << n;
            }
            else if (n >= c.N - c.H)
            {
                ASSERT_NEAR(overlap * input[size_t(n)], out[n], 1e-4f) << n;
            }
        }
        if (F == 1)  // a single frame: only its first hop is written, unscaled
            for (int32_t n = 0; n < c.H; ++n)
            {
                ASSERT_NEAR(input[size_t(n)], out[n], 1e-5f);
            }
    }
}

TEST(DenoiseModel, FrameCountAndProgressFollowTheHop)
{
    cDenoiseModel denoiser = identityDenoiser(512);
    const std::vector<float> input(44100, 0.5f);
    cRecordedProgress progress;
    const cAudioSample result = denoiser.denoise(cAudioSample(input, 1, 48000, false), 512, 128, progress);
    const float* out = result.channelBegin(0);
    EXPECT_NE(0.0f, out[43647]);
    for (int32_t n = 43648; n < 44100; ++n)
        ASSERT_EQ(0.0f, out[n]) << n;
    EXPECT_EQ(341u, progress.fTotal);
    EXPECT_EQ((std::vector<uint64_t>{0}), progress.fDone);  // of 341 frames only frame 0 is a multiple of 512

    cDenoiseModel small = identityDenoiser(8);
    cRecordedProgress often;
    small.denoise(cAudioSample(std::vector<float>(200, 0.1f), 1, 44100, false), 8, 1, often);
    EXPECT_EQ((std::vector<uint64_t>{0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128, 136, 144,
                                     152, 160, 168, 176, 184, 192}),
              often.fDone);
    EXPECT_EQ("8", often.fTexts[1]);
}

TEST(DenoiseModel, StereoChannelsStartWithFreshState)
{
    // The frame model adds its frame counter: equal channels stay equal only when the state is
    // cleared for each channel, and a second call gives the same result again.
    cDenoiseModel denoiser = identityDenoiser(32, 0.01f);
    std::vector<float> planar = signal(500, 0.3);
    planar.insert(planar.end(), planar.begin(), planar.end());
    cRecordedProgress progress;
    const cAudioSample stereo(planar, 2, 44100, false);
    const cAudioSample first = denoiser.denoise(stereo, 32, 8, progress);
    ASSERT_EQ(2, first.getChannels());
    for (int32_t n = 0; n < 500; ++n)
        ASSERT_EQ(first.channelBegin(0)[n], first.channelBegin(1)[n]) << n;
    EXPECT_GT(std::fabs(first.channelBegin(0)[400] - 4.0f * planar[400]), 0.1f);  // the state was used
    const cAudioSample second = denoiser.denoise(stereo, 32, 8, progress);
    EXPECT_EQ(first.getValues(), second.getValues());
}

TEST(DenoiseModel, RefusesFrameSizesHopsAndModelsThatDoNotFit)
{
    cDenoiseModel denoiser = identityDenoiser(16);
    const cAudioSample sample(std::vector<float>(100, 0.1f), 1, 44100, false);
    cRecordedProgress progress;
    struct cCase
    {
        int32_t N, H, frames;
    };
    for (const cCase& c : {cCase{12, 4, 100}, cCase{1, 1, 100}, cCase{16, 0, 100}, cCase{16, 17, 100},
                           cCase{16, -4, 100}, cCase{16, 4, 15}, cCase{32, 8, 100}, cCase{8, 4, 100}})
    {
        SCOPED_TRACE(std::to_string(c.N) + "/" + std::to_string(c.H) + "/" + std::to_string(c.frames));
        const cAudioSample input(std::vector<float>(size_t(c.frames), 0.1f), 1, 44100, false);
        EXPECT_THROW(denoiser.denoise(input, c.N, c.H, progress), std::invalid_argument);
    }
    EXPECT_NO_THROW(denoiser.denoise(sample, 16, 4, progress));
}
