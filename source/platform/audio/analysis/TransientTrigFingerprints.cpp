// The fingerprint side of the transient-trigger block: analyses of the hits, their comparison with
// the targets, learned and restored targets, and auto-learning of the input gain and target 1.

#include "TransientTrigBlock.h"

#include "platform/common/NumericUtils.h"

#include <algorithm>

namespace Block
{
    // Takes the first slot whose countdown is zero; a nonzero countdown marks a slot as busy.
    // advanceAnalyses counts it down, so the result comes after fAnalysisBatches batches of input.
    void cTransientTrigBlock::startAnalysis(int32_t iStamp)
    {
        for (int slot = 0; slot < kAnalysisSlots; ++slot)
            if (fSlotCountdowns[slot] == 0)
            {
                fSlotCountdowns[slot] = fAnalysisBatches;
                fAnalyzers[slot].restart(iStamp);
                return;
            }
        // Every slot busy: the hit plays without a fingerprint decision.
    }

    // Feeds the current batch to each busy slot, so hits that overlap are analysed side by side. A
    // slot that reaches zero delivers its fingerprint and is free again.
    void cTransientTrigBlock::advanceAnalyses()
    {
        const float* left = fInputBuffer.fChannels[0];
        // With a single channel the analyzer gets the same samples on both sides.
        const float* right = fChannels >= 2 ? fInputBuffer.fChannels[1] : left;
        for (int slot = 0; slot < kAnalysisSlots; ++slot)
        {
            if (fSlotCountdowns[slot] == 0)
                continue;
            fAnalyzers[slot].input(left, right, kBatchFrames);
            if (--fSlotCountdowns[slot] != 0)
                continue;
            // The slots share fLastFingerprint, so a result must be stored, shown and classified
            // before the next slot can overwrite it.
            fAnalyzers[slot].computeFingerprint(fLastFingerprint);
            // Invalid results are written too, both here and in the learning ring, where one takes
            // up a place and holds learning back until it has moved out of the entries examined.
            fHistory.write(fLastFingerprint);
            if (fCollecting)
                fLearningRing.write(fLastFingerprint);
            if (!fLastFingerprint.fValid)
                continue;
            fLastArray.publish(fLastFingerprint);
            // A limit of zero or below turns classification off, and the waiting event keeps the
            // status it has.
            if (param(eFingerprintReject) > 0.0f)
                classify();
        }
    }

    // True only if at least one target is valid and enabled and all of those are reject targets;
    // with no such target the answer is false.
    bool cTransientTrigBlock::isAllReject()
    {
        bool any = false;
        for (int t = 0; t < kTargets; ++t)
        {
            if (!fTargets[t].fValid || targetParam(t, eEnableTarget) != 1.0f)
                continue;
            any = true;
            if (targetParam(t, eRejectTarget) != 1.0f)
                return false;
        }
        return any;
    }

    // Compares fLastFingerprint with the usable targets and writes the verdict into the event
    // still waiting in fEventLine. With no usable target the kind stays kKindTrigger and the
    // published similarity is -100.
    void cTransientTrigBlock::classify()
    {
        const float reject = param(eFingerprintReject);
        int best = -1;
        float bestSimilarity = -100.0f;
        bool any = false;
        for (int t = 0; t < kTargets; ++t)
        {
            if (!fTargets[t].fValid || targetParam(t, eEnableTarget) == 0.0f)
                continue;
            any = true;
            const float similarity = cSpectralFingerprint::similarity(fTargets[t], fLastFingerprint);
            // The strict comparison gives a tie to the lower target index.
            if (similarity > bestSimilarity)
            {
                best = t;
                bestSimilarity = similarity;
            }
        }
        uint8_t kind = kKindTrigger;
        if (any)
        {
            // With a limit of 0.8, similarities of 0.7 and 0.9 pick the second target, whose
            // reject setting then decides the kind. A best of 0.5 is a miss, and its kind depends
            // on whether all usable targets reject.
            if (bestSimilarity > reject)
            {
                // A running count, not a constant, so two hits in a row on one target still write
                // different values.
                ++fMatchCounter;
                setOutput(fTriggeredIds[static_cast<size_t>(best)], static_cast<float>(fMatchCounter));
                kind = targetParam(best, eRejectTarget) == 1.0f ? kKindRejected : kKindAccepted;
            }
            else
                kind = isAllReject() ? kKindAllRejectMiss : kKindAcceptMiss;
        }
        setOutput(fLastValueId, bestSimilarity);

        // The hit's event has waited one analysis frame less a batch. A line emptied by a latency
        // change in the meantime holds no event there, and none may appear.
        PlugWrap::cMidiEvent& event = fEventLine.entry(fAnalysisBatches - 1);
        if (event.fStatus == 0)
            return;
        // Every kind is nonzero, so the event still counts as present after the change.
        event.fStatus = kind;
        // The nearest target supplies the note whatever the kind, misses included. A note of -1
        // leaves the event's own note alone.
        if (param(eFingerprintEnableNoteMapping) != 0.0f && best >= 0)
        {
            const float note = targetParam(best, eTrigNote);
            if (note != -1.0f)
            {
                // Clamped to the MIDI range before the narrowing cast: 130 becomes 127, and -3
                // becomes 0.
                event.fData1 = static_cast<uint8_t>(std::min(std::max(truncToInt32(note), 0), 127));
                event.fZero |= kFlagNoteMapped;
            }
        }
    }

