/*
 * Measures the peaks of the audio passing through and publishes them as Model parameters for the
 * GUI. The render calls gather a running peak per channel over many batches, and once the interval
 * set by prepare is exceeded the result is published and the gathering starts anew. The samples
 * themselves are only read.
 */
#include "PeakMeasureBlock.h"

#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>

namespace Block
{
    cPeakMeasureBlock::cPeakMeasureBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        fPeakLId = Model::findOrCreateFloat(store, fArgs.fParamPrefix + "MeasuredPeakL", 0.0f, true);
        fPeakRId = Model::findOrCreateFloat(store, fArgs.fParamPrefix + "MeasuredPeakR", 0.0f, true);
        // The name has no block prefix, so blocks on the same store share this parameter; the
        // first to need it creates it as 0, which render takes as closed.
        int32_t guiId = store->find("GuiWindowIsOpen");
        if (guiId == -1)
        {
            guiId = store->declare("GuiWindowIsOpen", Model::kKindFloat);
            store->setFloat(guiId, 0.0f);
        }
        fGuiWindowIsOpen.bind(store, guiId, fArgs.fBindingHandle);
        fChannelAverage = fArgs.fConfig == "chaverage";
    }

    void cPeakMeasureBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        // At 48000 Hz, 27 ms give 1296 samples.
        fIntervalSamples = truncToInt32(iSampleRate * fIntervalMs / 1000.0f);
    }

    void cPeakMeasureBlock::publish()
    {
        fArgs.fModel->setFloat(fPeakLId, fPeakL);
        fArgs.fModel->setFloat(fPeakRId, fPeakR);
    }

    void cPeakMeasureBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fGuiWindowIsOpen.get() == 0.0f)
            return;
        if (ioBatch.isSilent())
        {
            fPeakL = fPeakR = 0.0f;
            publish();
            fSampleCount = 0;
            return;
        }
        // Limited to two, the size of fRunningPeak, however many channels the batch has.
        const int channels = std::min<int>(std::min<int>(fNumChannels, ioBatch.fNumChannels), 2);
        for (int c = 0; c < channels; ++c)
        {
            const float* samples = ioBatch.fChannels[c];
            float high = 0.0f;
            float low = 0.0f;
            for (int k = 0; k < kBatchFrames; ++k)
            {
                high = std::max(high, samples[k]);
                low = std::min(low, samples[k]);
            }
            // Both extremes start at 0, so -low is never negative. Samples between -0.8 and 0.5
            // with a gain of 0.5 give a peak of 0.4.
            const float peak = std::max(high, -low) * ioBatch.fGain;
            if (peak > fRunningPeak[c])
                fRunningPeak[c] = peak;
        }
        fSampleCount += kBatchFrames;
        if (fSampleCount <= fIntervalSamples)
            return;
        fPeakL = fRunningPeak[0];
        fPeakR = fRunningPeak[1];
        fSampleCount = 0;
        // With one channel the right side was never measured and takes the left value.
        if (fNumChannels == 1)
            fPeakR = fPeakL;
        else if (fChannelAverage)
            fPeakL = fPeakR = (fRunningPeak[0] + fRunningPeak[1]) * 0.67f;
        // Cleared only now, as the average above still reads both running peaks.
        fRunningPeak[0] = fRunningPeak[1] = 0.0f;
        publish();
    }

    std::shared_ptr<iBlock>& createPeakMeasureBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createPeakMeasureBlock");
        oBlock = std::make_shared<cPeakMeasureBlock>(iArgs);
        return oBlock;
    }
}
