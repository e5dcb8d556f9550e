// The control half of rendering a drum sampler voice: note-off mode, envelopes, vibrato, filter
// coefficient points and the routing of the rendered columns into engine channels; and the start
// of a voice's envelopes, EQ, filter and units.

#include "AudioEngine.h"
#include "VoicePool.h"

#include "platform/audio/AudioBatch.h"
#include "platform/audio/dsp/Lfo.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        // Puts an envelope at its first level. The loop flag stays set until releaseJump clears
        // it, which is how that method knows a note has not jumped yet.
        void startEnvelope(cMultiSegmentEnvelope& oState, const cAEEnvelopeDef& iDef)
        {
            oState.fPhase = 0.0f;
            oState.fSegment = 0;
            oState.fStartLevel = oState.fOutput = iDef.fLevels[0];
            oState.fCurve = 1.0;
            oState.fLoop = true;
        }

        // iSteps levels of the envelope into oLevels.
        void stepEnvelope(cMultiSegmentEnvelope& ioState, const cAEEnvelopeDef& iDef, const float* iRates,
                          float iScale, int32_t iSteps, float* oLevels)
        {
            // The rates are a separate argument because the amplitude and filter envelopes replace
            // the slot's attack rate with the voice's own.
            ioState.advanceSteps(iSteps, iDef.fPointCount, iDef.fLoopStart, iDef.fLoopEnd, iScale, iDef.fLevels,
                                 iRates, iDef.fCurves, oLevels);
        }

        cAEGainMatrix pairMatrix(const cAEPairMixer& iMixer, float iScale)
        {
            return {iMixer.fLeftFromLeft * iScale, iMixer.fLeftFromRight * iScale, iMixer.fRightFromLeft * iScale,
                    iMixer.fRightFromRight * iScale};
        }

        float clamp01(float iValue) { return std::min(std::max(iValue, 0.0f), 1.0f); }
    }

    static_assert(cAEVoiceEQDesigns::kBands == cAEVoiceEQSet::kBands, "the remembered designs cover every band");

    // Clearing the flag here makes the answer final for this note: later calls return at the first
    // test until start sets the flag again.
    bool cAEVoice::isActive()
    {
        if (!fPlaying)
            return false;
        if (fMono.isSounding())
            return true;
        for (const cAEVoiceQuadUnit& quad : fQuads)
            if (quad.isSounding())
                return true;
        fPlaying = false;
        return false;
    }

    namespace
    {
        void prefetchLines(const void* iBegin, const void* iEnd)
        {
            // One request per 64 bytes: a range of 130 bytes asks at offsets 0, 64 and 128. A
            // prefetch is a hint and does not fault on a bad address.
            for (const char* line = static_cast<const char*>(iBegin); line < iEnd; line += 64)
                __builtin_prefetch(line);
        }
    }

    void cAEVoice::prefetchFields() const
    {
        if (!fPlaying)
            return;
        // The EQ sets and the filter points wait for prefetch, which knows whether the voice uses
        // them: lines it would not read would push out of the cache those it reads.
        prefetchLines(this, &fEQ[0]);
        // These ranges run from the end of one member to the beginning of another, so they depend
        // on the order of the fields in cAEVoice. A field moved across fEQ, the filter points or
        // fMono changes what is fetched.
        prefetchLines(&fEQ[2], &fSvfPoints[0]);
        prefetchLines(&fOnePolePoints[kVoiceFilterPoints], &fMono);
        fMono.fStream.prefetchFields();
        for (const cAEVoiceQuadUnit& quad : fQuads)
        {
            quad.fStream1.prefetchFields();
            quad.fStream2.prefetchFields();
        }
    }

    void cAEVoice::prefetch() const
    {
        if (!fPlaying)
            return;
        const bool filter = fParams != nullptr && fParams->fFilterEnable;
        // The signal chain's memories only where it runs.
        const bool chain = fEQActive || (filter && fParams->fEnvFiltersEnable);
        if (fEQActive)
            prefetchLines(&fEQ[0], &fEQ[2]);
        // Depends on the filter switch alone, because beginRender computes the points whenever
        // fFilterEnable is set, even where the chain does not filter.
        if (filter)
            prefetchLines(&fSvfPoints[0], &fOnePolePoints[kVoiceFilterPoints]);
        fMono.fStream.prefetch();
        if (chain)
            prefetchLines(&fMono.fFilter, &fMono.fFilter + 1);
        for (const cAEVoiceQuadUnit& quad : fQuads)
        {
            quad.fStream1.prefetch();
            quad.fStream2.prefetch();
            if (chain)
                prefetchLines(&quad.fFilter, &quad.fFilter + 1);
        }
    }

    // Does not test the playing flag as the other two do, since it is meant for a free voice.
    void cAEVoice::prefetchStart() const
    {
        // The fields and the first EQ set; the filter memories a start clears.
        prefetchLines(this, &fEQ[1]);
        fMono.fStream.prefetchFields();
        prefetchLines(&fMono.fFilter, &fMono.fFilter + 1);
        for (const cAEVoiceQuadUnit& quad : fQuads)
        {
            quad.fStream1.prefetchFields();
            quad.fStream2.prefetchFields();
            prefetchLines(&quad.fFilter, &quad.fFilter + 1);
        }
    }

    // A damped voice plays at the square of its gain, a released one at the gain itself. Squaring
    // at the change keeps the level continuous: a damped gain of 0.5 sounds as 0.25, and the
    // release fade goes on from 0.25. Call it only on a voice not yet released, since a second
    // call would square again.
    void cAEVoice::release()
    {
        if (fDamped)
            fReleaseGain *= fReleaseGain;
        markReleased();
    }

    void cAEVoice::markReleased()
    {
        // The pool is told before the flag is set and only at the first release, so its unreleased
        // count drops once per note.
        if (!fReleased && fPool != nullptr)
            fPool->voiceReleased(fIndex);
        fReleased = true;
    }

    // Moves on from the level the envelope has now, so there is no step in the sound, and goes to
    // the segment at the loop's end. The cleared loop flag makes a second call do nothing. The
    // pitch and EQ envelopes are left as they are.
    void cAEVoice::releaseJump()
    {
        if (fParams == nullptr)
            return;
        auto jump = [](cMultiSegmentEnvelope& ioState, const cAEEnvelopeDef& iDef) {
            if (!ioState.fLoop)
                return;
            ioState.fStartLevel = ioState.fOutput;
            ioState.fSegment = iDef.fLoopEnd;
            ioState.fPhase = 0.0f;
            ioState.fCurve = 1.0;
            ioState.fLoop = false;
        };
        jump(fAmpEnv, fParams->fAmpEnvDef);
        jump(fFilterEnv, fParams->fFilterEnvDef);
    }

    // Does not tell the pool; cAEVoicePool::reset drops its record of active voices itself.
    void cAEVoice::reset(float iSampleRate)
    {
        fMono.reset(iSampleRate);
        for (cAEVoiceQuadUnit& quad : fQuads)
            quad.reset(iSampleRate);
        // Vibrato moves once per batch. At 44100 a vibrato rate of 5 advances the phase by 5 x 64
        // / 44100, about 0.0073 of a cycle. A rate of 0 counts as 44100 and avoids a division by
        // zero.
        fVibratoScale = 64.0f / (iSampleRate == 0.0f ? 44100.0f : iSampleRate);
        fParams = nullptr;
        fStack.reset();
        fLayer = nullptr;
        fPlaying = false;
        fReleased = false;
        fDamped = false;
    }

    // Divides the position by the supplier's own rate: position 22050 at 44100 is 0.5 s. Streams
    // without a supplier or a positive rate are passed over, and 0 is returned when none is left.
    float cAEVoice::playingSeconds() const
    {
        const cAEVoiceStream* streams[] = {&fMono.fStream, &fQuads[0].fStream1, &fQuads[0].fStream2,
                                           &fQuads[1].fStream1, &fQuads[1].fStream2, &fQuads[2].fStream1,
                                           &fQuads[2].fStream2, &fQuads[3].fStream1, &fQuads[3].fStream2};
        for (const cAEVoiceStream* stream : streams)
            if (stream->fSupplier != nullptr && stream->fSupplier->GetSampleRate() > 0.0f)
                return static_cast<float>(stream->fPosition) / stream->fSupplier->GetSampleRate();
        return 0.0f;
    }

    float cAEVoice::followLevel() const
    {
        if (fLayer == nullptr)
            return -1000.0f;
        // A note younger than 0.14 s is looked up at 0.14 s, so its level is not taken from the
        // very beginning of the envelope.
        return fLayer->EnvelopeLevelAt(std::max(playingSeconds(), 0.14f));
    }

    // Takes the loudest of the nine streams, each with its group gain, and applies the gains
    // common to the voice.
    float cAEVoice::stealingLevel() const
    {
        if (fParams == nullptr)
            return -1000.0f;
        auto level = [](const cAEVoiceStream& iStream) {
            const iAESampleDataSupplier* s = iStream.fSupplier;
            // Before its loudest position a stream counts with the level it will reach there;
            // after it, with the level where it is. A note that has just begun is therefore not
            // taken for a quiet one.
            return s == nullptr ? 0.0f : s->GetLevelAt(std::max(s->GetLoudestPosition(), iStream.fPosition));
        };
        float loudest = level(fMono.fStream) * fGroupGains[0];
        // Unit u plays groups 2u + 1 and 2u + 2 through mixers u and 4 + u. The last unit has
        // groups 7 and 8 and mixers 3 and 7. The mixer gain counts by its size, as a negative one
        // is just as loud.
        for (int u = 0; u < 4; ++u)
        {
            loudest = std::max(loudest, level(fQuads[u].fStream1) * fGroupGains[2 * u + 1] *
                                            std::fabs(fParams->fPairMixers[u].fGain));
            loudest = std::max(loudest, level(fQuads[u].fStream2) * fGroupGains[2 * u + 2] *
                                            std::fabs(fParams->fPairMixers[4 + u].fGain));
        }
        const float reachable = fAmpEnvActive ? fReachableLevel : 1.0f;
        const float l = loudest * fGain * fParams->fLevelGain * fReleaseGain * reachable;
        // 1e-7 is -140 dB. Anything below, zero included, gets -1000 without a logarithm and so
        // ranks far below the audible voices.
        return l < 1e-7f ? -1000.0f : 20.0f * std::log10(l);
    }

    // Sums the first three groups linearly at the current position, unlike stealingLevel, which
    // looks ahead to the loudest one. The slot's level gain and the fades are left out.
    float cAEVoice::groupLevel() const
    {
        auto level = [](const cAEVoiceStream& iStream) {
            return iStream.fSupplier == nullptr ? 0.0f : iStream.fSupplier->GetLevelAt(iStream.fPosition);
        };
        return (level(fMono.fStream) * fGroupGains[0] + level(fQuads[0].fStream1) * fGroupGains[1] +
                level(fQuads[0].fStream2) * fGroupGains[2]) *
               fGain;
    }

    // The caller must have set fParams, fVelocity, fBaseRate, the gains, the slot and the pitch
    // lock before, since everything here derives from them. Envelopes come first, as the pitch
    // envelope taken over from a followed voice decides the rate the units start at.
    void cAEVoice::start(const cAEVoice* iFollowed, const std::vector<iAESampleDataSupplier*>& iSuppliers,
                         int32_t iOffset, float iSampleRate, int32_t iFramesPerPoint)
    {
        cAEKPSlotParams& p = *fParams;
        const float x = fVelocity;
        const double r = fBaseRate;
        // The pitch multiplier the followed voice ended on, so that the new reader starts at the
        // pitch already heard; 1 without one.
        float carried = 1.0f;
        // Voices are reused, so the last note's switches must be off before the slot's settings
        // turn some on again.
        fPitchEnvActive = fEQActive = fEQDual = fEQEnvActive = fAmpEnvActive = false;
        if (p.fEnvFiltersEnable)
        {
            if (p.fPitchEnvEnable)
            {
                fPitchEnvActive = true;
                if (iFollowed != nullptr && iFollowed->fPitchEnvActive)
                {
                    fPitchScale = iFollowed->fPitchScale;
                    fLastPitchMultiplier = iFollowed->fLastPitchMultiplier;
                    fPitchEnv = iFollowed->fPitchEnv;
                    carried = fLastPitchMultiplier;
                }
                else
                {
                    // With sensitivity 0 the scale is 1 at any velocity. At velocity 0.25 and
                    // sensitivity 0.5 it is (0.25 - 1) x 0.5 + 1 = 0.625; a negative offset turns
                    // the velocity round and gives 0.875.
                    fPitchScale = ((p.fPitchEnvOffset < 0.0f ? 1.0f - x : x) - 1.0f) * p.fPitchEnvVelSens + 1.0f;
                    startEnvelope(fPitchEnv, p.fPitchEnvDef);
                    fLastPitchMultiplier = 1.0f;
                }
                // The hold always counts from this note's offset.
                fPitchHold = iOffset >> 3;
            }
            if (p.fEQEnable)
            {
                fEQActive = true;
                // Scales a band's frequency to a fraction of the sample rate and moves it with the
                // note's rate. A band at 1000 with rate 1 at 44100 lies at about 0.0227, with rate
                // 2 at twice that.
                const double f1 = r / iSampleRate * (fPitchLocked ? 1.0 : p.fPitchRatioClose);
                // The second set serves the ambient units and is needed only if their pitch ratio
                // differs from the close one. A locked pitch uses neither ratio, so one set is
                // enough.
                fEQDual = !fPitchLocked && p.fPitchRatioClose != p.fPitchRatioAmbient;
                const double f2 = r / iSampleRate * p.fPitchRatioAmbient;
                for (int set = 0; set < (fEQDual ? 2 : 1); ++set)
                {
                    cAEVoiceEQSet& eq = fEQ[set];
                    const double scale = set == 0 ? f1 : f2;
                    for (int band = 0; band < cAEVoiceEQSet::kBands; ++band)
                    {
                        // A frequency of 0 or less switches the band off, and its coefficients are
                        // then not designed.
                        eq.fEnabled[band] = p.fEQFreq[band] > 0.0f;
                        eq.fGain[band] = eq.fLastGain[band] = p.fEQGain[band];
                        if (!eq.fEnabled[band])
                            continue;
                        // Above 0.5, half the sample rate, a high band on a fast note would have
                        // no valid design.
                        const float frequency =
                            static_cast<float>(std::min(std::max(p.fEQFreq[band] * scale, 0.0), 0.5));
                        // The pool remembers designs by slot, set and band; a voice without a pool
                        // designs its own.
                        if (fPool != nullptr)
                            fPool->eqDesigns().design(fSlot, set, band, frequency, p.fEQQ[band], eq.fGain[band],
                                                      eq.fCoefficients[band]);
                        else
                            eq.fCoefficients[band].design(cBiquadCoefficients::eKind_PeakingDb, frequency,
                                                          p.fEQQ[band], eq.fGain[band]);
                    }
                }
                if (p.fEQEnvEnable != 0.0f)
                {
                    fEQEnvActive = true;
                    if (iFollowed != nullptr && iFollowed->fEQEnvActive)
                        fEQEnv = iFollowed->fEQEnv;
                    else
                        startEnvelope(fEQEnv, p.fEQEnvDef);
                }
            }
            if (p.fAmpEnvEnable)
            {
                fAmpEnvActive = true;
                // The reachable level goes along with the envelope, since it describes the segment
                // the state is in.
                if (iFollowed != nullptr && iFollowed->fAmpEnvActive)
                {
                    fAmpEnv = iFollowed->fAmpEnv;
                    fReachableLevel = iFollowed->fReachableLevel;
                }
                else
                {
                    startEnvelope(fAmpEnv, p.fAmpEnvDef);
                    fReachableLevel = 1.0f;
                }
                // Start delay and attack always follow this note.
                fAmpStartDelay = iOffset >> 1;
                // Softer notes add to the attack setting. At velocity 0.5, with 0.4 for velocity
                // and 0.1 for attack, the sum is 0.3; at full velocity only the 0.1 is left. Half
                // the sample rate is the step rate of this envelope.
                fAmpAttackRate = cAEKPSlotParams::envelopeRate(
                    clamp01((1.0f - x) * p.fAmpEnvVel2Attack + p.fAmpEnvAttack), 0.0f, 7.0f, iSampleRate / 2.0f);
            }
            if (p.fFilterEnable)
            {
                if (iFollowed != nullptr && iFollowed->fParams != nullptr && iFollowed->fParams->fFilterEnable)
                {
                    fFilterEnv = iFollowed->fFilterEnv;
                    fFilterDepth = iFollowed->fFilterDepth;
                }
                else
                {
                    startEnvelope(fFilterEnv, p.fFilterEnvDef);
                    // Depth 0 takes the envelope out of the cutoff while its state still runs.
                    // Otherwise velocity 0.5 with an amount of 0.6 gives -0.5 x 0.6 + 1 = 0.7.
                    fFilterDepth = p.fFilterEnvEnable ? (x - 1.0f) * p.fFilterEnvVel2Amount + 1.0f : 0.0f;
                }
                // This envelope steps once per coefficient point, so its step rate follows
                // iFramesPerPoint.
                fFilterAttackRate = cAEKPSlotParams::envelopeRate(
                    clamp01((1.0f - x) * p.fFilterEnvVel2Attack + p.fFilterEnvAttack), 0.0f, 7.0f,
                    iSampleRate / static_cast<float>(iFramesPerPoint));
                // Makes computeFilterPoints design a starting point of its own; without it the
                // first batch would glide from the cutoff of the voice's previous note.
                fFirstBatch = true;
            }
        }

        // A group beyond the supplier list, or one the slot does not use, gets no supplier.
        auto supplier = [&](int32_t iGroup) -> iAESampleDataSupplier* {
            return iGroup < static_cast<int32_t>(iSuppliers.size()) && p.isGroupUsed(iGroup) ? iSuppliers[size_t(iGroup)]
                                                                                            : nullptr;
        };
        const float level = p.fLevelGain;
        // A locked pitch leaves out the slot's ratios and the carried multiplier alike.
        const double closeRate = fPitchLocked ? r : carried * p.fPitchRatioClose * r;
        const double ambientRate = fPitchLocked ? r : carried * p.fPitchRatioAmbient * r;
        // Units of groups this slot does not use start empty, so a reused voice stops what it played.
        fMono.start(supplier(0), closeRate, iOffset, fGroupGains[0] * fGain * level, p.fMicBalance);
        for (int u = 0; u < 4; ++u)
            fQuads[u].start(supplier(2 * u + 1), supplier(2 * u + 2), ambientRate, iOffset,
                            pairMatrix(p.fPairMixers[u], fGain * fGroupGains[2 * u + 1] * level),
                            pairMatrix(p.fPairMixers[4 + u], fGain * fGroupGains[2 * u + 2] * level));
        // The flag alone does not make the voice active: if no unit got anything to play, the next
        // isActive clears it again.
        fPlaying = true;
    }

    // Fills a batch with 8 pitch, 8 EQ and 32 amplitude values and moves the fades on. The pitch
    // and EQ envelopes advance even if the gain is already 0. The result is false only when the
    // gain was 0 on entry, so the batch in which a fade reaches 0 is still played.
    bool cAEVoice::runEnvelopes(float* oPitch, float* oEQ, float* oAmp, bool& oAmpFlat)
    {
        const cAEKPSlotParams& p = *fParams;
        oAmpFlat = false;
        if (fPitchEnvActive)
        {
            float values[8];
            // Held values stay at the envelope's first level and do not advance it. A hold of 10
            // fills all 8 values of the first batch and 2 of the next, where the envelope then
            // makes 6 steps.
            const int32_t held = std::min(std::max(fPitchHold, 0), 8);
            fPitchHold -= held;
            std::fill(values, values + held, fPitchScale * p.fPitchEnvDef.fLevels[0]);
            stepEnvelope(fPitchEnv, p.fPitchEnvDef, p.fPitchEnvDef.fRates, p.fPitchEnvDef.fScale, 8 - held,
                         values + held);
            for (int b = held; b < 8; ++b)
                values[b] *= fPitchScale;
            // A settled envelope repeats its value: its multiplier too.
            for (int b = 0; b < 8; ++b)
                oPitch[b] = b > 0 && values[b] == values[b - 1] ? oPitch[b - 1] : std::exp2(values[b]);
            // Kept for a voice that follows this one and starts at this multiplier.
            fLastPitchMultiplier = oPitch[7];
        }
        else
            std::fill(oPitch, oPitch + 8, 1.0f);

        if (fEQEnvActive)
            stepEnvelope(fEQEnv, p.fEQEnvDef, p.fEQEnvDef.fRates, p.fEQEnvDef.fScale, 8, oEQ);
        else
            std::fill(oEQ, oEQ + 8, 1.0f);

        float g = fReleaseGain;
        if (g == 0.0f)
        {
            std::fill(oAmp, oAmp + 32, 0.0f);
            return false;
        }
        if (fAmpEnvActive)
        {
            const cAEEnvelopeDef& def = p.fAmpEnvDef;
            float rates[cAEEnvelopeDef::kMaxPoints];
            // The definition belongs to the slot and is shared by its voices, while the attack
            // rate depends on this note's velocity; hence a copy with its first rate replaced.
            std::copy(def.fRates, def.fRates + cAEEnvelopeDef::kMaxPoints, rates);
            rates[0] = fAmpAttackRate;
            // A value outside 0 to 4 means the peak has to be found again; the result is kept in
            // the slot's parameters for its other voices.
            int32_t top = p.fAmpEnvDirty;
            if (top < 0 || top > 4)
            {
                top = 4;
                // Walks back from point 4 while the point before is at least as high, which finds
                // where the final descent begins. Levels 0, 1, 0.5, 0.5, 0 give 1; levels 0, 0.5,
                // 0.3, 1, 0 give 3.
                while (top > 1 && def.fLevels[top - 1] >= def.fLevels[top])
                    --top;
                fParams->fAmpEnvDirty = top;
            }
            // The delay may span batches: 40 steps silence one whole batch and 8 steps of the
            // next. The envelope does not advance meanwhile.
            const int32_t delayed = std::min(std::max(fAmpStartDelay, 0), 32);
            fAmpStartDelay -= delayed;
            std::fill(oAmp, oAmp + delayed, 0.0f);
            if (delayed < 32)
            {
                float levels[32];
                stepEnvelope(fAmpEnv, def, rates, def.fScale, 32 - delayed, levels);
                // The fades start after the delay too and go on from the stored gain. A release
                // falls in a straight line by the mute rate; damping falls by its own rate times
                // the factor and is squared on output. A voice both damped and released follows
                // the release.
                for (int step = delayed; step < 32; ++step)
                {
                    float factor = 1.0f;
                    if (fReleased)
                    {
                        g = std::max(g - p.fMuteRate, 0.0f);
                        factor = g;
                    }
                    else if (fDamped)
                    {
                        g = std::max(g - p.fHalfMuteRate * fDampingFactor, 0.0f);
                        factor = g * g;
                    }
                    oAmp[step] = levels[step - delayed] * factor;
                }
                // While the peak is still ahead, stealingLevel is to count with the peak, not with
                // the low level of the attack. From the peak on, the last level of this batch
                // stands.
                fReachableLevel = fAmpEnv.fSegment < top ? def.fLevels[top] : levels[31 - delayed];
            }
            // A damped voice that has faded out counts as released from now on. No squaring is
            // needed, as the gain is already 0.
            if (fDamped && g == 0.0f)
                markReleased();
        }
        else if (fReleased)
            for (int step = 0; step < 32; ++step)
                oAmp[step] = g = std::max(g - p.fMuteRate, 0.0f);
        else if (fDamped)
        {
            // The same damping fade as above, without an envelope to multiply by.
            for (int step = 0; step < 32; ++step)
            {
                g = std::max(g - p.fHalfMuteRate * fDampingFactor, 0.0f);
                oAmp[step] = g * g;
            }
            if (g == 0.0f)
                markReleased();
        }
        else
        {
            std::fill(oAmp, oAmp + 32, 1.0f);
            // Set in this case alone, where all 32 values are 1; the units learn of it through
            // fAmpFlat.
            oAmpFlat = true;
        }
        // The next batch continues from the unsquared gain; storing the squared one would speed up
        // the damping with every batch.
        fReleaseGain = g;
        return true;
    }

    // Advances the envelope by one step per point, so call it once per batch. The voice's own
    // attack rate replaces the slot's in a copy, as for the amplitude.
    void cAEVoice::filterEnvelopePoints(float* oValues, int32_t iCount)
    {
        const cAEEnvelopeDef& def = fParams->fFilterEnvDef;
        float rates[cAEEnvelopeDef::kMaxPoints];
        std::copy(def.fRates, def.fRates + cAEEnvelopeDef::kMaxPoints, rates);
        rates[0] = fFilterAttackRate;
        stepEnvelope(fFilterEnv, def, rates, 1.0f, iCount, oValues);
    }

    // Adds up the cutoff in semitones, with 69 as 440 Hz, and returns it as a fraction of the
    // sample rate. With a cutoff of 0.5, key and velocity settings at their neutral 0.5 and no
    // envelope, the sum is 60 + 12 = 72, which is about 523 Hz, or 0.0119 at 44100.
    float cAEVoice::filterCutoff(float iEnvelope, float iXMod, float iDepth) const
    {
        const cAEKPSlotParams& p = *fParams;
        const float c = p.fFilterCutoff;
        // Positive modulation moves from the setting towards 1, negative towards 0, so the result
        // stays in range. From 0.4, a modulation of 0.5 gives 0.7 and one of -0.5 gives 0.2.
        const float base = iXMod > 0.0f ? (1.0f - c) * iXMod + c : (iXMod + 1.0f) * c;
        // Key tracking is neutral at stroke 84 and at a setting of 0.5; at 1 it adds one semitone
        // per stroke above 84, at 0 it takes one away.
        float h = (2.0f * p.fFilterKey2Cutoff - 1.0f) * static_cast<float>(fStroke - 84) + 120.0f * base +
                  iEnvelope * iDepth * p.fFilterEnvAmount * 120.0f +
                  (2.0f * p.fFilterVel2Cutoff - 1.0f) * fVelocity * 120.0f + 12.0f;
        // The range runs from about 16 Hz to about 16.7 kHz.
        h = std::min(std::max(h, 12.0f), 132.0f);
        const float rate = p.fSampleRate > 0.0f ? p.fSampleRate : 44100.0f;
        // At low sample rates the upper end could pass half the rate, so the fraction is held just
        // below 0.5.
        return std::min(440.0f * std::exp2((h - 69.0f) / 12.0f) / rate, 0.4999f);
    }

    // Designs the filter exactly for the end of the batch and interpolates the points before it
    // from where the last batch ended. That saves the exponentials of a full design at every point
    // and leaves no step between batches.
    void cAEVoice::computeFilterPoints(int32_t iFramesPerPoint)
    {
        const cAEKPSlotParams& p = *fParams;
        const int32_t n = std::min(kVoiceBatchFrames / iFramesPerPoint, kVoiceFilterPoints);
        // A setting of 0.5 means no modulation, and the engine is then not asked.
        float xmod = (p.fFilterXMod2Cutoff - 0.5f) * 2.0f;
        if (xmod != 0.0f)
            xmod *= fEngine->getXMod();
        float e[kVoiceFilterPoints];
        // Runs before the filter kind is looked at, so the envelope keeps its time even when the
        // type has no filter.
        filterEnvelopePoints(e, n);
        const int32_t type = static_cast<int32_t>(p.fFilterType);
        const eAEFilterKind kind = filterKindOfType(type);
        if (kind == eAEFilterKind_None)
            return;
        const float resonance = p.fFilterResonance;
        float q = 0.0f;
        if (kind == eAEFilterKind_TunedSvf)
        {
            // For the types other than 1, the damping goes from about 1.414 at resonance 0 down to
            // 0.065 at resonance 1; resonance 0.5 gives about 0.74.
            q = type == 1 ? velocityCurve(1.0f - resonance, 0.0f, 1.0f, 0.6666f) * 1.2142135f + 0.2f
                          : (1.0f - resonance) * 1.3492136f + 0.065f;
            // A turn of the resonance moves the damping by at most 0.015 per batch: from 1.0 to
            // 0.5 takes 34 batches. After a change of type, or with -1 for no earlier value, it is
            // taken over at once.
            if (type == fPreviousFilterType && fPreviousResonance != -1.0f)
                q = std::min(std::max(q, fPreviousResonance - 0.015f), fPreviousResonance + 0.015f);
            fPreviousFilterType = type;
            fPreviousResonance = q;
        }
        auto design = [&](float iEnvelope, cStateVariableFilter& ioSvf, cOnePoleFilter& ioOnePole) {
            const float cutoff = filterCutoff(iEnvelope, xmod, fFilterDepth);
            if (kind == eAEFilterKind_TunedSvf)
                ioSvf.setFrequencyAndDamping(cutoff, q);
            else if (kind == eAEFilterKind_Svf)
            {
                ioSvf.setFrequency(cutoff);
                const float d = 1.0f - resonance;
                // The square makes the damping fall quickly at first: resonance 0.5 gives 0.5,
                // resonance 0.9 only 0.02.
                ioSvf.setDamping(2.0f * d * d);
            }
            else
                ioOnePole.setCutoff(cutoff);
        };
        // Copied before the design below overwrites the last batch's end point.
        cStateVariableFilter startSvf = fLastSvf;
        cOnePoleFilter startOnePole = fLastOnePole;
        if (fFirstBatch)
        {
            design(e[0], startSvf, startOnePole);
            fFirstBatch = false;
        }
        design(e[n - 1], fLastSvf, fLastOnePole);
        fSvfPoints[n - 1] = fLastSvf;
        fOnePolePoints[n - 1] = fLastOnePole;
        // With four points, t is 0.25, 0.5 and 0.75, and the fourth point is the design itself.
        // With a single point the loop does not run.
        for (int32_t k = 0; k + 1 < n; ++k)
        {
            const float t = static_cast<float>(k + 1) / static_cast<float>(n);
            if (kind == eAEFilterKind_OnePole)
            {
                const float d = startOnePole.fPole + t * (fLastOnePole.fPole - startOnePole.fPole);
                fOnePolePoints[k] = fLastOnePole;
                fOnePolePoints[k].fPole = d;
                // Both gains follow from the interpolated pole, so they keep matching it: a pole
                // of 0.8 gives 0.2 for the low gain and 0.9 for the high.
                fOnePolePoints[k].fLowGain = 1.0f - d;
                fOnePolePoints[k].fHighGain = (1.0f + d) * 0.5f;
            }
            else
            {
                // Copies the whole filter first, so that fields other than the two interpolated
                // ones hold the end point's values.
                fSvfPoints[k] = fLastSvf;
                fSvfPoints[k].fF = startSvf.fF + t * (fLastSvf.fF - startSvf.fF);
                fSvfPoints[k].fEffectiveDamping =
                    startSvf.fEffectiveDamping + t * (fLastSvf.fEffectiveDamping - startSvf.fEffectiveDamping);
            }
        }
    }

    // Must agree with the buffer choice in finishRender. Without extra channels the column was
    // mixed straight into its engine channel and only the silent flag is left to clear; adding it
    // again would double it. With extra channels it lies in a scratch buffer and is added to the
    // main channel and to each extra one up to the -1.
    void cAEVoice::routeColumn(int32_t iColumn, float* const* ioChannels, const float* iRendered,
                               std::vector<bool>& ioSilent)
    {
        const cAEKPSlotParams& p = *fParams;
        const int32_t e = p.fOutChannel[iColumn];
        if (e < 0)
            return;
        ioSilent[size_t(e)] = false;
        const int32_t* extra = p.fExtraChannels[iColumn];
        if (extra[0] == -1)
            return;
        addBuffers(kVoiceBatchFrames, ioChannels[e], ioChannels[e], iRendered);
        for (int32_t i = 0; i < kKitMixerColumns && extra[i] != -1; ++i)
        {
            addBuffers(kVoiceBatchFrames, ioChannels[extra[i]], ioChannels[extra[i]], iRendered);
            ioSilent[size_t(extra[i])] = false;
        }
    }

    // First half of a batch: moves the controls on and reads the samples. The controls keep
    // pointers into oBatch and into this voice, so both must stay in place until finishRender.
    void cAEVoice::beginRender(cAEVoiceBatch& oBatch)
    {
        cAEKPSlotParams& p = *fParams;
        // Switching the slot's note-off mode on releases a note already playing. The remembered
        // mode makes this happen at the switch only, and it comes before runEnvelopes so that the
        // fade begins in this batch.
        if (p.fNoteOffMode && !fNoteOffMode && !fReleased)
            release();
        fNoteOffMode = p.fNoteOffMode;
        const int32_t s = effectiveFramesPerPoint(fEngine->getFilterEnvUpdateRate());

        bool ampFlat = false;
        const bool alive = runEnvelopes(oBatch.fPitch, oBatch.fEQValues, oBatch.fAmp, ampFlat);

        double r = fRate;
        const float depth = fEngine->getVibratoDepth();
        if (!fPitchLocked && depth != 0.0f)
        {
            const float u = lfoSine(fVibratoPhase, nullptr);
            fVibratoPhase += fEngine->getVibratoRate() * fVibratoScale;
            while (fVibratoPhase >= 1.0f)
                fVibratoPhase -= 1.0f;
            // One vibrato value serves the whole batch. The depth counts in steps of two
            // semitones: depth 1 at the top of the sine raises the rate by a factor of about
            // 1.122.
            r *= std::exp2(2.0 * depth * u / 12.0);
        }
        if (p.fFilterEnable)
            computeFilterPoints(s);

        cAEVoiceUnitControls& controls = oBatch.fControls;
        // The pool uses a batch for one voice after another, so nothing of the previous one may
        // remain.
        controls = cAEVoiceUnitControls();
        controls.fPitch = oBatch.fPitch;
        controls.fUpperCorner = p.fUpperCornerCoef;
        controls.fLowerCorner = p.fLowerCornerCoef;
        controls.fAlive = alive;
        controls.fAmpFlat = ampFlat;
        controls.fAmp = oBatch.fAmp;
        controls.fFilterOn = p.fEnvFiltersEnable && p.fFilterEnable;
        controls.fFilterType = static_cast<int32_t>(p.fFilterType);
        controls.fDrive = p.fFilterDrive;
        controls.fSvfPoints = fSvfPoints;
        controls.fOnePolePoints = fOnePolePoints;
        controls.fFramesPerPoint = s;
        controls.fEQEnvelope = oBatch.fEQValues;
        controls.fEQOn = fEQActive;

        const float level = p.fLevelGain;
        controls.fRate = fPitchLocked ? r : r * p.fPitchRatioClose;
        controls.fEQ = &fEQ[0];
        // The mono unit reads with the close rate and the first EQ set, so it must be done before
        // both are replaced for the ambient units.
        const eAEUnitLanes monoState =
            fMono.readValues(controls, fGroupGains[0] * fGain * level, p.fMicBalance, oBatch.fMonoValues);

        controls.fRate = fPitchLocked ? r : r * p.fPitchRatioAmbient;
        controls.fEQ = fEQDual ? &fEQ[1] : &fEQ[0];
        oBatch.fCount = 0;
        for (int u = 0; u < 4; ++u)
        {
            oBatch.fStates[u] = fQuads[u].readLanes(controls, oBatch.fLanes[u]);
            // Only units that read sample data join the chain, listed without gaps. The state of
            // each is kept, because finishRender mixes those that have not ended, listed or not.
            if (oBatch.fStates[u] == cAEVoiceQuadUnit::eLanes_Data)
            {
                oBatch.fReading[oBatch.fCount] = &fQuads[u];
                oBatch.fReadLanes[oBatch.fCount++] = oBatch.fLanes[u];
            }
        }
        // The mono unit's chain runs on its band limit's tail too.
        oBatch.fMono.fUnit = &fMono;
        oBatch.fMono.fValues = oBatch.fMonoValues;
        // Names the close set explicitly, as fControls.fEQ points to the ambient units' set by
        // now.
        oBatch.fMono.fEQ = &fEQ[0];
        oBatch.fMonoPlays = monoState != eAEUnitLanes_Ended;
    }

    // Second half of a batch, to be called after the signal chain has run on it. The gains are
    // worked out again from the slot's parameters, so a mixer moved during a note acts on that
    // note.
    void cAEVoice::finishRender(const cAEVoiceBatch& iBatch, float* const* ioChannels, float* oDiscard,
                                float* const* iScratch, std::vector<bool>& ioSilent)
    {
        const cAEKPSlotParams& p = *fParams;
        const cAEVoiceUnitControls& controls = iBatch.fControls;
        auto buffer = [&](int32_t iColumn, int32_t iScratchIndex) -> float* {
            // A column with extra channels goes through a cleared scratch buffer, so that it can
            // be added to several channels. Otherwise it is mixed straight into its engine
            // channel, or into the discard buffer when it has none.
            if (p.fExtraChannels[iColumn][0] != -1)
            {
                std::fill(iScratch[iScratchIndex], iScratch[iScratchIndex] + kVoiceBatchFrames, 0.0f);
                return iScratch[iScratchIndex];
            }
            const int32_t e = p.fOutChannel[iColumn];
            return e >= 0 ? ioChannels[e] : oDiscard;
        };
        const float level = p.fLevelGain;
        // The mixes one after another, as the units share the scratch buffers.
        if (iBatch.fMonoPlays)
        {
            float* monoOut = buffer(0, 0);
            fMono.mixValues(controls, iBatch.fMonoValues, monoOut);
            routeColumn(0, ioChannels, monoOut, ioSilent);
        }
        for (int u = 0; u < 4; ++u)
        {
            float* columns[4];
            // Column 0 is the mono unit's; unit u has the four from 4u + 1 on, so unit 2 fills
            // columns 9 to 12. Each unit takes the same four scratch buffers again, so its columns
            // have to be routed before the next unit mixes.
            for (int j = 0; j < 4; ++j)
                columns[j] = buffer(4 * u + 1 + j, j);
            const cAEGainMatrix m1 = pairMatrix(p.fPairMixers[u], fGain * fGroupGains[2 * u + 1] * level);
            const cAEGainMatrix m2 = pairMatrix(p.fPairMixers[4 + u], fGain * fGroupGains[2 * u + 2] * level);
            // When the unit has ended or mixLanes returns false, its columns are not routed, and
            // it does not mark a channel as sounding.
            if (iBatch.fStates[u] != cAEVoiceQuadUnit::eLanes_Ended &&
                fQuads[u].mixLanes(controls, iBatch.fLanes[u], m1, m2, p.fSmoothCoef40Hz, columns))
                for (int j = 0; j < 4; ++j)
                    routeColumn(4 * u + 1 + j, ioChannels, columns[j], ioSilent);
        }
    }
}