    // Moves learning on by one step per call: the first call clears the ring, a countdown then
    // runs while peaks build up, and after that fingerprints are collected until all eight entries
    // are valid.
    void cTransientTrigBlock::autoLearn()
    {
        const Model::tStore& store = fArgs.fModel;
        if (!fLearning)
        {
            // Entries left from an earlier run would otherwise count as valid or win as the
            // loudest.
            for (int32_t k = 0; k < kLearningFingerprints; ++k)
            {
                cSpectralFingerprint& entry = fLearningRing.entry(k);
                std::fill(entry.fValues, entry.fValues + cSpectralFingerprint::kNumValues, 0.0f);
                entry.fValid = false;
                entry.fEnergy = 0.0f;
            }
            fLearning = true;
            fCollecting = false;
            fLearningCountdown = fLearningBatches;
        }
        if (!fCollecting)
        {
            --fLearningCountdown;
            // With fLearningBatches at 100 the first call leaves 99, and the 101st reaches -1 and
            // starts collecting.
            if (fLearningCountdown < 0)
            {
                fCollecting = true;
                // The input gain from the peaks the display shows now, oldest first.
                const int32_t count = fWindowSize;
                const int32_t last = std::min(std::max(truncToInt32(store->getFloat(fPeakBufL.getIndexId())), 0), count - 1);
                const int32_t n = std::min(std::max(truncToInt32(store->getFloat(fPeakBufLSizeId)), 0), count);
                const std::vector<int>& elements = fPeakBufL.getElementIds();
                // The index wraps round the display ring and ends at last. With count 256, n 3 and
                // last 1 it reads points 255, 0 and 1.
                for (int32_t i = 0; i < n; ++i)
                    fGainVector[static_cast<size_t>(i)] =
                        store->getFloat(elements[static_cast<size_t>((count - n + 1 + i + last) % count)]);
                // A largest peak of 0.25 gives a quote of 4, the gain that would bring that peak
                // to 1.
                float largest = 0.0f;
                for (const float peak : fGainVector)
                    largest = std::max(largest, peak);
                // Nothing shown yet: no quote rather than an infinite one.
                if (largest > 0.0f)
                    setOutput(fGainNormQuoteId, 1.0f / largest);
            }
            // The countdown covers the first fifth of the progress: halfway through it shows 0.1.
            // Collecting fills the rest, so four valid entries out of eight show 0.6.
            if (fLearningCountdown % 10 == 0)
                setOutput(fLearnProgressId, static_cast<float>(fLearningBatches - fLearningCountdown) /
                                                static_cast<float>(fLearningBatches) * 0.2f);
            return;
        }
        int32_t valid = 0;
        int32_t loudest = 0;
        float loudestEnergy = 0.0f;
        for (int32_t k = 0; k < kLearningFingerprints; ++k)
        {
            const cSpectralFingerprint& entry = fLearningRing.entry(k);
            if (entry.fValid)
                ++valid;
            if (entry.fEnergy > loudestEnergy)
            {
                loudestEnergy = entry.fEnergy;
                loudest = k;
            }
        }
        setOutput(fLearnProgressId,
                  0.2f + 0.8f * std::max(static_cast<float>(valid) / kLearningFingerprints, 0.0001f));
        if (valid < kLearningFingerprints)
            return;
        // The loudest of the eight hits becomes the first target, replacing what was there.
        fTargets[0] = fLearningRing.entry(loudest);
        fTargetArrays[0].publish(fTargets[0]);
        fParams[eAutoLearnFingerprintAndGain].set(0.0f);
        fLearning = false;
        fCollecting = false;
        setOutput(fLearnProgressId, 1.0f);
    }

