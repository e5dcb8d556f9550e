/*
 * Writes the input into a ring per channel and replaces it with an interpolated read from behind
 * the write position. Once per batch render picks a target delay and lets fSlew step toward it,
 * then ramps the read position across the frames. prepare allocates the rings, and render does
 * nothing until it has. Switching on, or a notification for "FX_ResetCounter", clears the rings so
 * that old sound doesn't return.
 */
#include "SmoothDelayBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/MathConstants.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{
    cSmoothDelayBlock::cSmoothDelayBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        bindSmoothedParam(fEnable, fArgs, "Enable", Model::makeMetaSpec(0.0f, 24, 0.0f, 1.0f, 0.5f, nullptr), false);
        bindSmoothedParam(fTime, fArgs, "Time", Model::makeMetaSpec(0.018f, 24, 0.0f, 1.0f, 0.5f, nullptr), false);
        // Its default is a mode (3: both channels); a raw 3 would scale to mode 9, which delays nothing.
        bindScaledDefaultParam(fStereoMode, fArgs, "StereoMode", Model::makeMetaSpec(3.0f, 0, 0.0f, 3.0f, 1.5f, nullptr));
        fResetCounterId = findOrDeclareFloat(fArgs.fModel, "FX_ResetCounter", 0.0f);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    cSmoothDelayBlock::~cSmoothDelayBlock()
    {
        // Listeners go first, so no notification can reach clearRings once the rings are freed.
        fListeners.clear();
        for (cChannel& channel : fChannels)
        {
            void* storage = channel.fRing;
            freeAlignedStorage(&storage);
        }
    }

    void cSmoothDelayBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fInvSampleRate = 1.0f / iSampleRate;
        // The size is rounded up to a power of two so that & fMask can wrap positions, negative
        // ones included: 4 s at 44.1 kHz is 176400 samples, which gives 262144.
        const int32_t wanted = truncToInt32(std::ceil(4.0f * iSampleRate));
        int32_t size = 2;
        while (size < wanted && size < (1 << 30))
            size *= 2;
        for (cChannel& channel : fChannels)
        {
            void* storage = channel.fRing;
            freeAlignedStorage(&storage);
            channel.fRing = static_cast<float*>(allocAlignedStorage(sizeof(float) * static_cast<size_t>(size)));
            std::memset(channel.fRing, 0, sizeof(float) * static_cast<size_t>(size));
            channel.fMask = size - 1;
            channel.fWrite = 0;
            channel.fDelay = 0.0f;
            channel.fTargetDelay = -1.0f;
            channel.fSlew.fMinStep = 0.016384f;
            channel.fSlew.fMaxStep = iSampleRate * 0.25f * 0.015625f * 16384.0f;
            channel.fSlew.fK = 1.0f - std::exp(-QVR::Math::kPiF * channel.fSlew.fMaxStep / 0.05f);
        }
    }

    // Nothing is needed while inactive, as switching on in render clears the rings and sets fJump
    // through this method.
    void cSmoothDelayBlock::reset()
    {
        if (!fActive)
            return;
        for (cChannel& channel : fChannels)
            channel.fSlew.fJump = true;
    }

    void cSmoothDelayBlock::clearRings()
    {
        for (cChannel& channel : fChannels)
            if (channel.fRing != nullptr)
                std::memset(channel.fRing, 0, sizeof(float) * static_cast<size_t>(channel.fMask + 1));
        reset();
    }

    void cSmoothDelayBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fResetCounterId)
            clearRings();
    }

    // iDelay counts back from the newest sample at fWrite. A delay of 2.25 blends the samples 2
    // and 3 back, q and r, at f = 0.25; p and s shape a cubic that meets q at f = 0 and r at f =
    // 1.
    float cSmoothDelayBlock::readAt(const cChannel& iChannel, float iDelay) const
    {
        const int32_t whole = truncToInt32(iDelay);
        const float f = iDelay - static_cast<float>(whole);
        const int32_t mask = iChannel.fMask;
        const int32_t base = iChannel.fWrite - whole;
        const float* ring = iChannel.fRing;
        // Below 1 the cubic's p would lie one past fWrite, on the oldest sample in the ring, so
        // two points are blended linearly instead.
        if (iDelay < 1.0f)
        {
            const float r0 = ring[base & mask];
            const float r1 = ring[(base - 1) & mask];
            return r0 + (r1 - r0) * f;
        }
        const float p = ring[(base + 1) & mask];
        const float q = ring[base & mask];
        const float r = ring[(base - 1) & mask];
        const float s = ring[(base - 2) & mask];
        return ((2.0f * p - 5.0f * q + 4.0f * r - s + (s - 3.0f * r + 3.0f * q - p) * f) * f + (r - p)) * 0.5f * f + q;
    }

    void cSmoothDelayBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fChannels[0].fRing == nullptr)
            return;
        if (fEnable.get() < 0.5f)
        {
            fActive = false;
            return;
        }
        if (!fActive)
        {
            // Must be set before clearRings, whose call to reset does nothing while fActive is
            // false.
            fActive = true;
            clearRings();
        }
        if (!ioBatch.isSilent())
            fTail = -1;
        else
        {
            // fTail is -1 while sound arrives; the first silent batch loads it with the longer
            // target delay, and silent batches count it down. A 4410-sample delay takes 69 batches
            // of 64 frames, after which silent input is passed on untouched.
            if (fTail < 0)
            {
                const float longest = std::max(fChannels[0].fTargetDelay, fChannels[1].fTargetDelay);
                fTail = longest < 0.0f ? 0 : truncToInt32(longest);
            }
            if (fTail == 0)
                return;
            fTail = std::max(fTail - kBatchFrames, 0);
            // The batch needs real zeros and unit gain, since delayed samples are about to be
            // written into it.
            ioBatch.clear();
            ioBatch.fGain = 1.0f;
        }
        const float sampleRate = fSampleRate;
        const int32_t mode = truncToInt32(fStereoMode.getSmoothedScaled(sampleRate / kBatchFrames));
        const float time = fTime.getSmoothedScaled(sampleRate / kBatchFrames);
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        bool anyDelay = false;
        for (int ch = 0; ch < channels; ++ch)
            anyDelay = anyDelay || fChannels[ch].fDelay > 0.0f;
        // Mode 0 takes this path once the delays have glided back to 0. The input passes unchanged
        // but is still recorded, so a delay switched on later finds real history.
        if (mode == 0 && !anyDelay)
        {
            for (int ch = 0; ch < channels; ++ch)
            {
                cChannel& channel = fChannels[ch];
                for (int k = 0; k < kBatchFrames; ++k)
                {
                    channel.fWrite = (channel.fWrite + 1) & channel.fMask;
                    channel.fRing[channel.fWrite] = ioBatch.fChannels[ch][k];
                }
            }
            return;
        }
        for (int ch = 0; ch < channels; ++ch)
        {
            cChannel& channel = fChannels[ch];
            const float target = (mode == ch + 1 || mode == 3) ? time * sampleRate : 0.0f;
            channel.fTargetDelay = target;
            const float d = channel.fSlew.step(target);
            float* samples = ioBatch.fChannels[ch];
            for (int k = 0; k < kBatchFrames; ++k)
            {
                channel.fWrite = (channel.fWrite + 1) & channel.fMask;
                channel.fRing[channel.fWrite] = samples[k];
                // Moves the delay linearly from the last batch's value to d; 63 and 64 are tied to
                // a 64-frame batch. Going from 100 to 164, frame 0 reads at 101 and frame 63 at
                // exactly 164, so the next batch continues without a jump.
                const float n = static_cast<float>(63 - k);
                samples[k] = readAt(channel, d + n * (channel.fDelay - d) / 64.0f);
            }
            channel.fDelay = d;
        }
    }

    std::shared_ptr<iBlock>& createSmoothDelayBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createSmoothDelayBlock");
        oBlock = std::make_shared<cSmoothDelayBlock>(iArgs);
        return oBlock;
    }
}
