// The event side of the drum sampler engine: notes through the note map to slots, stacks and
// layers, following and choking, and the start of voices within the pool's limits.

#include "AudioEngine.h"

#include "platform/common/LogUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        // Decibels to an amplitude factor: 20 dB gives 10, -6 dB about 0.5.
        inline float dbToGain(float iDb) { return std::pow(10.0f, iDb * 0.05f); }
    }

    // Walks the places mapped to the note and tries to start one voice for each, so one event can
    // sound several strokes. A failed test skips just that place. iMode 2 and 3 select roles 2 and
    // 3; otherwise a note-off takes role 1 and anything else role 0.
    void cQZAudioEngine::handleNote(const PlugWrap::cMidiEvent& iEvent, int32_t iMode)
    {
        const int32_t c = iEvent.fStatus & 15;
        const int32_t n = iEvent.fData1 & 127;
        const int32_t w = iEvent.fData2 & 127;
        const bool noteOff = (iEvent.fStatus & 0xF0) == 0x80;
        // True from an unbracketed place until a voice starts. Bracketed places are passed over
        // meanwhile, so they sound only along with the main place before them.
        bool pending = false;
        float keyGain = 1.0f;
        for (const cAENoteMapping& place : fKit->fNoteMap[size_t(n)])
        {
            // A negative stroke index ends the list; later entries are not looked at.
            if (place.fStrokeIndex < 0)
                break;
            // Channel 0 accepts every channel, and the others count from 1: status 0x99 gives c =
            // 9 and matches 10.
            if (place.fMidiChannel != 0 && place.fMidiChannel != c + 1)
                continue;
            if (place.fSlot < 0 || place.fSlot >= static_cast<int32_t>(fSlotParams.size()))
                continue;
            cAEKPSlotParams& params = *fSlotParams[size_t(place.fSlot)];
            const cAEKPSlot& slot = *params.fSlot;

            int32_t role = 0;
            float roleGain = 1.0f;
            bool followUp = false;
            if (iMode == 3)
            {
                role = 3;
                roleGain = params.fNoisesKPGain;
                followUp = true;
            }
            else if (iMode == 2)
            {
                role = 2;
                roleGain = params.fPedalDownKPGain;
                if (params.loadedKitPiece(2) == 0)
                    continue;
            }
            else if (noteOff)
            {
                // This precedes the check for a loaded release piece, so the group's voices are
                // let go even when there is no release sound to play.
                if (params.fNoteOffMode)
                    for (int32_t i = 0; i < cAEVoicePool::kVoices; ++i)
                    {
                        cAEVoice& voice = fPool->voice(i);
                        if (voice.fChokeGroup == place.fReleaseGroup && !voice.fReleased && voice.isActive())
                            voice.releaseJump();
                    }
                role = 1;
                roleGain = params.fReleaseKPGain;
                followUp = true;
                if (params.loadedKitPiece(1) == 0)
                    continue;
            }

            if (!place.fBracketed)
            {
                pending = true;
                keyGain = 1.0f;
            }
            else if (pending)
                continue;

            // While the piece asked for differs from the loaded one, nothing starts from the old
            // one. With any slot soloed, only soloed slots pass.
            if (!params.fAnyGroupUsed || params.fMute || (fAnySolo && !params.fSolo) ||
                params.askedKitPiece(role) != params.loadedKitPiece(role))
                continue;

            if (place.fStrokeIndex >= static_cast<int32_t>(slot.fStrokeTypeIds.size()))
                continue;
            int32_t key = slot.fStrokeTypeIds[size_t(place.fStrokeIndex)];
            if (key < 0)
                continue;
            // Keys from 128 up, and mode 3, bypass transposition and range. The range is tested
            // after transposing but before the rate shift: key 60 with transpose 2 is tested as
            // 62, and a shift of 3 then looks up the stack at 59. The playback rate takes
            // fRateShiftRatio further down.
            if (iMode != 3 && key < 128)
            {
                key += params.fNoteTranspose;
                if (key < params.fNoteRangeLow || key > params.fNoteRangeHigh)
                    continue;
                key -= params.fRateShift;
                if (key < 0 || key > 127)
                    continue;
                if (noteOff && key >= params.fDisableReleaseFromKey)
                    continue;
            }

            // The shared pointer holds the stack while its layers are being chosen; the started
            // voice then keeps its own share.
            std::shared_ptr<iMultiSample> stack =
                fServices ? fServices->getStack(params.loadedKitPiece(role), key) : nullptr;
            if (!stack)
                continue;

            float gainFactor = keyGain;
            if (place.fGainParam >= 0)
            {
                // A level of practically zero drops the place altogether, so no voice is spent on
                // silence.
                const float v = fModel->getFloat(place.fGainParam);
                if (v < 0.00001f)
                    continue;
                gainFactor *= cAEKPSlotParams::levelToGain(v);
            }
            if (place.fCCNumber >= 0 && place.fCCNumber < 128)
            {
                // Controller 64 with gamma 2 gives (64 / 127)^2, about 0.25. Inversion comes
                // before the power, so the curve bends from the other end.
                float q = static_cast<float>(fControllers[c][place.fCCNumber]) / 127.0f;
                if (place.fCCInvert)
                    q = 1.0f - q;
                gainFactor *= std::pow(q, place.fCCGamma);
            }

            // Following: a release or onset sound continues from the loudest sounding voice of its group.
            cAEVoice* followed = nullptr;
            // These record who picks the layer: viaLoudest means the followed voice's velocity,
            // layerChosen its present level, and neither means the velocity of this note.
            bool viaLoudest = false, layerChosen = false, dampInstead = false;
            int32_t followedVelocity = 0;
            iSampleDataLayer* layer = nullptr;
            float topLevel = 0.0f, followGain = 0.0f;
            if (noteOff || place.fOnsetGroupMarked)
            {
                const int32_t group = noteOff ? place.fReleaseGroup : place.fOnsetGroup;
                // Without an amplitude envelope the stack has no levels to compare, so the
                // velocity of the loudest voice stands in. With no such voice the place is
                // skipped, before any damping.
                if (place.fOnsetGroupMarked && !stack->HasAmpEnvelope())
                {
                    followed = fPool->loudestOfGroup(group, &followedVelocity);
                    if (followed == nullptr)
                        continue;
                    viaLoudest = true;
                }
                else
                {
                    dampInstead = place.fOnsetGroupMarked != 0;
                    // Finds the loudest mode 0 voice of the group that is neither released nor
                    // damped. Starting from -1 lets even a voice of gain 0 be chosen.
                    float best = -1.0f, bestDb = 0.0f;
                    for (int32_t i = 0; i < fPool->fTotalVoiceCount; ++i)
                    {
                        cAEVoice& voice = fPool->voice(i);
                        if (voice.fMode != 0 || voice.fReleased || voice.fDamped || voice.fChokeGroup != group ||
                            !voice.isActive())
                            continue;
                        const float db = voice.followLevel();
                        const float loudness = dbToGain(db) * voice.fGain;
                        if (loudness > best)
                        {
                            // best includes the voice's gain and sets the new loudness; bestDb
                            // leaves it out, because it is compared with the stack's envelope
                            // levels below.
                            best = loudness;
                            bestDb = db;
                            followed = &voice;
                        }
                    }
                    if (followed != nullptr && followed->fStack)
                    {
                        const float lowest = followed->fStack->LowestLayerEnvelopeLevel();
                        const float highest = followed->fStack->HighestLayerEnvelopeLevel();
                        // Places the level within the followed stack's range: between -60 and -10
                        // dB, -35 dB gives 0.5. A stack with no range counts as 1, which also
                        // avoids dividing by zero.
                        const float q = highest > lowest ? (bestDb - lowest) / (highest - lowest) : 1.0f;
                        if (!stack->SelectLayer(std::min(std::max(q, 0.0f), 1.0f), &layer, &topLevel, nullptr))
                            continue;
                        layerChosen = true;
                        // Dividing by the chosen layer's own level evens out layers recorded at
                        // different loudness. The cap at 1 keeps a boosted voice from raising the
                        // follower further.
                        followGain = std::min(best / dbToGain(highest), 1.0f) * 0.42f / dbToGain(topLevel);
                    }
                    else
                        followed = nullptr;
                }
                if (followUp)
                {
                    // The factor falls for low keys and strong layers. With longer = 1 and a 0 dB
                    // layer, key 20 gives 1 / 2, key 42 gives 1 / 1.25 = 0.8, and keys from 64 up
                    // give 1.
                    float factor = 1.0f;
                    const float longer = params.fLongerCrossFadeForStrongLowKeys;
                    if (longer > 0.0f && followed != nullptr)
                    {
                        const float e = 1.0f - std::min(std::max(static_cast<float>(key - 20), 0.0f), 44.0f) / 44.0f;
                        factor = 1.0f / (longer * dbToGain(topLevel) * e * e + 1.0f);
                    }
                    // Must stay after the search above, which passes over damped voices.
                    fPool->dampGroup(place.fReleaseGroup, iMode != 3, factor);
                }
            }

            // Velocity 1 maps to 0 and 127 to 1. Controller 67 then scales it: amount 0.5 with the
            // controller at 127 halves x. The layer choices of the other trigger styles use the
            // raw w and do not see this.
            float x = static_cast<float>(w - 1) / 126.0f;
            if (!noteOff && fControllers[c][67] != 0)
                x *= 1.0f - (1.0f - params.fSoftPedalAmount) * static_cast<float>(fControllers[c][67]) / 127.0f;

            float f = 0.0f;
            if (viaLoudest)
            {
                float gain = 0.0f;
                if (!stack->SelectLayerByVelocity(followedVelocity, !params.fUseAlts, &gain, &layer))
                    continue;
                f = gain * gainFactor;
            }
            else if (!layerChosen)
            {
                // Style 0 shapes the velocity, picks a layer by it and divides out that layer's
                // level. Loudness then comes from the amplitude curve further down, not from the
                // recording.
                if (params.fTrigStyle == 0)
                {
                    const float y =
                        velocityCurve(x, params.fLayerByVelMin, params.fLayerByVelMax, params.fLayerByVelCurve);
                    const int32_t v = std::min(std::max(static_cast<int32_t>(y * 127.0f), 1), 127);
                    if (!stack->SelectLayer(static_cast<float>(v) / 127.0f, &layer, &topLevel, nullptr))
                        continue;
                    f = gainFactor / dbToGain(topLevel);
                }
                else if (params.fTrigStyle == 1)
                {
                    // Unless both switches are on, v equals w, amount is 0 and l is 1, so the
                    // response shaping has no effect.
                    int32_t v = w;
                    float amount = 0.0f, l = 1.0f;
                    if (params.fEnvFiltersEnable && params.fResponseEnable)
                    {
                        const float u = static_cast<float>(w) / 127.0f;
                        v = static_cast<int32_t>(
                            velocityCurve(u, params.fLayerByVelMin, params.fLayerByVelMax, params.fLayerByVelCurve) *
                                127.0f +
                            0.5f);
                        v = std::min(std::max(v, 1), 127);
                        // The setting works in two halves around 0.5. Below it only amount grows,
                        // so 0.25 gives 0.5; from 0.5 up only l changes, and at exactly 0.5 share
                        // is 0 and l stays 1.
                        const float a = params.fAmpByVelMin;
                        if (a < 0.5f)
                            amount = (0.5f - a) * 2.0f;
                        else
                        {
                            // At a = 0.75, b is 0.5, share 0.75 and edge about 0.49. For u = 0.2,
                            // p is about 0.28, the smooth step s about 0.59 and l about 0.69. From
                            // edge upwards l is 1, and it never falls below 1 - share.
                            const float b = 1.0f - (a - 0.5f) * 2.0f;
                            const float share = 1.0f - b * b;
                            const float p = std::pow(u, 0.8f);
                            const float edge = 0.7f * share * share + 0.1f;
                            float s = 0.0f;
                            if (p > edge)
                                s = 1.0f;
                            else if (p >= 0.0f)
                            {
                                const float r = p / edge;
                                s = (3.0f - 2.0f * r) * r * r;
                            }
                            l = s * share + 1.0f - share;
                        }
                    }
                    float gain = 0.0f;
                    if (!stack->SelectLayerByTwoVelocities(v, w, params.fUseAlts, amount, &gain, &layer))
                        continue;
                    f = gain * l * gainFactor;
                }
                else
                {
                    float gain = 0.0f;
                    if (!stack->SelectLayerByVelocity(w, !params.fUseAlts, &gain, &layer))
                        continue;
                    f = gain * gainFactor;
                }
            }
            if (layer == nullptr)
                continue;

            // Waits until a layer is found, so a stroke with nothing to play leaves the group
            // sounding, and comes before the start so that the new voice is not damped itself.
            if (place.fOnsetGroup != 0)
                fPool->dampGroup(place.fOnsetGroup, dampInstead, 1.0f);

            if (!noteOff && !place.fOnsetGroupMarked)
            {
                if (params.fTrigStyle == 0)
                {
                    // Undoes the 1..127 scaling of x: velocity 64 gives x = 0.5 and xs = 64 / 127.
                    // Squaring the curve then turns 0.5 into a gain of 0.25.
                    const float xs = (x * 126.0f + 1.0f) / 127.0f;
                    const float a =
                        velocityCurve(xs, params.fAmpByVelMin, params.fAmpByVelMax, params.fAmpByVelCurve);
                    f *= a * a;
                }
            }
            else if (!viaLoudest)
                f = followGain;
            f *= roleGain;

            double rate = stack->GetPitchRatio();
            // Tuning is in semitones, 12 doubling the rate, and is looked up by the incoming note
            // n, not by the transposed key.
            const float tuning = readFloat(fIds.fNoteTuning[n], 0.0f);
            if (tuning != 0.0f)
                rate *= std::pow(2.0, static_cast<double>(tuning) / 12.0);
            rate *= params.fRateShiftRatio;

            const std::vector<iAESampleDataSupplier*>* suppliers;
            // Alternates, or equal limits other than 1, use the layer's current slot. Both limits
            // at 1 pin slot 0, and otherwise the raw velocity is the slot number, so equal
            // velocities ask for the same one.
            if (params.fUseAlts || (params.fLayerByVelMin == params.fLayerByVelMax && params.fLayerByVelMax != 1.0f))
                suppliers = &layer->CurrentSlot();
            else if (params.fLayerByVelMin == 1.0f && params.fLayerByVelMax == 1.0f)
                suppliers = &layer->SlotAt(0);
            else
                suppliers = &layer->SlotAt(static_cast<uint8_t>(w));
            if (suppliers->empty())
                continue;

            cAEVoiceStart start;
            start.fPlace = &place;
            start.fParams = &params;
            start.fSuppliers = suppliers;
            start.fVelocity = x;
            start.fGain = f;
            start.fOffset = iEvent.fPosition;
            start.fFollowed = followed;
            start.fRate = rate;
            start.fMode = iMode;
            // The local stack is empty from here on; start holds the reference while layer is
            // still used below.
            start.fStack = std::move(stack);
            start.fLayer = layer;
            if (startVoice(start))
            {
                // Committed only once a voice has started, so a dropped note does not commit its
                // alternate.
                if (params.fUseAlts)
                    layer->CommitRoundRobin();
                pending = false;
                fPitchBendChanged = 1;
            }
        }
    }

    // Checks that the samples are there, thins out the sounding voices, then finds a voice and has
    // the pool set it up. False means that no voice was started.
    bool cQZAudioEngine::startVoice(const cAEVoiceStart& iStart)
    {
        cAEKPSlotParams& params = *iStart.fParams;
        const std::vector<iAESampleDataSupplier*>& suppliers = *iStart.fSuppliers;
        bool ready = true;
        for (int32_t k = 0; k < kVoiceSampleChannels && k < static_cast<int32_t>(suppliers.size()); ++k)
        {
            iAESampleDataSupplier* supplier = suppliers[size_t(k)];
            if (supplier == nullptr || !params.isGroupUsed(k))
                continue;
            // The loop goes on after a miss so that one pass requests the opening frames of every
            // used channel. The note itself is dropped, not delayed.
            if (!supplier->IsDataReady(0, kReadyFrames))
            {
                supplier->RequestData(2, 0, kReadyFrames);
                ready = false;
            }
        }
        if (!ready)
            return false;

        // Mode 2 voices get a group of their own instead of the place's release group.
        const int32_t chokeGroup = iStart.fMode == 2 ? -10 : iStart.fPlace->fReleaseGroup;
        cAEVoicePool& pool = *fPool;
        const int32_t slot = iStart.fPlace->fSlot, stroke = iStart.fPlace->fStrokeIndex;
        const int32_t lowest = pool.fMinActiveVoiceCount, highest = pool.fMaxActiveVoiceCount;
        // Counts again after each release, until the count is under the minimum, no victim is left
        // or the scores lie too close. With limits 20 and 60 and 40 voices, the spread is 80 / 40
        // * 20 = 40 dB, so a voice goes only if the scores differ by at least that.
        for (int32_t count = pool.countActive(false); count >= lowest; count = pool.countActive(false))
        {
            float minScore = 0.0f, maxScore = 0.0f;
            const int32_t victim = pool.chooseVoiceToSteal(false, slot, stroke, &minScore, &maxScore);
            if (victim < 0)
                break;
            // The allowed score spread falls from 80 dB at the minimum count to 0 at the maximum;
            // with the maximum at or below the minimum there is no spread.
            const float spread =
                highest > lowest ? 80.0f / static_cast<float>(highest - lowest) * static_cast<float>(highest - count)
                                 : 0.0f;
            if (spread > maxScore - minScore)
                break;
            pool.voice(victim).release();
        }

        // An idle voice is taken first; stealing is tried only when the pool is full.
        int32_t index = pool.firstInactive();
        if (index < 0)
        {
            float minScore = 0.0f, maxScore = 0.0f;
            index = pool.chooseVoiceToSteal(true, slot, stroke, &minScore, &maxScore);
        }
        // Every voice sounds and none is released: the note is dropped.
        if (index < 0)
            return false;
        // The lambda captures locals by reference, so the pool has to run it before returning.
        pool.startVoice(index, [&](cAEVoice& ioVoice) { setUpVoice(ioVoice, iStart, chokeGroup); });
        if (readFloat(fIds.fTraceFilenames, 0.0f) != 0.0f)
        {
            for (int32_t k = 0; k < kVoiceSampleChannels && k < static_cast<int32_t>(suppliers.size()); ++k)
                if (suppliers[size_t(k)] != nullptr && params.isGroupUsed(k))
                {
                    LOG_INFO("Sampler Trig: %s", suppliers[size_t(k)]->GetName().c_str());
                    break;
                }
        }
        return true;
    }

    // Voices are reused, so what the last note left has to be overwritten here before the voice
    // starts.
    void cQZAudioEngine::setUpVoice(cAEVoice& ioVoice, const cAEVoiceStart& iStart, int32_t iChokeGroup)
    {
        cAEKPSlotParams& params = *iStart.fParams;
        const cAENoteMapping& place = *iStart.fPlace;
        ioVoice.fEngine = this;
        ioVoice.fParams = &params;
        ioVoice.fSlot = place.fSlot;
        ioVoice.fStroke = place.fStrokeIndex;
        ioVoice.fVoiceStealingGroup = place.fVoiceStealingGroup;
        ioVoice.fVelocity = iStart.fVelocity;
        ioVoice.fChokeGroup = iChokeGroup;
        ioVoice.fMode = iStart.fMode;
        ioVoice.fNoteOffMode = params.fNoteOffMode;
        ioVoice.fStack = iStart.fStack;
        ioVoice.fLayer = iStart.fLayer;
        const std::vector<float>& groupGains = iStart.fStack->GetGroupGains();
        // Channels without a gain in the stack play at 1.
        for (int32_t k = 0; k < kVoiceSampleChannels; ++k)
            ioVoice.fGroupGains[k] = k < static_cast<int32_t>(groupGains.size()) ? groupGains[size_t(k)] : 1.0f;
        // A leftover flag would hide the new voice from the follow search in handleNote.
        ioVoice.fReleased = false;
        ioVoice.fDamped = false;
        ioVoice.fDampingFactor = 1.0f;
        ioVoice.fReleaseGain = 1.0f;
        // Mode 3 voices ignore the pitch bend in force and start at their base rate.
        ioVoice.fPitchLocked = iStart.fMode == 3;
        ioVoice.fBaseRate = iStart.fRate;
        ioVoice.fBendFactor = ioVoice.fPitchLocked ? 1.0 : fBendFactor;
        ioVoice.fRate = iStart.fRate * ioVoice.fBendFactor;
        double seconds = 0.0;
        const float tempo = readFloat(fIds.fHostTempo, 0.0f);
        if (tempo > 0.0f)
            seconds = static_cast<double>(readFloat(fIds.fHostPosition, 0.0f)) * 60.0 / (tempo * 1920.0);
        // The vibrato phase follows the host position, not the note start, so notes at the same
        // position agree. Position 3840 at tempo 120 is 1 second; a rate of 5.5 then gives phase
        // 0.5.
        const double phase = static_cast<double>(fVibratoRate) * seconds;
        ioVoice.fVibratoPhase = static_cast<float>(phase - std::floor(phase));
        // Written as a negation so that NaN is caught too, as is a phase just under 1 that rounds
        // up to 1 as a float.
        if (!(ioVoice.fVibratoPhase >= 0.0f && ioVoice.fVibratoPhase < 1.0f))
            ioVoice.fVibratoPhase = 0.0f;

        float gain = iStart.fGain;
        // Tilts the volume around stroke 60, with 0.5 as neutral: at 0.75, stroke 72 gains 3 dB
        // and stroke 48 loses 3 dB.
        if (params.fKey2Volume != 0.5f)
            gain *= std::pow(10.0f, static_cast<float>(place.fStrokeIndex - 60) * (params.fKey2Volume - 0.5f) * 0.05f);
        ioVoice.fGain = gain;

        // Comes last, once the fields above are filled. fFollowed may be null, and a sample rate
        // not yet set falls back to 44100.
        ioVoice.start(iStart.fFollowed, *iStart.fSuppliers, iStart.fOffset, fSampleRate > 0.0f ? fSampleRate : 44100.0f,
                      effectiveFramesPerPoint(fFilterEnvUpdateRate));
    }
}
