/*
 * Replaces the input with looping recorded noise whose loudness can follow that input. Both
 * process() and drive() end in runBatch(), which pulls the input into the shared batch once per
 * stamp, measures it for the history and the follow curve, and only then overwrites it with noise,
 * tone filter, curve and level. That order matters because the measurements need the input still
 * in the batch. The constructor fixes channels, ports and parameters, prepare() derives what
 * depends on the sample rate, and notifications set flags that the next batch acts on.
 */
#include "NoiseFXBlock.h"
#include "platform/common/MathConstants.h"

#include "EffectSupport.h"
#include "NoiseBlock.h"

#include "platform/audio/ConfigRecord.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/ParamBinding.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <random>

namespace Block
{
    namespace
    {
        using QVR::Math::kPiF;

        // Gives the constructor's initializer list a complete ramp; prepare() later replaces the
        // step count and the largest step.
        cParamRamp makeLevelRamp()
        {
            cParamRamp ramp;
            ramp.fTarget = 0.0f;
            ramp.fMaxStep = 1000000.0f;
            ramp.fJumpThreshold = 0.0001f;
            ramp.fSteps = 64;
            ramp.fStepIndex = -1;
            return ramp;
        }

        // The products in this order; adding and taking away 0.0001 flushes vanishing values.
        inline float biquadStep(const cBiquadCoefficients& iFilter, cBiquadMemory& ioMemory, float iX)
        {
            // Direct form I: two past inputs and two past outputs are kept, and the coefficients
            // are taken as already divided by the leading one.
            float s = iFilter.fB0 * iX;
            s += iFilter.fB1 * ioMemory.fX1;
            s += iFilter.fB2 * ioMemory.fX2;
            s -= iFilter.fA1 * ioMemory.fY1;
            s -= iFilter.fA2 * ioMemory.fY2;
            const float y = flushDenormal(s);
            // The older slot is filled before the newer one is overwritten; swapped, both would
            // hold the same sample. The flushed output is what gets stored, so tiny values do not
            // circulate in the feedback.
            ioMemory.fX2 = ioMemory.fX1;
            ioMemory.fX1 = iX;
            ioMemory.fY2 = ioMemory.fY1;
            ioMemory.fY1 = y;
            return y;
        }

        // Milliseconds to whole samples, rounded to nearest: 8.333333 ms at 48000 Hz gives 400.
        int32_t peakPeriod(float iMilliseconds, float iSampleRate)
        {
            return truncToInt32(iMilliseconds * 0.001f * iSampleRate + 0.5f);
        }
    }

