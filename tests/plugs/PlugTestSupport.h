#pragma once
// Runs a plug on 64-frame stereo (or mono) batches under the denormal guard of the audio path.

#include "platform/audio/plugs/AEPlug.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace PlugTest
{
    constexpr int kFrames = 64;

    struct cRunner
    {
        iAEPlug& fPlug;
        bool fStereo;
        std::vector<float> fLeft = std::vector<float>(kFrames);
        std::vector<float> fRight = std::vector<float>(kFrames);
        bool fSilent = false;
        long fFrame = 0;  // stream position of the next batch
        cDenormalGuard fGuard;

        cRunner(iAEPlug& iPlug, float iRate = 44100.0f, bool iStereo = true) : fPlug(iPlug), fStereo(iStereo)
        {
            fPlug.Prepare(iRate, kFrames, iStereo);
        }

        // Fills the batch from a source of the stream position (left, right), processes it and
        // returns the silent flag afterwards. Silent input: zeros and the flag set.
        bool call(const std::function<void(long, float*, float*)>& iSource, bool iBypass = false)
        {
            for (int i = 0; i < kFrames; ++i)
                iSource(fFrame + i, &fLeft[i], &fRight[i]);
            fSilent = false;
            return process(iBypass);
        }
        bool callSilent(bool iBypass = false)
        {
            std::fill(fLeft.begin(), fLeft.end(), 0.0f);
            std::fill(fRight.begin(), fRight.end(), 0.0f);
            fSilent = true;
            return process(iBypass);
        }
        bool callConstant(float iLeft, float iRight, bool iBypass = false)
        {
            return call([&](long, float* l, float* r) { *l = iLeft, *r = iRight; }, iBypass);
        }
        bool process(bool iBypass)
        {
            fPlug.Process(kFrames, iBypass, &fSilent, fLeft.data(), fStereo ? fRight.data() : fLeft.data());
            fFrame += kFrames;
            return fSilent;
        }
    };
}
