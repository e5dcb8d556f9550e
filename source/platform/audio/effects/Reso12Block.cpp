/*
 * Feeds each channel through twelve tuned resonators and mixes their sum over the dry input, with
 * a small fade state machine deciding whether a batch is processed at all. render first moves the
 * fade, then refreshes whatever depends on a changed knob (mix gains, periods, feedback, tone
 * filters), and last processes the samples in place. The fLast fields hold the values last
 * applied; writing -1 into one forces the matching step to run again, which is how prepare,
 * objectChanged and the retune step reach the later code. prepare has to come before render, since
 * it sizes the delay lines and sets the fade lengths.
 */
#include "Reso12Block.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/MathConstants.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        constexpr float kQuarterPi = QVR::Math::kPiF / 4.0f;
    }

    cReso12Block::cReso12Block(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fDampFilter(makeOnePole()), fSoftenFilter(makeOnePole())
    {
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fDecay, fArgs, "Decay", 0.8f);
        bindParam(fDampen, fArgs, "Dampen", 0.3f);
        bindParam(fSoften, fArgs, "Soften", 0.75f);
        bindParam(fTranspose, fArgs, "Transpose", 0.5f);
        bindParam(fLevel, fArgs, "Level", 0.15f);
        const Model::tStore& store = fArgs.fModel;
        fHiddenEnableId = findOrDeclareFloat(store, (fArgs.fParamPrefix + "HiddenEnable").c_str(), 0.0f);
        fTuningMasterId = findOrDeclareFloat(store, "Tuning_Master", 0.5f);
        fListeners.add(store, fArgs.fObserverHandle, fTuningMasterId, 0, this, false);
    }

    cReso12Block::~cReso12Block() { fListeners.clear(); }

    void cReso12Block::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fLastDecay = fLastSoften = fLastTranspose = -1.0f;
        // Fades are counted in batches of 64 frames: at 48000 Hz, 187.5 is cut to 187 batches in
        // and 502.5 to 502 batches out.
        fFadeInLength = truncToInt32(iSampleRate * 0.25f / 64.0f);
        fFadeOutLength = truncToInt32(iSampleRate * 0.67f / 64.0f);
        for (int i = 0; i < kResonators; ++i)
            for (cChannel& channel : fChannels)
                channel.fResonators[i].setCapacity(noteLineCapacity(21 + i, iSampleRate));
    }

    void cReso12Block::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        // The master tuning enters all the periods, so the next processed batch must recompute
        // them although Transpose itself has not moved.
        if (iId == fTuningMasterId)
            fLastTranspose = -1.0f;
    }

    void cReso12Block::render(cAudioBatchBuffer& ioBatch)
    {
        const bool on = fEnable.get() > 0.5f && fArgs.fModel->getFloat(fHiddenEnableId) > 0.5f;
        float g = 1.0f;
        // fActive becomes true only when a fade-in ends and false only after the drain. A switch
        // flipped midway therefore waits: the running fade, and the drain after a fade-out, finish
        // before the opposite fade starts.
        if (on && !fActive && fFadeDirection == 0)
        {
            fFadeDirection = 1;
            fFadePosition = 0;
            fTailBatches = 0;
            fMix.fPreviousWet = -1.0f;
        }
        else if (!on && fActive && fTailBatches == 0 && fFadeDirection == 0)
        {
            fFadeDirection = -1;
            fFadePosition = fFadeOutLength;
        }
        if (fFadeDirection == 1)
        {
            fFadePosition += 1;
            if (fFadePosition >= fFadeInLength)
            {
                fActive = true;
                fFadeDirection = 0;
                g = 1.0f;
            }
            else
                g = static_cast<float>(fFadePosition) / static_cast<float>(fFadeInLength);
        }
        else if (fFadeDirection == -1)
        {
            fFadePosition -= 1;
            if (fFadePosition <= 0)
            {
                g = 0.0f;
                fFadeDirection = 0;
                // Resonator 0 has the lowest note and so the longest period. A period of 900
                // samples gives 1 + 14 = 15 batches with g at 0, enough for one full trip through
                // its line.
                fTailBatches = 1 + truncToInt32(fChannels[0].fResonators[0].fPeriod / 64.0f);
            }
            else
                g = static_cast<float>(fFadePosition) / static_cast<float>(fFadeOutLength);
        }
        else if (fTailBatches > 0)
        {
            fTailBatches -= 1;
            g = 0.0f;
            if (fTailBatches == 0)
                fActive = false;
        }
        else if (!fActive)
            return;

        // The fade counters have already moved by now, so a fade keeps its pace even through
        // batches that are skipped here.
        if (!fTail.begin(ioBatch, fLastDecay, fSampleRate, fMix.fPreviousWet))
            return;

        const float level = fLevel.get() * g;
        if (level != fLastLevel)
        {
            fLastLevel = level;
            // Level 1 without a fade gives dry 0.71 and wet 0.33 * 0.71 = 0.23. With g at 0 the
            // gains are dry 1 and wet 0, so a finished fade-out meets the unprocessed signal
            // without a step.
            fMix.fDry = std::cos(level * kQuarterPi);
            fMix.fWet = 0.33f * std::sin(level * kQuarterPi);
        }
        const float transpose = fTranspose.get();
        if (transpose != fLastTranspose)
        {
            fLastTranspose = transpose;
            // Transpose 0.75 gives 6.5, cut to 6 semitones, so resonator 0 gets note 39 and
            // resonator 11 note 50. A master tuning of 1.0 adds 0.55 of a semitone to each.
            const int32_t semitones = truncToInt32((transpose - 0.5f) * 24.0f + 0.5f);
            const float master = fArgs.fModel->getFloat(fTuningMasterId);
            const double fine = (master - 0.5f) * 2.0f * 0.55f;
            for (int i = 0; i < kResonators; ++i)
            {
                const float period = notePeriod(static_cast<double>(semitones) + 33.0 + i + fine, fSampleRate);
                for (int c = 0; c < fNumChannels; ++c)
                {
                    cResonator& resonator = fChannels[c].fResonators[i];
                    resonator.fPeriod = period;
                    resonator.setFractionalDelay(period, true, 0);
                }
            }
            // Feedback is computed from the period, so this must stay ahead of the decay check
            // below.
            fLastDecay = -1.0f;
        }
        const float decay = fDecay.get();
        if (decay != fLastDecay)
        {
            fLastDecay = decay;
            for (int c = 0; c < fNumChannels; ++c)
                for (cResonator& resonator : fChannels[c].fResonators)
                    resonator.fFeedback = decayFeedback(decay, resonator.fPeriod, fSampleRate);
        }
        retuneToneFilter(fDampen.get(), fLastDampen, fDampOn, fDampFilter, dampCutoff, fSampleRate);
        retuneToneFilter(fSoften.get(), fLastSoften, fSoftenOn, fSoftenFilter, softenCutoff, fSampleRate);

        fMix.begin();
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        for (int c = 0; c < channels; ++c)
        {
            cChannel& channel = fChannels[c];
            float* samples = ioBatch.fChannels[c];
            for (int k = 0; k < kBatchFrames; ++k)
            {
                const float x = samples[k];
                float sum = 0.0f;
                for (cResonator& resonator : channel.fResonators)
                    sum += resonator.step(x, g, fDampOn, fDampFilter);
                // The filter coefficients are shared, but each channel passes its own state; one
                // common state would mix the channels.
                if (fSoftenOn)
                    sum = onePoleLow(fSoftenFilter, sum, channel.fSoften);
                samples[k] = sum * fMix.wet(k) + x * fMix.dry(k);
            }
        }
        fMix.end();
    }

    std::shared_ptr<iBlock>& createReso12Block(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createReso12Block");
        oBlock = std::make_shared<cReso12Block>(iArgs);
        return oBlock;
    }
}