    cNoiseFXBlock::cNoiseFXBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs), fLevelRamp(makeLevelRamp())
    {
        const Model::tStore& store = fArgs.fModel;
        int32_t stacks = 7;
        int32_t priority = 0;
        const cConfigRecord config(fArgs.fConfig);
        for (int cell = 0; cell + 1 < config.size(); ++cell)
        {
            const std::string word = config.text(cell);
            const std::string value = config.text(cell + 1);
            const long number = std::strtol(value.c_str(), nullptr, 10);
            // Where long has 64 bits, a number such as 3000000000 would not fit the cast, so it is
            // limited to the int32 range first. Text that is no number gives 0.
            const int32_t clamped = static_cast<int32_t>(std::clamp(number, long(INT32_MIN), long(INT32_MAX)));
            if (word == "ch")
            {
                // With "in" the count stays at its present value here, and prepare() reads the
                // actual one from the model.
                if (value == "in")
                    fNumInChannelsId = store->find("NumInChannels");
                else
                    fNumChannels = clamped;
            }
            else if (word == "wsize")
                fHistorySize = clamped;
            else if (word == "types")
                stacks = std::max(0, clamped);
            else if (word == "driverprio")
                priority = clamped;
            else
                continue;
            // Skips the value of a recognized key, so a value that looks like a key is not taken
            // for one. Unknown words advance by a single cell.
            ++cell;
        }
        // Ports, the batch and the noise need at least one channel.
        fNumChannels = std::max(1, fNumChannels);
        // Ports and batch are sized with this count, so prepare() uses it as the upper limit when
        // the model asks for more channels.
        fRegisteredChannels = fNumChannels;
        fHistoryEnabled = fHistorySize > 0;

        fStacks = findNoiseStacks(fArgs, stacks);
        bindParam(fEnable, fArgs, "Enable", 0.0f);
        fListeners.add(store, fArgs.fObserverHandle, fEnable.getId(), 0, this, false);
        bindParam(fNoiseTypeParam, fArgs, "NoiseType", 0.0f);
        bindSmoothedParam(fNoiseLevel, fArgs, "NoiseLevel", Model::makeMetaSpec(0.0f, 11, -78.0f, -12.0f, 0.0f, nullptr),
                          false);
        bindParam(fGateLevel, fArgs, "GateLevel", 0.45f);
        bindParam(fDecayTime, fArgs, "DecayTime", 0.6f);
        bindOutputParam(fRandomSeekEnable, fArgs, "RandomSeekEnable", 1.0f, false);
        bindParam(fTone, fArgs, "Tone", 0.5f);
        fTimeStamp.bind(store, Model::findOrCreateFloat(store, "TimeStamp", 0.0f, false));
        // Seeds randomStart(), so the start position depends on the instance.
        fInstanceNumber = store->getInstanceId();
        bindSmoothedParam(fFollow, fArgs, "Follow", Model::makeMetaSpec(0.25f, 24, 0.0f, 1.0f, 0.5f, nullptr), false);
        bindSmoothedParam(fFollowThreshold, fArgs, "FollowThreshold",
                          Model::makeMetaSpec(0.5f, 24, 0.0f, 1.0f, 0.5f, nullptr), false);
        bindSmoothedParam(fFollowGainComp, fArgs, "FollowGainComp",
                          Model::makeType11MetaSpec(1.0f, 3.0f, 50.0f, 0.5f, nullptr), false);
        bindSmoothedParam(fFollowAttack, fArgs, "FollowAttack", Model::makeType11MetaSpec(0.0f, 0.01f, 2.0f, 0.5f, nullptr),
                          false);
        bindSmoothedParam(fFollowDecay0, fArgs, "FollowDecay0",
                          Model::makeType11MetaSpec(0.0f, 1.0f, 2000.0f, 0.75f, nullptr), false);
        bindSmoothedParam(fFollowDecay1, fArgs, "FollowDecay1",
                          Model::makeType11MetaSpec(0.0f, 1.0f, 2000.0f, 0.015f, nullptr), false);
        bindSmoothedParam(fFollowDecayCurve, fArgs, "FollowDecayCurve",
                          Model::makeMetaSpec(0.94f, 24, 0.0f, 1.0f, 0.5f, nullptr), false);
        bindSmoothedParam(fFollowPreFilter, fArgs, "fFollowPreFilter",
                          Model::makeType11MetaSpec(10.0f, 80.0f, 2000.0f, 0.5f, nullptr), false);
        // Only looked up, not created; -1 means absent, and prepare() tries again.
        fHostIsPlayingId = store->find("HostIsPlaying");
        fResetCounterId = Model::findOrCreateFloat(store, "FX_ResetCounter", 0.0f, false);
        fListeners.add(store, fArgs.fObserverHandle, fResetCounterId, 0, this, false);
        // The history parameters exist only when "wsize" is positive, so other uses of them must
        // check fHistoryEnabled first.
        if (fHistoryEnabled)
        {
            bindParam(fPeakBufMsPP, fArgs, "AudioPeakBufMsPP", 8.333333f);
            fPeakBufL.declare(store, fArgs.fParamPrefix + "AudioPeakBufL", std::max(1, fHistorySize), 0.0f, true);
            bindOutputParam(fNonSilenceTick, fArgs, "NonSilenceTick", 1.0f, true);
        }
        fFollowCurve.clear();
        fPeakExtreme = 0.0f;
        fBatch.setNumChannels(fNumChannels);
        fPortManager->registerPort(&fInputSlot, "in", 0, fNumChannels);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fNumChannels);
        if (fArgs.fDriveManager)
            fDriveId = fArgs.fDriveManager->registerBlock(this, 80, priority);
    }

    // Notifications are cut before the members go away, and the drive manager must drop its raw
    // pointer to this block. An id of -1 means it was never registered.
    cNoiseFXBlock::~cNoiseFXBlock()
    {
        fListeners.clear();
        if (fDriveId != -1 && fArgs.fDriveManager)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
    }

    // Gives the same position each time for the same instance and length. The second generator
    // value is scaled to a fraction of the length and cut down to a multiple of 64: a fraction of
    // one half with length 1000 gives 7.8125, cut to 7, hence 448.
    int32_t cNoiseFXBlock::randomStart(int32_t iInstanceNumber, int32_t iLength)
    {
        const uint64_t seed = static_cast<uint64_t>(static_cast<int64_t>(iInstanceNumber)) * 12345u;
        std::mt19937_64 generator(seed);
        generator();
        const uint64_t r = generator();
        const double position =
            std::trunc(static_cast<double>(r) * static_cast<double>(iLength) * std::ldexp(1.0, -64) * 0.015625) * 64.0;
        return static_cast<int32_t>(position);
    }

    void cNoiseFXBlock::prepare(float iSampleRate)
    {
        const Model::tStore& store = fArgs.fModel;
        fSampleRate = iSampleRate;
        fReader.setOutputSampleRate(iSampleRate);
        fReader.setLooping(true);
        fReader.rewind();
        // Only noted here, because the seek needs the length of a sample that may not be chosen
        // yet; runBatch() carries it out.
        fRandomSeekPending = true;
        // The factor 0.015625 is 1/64, so the ramp length counts batches: 22.5 at 48000 Hz, cut to
        // 22.
        fLevelRamp.fSteps = truncToInt32(iSampleRate * 0.03f * 0.015625f);
        fLevelRamp.fMaxStep = 2205.0f / iSampleRate;
        const float m = iSampleRate * 0.00002f * 0.015625f * 16384.0f;
        fToneSlew.fMaxStep = m;
        fToneSlew.fK = 1.0f - std::exp(-kPiF * m / 0.001f);
        fToneSlew.fMinStep = 0.016384f;
        fToneFilter.design(cBiquadCoefficients::eKind_HighShelf, 800.0f / iSampleRate, 0.5f, 0.0f);
        // No tone in the range 0 to 1 equals -1, so the first batch sets the shelf gain and its
        // compensation.
        fLastTone = -1.0f;
        fLevelSeen = false;
        // Declared later than the block was made, it is still followed.
        if (fHostIsPlayingId == -1)
            fHostIsPlayingId = store->find("HostIsPlaying");
        // The model's channel count is sampled only here, so a later change takes effect at the
        // next prepare().
        if (fNumInChannelsId != -1)
            fNumChannels = std::clamp(truncToInt32(store->getFloat(fNumInChannelsId)), 1, fRegisteredChannels);
        if (fHistoryEnabled)
        {
            fPeakPeriodMs = fPeakBufMsPP.get();
            fPeakPeriod = fPeakCountdown = peakPeriod(fPeakPeriodMs, iSampleRate);
        }
        const int idleId = store->find("TavrinIdleRate");
        const float idleRate = idleId != -1 ? store->getFloat(idleId) : 0.0f;
        const float quotient = iSampleRate * 0.015625f / idleRate;
        // Batches per idle period, divided by 3: at 48000 Hz and an idle rate of 60 there are 750
        // batches a second, 12.5 cut to 12, so a tick goes out on every 4th batch. Without a
        // positive idle rate the divisor is 1, and it is never 0 because it is used in a modulo.
        fTickDivisor = idleRate > 0.0f && quotient < 2147483647.0f ? std::max(1, truncToInt32(quotient) / 3) : 1;
    }

    // Uses the stamp carried by the batch, not the argument. The input comes from this block's own
    // port, so the former content of ioBatch is replaced.
    void cNoiseFXBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        runBatch(ioBatch.fStamp);
        ioBatch.copyFrom(fBatch);
    }

    // Pushes the batch on to the output only if it has a gain; a silent result does not wake what
    // is connected.
    void cNoiseFXBlock::drive(uint32_t iStamp)
    {
        runBatch(static_cast<int32_t>(iStamp));
        if (fBatch.fGain != 0.0f)
            activateConnection(fOutput, iStamp);
    }

    // A reset rewinds the sample and asks for a new random seek, but does not activate the block.
    // A change of the enable switch activates it whether it went on or off.
    void cNoiseFXBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fResetCounterId)
        {
            if (fReader.isSampleReady())
            {
                fReader.rewind();
                fRandomSeekPending = true;
            }
            fLevelRamp.fStepIndex = -1;
            return;
        }
        activate(0, static_cast<uint32_t>(truncToInt32(fTimeStamp.get())));
    }

    // Types outside the list fall back to the last stack, and to no sample if there are none. The
    // new stack gain reaches the output only because the caller recomputes the target gain
    // afterwards.
    void cNoiseFXBlock::selectType(int32_t iType)
    {
        const int32_t count = static_cast<int32_t>(fStacks.size());
        if (iType >= count || iType < 0)
            iType = count - 1;
        fNoiseType = iType;
        fReader.releaseSample();
        iMultiSample* stack = iType >= 0 ? fStacks[static_cast<size_t>(iType)].get() : nullptr;
        if (iAESampleDataSupplier* supplier = selectNoiseSample(stack, fStackGain))
            fReader.setSample(supplier);
        fRandomSeekPending = true;
    }

    // Turns the input still held in fBatch into one gain per frame: high-pass, rectify, limit,
    // then two chained followers. Their state carries over between batches. oAllZero tells the
    // caller that the whole batch can be marked silent.
    void cNoiseFXBlock::makeFollowCurve(float iFollow, bool& oAllZero)
    {
        const float f = iFollow;
        // Threshold and gain limit reach their full setting at a follow of 0.5. At 0.25, s is 0.5
        // and w is 0.25, so a quarter of the threshold range applies but only a sixteenth of the
        // extra gain.
        const float s = std::clamp(2.0f * f, 0.0f, 1.0f);
        const float w = s * s;
        float decay = 1.0f;
        // With a follow of 0 and a curve of 1 the formula below would divide 0 by 0, so the decay
        // stays at 1.
        if (f != 0.0f)
        {
            const float d0 = fFollowDecay0.getScaled();
            const float d1 = fFollowDecay1.getScaled();
            const float c = fFollowDecayCurve.get();
            // Blends from the first decay to the second as follow goes from 0 to 1. A curve of 0.5
            // is linear; with 0.94 a follow of 0.25 is already about 84% of the way.
            decay = d0 + (d1 - d0) * c * f / ((2.0f * c - 1.0f) * f + 1.0f - c);
        }
        const float a = fFollowAttack.getScaled();
        const float attack = a * fSampleRate < 1e-9f ? 0.0f : 1.0f - std::exp(-2.0f / (a * fSampleRate));
        const float release = decay * fSampleRate < 1e-9f ? 0.0f : 1.0f - std::exp(-2.0f / (decay * fSampleRate));
        const float threshold = 0.0003162f + (fFollowThreshold.get() - 0.0003162f) * w;
        const float gainLimit = 1.0f + (fFollowGainComp.getScaled() - 1.0f) * w * w;
        // Scales the detector so that a signal right at the threshold comes out at the gain limit.
        const float k = gainLimit / threshold;
        const float f0 = k * 0.0001f;
        fFollowFilter.design(cBiquadCoefficients::eKind_HighPass, fFollowPreFilter.getScaled() / fSampleRate, 0.707f,
                             0.0f);
        float* curve = fFollowCurve.fChannels[0];
        oAllZero = true;
        for (int i = 0; i < kBatchFrames; ++i)
        {
            const float x = fBatch.fNumChannels >= 2 && fNumChannels >= 2
                                ? (fBatch.fChannels[0][i] + fBatch.fChannels[1][i]) * 0.5f
                                : fBatch.fChannels[0][i];
            const float y = biquadStep(fFollowFilter, fFollowMemory, x);
            // Peaks are cut slightly above the threshold, so a very loud input does not lengthen
            // the release. The small offset keeps the followers above zero.
            const float v = std::min(std::fabs(y), 1.05f * threshold) * k + 0.0001f;
            // Rises by the attack; when falling it aims at 1.4 times the signal and so stays
            // somewhat above it.
            if (v >= fFollowEnv)
                fFollowEnv += (v - fFollowEnv) * attack;
            else
                fFollowEnv += (1.4f * v - fFollowEnv) * release;
            // The second follower jumps up at once and falls by the release, which smooths ripple
            // of the first.
            if (fFollowEnv >= fFollowHold)
                fFollowHold = fFollowEnv;
            else
                fFollowHold += (1.4f * fFollowEnv - fFollowHold) * release;
            // Takes off the floor so that silence reaches exactly 0: the followers settle at no
            // more than 1.4 * 1.4 * 0.0001 = 0.000196, while at least 0.0002 is subtracted when k
            // is 1 or more.
            const float g = std::clamp((fFollowHold - (f0 + 0.0001f)) / (1.0f - f0), 0.0f, gainLimit);
            curve[i] = g;
            if (g != 0.0f)
                oAllZero = false;
        }
    }

    // Counts samples down a batch at a time. The remainder is carried over: with a period of 400
    // the first point comes after 7 batches of 64, leaving -48, so the next countdown starts at
    // 352 and the average spacing holds.
    void cNoiseFXBlock::pushHistoryPoint()
    {
        fPeakCountdown -= kBatchFrames;
        if (fPeakCountdown > 0)
            return;
        fPeakBufL.push(std::clamp(fPeakExtreme, -1.05f, 1.05f));
        const float milliseconds = fPeakBufMsPP.get();
        if (milliseconds != fPeakPeriodMs)
        {
            fPeakPeriodMs = milliseconds;
            fPeakPeriod = peakPeriod(milliseconds, fSampleRate);
        }
        // A period below one sample would never let the countdown catch up.
        fPeakCountdown += std::max(1, fPeakPeriod);
        fPeakExtreme = 0.0f;
    }

    void cNoiseFXBlock::runBatch(int32_t iStamp)
    {
        // A second request for the same stamp gets the batch already made. If it arrives while the
        // input is still being pulled, the graph loops back to this block, and a cleared batch
        // ends the recursion.
        if (iStamp == fLastStamp)
        {
            if (fBusy)
            {
                fBatch.clear();
                fBatch.fGain = 1.0f;
            }
            return;
        }
        // More than one batch of time has gone by, so level and tone do not glide on from their
        // old values.
        if (iStamp > fLastStamp + kBatchFrames)
        {
            fLevelRamp.fStepIndex = -1;
            fToneSlew.fJump = true;
        }
        fBatch.fStamp = iStamp;
        // Flag and stamp must be set before pullInto(), because the check above relies on them if
        // the pull comes back here.
        fBusy = true;
        fLastStamp = iStamp;
        pullInto(fInput, fBatch);
        fBusy = false;

        // When disabled, the pulled input stays in fBatch and passes through unchanged.
        if (fEnable.get() < 0.5f)
            return;
        const float rawLevel = fNoiseLevel.get();
        bool levelChanged = !fLevelSeen || rawLevel != fLastLevel;
        fLevelSeen = true;
        fLastLevel = rawLevel;
        const bool silentIn = fBatch.isSilent();
        if (silentIn)
        {
            if (rawLevel <= 0.0f)
                return;
            fBatch.clear();
            fBatch.fGain = 1.0f;
        }
        if (fHistoryEnabled)
        {
            ++fTickCounter;
            if (fTickCounter % fTickDivisor == 0)
                fNonSilenceTick.set(static_cast<float>(fTickCounter));
        }
        const int32_t type = truncToInt32(fNoiseTypeParam.get());
        if (type != fRequestedType)
        {
            fRequestedType = type;
            selectType(type);
            // The stack gain may have changed with the type, so the target gain is due again
            // although the level has not moved.
            levelChanged = true;
        }
        if (levelChanged)
            fTargetGain = rawLevel > 0.0f ? std::pow(10.0f, fNoiseLevel.getScaled() / 20.0f) * fStackGain : 0.0f;
        if (!fReader.isSampleReady())
            return;
        // Done only once a sample is ready, since its length is needed. While the parameter is not
        // 1 the request stays pending and is met when it becomes 1.
        if (fRandomSeekPending && fRandomSeekEnable.get() == 1.0f)
        {
            fReader.seek(randomStart(fInstanceNumber, fReader.getLength()));
            fRandomSeekPending = false;
        }
        float e = 0.0f;
        fLevelRamp.next(fTargetGain, e);

        const float t = fToneSlew.step(fTone.get());
        if (t != fLastTone)
        {
            // Tone 0.5 is neutral, 0 gives -24 dB and 1 gives +24 dB of shelf.
            const float g = (t - 0.5f) * 48.0f;
            fToneOn = g != 0.0f;
            // Cleared when the filter goes out of use, so old samples do not sound when it
            // returns.
            if (!fToneOn)
                fToneMemory[0] = fToneMemory[1] = cBiquadMemory();
            fToneFilter.setGain(cBiquadCoefficients::eKind_HighShelf, g);
            // Offsets half of the shelf gain over the whole band: +24 dB is met by -12 dB, a
            // factor of about 0.25.
            fToneComp = std::pow(10.0f, g * -0.5f * 0.05f);
            fLastTone = t;
        }

        // Must run before the noise is read, as the history shows the input. Only the first
        // channel is measured, and a dominant negative peak is stored with its sign turned: -0.8
        // becomes 0.8.
        if (fHistoryEnabled && !silentIn)
        {
            const float* first = fBatch.fChannels[0];
            float hi = 0.0f;
            float lo = 1.0f;
            for (int k = 0; k < kBatchFrames; ++k)
            {
                hi = std::max(hi, first[k]);
                lo = std::min(lo, first[k]);
            }
            const float v = std::fabs(hi) > std::fabs(lo) ? hi : -lo;
            if (!(std::fabs(fPeakExtreme) > std::fabs(v)))
                fPeakExtreme = v;
        }

        const float follow = fFollow.get();
        const bool playing = fHostIsPlayingId != -1 && fArgs.fModel->getFloat(fHostIsPlayingId) > 0.5f;
        // Constant noise needs both a follow of 0 and a playing host; once the host stops, the
        // curve takes over and lets the noise die away with the input.
        const bool followOff = follow == 0.0f && playing;
        bool allZero = false;
        if (followOff)
            fFollowEnv = fFollowHold = 1.0001f;
        else
            makeFollowCurve(follow, allZero);

        // The noise replaces the input: two channels at most carry it, the rest fall silent.
        const int noiseChannels = std::min(fNumChannels, 2);
        for (int c = noiseChannels; c < fBatch.fNumChannels; ++c)
            std::fill(fBatch.fChannels[c], fBatch.fChannels[c] + kBatchFrames, 0.0f);
        int32_t pos = 0;
        while (pos < kBatchFrames)
        {
            // Reads straight into the batch behind what is already there; a short read is
            // continued by the next pass.
            const int32_t n = noiseChannels >= 2
                                  ? fReader.read(kBatchFrames - pos, fBatch.fChannels[0] + pos, fBatch.fChannels[1] + pos)
                                  : fReader.readMono(kBatchFrames - pos, fBatch.fChannels[0] + pos);
            if (n <= 0)
            {
                // Without this the unread part would still hold the input.
                for (int c = 0; c < noiseChannels; ++c)
                    std::fill(fBatch.fChannels[c] + pos, fBatch.fChannels[c] + kBatchFrames, 0.0f);
                break;
            }
            pos += n;
        }

        if (fToneOn)
        {
            // Slides the compensation from the previous batch's value to avoid a step. From 1 to
            // 0.5, d is 0.0078125: the first frame gets about 0.992 and the last exactly 0.5.
            const float d = (fToneCompPrev - fToneComp) * 0.015625f;
            for (int c = 0; c < noiseChannels; ++c)
            {
                float* samples = fBatch.fChannels[c];
                for (int k = 0; k < kBatchFrames; ++k)
                {
                    const float y = biquadStep(fToneFilter, fToneMemory[c], samples[k]);
                    samples[k] = d == 0.0f ? y * fToneComp : y * (fToneComp + static_cast<float>(63 - k) * d);
                }
            }
            fToneCompPrev = fToneComp;
        }

        if (!followOff)
        {
            // Marking the batch silent through its gain saves the multiplication and lets drive()
            // skip the output.
            if (allZero)
                fBatch.fGain = 0.0f;
            else
            {
                const float* curve = fFollowCurve.fChannels[0];
                for (int c = 0; c < fBatch.fNumChannels; ++c)
                    for (int k = 0; k < kBatchFrames; ++k)
                        fBatch.fChannels[c][k] *= curve[k];
            }
        }

        if (fBatch.fGain != 0.0f)
        {
            // The ends of the ramp need no multiplication. Other values are worked into the
            // samples, after which the batch gain is 1 so the level is not applied twice.
            if (e == 0.0f)
                fBatch.fGain = 0.0f;
            else if (e == 1.0f)
                fBatch.fGain = 1.0f;
            else
            {
                for (int c = 0; c < fBatch.fNumChannels; ++c)
                    for (int k = 0; k < kBatchFrames; ++k)
                        fBatch.fChannels[c][k] *= e;
                fBatch.fGain = 1.0f;
            }
        }

        // Silent input adds no peak but still advances the countdown, so the history keeps moving
        // while the noise plays.
        if (fHistoryEnabled)
            pushHistoryPoint();
    }

    std::shared_ptr<iBlock>& createNoiseFXBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createNoiseFXBlock");
        oBlock = std::make_shared<cNoiseFXBlock>(iArgs);
        return oBlock;
    }
}
