/*
 * Turns incoming MIDI into voice starts and fade-outs. Each processMidiInput call replays the
 * queued events that have come due, then passes the fresh ones through handleMidiEvent to noteOn
 * and noteOff. A slot with a delay puts the event into fPending, its position counted from the
 * current batch, and the replay flag keeps that delay from being added twice. fNoteNumber is a
 * cached field, so slots are refreshed before it is read.
 */
#include "BasicSampler.h"

#include "platform/audio/MidiBytes.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        // An hour of frames: a "MidiDelay" beyond it is a mistake, not a delay.
        constexpr int64_t kMaxDelaySeconds = 3600;
    }

    // Converts a delay in seconds to whole frames: 0.5 at 48000 Hz gives 24000. The cap is applied
    // in double, before the cast, because a value too large for int32_t must not reach it.
    int32_t cBasicSamplerBlock::delayFrames(cBasicSamplerSlot& ioSlot) const
    {
        const double frames = std::trunc(static_cast<double>(ioSlot.raw(cBasicSamplerSlot::eMidiDelay)) * fSampleRate);
        const double limit = static_cast<double>(kMaxDelaySeconds) * fSampleRate;
        // Written as a negation so that NaN ends up as 0 too, like zero and negative delays.
        if (!(frames > 0.0))
            return 0;
        return static_cast<int32_t>(std::min(frames, limit));
    }

    void cBasicSamplerBlock::processMidiInput(int32_t iStamp)
    {
        cMidiBatch midi;
        midi.fStamp = iStamp;
        // One pull per activation: the flag is cleared here and has to be set again before the
        // input is read another time.
        if (fMidiInput.fActive && fMidiInput.fFrom != nullptr)
        {
            fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, midi);
            fMidiInput.fActive = false;
        }
        // Due events leave the queue in order; handling them may queue nothing (they are replayed).
        size_t kept = 0;
        // Positions drop by one batch per call: with 64-frame batches, an event at 150 becomes 86,
        // then 22, and plays on the second call. Kept events are packed to the front in place,
        // which works because kept never passes k.
        for (size_t k = 0; k < fPending.size(); ++k)
        {
            PlugWrap::cMidiEvent event = fPending[k];
            event.fPosition -= kBatchFrames;
            if (event.fPosition < kBatchFrames)
                handleMidiEvent(event, true);
            else
                fPending[kept++] = event;
        }
        // Has to come before the fresh events: they may append to fPending, and a later resize
        // would cut those entries off.
        fPending.resize(kept);
        for (int32_t k = 0; k < midi.fCount && midi.fEvents != nullptr; ++k)
            handleMidiEvent(midi.fEvents[k], false);
    }

    void cBasicSamplerBlock::handleMidiEvent(const PlugWrap::cMidiEvent& iEvent, bool iReplayed)
    {
        PlugWrap::cMidiEvent event = iEvent;
        if (!sanitizeMidiEvent(event))
            return;
        // The channel nibble is dropped, so all channels play alike. A note-on with velocity 0
        // counts as a note-off, so noteOn gets velocities from 1 up and its logarithm stays
        // finite.
        const int kind = event.fStatus & 0xF0;
        if (kind == 0xB0)
        {
            if (fParams[eIgnoreCCAllOff].get() == 1.0f)
                return;
            if (event.fData1 == 120)
                for (cBasicSamplerVoice& voice : fVoices)
                    voice.silence();
            else if (event.fData1 == 123)
                for (cBasicSamplerVoice& voice : fVoices)
                    voice.startFadeOut();
        }
        else if (kind == 0x90 && event.fData2 > 0)
            noteOn(event.fPosition, event.fData1, event.fData2, iReplayed, event);
        else if (kind == 0x80 || kind == 0x90)
            noteOff(event.fData1, iReplayed, event);
    }

    void cBasicSamplerBlock::noteOn(int32_t iOffset, int32_t iNote, int32_t iVelocity, bool iReplayed,
                                    const PlugWrap::cMidiEvent& iEvent)
    {
        int32_t note = iNote;
        if (fSettings.fMultiVeloActive)
        {
            // The squared velocity in decibels, to compare with fLufs: 127 gives 0 and 64 about
            // -11.9. Layers at -8 and -20 are then 3.9 and 8.1 away, and the first one wins.
            const float target = 20.0f * std::log10(static_cast<float>(iVelocity * iVelocity) / 16129.0f);
            // A match rewrites note, and the groups after it compare with the new value, so the
            // order of the groups matters.
            for (const cVelocityLayerGroup& group : fLayerGroups)
            {
                if (group.fNoteKey != note)
                    continue;
                const cVelocityLayerEntry* chosen = nullptr;
                float bound = 10000.0f;
                for (const cVelocityLayerEntry& entry : group.fEntries)
                {
                    if (entry.fSlotIndex < 0 || static_cast<size_t>(entry.fSlotIndex) >= fSlots.size())
                        continue;
                    if (fSlots[static_cast<size_t>(entry.fSlotIndex)]->raw(cBasicSamplerSlot::eMultiVeloEnable) == 0.0f)
                        continue;
                    const float distance = std::fabs(entry.fLufs - target);
                    if (distance < bound)
                    {
                        bound = distance;
                        chosen = &entry;
                    }
                }
                if (chosen != nullptr)
                {
                    cBasicSamplerSlot& layer = *fSlots[static_cast<size_t>(chosen->fSlotIndex)];
                    layer.refresh(false);
                    note = layer.fNoteNumber;
                }
            }
        }

        for (size_t j = 0; j < fSlots.size(); ++j)
        {
            cBasicSamplerSlot& slot = *fSlots[j];
            slot.refresh(false);
            if (slot.fNoteNumber != note)
                continue;
            // In 64 bits: a long delay added to the offset would overflow.
            const int32_t delay = iReplayed ? 0 : delayFrames(slot);
            // The queued copy keeps the original note, so layer choice runs again on replay. Mute,
            // solo and blocking are also tested only then, against the state at that moment.
            if (static_cast<int64_t>(iOffset) + delay >= kBatchFrames)
            {
                PlugWrap::cMidiEvent later = iEvent;
                later.fPosition = iOffset + delay;
                fPending.push_back(later);
                continue;
            }
            const bool allowed = slot.raw(cBasicSamplerSlot::eMute) != 1.0f &&
                                 !(slot.raw(cBasicSamplerSlot::eSolo) != 1.0f && fSoloActive);
            const int32_t blockedBy = truncToInt32(slot.raw(cBasicSamplerSlot::eBlockedBy));
            if (blockedBy != 0 &&
                std::any_of(fVoices.begin(), fVoices.end(), [blockedBy](const cBasicSamplerVoice& iVoice) {
                    return iVoice.isSounding() && iVoice.fNote == blockedBy;
                }))
                continue;
            if (!allowed)
                continue;
            if (slot.fMonophonic)
                for (cBasicSamplerVoice& voice : fVoices)
                    if (voice.fSlot == &slot && voice.isSounding())
                        voice.startFadeOut();
            // Group 0 means no group. Voices of other slots fade only once they have played longer
            // than the protection time: with 64-frame batches and a protection of 500, a voice
            // survives after 7 batches (448 frames) and fades after 8 (512).
            const int32_t group = truncToInt32(slot.raw(cBasicSamplerSlot::eMuteGroup));
            if (group != 0)
                for (cBasicSamplerVoice& voice : fVoices)
                    if (voice.isSounding() && voice.fSlotIndex != static_cast<int32_t>(j) &&
                        static_cast<int64_t>(voice.fBatches) * kBatchFrames > fSettings.fMuteGroupProtection &&
                        truncToInt32(voice.fSlot->raw(cBasicSamplerSlot::eMuteGroup)) == group)
                        voice.startFadeOut();
            // Without voices there is none to start.
            if (fVoices.empty())
                continue;
            auto free = std::find_if(fVoices.begin(), fVoices.end(), [](const cBasicSamplerVoice& iVoice) {
                return iVoice.fSlot == nullptr || !iVoice.isSounding();
            });
            // When every voice is sounding, the first one is taken over.
            cBasicSamplerVoice& voice = free != fVoices.end() ? *free : fVoices.front();
            voice.start(slot, static_cast<int32_t>(j), iOffset + delay, iVelocity, note,
                        fLayerGroups.empty() ? nullptr : &fLayerGroups.front());
        }
    }

    void cBasicSamplerBlock::noteOff(int32_t iNote, bool iReplayed, const PlugWrap::cMidiEvent& iEvent)
    {
        // The first slot with this note alone decides the delay. Up to 63 frames are ignored and
        // the release acts at once; a longer delay queues the event and leaves the voices alone
        // until the replay.
        if (!iReplayed)
            for (const auto& slot : fSlots)
            {
                slot->refresh(false);
                if (slot->fNoteNumber != iNote)
                    continue;
                const int32_t delay = delayFrames(*slot);
                if (delay > 63)
                {
                    PlugWrap::cMidiEvent later = iEvent;
                    later.fPosition = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(iEvent.fPosition) + delay,
                                                                             INT32_MAX));
                    fPending.push_back(later);
                    return;
                }
                break;
            }
        // Ends at the first sounding voice with this note, even when its slot does not react to
        // note-offs.
        for (cBasicSamplerVoice& voice : fVoices)
            if (voice.isSounding() && voice.fNote == iNote)
            {
                if (voice.fSlot->fGateOnNoteOff)
                    voice.startFadeOut();
                return;
            }
    }

    // Takes a snapshot of every slot, loudest first, the order startEqMatch relies on. Later
    // parameter changes need another rebuild, and so does replacing a slot, because each entry
    // points at the slot's own fingerprint.
    void cBasicSamplerBlock::rebuildVelocityLayers(int32_t iGroup)
    {
        if (iGroup < 0 || static_cast<size_t>(iGroup) >= fLayerGroups.size())
            return;
        std::vector<cVelocityLayerEntry>& entries = fLayerGroups[static_cast<size_t>(iGroup)].fEntries;
        entries.resize(fSlots.size());
        for (size_t k = 0; k < fSlots.size(); ++k)
        {
            cBasicSamplerSlot& slot = *fSlots[k];
            entries[k].fLufs = slot.raw(cBasicSamplerSlot::eLUFS);
            entries[k].fSlotIndex = static_cast<int32_t>(k);
            entries[k].fFingerprint = &slot.fFingerprint;
            entries[k].fEnabled = slot.raw(cBasicSamplerSlot::eMultiVeloEnable) != 0.0f;
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const cVelocityLayerEntry& iA, const cVelocityLayerEntry& iB) { return iA.fLufs > iB.fLufs; });
    }
}
