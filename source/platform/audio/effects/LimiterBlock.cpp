/*
 * Shapes each sample with a fixed cubic curve between a drive and a make-up gain, and meters the
 * input on the side. Render recomputes both gains only when the threshold changes; prepare sets
 * the meter's release for the sample rate and clears its state. The meter also falls during silent
 * batches, as only the shaping is skipped then.
 */
#include "LimiterBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    cLimiterBlock::cLimiterBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        bindParam(fEnable, fArgs, "Enable", 1.0f);
        bindParam(fThreshold, fArgs, "Threshold", 0.5f);
        bindOutputParam(fSaturation, fArgs, "Saturation", 0.0f, true);
        fGuiWindowIsOpen.bind(fArgs.fModel, findOrDeclareFloat(fArgs.fModel, "GuiWindowIsOpen", 0.0f),
                              fArgs.fBindingHandle);
    }

    void cLimiterBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fPeak = 0.0f;
        // The release is applied per batch, so twice the rate needs the square root: about 0.987
        // at 88.2 kHz.
        fReleaseCoefficient = std::pow(0.975f, 44100.0f / iSampleRate);
        fMeterCounter = 0;
    }

    void cLimiterBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() == 0.0f)
            return;
        if (!fThresholdSeen || !fThreshold.isCacheCurrent())
        {
            fThresholdSeen = true;
            // A threshold of 1 gives t = 10, a drive of 0.229 and a make-up of 3.16. Their product
            // stays at 0.725, so quiet signals keep their level.
            const float t = (fThreshold.get() - 0.5f) * 20.0f;
            fDrive = std::pow(10.0f, -t / 20.0f) * 0.72538453f;
            fMakeup = std::pow(10.0f, t / 20.0f);
        }
        float peak = 0.0f;
        if (!ioBatch.isSilent())
        {
            const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
            for (int c = 0; c < channels; ++c)
            {
                float* samples = ioBatch.fChannels[c];
                for (int k = 0; k < kBatchFrames; ++k)
                {
                    const float x = samples[k];
                    peak = std::max(peak, x * x);
                    // The addition and subtraction of 8 quantise the product to 2^-20.
                    const float raised = x * fDrive + 8.0f;
                    float y = raised - 8.0f;
                    y = std::min(std::max(y, -1.0f), 1.0f);
                    // Full drive, y = 1, gives 1.54 - 0.54 = 1, so the ceiling is about fMakeup.
                    samples[k] = (1.54f * y - 0.54f * y * y * y) * fMakeup;
                }
            }
        }
        if (peak > fPeak)
            fPeak = peak;
        else
            fPeak = fPeak * fReleaseCoefficient + peak * (1.0f - fReleaseCoefficient);
        fMeterCounter = (fMeterCounter + 1) % 16;
        if (fMeterCounter != 0 || fGuiWindowIsOpen.get() == 0.0f)
            return;
        // fPeak is a squared amplitude, hence the factor 10. The meter spans the top 6 dB: an
        // amplitude of 0.707 shows about 0.5.
        const float level = fPeak > 2.5e-10f ? 10.0f * std::log10(fPeak) : -96.0f;
        fSaturation.set(std::min(std::max(level / 6.0f + 1.0f, 0.0f), 1.0f));
    }

    std::shared_ptr<iBlock>& createLimiterBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createLimiterBlock");
        oBlock = std::make_shared<cLimiterBlock>(iArgs);
        return oBlock;
    }
}
