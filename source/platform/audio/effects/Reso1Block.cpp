/*
 * Runs one tuned resonator per channel, blends it with the dry input and derives a smoothed level
 * meter from the resonator output. render works in dependency order: mix gains, then periods, then
 * the feedback that is computed from those periods, then the tone filters, and only then the
 * samples. prepare must run first, because it sizes the resonator lines and marks the tuning as
 * stale. The meter is stepped once per processed batch from the peak that the sample loop
 * collected.
 */
#include "Reso1Block.h"
#include "platform/common/MathConstants.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        using QVR::Math::kHalfPiF;
    }

    cReso1Block::cReso1Block(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fDampFilter(makeOnePole()), fSoftenFilter(makeOnePole())
    {
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fDecay, fArgs, "Decay", 0.8f);
        bindParam(fDampen, fArgs, "Dampen", 0.3f);
        bindParam(fSoften, fArgs, "Soften", 0.75f);
        bindParam(fLevel, fArgs, "Level", 0.15f);
        bindParam(fTuning, fArgs, "Tuning", 0.5f);
        bindParam(fStereoDetune, fArgs, "StereoDetune", 0.5f);
        fMeterId = Model::findOrCreateFloat(fArgs.fModel, fArgs.fParamPrefix + "GR", 0.0f, true);
        fMeterFilter.fFrequency = -1.0f;
        fMeterFilter.fMaxFrequency = 0.45f;
        fMeterFilter.fDamping = 1.0f;
        fMeterFilter.fMaxDamping = 1.0f;
        fMeterFilter.fF = 1.0f;
        fMeterFilter.fEffectiveDamping = 1.0f;
    }

    void cReso1Block::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fLastDecay = fLastSoften = -1.0f;
        for (cResonator& resonator : fResonators)
            resonator.setCapacity(noteLineCapacity(-3.0, iSampleRate));
        // Periods are measured in samples, so a new rate makes them stale even when no knob has
        // moved.
        fRetune = true;
        // The meter filter is stepped once per batch, not per sample. At 48000 Hz the value is
        // 0.04, well under the 0.45 set as its maximum.
        fMeterFilter.setFrequency(1920.0f / iSampleRate);
    }

    void cReso1Block::render(cAudioBatchBuffer& ioBatch)
    {
        // Written as a negated comparison so that a value that is not a number also counts as off.
        // The batch is then left as it came.
        if (!(fEnable.get() > 0.5f))
        {
            fActive = false;
            return;
        }
        fActive = true;
        if (!fTail.begin(ioBatch, fLastDecay, fSampleRate, fMix.fPreviousWet))
            return;

        const float level = fLevel.get();
        if (level != fLastLevel)
        {
            fLastLevel = level;
            // Level 0 gives dry 1 and wet 0, level 1 gives dry 0 and wet 1, and 0.15 gives about
            // 0.97 and 0.23.
            fMix.fDry = std::cos(level * kHalfPiF);
            fMix.fWet = std::sin(level * kHalfPiF);
        }
        // Either knob's cache mark is clear after a new value arrived.
        const bool tuningChanged = !fTuning.isCacheCurrent() || !fStereoDetune.isCacheCurrent();
        // The marks are tested before the get() calls below, because reading a knob sets its mark
        // again. A batch that returned earlier has not read them, so its change is still pending
        // here.
        if (fRetune || tuningChanged)
        {
            fRetune = false;
            const float semitones = (fTuning.get() - 0.5f) * 2.0f * 36.0f;
            const float detune = (fStereoDetune.get() - 0.5f) * 2.0f * 6.0f;
            const float note = semitones + 33.0f;
            // Detune needs two channels to spread over. With Tuning 0.75 the note is 18 + 33 = 51,
            // and StereoDetune 0.75 puts the left at 48 and the right at 54; a mono block keeps
            // 51.
            const bool split = fNumChannels == 2 && detune != 0.0f;
            for (int c = 0; c < 2; ++c)
            {
                const float channelNote = split ? (c == 0 ? note - detune : note + detune) : note;
                cResonator& resonator = fResonators[c];
                resonator.fPeriod = notePeriod(channelNote, fSampleRate);
                resonator.setFractionalDelay(resonator.fPeriod, true, 0);
            }
            // The feedback belongs to the old period, so the next step has to recompute it even
            // for an unchanged knob.
            fLastDecay = -1.0f;
        }
        const float decay = fDecay.get();
        if (decay != fLastDecay)
        {
            fLastDecay = decay;
            for (cResonator& resonator : fResonators)
                resonator.fFeedback = decayFeedback(decay, resonator.fPeriod, fSampleRate);
        }
        retuneToneFilter(fDampen.get(), fLastDampen, fDampOn, fDampFilter, dampCutoff, fSampleRate);
        retuneToneFilter(fSoften.get(), fLastSoften, fSoftenOn, fSoftenFilter, softenCutoff, fSampleRate);

        fMix.begin();
        fPeak = 0.0f;
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        for (int c = 0; c < channels; ++c)
        {
            cResonator& resonator = fResonators[c];
            float* samples = ioBatch.fChannels[c];
            for (int k = 0; k < kBatchFrames; ++k)
            {
                const float x = samples[k];
                const float y = resonator.step(x, 1.0f, fDampOn, fDampFilter);
                // The peak is a squared value taken over both channels, before softening and the
                // mix, so Level does not affect the meter.
                fPeak = std::max(fPeak, y * y);
                float v = y;
                if (fSoftenOn)
                    v = onePoleLow(fSoftenFilter, v, fSoftenState[c]);
                samples[k] = v * fMix.wet(k) + x * fMix.dry(k);
            }
        }
        fMix.end();

        fMeterCounter = (fMeterCounter + 1) % 8;
        // As the peak is squared, 10 * log10 gives decibels: -42 dB maps to 0 and +12 dB to 1. A
        // silent batch yields minus infinity, which the clamp turns into 0.
        const float target = std::min(std::max((10.0f * std::log10(fPeak) + 42.0f) / 54.0f, 0.0f), 1.0f);
        // The order matters: the low state moves with the old band value, and the high value then
        // uses the new low. At rest the band is 0 and the low state equals the target.
        fMeterLow = fMeterLow + fMeterFilter.fF * fMeterBand;
        const float high = target - fMeterFilter.fEffectiveDamping * fMeterBand - fMeterLow;
        fMeterBand = flushDenormal(fMeterBand + fMeterFilter.fF * high);
        if (fMeterCounter == 0)
            fArgs.fModel->setFloat(fMeterId, fMeterLow < 0.01f ? 0.0f : fMeterLow);
    }

    std::shared_ptr<iBlock>& createReso1Block(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createReso1Block");
        oBlock = std::make_shared<cReso1Block>(iArgs);
        return oBlock;
    }
}
