/*
 * Mixes recorded noise into an audio batch, gated by the level of the input or by MIDI notes.
 * Construction loads one stack per noise type and binds the parameters; prepare() then turns times
 * into steps and batch counts for the sample rate, so it has to run before render(). Each render()
 * picks the sample if the type changed, refreshes cached gains, reads noise into scratch buffers
 * and lets addNoise() shape it with the shared envelope. Parameter notifications arrive through
 * objectChanged(), which rewinds the sample or wakes the block.
 */
#include "NoiseBlock.h"

#include "EffectSupport.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/ParamBinding.h"
#include "platform/audio/dsp/MultiSample.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Block
{
    // Looks for the key one cell at a time, so it is found at any position, and reads the
    // following cell as the number. The last cell cannot be a key because nothing follows it. Text
    // that is no number parses as 0 and gives no stacks, not iDefault.
    int32_t noiseTypeCount(const std::string& iConfig, const char* iKey, int32_t iDefault)
    {
        const cConfigRecord config(iConfig);
        for (int cell = 0; cell + 1 < config.size(); ++cell)
            if (config.text(cell) == iKey)
                // A negative count means no stacks.
                return std::max(0, truncToInt32(std::strtod(config.text(cell + 1).c_str(), nullptr)));
        return iDefault;
    }

    std::vector<std::shared_ptr<iMultiSample>> findNoiseStacks(const cBlockConstructArgs& iArgs, int32_t iCount)
    {
        // Clamping before the cast keeps a negative count from becoming a huge unsigned size; the
        // loop below then does not run either.
        std::vector<std::shared_ptr<iMultiSample>> stacks(static_cast<size_t>(std::max(0, iCount)));
        if (iArgs.fServices)
            for (int32_t j = 0; j < iCount; ++j)
                stacks[static_cast<size_t>(j)] = iArgs.fServices->getStack(kNoiseKitPieceId, j);
        return stacks;
    }

    // oStackGain is written on every path: 1 for a missing stack or an empty gain list, else the
    // first group gain. It is set before the layer lookup, so it can change even when the result
    // is null.
    iAESampleDataSupplier* selectNoiseSample(iMultiSample* iStack, float& oStackGain)
    {
        oStackGain = 1.0f;
        if (!iStack)
            return nullptr;
        const std::vector<float>& gains = iStack->GetGroupGains();
        if (!gains.empty())
            oStackGain = gains.front();
        // The lookup delivers a velocity gain as well, but it is not passed on; only the stack
        // gain reaches the level.
        float velocityGain = 1.0f;
        iSampleDataLayer* layer = nullptr;
        if (!iStack->SelectLayerByVelocity(127, true, &velocityGain, &layer) || !layer)
            return nullptr;
        for (iAESampleDataSupplier* supplier : layer->CurrentSlot())
            if (supplier)
                return supplier;
        return nullptr;
    }

    cNoiseBlock::cNoiseBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        fStacks = findNoiseStacks(fArgs, noiseTypeCount(fArgs.fConfig, "type", 7));
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        bindParam(fNoiseTypeParam, fArgs, "NoiseType", 0.0f);
        bindParam(fNoiseLevel, fArgs, "NoiseLevel", 0.75f);
        bindParam(fGateLevel, fArgs, "GateLevel", 0.45f);
        bindParam(fDecayTime, fArgs, "DecayTime", 0.6f);
        bindParam(fMidiTrigger, fArgs, "MidiTrigger", 1.0f);
        fNoteOnCount.bind(fArgs.fModel, findOrDeclareFloat(fArgs.fModel, "NoteOnCount", 0.0f), fArgs.fBindingHandle);
        fTimeStamp.bind(fArgs.fModel, findOrDeclareFloat(fArgs.fModel, "TimeStamp", 0.0f));
        fResetCounterId = findOrDeclareFloat(fArgs.fModel, "FX_ResetCounter", 0.0f);
        fLevelRamp.fTarget = 0.0f;
        fLevelRamp.fMaxStep = 1000000.0f;
        fLevelRamp.fJumpThreshold = 0.0001f;
        fLevelRamp.fSteps = 64;
        fLevelRamp.fStepIndex = -1;
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fEnable.getId(), 0, this, false);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
    }

    // Listeners go first, while the members that objectChanged() uses still exist.
    cNoiseBlock::~cNoiseBlock() { fListeners.clear(); }

    void cNoiseBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        // The decay step depends on the sample rate, so render() must derive it again even if the
        // parameter has not moved.
        fDecaySeen = false;
        fEnvelope = 0.0f;
        // Hold time in batches of 64 frames, rounded to nearest: at 48000 Hz it is 93.75 + 0.5,
        // cut to 94.
        fHoldBatches = truncToInt32(iSampleRate * 0.125f / 64.0f + 0.5f);
        // The envelope climbs from 0 to 1 in a hundredth of a second, 480 frames at 48000 Hz.
        fAttackStep = 1.0f / (iSampleRate * 0.01f);
        fReader.setOutputSampleRate(iSampleRate);
        fReader.rewind();
        fLevelRamp.fSteps = truncToInt32(iSampleRate * 0.03f / 64.0f);
        fLevelRamp.fMaxStep = 2205.0f / iSampleRate;
    }

    void cNoiseBlock::reset() { fLevelRamp.fStepIndex = -1; }

    // A change of the reset counter restarts sample, envelope and ramp without waking the block.
    // The other registered id is the enable switch, which activates the block only when turned on.
    void cNoiseBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fResetCounterId)
        {
            if (fReader.isSampleReady())
                fReader.rewind();
            fEnvelope = 0.0f;
            fLevelRamp.fStepIndex = -1;
            return;
        }
        if (fEnable.get() > 0.5f)
            activate(0, static_cast<uint32_t>(truncToInt32(fTimeStamp.get())));
    }

    void cNoiseBlock::selectType(int32_t iType)
    {
        // A type outside the list falls back to the last stack: with 7 stacks, type 9 becomes 6.
        // With no stacks the index becomes -1 and the stack pointer stays null.
        const int32_t count = static_cast<int32_t>(fStacks.size());
        if (iType >= count || iType < 0)
            iType = count - 1;
        fNoiseType = iType;
        // Released before the lookup, so the former type's recording does not play on when the new
        // stack has no supplier.
        fReader.releaseSample();
        fEnvelope = 0.0f;
        iMultiSample* stack = iType >= 0 ? fStacks[static_cast<size_t>(iType)].get() : nullptr;
        if (iAESampleDataSupplier* supplier = selectNoiseSample(stack, fStackGain))
            fReader.setSample(supplier);
        // The cached target gain contains the stack gain, so render() must compute it again.
        fLevelSeen = false;
    }

    // Steps the envelope once per frame and maps it to decibels: 1 is full gain, 0.5 is -24 dB and
    // 0 is -48 dB. When the decay drops below 0 it stops at once, leaving the remaining frames as
    // they were.
    void cNoiseBlock::addNoise(cAudioBatchBuffer& ioBatch, int32_t iPos, int32_t iCount, float iGain, bool iAttack)
    {
        float* left = ioBatch.fChannels[0] + iPos;
        float* right = fNumChannels >= 2 && ioBatch.fNumChannels >= 2 ? ioBatch.fChannels[1] + iPos : nullptr;
        for (int32_t k = 0; k < iCount; ++k)
        {
            float gain = iGain;
            if (iAttack)
            {
                if (fEnvelope < 1.0f)
                {
                    fEnvelope = std::min(fEnvelope + fAttackStep, 1.0f);
                    gain = iGain * std::pow(10.0f, (fEnvelope - 1.0f) * 2.4f);
                }
            }
            else
            {
                fEnvelope -= fDecayStep;
                if (fEnvelope < 0.0f)
                {
                    fEnvelope = 0.0f;
                    return;
                }
                gain = iGain * std::pow(10.0f, (fEnvelope - 1.0f) * 2.4f);
            }
            left[k] += fNoiseLeft[k] * gain;
            if (right)
                right[k] += fNoiseRight[k] * gain;
        }
    }

    void cNoiseBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fEnable.get() < 0.5f)
            return;
        const bool silentIn = ioBatch.isSilent();
        if (silentIn)
        {
            if (fNoiseLevel.get() <= 0.0f || fEnvelope <= 0.0f)
            {
                fEnvelope = 0.0f;
                return;
            }
            // Zeroed before the gain goes to 1, so the noise tail is added to silence and not to
            // whatever the channels held.
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                std::fill(ioBatch.fChannels[c], ioBatch.fChannels[c] + kBatchFrames, 0.0f);
            ioBatch.fGain = 1.0f;
        }
        const int32_t type = truncToInt32(fNoiseTypeParam.get());
        if (type != fRequestedType)
        {
            fRequestedType = type;
            selectType(type);
        }
        if (!fReader.isSampleReady())
            return;

        const float level = fNoiseLevel.get();
        if (!fLevelSeen || level != fLastLevel)
        {
            fLevelSeen = true;
            fLastLevel = level;
            // Level 1 means -30 dB and each 0.25 less takes off 12 dB, so 0.75 gives -42 dB, or
            // about 0.0079 times the stack gain. Zero is handled apart to give true silence.
            fTargetGain =
                level > 0.0f ? std::pow(10.0f, ((level - 1.0f) * 48.0f - 30.0f) / 20.0f) * fStackGain : 0.0f;
        }
        float e = 0.0f;
        fLevelRamp.next(fTargetGain, e);
        const float gate = fGateLevel.get();
        if (!fGateSeen || gate != fLastGate)
        {
            fGateSeen = true;
            fLastGate = gate;
            // Gate 1 needs a sample above full scale, 0.45 gives about 0.0023, and 0 lets any
            // nonzero sample open it.
            fGateThreshold = gate > 0.0f ? std::pow(10.0f, (gate - 1.0f) * 4.8f) : 0.0f;
        }
        const float decay = fDecayTime.get();
        if (!fDecaySeen || decay != fLastDecay)
        {
            fDecaySeen = true;
            fLastDecay = decay;
            // With a step of 1 the envelope is finished within two frames, which serves as the
            // result for a decay of zero.
            fDecayStep = 1.0f;
            if (decay > 0.0f)
            {
                // A strongly bent curve: 0.6 gives about 7.2 seconds from full envelope to zero, 1
                // gives 2000.
                const float seconds = decay * 0.0024f / (1.0f - decay * 0.9952f - 0.0024f) * 2000.0f;
                const float step = 1.0f / (seconds * fSampleRate);
                // A time of D near 1 or beyond has no finite decay: the step then stays 1.
                if (std::isfinite(step) && step > 0.0f)
                    fDecayStep = step;
            }
        }
        const bool midiOn = fMidiTrigger.get() > 0.5f && fNoteOnCount.get() > 0.0f;
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);

        int32_t pos = 0;
        while (pos < kBatchFrames)
        {
            const int32_t got = fReader.read(kBatchFrames, fNoiseLeft, fNoiseRight);
            if (got <= 0)
                break;
            // Frames of a read beyond the batch's end are dropped.
            const int32_t n = std::min(got, kBatchFrames - pos);
            // MIDI reloads the hold on each pass, so the input need not be scanned.
            if (midiOn)
                fHoldCounter = fHoldBatches;
            else if (!silentIn)
            {
                // The scan covers just the frames about to be mixed and runs before addNoise(), so
                // the noise cannot hold its own gate open. One loud sample in one channel is
                // enough.
                bool triggered = false;
                for (int c = 0; c < channels && !triggered; ++c)
                    for (int32_t k = pos; k < pos + n; ++k)
                        if (std::fabs(ioBatch.fChannels[c][k]) > fGateThreshold)
                        {
                            triggered = true;
                            break;
                        }
                if (triggered)
                    fHoldCounter = fHoldBatches;
            }
            // The counter drops once per read, the triggering one included. The attack runs on
            // during the hold, and the decay starts only after it is used up.
            if (fHoldCounter > 0)
            {
                --fHoldCounter;
                addNoise(ioBatch, pos, n, e, true);
            }
            else if (fEnvelope > 0.0f)
                addNoise(ioBatch, pos, n, e, false);
            pos += n;
        }
    }

    std::shared_ptr<iBlock>& createNoiseBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createNoiseBlock");
        oBlock = std::make_shared<cNoiseBlock>(iArgs);
        return oBlock;
    }
}
