/*
 * Plays one slot's sample on one voice and adds it to the output. start sets up positions, gains,
 * envelopes and the optional equaliser match; render then builds a gain per frame, lets
 * readChannel fetch the samples and shape those gains, filters, and mixes. Two readers, A for left
 * and B for right, each have a position and an on flag, and isSounding follows these flags. Most
 * slot fields are read live in every batch, so an edit reaches notes that already play.
 */
#include "BasicSampler.h"

#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{
    // In the mono case only reader A counts, as render merely mirrors it into B. The test matches
    // the one in render and has to stay in step with it.
    bool cBasicSamplerVoice::isSounding() const
    {
        if (fSlot == nullptr)
            return false;
        if (!fStereo && fSlot->fChannels < 2 && fSlot->fParams[cBasicSamplerSlot::eSpreadAmount].get() == 0.0f)
            return fReaderA;
        return fReaderA || fReaderB;
    }

    void cBasicSamplerVoice::start(cBasicSamplerSlot& ioSlot, int32_t iIndex, int32_t iOffset, int32_t iVelocity,
                                   int32_t iNote, const cVelocityLayerGroup* iLayers)
    {
        ioSlot.refresh(false);
        // Returns before any field changes, so a voice picked for takeover carries on with its old
        // note when the new slot is silent or empty.
        if ((ioSlot.fLevelLL == 0.0f && ioSlot.fLevelRR == 0.0f && ioSlot.fLevelLR == 0.0f && ioSlot.fLevelRL == 0.0f) ||
            !ioSlot.hasSample())
            return;
        const cBasicSamplerSettings& settings = *ioSlot.fSettings;
        fSlot = &ioSlot;
        fSlotIndex = iIndex;
        fBatches = 0;
        fStartOffset = iOffset;
        fReaderA = fReaderB = true;
        fStartFadeOn = false;
        if (ioSlot.fStartOffsetDepth > 0.0f)
        {
            const float maximum = settings.fStartOffsetMax;
            const float limit = settings.fStartOffsetVelocityLimit;
            int32_t position = 0;
            // Softer notes start deeper in the sample, and velocities at or above the limit start
            // at 0. With limit 100, velocity 50, depth 1, 10000 frames and maximum 0.5, the start
            // is 0.5 * 10000 * 0.5 = 2500.
            if (maximum > 0.0f && limit > 0.0f)
                position = truncToInt32((1.0f - std::min(limit, static_cast<float>(iVelocity)) / limit) *
                                        ioSlot.fStartOffsetDepth * static_cast<float>(ioSlot.fFrames) * maximum);
            fPositionA = fPositionB = position;
            // Fewer than four frames would be left, too few for an interpolated read, so the voice
            // ends at once.
            if (position >= ioSlot.fFrames - 3)
            {
                fReaderA = fReaderB = false;
                return;
            }
            // Starting in the middle of a waveform would click, so the gain ramps up from 0.
            fStartFadeOn = true;
            fStartFadeLevel = 0.0f;
        }
        else
            fPositionA = fPositionB = 0;
        fFractionA = fFractionB = 0.0f;
        fStereo = ioSlot.fChannels >= 2 || ioSlot.raw(cBasicSamplerSlot::eSpreadAmount) != 0.0f;
        fFadeOutOn = false;
        const float dynamic = ioSlot.fVelocityDynamic * settings.fVelocityDynamic;
        // Blends the squared velocity with a constant 1: dynamic 0 ignores velocity, and velocity
        // 64 at dynamic 0.5 gives about 0.127 + 0.5 = 0.627.
        fVelocityGain = static_cast<float>(iVelocity * iVelocity) * dynamic / 16129.0f + (1.0f - dynamic);
        fEqMatchOn = false;
        // Needs fSlot and fVelocityGain, so it cannot move above them.
        if (settings.fEqMatchActive && iLayers != nullptr)
            startEqMatch(*iLayers);
        fReverse = fLoop = fPingPong = false;
        fLoopLength = ioSlot.fFrames - ioSlot.fLoopStart;
        fNote = iNote;
        if (settings.fTriggerFeedback)
        {
            Model::cFloatParam& feedback = ioSlot.fParams[cBasicSamplerSlot::eTriggedFeedback];
            // The whole part counts triggers from 1 to 1000 and then wraps to 1; the fraction
            // carries the velocity, kept below 1 by the 0.999. A value of 12.5 followed by
            // velocity 127 becomes 13.999, so repeated equal hits still change the parameter.
            feedback.set(static_cast<float>(truncToInt32(feedback.get()) % 1000 + 1) +
                         static_cast<float>(iVelocity) / 127.0f * 0.999f);
        }
        if (ioSlot.fPlayMode == 1)
        {
            fReverse = true;
            // The last position with four readable frames; it replaces a velocity-dependent start.
            // In a shorter sample it is negative and readChannel stops the reader.
            fPositionA = fPositionB = ioSlot.fFrames - 4;
        }
        else if (ioSlot.fPlayMode >= 2)
        {
            fLoop = true;
            fPingPong = ioSlot.fPlayMode == 3;
        }
        const auto startEnvelope = [](cMultiSegmentEnvelope& oState, const cEnvelopePoints& iPoints) {
            oState = cMultiSegmentEnvelope();
            oState.fOutput = oState.fStartLevel = iPoints.fLevels[0];
            oState.fPhase = 0.0f;
            oState.fSegment = 0;
            oState.fCurve = 1.0;
            oState.fLoop = true;
        };
        // Whether an envelope runs is fixed here for the whole note, while render takes its points
        // from the slot.
        fAmpEnvOn = ioSlot.fAmpEnvOn;
        if (fAmpEnvOn)
            startEnvelope(fAmpEnv, ioSlot.fAmpEnv);
        fTransientOn = ioSlot.fTransientOn;
        if (fTransientOn)
            startEnvelope(fTransient, ioSlot.fTransient);
    }

    // Shapes the sample towards the spectrum expected at the played loudness. It finds the enabled
    // layers just below and above the target, interpolates their fingerprints, and sets one
    // peaking filter per band to the difference from the slot's own fingerprint. The table has to
    // be sorted loudest first. With no layer on one of the sides, the match stays off.
    void cBasicSamplerVoice::startEqMatch(const cVelocityLayerGroup& iLayers)
    {
        cBasicSamplerSlot& slot = *fSlot;
        // A gain of 0 gives minus infinity; no layer lies below that, so the search ends without a
        // match.
        const float target = 20.0f * std::log10(fVelocityGain);
        const float own = slot.raw(cBasicSamplerSlot::eLUFS);
        // Clears the filter history, which would otherwise ring on from the voice's previous note.
        for (cEqMatchBand& band : fBands)
        {
            std::fill(std::begin(band.fLeft), std::end(band.fLeft), 0.0f);
            std::fill(std::begin(band.fRight), std::end(band.fRight), 0.0f);
        }
        const std::vector<cVelocityLayerEntry>& table = iLayers.fEntries;
        // Thanks to the sort order, the entries above -160 are the front of the table, so a count
        // is enough to bound the search.
        const size_t valid = static_cast<size_t>(
            std::count_if(table.begin(), table.end(), [](const cVelocityLayerEntry& iEntry) { return iEntry.fLufs > -160.0f; }));
        size_t lower = valid;
        for (size_t k = 0; k < valid; ++k)
            if (table[k].fEnabled && table[k].fLufs < target)
            {
                lower = k;
                break;
            }
        if (lower == valid)
            return;
        size_t upper = lower;
        for (size_t k = lower; k-- > 0;)
            if (table[k].fEnabled)
            {
                upper = k;
                break;
            }
        if (upper == lower || target == own)
            return;
        const cVelocityLayerEntry& low = table[lower];
        const cVelocityLayerEntry& high = table[upper];
        // 0 at the louder layer, 1 at the quieter: target -14 between -10 and -20 gives 0.4. The
        // divisor is not zero, because the quieter layer lies strictly below the target and the
        // louder one does not.
        const float t = (target - high.fLufs) / (low.fLufs - high.fLufs);
        fEqMatchOn = true;
        for (size_t j = 0; j < fBands.size(); ++j)
        {
            // A band some fingerprint lacks, or a magnitude at or below 0, is left unfiltered.
            float gain = 0.0f;
            const bool present = high.fFingerprint != nullptr && low.fFingerprint != nullptr &&
                                 j < high.fFingerprint->size() && j < low.fFingerprint->size() &&
                                 j < slot.fFingerprint.size();
            if (present)
            {
                const float upperValue = (*high.fFingerprint)[j];
                const float m = upperValue + t * ((*low.fFingerprint)[j] - upperValue);
                const float ownValue = slot.fFingerprint[j];
                // The difference in decibels: a wanted magnitude of 0.5 against an own one of 0.25
                // asks for about +6 dB.
                if (m > 0.0f && ownValue > 0.0f)
                    gain = std::clamp(20.0f * std::log10(m) - 20.0f * std::log10(ownValue), -20.0f, 20.0f);
                // The clamp lets NaN through, as from infinity minus infinity, so it is caught
                // here.
                if (!std::isfinite(gain))
                    gain = 0.0f;
            }
            fBands[j].fCoefficients.design(cBiquadCoefficients::eKind_PeakingDb, fBands[j].fFrequency,
                                           slot.fSettings->fEqMatchQ, gain);
        }
    }

    // Needs a voice whose fSlot is set. Adds to the buffers instead of overwriting them, so voices
    // can share them.
    void cBasicSamplerVoice::render(float* oLeft, float* oRight)
    {
        cBasicSamplerSlot& slot = *fSlot;
        slot.refresh(true);
        // The slot's sample went away under the voice.
        if (!slot.hasSample() || slot.fLeftData == nullptr)
        {
            fReaderA = fReaderB = false;
            return;
        }
        // In the first batch, frames before the note's offset stay silent; the gain arrays are not
        // even filled there.
        const int32_t first = std::clamp(fStartOffset, 0, kBatchFrames);
        float gainA[kBatchFrames];
        float gainB[kBatchFrames];
        float left[kBatchFrames] = {};
        float right[kBatchFrames] = {};
        for (int32_t i = first; i < kBatchFrames; ++i)
        {
            float gain = fVelocityGain;
            float level = 0.0f, phase = 0.0f;
            int32_t segment = 0;
            if (fAmpEnvOn)
            {
                const cEnvelopePoints& points = slot.fAmpEnv;
                fAmpEnv.advance(points.fCount, points.fLoopStart, points.fLoopEnd, points.fRateFactor, points.fLevels,
                                points.fRates, points.fShapes, level, phase, segment);
                gain = level * fVelocityGain;
            }
            if (fTransientOn)
            {
                const cEnvelopePoints& points = slot.fTransient;
                fTransient.advance(points.fCount, points.fLoopStart, points.fLoopEnd, points.fRateFactor,
                                   points.fLevels, points.fRates, points.fShapes, level, phase, segment);
                gain *= level;
            }
            if (slot.fStartOffsetDepth > 0.0f && fStartFadeOn)
            {
                // Raised before it is used, so the first frame does not have gain 0, which
                // readChannel would take for the end of the note.
                fStartFadeLevel = std::min(fStartFadeLevel + slot.fStartFadeStep, 1.0f);
                gain *= fStartFadeLevel;
            }
            if (fFadeOutOn)
            {
                fFadeOutLevel = std::max(fFadeOutLevel - slot.fNoteOffFadeStep, 0.0f);
                gain *= fFadeOutLevel;
            }
            // Two copies, because each reader applies its own loop and edge fades to its gains.
            gainA[i] = gainB[i] = gain;
        }
        if (fStartFadeOn && fStartFadeLevel >= 1.0f)
            fStartFadeOn = false;
        // The flag can go because the last gain of this batch is 0, and readChannel switches the
        // reader off there.
        if (fFadeOutOn && fFadeOutLevel <= 0.0f)
            fFadeOutOn = false;

        const float spread = slot.raw(cBasicSamplerSlot::eSpreadAmount);
        const bool mono = !fStereo && slot.fChannels < 2 && spread == 0.0f;
        if (mono)
        {
            if (fReaderA)
                readChannel(left, slot.fLeftData, gainA, fPositionA, fFractionA, 0.0f, fReaderA);
            std::memcpy(right, left, sizeof right);
            std::memcpy(gainB, gainA, sizeof gainB);
            // Keeps B level with A, so that when spread is turned up during a note, B goes on from
            // the same place.
            fPositionB = fPositionA;
            fFractionB = fFractionA;
            fReaderB = fReaderA;
        }
        else
        {
            const float amount = slot.scaled(cBasicSamplerSlot::eSpreadAmount) * slot.fPitchRatio;
            // The offset pulls the readers apart: in mode 1 at pitch ratio 1, a spread of 0.01
            // runs forward playback at 0.99 on A and 1.01 on B. Other nonzero modes swap the
            // sides.
            const float e = slot.fSpreadMode == 0 ? 0.0f : slot.fSpreadMode == 1 ? -amount : amount;
            if (fReaderA)
                readChannel(left, slot.fLeftData, gainA, fPositionA, fFractionA, e, fReaderA);
            if (fReaderB)
                readChannel(right, slot.fRightData, gainB, fPositionB, fFractionB, -e, fReaderB);
            // Stays set until the next start: the two positions may have parted, and a return to
            // the mono path would throw B's away.
            fStereo = true;
        }

        if (slot.fSettings->fEqMatchActive && fEqMatchOn)
            for (cEqMatchBand& band : fBands)
            {
                const cBiquadCoefficients& c = band.fCoefficients;
                // ioState holds the last two inputs, then the last two outputs. Adding and
                // subtracting 0.0001 rounds tiny values away, so decaying tails do not linger as
                // slow denormal numbers; a compiler allowed to reorder floating-point sums could
                // remove that effect.
                const auto step = [&c](float* ioState, float iX) {
                    const float y = (c.fB0 * iX + c.fB1 * ioState[0] + c.fB2 * ioState[1] - c.fA1 * ioState[2] -
                                     c.fA2 * ioState[3] + 0.0001f) -
                                    0.0001f;
                    ioState[1] = ioState[0];
                    ioState[0] = iX;
                    ioState[3] = ioState[2];
                    ioState[2] = y;
                    return y;
                };
                for (int32_t i = first; i < kBatchFrames; ++i)
                {
                    left[i] = step(band.fLeft, left[i]);
                    right[i] = mono ? left[i] : step(band.fRight, right[i]);
                }
            }

        for (int32_t i = first; i < kBatchFrames; ++i)
        {
            oLeft[i] += (left[i] * slot.fLevelLL + right[i] * slot.fLevelRL) * gainA[i];
            oRight[i] += (left[i] * slot.fLevelLR + right[i] * slot.fLevelRR) * gainB[i];
        }
        // noteOn measures the mute group protection time with this count.
        ++fBatches;
        fStartOffset = 0;
    }

    // Writes plain samples to oOut and puts fades, loop decay and polarity into ioGains, which
    // render applies after the filters. Position and fraction carry over to the next batch; ioOn
    // is cleared when the sample or its gain runs out.
    void cBasicSamplerVoice::readChannel(float* oOut, const float* iData, float* ioGains, int32_t& ioPosition,
                                         float& ioFraction, float iRateOffset, bool& ioOn)
    {
        cBasicSamplerSlot& slot = *fSlot;
        float step = slot.fSettings->fGlobalPitchRatio * slot.fPitchRatio;
        if (fReverse)
            step = -step;
        // At a speed of exactly one frame the samples are copied directly. Otherwise a read covers
        // p to p + 3, so the end limit and the loop length both shrink by 3.
        const bool interpolate = !(std::fabs(step) == 1.0f && iRateOffset == 0.0f);
        const int32_t frames = slot.fFrames;
        const int32_t endLimit = interpolate ? frames - 3 : frames;
        const int32_t loopLength = interpolate ? fLoopLength - 3 : fLoopLength;
        const int32_t halfAmp = truncToInt32(slot.scaled(cBasicSamplerSlot::eSampleHalfAmpPos));
        const float loopFade = slot.scaled(cBasicSamplerSlot::eSampleFadeLoopMs) * slot.fSampleRate / 1000.0f;
        const float extend = slot.scaled(cBasicSamplerSlot::eSampleExtendFactor);
        // Reads keep inside the data even when the loop start moved after the voice began.
        const int32_t lastRead = frames - 1 - (interpolate ? 3 : 0);
        if (lastRead < 0)
        {
            ioOn = false;
            return;
        }
        for (int32_t i = std::clamp(fStartOffset, 0, kBatchFrames); i < kBatchFrames; ++i)
        {
            const int32_t u = ioPosition;
            float g = ioGains[i];
            int32_t p = u;
            // The position is never wrapped back. It keeps growing through the loop, and the frame
            // to read is derived from it each time, so it also tells how long the note has run.
            const bool wrapped = fLoop && u >= endLimit;
            if (!fLoop)
            {
                if (u >= endLimit || u < 0)
                {
                    ioOn = false;
                    return;
                }
            }
            else if (wrapped)
            {
                if (loopLength <= 0)
                {
                    ioOn = false;
                    return;
                }
                // With 1000 frames, loop start 500 and interpolation, endLimit is 997 and
                // loopLength 497: position 1000 gives k = 3 and reads frame 503.
                int32_t k = (u - endLimit) % loopLength;
                if (fPingPong && ((u - k) / loopLength) % 2 == 0)
                {
                    // A backward pass mirrors k, so 3 of 497 becomes 493, and it also inverts the
                    // polarity. Negative gains are therefore normal from here on.
                    k = loopLength - 1 - k;
                    g = -g;
                    ioGains[i] = g;
                }
                p = slot.fLoopStart + k;
                float a = 1.0f;
                float w = 1.000001f;
                if (halfAmp != 0)
                {
                    // Continues the sample's natural decay through the loop. a is the decay curve
                    // at the distance played, w the same curve at the frame read: for 3000, 1000
                    // and a halfAmp of 500 the ratio is about 0.63. extend blends it in, with 0
                    // leaving the gain alone. The small constant keeps w above zero.
                    a = std::exp(-(static_cast<float>(u) / (2.0f * static_cast<float>(halfAmp))) * 0.234568f);
                    w = std::exp(-(static_cast<float>(p) / (2.0f * static_cast<float>(halfAmp))) * 0.234568f) + 0.000001f;
                }
                g = ((a / w - 1.0f) * extend + 1.0f) * g;
                ioGains[i] = g;
            }
            else if (u < 0)
            {
                ioOn = false;
                return;
            }
            // Ends finished fades and decayed loops. It has to stand before the fade-in below,
            // whose gain is 0 at frame 0 and would stop the note at its first frame.
            if (std::fabs(g) < 0.000001f)
            {
                ioOn = false;
                return;
            }
            p = std::clamp(p, 0, lastRead);
            // The fades follow the place in the sample, not the time played, so in reverse
            // playback this one closes the note.
            if (p < slot.fFadeInLength)
            {
                g = static_cast<float>(p) * slot.fFadeInStep * g;
                ioGains[i] = g;
            }
            if (!fLoop)
            {
                if (p > slot.fFadeOutStart)
                    ioGains[i] = static_cast<float>(frames - p) * slot.fFadeOutStep * g;
            }
            else if (loopFade > 0.0f)
            {
                // Softens the loop seam: after the first wrap the gain rises over loopFade frames
                // from the loop start, and it falls over as many before endLimit. With a loopFade
                // of 100, 25 frames from either edge give 0.25.
                if (u > endLimit && static_cast<float>(p) < static_cast<float>(slot.fLoopStart) + loopFade)
                {
                    g = static_cast<float>(p - slot.fLoopStart) / loopFade * g;
                    ioGains[i] = g;
                }
                if (static_cast<float>(p) > static_cast<float>(endLimit) - loopFade)
                    ioGains[i] = static_cast<float>(endLimit - p) / loopFade * g;
            }
            if (!interpolate)
                oOut[i] = iData[p];
            else
            {
                // Catmull-Rom interpolation between d1 and d2: t = 0 gives d1 and t = 1 would give
                // d2, while d0 and d3 only shape the slope.
                const float d0 = iData[p], d1 = iData[p + 1], d2 = iData[p + 2], d3 = iData[p + 3];
                const float t = ioFraction;
                oOut[i] = (((2.0f * d0 - 5.0f * d1 + 4.0f * d2 - d3) + (d3 - 3.0f * d2 + 3.0f * d1 - d0) * t) * t +
                           (d2 - d0)) *
                              t * 0.5f +
                          d1;
            }
            const float s = step + iRateOffset + ioFraction;
            // floor, not truncation, keeps the fraction between 0 and 1 in reverse too: step -0.5
            // with fraction 0.25 gives -0.25, so the position drops by 1 and the fraction becomes
            // 0.75.
            const float n = std::floor(s);
            ioFraction = s - n;
            ioPosition += static_cast<int32_t>(n);
        }
    }
}
