/*
 * Plays the current slot's events batch by batch and reports the reached position back to the
 * owner. Host updates are written to the owner and read back, so the local transport follows what
 * the owner holds. Each batch turns tempo into whole ticks, walks from event to event and emits
 * each with a frame offset. Slots and transport have to be refreshed before driving; without an
 * owner, a playing transport or a valid slot, a pass emits nothing. Slot 0 supplies the tempo and
 * length that govern the transport, even when another slot is playing.
 */
#include "AESequencer.h"

#include "platform/common/LogUtils.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        // Unlike %, the result is never negative for a positive modulus: floorMod(-960, 7680) is
        // 6720.
        int32_t floorMod(int32_t iValue, int32_t iModulus)
        {
            const int32_t rest = iValue % iModulus;
            return rest < 0 ? rest + iModulus : rest;
        }
    }

    void cAESequencer::SetModelTransfer(iModelTransfer* iTransfer)
    {
        fModelTransfer = iTransfer;
        RefreshTransport();
    }

    void cAESequencer::RefreshTransport()
    {
        if (fModelTransfer == nullptr)
            return;
        // Read before getTransport overwrites it, as only a change from stopped to playing under a
        // running host asks for a resync.
        const bool wasPlaying = fTransport.fPlay;
        fModelTransfer->getTransport(fTransport);
        fResyncPending = fHostIsPlaying && !wasPlaying && fTransport.fPlay;
        if (fTransport.fChanged)
        {
            // A changed position is a jump: it replaces the tick position, and the fraction
            // carried from the old place is dropped. Clearing the flag keeps the jump from being
            // taken twice.
            fTickPosition = fTransport.fPosition;
            fTransport.fChanged = false;
            fTickFraction = 0.0;
        }
    }

    void cAESequencer::SetNumSlots(int32_t iCount) { fSlots.resize(static_cast<size_t>(std::max(0, iCount))); }

    void cAESequencer::RefreshSlots(float iCurrentSlot)
    {
        if (fModelTransfer != nullptr)
            for (size_t i = 0; i < fSlots.size(); ++i)
                fModelTransfer->getSlotEvents(static_cast<int32_t>(i), fSlots[i]);
        // Slots are numbered from 1 outside and from 0 here: 1.0 selects slot 0, while 0.0 gives
        // -1, which hasValidSlot rejects.
        fCurrentSlot = static_cast<int32_t>(iCurrentSlot - 1.0f);
    }

    void cAESequencer::UpdateHostTransport(float iHostTempo, bool iHostIsPlaying, int32_t iHostPosition,
                                           int32_t iHostFirstBeatOffset)
    {
        if (fModelTransfer == nullptr)
            return;
        cSequencerTransport update = fTransport;
        update.fChanged = false;
        bool due = false;
        fHostTempo = iHostTempo;
        if (!fTransport.fSynced)
        {
            // The position is tracked even when not synced, so that switching sync on later does
            // not take an old difference for a host move.
            fLastHostPosition = iHostPosition;
            return;
        }
        if (iHostIsPlaying != fHostIsPlaying)
        {
            fHostIsPlaying = iHostIsPlaying;
            update.fPlay = iHostIsPlaying;
            due = true;
        }
        if (iHostPosition != fLastHostPosition && iHostIsPlaying)
        {
            const int32_t length = fSlots.empty() ? 0 : fSlots[0].fLength;
            const int32_t offset =
                (iHostFirstBeatOffset > 0 && length > 0) ? iHostFirstBeatOffset % length : 0;
            // In a loop the host position is folded into the pattern, counted from the first beat.
            // With length 7680, offset 1920 and host position 960, the result is floorMod(-960,
            // 7680) = 6720.
            const int32_t position =
                (fTransport.fLooped && length > 0) ? floorMod(iHostPosition - offset, length) : 0;
            LOG_DEBUG("cAESequencer::UpdateHostTransport pos: %d, %d, len: %d", position, iHostPosition, length);
            update.fChanged = true;
            update.fPosition = position;
            due = true;
        }
        fLastHostPosition = iHostPosition;
        if (due)
        {
            fModelTransfer->setTransport(update);
            RefreshTransport();
        }
    }

    void cAESequencer::DriveSequencer(float iSampleRate)
    {
        const float tempo = fTransport.fUseHostTempo ? fHostTempo : (fSlots.empty() ? 0.0f : fSlots[0].fTempo);
        // Beats per second times 1920 ticks times 64 frames over the sample rate shortens to tempo
        // * 32 * 64 / rate. At 120 BPM and 48 kHz that is 5.12 ticks: 5 are played and 0.12
        // carried, so the ninth batch from zero gets 6.
        const double ticks = (1.0 / static_cast<double>(iSampleRate)) * static_cast<double>(tempo) * 32.0 * 64.0 +
                             fTickFraction;
        const double whole = std::floor(ticks);
        fTickFraction = ticks - whole;
        InternalDriveSequencer(0, 64, fTickPosition, static_cast<int32_t>(whole));
    }

    void cAESequencer::InternalDriveSequencer(int32_t iSampleOffset, int32_t iNumSamples, int32_t iReferenceTick,
                                              int32_t iNumTicks)
    {
        if (fModelTransfer == nullptr || !fTransport.fPlay || !hasValidSlot())
            return;
        const int32_t length0 = fSlots[0].fLength;
        if (length0 < 1)
            return;
        int32_t f = fTickPosition;
        if (fResyncPending)
        {
            // Keeps the quarter note of f but takes the place within it from the reference tick.
            // With f 2000 and reference 5000: 2000 - 79 + 1159 = 3080. DriveSequencer passes the
            // own position, which leaves f as it is.
            f = f - floorMod(f - 1, kTicksPerQuarter) + floorMod(iReferenceTick - 1, kTicksPerQuarter);
            fTickFraction = 0.0;
            fResyncPending = false;
            fTickPosition = f;
        }
        if (f >= length0)
        {
            // A run that stopped at the pattern end has f equal to the length, so playing again
            // starts from tick 0.
            f = floorMod(f, length0);
            fTickPosition = f;
        }
        const cQZSequencerData& slot = fSlots[static_cast<size_t>(fCurrentSlot)];
        if (iNumTicks > 0 && slot.fCount > 0 && slot.fEvents != nullptr)
        {
            const PlugWrap::cMidiEvent* events = slot.fEvents;
            const int32_t count = slot.fCount;
            int32_t idx = 0;
            while (idx < count && events[idx].fPosition < f)
                ++idx;
            // Frames per tick: with 64 frames and 5 ticks it is 12.8, so an event 2 ticks in lands
            // on frame 25. As o stays below iNumTicks, offsets stay inside the batch.
            const double ratio = static_cast<double>(iNumSamples) / static_cast<double>(iNumTicks);
            int32_t o = 0;
            bool ended = false;
            while (o < iNumTicks)
            {
                // Wrapping comes before sending, so events at tick 0 sound in the same batch in
                // which the loop restarts.
                if (fTransport.fLooped && f >= slot.fLength)
                {
                    f = 0;
                    idx = 0;
                    LOG_DEBUG("cAESequencer::InternalDriveSequencer: pos reset to 0");
                }
                while (idx < count && events[idx].fPosition <= f)
                {
                    PlugWrap::cMidiEvent out;
                    // fPosition changes its unit here, from a pattern tick in the slot to a frame
                    // offset in the output.
                    out.fPosition = static_cast<int32_t>(o * ratio + iSampleOffset);
                    out.fStatus = events[idx].fStatus;
                    out.fData1 = events[idx].fData1;
                    out.fData2 = events[idx].fData2;
                    fModelTransfer->pushEvent(out);
                    ++idx;
                }
                // Each step goes to the next event, the loop end or the batch end, whichever is
                // nearest. An event exactly on the batch end is left for the next batch, whose
                // search keeps events at f.
                const int32_t rest = iNumTicks - o;
                int32_t step;
                if (fTransport.fLooped)
                    step = std::min(rest, (idx < count ? events[idx].fPosition : slot.fLength) - f);
                else
                    step = idx < count ? std::min(rest, events[idx].fPosition - f) : rest;
                // A slot shorter than slot 0 can leave f past its end; never stand still.
                step = std::max(step, 1);
                f += step;
                if (!fTransport.fLooped && f > slot.fLength)
                    ended = true;
                o += step;
            }
            if (ended)
            {
                f = length0;
                fTickFraction = 0.0;
            }
            fTickPosition = f;
        }
        else
            fTickPosition = f;
        // Without looping, reaching the length stops the transport. The owner gets this with
        // fChanged false, as progress and not as a jump.
        fTransport.fPlay = fTransport.fLooped || f < length0;
        fTransport.fChanged = false;
        fTransport.fPosition = f;
        fModelTransfer->setTransport(fTransport);
    }
}
