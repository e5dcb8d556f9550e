/*
 * Mixes a pitch-shifted copy of the signal with a dry copy delayed by the same time. In each
 * sounding batch render first passes the input through the dry delay lines, then settles the shift
 * ratio from Pitch or the LFO, runs one engine per channel and blends the two. prepare has to run
 * first, because it sets up the engines and takes the length of the dry delay from what they
 * return.
 */
#include "PitchShifterBlock.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    cPitchShifterBlock::cPitchShifterBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        bindParam(fEnable, fArgs, "Enable", 1.0f);
        bindParam(fPitch, fArgs, "Pitch", 1.0f);
        bindParam(fType, fArgs, "Type", 0.0f);
        bindParam(fPhase, fArgs, "Phase", 0.0f);
        bindParam(fPhaseStereo, fArgs, "PhaseStereo", 0.0f);
        bindParam(fLfoDepth, fArgs, "LfoDepth", 0.5f);
        bindParam(fLfoEnable, fArgs, "LfoEnable", 0.0f);
        bindParam(fLfoRate, fArgs, "LfoRate", 0.5f);
        bindParam(fMix, fArgs, "Mix", 0.5f);
        bindOutputParam(fLatency, fArgs, "Latency", 0.0f, false);
    }

    void cPitchShifterBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        int32_t latency = 0;
        for (cPitchShiftEngine& engine : fEngines)
            latency = engine.init(fFrameSize, fOversampling, iSampleRate);
        fLfo.fSamplePeriod = 1.0f / iSampleRate;
        fLfo.fPhase = 0.0f;
        // Published in seconds: a frame of 1024 samples at 44100 Hz is about 0.023.
        fLatency.set(static_cast<float>(latency) / iSampleRate);
        // The dry read runs a batch behind the line's length: a ring of latency + 64 delays the dry
        // signal as much as the shifted one.
        for (cFixedDelayLine& line : fDryLines)
        {
            line.setCapacity(latency + kBatchFrames + 1);
            line.setFractionalDelay(static_cast<float>(latency + kBatchFrames), false, 0);
        }
    }

    void cPitchShifterBlock::render(cAudioBatchBuffer& ioBatch)
    {
        // Sound can remain in the engines or in the dry line, so the longer of the two sets how
        // long rendering goes on after the input falls silent.
        if (!fTail.keepsSounding(ioBatch, [this] {
                return std::max(fEngines[0].getTailLength(), fDryLines[0].getDelay());
            }))
            return;
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        // The dry path runs in every batch, so switching never moves the dry signal in time.
        float dry[2][kBatchFrames];
        for (int c = 0; c < channels; ++c)
        {
            cFixedDelayLine& line = fDryLines[c];
            const float* samples = ioBatch.fChannels[c];
            for (int j = 0; j < kBatchFrames; ++j)
                line.write(samples[j]);
            // From the next write position on, in ring order: the line's length less 64 samples late.
            for (int j = 0; j < kBatchFrames; ++j)
                dry[c][j] = line.peek(j);
        }
        // Bypass puts out the delayed dry signal and not the input, so the block's delay stays the
        // same whether it is on or off.
        if (fEnable.get() != 1.0f)
        {
            for (int c = 0; c < channels; ++c)
                std::copy(dry[c], dry[c] + kBatchFrames, ioBatch.fChannels[c]);
            return;
        }
        const float lfoRate = fLfoRate.get();
        if (lfoRate != fLastLfoRate)
        {
            fLastLfoRate = lfoRate;
            // Maps the 0 to 1 control linearly to the rate, so 0.5 is 20 Hz.
            fLfo.setFrequency(40.0f * lfoRate);
        }
        const float pitch = fPitch.get();
        if (pitch != fLastPitch)
        {
            // The LFO starts its cycle again when Pitch leaves exactly 1.
            if (fLastPitch == 1.0f)
                fLfo.fPhase = 0.0f;
            fLastPitch = pitch;
        }
        if (fLfoEnable.get() == 1.0f)
        {
            // Stepped once a batch, by a batch's worth of phase: the rate is in hertz.
            const float v = lfoSine(fLfo.fPhase, fLfo.fMemory);
            fLfo.fPhase = wrapLfoPhase(fLfo.fPhase + fLfo.fIncrement * kBatchFrames);
            // The exponent reduces to depth times v, so the sweep is centred on the original pitch
            // and spans an octave each way at depth 1. Depth 0.5 at v = 1 gives 2^0.5, about 1.41.
            // Pitch has no part in the ratio here.
            fShift = std::pow(2.0f, 2.0f * ((fLfoDepth.get() * v + 1.0f) * 0.5f) - 1.0f);
        }
        else
            fShift = pitch;
        const float mix = fMix.get();
        const bool vocoder = fType.get() >= 0.5f;
        for (int c = 0; c < channels; ++c)
        {
            float* samples = ioBatch.fChannels[c];
            if (vocoder)
                fEngines[c].processPhaseVocoder(fShift, kBatchFrames, samples, fShifted[c]);
            else
            {
                const float sigma = c == 0 ? -1.0f : 1.0f;
                // Counted in turns, which the engine multiplies by 2 pi. With Phase 0.25,
                // PhaseStereo 0 gives 0.25 on both channels, while 1 gives 0 on the first and 0.5
                // on the second.
                const float rotation = (fPhaseStereo.get() * sigma + 1.0f) * fPhase.get();
                fEngines[c].processBinShift(fShift, rotation, kBatchFrames, samples, fShifted[c]);
            }
            // The gains add up to one. The engine has read the whole batch by now, so overwriting
            // the samples is harmless.
            for (int j = 0; j < kBatchFrames; ++j)
                samples[j] = mix * fShifted[c][j] + (1.0f - mix) * dry[c][j];
        }
    }

    // Stores the new block in oBlock and returns that same reference.
    std::shared_ptr<iBlock>& createPitchShifterBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createPitchShifterBlock");
        oBlock = std::make_shared<cPitchShifterBlock>(iArgs);
        return oBlock;
    }
}
