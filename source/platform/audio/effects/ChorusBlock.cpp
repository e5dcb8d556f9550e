/*
 * Writes each channel's filtered input into a power-of-two ring and sums several LFO-modulated
 * taps from it. The control path in render compares each parameter with its last seen value and
 * recomputes derived numbers on a difference; storing -1 in such a value forces the recomputation.
 * The voice count comes first because a change there invalidates the values that depend on it.
 * prepare has to allocate the rings before render does any work, and a reset notification just
 * marks state as stale for the next render.
 */
#include "ChorusBlock.h"
#include "platform/common/MathConstants.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{
    namespace
    {
        using QVR::Math::kPiF;
    }

    // Binds the parameters with their defaults, then registers for the reset counter. XMod is
    // merely looked up, because render polls its value once per batch.
    cChorusBlock::cChorusBlock(const cBlockConstructArgs& iArgs)
        : abcFilter(iArgs), fDryWetSmoother(makeOnePole()), fHighCut(makeOnePole()), fLowCut(makeOnePole())
    {
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fVoices, fArgs, "Voices", 5.0f);
        bindParam(fRate, fArgs, "Rate", 0.5f);
        bindParam(fDepth, fArgs, "Depth", 0.5f);
        bindParam(fMix, fArgs, "Mix", 0.5f);
        bindParam(fXMod2Mix, fArgs, "XMod2Mix", 0.0f);
        bindParam(fFilterLo, fArgs, "FilterLo", 0.0f);
        bindParam(fFilterHi, fArgs, "FilterHi", 1.0f);
        bindParam(fAlternate, fArgs, "Alternate", 0.0f);
        bindParam(fStereoWidth, fArgs, "StereoWidth", 0.5f);
        const Model::tStore& store = fArgs.fModel;
        fXModId = findOrDeclareFloat(store, "XMod", 0.0f);
        fResetCounterId = findOrDeclareFloat(store, "FX_ResetCounter", 0.0f);
        fDepthGlide.fK = 1.0f;
        fListeners.add(store, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    cChorusBlock::~cChorusBlock()
    {
        // Unsubscribe before tearing anything down, so that no notification reaches a
        // half-destroyed block.
        fListeners.clear();
        for (cRing& ring : fRing)
        {
            // The free function takes the address of a void pointer, hence the local copy of the
            // float pointer.
            void* storage = ring.fSamples;
            freeAlignedStorage(&storage);
        }
    }

    // Sizes everything that depends on the sample rate. At 48 kHz the base delay is about 624
    // samples and the range about 480, so roughly 1105 slots are wanted and the ring gets 2048.
    void cChorusBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        // Rate and depth turn into values that depend on the sample rate, so both must be derived
        // again.
        fLastRate = fLastDepth = -1.0f;
        fSamplePeriod = 1.0f / iSampleRate;
        fBaseDelay = iSampleRate * 0.013f;
        fDepthRange = iSampleRate * 0.01f;
        const int32_t wanted = truncToInt32(0.013f * iSampleRate + 0.01f * iSampleRate) + 1;
        // A power of two lets the index wrap with a bit mask. The limit of 1 << 30 stops the
        // doubling before it overflows.
        int32_t size = 2;
        while (size < wanted && size < (1 << 30))
            size *= 2;
        for (cRing& ring : fRing)
        {
            void* storage = ring.fSamples;
            freeAlignedStorage(&storage);
            ring.fSamples = nullptr;
            ring.fSamples = static_cast<float*>(allocAlignedStorage(sizeof(float) * static_cast<size_t>(size)));
            std::memset(ring.fSamples, 0, sizeof(float) * static_cast<size_t>(size));
            ring.fMask = size - 1;
        }
        for (cLfo& lfo : fLfos)
        {
            lfo.fShape = &lfoSine;
            lfo.fSamplePeriod = fSamplePeriod;
        }
        // The dry and wet gains are smoothed on every second frame, so the 20 Hz cutoff is related
        // to half the sample rate.
        fDryWetSmoother.setCutoff(20.0f / (0.5f * iSampleRate));
        fDepthGlide.fMaxStep = iSampleRate * 0.01f * (1.0f / 64.0f) * 16384.0f;
        fDepthGlide.fMinStep = 0.016384f;
    }

    // Requests a jump of the depth glide, but only once render has primed the block.
    void cChorusBlock::reset()
    {
        if (fPrimed)
            fDepthGlide.fJump = true;
    }

    void cChorusBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId != fResetCounterId)
            return;
        // Makes the next render clear the rings and restart the LFO phases, so no audio memory is
        // touched here.
        fLastVoices = -1.0f;
        reset();
    }

    // Must run once per frame before the taps are read. It leaves fWrite on the newest sample, so
    // a delay of 0 means the input just stored. Each filter is skipped when its knob sits at the
    // neutral end.
    float cChorusBlock::filterInput(cRing& ioRing, float iInput)
    {
        float y = iInput;
        if (fHighCutActive)
            y = onePoleLow(fHighCut, y, ioRing.fHighCut);
        if (fLowCutActive)
            y = onePoleHigh(fLowCut, y, ioRing.fLowCutIn, ioRing.fLowCutOut);
        ioRing.fWrite = (ioRing.fWrite + 1) & ioRing.fMask;
        ioRing.fSamples[ioRing.fWrite] = y;
        return y;
    }

    // Catmull-Rom interpolation between p1 and p2, with p0 one sample newer and p3 one older. A
    // delay of 100.25 gives f = 0.25 between the samples 100 and 101 frames back; f = 0 returns p1
    // exactly.
    float cChorusBlock::readCubic(const cRing& iRing, float iDelay) const
    {
        const int32_t whole = truncToInt32(iDelay);
        const float f = iDelay - static_cast<float>(whole);
        // May go negative; the mask still wraps it into the ring. With fWrite = 5, a delay of 100
        // and a mask of 1023, -95 becomes slot 929.
        const int32_t base = iRing.fWrite - whole;
        const float* ring = iRing.fSamples;
        const int32_t mask = iRing.fMask;
        const float p0 = ring[(base + 1) & mask];
        const float p1 = ring[base & mask];
        const float p2 = ring[(base - 1) & mask];
        const float p3 = ring[(base - 2) & mask];
        return p1 + 0.5f * f *
                        ((p2 - p0) + f * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) + f * (3.0f * (p1 - p2) + p3 - p0)));
    }

    void cChorusBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() < 0.5f)
        {
            // The batch passes through unchanged, and switching on again starts with cleared rings
            // instead of old audio.
            fPrimed = false;
            return;
        }
        if (fRing[0].fSamples == nullptr)
            return;
        if (!fPrimed)
        {
            // Has to be set before reset, which does nothing while the block is unprimed.
            fPrimed = true;
            fLastVoices = -1.0f;
            reset();
        }
        // The lambda supplies the longest tap delay as the tail length, or 0 while no depth target
        // has been computed.
        if (!fTail.keepsSounding(ioBatch, [this] {
                return fLastDepth < 0.0f ? 0 : truncToInt32(fDepthTarget + fBaseDelay);
            }))
            return;

        const bool alternate = fAlternate.get() >= 0.5f;
        if (alternate != fAlternateOn)
        {
            fAlternateOn = alternate;
            // Start phases and voice rates both depend on this switch, so the voice setup below
            // must run again.
            fLastVoices = -1.0f;
        }
        const float voices = fVoices.get();
        if (voices != fLastVoices)
        {
            fLastVoices = voices;
            // Rounds to the nearest count and keeps it in 1..8: 5.4 gives 5 and 5.5 gives 6.
            fVoiceCount = std::clamp(truncToInt32(voices + 0.5f), 1, kMaxVoices);
            for (int c = 0; c < fNumChannels; ++c)
            {
                cRing& ring = fRing[c];
                std::memset(ring.fSamples, 0, sizeof(float) * static_cast<size_t>(ring.fMask + 1));
                ring.fLowCutIn = ring.fLowCutOut = 0.0f;
            }
            // Spreads the start phases evenly over one cycle: four voices start at 0, 0.25, 0.5
            // and 0.75. In alternate mode they start together and drift apart through their
            // different rates.
            for (int i = 0; i < kMaxVoices; ++i)
                fLfos[i].fPhase = fAlternateOn ? 0.0f : wrapLfoPhase(static_cast<float>(i) / fVoiceCount);
            // Gains and spread use fVoiceCount and the LFO rates use fAlternateOn, so the sections
            // below must not keep old results.
            fLastRate = fLastDepth = fLastMix = fLastFilterLo = fLastFilterHi = fLastStereoWidth = -1.0f;
        }

        float mix = fMix.get();
        const float xmod = fArgs.fModel->getFloat(fXModId);
        const float xmodToMix = fXMod2Mix.get();
        if (xmod != 0.0f && xmodToMix != 0.5f)
        {
            // An amount of 0.5 is neutral; above it XMod pushes the mix towards 1, below it
            // towards 0. With mix 0.4, t = 0.5 gives 0.7 and t = -0.5 gives 0.2.
            const float t = (xmodToMix - 0.5f) * 2.0f * xmod;
            mix = t > 0.0f ? (1.0f - mix) * t + mix : (t + 1.0f) * mix;
        }
        if (mix != fLastMix)
        {
            fLastMix = mix;
            const float c = std::cos(mix * kPiF * 0.5f);
            const float s = std::sin(mix * kPiF * 0.5f);
            // Equals 1 / sqrt(voices * s + c), which lowers the level as voices add up. Five
            // voices at mix 0.5 give g of about 0.486 and both targets about 0.343; mix 0 leaves
            // the dry signal at 1.
            const float g = std::pow(10.0f, -0.5f * std::log10(static_cast<float>(fVoiceCount) * s + c));
            fDryTarget = c * g;
            fWetTarget = s * g;
        }

        const float width = fStereoWidth.get();
        if (width != fLastStereoWidth)
        {
            fLastStereoWidth = width;
            fSpread = width != 0.0f && fNumChannels == 2;
            if (fSpread)
            {
                // Even-numbered voices lean right and odd-numbered ones left. An odd count has one
                // more voice on the right, so the left is raised by 1.08 and the right lowered to
                // 0.84 to compensate.
                const bool odd = (fVoiceCount & 1) != 0;
                const float p = odd ? 1.08f : 1.0f;
                const float q = odd ? 0.84f : 1.0f;
                for (int i = 0; i < kMaxVoices; ++i)
                {
                    const bool even = (i & 1) == 0;
                    fSpreadLeft[i] = (even ? 1.0f - width : 1.0f + 0.35f * width) * p;
                    fSpreadRight[i] = (even ? 1.0f + 0.35f * width : 1.0f - width) * q;
                }
            }
        }

        const float depth = fDepth.get();
        if (depth != fLastDepth)
        {
            fLastDepth = depth;
            // A curve that rises slowly at first: depth 0.5 gives a tenth of the range and depth 1
            // the full range. The negated comparison below also catches NaN.
            float target = depth * 0.1f / (1.0f - depth * 0.8f - 0.1f) * fDepthRange;
            // The ring holds the base delay plus the full range: no tap may leave it.
            if (!(target >= -fDepthRange))
                target = -fDepthRange;
            fDepthTarget = std::min(target, fDepthRange);
        }
        const float depthNow = fDepthGlide.step(fDepthTarget);

        const float rate = fRate.get();
        if (rate != fLastRate)
        {
            fLastRate = rate;
            // Rate 0.5 gives 1.25 Hz and rate 1 gives 32 Hz, with a floor of 0.1 Hz. Alternate
            // mode halves the rate for each further voice after the floor, so higher voices can
            // run slower than that.
            const float hertz = std::max(0.1f, rate * 0.0390625f / (1.0f - rate * 0.921875f - 0.0390625f) * 32.0f);
            for (int i = 0; i < kMaxVoices; ++i)
                fLfos[i].setFrequency(fAlternateOn ? hertz / static_cast<float>(1 << i) : hertz);
        }

        const float filterLo = fFilterLo.get();
        if (filterLo != fLastFilterLo)
        {
            fLastFilterLo = filterLo;
            fLowCutActive = filterLo > 0.0f;
            // An exponential sweep from 20 Hz to 20 kHz, passing about 632 Hz at 0.5. The cutoff
            // is handed over as a fraction of the sample rate.
            if (fLowCutActive)
                fLowCut.setCutoff(20.0f * std::pow(1000.0f, filterLo) / fSampleRate);
        }
        const float filterHi = fFilterHi.get();
        if (filterHi != fLastFilterHi)
        {
            fLastFilterHi = filterHi;
            fHighCutActive = filterHi < 1.0f;
            if (fHighCutActive)
                fHighCut.setCutoff(20.0f * std::pow(1000.0f, filterHi) / fSampleRate);
        }

        // Ramps the depth linearly from the previous batch's value to the new one, so the taps do
        // not jump at the boundary. The constants 64 and 63 go with a batch of 64 frames.
        const float step = (fPreviousDepth - depthNow) / 64.0f;
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        const bool spread = fSpread && channels == 2;
        float delays[kMaxVoices];
        float depthJ = depthNow;
        for (int j = 0; j < kBatchFrames; ++j)
        {
            if ((j & 1) == 0)
            {
                fDry = onePoleLow(fDryWetSmoother, fDryTarget, fDry);
                fWet = onePoleLow(fDryWetSmoother, fWetTarget, fWet);
                depthJ = depthNow + static_cast<float>(63 - j) * step;
            }
            // Each LFO advances once per frame, outside the channel loop. Advancing it per channel
            // would double its speed in stereo and give the two sides different delays.
            for (int i = 0; i < fVoiceCount; ++i)
                delays[i] = fLfos[i].next() * depthJ + fBaseDelay;
            if (spread)
            {
                float* left = ioBatch.fChannels[0];
                float* right = ioBatch.fChannels[1];
                // Both inputs are kept first because the output overwrites the same buffers.
                const float xL = left[j];
                const float xR = right[j];
                filterInput(fRing[0], xL);
                filterInput(fRing[1], xR);
                float sumL = 0.0f;
                float sumR = 0.0f;
                for (int i = 0; i < fVoiceCount; ++i)
                {
                    sumL += readCubic(fRing[0], delays[i]) * fSpreadLeft[i];
                    sumR += readCubic(fRing[1], delays[i]) * fSpreadRight[i];
                }
                left[j] = sumL * fWet + xL * fDry;
                right[j] = xR * fDry + sumR * fWet;
                continue;
            }
            for (int c = 0; c < channels; ++c)
            {
                float* samples = ioBatch.fChannels[c];
                const float x = samples[j];
                filterInput(fRing[c], x);
                float sum = 0.0f;
                for (int i = 0; i < fVoiceCount; ++i)
                    sum += readCubic(fRing[c], delays[i]);
                samples[j] = x * fDry + sum * fWet;
            }
        }
        // Starting point of the next batch's depth ramp.
        fPreviousDepth = depthNow;
    }

    std::shared_ptr<iBlock>& createChorusBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createChorusBlock");
        oBlock = std::make_shared<cChorusBlock>(iArgs);
        return oBlock;
    }
}