    // Makes the past hit behind a display point the last fingerprint again and repeats the
    // comparison for display. No waiting event is touched.
    void cTransientTrigBlock::pickFromHistory(float iValue)
    {
        // This is the idle value, which the method writes back at its end, so a call caused by
        // that write stops here.
        if (iValue == -1.0f)
            return;
        const int32_t count = fWindowSize;
        // The remainder of a negative number is negative in C++, hence the added count. With 256
        // points a value of 1 gives -1 and then 255.
        const int32_t point = ((truncToInt32(iValue) - 2) % count + count) % count;
        const int32_t tag = fPointStamps[static_cast<size_t>(point)];
        const float reject = param(eFingerprintReject);
        for (int32_t k = 0; k < count; ++k)
        {
            const cSpectralFingerprint& entry = fHistory.entry(k);
            if (!entry.fValid || entry.fTag != tag)
                continue;
            fLastFingerprint = entry;
            fLastArray.publish(fLastFingerprint);
            // Starting from zero means a target with a similarity of zero or less is never best;
            // if no target does better, the hit counts as rejected.
            float bestSimilarity = 0.0f;
            int best = -1;
            bool any = false;
            for (int t = 0; t < kTargets; ++t)
            {
                if (!fTargets[t].fValid || targetParam(t, eEnableTarget) == 0.0f)
                    continue;
                any = true;
                const float similarity = cSpectralFingerprint::similarity(fTargets[t], fLastFingerprint);
                if (similarity > bestSimilarity)
                {
                    bestSimilarity = similarity;
                    best = t;
                }
            }
            const bool rejected = any && (best == -1 || bestSimilarity < reject);
            setOutput(fLastValueId, bestSimilarity);
            if (!rejected && best != -1)
            {
                ++fMatchCounter;
                setOutput(fTriggeredIds[static_cast<size_t>(best)], static_cast<float>(fMatchCounter));
            }
            // A miss is reported as too low only when some usable target accepts; with reject
            // targets alone, missing them all is not reported.
            if (rejected && !isAllReject())
            {
                ++fMatchCounter;
                fParams[eFingerprintMatchTooLow].set(static_cast<float>(fMatchCounter));
            }
        }
        setOutput(fSetLastFromHistoryId, -1.0f);
    }

    void cTransientTrigBlock::loadTargetFromArray(int iTarget)
    {
        float values[cSpectralFingerprint::kNumValues];
        fTargetArrays[iTarget].read(values);
        cSpectralFingerprint& target = fTargets[iTarget];
        std::copy(values, values + cSpectralFingerprint::kNumValues, target.fValues);
        // All zeros stands for an empty target, which is what clearTarget publishes, so the
        // validity is left as it was.
        if (std::all_of(values, values + cSpectralFingerprint::kNumValues, [](float iValue) { return iValue == 0.0f; }))
            return;
        target.fValid = true;
        fTargetParams[static_cast<size_t>(iTarget)][eIsValid].set(1.0f);
    }

    // Acts only on a value above zero, so the zero written back at the end cannot trigger it
    // again. That reset also happens when there was no valid fingerprint to copy.
    void cTransientTrigBlock::setTarget(int iTarget, float iValue)
    {
        if (!(iValue > 0.0f))
            return;
        if (fLastFingerprint.fValid)
        {
            fTargets[iTarget] = fLastFingerprint;
            fTargetArrays[iTarget].publish(fTargets[iTarget]);
            fTargetParams[static_cast<size_t>(iTarget)][eIsValid].set(1.0f);
        }
        setOutput(fSetTargetIds[static_cast<size_t>(iTarget)], 0.0f);
    }

    void cTransientTrigBlock::clearTarget(int iTarget, float iValue)
    {
        if (!(iValue > 0.0f))
            return;
        cSpectralFingerprint& target = fTargets[iTarget];
        std::fill(target.fValues, target.fValues + cSpectralFingerprint::kNumValues, 0.0f);
        target.fValid = false;
        // Publishing the zeros empties the stored array as well, so loadTargetFromArray will not
        // bring the old target back.
        fTargetArrays[iTarget].publish(target);
        fTargetParams[static_cast<size_t>(iTarget)][eIsValid].set(0.0f);
        setOutput(fClearTargetIds[static_cast<size_t>(iTarget)], 0.0f);
    }
}
