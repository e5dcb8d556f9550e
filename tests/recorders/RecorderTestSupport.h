#pragma once
// A root graph around one block under test, a stereo source whose samples tell frame and channel
// apart, and reading WAV images back with libsndfile.

#include "TestSupport.h"
#include "audio/AudioTestSupport.h"
#include "platform/audio/recorders/RecorderBlockTypes.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace RecorderTest
{
    // Channel 0 carries fScale * (stamp + k + 1), channel 1 that times fRightSign; fGain 0 is silence.
    class cRampSource : public Block::abcBlock
    {
    public:
        explicit cRampSource(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            ioBatch.fGain = fGain;
            if (fGain == 0.0f)
                return;
            ioBatch.fFlag = false;
            for (int k = 0; k < Block::kBatchFrames; ++k)
            {
                const float value = fLevel >= 0.0f ? fLevel : fScale * static_cast<float>(ioBatch.fStamp + k + 1);
                ioBatch.fChannels[0][k] = value;
                if (ioBatch.fNumChannels > 1)
                    ioBatch.fChannels[1][k] = fRightSign * value;
            }
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

        static float expected(int32_t iFrame, float iScale) { return iScale * static_cast<float>(iFrame + 1); }

        float fScale = 1.0f / 1024.0f;
        float fLevel = -1.0f;  // >= 0: a constant level instead of the ramp
        float fGain = 1.0f;
        float fRightSign = -1.0f;
        Block::cConnection* fOutput = nullptr;
    };

    // A root graph that makes the recorder block types.
    struct cRootGraph : AudioTest::cRootGraph
    {
        cRootGraph() { Block::registerRecorderBlockTypes(); }
    };

    struct cWaveFile
    {
        int fChannels = 0;
        int fSampleRate = 0;
        int fFormat = 0;
        int64_t fFrames = 0;
        std::vector<int32_t> fSamples;  // 24-bit values
    };

    // Writes the image to a file in a temporary folder of its own and reads it back through libsndfile.
    inline bool readWaveImage(const uint8_t* iImage, int32_t iBytes, const std::string& iFileName, cWaveFile& oWave)
    {
        const std::string path = QVR::Test::makeTempDir() + "/" + iFileName;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return false;
        const bool written = std::fwrite(iImage, 1, static_cast<size_t>(iBytes), file) == static_cast<size_t>(iBytes);
        std::fclose(file);
        if (!written)
            return false;
        SF_INFO info;
        std::memset(&info, 0, sizeof(info));
        SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
        if (sound == nullptr)
            return false;
        oWave.fChannels = info.channels;
        oWave.fSampleRate = info.samplerate;
        oWave.fFormat = info.format;
        oWave.fFrames = info.frames;
        std::vector<int> samples(static_cast<size_t>(info.frames * info.channels));
        const sf_count_t got = sf_read_int(sound, samples.data(), static_cast<sf_count_t>(samples.size()));
        sf_close(sound);
        oWave.fSamples.clear();
        for (sf_count_t k = 0; k < got; ++k)
            oWave.fSamples.push_back(samples[static_cast<size_t>(k)] >> 8);
        return got == static_cast<sf_count_t>(samples.size());
    }

    inline int32_t encoded(float iSample, float iGain = 1.0f)
    {
        double value = std::floor(static_cast<double>(iSample) * iGain * 8388607.5);
        value = value < -8388608.0 ? -8388608.0 : value > 8388607.0 ? 8388607.0 : value;
        return static_cast<int32_t>(value);
    }
}
