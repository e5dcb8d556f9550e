/*
 * Delays the input by a short time that two sine LFOs keep changing, and mixes the result with the
 * dry signal in place. render() turns the slewed depths, rates, noise and stereo phase into a
 * smoothed delay per channel, writes the input to that channel's ring and reads it back between
 * samples. Values from the end of one batch are kept as starting points for the next. prepare()
 * must run first, as it allocates the rings and sets the LFO periods. A change of the reset
 * counter clears the rings and realigns the LFOs.
 */
#include "WobblerBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/ParamBinding.h"
#include "platform/common/MathConstants.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Block
{
    namespace
    {
        constexpr float kWobbleHistoryMilliseconds = 1.4512471f;


        float fraction(float iValue)
        {
            const float f = iValue - std::floor(iValue);
            return f >= 0.0f && f < 1.0f ? f : 0.0f;
        }

        void releaseWobbleRing(float*& ioSamples)
        {
            void* storage = ioSamples;
            freeAlignedStorage(&storage);
            ioSamples = nullptr;
        }
    }

    cWobblerBlock::cWobblerBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs), fDelayFilter(makeOnePole())
    {
        const cConfigRecord config(fArgs.fConfig);
        // The cells are scanned for a "size" key whose value is the following cell; the bound cell
        // + 1 makes sure that one exists. Text that isn't a number parses as 0 and is rejected,
        // and further sizes are ignored once the first history is active.
        for (int cell = 0; cell + 1 < config.size(); ++cell)
        {
            if (config.text(cell) != "size")
                continue;
            const long size = std::strtol(config.text(++cell).c_str(), nullptr, 10);
            if (size > 0 && size <= 0x7fffffff && !fHistories[0].fActive)
            {
                fHistories[0].init(fArgs, static_cast<int32_t>(size), kWobbleHistoryMilliseconds, "1",
                                   cAudioVizHistory::eMode_Largest);
                fHistories[1].init(fArgs, static_cast<int32_t>(size), kWobbleHistoryMilliseconds, "2",
                                   cAudioVizHistory::eMode_Largest);
            }
        }
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindUnlistedParam(fDepth, fArgs, "Depth", Model::makeMetaSpec(0.2f, 11, 0.0f, 0.8f, 0.4f, nullptr), false);
        bindUnlistedParam(fDepth2, fArgs, "Depth2", Model::makeMetaSpec(8.0f, 11, 0.0f, 0.2f, 0.1f, nullptr), false);
        bindUnlistedParam(fRate, fArgs, "Rate", Model::makeMetaSpec(0.2f, 11, 0.1f, 8.0f, 4.0f, nullptr), false);
        // Its default is in hertz, the middle of 4..16 (a raw 8 would scale to a negative rate).
        const std::string rate2Spec = Model::makeMetaSpec(8.0f, 11, 4.0f, 16.0f, 8.0f, nullptr);
        if (fArgs.fModel->find((fArgs.fParamPrefix + "Rate2").c_str()) == -1)
        {
            Model::cMetaData meta;
            Model::parseMetaSpec(rate2Spec, meta, false);
            const int id = fArgs.fModel->declare((fArgs.fParamPrefix + "Rate2").c_str(), Model::kKindFloat);
            // Type 11 with its mid value 8 at position 0.5.
            fArgs.fModel->setFloat(id, 0.5f);
        }
        bindUnlistedParam(fRate2, fArgs, "Rate2", rate2Spec, false);
        bindParam(fLfoNoise, fArgs, "LfoNoise", 0.0f);
        bindParam(fLfoNoiseScaler, fArgs, "LfoNoiseScaler", 0.0f);
        bindParam(fStereoPhase, fArgs, "StereoPhase", 0.0f);
        bindParam(fMix, fArgs, "Mix", 1.0f);
        for (cAudioBatchBuffer& buffer : fVizBuffers)
        {
            buffer.setNumChannels(1);
            buffer.fGain = 1.0f;
        }
        fResetCounterId = findOrDeclareFloat(fArgs.fModel, "FX_ResetCounter", 0.0f);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    cWobblerBlock::~cWobblerBlock()
    {
        // Listeners go first, because objectChanged() writes to the rings freed below.
        fListeners.clear();
        for (cRing& ring : fRings)
            releaseWobbleRing(ring.fSamples);
    }

    void cWobblerBlock::rephase()
    {
        // At phase 0.75 a sine is at -1, so the LFO terms of the delay start at 0 and agree with
        // the cleared fDelay.
        for (int c = 0; c < 2; ++c)
            fLfoA[c].fPhase = fLfoB[c].fPhase = 0.75f;
        fDelay[0] = fDelay[1] = 0.0f;
        const float stereoPhase = fStereoPhase.get();
        // Stereo phase 1 puts the second channel half a cycle away, here at 0.25. Recording the
        // value below stops render() from adding the same offset again.
        fLfoA[1].fPhase = fraction(0.75f + 0.5f * stereoPhase);
        fLastStereoPhase = stereoPhase;
    }

    void cWobblerBlock::startFade(float iDepth)
    {
        // The sign picks the direction: a negative counter climbs to 0 and fades in, a positive
        // one falls to 0 and fades out. A fade-in also clears the last noise and centre so that
        // interpolation starts from nothing.
        fFadeCounter = iDepth != 0.0f ? -fFadeLength : fFadeLength;
        if (iDepth != 0.0f)
            fLastNoise = fLastCenter = 0.0f;
    }

    void cWobblerBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fSampleRateInUse = iSampleRate;
        // Stale caches make render() fetch the rates again and hand them to the LFOs, whose sample
        // period changes below.
        fRate.invalidate();
        fRate2.invalidate();
        fDepth.invalidate();
        fDepth2.invalidate();
        fStereoPhase.invalidateCache();
        // At 48 kHz this is 1921 samples, and the ring size becomes 2048. The size must be a power
        // of two because reads and writes wrap with fMask.
        fMaxDelay = 2 * truncToInt32(0.02f * iSampleRate) + 1;
        int32_t size = 2;
        while (size < fMaxDelay && size < (1 << 30))
            size *= 2;
        for (cRing& ring : fRings)
        {
            releaseWobbleRing(ring.fSamples);
            ring.fSamples = static_cast<float*>(allocAlignedStorage(sizeof(float) * static_cast<size_t>(size)));
            std::memset(ring.fSamples, 0, sizeof(float) * static_cast<size_t>(size));
            ring.fMask = size - 1;
            ring.fWrite = 0;
        }
        for (int c = 0; c < 2; ++c)
            for (cLfo* lfo : {&fLfoA[c], &fLfoB[c]})
            {
                lfo->fSamplePeriod = 1.0f / iSampleRate;
                lfo->fShape = &lfoSine;
            }
        fDelayFilter.setCutoff(10.0f / iSampleRate);
        rephase();
        for (cSlewLimiter* slew :
             {&fDepthSlew, &fDepth2Slew, &fStereoPhaseSlew, &fNoiseScalerSlew, &fMixSlew, &fBoostSlew})
        {
            slew->fMinStep = 0.016384f;
            slew->fMaxStep = iSampleRate * 5e-6f * 0.015625f * 16384.0f;
            slew->fK = 1.0f - std::exp(-QVR::Math::kPiF * slew->fMaxStep / 0.001f);
        }
        for (cAudioVizHistory& history : fHistories)
            if (history.fActive)
                history.fFramesPerPoint = history.framesPerPoint(iSampleRate);
        // Counted in batches of 64 frames, about half a second: 375 at 48 kHz. The floor of 1
        // keeps the divisions by it in render() valid.
        fFadeLength = std::max(1, truncToInt32(iSampleRate * 0.5f * 0.015625f));
    }

    void cWobblerBlock::reset()
    {
        if (!fActive)
            return;
        for (cSlewLimiter* slew :
             {&fDepthSlew, &fDepth2Slew, &fStereoPhaseSlew, &fNoiseScalerSlew, &fMixSlew, &fBoostSlew})
            slew->fJump = true;
    }

    void cWobblerBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId != fResetCounterId)
            return;
        for (cRing& ring : fRings)
            if (ring.fSamples != nullptr)
                std::memset(ring.fSamples, 0, sizeof(float) * static_cast<size_t>(ring.fMask + 1));
        rephase();
    }

    // Delay 0 is the newest sample. A delay of 2.25 gives 0.75 of the sample two back plus 0.25 of
    // the one three back; negative indices wrap through the mask. The delay must not be negative,
    // since truncation rounds towards zero.
    float cWobblerBlock::readLinear(const cRing& iRing, float iDelay) const
    {
        const int32_t whole = truncToInt32(iDelay);
        const float f = iDelay - static_cast<float>(whole);
        const int32_t base = iRing.fWrite - whole;
        const float r0 = iRing.fSamples[base & iRing.fMask];
        const float r1 = iRing.fSamples[(base - 1) & iRing.fMask];
        return r0 + (r1 - r0) * f;
    }

    // Catmull-Rom interpolation from q to r, with p one sample newer than q and s one older than
    // r. It needs a delay of at least 1: below that, p would come from the slot after fWrite,
    // which holds the oldest sample.
    float cWobblerBlock::readCubic(const cRing& iRing, float iDelay) const
    {
        const int32_t whole = truncToInt32(iDelay);
        const float f = iDelay - static_cast<float>(whole);
        const int32_t base = iRing.fWrite - whole;
        const int32_t mask = iRing.fMask;
        const float p = iRing.fSamples[(base + 1) & mask];
        const float q = iRing.fSamples[base & mask];
        const float r = iRing.fSamples[(base - 1) & mask];
        const float s = iRing.fSamples[(base - 2) & mask];
        return ((2.0f * p - 5.0f * q + 4.0f * r - s + (s - 3.0f * r + 3.0f * q - p) * f) * f + (r - p)) * 0.5f * f + q;
    }

    void cWobblerBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fRings[0].fSamples == nullptr)
            return;
        const bool enableChanged = !fEnableSeen || !fEnable.isCacheCurrent();
        fEnableSeen = true;
        const float enable = fEnable.get();
        // A block that never ran has nothing to fade out.
        if (enableChanged)
            fDisableFade = enable < 0.5f && fActive ? fDisableFadeLength : 0;
        // Once switched off, the block keeps running until the fade-out count is used up, then
        // goes inactive and leaves the batch untouched.
        if (enable < 0.5f && fDisableFade < 1)
        {
            fActive = false;
            return;
        }
        const float cycles = fSampleRateInUse / kBatchFrames;
        const float a = fDepthSlew.step(fDepth.getSmoothedScaled(cycles));
        const float b = fDepth2Slew.step(fDepth2.getSmoothedScaled(cycles));
        const float c = fNoiseScalerSlew.step(fLfoNoiseScaler.get());
        const bool noiseOn = c != 0.0f;
        const bool depthOn = a != 0.0f;
        if (!fActive)
        {
            // Must precede reset(), which returns early while the block is inactive.
            fActive = true;
            reset();
            rephase();
            startFade(a);
        }
        else if (depthOn != fLastDepthOn && fFadeCounter == 0)
            startFade(a);

        bool drain = false;
        if (ioBatch.isSilent())
        {
            // fTail is -1 while sound arrives, then counts the frames still to play from the
            // rings. With a maximum delay of 1921, 31 more batches of 64 are rendered; after that
            // silent batches return early and the LFOs stand still.
            if (fTail < 0)
            {
                if (!depthOn)
                {
                    fTail = 0;
                    return;
                }
                fTail = fMaxDelay;
            }
            if (fTail == 0)
                return;
            fTail = std::max(fTail - kBatchFrames, 0);
            ioBatch.clear();
            ioBatch.fGain = 1.0f;
            drain = true;
        }
        else
        {
            if (fDraining)
            {
                reset();
                startFade(a);
            }
            fTail = -1;
        }
        fDraining = drain;

        if (!fRate.isRawCurrent())
        {
            const float hertz = fRate.getSmoothedScaled(cycles);
            fLfoA[0].setFrequency(hertz);
            fLfoA[1].setFrequency(hertz);
        }
        if (!fRate2.isRawCurrent())
        {
            const float hertz = fRate2.getSmoothedScaled(cycles);
            fLfoB[0].setFrequency(hertz);
            fLfoB[1].setFrequency(hertz);
        }
        const float s = fStereoPhaseSlew.step(fStereoPhase.get());
        if (s != fLastStereoPhase)
        {
            // Just the change is added to the running phase. Returning to 0 copies the first
            // channel's phase instead, which removes rounding drift.
            fLfoA[1].fPhase = s == 0.0f ? fLfoA[0].fPhase : fraction(fLfoA[1].fPhase + 0.5f * (s - fLastStereoPhase));
            fLastStereoPhase = s;
        }

        const float l = fDepth.getMeta().fScale.fMax;
        float t = 1.0f;
        if (fFadeCounter > 0)
        {
            t = static_cast<float>(fFadeCounter - 1) / static_cast<float>(fFadeLength);
            --fFadeCounter;
        }
        else if (fFadeCounter < 0)
        {
            t = static_cast<float>(fFadeLength + fFadeCounter) / static_cast<float>(fFadeLength);
            ++fFadeCounter;
        }
        const float m = fLfoNoise.get() * c * t;
        // z moves the sweep to the middle of the range. With l at 0.8, a at 0.2, and t and c at 1,
        // z is 0.3, so the first LFO covers 0.3 to 0.5 instead of 0 to 0.2.
        const float z = (l - a) * 0.5f * t * c;

        const float u = fMixSlew.step(fMix.get());
        const float g = fBoostSlew.step(a + b > 0.0f ? 1.0f : 0.0f);
        // A triangle over the mix: nothing at 0 or 1, the full fMixBoostDb at 0.5 and half of it
        // at 0.25. g fades it away when both depths are 0.
        const float boost = u < 0.5f ? fMixBoostDb * g * 2.0f * u
                                     : (2.0f * u - 1.0f) * (0.0f - fMixBoostDb * g) + fMixBoostDb * g;
        const float gain = static_cast<float>(std::pow(10.0, static_cast<double>(boost) / 20.0));
        const bool active = a != 0.0f || b != 0.0f;
        const float length = static_cast<float>(fMaxDelay);
        // A running fade keeps noise and centre in play even after the depth has gone to 0,
        // letting them glide out.
        const bool modulated = (noiseOn || fFadeCounter != 0) && (depthOn || fFadeCounter != 0);
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        const float d = fDelayFilter.fPole;
        const float low = fDelayFilter.fLowGain;

        for (int k = 0; k < kBatchFrames; ++k)
        {
            // n runs from 63 down to 0, so the blends below land exactly on the new value at the
            // last frame; this relies on 64 frames per batch.
            const float n = static_cast<float>(63 - k);
            float noise = 0.0f;
            float centre = 0.0f;
            if (modulated)
            {
                noise = m + n * (fLastNoise - m) / 64.0f;
                centre = z + n * (fLastCenter - z) / 64.0f + noise * (l + a);
            }
            for (int ch = 0; ch < channels; ++ch)
            {
                const float i = fLfoA[ch].next();
                const float j = fLfoB[ch].next();
                const float p =
                    clampTo(std::min(std::max(0.5f * a * (i + 1.0f) + centre, 0.0f), l) + 0.5f * b * (j + 1.0f), 0.0f,
                            1.0f);
                // The extra sample keeps a settled delay at about 1 or more, where the cubic
                // reader works. With both depths at 0 and no centre the target is 0, and wet meets
                // dry.
                const float target = p * length + (active ? 1.0f : 0.0f);
                fDelay[ch] = flushDenormal(target * low + d * fDelay[ch]);

                cRing& ring = fRings[ch];
                float& sample = ioBatch.fChannels[ch][k];
                const float x = sample;
                // The input is stored before reading, so a delay of 0 returns the current sample.
                ring.fWrite = (ring.fWrite + 1) & ring.fMask;
                ring.fSamples[ring.fWrite] = x;
                fVizBuffers[ch].fChannels[0][k] = clampTo(clampTo(a * i + noise, -l, l) + b * j, -1.0f, 1.0f);
                const float delay = fDelay[ch];
                if (fDisableFade > 0)
                {
                    const float fade = static_cast<float>(fDisableFade);
                    // Scales the last mix down by a tenth per batch: a count of 10 runs from about
                    // 1.0 to 0.9, and a count of 1 from about 0.1 to 0.
                    const float w = fLastMix * ((fade - 1.0f) / 10.0f + (fade / 10.0f - (fade - 1.0f) / 10.0f) * n / 64.0f);
                    const float y = readLinear(ring, delay);
                    sample = (y * w + (1.0f - w) * x) * (gain + n * (fLastGain - gain) / 64.0f);
                }
                else
                {
                    const float y = delay < 1.0f ? readLinear(ring, delay) : readCubic(ring, delay);
                    if (u == fLastMix)
                        sample = (y * u + x * (1.0f - u)) * gain;
                    else
                    {
                        const float w = u + n * (fLastMix - u) / 64.0f;
                        sample = (y * w + x * (1.0f - w)) * (gain + n * (fLastGain - gain) / 64.0f);
                    }
                }
            }
        }
        if (fDisableFade > 0)
            --fDisableFade;
        if (fHistories[0].fActive)
        {
            fHistories[0].processBatch(fVizBuffers[0]);
            fHistories[1].processBatch(fVizBuffers[channels > 1 ? 1 : 0]);
        }
        // Starting points for the next batch's interpolation; the early returns above leave them
        // as they were.
        fLastNoise = m;
        fLastDepthOn = depthOn;
        fLastCenter = z;
        fLastMix = u;
        fLastGain = gain;
    }

    // Replaces whatever oBlock held and returns that same reference, so the result lives no longer
    // than the caller's pointer.
    std::shared_ptr<iBlock>& createWobblerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createWobblerBlock");
        oBlock = std::make_shared<cWobblerBlock>(iArgs);
        return oBlock;
    }
}
