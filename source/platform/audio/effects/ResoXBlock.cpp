/*
 * Feeds a pre-delayed input into one or two groups of damped feedback lines, optionally diffuses
 * each group's sum with all-pass stages, and mixes the result with the dry signal. Control values
 * are refreshed once per batch in render, while the pre-delay and wobble depth ramp across its 64
 * samples. prepare allocates the pre-delay rings and sizes all lines; until then render does
 * nothing. Retuning is deferred through fRetune to the next processed batch and in turn forces the
 * feedback to be recomputed. Per-resonator meters go to the model through ids that the constructor
 * also publishes as two byte strings.
 */
#include "ResoXBlock.h"
#include "platform/common/MathConstants.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Block
{
    namespace
    {
        using QVR::Math::kHalfPiF;
        // Stage delays in seconds; prepare and the retune step in render turn them into samples.
        constexpr float kStageTimes[cResoXBlock::kStages] = {0.012607709f, 0.0099999998f, 0.0077324263f,
                                                             0.0051020407f};

        // The caller's pointer is cleared as well, because render and clearState take a null ring
        // to mean that nothing is allocated.
        void releaseRing(float*& ioSamples)
        {
            void* storage = ioSamples;
            freeAlignedStorage(&storage);
            ioSamples = nullptr;
        }

        // The ids as 32-bit little-endian integers, whatever the machine's byte order.
        std::string idListBytes(const int* iIds, int iCount)
        {
            // Each id takes four bytes, lowest first: 258 becomes 2, 1, 0, 0.
            std::string bytes(static_cast<size_t>(iCount) * 4, '\0');
            for (int i = 0; i < iCount; ++i)
            {
                const uint32_t id = static_cast<uint32_t>(iIds[i]);
                for (int b = 0; b < 4; ++b)
                    bytes[static_cast<size_t>(i * 4 + b)] = static_cast<char>((id >> (8 * b)) & 0xff);
            }
            return bytes;
        }
    }

    cResoXBlock::cResoXBlock(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fDampFilter(makeOnePole()), fSoftenFilter(makeOnePole()),
          fPreDelaySmoother(makeOnePole())
    {
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fDecay, fArgs, "Decay", 0.8f);
        bindSmoothedParam(fDampen, fArgs, "Dampen", Model::makeMetaSpec(0.0f, 11, 0.0f, 22050.0f, 2000.0f, nullptr), false);
        // Its default is given in hertz (a raw 22050 would scale far outside the range).
        bindScaledDefaultParam(fSoften, fArgs, "Soften",
                               Model::makeMetaSpec(22050.0f, 11, 22050.0f, 200.0f, 2000.0f, nullptr));
        bindParam(fLevel, fArgs, "Level", 0.15f);
        bindParam(fDoAllPass, fArgs, "DoAllPass", 1.0f);
        bindParam(fStereoDetune, fArgs, "StereoDetune", 0.0f);
        bindParam(fStereoMode, fArgs, "StereoMode", 0.0f);
        bindParam(fDualMono, fArgs, "DualMono", 0.0f);
        bindParam(fEnableFeedBacks, fArgs, "EnableFeedBacks", 1.0f);
        bindParam(fReverbMode, fArgs, "ReverbMode", 1.0f);
        bindSmoothedParam(fPreDelay, fArgs, "PreDelay", Model::makeMetaSpec(0.01f, 11, 0.0f, 100.0f, 50.0f, nullptr), false);
        bindParam(fPreWobbleNoise, fArgs, "PreWobbleNoise", 0.0f);
        bindParam(fPreWobbleNoiseAmount, fArgs, "PreWobbleNoiseAmount", 0.0f);

        const Model::tStore& store = fArgs.fModel;
        for (int g = 0; g < 2; ++g)
            for (int r = 0; r < kResonators; ++r)
            {
                char name[32];
                // The name carries a two-digit resonator index and then the group, so resonator 7
                // of group 1 ends in "R07_1".
                std::snprintf(name, sizeof(name), "R%d%d_%d", r / 10, r % 10, g);
                fMeterIds[g][r] = Model::findOrCreateFloat(store, fArgs.fParamPrefix + name, 0.0f, true);
            }
        // These lists need the meter ids, so they are built after the loop above. Group 0 goes
        // under the suffix 1 and group 1 under the suffix 2.
        for (int g = 0; g < 2; ++g)
        {
            const std::string name = fArgs.fParamPrefix + (g == 0 ? "FeedBackIds_1" : "FeedBackIds_2");
            int id = store->find(name.c_str());
            if (id == -1)
            {
                id = store->declare(name.c_str(), Model::kKindString);
                store->setString(id, "", 0);
            }
            const std::string bytes = idListBytes(fMeterIds[g], kResonators);
            // The packed ids normally contain zero bytes, so the length is passed explicitly
            // instead of relying on a terminator.
            store->setString(id, bytes.data(), static_cast<int>(bytes.size()));
        }
        fResetCounterId = findOrDeclareFloat(store, "FX_ResetCounter", 0.0f);
        fListeners.add(store, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    cResoXBlock::~cResoXBlock()
    {
        // The registration was given this object's pointer, so it has to end before the object
        // does.
        fListeners.clear();
        for (cRing& ring : fRings)
            releaseRing(ring.fSamples);
    }

    // Silences the resonator lines, the all-pass stages and the pre-delay rings of the channels in
    // use. Tuning, feedback and the tone filters' memories stay as they are. The bound of 2
    // protects the fixed arrays, and the null test covers a call before the rings exist.
    void cResoXBlock::clearState()
    {
        for (int c = 0; c < fNumChannels && c < 2; ++c)
        {
            cGroup& group = fGroups[c];
            for (cResonatorLine& line : group.fResonators)
            {
                line.clear();
                std::fill(line.fSpare, line.fSpare + 4, 0.0f);
            }
            for (cDelayAllPass& stage : group.fStages)
                stage.clear();
            cRing& ring = fRings[c];
            // The mask is the ring size minus one, so mask + 1 is the full sample count.
            if (ring.fSamples != nullptr)
                std::memset(ring.fSamples, 0, sizeof(float) * static_cast<size_t>(ring.fMask + 1));
        }
    }

    void cResoXBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fLastDecay = -1.0f;
        fInvSampleRate = 1.0f / iSampleRate;
        // Retuning gives resonator i the note 23 + i shifted by the detune, so a detune of up to
        // one semitone down still fits the length reserved for 22 + i.
        for (int i = 0; i < kResonators; ++i)
            for (cGroup& group : fGroups)
                group.fResonators[i].setCapacity(noteLineCapacity(22 + i, iSampleRate));
        for (cGroup& group : fGroups)
            for (int k = 0; k < kStages; ++k)
            {
                // The added time is half of the stereo spread used in render, so each stage is
                // sized for its longest possible delay. At 48000 Hz the first stage gets 618
                // samples.
                const int32_t n = truncToInt32((kStageTimes[k] + 0.00026077096f) * iSampleRate + 0.5f);
                group.fStages[k].setCapacity(n);
                group.fStages[k].setDelay(n);
                group.fStages[k].fCoefficient = 0.5f;
            }
        // The delays just set are only the maximum; the next processed batch replaces them with
        // the tuned ones.
        fRetune = true;
        // At 48000 Hz this is about 0.0026, the share of the remaining gap that a falling meter
        // closes per batch.
        fMeterRelease = 1.0f - std::exp(-QVR::Math::kTwoPiF * 20.0f / iSampleRate);
        std::memset(fMeters, 0, sizeof(fMeters));
        fWobbleSpan = 1 + 2 * truncToInt32(0.01f * iSampleRate);
        // Room for the longest pre-delay plus the widest wobble swing. At 48000 Hz that is 4800 +
        // 961 samples and the rounding terms, 5762 in all.
        fRingRequest = truncToInt32(0.1f * iSampleRate + 0.5f + static_cast<float>(fWobbleSpan) + 0.5f);
        int32_t size = 2;
        // The size is raised to a power of two so that indices can wrap with a mask; a request of
        // 5762 becomes 8192.
        while (size < fRingRequest && size < (1 << 30))
            size *= 2;
        for (cRing& ring : fRings)
        {
            // prepare can run again at another rate, so the old ring is released before its
            // replacement is stored.
            releaseRing(ring.fSamples);
            ring.fSamples = static_cast<float*>(allocAlignedStorage(sizeof(float) * static_cast<size_t>(size)));
            std::memset(ring.fSamples, 0, sizeof(float) * static_cast<size_t>(size));
            ring.fMask = size - 1;
            ring.fWrite = 0;
        }
        fWobbleAmount.fMaxStep = iSampleRate * 0.005f / 64.0f * 16384.0f;
        fWobbleAmount.fK = 1.0f - std::exp(-QVR::Math::kPiF * fWobbleAmount.fMaxStep / 0.001f);
        fWobbleAmount.fMinStep = 0.016384f;
        fWobbleAmount.fJump = true;
        const float preDelay = fPreDelay.getScaled() * 0.001f * iSampleRate;
        // Starting the smoother at the knob's own value keeps the pre-delay from gliding up from
        // zero after a rate change.
        fPreDelaySmoothed = preDelay;
        fPreDelaySmoother.setCutoff(64.0f / iSampleRate);
        fPreDelaySmoothed = flushDenormal(fPreDelaySmoother.fLowGain * preDelay +
                                          fPreDelaySmoother.fPole * fPreDelaySmoothed);
        // The delay stays at least 1 because readRing also reads one sample newer than the delay
        // asks for. The upper limit matches the 0.1 s reserved in the ring.
        fPreDelayTarget = std::min(std::max(fPreDelaySmoothed + 1.0f, 1.0f), 0.1f * iSampleRate);
        fWobble.fShape = &lfoSine;
        fWobble.fSamplePeriod = fInvSampleRate;
        fWobble.fPhase = 0.75f;
        fWobble.setFrequency(0.1f);
        fDampFilter.setCutoff(fDampen.getScaled() / iSampleRate);
        fSoftenFilter.setCutoff(fSoften.getScaled() / iSampleRate);
        std::memset(fDampIn, 0, sizeof(fDampIn));
        std::memset(fDampOut, 0, sizeof(fDampOut));
        std::memset(fSoftenOut, 0, sizeof(fSoftenOut));
    }

    // Takes the pre-delay knob's value at once instead of smoothing towards it; the delay used by
    // the samples still ramps there over the next processed batch.
    void cResoXBlock::reset()
    {
        fPreDelaySmoothed = fPreDelay.getScaled() * 0.001f * fSampleRate;
        fWobbleAmount.fJump = true;
    }

    // A change of the shared reset counter restarts the wobble from the phase and rate that
    // prepare sets and empties the tone filters' memories. The resonator lines and rings keep
    // their content.
    void cResoXBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId != fResetCounterId)
            return;
        fWobble.fPhase = 0.75f;
        fWobble.setFrequency(0.1f);
        std::memset(fDampIn, 0, sizeof(fDampIn));
        std::memset(fDampOut, 0, sizeof(fDampOut));
        std::memset(fSoftenOut, 0, sizeof(fSoftenOut));
    }

    // Reads between samples with a cubic through four neighbours. For a delay of 5.25, p1 is 5
    // samples back, p2 is 6, a is 4 and e is 7, with t at 0.25. The curve gives exactly p1 at t =
    // 0 and p2 at t = 1, so a gliding delay crosses whole samples without a jump.
    float cResoXBlock::readRing(const cRing& iRing, float iDelay) const
    {
        const int32_t whole = truncToInt32(iDelay);
        const float t = iDelay - static_cast<float>(whole);
        // This may go negative just after the write position wraps; the mask brings it back. With
        // a ring of 8192, index -3 reads slot 8189.
        const int32_t b = iRing.fWrite - whole;
        const int32_t mask = iRing.fMask;
        const float* ring = iRing.fSamples;
        const float a = ring[(b + 1) & mask];
        const float p1 = ring[b & mask];
        const float p2 = ring[(b - 1) & mask];
        const float e = ring[(b - 2) & mask];
        return (((2.0f * a - 5.0f * p1 + 4.0f * p2 - e) + (e - 3.0f * p2 + 3.0f * p1 - a) * t) * t + (p2 - a)) * t /
                   2.0f +
               p1;
    }

    void cResoXBlock::publishMeters(int iGroups)
    {
        for (int q = 0; q < iGroups; ++q)
            for (int r = 0; r < kResonators; ++r)
            {
                // With a single group, only the first set of model values is written, each with
                // the mean of both meter rows.
                const float value = iGroups == 1 ? (fMeters[0][r] + fMeters[1][r]) * 0.5f : fMeters[q][r];
                fArgs.fModel->setFloat(fMeterIds[q][r], value);
            }
    }

    void cResoXBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fRings[0].fSamples == nullptr)
            return;
        // A new value of a tuning knob is remembered until the next processed batch retunes: the
        // marks are set again by any read.
        if (!fStereoDetune.isCacheCurrent() || !fStereoMode.isCacheCurrent() || !fReverbMode.isCacheCurrent())
            fRetune = true;
        // The mark is taken before get(), which would set it again and hide the change.
        const bool enableChanged = !fEnable.isCacheCurrent();
        const float enable = fEnable.get();
        if (enableChanged && enable < 0.5f)
            clearState();
        // fLevelSeen forces the gains to be computed on the first batch even if the knob's mark is
        // already current.
        const bool levelChanged = !fLevel.isCacheCurrent() || !fLevelSeen;
        const float levelKnob = fLevel.get();
        if (levelChanged)
        {
            fLevelSeen = true;
            const float v = levelKnob;
            // Bends the knob so that its lower half acts gently: 0 gives 0, 0.5 gives 0.075 / 0.5
            // = 0.15 and 1 gives 0.15 / 0.15 = 1. For knob values from 0 to 1 the divisor stays
            // between 0.15 and 0.85.
            fWetCurve = 0.15f * v / ((1.0f - 0.7f * v) - 0.15f);
            fMix.fDry = std::cos(fWetCurve * kHalfPiF);
            fMix.fWet = 0.2f * std::sin(fWetCurve * kHalfPiF);
            // Processing stops at level 0, so the lines are emptied now; otherwise old sound would
            // return when the level is raised.
            if (fWetCurve == 0.0f)
                clearState();
        }
        const int groups = fNumChannels == 2 && fStereoMode.get() != 0.0f ? 2 : 1;
        if (!(enable > 0.5f) || !(levelKnob > 0.0f))
        {
            // With the level at zero but the block enabled, the meters still have to fall. The
            // first meter stands for all of them when deciding whether to go on.
            if (enable > 0.5f && fMeters[0][0] > 0.0001f)
            {
                for (auto& group : fMeters)
                    for (float& meter : group)
                        meter -= meter * fMeterRelease;
                publishMeters(groups);
            }
            return;
        }
        if (!fTail.begin(ioBatch, fLastDecay, fSampleRate, fMix.fPreviousWet))
            return;

        const bool stereoReverb = fStereoMode.get() == 1.0f && fReverbMode.get() == 1.0f;
        const float detuneKnob = fStereoDetune.get();
        if (fRetune)
        {
            fRetune = false;
            float detune = stereoReverb ? detuneKnob : 0.0f;
            // A detune that is not a number would leave every line without a length.
            if (!std::isfinite(detune))
                detune = 0.0f;
            const float spread = stereoReverb ? 0.0005215419f : 0.0f;
            for (int c = 0; c < fNumChannels && c < 2; ++c)
            {
                cGroup& group = fGroups[c];
                for (int i = 0; i < kResonators; ++i)
                {
                    cResonatorLine& line = group.fResonators[i];
                    // The channels are detuned in opposite directions: with 0.5, resonator 0 gets
                    // note 23.5 on the left and 22.5 on the right. The line uses a whole number of
                    // samples, while the exact period is kept for the feedback formula.
                    line.fPeriod = notePeriod(23.0 + i + (c == 0 ? detune : -detune), fSampleRate);
                    line.setDelay(truncToInt32(line.fPeriod + 0.5f));
                }
                // Shortens the left stages and lengthens the right ones. At 48000 Hz the second
                // stage, nominally 480 samples, becomes 467 and 493, which makes the two tails
                // differ.
                const float offset = (c == 0 ? -0.5f : 0.5f) * spread;
                for (int k = 0; k < kStages; ++k)
                    group.fStages[k].setDelay(truncToInt32((offset + kStageTimes[k]) * fSampleRate + 0.5f));
            }
            // New periods need new feedback values, so the decay step below must run even if the
            // knob is unchanged.
            fLastDecay = -1.0f;
        }
        const float decay = fDecay.get();
        if (decay != fLastDecay)
        {
            fLastDecay = decay;
            for (int c = 0; c < fNumChannels && c < 2; ++c)
                for (cResonatorLine& line : fGroups[c].fResonators)
                    line.fFeedback = decayFeedback(decay, line.fPeriod, fSampleRate);
        }
        const float amount = fWobbleAmount.step(fPreWobbleNoiseAmount.get());
        if (!fDampen.isRawCurrent())
            fDampFilter.setCutoff(fDampen.getScaled() / fSampleRate);
        if (!fSoften.isRawCurrent())
            fSoftenFilter.setCutoff(fSoften.getScaled() / fSampleRate);

        fMix.begin();
        const bool metersOn = fEnableFeedBacks.get() == 1.0f;
        if (metersOn)
            std::memset(fEnergies, 0, sizeof(fEnergies));
        const bool diffusion = fDoAllPass.get() == 1.0f && fReverbMode.get() == 1.0f;
        const bool dual = fDualMono.get() == 1.0f;
        const float level = fLevel.get();
        float rateParam = 0.0f;
        float depthStep = 0.0f;
        // The old depth is saved before fWobbleDepth moves to its target, because the sample loop
        // ramps from it.
        const float depthStart = fWobbleDepth;
        if (amount != 0.0f)
        {
            rateParam = fPreWobbleNoise.get();
            const float target = static_cast<float>(fWobbleSpan) * amount * 0.5f;
            depthStep = (target - fWobbleDepth) / 64.0f;
            fWobbleDepth = target;
        }
        fPreDelaySmoothed =
            flushDenormal(fPreDelaySmoother.fLowGain * (fPreDelay.getScaled() * 0.001f * fSampleRate) +
                          fPreDelaySmoother.fPole * fPreDelaySmoothed);
        const float newTarget = std::min(std::max(fPreDelaySmoothed + 1.0f, 1.0f), 0.1f * fSampleRate);
        // Sample n uses the old target plus n steps, so the new target is reached exactly where
        // the next batch begins and the delay has no jump between batches.
        const float preStep = (newTarget - fPreDelayTarget) / 64.0f;

        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        const bool stereoBlock = channels == 2;
        const float inputScale = diffusion ? 0.15f : 1.0f;
        const float dampHigh = fDampFilter.fHighGain;
        const float dampPole = fDampFilter.fPole;
        const float softLow = fSoftenFilter.fLowGain;
        const float softPole = fSoftenFilter.fPole;
        float previousLfo = 0.0f;
        for (int n = 0; n < kBatchFrames; ++n)
        {
            // Both inputs are copied first, since the outputs overwrite the same buffers at the
            // end of the pass.
            const float xL = ioBatch.fChannels[0][n];
            const float xR = stereoBlock ? ioBatch.fChannels[1][n] : xL;
            cRing& ring0 = fRings[0];
            cRing& ring1 = fRings[1];
            // The write position moves before the read, so a delay of 1 means the previous sample.
            ring0.fWrite = (ring0.fWrite + 1) & ring0.fMask;
            if (!dual)
                ring0.fSamples[ring0.fWrite] = stereoBlock ? (xL + xR) * 0.5f : xL;
            else if (!stereoBlock)
                ring0.fSamples[ring0.fWrite] = xL;
            else
            {
                // Dual mono keeps two rings with a partial cross-mix; the weights add up to 1, so
                // a signal equal in both channels keeps its level.
                ring0.fSamples[ring0.fWrite] = 0.75f * xL + 0.25f * xR;
                ring1.fWrite = (ring1.fWrite + 1) & ring1.fMask;
                ring1.fSamples[ring1.fWrite] = 0.25f * xL + 0.75f * xR;
            }
            float delay = fPreDelayTarget + static_cast<float>(n) * preStep;
            if (amount != 0.0f)
            {
                const float lfo = fWobble.next();
                // The wobble rate is changed only where the sine changes sign. The first sample is
                // left out because previousLfo starts each batch at 0 and is no real predecessor.
                if (n > 0 && (lfo < 0.0f) != (previousLfo < 0.0f))
                    fWobble.setFrequency(std::min(std::max(rateParam, 0.0f), 1.0f));
                previousLfo = lfo;
                // Adding 1 keeps the sine's swing from going below zero, so the wobble only
                // lengthens the delay and the minimum of 1 still holds.
                delay += (depthStart + static_cast<float>(n) * depthStep) * (1.0f + lfo);
            }
            const float u0 = readRing(ring0, delay) * inputScale;
            const float u1 = dual && stereoBlock ? readRing(ring1, delay) * inputScale : u0;
            float sums[2] = {0.0f, 0.0f};
            for (int q = 0; q < groups; ++q)
            {
                cGroup& group = fGroups[q];
                const float u = q == 1 ? u1 : u0;
                float sum = 0.0f;
                for (int r = 0; r < kResonators; ++r)
                {
                    cResonatorLine& line = group.fResonators[r];
                    const float v = line.read();
                    // One-pole high-pass: it needs the previous input and output, so both are
                    // stored only after h is computed.
                    const float h = dampHigh * (v - fDampIn[q][r]) + dampPole * fDampOut[q][r];
                    fDampIn[q][r] = v;
                    fDampOut[q][r] = h;
                    // Each filter is only blended in, 0.4 of the high-pass here and 0.3 of the
                    // low-pass below, so neither can remove a band completely.
                    const float m = 0.4f * h + 0.6f * v;
                    const float l = softLow * m + softPole * fSoftenOut[q][r];
                    fSoftenOut[q][r] = l;
                    const float y = 0.3f * l + 0.7f * m;
                    sum += y;
                    // The filtered value is what goes back, so the tone changes further on every
                    // trip round the line. It is subtracted, so a positive feedback factor flips
                    // the sign each time.
                    line.write(u - y * line.fFeedback);
                    if (metersOn)
                        fEnergies[q][r] = y * y;
                }
                if (diffusion)
                    for (cDelayAllPass& stage : group.fStages)
                    {
                        const float z = stage.read();
                        // The stage must store its input before sum is overwritten with the
                        // output. With z = 0.4, sum = 0.1 and coefficient 0.5 it stores 0.3 and
                        // passes on 0.3.
                        stage.write(z * stage.fCoefficient + sum);
                        sum = z - sum;
                    }
                sums[q] = sum;
            }
            const float wet = fMix.wet(n);
            const float dry = fMix.dry(n);
            ioBatch.fChannels[0][n] = sums[0] * wet + xL * dry;
            // With one group, both outputs share its sum and differ only in their dry part.
            if (stereoBlock)
                ioBatch.fChannels[1][n] = xR * dry + sums[groups == 2 ? 1 : 0] * wet;
        }
        // Stored after the loop, because every sample above ramps from the old target.
        fPreDelayTarget = newTarget;
        fMix.end();

        if (!metersOn)
            return;
        fMeterCounter = (fMeterCounter + 1) % 8;
        for (int q = 0; q < 2; ++q)
            for (int r = 0; r < kResonators; ++r)
            {
                // An energy of 0.001 is -30 dB and gives 0.5 before the level scales it. Zero
                // energy gives minus infinity, which the clamp turns into 0.
                const float v =
                    std::min(std::max((10.0f * std::log10(fEnergies[q][r]) + 60.0f) / 60.0f, 0.0f), 1.0f) * level;
                float& meter = fMeters[q][r];
                // Meters jump up at once but fall slowly, so short peaks stay visible between
                // publications.
                if (v < meter)
                    meter += (v - meter) * fMeterRelease;
                else
                    meter = v;
            }
        if (fMeterCounter != 0)
            return;
        // A slow release never quite reaches zero, so small values are cut off before they are
        // published.
        for (int q = 0; q < groups; ++q)
            for (int r = 0; r < kResonators; ++r)
                if (fMeters[q][r] < 0.01f)
                    fMeters[q][r] = 0.0f;
        publishMeters(groups);
    }

    // Replaces whatever the caller's pointer held and returns that same reference.
    std::shared_ptr<iBlock>& createResoXBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createResoXBlock");
        oBlock = std::make_shared<cResoXBlock>(iArgs);
        return oBlock;
    }
}
