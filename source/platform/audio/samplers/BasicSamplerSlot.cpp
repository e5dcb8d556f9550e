/*
 * Turns a slot's stored properties and parameters into the plain fields that note handling and
 * voices read. bindSampleSource has to come first, because refresh fills no cache without a store.
 * refresh then recomputes everything in one go, envelopes included, and skips that work until
 * fCacheValid is cleared. Rendering calls it with iForRender set, which also moves the smoothed
 * pitch on, once per batch however many voices share the slot.
 */
#include "BasicSampler.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    void cBasicSamplerSlot::bindSampleSource(const Model::tStore& iStore, const std::string& iPrefix)
    {
        fStore = iStore;
        fSource.bind(iStore, iPrefix, iPrefix + "SampleSourcePtr");
        fOffsetId = Model::findOrCreateFloat(iStore, iPrefix + "SampleOffset", 0.0f, false);
        // The default of -1 means no cut at the end; for the loop position below, any negative
        // value selects the middle of the sample.
        fEndId = Model::findOrCreateFloat(iStore, iPrefix + "SampleEndPos", -1.0f, false);
        fLoopId = Model::findOrCreateFloat(iStore, iPrefix + "SampleLoopPos", -1.0f, false);
        fFadeInId = Model::findOrCreateFloat(iStore, iPrefix + "SampleFadeIn", 0.0f, false);
        fFadeOutId = Model::findOrCreateFloat(iStore, iPrefix + "SampleFadeOut", 100.0f, false);
        fRateId = Model::findOrCreateFloat(iStore, iPrefix + "SampleRate", 44100.0f, false);
        fFingerprintId = Model::findOrCreateString(iStore, iPrefix + "Fingerprint", "", false);
    }

    // Maps a 0 to 1 control to a time on a curve that is fine near the minimum, and returns the
    // envelope step per frame. The curve meets both ends exactly: 0 gives iMinimum, 1 gives 0.35 /
    // 0.35 and so iMaximum. With a range of 0 to 10 seconds, 0.5 gives about 1.52 seconds.
    float cBasicSamplerSlot::envelopeSegmentRate(float iValue, float iMinimum, float iMaximum, float iSampleRate)
    {
        float seconds = iMaximum;
        if (iMinimum != iMaximum)
        {
            const float x2 = iValue * iValue;
            seconds = x2 * 0.35f / (1.0f - x2 * 0.3f - 0.35f) * (iMaximum - iMinimum) + iMinimum;
        }
        const float frames = seconds * iSampleRate;
        // Caps the step at 100, the reciprocal of 0.01 frames, which also avoids dividing by zero
        // for a time of 0.
        return frames < 0.01f ? 100.0f : 1.0f / frames;
    }

    void cBasicSamplerSlot::buildEnvelopes()
    {
        const auto rate = [this](eParam iParam) {
            const Model::cMetaData& meta = fParams[iParam].getMeta();
            return envelopeSegmentRate(raw(iParam), meta.fScale.fMin, meta.fScale.fMax, fSampleRate);
        };

        // 0.5 is neutral and switches the transient stage off. The distance from it scales the
        // start level: 0.75 with a boost level of 2 starts at 2.0, 0.25 with a reduce level of 1
        // starts at 0.5. Both then run to 1.0.
        const float transient = raw(eAmpEnvTransient);
        fTransientOn = transient != 0.5f;
        fTransient = cEnvelopePoints();
        if (fTransientOn)
        {
            const bool boost = transient >= 0.5f;
            fTransient.fLevels[0] = boost ? raw(eAmpEnvTransientBoostLevel) * 2.0f * (transient - 0.5f) + 1.0f
                                          : 1.0f - raw(eAmpEnvTransientReduceLevel) * 2.0f * (0.5f - transient);
            fTransient.fShapes[0] = raw(boost ? eAmpEnvTransientBoostCurve : eAmpEnvTransientReduceCurve);
            fTransient.fRates[0] = rate(boost ? eAmpEnvTransientBoostTime : eAmpEnvTransientReduceTime);
            fTransient.fLevels[1] = 1.0f;
            fTransient.fLoopStart = fTransient.fLoopEnd = 1;
            fTransient.fCount = 2;
        }

        fAmpEnv = cEnvelopePoints();
        const bool stages[4] = {scaled(eAmpEnvAttackEnable) != 0.0f, scaled(eAmpEnvDecayEnable) != 0.0f,
                                scaled(eAmpEnvSustainEnable) != 0.0f, scaled(eAmpEnvReleaseEnable) != 0.0f};
        fAmpEnvOn = scaled(eAmpEnvEnable) != 0.0f && (stages[0] || stages[1] || stages[2] || stages[3]);
        if (!fAmpEnvOn)
            return;
        // i is the point being written. Shape and rate at a point describe the segment that leaves
        // it, so each stage fills those at i and its target level at i + 1. With only attack and
        // release on, the levels are attack level, 1.0, release level. All four stages need five
        // points.
        int32_t i = 0;
        if (stages[0])
        {
            fAmpEnv.fLevels[i] = raw(eAmpEnvAttackLevel);
            fAmpEnv.fShapes[i] = raw(eAmpEnvAttackCurve);
            fAmpEnv.fRates[i] = rate(eAmpEnvAttack);
            i = 1;
        }
        // The peak: the end of the attack, or the very first point when the attack is off.
        fAmpEnv.fLevels[i] = 1.0f;
        const struct
        {
            bool fOn;
            eParam fCurve, fTime, fLevel;
        } later[3] = {{stages[1], eAmpEnvDecayCurve, eAmpEnvDecay, eAmpEnvDecayLevel},
                      {stages[2], eAmpEnvSustainCurve, eAmpEnvSustain, eAmpEnvSustainLevel},
                      {stages[3], eAmpEnvReleaseCurve, eAmpEnvRelease, eAmpEnvReleaseLevel}};
        for (const auto& stage : later)
            if (stage.fOn)
            {
                fAmpEnv.fShapes[i] = raw(stage.fCurve);
                fAmpEnv.fRates[i] = rate(stage.fTime);
                ++i;
                fAmpEnv.fLevels[i] = raw(stage.fLevel);
            }
        fAmpEnv.fLoopStart = fAmpEnv.fLoopEnd = i;
        fAmpEnv.fCount = i + 1;
    }

    void cBasicSamplerSlot::refresh(bool iForRender)
    {
        if (!fCacheValid && fStore)
        {
            const int32_t offset = truncToInt32(fStore->getFloat(fOffsetId));
            const int32_t end = truncToInt32(fStore->getFloat(fEndId));
            // Called on every rebuild, outside the condition below, so that a new sample list is
            // noticed even when offset and end are unchanged.
            const bool newList = fSource.refresh();
            if (newList || offset != fCachedOffset || end != fCachedEnd)
            {
                if (isTraceEnabled())
                    logPrintf(eLogLevel_Debug, "Slot %s (%p) sample changed: %p (was %p)",
                              fStore->getName(fSource.getListId()), static_cast<void*>(this),
                              static_cast<const void*>(fSource.getChannel(0)), static_cast<const void*>(fLeftData));
                fCachedOffset = offset;
                fCachedEnd = end;
                fSource.acknowledge();
                // The view: the first channel's frames, cut at the end position, then the offset skipped.
                fFrames = 0;
                fLeftData = fRightData = nullptr;
                if (!fSource.isEmpty())
                {
                    fChannels = fSource.getNumChannels();
                    int32_t frames = fSource.getNumFrames();
                    // The end position counts from the start of the whole sample, so the cut comes
                    // before the offset is taken off: 1000 frames with end 800 and offset 100
                    // leave 700 frames starting at 100. An offset at or past the end leaves the
                    // view empty.
                    if (end != -1 && end < frames)
                        frames = end;
                    const float* left = fSource.getChannel(0);
                    // A mono sample serves both sides from the same data.
                    const float* right = fSource.getChannel(fChannels > 1 ? 1 : 0);
                    if (offset > 0)
                    {
                        frames -= offset;
                        if (frames > 0)
                        {
                            left += offset;
                            right += offset;
                        }
                    }
                    if (frames >= 1)
                    {
                        fFrames = frames;
                        fLeftData = left;
                        fRightData = right;
                    }
                }
                // The fade-out start depends on fFrames, so forgetting the cached lengths makes
                // fades of 0 or more be worked out again for the new view.
                fCachedFadeIn = fCachedFadeOut = -1;
            }
            const int32_t fadeIn = truncToInt32(fStore->getFloat(fFadeInId));
            if (fadeIn != fCachedFadeIn)
            {
                fCachedFadeIn = fadeIn;
                fFadeInLength = std::max(fadeIn, 0);
                fFadeInStep = fadeIn > 0 ? 1.0f / static_cast<float>(fadeIn) : 1.0f;
            }
            const int32_t fadeOut = truncToInt32(fStore->getFloat(fFadeOutId));
            if (fadeOut != fCachedFadeOut)
            {
                fCachedFadeOut = fadeOut;
                // With 700 frames and a fade of 100, the fade starts at 600 and each frame is
                // worth 0.01.
                fFadeOutStart = fFrames - std::max(fadeOut, 0);
                fFadeOutStep = fadeOut > 0 ? 1.0f / static_cast<float>(fadeOut) : 1.0f;
            }
            fLevelLL = scaled(eLevelLL);
            fLevelRR = scaled(eLevelRR);
            fLevelLR = scaled(eLevelLR);
            fLevelRL = scaled(eLevelRL);
            fNoteNumber = truncToInt32(raw(eNoteNumber));
            fGateOnNoteOff = raw(eGateOnNoteOff) == 1.0f;
            fMonophonic = raw(eMonoPhonic) == 1.0f;
            fSpreadMode = truncToInt32(raw(eSpreadMode));
            fStartOffsetDepth = scaled(eVelToSampleStart);
            fVelocityDynamic = raw(eVelToVolDynamic);
            // Below 4 frames there is nothing to loop over: the loop starts at 0 and never reads before it.
            int32_t loop = truncToInt32(fStore->getFloat(fLoopId));
            if (loop < 0)
                loop = fFrames / 2;
            // Leaves at least four frames after the loop start, as many as one interpolated read
            // takes: with 1000 frames, a loop position of 999 becomes 996.
            fLoopStart = std::max(std::min(std::max(loop, 0), fFrames - 4), 0);
            fPlayMode = std::clamp(truncToInt32(raw(ePlayMode)), 0, 3);
            // Corrects for the sample's own rate: 44100 Hz material on a 48000 Hz output advances
            // 0.91875 frames per output frame.
            fRateRatio = fStore->getFloat(fRateId) / fSampleRate;
            buildEnvelopes();
            fCacheValid = true;
        }
        // Stands after the cache block because it multiplies by fRateRatio. A slot that was not
        // rendered in the last batch has its smoothing reset first.
        if (iForRender && !fPitchDoneThisBatch)
        {
            Model::cFloatParam& pitch = fParams[ePitch];
            if (!fPitchDoneLastBatch)
                pitch.resetSmoothing();
            const float semitones = pitch.getSmoothedScaled(fSampleRate * 0.015625f);
            fPitchDoneThisBatch = true;
            // 12 semitones double the speed; with the ratio of 0.91875 that makes 1.8375.
            fPitchRatio = std::pow(2.0f, semitones / 12.0f) * fRateRatio;
        }
    }
}
