/*
 * Splits a stereo input into a low and a high band, offered on two output ports. The first port
 * asked for a new stamp pulls the input once and computes both bands into member batches; a
 * request with the same stamp on the other port just copies its band. Low steepness uses a cascade
 * of one-pole stages and high steepness a second-order pair. Disabled, the input goes whole to the
 * low port.
 */
#include "CrossoverBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{
    cCrossoverBlock::cCrossoverBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs), fOnePole(makeOnePole())
    {
        fPortManager->registerPort(&fInputSlot, "in", 0, 2);
        fPortManager->registerPort(&fLowOutput, "lo", kFirstOutputPort, 2);
        fPortManager->registerPort(&fHighOutput, "hi", kFirstOutputPort + 1, 2);
        fEnableId = bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fFreq, fArgs, "Freq", 0.5f);
        bindParam(fSteepness, fArgs, "Steepness", 0.0f);
        fTimeStampId = findOrDeclareFloat(fArgs.fModel, "TimeStamp", 0.0f);
        fInputBatch.setNumChannels(2);
        fLowBatch.setNumChannels(2);
        fHighBatch.setNumChannels(2);
        fListeners.add(fArgs.fModel, fArgs.fBindingHandle, fEnableId, 0, this, false);
    }

    cCrossoverBlock::~cCrossoverBlock() { fListeners.clear(); }

    // Drops the input and output history of the second-order pair for both channels.
    void cCrossoverBlock::clearSecondOrder()
    {
        for (int c = 0; c < 2; ++c)
            fIn1[c] = fIn2[c] = fLow1[c] = fLow2[c] = fHigh1[c] = fHigh2[c] = 0.0f;
    }

    void cCrossoverBlock::prepare(float iSampleRate)
    {
        fSampleRate = iSampleRate;
        fLowBatch.clear();
        fHighBatch.clear();
        // Forces new coefficients at the next render, since they depend on the sample rate.
        fLastFreq = -1.0f;
        clearSecondOrder();
    }

    // Acts when Enable changes to a value above 0: both outputs are activated with the current
    // time stamp, and old filter history is dropped so it cannot leak into the new signal.
    void cCrossoverBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId != fEnableId || !(fArgs.fModel->getFloat(fEnableId) > 0.0f))
            return;
        activate(0, static_cast<uint32_t>(truncToInt32(fArgs.fModel->getFloat(fTimeStampId))));
        clearSecondOrder();
    }

    // The port is ignored, because one input feeds both outputs.
    void cCrossoverBlock::activate(uint32_t, uint32_t iStamp)
    {
        activateConnection(fLowOutput, iStamp);
        activateConnection(fHighOutput, iStamp);
    }

    void cCrossoverBlock::pullInput(cAudioBatchBuffer& ioBatch)
    {
        pullInto(fInput, ioBatch);
    }

    void cCrossoverBlock::process(uint32_t iPort, cAudioBatchBuffer& ioBatch)
    {
        // Guards against pulling the input and advancing the filters twice for one stamp when both
        // ports are read.
        if (ioBatch.fStamp != fLastStamp)
        {
            fLastStamp = ioBatch.fStamp;
            fLowBatch.fStamp = fHighBatch.fStamp = fInputBatch.fStamp = ioBatch.fStamp;
            if (fEnable.get() > 0.0f)
            {
                pullInput(fInputBatch);
                // The filters work on raw samples without applying the gain, so each band must
                // carry the input's gain along.
                fLowBatch.fGain = fHighBatch.fGain = fInputBatch.fGain;
                fLowBatch.fFlag = fHighBatch.fFlag = fInputBatch.fFlag;
                if (fInputBatch.isSilent())
                    clearSecondOrder();
                else
                    render();
            }
            else
            {
                // Pulls straight into the low batch, avoiding a copy, and mutes the high band.
                pullInput(fLowBatch);
                fHighBatch.fGain = 0.0f;
            }
        }
        const cAudioBatchBuffer& band = iPort == kFirstOutputPort ? fLowBatch : fHighBatch;
        ioBatch.fFlag = band.fFlag;
        if (band.isSilent())
        {
            // The samples are left as they are; the zero gain alone marks the output as silent.
            ioBatch.fGain = 0.0f;
            return;
        }
        const int common = std::min(band.fNumChannels, ioBatch.fNumChannels);
        for (int c = 0; c < common; ++c)
            copyFloats(kBatchFrames, ioBatch.fChannels[c], band.fChannels[c]);
        // Channels the band does not have would otherwise keep their former contents.
        for (int c = common; c < ioBatch.fNumChannels; ++c)
            std::memset(ioBatch.fChannels[c], 0, sizeof(float) * kBatchFrames);
        ioBatch.fGain = band.fGain;
    }

    void cCrossoverBlock::render()
    {
        const float freq = fFreq.get();
        if (freq != fLastFreq)
        {
            fLastFreq = freq;
            // Exponential mapping: 0 gives 20 Hz, 0.5 about 632 Hz and 1 gives 20 kHz.
            const float hertz = 20.0f * std::exp(std::log(1000.0f) * freq);
            designCrossoverCoefficients(fPair, hertz, fSampleRate);
            fOnePole.setCutoff(hertz / fSampleRate);
        }
        const float pole = fOnePole.fPole;
        const float low = fOnePole.fLowGain;
        for (int c = 0; c < 2; ++c)
        {
            const float* in = fInputBatch.fChannels[c];
            float* lo = fLowBatch.fChannels[c];
            float* hi = fHighBatch.fChannels[c];
            // Below 0 the blend would leave the first stage; the range of the knob is 0..1.
            float steepness = fSteepness.get();
            // The form of the test also turns NaN into 0.
            steepness = steepness > 0.0f ? std::min(steepness, 1.0f) : 0.0f;
            if (steepness > 0.8f)
            {
                for (int k = 0; k < kBatchFrames; ++k)
                {
                    const float x = in[k];
                    // The newest and the oldest input share one coefficient, so they are added
                    // before multiplying. Flushing denormals keeps a decaying tail from slowing
                    // the processor.
                    const float l = flushDenormal(fPair.fLowB0 * (x + fIn2[c]) + fPair.fLowB1 * fIn1[c] -
                                                  fPair.fA1 * fLow1[c] - fPair.fA2 * fLow2[c]);
                    const float h = flushDenormal(fPair.fHighB0 * (x + fIn2[c]) + fPair.fHighB1 * fIn1[c] -
                                                  fPair.fA1 * fHigh1[c] - fPair.fA2 * fHigh2[c]);
                    fIn2[c] = fIn1[c];
                    fIn1[c] = x;
                    fLow2[c] = fLow1[c];
                    fLow1[c] = l;
                    fHigh2[c] = fHigh1[c];
                    fHigh1[c] = h;
                    lo[k] = l;
                    // The sign flips only on the way out; the history keeps h itself, because the
                    // recursion depends on it.
                    hi[k] = -h;
                }
                continue;
            }
            // Maps steepness to a fractional number of stages. At 0.3, l is 2.2, so n = 2 and the
            // result lies 20 % of the way from the second stage to the third. At 0 it is the first
            // stage alone.
            const float l = 4.0f * steepness + 1.0f;
            int n = truncToInt32(l);
            float frac = l - static_cast<float>(n);
            // Reached from steepness 0.75 upwards. Using n = 3 with frac = 1 selects the fourth
            // stage fully and keeps the highest stage index at 3.
            if (n >= 4)
            {
                n = 3;
                frac = 1.0f;
            }
            float* stages = fStages[c];
            for (int k = 0; k < kBatchFrames; ++k)
            {
                const float x = in[k];
                float input = x;
                float p = x;
                float q = x;
                // Runs one stage beyond n, so that p holds the output of stage n and q that of the
                // following one. Each stage filters the output of the one before.
                for (int s = 0; s <= n; ++s)
                {
                    const float y = flushDenormal(low * input + pole * stages[s]);
                    stages[s] = y;
                    if (s == n - 1)
                        p = y;
                    q = y;
                    input = y;
                }
                const float lowBand = p + (q - p) * frac;
                lo[k] = lowBand;
                // Taking the high band as the remainder makes the two bands add up to the input,
                // apart from rounding.
                hi[k] = x - lowBand;
            }
        }
    }

    // Stores the new block in the caller's pointer and returns that same pointer by reference.
    std::shared_ptr<iBlock>& createCrossoverBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createCrossoverBlock");
        oBlock = std::make_shared<cCrossoverBlock>(iArgs);
        return oBlock;
    }
}
