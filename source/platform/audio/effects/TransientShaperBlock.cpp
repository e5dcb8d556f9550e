/*
 * Shapes attack and sustain with a per-sample gain that one detector derives from the sum of the
 * channels, so left and right are scaled alike. The constructor binds the parameters and prepare
 * sets the values that depend on the sample rate. render refreshes the envelope coefficients when
 * a knob has moved, fills fGainBuffer with gains, multiplies the channels by them and reports the
 * gain change to the GUI. Silence, disabling and prepare set fNeedsReset, which defers clearing
 * the detection state to the next batch that is shaped.
 */
#include "TransientShaperBlock.h"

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
        constexpr float kAttackTime = 0.66f;
        constexpr float kSustainTime = 0.49f;
    }

    cTransientShaperBlock::cTransientShaperBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fAttack, fArgs, "Attack", 0.5f);
        bindParam(fAttackDecayEnvTime, fArgs, "AttackDecayEnvTime", 0.0f);
        bindParam(fDecay, fArgs, "Decay", 0.5f);
        fKnobsChanged = true;
        fGuiFeedbackId = Model::findOrCreateFloat(store, fArgs.fParamPrefix + "GuiFeedback", 0.5f, true);
        fGuiWindowIsOpen.bind(store, findOrDeclareFloat(store, "GuiWindowIsOpen", 0.0f), fArgs.fBindingHandle);
        fMakeupRamp.fMaxStep = 1e6f;
        fMakeupRamp.fJumpThreshold = 1e-4f;
        fMakeupRamp.fSteps = 64;
        fMakeupRamp.fStepIndex = -1;
        // Storage owned by this block: zeroed here and released in the destructor.
        fGainBuffer = static_cast<float*>(allocAlignedStorage(sizeof(float) * kBatchFrames));
        std::memset(fGainBuffer, 0, sizeof(float) * kBatchFrames);
        fResetCounterId = findOrDeclareFloat(store, "FX_ResetCounter", 0.0f);
        fListeners.add(store, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    cTransientShaperBlock::~cTransientShaperBlock()
    {
        // The registration holds a pointer to this object, so it goes before the object's storage
        // does.
        fListeners.clear();
        void* storage = fGainBuffer;
        freeAlignedStorage(&storage);
    }

    void cTransientShaperBlock::setGuiFeedback(float iValue) { fArgs.fModel->setFloat(fGuiFeedbackId, iValue); }

    void cTransientShaperBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        fInvSampleRate = 1.0f / iSampleRate;
        fDetector.prepare(fInvSampleRate);
        // render advances the ramp once per batch, so its length counts batches: 40 ms at 48000 Hz
        // is 1920 / 64 = 30 steps.
        fMakeupRamp.fSteps = truncToInt32(iSampleRate * 0.04f / 64.0f);
        fNeedsReset = true;
        fPunch.fAttackHold = 1.0f;
        fGainExtreme = 0.0f;
        fGuiIdle = fGuiLast = 0.5f;
        setGuiFeedback(0.5f);
    }

    void cTransientShaperBlock::reset()
    {
        if (!fNeedsReset)
            fMakeupRamp.fStepIndex = -1;
    }

    void cTransientShaperBlock::clearDetection()
    {
        fPunch.resetFollowers();
        fDetector.clear();
    }

    // Runs on a change of "FX_ResetCounter", the one value this object registers for, so the
    // arguments need no checking.
    void cTransientShaperBlock::objectChanged(int, int, Model::cNotificationItem*)
    {
        clearDetection();
        fMakeupRamp.fStepIndex = -1;
    }

    void cTransientShaperBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() < 0.5f || ioBatch.isSilent())
        {
            // The comparison sends the idle value once on entering this state and not again with
            // each silent batch.
            if (fGuiLast != fGuiIdle)
            {
                fGuiLast = fGuiIdle;
                setGuiFeedback(fGuiLast);
            }
            fNeedsReset = true;
            return;
        }
        if (fNeedsReset)
        {
            clearDetection();
            fNeedsReset = false;
        }
        const float attack = fAttack.get();
        const float decay = fDecay.get();
        const float envelopeTime = fAttackDecayEnvTime.get();
        if (fKnobsChanged || attack != fLastKnobs[0] || decay != fLastKnobs[1] || envelopeTime != fLastKnobs[2])
        {
            fKnobsChanged = false;
            fLastKnobs[0] = attack;
            fLastKnobs[1] = decay;
            fLastKnobs[2] = envelopeTime;
            fPunch.setCoefficients(attack, decay, kAttackTime, kSustainTime, envelopeTime, fInvSampleRate);
        }
        float g = 1.0f;
        fMakeupRamp.next(fPunch.fMakeup, g);

        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        float* left = ioBatch.fChannels[0];
        float* right = channels > 1 ? ioBatch.fChannels[1] : nullptr;
        if (right != nullptr)
            addBuffers(kBatchFrames, fGainBuffer, left, right);
        else
            copyFloats(kBatchFrames, fGainBuffer, left);

        if (attack == 0.5f && decay == 0.5f)
        {
            // The gain measurement below reads this buffer, so it must hold the makeup gain even
            // when nothing is shaped.
            std::fill(fGainBuffer, fGainBuffer + kBatchFrames, g);
            if (g != 1.0f)
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < kBatchFrames; ++i)
                        ioBatch.fChannels[c][i] *= g;
        }
        else
        {
            cPunchEnvelopes& p = fPunch;
            const bool holding = envelopeTime > 0.0f;
            float release = 1.0f;
            // The held attack gain moves by a factor of e in half of envelopeTime: at 0.1 s, 48000
            // Hz and fDirection 1 the factor is exp(-1 / 2400) = 0.99958 per sample. A negative
            // fDirection makes it grow instead of fall.
            if (holding)
                release = std::exp(-p.fDirection * fInvSampleRate / (0.5f * envelopeTime));
            else
                p.fAttackHold = 1.0f;
            for (int i = 0; i < kBatchFrames; ++i)
            {
                // The small offset keeps the level above zero for the ratios taken from it.
                const float m = std::fabs(fDetector.step(fGainBuffer[i])) + 1e-5f;
                float l = p.attackRatio(m);
                // Multiplying by fDirection lets one test serve boosts and cuts. With a hold, l
                // may not fall behind the held gain. Without one, l * g may not cross 1: for
                // fDirection 1, g = 0.8 and l = 1.1 the product 0.88 is replaced by 1.
                if (holding)
                {
                    if ((l - p.fAttackHold) * p.fDirection < 0.0f)
                        l = p.fAttackHold;
                    p.fAttackHold = l * release;
                }
                else if ((l * g - 1.0f) * p.fDirection < 0.0f)
                    l = 1.0f / g;
                fGainBuffer[i] = p.sustainRatio(m) * (l * g);
            }
            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < kBatchFrames; ++i)
                    ioBatch.fChannels[c][i] *= fGainBuffer[i];
        }

        float gmax = 0.0f;
        float gmin = 100000.0f;
        for (int i = 0; i < kBatchFrames; ++i)
        {
            gmax = std::max(gmax, fGainBuffer[i]);
            gmin = std::min(gmin, fGainBuffer[i]);
        }
        const float logMax = std::log(gmax);
        const float logMin = std::log(gmin);
        // Logarithms make boosts and cuts comparable: gains between 0.5 and 1.5 give -0.693 and
        // 0.405, so the cut wins.
        const float lg = std::fabs(logMax) > std::fabs(logMin) ? logMax : logMin;
        if (!(std::fabs(fGainExtreme) > std::fabs(lg)))
            fGainExtreme = lg;
        fGuiCounter = (fGuiCounter + 1) % 16;
        // Returning here keeps fGainExtreme, so the first value sent after the window opens also
        // covers batches from while it was closed.
        if (fGuiCounter != 0 || fGuiWindowIsOpen.get() == 0.0f)
            return;
        // Maps the log gain so that unity sits at 0.5: a gain of 2 gives 0.693 * 0.2 + 0.5 =
        // 0.639. The ends are reached at log gains of -2.5 and 2.5.
        const float v = std::min(std::max(fGainExtreme * fGuiScale + fGuiOffset, 0.0f), 1.0f);
        if (v != fGuiLast)
        {
            fGuiLast = v;
            setGuiFeedback(v);
        }
        fGainExtreme = 0.0f;
    }

    std::shared_ptr<iBlock>& createTransientShaperBlock(std::shared_ptr<iBlock>& oBlock,
                                                        const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createTransientShaperBlock");
        oBlock = std::make_shared<cTransientShaperBlock>(iArgs);
        return oBlock;
    }
}
