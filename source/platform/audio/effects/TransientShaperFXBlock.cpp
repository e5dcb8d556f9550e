/*
 * Delays its input, derives one gain per sample from the sum of the channels and applies it to
 * each of them, in one of two detection modes. drive and process both lead to runBatch, which does
 * the work once per stamp: pull the input, track silence, update latency and coefficients, run the
 * delay lines and detector, then let naturalGains or punchGains turn fGainBuffer from a detector
 * signal into gains. prepare must come before the first batch, since it creates the delay lines
 * and sets the ramp lengths. An optional history collects peaks and gain changes and outlives the
 * audio until it has filled with zeros.
 */
#include "TransientShaperFXBlock.h"
#include "platform/common/MathConstants.h"

#include "EffectSupport.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/ParamBinding.h"
#include "platform/audio/dsp/TimeShapes.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Block
{
    namespace
    {
        using QVR::Math::kTwoPiF;

        // Bends a 0 to 1 knob into a 0 to 1 curve. The callers pass iK = 1 - 2 * iM, which makes
        // the result iM at the knob's centre: iM = 0.41666666 gives 0, 0.41666666 and 1 for iX =
        // 0, 0.5 and 1.
        float skew(float iX, float iM, float iK) { return iM * iX / (1.0f - iK * iX - iM); }

        float coefficientForTime(float iSeconds, float iInvSampleRate)
        {
            // iSeconds acts as the period of the cutoff frequency, so the time constant is
            // iSeconds / 2 pi. It must not be zero; the callers add 1e-5 for that.
            return 1.0f - std::exp(-kTwoPiF * iInvSampleRate / iSeconds);
        }
        float coefficientForHertz(float iHertz, float iInvSampleRate)
        {
            return 1.0f - std::exp(-kTwoPiF * iHertz * iInvSampleRate);
        }

        cParamRamp makeShaperRamp()
        {
            cParamRamp ramp;
            // fSteps is left to prepare, because it depends on the sample rate.
            ramp.fMaxStep = 1e6f;
            ramp.fJumpThreshold = 1e-4f;
            ramp.fStepIndex = -1;
            return ramp;
        }

        float clampHistory(float iValue) { return std::min(std::max(iValue, -1.05f), 1.05f); }

        // A point period of samples: at least one, so the countdown always moves on.
        int32_t peakPeriodAtLeastOne(float iMilliseconds, float iSampleRate)
        {
            // Adding 0.5 rounds to the nearest sample: 8.333333 ms at 48000 Hz gives 400.
            return std::max(1, truncToInt32(iMilliseconds * 0.001f * iSampleRate + 0.5f));
        }
    }

    cTransientShaperFXBlock::cTransientShaperFXBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fAttackRamp(makeShaperRamp()), fSustainRamp(makeShaperRamp()), fNatOutFilter(makeOnePole())
    {
        const Model::tStore& store = fArgs.fModel;
        int32_t priority = 0;
        const cConfigRecord config(fArgs.fConfig);
        // Words and values come in pairs. A known word consumes its value through the extra step
        // at the end of the loop, while an unknown word advances by one cell, so the next cell is
        // tried as a word. A later pair overrides an earlier one, and text that is no number reads
        // as 0.
        for (int cell = 0; cell + 1 < config.size(); ++cell)
        {
            const std::string word = config.text(cell);
            const std::string value = config.text(cell + 1);
            const long number = std::strtol(value.c_str(), nullptr, 10);
            const int32_t clamped = static_cast<int32_t>(std::clamp(number, long(INT32_MIN), long(INT32_MAX)));
            if (word == "ch")
            {
                // With "in" the count set so far, 2 by default, remains the number of port
                // channels, and prepare picks the active count within it.
                if (value == "in")
                    fNumInChannelsId = store->find("NumInChannels");
                else
                    fNumChannels = clamped;
            }
            else if (word == "wsize")
                fHistorySize = clamped;
            else if (word == "driverprio")
                priority = clamped;
            else
                continue;
            ++cell;
        }
        // The detector divides by the channel count and the history reads the first channel.
        if (fNumChannels < 1)
            THROW(std::runtime_error("cTransientShaperFX needs at least one channel"));
        fRegisteredChannels = fNumChannels;
        // A zero or negative size leaves the history off, and its parameters are then not
        // declared.
        fHistoryEnabled = fHistorySize > 0;
        if (fHistoryEnabled)
        {
            bindParam(fPeakBufMsPP, fArgs, "AudioPeakBufMsPP", 8.333333f);
            fPeakBufL.declare(store, fArgs.fParamPrefix + "AudioPeakBufL", fHistorySize, 0.0f, true);
            fPeakBufR.declare(store, fArgs.fParamPrefix + "AudioPeakBufR", fHistorySize, 0.0f, true);
            bindOutputParam(fNonSilenceTick, fArgs, "NonSilenceTick", 1.0f, true);
        }
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fNaturalParam, fArgs, "Natural", 0.0f);
        bindParam(fAttack, fArgs, "Attack", 0.5f);
        bindParam(fAttackDecayEnvTime, fArgs, "AttackDecayEnvTime", 0.0f);
        bindParam(fSustain, fArgs, "Sustain", 0.5f);
        bindParam(fAttackTime, fArgs, "AttackTime", 0.66f);
        bindParam(fSustainTime, fArgs, "SustainTime", 0.49f);
        bindParam(fNatLatency, fArgs, "Nat_Latency", 0.004f);
        bindParam(fNatF1, fArgs, "Nat_F1", 1.0f);
        bindParam(fNatF2, fArgs, "Nat_F2", 0.15f);
        bindParam(fNatF3, fArgs, "Nat_F3", 1.0f);
        bindParam(fNatD1, fArgs, "Nat_D1", 0.5f);
        bindParam(fNatSmParam, fArgs, "Nat_Sm", 0.5f);
        fNaturalChanged = true;

        // Allocated after the channel check, because a constructor that throws runs no destructor
        // to free the buffer.
        fGainBuffer = static_cast<float*>(allocAlignedStorage(sizeof(float) * kBatchFrames));
        std::memset(fGainBuffer, 0, sizeof(float) * kBatchFrames);
        fBatch.setNumChannels(fNumChannels);
        fPortManager->registerPort(&fInputSlot, "in", 0, fNumChannels);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fNumChannels);
        if (fArgs.fDriveManager)
            fDriveId = fArgs.fDriveManager->registerBlock(this, 80, priority);
    }

    cTransientShaperFXBlock::~cTransientShaperFXBlock()
    {
        // fDriveId stays -1 when there was no drive manager to register with.
        if (fDriveId != -1 && fArgs.fDriveManager)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
        void* storage = fGainBuffer;
        freeAlignedStorage(&storage);
    }

    int32_t cTransientShaperFXBlock::latencySamples()
    {
        // Reads the parameter anew on each call, so the latency can change between batches.
        return timeSpecToSamples(fNatLatency.get(), fSampleRate, kBatchFrames);
    }

    void cTransientShaperFXBlock::prepare(float iSampleRate)
    {
        const Model::tStore& store = fArgs.fModel;
        fSampleRate = iSampleRate;
        fInvSampleRate = 1.0f / iSampleRate;
        if (fHistoryEnabled)
        {
            fPeakPeriodMs = fPeakBufMsPP.get();
            fPeakPeriod = fPeakCountdown = peakPeriodAtLeastOne(fPeakPeriodMs, iSampleRate);
        }
        const int idleId = store->find("TavrinIdleRate");
        const float idleRate = idleId != -1 ? store->getFloat(idleId) : 0.0f;
        const float quotient = iSampleRate * 0.015625f / idleRate;
        // One tick per third of an idle period: 48000 Hz is 750 batches a second, so an idle rate
        // of 60 gives 12.5, cut to 12, and a divisor of 4. A missing or zero rate falls back to 1,
        // and the lower bound of 1 keeps the modulo in runBatch valid.
        fTickDivisor = idleRate > 0.0f && quotient < 2147483647.0f ? std::max(1, truncToInt32(quotient) / 3) : 1;
        fDetector.prepare(fInvSampleRate);
        fPunch.fAttackHold = 1.0f;
        fPeakExtreme = fGainExtreme = 0.0f;
        // The batch keeps the registered count, so that it can be exchanged with the consumer's;
        // channels beyond "NumInChannels" stay silent, channels beyond the ports do not exist.
        if (fNumInChannelsId != -1)
            fNumChannels = std::clamp(truncToInt32(store->getFloat(fNumInChannelsId)), 1, fRegisteredChannels);
        // The capacity is fixed here from the current latency. runBatch clamps to it, so a longer
        // latency set later takes full effect after the next prepare.
        const int32_t capacity = std::max(1, latencySamples());
        fDelayLines.resize(static_cast<size_t>(fNumChannels));
        for (auto& line : fDelayLines)
        {
            // resize keeps existing lines and adds null entries, which are filled here.
            if (!line)
                line = std::make_unique<cFixedDelayLineBase<float>>();
            line->setCapacity(capacity);
        }
        // Makes the next enabled batch clear the detector and rebuild the coefficients, which
        // depend on the sample rate.
        fNaturalChanged = true;
        resetEnvelopes();
        // The ramps advance once per batch: at 48000 Hz, 5 ms gives 3.75, cut to 3 steps, and 20
        // ms gives 15.
        fAttackRamp.fSteps = truncToInt32(iSampleRate * 0.005f / 64.0f);
        fSustainRamp.fSteps = truncToInt32(iSampleRate * 0.02f / 64.0f);
    }

    void cTransientShaperFXBlock::resetEnvelopes()
    {
        fNatSlowRise = fNatSlowFall = 0.001f;
        fNatPeak = fNatPeakHold = fNatSmooth1 = fNatSmooth2 = 0.0f;
        // The gain smoothers start at 1, so shaping sets out from unity gain.
        fNatOut1 = fNatOut2 = 1.0f;
        fPunch.resetFollowers();
    }

    void cTransientShaperFXBlock::drive(uint32_t iStamp)
    {
        // Whichever of drive and process comes first for a stamp does the work; the other finds it
        // done.
        runBatch(static_cast<int32_t>(iStamp));
        if (fBatch.fGain != 0.0f)
            activateConnection(fOutput, iStamp);
    }

    void cTransientShaperFXBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        runBatch(ioBatch.fStamp);
        // Exchanging buffers avoids a copy. The sign flip changes the stamp on fBatch but not
        // fLastStamp, so another call with the same stamp still does not run the batch again.
        if (ioBatch.exchangeStorage(fBatch))
            fBatch.fStamp = -fBatch.fStamp;
        else
            ioBatch.copyFrom(fBatch);
    }

    void cTransientShaperFXBlock::computeCoefficients(bool iNatural, float iAttack, float iSustain)
    {
        const float t = fInvSampleRate;
        if (!iNatural)
        {
            fPunch.setCoefficients(iAttack, iSustain, fAttackTime.get(), fSustainTime.get(),
                                   fAttackDecayEnvTime.get(), t);
            return;
        }
        // The exponent works out as 1 - 2 * iAttack. It is applied to a ratio of at most 1, so
        // attack 1 gives -1 and boosts, 0.5 gives 0 and a gain of 1, and attack 0 gives 1 and
        // cuts.
        const float g = (iAttack - 0.5f) * 0.5f + 0.5f;
        fNatAttackExp = 2.0f - 4.0f * g;
        // Sustain 0, 0.5 and 1 give exponents of -0.5, 0 and 0.7. The ratio here is at least 1, so
        // a positive exponent boosts.
        const float h = 0.25f + 0.6f * skew(iSustain, 0.41666666f, 0.16666669f);
        fNatSustainExp = 2.0f * h - 1.0f;
        // The knob spans 10 microseconds to 1 s with about 45 ms at its centre; the fall time
        // below reaches 100000 s with 2 s at its centre.
        const float rise = 1e-5f + 0.99999f * skew(fAttackTime.get(), 0.045445003f, 0.90911f);
        fNatCoefRise = coefficientForTime(rise, t);
        const float fall = 1e-5f + 100000.0f * skew(fSustainTime.get(), 1.99999e-5f, 0.99996f);
        fNatCoefFall = coefficientForTime(fall, t);
        // Runs from 4 to 20000 Hz with 300 Hz at the centre of the knob.
        fNatCoefF1 = coefficientForHertz(4.0f + 19996.0f * skew(fNatF1.get(), 0.014802961f, 0.9703941f), t);
        fNatCoefD1 = coefficientForHertz(1.0f + 19999.0f * skew(fNatD1.get(), 0.0004500225f, 0.99909997f), t);
        fNatCoefF2 = coefficientForHertz(4.0f + 19996.0f * skew(fNatF2.get(), 0.014802961f, 0.9703941f), t);
        fNatSm = 1.0f + 6.0f * skew(fNatSmParam.get(), 0.06666666f, 0.8666667f);
        // The filter takes its cutoff as a fraction of the sample rate, hence the factor t.
        fNatOutFilter.setCutoff((4.0f + 19996.0f * skew(fNatF3.get(), 0.099819966f, 0.8003601f)) * t);
        // naturalGains multiplies by fMakeup, so a value from punch mode must not carry over.
        fPunch.fMakeup = 1.0f;
    }

    // Replaces the detector signal in fGainBuffer with gains. Two peak stages and two smoothers
    // form an envelope; one slow follower stays at or above it and another at or below it. Their
    // ratios to the envelope, raised to the knob exponents, give the sustain and attack gains.
    void cTransientShaperFXBlock::naturalGains()
    {
        const float d = fNatOutFilter.fPole;
        const float low = fNatOutFilter.fLowGain;
        for (int i = 0; i < kBatchFrames; ++i)
        {
            const float m = std::fabs(fGainBuffer[i]) + 1e-5f;
            // Rises at the F1 rate and falls at the D1 rate. The fall aims at m * fNatSm, and as
            // fNatSm is at least 1 for knobs from 0 to 1, a larger value holds the peak longer.
            if (m >= fNatPeak)
                fNatPeak += (m - fNatPeak) * fNatCoefF1;
            else
                fNatPeak += (m * fNatSm - fNatPeak) * fNatCoefD1;
            if (fNatPeak >= fNatPeakHold)
                fNatPeakHold = fNatPeak;
            else
                fNatPeakHold += (fNatPeak * fNatSm - fNatPeakHold) * fNatCoefD1;
            fNatSmooth1 += (fNatPeakHold - fNatSmooth1) * fNatCoefF2;
            fNatSmooth2 += (fNatSmooth1 - fNatSmooth2) * fNatCoefF2;
            const float env = fNatSmooth2;
            // Jumps up with the envelope and falls slowly. With the follower at 0.4, the envelope
            // at 0.1 and an exponent of 0.7, the gain is 4^0.7 = 2.64.
            if (env >= fNatSlowFall)
                fNatSlowFall = env;
            else
                fNatSlowFall += (env - fNatSlowFall) * fNatCoefFall;
            const float sustainGain = std::pow(fNatSlowFall / env, fNatSustainExp);
            // The mirror case: drops at once and rises slowly. At an onset with the follower at
            // 0.1, the envelope at 0.4 and an exponent of -1, the gain is 4.
            if (fNatSlowRise >= env)
                fNatSlowRise = env;
            else
                fNatSlowRise += (env - fNatSlowRise) * fNatCoefRise;
            const float attackGain = std::pow(fNatSlowRise / env, fNatAttackExp);
            // Two one-pole stages in series smooth the gain itself, so jumps of the followers do
            // not reach the audio as steps.
            fNatOut1 = flushDenormal(attackGain * sustainGain * low + d * fNatOut1);
            fNatOut2 = flushDenormal(fNatOut1 * low + d * fNatOut2);
            fGainBuffer[i] = fNatOut2 * fPunch.fMakeup;
        }
    }

    // Replaces the detector signal in fGainBuffer with the product of attack and sustain ratios.
    // The makeup gain enters before the hold, so fAttackHold includes it. The sign of fDirection
    // decides whether the hold acts as a lower or an upper bound, and whether it then falls or
    // grows.
    void cTransientShaperFXBlock::punchGains()
    {
        cPunchEnvelopes& p = fPunch;
        const float envelopeTime = fAttackDecayEnvTime.get();
        const bool holding = envelopeTime > 0.0f;
        float decay = 1.0f;
        if (holding)
            decay = std::exp(-p.fDirection * fInvSampleRate / (0.5f * envelopeTime));
        else
            p.fAttackHold = 1.0f;
        for (int i = 0; i < kBatchFrames; ++i)
        {
            const float m = std::fabs(fGainBuffer[i]) + 1e-5f;
            float t = p.attackRatio(m) * p.fMakeup;
            if (holding)
            {
                if ((t - p.fAttackHold) * p.fDirection < 0.0f)
                    t = p.fAttackHold;
                p.fAttackHold = t * decay;
            }
            else if ((t - 1.0f) * p.fDirection < 0.0f)
                t = 1.0f;
            fGainBuffer[i] = p.sustainRatio(m) * t;
        }
    }

    void cTransientShaperFXBlock::pushHistory(float iLeft, float iRight)
    {
        fPeakBufL.push(iLeft);
        fPeakBufR.push(iRight);
        const float milliseconds = fPeakBufMsPP.get();
        if (milliseconds != fPeakPeriodMs)
        {
            fPeakPeriodMs = milliseconds;
            fPeakPeriod = peakPeriodAtLeastOne(milliseconds, fSampleRate);
        }
        // Adding the period instead of assigning it carries the overshoot on: with 400 samples and
        // batches of 64, a point falls due after 7 batches at -48, and the next countdown starts
        // at 352.
        fPeakCountdown += fPeakPeriod;
    }

    void cTransientShaperFXBlock::historyStep(float iPeak)
    {
        const float* first = fBatch.fChannels[0];
        float gmax = 0.0f;
        float gmin = 100000.0f;
        for (int k = 0; k < kBatchFrames; ++k)
        {
            // A zero output sample counts as unity gain, so gains computed over digital silence do
            // not show up as gain changes.
            const float g = first[k] != 0.0f ? fGainBuffer[k] : 1.0f;
            gmax = std::max(gmax, g);
            gmin = std::min(gmin, g);
        }
        const float logMax = std::log(gmax);
        const float logMin = std::log(gmin);
        const float lg = std::fabs(logMax) > std::fabs(logMin) ? logMax : logMin;
        if (!(std::fabs(fGainExtreme) > std::fabs(lg)))
            fGainExtreme = lg;
        if (!(std::fabs(fPeakExtreme) > std::fabs(iPeak)))
            fPeakExtreme = iPeak;
        fPeakCountdown -= kBatchFrames;
        if (fPeakCountdown > 0)
            return;
        // The first array takes the signed peak and the second half the natural log of the gain: a
        // gain of 2 is stored as 0.347.
        pushHistory(clampHistory(fPeakExtreme), clampHistory(0.5f * fGainExtreme));
        fPeakExtreme = fGainExtreme = 0.0f;
    }

    void cTransientShaperFXBlock::runBatch(int32_t iStamp)
    {
        if (iStamp == fLastStamp)
            return;
        // Set before the pull, so a call that came back here with the same stamp during it would
        // return at once.
        fLastStamp = iStamp;
        fBatch.fStamp = iStamp;
        pullInto(fInput, fBatch);

        if (!fBatch.isSilent())
        {
            // Envelopes left from before the silence would misjudge the first sound after it.
            if (fSilent)
            {
                LOG_DEBUG("resetEnvelopes %s %d", fName.c_str(), iStamp);
                resetEnvelopes();
            }
            fSilent = false;
            fSilentCountdown = 0;
            fHistorySilent = false;
            fHistoryCountdown = 0;
        }
        else if (!fSilent)
        {
            fBatch.clear();
            // Keeps running on zeros until the delay lines are empty. A latency of 192 gives 3 + 1
            // = 4: three batches still push out 192 samples, and the fourth sets fSilent.
            const int32_t c = fSilentCountdown != 0 ? fSilentCountdown : (latencySamples() + 63) / 64 + 1;
            fSilentCountdown = c - 1;
            if (fSilentCountdown <= 0)
                fSilent = true;
            LOG_DEBUG("drive silent %s %d %d", fName.c_str(), c - 1, iStamp);
        }

        if (fHistoryEnabled && !fHistorySilent)
        {
            if (fSilent)
            {
                int64_t c = fHistoryCountdown;
                // Enough batches to overwrite the whole history with zeros: a period of 400 and
                // 100 points give 7 * 100 + 1 = 701. The product is formed in 64 bits and capped
                // so that it fits the counter.
                if (c == 0)
                    c = std::min<int64_t>(int64_t((fPeakPeriod + 63) / 64) * fHistorySize + 1, INT32_MAX);
                fHistoryCountdown = static_cast<int32_t>(c - 1);
                if (fHistoryCountdown == 0)
                    fHistorySilent = true;
                fPeakCountdown -= kBatchFrames;
                if (fPeakCountdown <= 0)
                    pushHistory(0.0f, 0.0f);
            }
            fTickCounter += 1;
            // The tick keeps advancing while trailing zeros are pushed and stops once
            // fHistorySilent is set.
            if (fTickCounter % fTickDivisor == 0)
                fNonSilenceTick.set(fArgs.fModel->getFloat(fNonSilenceTick.getId()) + 1.0f);
        }

        if (fSilent)
            return;
        if (fEnable.get() < 0.5f)
        {
            // A disabled block passes the pulled batch on undelayed and unshaped. The flag makes
            // it start with a cleared detector when it is enabled again.
            fNaturalChanged = true;
            return;
        }

        const int32_t capacity = fDelayLines.empty() ? 1 : fDelayLines[0]->getCapacity();
        const int32_t latency = std::clamp(latencySamples(), 1, capacity);
        if (!fDelayLines.empty() && latency != fDelayLines[0]->getDelay())
        {
            LOG_INFO("TSFX latency %s: %d", fArgs.fPath.c_str(), latency);
            for (auto& line : fDelayLines)
                line->setDelay(latency);
        }

        const float naturalValue = fNaturalParam.get();
        const bool natChanged = fNaturalChanged || naturalValue != fLastNatural;
        fNaturalChanged = false;
        fLastNatural = naturalValue;
        fNatural = naturalValue > 0.5f;
        float attack = 0.5f;
        float sustain = 0.5f;
        const bool attackMoved = fAttackRamp.next(fAttack.get(), attack);
        const bool sustainMoved = fSustainRamp.next(fSustain.get(), sustain);
        const float inputs[8] = {fAttackTime.get(), fSustainTime.get(), fAttackDecayEnvTime.get(), fNatF1.get(),
                                 fNatF2.get(),      fNatF3.get(),      fNatD1.get(),              fNatSmParam.get()};
        bool inputsChanged = attack != fAttackNow || sustain != fSustainNow;
        // No early exit: each changed value must be stored, or it would count as changed again in
        // the next batch.
        for (int i = 0; i < 8; ++i)
            if (inputs[i] != fLastInputs[i])
            {
                fLastInputs[i] = inputs[i];
                inputsChanged = true;
            }
        if (natChanged || attackMoved || sustainMoved || inputsChanged)
        {
            // The two modes feed the detector from different points of the delay line, so its
            // state does not carry over between them.
            if (natChanged)
                fDetector.clear();
            computeCoefficients(fNatural, attack, sustain);
        }
        fAttackNow = attack;
        fSustainNow = sustain;

        for (int j = fNumChannels; j < fBatch.fNumChannels; ++j)
            std::memset(fBatch.fChannels[j], 0, sizeof(float) * kBatchFrames);
        // Centred knobs are not enough: the last gain must also have come back to exactly 1, or
        // skipping the shaping would cut off a gain still on its way there.
        const bool neutral = fLastGain == 1.0f && attack == 0.5f && sustain == 0.5f;
        const int channels = std::min<int>(fNumChannels, fBatch.fNumChannels);
        const int lines = std::min<int>(channels, static_cast<int>(fDelayLines.size()));
        // The mean serves the history peak; the detector is given the plain sum.
        const float perChannel = 1.0f / static_cast<float>(std::max(1, fNumChannels));
        bool allZero = true;
        float peak = 0.0f;
        for (int i = 0; i < kBatchFrames; ++i)
        {
            float sum = 0.0f;
            for (int j = 0; j < lines; ++j)
            {
                float& sample = fBatch.fChannels[j][i];
                const float input = sample;
                cFixedDelayLineBase<float>& line = *fDelayLines[static_cast<size_t>(j)];
                // Reading ahead of writing cannot return the current input, which fits the lower
                // bound of 1 on the latency.
                sample = line.read();
                line.write(input);
                // Punch mode listens to the delayed sample, so its gain lines up with the audio it
                // is applied to.
                sum += fNatural ? input : sample;
                if (sample != 0.0f)
                    allZero = false;
            }
            const float mono = sum * perChannel;
            if (std::fabs(mono) >= std::fabs(peak))
                peak = mono;
            fGainBuffer[i] = neutral ? 1.0f : fDetector.step(sum);
        }
        // Judged on the delayed samples, so the tail in the delay lines still counts as sound;
        // drive uses this value to decide whether to activate the output.
        fBatch.fGain = allZero ? 0.0f : 1.0f;
        if (!neutral)
        {
            if (fNatural)
                naturalGains();
            else
                punchGains();
            for (int j = 0; j < channels; ++j)
            {
                float* samples = fBatch.fChannels[j];
                for (int i = 0; i < kBatchFrames; ++i)
                    samples[i] *= fGainBuffer[i];
            }
            // Feeds the neutral test of the next batch.
            fLastGain = fGainBuffer[kBatchFrames - 1];
        }
        // Runs after shaping, as historyStep reads the final gains; in the neutral case these are
        // the ones written above.
        if (fHistoryEnabled)
            historyStep(peak);
    }

    std::shared_ptr<iBlock>& createTransientShaperFXBlock(std::shared_ptr<iBlock>& oBlock,
                                                          const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createTransientShaperFXBlock");
        oBlock = std::make_shared<cTransientShaperFXBlock>(iArgs);
        return oBlock;
    }
}
