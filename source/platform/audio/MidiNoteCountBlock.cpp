/*
 * Watches a MIDI stream and turns it into Model values for display, leaving the events as they
 * came. A pull first fetches the upstream events, then walks them to update the held and pending
 * tables, and finally writes the count and LED once for the batch. Note-ons also flash kit pieces
 * and stroke types when a kit map was loaded. Throughout, a pending note is also a held one: its
 * key is up, but the pedal still keeps it counted.
 */
#include "MidiNoteCountBlock.h"

#include "EdrumMappingFilter.h"
#include "MidiBytes.h"

#include "platform/common/CsvTable.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace Block
{
    // The header sizes fKitPieceIds with a literal 18 while the constructor loops to
    // kNumKitPieceSlots, so a larger slot count would write past the array.
    static_assert(kNumKitPieceSlots == 18, "one feedback object per kit-piece slot");

    cMidiNoteCountBlock::cMidiNoteCountBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fStore(iArgs.fModel)
    {
        fPortManager->registerPort(&fInputSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutput, "outMidi", kFirstOutputPort, 0);
        fLedId = Model::findOrCreateFloat(fStore, "MidiEventLed", 0.0f, true);
        fCountId = Model::findOrCreateFloat(fStore, "NoteOnCount", 0.0f, false);
        fKitPieceIds.fill(-1);
        fFlashIds.fill(-1);
        // Without a kit map the feedback ids stay -1, and fHasKitMap stays false so that flash is
        // not called with them.
        if (iArgs.fConfig.empty())
            return;
        fHasKitMap = true;
        for (int32_t slot = 0; slot < kNumKitPieceSlots; ++slot)
            fKitPieceIds[static_cast<size_t>(slot)] = Model::findOrCreateFloat(
                fStore, std::string("Sampler_") + kitPieceSlotId(slot) + "_MidiFeedback", 0.0f, true);
        for (int32_t id = 0; id < kNumStrokeTypeIds; ++id)
        {
            char name[40];
            std::snprintf(name, sizeof(name), "StrokeType_%d_ListFlash", id);
            fFlashIds[static_cast<size_t>(id)] = Model::findOrCreateFloat(fStore, name, 0.0f, true);
        }
        loadKitMap(iArgs.fConfig);
    }

    void cMidiNoteCountBlock::loadKitMap(const std::string& iText)
    {
        const cCsvTable table(iText.data(), static_cast<int>(iText.size()));
        const int masterColumn = table.findColumn(0, "MasterMapNoteNr");
        const int idColumn = table.findColumn(0, "InternalId");
        const int slotColumn = table.findColumn(0, "KitPieceSlot");
        // Row 0 supplies the column names and row 1 is skipped as well, so entries start at row 2.
        for (int row = 2; row < table.getNumRows(); ++row)
        {
            const int32_t slot = kitPieceSlotOfName(table.getCell(row, slotColumn));
            if (slot < 0)
                continue;
            const int note = table.getCellAsInt(row, masterColumn);
            if (note < 0 || note > 127)
                continue;
            // When several rows name the same note, the last one wins.
            fKit[static_cast<size_t>(note)] = static_cast<uint8_t>(slot);
            fInternalId[static_cast<size_t>(note)] = static_cast<uint8_t>(table.getCellAsInt(row, idColumn));
        }
    }

    // The caller must have checked that iNote is below 128 and that a kit map is loaded, since the
    // tables and ids are used unchecked.
    void cMidiNoteCountBlock::flash(uint8_t iNote, uint8_t iVelocity)
    {
        // Whole part counts hits modulo 256, fraction carries velocity / 128. From 5.5, a hit at
        // velocity 100 gives 6 + 0.78125 = 6.78125; from 255.5 the count returns to 0. The largest
        // fraction is 127/128, so velocity can't spill into the count, and two equal hits in a row
        // still give different values.
        fHitCounter = static_cast<float>(static_cast<int32_t>(fHitCounter + 1.0f) % 256) +
                      static_cast<float>(iVelocity & kMidiDataMask) * 0.0078125f;
        fStore->setFloat(fKitPieceIds[fKit[iNote]], fHitCounter);
        fFlashCount += 1.0f;
        // Internal ids beyond the flash objects have nothing to flash.
        const uint8_t id = fInternalId[iNote];
        if (id < kNumStrokeTypeIds)
            fStore->setFloat(fFlashIds[id], fFlashCount);
    }

    void cMidiNoteCountBlock::noteOn(uint8_t iNote, uint8_t)
    {
        // A repeated note-on for a held key must not count twice. Clearing the pending mark below
        // keeps a key struck again under the pedal from being released when the pedal lifts.
        if (!fHeld[iNote])
            ++fHeldCount;
        fHeld[iNote] = 1;
        fPending[iNote] = 0;
    }

    void cMidiNoteCountBlock::noteOff(uint8_t iNote)
    {
        // A note-off without a matching note-on is ignored, which keeps the count from drifting
        // down.
        if (!fHeld[iNote])
            return;
        if (fSustain)
        {
            // With the pedal down the note stays held and counted; processMidi drops it after the
            // pedal lifts.
            fPending[iNote] = 1;
            return;
        }
        if (fHeldCount > 0)
            --fHeldCount;
        fHeld[iNote] = 0;
        fPending[iNote] = 0;
    }

    // Leaves the pedal state alone, so notes played afterwards are still sustained if it is down.
    void cMidiNoteCountBlock::releaseAll()
    {
        fHeld.fill(0);
        fPending.fill(0);
        fHeldCount = 0;
    }

    void cMidiNoteCountBlock::processMidi(uint32_t, cMidiBatch& ioBatch)
    {
        if (ioBatch.fStamp == fPreviousStamp)
            return;
        fPreviousStamp = ioBatch.fStamp;
        // The upstream must fill ioBatch before the loop below reads it. Clearing the flag means
        // another pull needs a new activation.
        if (fInput.fActive && fInput.fFrom != nullptr)
        {
            fInput.fFrom->processMidi(fInput.fFromPort, ioBatch);
            fInput.fActive = false;
        }

        const int32_t countAtStart = static_cast<int32_t>(fStore->getFloat(fCountId));
        const bool sustainAtStart = fSustain;
        for (int32_t k = 0; k < ioBatch.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = ioBatch.fEvents[k];
            // Notes and controllers index 128-entry tables.
            if (!isMidiDataByte(event.fData1))
                continue;
            switch (event.fStatus & 0xF0)
            {
            case 0x90:
                if (fHasKitMap)
                    flash(event.fData1, event.fData2);
                // By MIDI convention a note-on with velocity 0 is a note-off.
                if (event.fData2 > 0)
                    noteOn(event.fData1, event.fData2);
                else
                    noteOff(event.fData1);
                break;
            case 0x80:
                noteOff(event.fData1);
                break;
            case 0xB0:
                // Controller 64 is the sustain pedal, down from 64 upwards, and 121 resets it. All
                // notes off (123) respects a held pedal by marking the held notes pending, while
                // all sound off (120) clears them at once, pedal or not.
                if (event.fData1 == 64)
                    fSustain = event.fData2 >= 64;
                else if (event.fData1 == 121)
                    fSustain = false;
                else if (event.fData1 == 123 && fSustain)
                {
                    for (size_t note = 0; note < fHeld.size(); ++note)
                        if (fHeld[note])
                            fPending[note] = 1;
                }
                else if (event.fData1 == 123 || event.fData1 == 120)
                    releaseAll();
                break;
            default:
                break;
            }
        }

        if (sustainAtStart && !fSustain)
        {
            for (size_t note = 0; note < fPending.size(); ++note)
                if (fPending[note])
                {
                    // Pending implies held, so each note released here takes exactly one off the
                    // count.
                    fPending[note] = 0;
                    fHeld[note] = 0;
                    --fHeldCount;
                }
            if (fHeldCount < 0)
                fHeldCount = 0;
        }
        // Written only when the count differs from the published one, sparing the Model needless
        // changes.
        if (fHeldCount != countAtStart)
            fStore->setFloat(fCountId, static_cast<float>(fHeldCount));
        if (fHeldCount != 0)
        {
            const float led = fStore->getFloat(fLedId);
            // Converting a float beyond the int32_t range is undefined, so such a value, or a NaN,
            // which fails the comparison, restarts at 0.
            const int32_t whole = std::fabs(led) < 1.0e9f ? static_cast<int32_t>(led) : 0;
            // The value moves on with each batch while notes are held and wraps from 9998 to 0.
            fStore->setFloat(fLedId, static_cast<float>((whole + 1) % kLedWrap));
        }
    }

    void cMidiNoteCountBlock::activate(uint32_t, uint32_t iStamp) { activateConnection(fOutput, iStamp); }

    std::shared_ptr<iBlock>& createMidiNoteCountBlock(std::shared_ptr<iBlock>& oBlock,
                                                      const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiNoteCountBlock");
        oBlock = std::make_shared<cMidiNoteCountBlock>(iArgs);
        return oBlock;
    }
}
