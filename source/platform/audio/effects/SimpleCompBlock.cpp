/*
 * Computes one gain per frame from a detector signal and multiplies the batch's channels by it in
 * place. render measures the detector's level, smooths its excess over the threshold in decibels
 * and scales that excess into the gain. prepare has to run first, since it sets rate-dependent
 * coefficients and clears the envelope, RMS and filter state that render carries from batch to
 * batch. fLastMeter mirrors the meter value last written to the model, so unchanged readings
 * aren't written again.
 */
#include "SimpleCompBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{
    namespace
    {
        const float kAttackLow = std::sqrt(0.0005f);
        const float kAttackHigh = std::sqrt(0.5f);
        const float kReleaseLow = std::sqrt(0.01f);
        const float kReleaseHigh = std::sqrt(2.0f);

        // The limits are square roots of seconds, so the interpolated g is squared into a time;
        // the result is the one-pole factor that leaves 1/e of a difference after that time.
        // Attack position 0.5 gives g = 0.365, or about 133 ms.
        float timeCoefficient(float iPosition, float iLow, float iHigh, float iSampleRate)
        {
            const float g = iLow + iPosition * (iHigh - iLow);
            return std::exp(-1.0f / (std::fabs(g) * g * iSampleRate));
        }
    }

    cSimpleCompBlock::cSimpleCompBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        bindParam(fEnable, fArgs, "Enable", 1.0f);
        bindParam(fThreshold, fArgs, "Threshold", 0.0f);
        bindParam(fRatio, fArgs, "Ratio", 0.5f);
        // These defaults are knob positions, not times: 10 ms of attack lands at (0.1 - 0.0224) /
        // (0.7071 - 0.0224) = 0.113, and 100 ms of release at about 0.165.
        bindParam(fAttack, fArgs, "Attack", (signedSqrt(0.01f) - signedSqrt(0.0005f)) / (signedSqrt(0.5f) - signedSqrt(0.0005f)));
        bindParam(fRelease, fArgs, "Release", (signedSqrt(0.1f) - signedSqrt(0.01f)) / (signedSqrt(2.0f) - signedSqrt(0.01f)));
        bindParam(fAveraging, fArgs, "Averaging", 1.0f);
        bindParam(fGainComp, fArgs, "GainComp", 1.0f);
        bindParam(fHiPassSidechain, fArgs, "HiPassSidechain", 0.0f);
        fGuiFeedbackId = Model::findOrCreateFloat(fArgs.fModel, fArgs.fParamPrefix + "GuiFeedback", 0.5f, true);
        fGuiWindowIsOpen.bind(fArgs.fModel, findOrDeclareFloat(fArgs.fModel, "GuiWindowIsOpen", 0.0f),
                              fArgs.fBindingHandle);
    }

    void cSimpleCompBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fMeterCounter = 0;
        // Knob positions start at 0, so -1 makes the next active render recompute both
        // coefficients for the new sample rate.
        fAttackSource = fReleaseSource = -1.0f;
        fEnvelope = fRms = 1e-25f;
        fRmsCoefficient = std::exp(-1.0f / (iSampleRate * 0.005f));
        fLastMeter = 0.0f;
        fArgs.fModel->setFloat(fGuiFeedbackId, 0.0f);
        if (fHasSidechain)
        {
            fSidechainBatch.setNumChannels(2);
            fSidechainBatch.clear();
            fHighPass.design(cBiquadCoefficients::eKind_HighPass, 80.0f / iSampleRate, 0.707f, 0.0f);
            std::memset(fHighPassState, 0, sizeof(fHighPassState));
        }
    }

    void cSimpleCompBlock::render(cAudioBatchBuffer& ioBatch)
    {
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        if (fHasSidechain)
        {
            fSidechainBatch.fStamp = ioBatch.fStamp;
            pullInto(fSidechain, fSidechainBatch);
            // A silent sidechain is heard as zeros.
            if (fSidechainBatch.isSilent())
                fSidechainBatch.clear();
            if (fHiPassSidechain.get() != 0.0f)
                for (int c = 0; c < std::min(fNumChannels, 2); ++c)
                {
                    float* samples = fSidechainBatch.fChannels[c];
                    float* state = fHighPassState[c];
                    for (int k = 0; k < kBatchFrames; ++k)
                    {
                        const float x = samples[k];
                        // state holds the last two inputs, then the last two outputs. Adding 1e-4
                        // and subtracting it in a separate step rounds tiny results to zero, so
                        // the feedback doesn't decay into slow denormals.
                        const float raised = fHighPass.fB0 * x + fHighPass.fB1 * state[0] + fHighPass.fB2 * state[1] -
                                             fHighPass.fA1 * state[2] - fHighPass.fA2 * state[3] + 1e-4f;
                        const float y = raised - 1e-4f;
                        state[1] = state[0];
                        state[0] = x;
                        state[3] = state[2];
                        state[2] = y;
                        samples[k] = y;
                    }
                }
        }
        // Comes after the sidechain pull, so that input is still pulled and filtered during
        // bypass. Resetting the detectors makes compression start from rest when sound returns.
        if (ioBatch.isSilent() || fEnable.get() != 1.0f)
        {
            fEnvelope = fRms = 1e-25f;
            if (fLastMeter != 0.0f)
            {
                fLastMeter = 0.0f;
                fArgs.fModel->setFloat(fGuiFeedbackId, 0.0f);
            }
            return;
        }
        const float sampleRate = fSampleRate;
        const float attack = fAttack.get();
        if (attack != fAttackSource)
        {
            fAttackSource = attack;
            fAttackCoefficient = timeCoefficient(attack, kAttackLow, kAttackHigh, sampleRate);
        }
        const float release = fRelease.get();
        if (release != fReleaseSource)
        {
            fReleaseSource = release;
            fReleaseCoefficient = timeCoefficient(release, kReleaseLow, kReleaseHigh, sampleRate);
        }
        const float threshold = -48.0f * fThreshold.get();
        // The knob maps to a ratio of 8^position, from 1:1 to 8:1, and slope is the negated share
        // of the excess to remove. Position 0.5 gives 2.83:1 and slope -0.646; with a -24 dB
        // threshold, make-up is -0.646 * -24 / 4 = 3.9 dB.
        const float slope = 1.0f / std::pow(8.0f, fRatio.get()) - 1.0f;
        const float makeup = fGainComp.get() > 0.0f ? slope * threshold / 4.0f : 0.0f;
        const bool rms = fAveraging.get() != 0.0f;
        // Without a sidechain the detector is the very batch being scaled, so frame k must be read
        // before the gain loop below changes it.
        const cAudioBatchBuffer& detector = fHasSidechain ? fSidechainBatch : ioBatch;
        const int detectorChannels = std::min(channels, detector.fNumChannels);
        float deepest = 0.0f;
        for (int k = 0; k < kBatchFrames; ++k)
        {
            const float xL = detector.fChannels[0][k];
            const float xR = detectorChannels > 1 ? detector.fChannels[1][k] : 0.0f;
            float level;
            if (rms)
            {
                // The channels' powers are summed, not averaged, so equal left and right signals
                // read 3 dB higher than one alone.
                const float w = xL * xL + (detectorChannels > 1 ? xR * xR : 0.0f) + 1e-25f;
                fRms = w + (fRms - w) * fRmsCoefficient;
                level = std::sqrt(fRms);
            }
            else
                level = detectorChannels > 1 ? std::max(std::fabs(xL), std::fabs(xR)) : std::fabs(xL);
            // 1e-25 keeps log10 away from zero. A level of 0.5 is 18 dB over a -24 dB threshold;
            // settled at slope -0.646 that is -11.6 dB, and 3.9 dB of make-up leaves a gain of
            // about 0.41.
            const float over = std::max(0.0f, 20.0f * std::log10(level + 1e-25f) - threshold) + 1e-25f;
            const float c = fEnvelope < over ? fAttackCoefficient : fReleaseCoefficient;
            fEnvelope = c * (fEnvelope - over) + over;
            const float reduction = (fEnvelope - 1e-25f) * slope;
            const float gain = std::pow(10.0f, (reduction + makeup) / 20.0f);
            for (int ch = 0; ch < channels; ++ch)
                ioBatch.fChannels[ch][k] *= gain;
            deepest = std::min(deepest, reduction);
        }
        fLastReduction = deepest;
        fMeterCounter = (fMeterCounter + 1) % 16;
        if (fMeterCounter != 0 || fGuiWindowIsOpen.get() == 0.0f)
            return;
        // Full scale is 36 dB of reduction without make-up, so 12 dB shows as 0.33.
        const float meter = std::min(std::max(-deepest / 36.0f, 0.0f), 1.0f);
        if (meter != fLastMeter)
        {
            fLastMeter = meter;
            fArgs.fModel->setFloat(fGuiFeedbackId, meter);
        }
    }

    std::shared_ptr<iBlock>& createSimpleCompBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createSimpleCompBlock");
        oBlock = std::make_shared<cSimpleCompBlock>(iArgs);
        return oBlock;
    }
}
