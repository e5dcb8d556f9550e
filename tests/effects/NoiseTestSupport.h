#pragma once
// The noise blocks' sample content: a services object whose stacks of kit piece 990101 are real
// multi-sample stacks, parsed from stack text, over samples held by a real sample manager. Each
// noise type's sample is deterministic stereo noise the test can compare the output with.

#include "TavrinGlobalsTestBase.h"

#include "platform/audio/drums/MultiSampleStack.h"
#include "platform/audio/drums/RawSample.h"
#include "platform/audio/drums/SampleManager.h"
#include "platform/audio/dsp/MultiSample.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace EffectTest
{
    class cNoiseServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        struct cNoiseSample
        {
            std::shared_ptr<std::vector<float>> fLeft;
            std::shared_ptr<std::vector<float>> fRight;
        };

        // Stroke type iType gets a one-layer stack whose sample holds iFrames frames of noise from
        // iSeed at iRate; the stack's first group gain is iGainDb.
        const cNoiseSample& addType(int32_t iType, int32_t iFrames, uint32_t iSeed, float iGainDb = 0.0f,
                                    float iRate = 44100.0f)
        {
            cNoiseSample sample{std::make_shared<std::vector<float>>(), std::make_shared<std::vector<float>>()};
            uint32_t s = iSeed;
            for (int32_t i = 0; i < iFrames; ++i)
            {
                s = s * 214013u + 2531011u;
                sample.fLeft->push_back(static_cast<float>((s >> 16) & 0x7fff) / 32768.0f - 0.5f);
                s = s * 214013u + 2531011u;
                sample.fRight->push_back(static_cast<float>((s >> 16) & 0x7fff) / 32768.0f - 0.5f);
            }
            char name[64];
            std::snprintf(name, sizeof name, "NoL001S%04dCL_take", static_cast<int>(iType));
            fManager->registerSample(name, std::make_unique<cAERawSample>(iRate, sample.fLeft, sample.fRight));
            char gain[32];
            std::snprintf(gain, sizeof gain, "%g", static_cast<double>(iGainDb));
            const std::string text = std::string("Noise stack\n1\t40\n\n\n") + gain + "\n --- Layer 1 ---\n0\t\t\t\t" +
                                     name + ".wav\n";
            fStacks[iType] = createMultiSampleStack("Noise stack", text, 1, 16.0, 0, fManager);
            fSamples[iType] = sample;
            return fSamples[iType];
        }
        std::shared_ptr<iMultiSample> getStack(int32_t iKitPieceId, int32_t iStrokeTypeId) override
        {
            ++fStackQueries;
            if (iKitPieceId != 990101)
                return nullptr;
            const auto found = fStacks.find(iStrokeTypeId);
            return found == fStacks.end() ? nullptr : found->second;
        }

        const cNoiseSample& sample(int32_t iType) { return fSamples[iType]; }

        std::shared_ptr<scAESampleManager> fManager = std::make_shared<scAESampleManager>();
        std::map<int32_t, std::shared_ptr<iMultiSample>> fStacks;
        std::map<int32_t, cNoiseSample> fSamples;
        int fStackQueries = 0;
    };
}
