/*
 * Scales the mid and side parts of the first two channels by gains derived from one smoothed width
 * value. prepare sets the smoothing up for the sample rate. render then turns the width into a
 * side and a mid gain, ramps to them from the gains of the last processed batch and stores them as
 * the start of the next ramp.
 */
#include "StereoWidthBlock.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/MathConstants.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/TraceScope.h"

#include <cmath>

namespace Block
{
    cStereoWidthBlock::cStereoWidthBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        bindSmoothedParam(fWidth, fArgs, "Width", Model::makeMetaSpec(0.5f, 11, 0.0f, 1.0f, 0.5f, nullptr), false);
        bindParam(fEnable, fArgs, "Enable", 1.0f);
    }

    void cStereoWidthBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fWidthSlew.fMinStep = 0.016384f;
        fWidthSlew.fMaxStep = iSampleRate * 5e-5f * 0.015625f * 16384.0f;
        fWidthSlew.fK = 1.0f - std::exp(-QVR::Math::kPiF * fWidthSlew.fMaxStep / 0.001f);
    }

    void cStereoWidthBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fNumChannels == 1 || ioBatch.fNumChannels < 2 || fEnable.get() == 0.0f)
            return;
        const float w = fWidthSlew.step(fWidth.get());
        // Both the current and the last width must be neutral, so the batch that returns to 0.5
        // still ramps the gains back.
        if ((w == 0.5f && fLastWidth == 0.5f) || ioBatch.isSilent())
            return;
        float s;
        float m;
        if (w < 0.5f)
        {
            s = w;
            m = 0.5f;
        }
        else
        {
            // Width 0.75 gives d = 3, so mid is 10^(-9/20) = 0.355 and side is 10^(-3/20) = 0.708,
            // against 0.5 each at neutral.
            const double d = 2.0 * (w - 0.5) * 6.0;
            m = static_cast<float>(std::pow(10.0, (-6.0 - d) / 20.0));
            s = static_cast<float>(std::pow(10.0, (d - 6.0) / 20.0));
        }
        float* left = ioBatch.fChannels[0];
        float* right = ioBatch.fChannels[1];
        for (int k = 0; k < kBatchFrames; ++k)
        {
            // n reaches 0 at k = 63: frame 0 moves 1/64 of the way from the old gain and frame 63
            // lands on the new one.
            const float n = static_cast<float>(63 - k);
            const float sk = s + n * (fSideGain - s) * fRampStep;
            const float mk = m + n * (fMidGain - m) * fRampStep;
            const float l = left[k];
            const float r = right[k];
            left[k] = (l + r) * mk - (r - l) * sk;
            right[k] = (r - l) * sk + (l + r) * mk;
        }
        fSideGain = s;
        fMidGain = m;
        fLastWidth = w;
    }

    std::shared_ptr<iBlock>& createStereoWidthBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createStereoWidthBlock");
        oBlock = std::make_shared<cStereoWidthBlock>(iArgs);
        return oBlock;
    }
}
