/*
 * Keeps the drum engine's voices and answers three questions about them: which are free, which to
 * steal, and which is loudest in a choke group. Starts, releases and stealing share a bit record
 * of the active voices, taken on the first question after a render and then kept up to date.
 * Rendering drops that record, because reading can end voices. In a render each active voice first
 * runs its envelopes and reads its samples, then voices with equal settings run their signal
 * chains together, and then each mixes in its turn. The counters used for stealing are sized here
 * once and refilled for every choice.
 */
#include "VoicePool.h"

#include "AudioEngine.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Block
{
    // Gives each slot a run of entries in one flat stroke table. Stroke counts of 3, 0 and 2 give
    // bases 0, 3 and 4 and a total of 6, since a slot without strokes still takes one entry. All
    // tables get at least one element, even for zero slots or groups.
    cAEVoicePool::cAEVoicePool(cQZAudioEngine* iEngine, int32_t iSlotCount, const std::vector<int32_t>& iStrokeCounts,
                               int32_t iGroupCount)
        : fEQDesigns(iSlotCount)
    {
        fVoices.reserve(kVoices);
        for (int32_t i = 0; i < kVoices; ++i)
        {
            fVoices.push_back(std::make_unique<cAEVoice>());
            fVoices.back()->fEngine = iEngine;
            // The voice needs its pool and its place there to report its release through
            // voiceReleased and to use the pool's EQ designs.
            fVoices.back()->fPool = this;
            fVoices.back()->fIndex = i;
        }
        fGroupCounts.assign(size_t(std::max(iGroupCount, 1)), 0);
        fSlotCounts.assign(size_t(std::max(iSlotCount, 1)), 0);
        int32_t total = 0;
        for (int32_t count : iStrokeCounts)
        {
            fStrokeBase.push_back(total);
            total += std::max(count, 1);
        }
        fStrokeCounts.assign(size_t(std::max(total, 1)), 0);
        // A rate of 0 makes the voices take 44100 for their vibrato scale until a reset brings the
        // real rate.
        reset(0.0f);
    }

    // Takes the record again if it was dropped or if fTotalVoiceCount has changed since, as that
    // count is a public field. Asking isActive also clears the playing flag of voices that have
    // run out.
    void cAEVoicePool::knowActivity()
    {
        if (fActivityKnown && fActivityVoices == fTotalVoiceCount)
            return;
        std::fill(std::begin(fActiveBits), std::end(fActiveBits), 0);
        fActiveCount = fUnreleasedCount = 0;
        fActivityVoices = std::min(std::max(fTotalVoiceCount, 0), kVoices);
        for (int32_t i = 0; i < fActivityVoices; ++i)
        {
            cAEVoice& v = *fVoices[size_t(i)];
            if (!v.isActive())
                continue;
            // Voice 70, for example, is bit 6 of word 1.
            fActiveBits[size_t(i) / 64] |= uint64_t(1) << (size_t(i) % 64);
            ++fActiveCount;
            if (!v.fReleased)
                ++fUnreleasedCount;
        }
        fActivityKnown = true;
    }

    // Takes a voice out of the record before it is set up anew. It must run before the set-up,
    // because it reads the old note's released flag to know whether the unreleased count included
    // this voice.
    void cAEVoicePool::forgetVoice(int32_t iIndex)
    {
        if (!fActivityKnown || iIndex < 0 || iIndex >= fActivityVoices || !recordedActive(iIndex))
            return;
        fActiveBits[size_t(iIndex) / 64] &= ~(uint64_t(1) << (size_t(iIndex) % 64));
        --fActiveCount;
        if (!fVoices[size_t(iIndex)]->fReleased)
            --fUnreleasedCount;
    }

    // Counterpart of forgetVoice, run after the set-up. It does nothing for a voice already
    // recorded, so no voice is counted twice, and a voice that was given nothing to play stays
    // out.
    void cAEVoicePool::recordVoice(int32_t iIndex)
    {
        if (!fActivityKnown || iIndex < 0 || iIndex >= fActivityVoices || recordedActive(iIndex))
            return;
        cAEVoice& v = *fVoices[size_t(iIndex)];
        if (!v.isActive())
            return;
        fActiveBits[size_t(iIndex) / 64] |= uint64_t(1) << (size_t(iIndex) % 64);
        ++fActiveCount;
        if (!v.fReleased)
            ++fUnreleasedCount;
    }

    // Lowers the unreleased count alone: the voice sounds on while it fades, so its active bit
    // stays. The caller reports before it sets the released flag, and once per note.
    void cAEVoicePool::voiceReleased(int32_t iIndex)
    {
        if (fActivityKnown && iIndex >= 0 && iIndex < fActivityVoices && recordedActive(iIndex))
            --fUnreleasedCount;
    }

    int32_t cAEVoicePool::countActive(bool iAll)
    {
        knowActivity();
        return iAll ? fActiveCount : fUnreleasedCount;
    }

    // Looks for the first zero bit, 64 voices at a time.
    int32_t cAEVoicePool::firstInactive()
    {
        knowActivity();
        for (int32_t word = 0; word * 64 < fActivityVoices; ++word)
        {
            const uint64_t inactive = ~fActiveBits[size_t(word)];
            // The count of trailing zeros is undefined for 0, so a full word has to be skipped
            // first.
            if (inactive == 0)
                continue;
            const int32_t i = word * 64 + __builtin_ctzll(inactive);
            // Bits past the voices in use are zero and look free. With 20 voices, all active, the
            // first zero is bit 20, which is no voice in use, and the answer is -1.
            return i < fActivityVoices ? i : -1;
        }
        return -1;
    }

    // Scores each candidate by its level in dB, less 3 for every counted voice in its stealing
    // group, 3 for every one in its slot and 6 for every one on its stroke, itself included. A
    // voice at -20 dB on the new note's slot and stroke, alone in its group, scores -20 - 3 - 6 -
    // 12 = -41. One at -28 dB, alone everywhere, scores -40, so the louder repeat is chosen.
    int32_t cAEVoicePool::chooseVoiceToSteal(bool iReleased, int32_t iSlot, int32_t iStroke, float* oMinScore,
                                             float* oMaxScore)
    {
        std::fill(fGroupCounts.begin(), fGroupCounts.end(), 0);
        std::fill(fSlotCounts.begin(), fSlotCounts.end(), 0);
        std::fill(fStrokeCounts.begin(), fStrokeCounts.end(), 0);
        auto slotIndex = [this](int32_t iSlotOf) {
            return iSlotOf >= 0 && iSlotOf < static_cast<int32_t>(fSlotCounts.size()) ? iSlotOf : -1;
        };
        auto strokeIndex = [this, &slotIndex](int32_t iSlotOf, int32_t iStrokeOf) {
            const int32_t s = slotIndex(iSlotOf);
            if (s < 0 || s >= static_cast<int32_t>(fStrokeBase.size()) || iStrokeOf < 0)
                return -1;
            const int32_t index = fStrokeBase[size_t(s)] + iStrokeOf;
            const int32_t end = s + 1 < static_cast<int32_t>(fStrokeBase.size()) ? fStrokeBase[size_t(s + 1)]
                                                                                 : int32_t(fStrokeCounts.size());
            // A stroke beyond its slot's run must not count in the next slot's entries. With bases
            // 0 and 3, stroke 3 of slot 0 gives -1.
            return index < end ? index : -1;
        };
        auto groupIndex = [this](int32_t iGroup) {
            return iGroup >= 0 && iGroup < static_cast<int32_t>(fGroupCounts.size()) ? iGroup : -1;
        };
        auto count = [&](int32_t iGroup, int32_t iSlotOf, int32_t iStrokeOf, int32_t iDelta) {
            if (groupIndex(iGroup) >= 0)
                fGroupCounts[size_t(iGroup)] += iDelta;
            if (slotIndex(iSlotOf) >= 0)
                fSlotCounts[size_t(iSlotOf)] += iDelta;
            const int32_t k = strokeIndex(iSlotOf, iStrokeOf);
            if (k >= 0)
                fStrokeCounts[size_t(k)] += iDelta;
        };
        // The note about to start counts as one voice of its slot and stroke, which makes repeats
        // of the same stroke the likelier choice. Its stealing group is not known here, so -1
        // leaves the groups alone.
        count(-1, iSlot, iStroke, 1);
        knowActivity();
        // The record stands for isActive; an inactive voice is not playing either.
        for (int32_t i = 0; i < fActivityVoices; ++i)
        {
            if (!recordedActive(i))
                continue;
            cAEVoice& v = *fVoices[size_t(i)];
            if (v.fReleased == iReleased)
                count(v.fVoiceStealingGroup, v.fSlot, v.fStroke, 1);
        }
        int32_t best = -1;
        float lowest = 1e11f, highest = -1e11f;
        for (int32_t i = 0; i < fActivityVoices; ++i)
        {
            if (!recordedActive(i))
                continue;
            cAEVoice& v = *fVoices[size_t(i)];
            if (v.fReleased != iReleased)
                continue;
            const int32_t g = groupIndex(v.fVoiceStealingGroup), s = slotIndex(v.fSlot),
                          k = strokeIndex(v.fSlot, v.fStroke);
            const float score = v.stealingLevel() - 3.0f * float(g >= 0 ? fGroupCounts[size_t(g)] : 0) -
                                3.0f * float(s >= 0 ? fSlotCounts[size_t(s)] : 0) -
                                6.0f * float(k >= 0 ? fStrokeCounts[size_t(k)] : 0);
            // With equal scores the voice with the lower index is kept.
            if (score < lowest)
            {
                lowest = score;
                best = i;
            }
            highest = std::max(highest, score);
        }
        *oMinScore = lowest;
        *oMaxScore = highest;
        return best;
    }

    // Considers unreleased voices only and leaves oVelocity untouched when the group has none. The
    // first match is taken whatever its level, so a group of silent voices still gives a voice.
    cAEVoice* cAEVoicePool::loudestOfGroup(int32_t iGroup, int32_t* oVelocity)
    {
        cAEVoice* loudest = nullptr;
        float level = 0.0f;
        knowActivity();
        for (int32_t i = 0; i < fActivityVoices; ++i)
        {
            if (!recordedActive(i))
                continue;
            cAEVoice& v = *fVoices[size_t(i)];
            if (v.fChokeGroup != iGroup || v.fReleased)
                continue;
            const float l = v.groupLevel();
            if (loudest == nullptr || l > level)
            {
                loudest = &v;
                level = l;
            }
        }
        if (loudest != nullptr && oVelocity != nullptr)
        {
            const float db = level > 0.0f ? 20.0f * std::log10(level) : -1000.0f;
            // Maps -80 dB to velocity 1 and -20 dB to 127; -50 dB gives 30 x 2.1 + 1 = 64. Levels
            // outside that range are clamped, and a level of 0 gives 1.
            const float velocity = (db + 80.0f) * 126.0f / 60.0f + 1.0f;
            *oVelocity = static_cast<int32_t>(std::min(std::max(velocity, 1.0f), 127.0f));
        }
        return loudest;
    }

    // Either starts the damping fade or releases the voices. A voice already damped keeps its
    // first factor, so repeated damping does not change a running fade. Releasing inside the loop
    // is fine for the record, as it changes a count and no active bit.
    void cAEVoicePool::dampGroup(int32_t iGroup, bool iDamp, float iFactor)
    {
        knowActivity();
        for (int32_t i = 0; i < fActivityVoices; ++i)
        {
            if (!recordedActive(i))
                continue;
            cAEVoice& v = *fVoices[size_t(i)];
            if (v.fChokeGroup != iGroup || v.fReleased)
                continue;
            if (iDamp)
            {
                if (!v.fDamped)
                {
                    v.fDamped = true;
                    v.fDampingFactor = iFactor;
                }
            }
            else
                v.release();
        }
    }

    void cAEVoicePool::reset(float iSampleRate)
    {
        for (auto& v : fVoices)
            v->reset(iSampleRate);
        fActivityKnown = false;
        fPacer.clear();
    }

    void cAEVoicePool::render(std::vector<bool>& ioSilent, int32_t iChannelCount, float* const* ioChannels)
    {
        // Rendering moves the readers on and ends voices: the record is taken again afterwards.
        fActivityKnown = false;
        fPacer.pace();
        std::fill(ioSilent.begin(), ioSilent.end(), true);
        for (int32_t c = 0; c < iChannelCount; ++c)
            std::fill(ioChannels[c], ioChannels[c] + kVoiceBatchFrames, 0.0f);
        std::fill(fDiscard, fDiscard + kVoiceBatchFrames, 0.0f);
        float* scratch[4] = {fScratch[0], fScratch[1], fScratch[2], fScratch[3]};
        // The loop asks two voices ahead, so the first two are asked for here.
        for (int32_t i = 0; i < std::min(fTotalVoiceCount, 2); ++i)
            fVoices[size_t(i)]->prefetchFields();
        // Voices that share their filter and EQ settings run their signal chains side by side, in
        // groups of consecutive voices; every voice still mixes in its turn.
        cAEVoiceBatch batches[kAEVoiceGroupSize];
        // Order is an indirection over the batches. A batch's controls point into its own arrays,
        // so a copied batch would still refer to the old one; swapping two indices avoids the
        // copy.
        int order[kAEVoiceGroupSize];
        cAEVoice* group[kAEVoiceGroupSize];
        for (int g = 0; g < kAEVoiceGroupSize; ++g)
            order[g] = g;
        int grouped = 0;
        int leader = -1;  // the first of the group with a signal chain
        const int groupSize = voiceGroupSize();
        // Runs the chains of the voices that have signals, then finishes all voices of the group,
        // also those without, in the order they were read. The mixes share the scratch buffers and
        // cannot overlap.
        auto finishGroup = [&](int iCount) {
            cAEVoiceQuadUnit::cVoiceSignals signals[kAEVoiceGroupSize];
            int count = 0;
            for (int g = 0; g < iCount; ++g)
                if (batches[order[g]].hasSignals())
                    signals[count++] = batches[order[g]].signals();
            cAEVoiceQuadUnit::runVoiceSignals(signals, count);
            for (int g = 0; g < iCount; ++g)
                group[g]->finishRender(batches[order[g]], ioChannels, fDiscard, scratch, ioSilent);
        };
        for (int32_t i = 0; i < fTotalVoiceCount; ++i)
        {
            cAEVoice& v = *fVoices[size_t(i)];
            if (i + 2 < fTotalVoiceCount)
                fVoices[size_t(i) + 2]->prefetchFields();
            if (i + 1 < fTotalVoiceCount)
                fVoices[size_t(i) + 1]->prefetch();
            if (!v.isActive())
                continue;
            // A full group is finished before the next voice is read, because that voice needs a
            // free batch.
            if (grouped == groupSize)
            {
                finishGroup(grouped);
                grouped = 0;
                leader = -1;
            }
            cAEVoiceBatch& batch = batches[order[grouped]];
            fPacer.beforeRead(v);
            v.beginRender(batch);
            fPacer.look(v);
            group[grouped] = &v;
            if (batch.hasSignals())
            {
                // Only voices with signals are compared, each with the leader. A voice without any
                // fits into every group.
                if (leader >= 0 &&
                    !cAEVoiceQuadUnit::shareSignalSettings(batches[order[leader]].fControls, batch.fControls))
                {
                    // This voice starts the next group.
                    finishGroup(grouped);
                    // The finished group had to be mixed first, as it used order[0]. If voice D,
                    // read into the fourth batch, does not match A, B and C, these three are
                    // finished, then D's batch becomes the first and D leads the next group.
                    std::swap(order[0], order[grouped]);
                    group[0] = &v;
                    grouped = 0;
                    leader = -1;
                }
                if (leader < 0)
                    leader = grouped;
            }
            ++grouped;
        }
        if (grouped > 0)
            finishGroup(grouped);
    }
}
