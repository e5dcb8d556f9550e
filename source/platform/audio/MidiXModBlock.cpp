/*
 * Passes MIDI through while deriving Model values from it: modulation, pitch bend, pedal states,
 * held-note count, volume and last note. processMidi pulls a batch from the connected input,
 * refreshes the enable switches, handles each event and hands out fEvents, with note-on velocities
 * reshaped by shapeVelocity. Controllers go through handleController, which shares the held and
 * sustained note flags with the note handling. objectChanged caches settings in members and
 * reactivates the output when a pedal object changes, so pedals moved in the Model also become
 * MIDI events.
 */
#include "MidiXModBlock.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        // Positions in fPedals.
        enum
        {
            eSustain = 0,
            eSoft = 1,
            eSostenuto = 2
        };

        // Found, or declared and set to the default.
        int32_t findOrSet(const Model::tStore& iStore, const char* iName, float iDefault)
        {
            return Model::findOrCreateFloat(iStore, iName, iDefault, false);
        }

        // Drops the fraction and keeps the low eight bits, so 300 becomes 44. NaN and values of
        // 1e9 or more in size give 0, because converting them to int32_t would be undefined or
        // unbounded.
        uint8_t controllerNumber(float iValue)
        {
            return std::fabs(iValue) < 1.0e9f ? static_cast<uint8_t>(static_cast<int32_t>(iValue)) : 0;
        }
    }

    cMidiXModBlock::cMidiXModBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs), fStore(iArgs.fModel)
    {
        fPortManager->registerPort(&fInputSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutput, "outMidi", kFirstOutputPort, 0);
        fXModId = Model::findOrCreateFloat(fStore, "XMod", 0.0f, true);
        fModulationEnableId = findOrSet(fStore, "XModMidiModulationEnable", 1.0f);
        fAftertouchEnableId = findOrSet(fStore, "XModMidiAftertouchEnable", 0.0f);
        fControllerEnableId = findOrSet(fStore, "XModMidiCCNumberEnable", 0.0f);
        fControllerNumberId = findOrSet(fStore, "XModMidiCCNumber", 0.0f);
        fLearnId = findOrSet(fStore, "XModMidiCCNumberLearn", 0.0f);
        fPitchBendId = Model::findOrCreateFloat(fStore, "PitchBend", 0.5f, true);
        fPedals[eSustain] = {Model::findOrCreateFloat(fStore, "SustainPedalDown", 0.0f, true), 64, false};
        fPedals[eSoft] = {Model::findOrCreateFloat(fStore, "SoftPedalDown", 0.0f, true), 67, false};
        fPedals[eSostenuto] = {Model::findOrCreateFloat(fStore, "SostenutoPedalDown", 0.0f, true), 66, false};
        fLedId = Model::findOrCreateFloat(fStore, "MidiEventLed", 0.0f, true);
        const int32_t lastNoteId = Model::findOrCreateFloat(fStore, "MidiLastNoteOn", 0.0f, true);
        fLastNoteOn.bind(fStore, lastNoteId, iArgs.fBindingHandle);
        fResponseId = findOrSet(fStore, "GlobalVelocityResponse", 0.5f);
        fResponseMinId = findOrSet(fStore, "GlobalVelocityResponseMin", 0.0f);
        fResponseMaxId = findOrSet(fStore, "GlobalVelocityResponseMax", 1.0f);
        fVelocityControllerId = findOrSet(fStore, "VelocityRangeByMidiCCNumber", 17.0f);
        fVelocityControllerEnableId = findOrSet(fStore, "VelocityRangeByMidiCCNumberEnable", 0.0f);
        fVolumeControllerId = findOrSet(fStore, "VolumeByMidiCCNumber", 7.0f);
        fVolumeControllerEnableId = findOrSet(fStore, "VolumeByMidiCCNumberEnable", 0.0f);
        fVolumeValueId = findOrSet(fStore, "VolumeByMidiCCNumberValue", 1.0f);
        fNoteOnCountId = findOrSet(fStore, "NoteOnCount", 0.0f);
        fTimeStampId = findOrSet(fStore, "TimeStamp", 0.0f);

        const Model::tObserverHandle& handle = iArgs.fObserverHandle;
        // The user id separates the two groups in objectChanged: 0 for the pedals, 1 for the
        // settings that are cached in members.
        for (const cPedal& pedal : fPedals)
            fListeners.add(fStore, handle, pedal.fId, 0, this, false);
        for (int32_t id : {fResponseId, fResponseMinId, fResponseMaxId, fVelocityControllerId,
                           fVelocityControllerEnableId, fVolumeControllerId, fVolumeControllerEnableId})
            fListeners.add(fStore, handle, id, 1, this, false);
    }

    // The registrations carry a pointer to this block and must be gone before it is.
    cMidiXModBlock::~cMidiXModBlock() { fListeners.clear(); }

    void cMidiXModBlock::activate(uint32_t, uint32_t iStamp) { activateConnection(fOutput, iStamp); }

    void cMidiXModBlock::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
    {
        if (iUserId == 0)
        {
            // Pulled in the next batch even without MIDI, so the pedal change is sent.
            const float stamp = fStore->getFloat(fTimeStampId);
            // The limits keep the conversion to uint32_t within range; a negative, too large or
            // NaN stamp becomes 0.
            activate(0, stamp > 0.0f && stamp < 4.0e9f ? static_cast<uint32_t>(stamp) : 0);
            return;
        }
        const float value = fStore->getFloat(iId);
        // Keeping the response off 0 and 1 protects the division in shapeVelocity: at exactly 1
        // the divisor would be 0 for the softest velocity, and at exactly 0 for the hardest.
        if (iId == fResponseId)
            fResponse = std::min(0.999f, std::max(0.001f, value));
        else if (iId == fResponseMinId)
            fResponseMin = value;
        else if (iId == fResponseMaxId)
            fResponseMax = value;
        else if (iId == fVelocityControllerId)
            fVelocityController = controllerNumber(value);
        else if (iId == fVelocityControllerEnableId)
            fVelocityScaling = value != 0.0f;
        else if (iId == fVolumeControllerId)
            fVolumeController = controllerNumber(value);
        else if (iId == fVolumeControllerEnableId)
        {
            fVolumeByController = value != 0.0f;
            // Switching volume control off returns to full volume, so the last controller position
            // does not linger.
            if (!fVolumeByController)
            {
                fVolume = 1.0f;
                fStore->setFloat(fVolumeValueId, 1.0f);
            }
        }
        else
            // Delivered on the render thread: reported, never thrown through the delivery loop.
            LOG_ERROR("cMidiXModBlock objectChanged unexpected change! (%s)", fStore->getName(iId));
    }

    // Expects a velocity of 1 to 127, which processMidi ensures. The velocity is mapped to 0..1,
    // bent by the response, then fitted between minimum and maximum. A response of 0.5 is a
    // straight line; 0.75 lifts the middle: velocity 64 gives r = 0.5, s = 0.75 and a result of 95
    // with the full range. The curve's end points stay at 0 and 1 for every response.
    uint8_t cMidiXModBlock::shapeVelocity(uint8_t iVelocity) const
    {
        const float p = fResponse;
        const float r = static_cast<float>(iVelocity - 1) / 126.0f;
        float s = r * p / ((2.0f * p - 1.0f) * r + 1.0f - p) * (fResponseMax - fResponseMin) + fResponseMin;
        // A scale of 0.5 changes nothing; lower values pull towards 0 and higher ones towards 1.
        // For s = 0.8, a scale of 0.25 gives 0.4 and a scale of 0.75 gives 0.9.
        if (fVelocityScaling)
            s = fVelocityScale > 0.5f ? 1.0f - (1.0f - s) * 2.0f * (1.0f - fVelocityScale) : s * 2.0f * fVelocityScale;
        const float scaled = 126.0f * s;
        const int32_t whole = std::fabs(scaled) < 1.0e6f ? static_cast<int32_t>(scaled) : 0;
        // For s within 0..1 the result lies in 1..127, so a reshaped note-on does not turn into
        // velocity 0, which would mean note-off.
        return static_cast<uint8_t>(1 + whole);
    }

    // Member and Model value are changed together. If fDown lagged behind, processMidi would see a
    // difference in a batch without input and send a pedal event of its own.
    void cMidiXModBlock::setPedal(cPedal& ioPedal, bool iDown)
    {
        ioPedal.fDown = iDown;
        fStore->setFloat(ioPedal.fId, iDown ? 1.0f : 0.0f);
    }

    void cMidiXModBlock::clearNotes()
    {
        fHeld.fill(false);
        fSustained.fill(false);
        fHeldCount = 0;
        writeCount();
    }

    // The two references are the caller's per-batch copies: clearing ioControllerOn here silences
    // the assigned controller for the rest of the batch without touching fControllerOn.
    void cMidiXModBlock::handleController(uint8_t iNumber, uint8_t iValue, bool& ioControllerOn, bool& ioLearning)
    {
        const float value = static_cast<float>(iValue);
        if (fModulationOn)
        {
            // Controller 33 carries the low seven bits of controller 1 and is only stored; it
            // takes effect with the next controller 1. A stored 64 followed by 100 gives (12800 +
            // 64) / 16383, about 0.785. Until a low part has been seen, the value is divided by
            // 127, so both forms reach exactly 1.
            if (iNumber == 1)
            {
                fModulation = fModulationLsb == kNone ? value / 127.0f : (value * 128.0f + fModulationLsb) / 16383.0f;
                fXModChanged = true;
            }
            else if (iNumber == 33)
                fModulationLsb = iValue;
        }
        if (ioControllerOn)
        {
            // Works like controllers 1 and 33 above, with the low part expected at
            // fControllerLsbNumber.
            if (iNumber == fController)
            {
                fControllerValue =
                    fControllerLsb == kNone ? value / 127.0f : (value * 128.0f + fControllerLsb) / 16383.0f;
                fXModChanged = true;
            }
            else if (iNumber == fControllerLsbNumber)
                fControllerLsb = iValue;
        }
        // Numbers 32 to 63 are the low halves of controllers 0 to 31 and cannot be learned. The
        // first other controller is taken, and processMidi picks up the new number from the Model
        // in the next batch.
        if (ioLearning && (iNumber < 32 || iNumber > 63))
        {
            fStore->setFloat(fControllerNumberId, static_cast<float>(iNumber));
            fStore->setFloat(fLearnId, 0.0f);
            ioControllerOn = false;
            ioLearning = false;
        }
        if (fVolumeByController && iNumber == fVolumeController)
        {
            // Squaring gives a finer control at low volumes: value 64 yields about 0.25 instead of
            // 0.5.
            fVolume = (value / 127.0f) * (value / 127.0f);
            fStore->setFloat(fVolumeValueId, fVolume);
        }
        if (fVelocityScaling && iNumber == fVelocityController)
            fVelocityScale = value / 127.0f;
        switch (iNumber)
        {
        case 64:
        {
            setPedal(fPedals[eSustain], iValue >= 64);
            if (fPedals[eSustain].fDown)
                break;
            // Lifting the pedal ends only the notes whose keys were already released; keys still
            // down stay in fHeld and in the count.
            int32_t released = 0;
            for (size_t note = 0; note < fSustained.size(); ++note)
                if (fSustained[note])
                {
                    fSustained[note] = false;
                    fHeld[note] = false;
                    ++released;
                }
            if (released > 0)
            {
                fHeldCount = std::max(0, fHeldCount - released);
                writeCount();
            }
            break;
        }
        case 66: setPedal(fPedals[eSostenuto], iValue >= 64); break;
        case 67: setPedal(fPedals[eSoft], iValue >= 64); break;
        case 123:
            // With the pedal down, all notes off behaves like releasing every key: the notes are
            // kept as sustained until the pedal rises.
            if (fPedals[eSustain].fDown)
            {
                for (size_t note = 0; note < fHeld.size(); ++note)
                    if (fHeld[note])
                        fSustained[note] = true;
            }
            else
                clearNotes();
            break;
        case 120: clearNotes(); break;
        case 121:
            fModulation = 0.0f;
            fAftertouch = 0.0f;
            if (ioControllerOn)
            {
                const uint8_t c = fController;
                // The assigned controller returns to a value that depends on its number: 0 for 1,
                // 11 and 64 to 67, full for 98 to 101. Others, such as 7, keep their value.
                if (c == 1 || c == 11 || (c >= 64 && c <= 67))
                {
                    fControllerValue = 0.0f;
                    fControllerLsb = kNone;
                }
                else if (c >= 98 && c <= 101)
                {
                    fControllerValue = 1.0f;
                    fControllerLsb = kNone;
                }
            }
            // 0.5 is the centre position of the bend.
            fStore->setFloat(fPitchBendId, 0.5f);
            for (cPedal& pedal : fPedals)
                setPedal(pedal, false);
            fXModChanged = true;
            break;
        default: break;
        }
    }

    void cMidiXModBlock::processMidi(uint32_t, cMidiBatch& ioBatch)
    {
        fEvents.clear();
        // Each stamp is handled once. Processing the same batch again would pull the input twice.
        if (ioBatch.fStamp == fLastStamp)
            return;
        fLastStamp = ioBatch.fStamp;

        cMidiBatch input;
        input.fStamp = ioBatch.fStamp;
        if (fInput.fActive && fInput.fFrom != nullptr)
        {
            // The connection is used up by the pull: its source must be activated again before it
            // is asked for another batch.
            fInput.fFrom->processMidi(fInput.fFromPort, input);
            fInput.fActive = false;
        }
        if (input.fCount > 0)
        {
            const float led = fStore->getFloat(fLedId);
            const int32_t whole = std::fabs(led) < 1.0e9f ? static_cast<int32_t>(led) : 0;
            // A running number from 0 to 9998, so each batch with events leaves a value different
            // from the previous one.
            fStore->setFloat(fLedId, static_cast<float>((whole + 1) % 9999));
        }
        else
        {
            // Without input, pedal objects are compared with the last known state, and each
            // difference becomes a controller event on the first channel with value 127 or 0.
            // Storing the new state first prevents a repeat in the next batch.
            for (cPedal& pedal : fPedals)
            {
                const bool down = fStore->getFloat(pedal.fId) > 0.5f;
                if (down == pedal.fDown)
                    continue;
                pedal.fDown = down;
                PlugWrap::cMidiEvent event;
                event.fStatus = 0xB0;
                event.fData1 = pedal.fController;
                event.fData2 = down ? 127 : 0;
                fEvents.push_back(event);
            }
        }

        // Turning a source on or off, in either direction, resets its contribution to 0, so an old
        // value neither stays in the sum nor returns when the source is enabled again. Returns
        // true only on a change.
        auto updateSource = [this](int32_t iEnableId, bool& ioOn, float& ioValue) {
            const bool on = fStore->getFloat(iEnableId) > 0.5f;
            if (on == ioOn)
                return false;
            ioOn = on;
            ioValue = 0.0f;
            fXModChanged = true;
            return true;
        };
        updateSource(fModulationEnableId, fModulationOn, fModulation);
        updateSource(fAftertouchEnableId, fAftertouchOn, fAftertouch);
        if (updateSource(fControllerEnableId, fControllerOn, fControllerValue))
            fControllerLsb = kNone;
        bool learning = fStore->getFloat(fLearnId) > 0.5f;
        if (fControllerOn)
        {
            const uint8_t c = controllerNumber(fStore->getFloat(fControllerNumberId));
            // Only controllers 0 to 31 have a low half, 32 numbers higher: controller 11 is paired
            // with 43.
            fControllerLsbNumber = c < 32 ? static_cast<uint8_t>(c + 32) : kNone;
            // A position reached by the previous controller says nothing about the new one, so
            // value and low part start over.
            if (c != fController)
            {
                fControllerValue = 0.0f;
                fControllerLsb = kNone;
                fXModChanged = true;
            }
            fController = c;
        }
        // A copy, because learning a controller may switch it off for the remaining events.
        bool controllerOn = fControllerOn;

        bool sawNoteOn = false;
        uint8_t lastNote = 0;
        for (int32_t k = 0; k < input.fCount; ++k)
        {
            PlugWrap::cMidiEvent event = input.fEvents[k];
            const uint8_t type = event.fStatus & 0xF0;
            // Note state is kept for MIDI note numbers only.
            const bool note = (type == 0x80 || type == 0x90) && event.fData1 < 128;
            if (note && type == 0x90 && event.fData2 > 0)
            {
                // Each note number counts once, even if struck again. Suppose 60 is released under
                // the pedal and struck once more: the count stays at 1 and the sustained mark is
                // cleared, so lifting the pedal does not end the note while its key is down.
                if (!fHeld[event.fData1])
                {
                    ++fHeldCount;
                    writeCount();
                }
                fHeld[event.fData1] = true;
                fSustained[event.fData1] = false;
                event.fData2 = shapeVelocity(std::min<uint8_t>(event.fData2, 127));
                lastNote = event.fData1;
                sawNoteOn = true;
            }
            else if (note)
            {
                // Covers note-offs and note-ons with velocity 0. A note that is not held is
                // ignored here, which keeps the count right, but its event is still forwarded.
                if (fHeld[event.fData1])
                {
                    if (fPedals[eSustain].fDown)
                        fSustained[event.fData1] = true;
                    else
                    {
                        fHeldCount = std::max(0, fHeldCount - 1);
                        writeCount();
                        fHeld[event.fData1] = false;
                        fSustained[event.fData1] = false;
                    }
                }
            }
            else if (type == 0xB0)
                handleController(event.fData1, event.fData2, controllerOn, learning);
            else if (type == 0xD0 && fAftertouchOn)
            {
                fAftertouch = static_cast<float>(event.fData1) / 127.0f;
                fXModChanged = true;
            }
            else if (type == 0xE0)
            {
                // The second data byte holds the high seven bits. The centre, 64 and 0, gives 8192
                // / 16384 = 0.5; the top, 16383, would fall just short of 1 and is therefore set
                // to 1 directly.
                const int32_t w = event.fData2 * 128 + event.fData1;
                fStore->setFloat(fPitchBendId, w == 16383 ? 1.0f : static_cast<float>(w) / 16384.0f);
            }
            fEvents.push_back(event);
        }

        if (fXModChanged)
        {
            // Written at most once per batch, after all events. The three sources add up and are
            // capped: 0.6 + 0.3 + 0.4 gives 1.
            fStore->setFloat(fXModId, std::min(1.0f, fAftertouch + fModulation + fControllerValue));
            fXModChanged = false;
        }
        // Only the last note-on of the batch is published.
        if (sawNoteOn)
            fLastNoteOn.set(static_cast<float>(lastNote));
        // The batch points into fEvents without copying, so its events are valid only until the
        // next processMidi call clears the vector.
        ioBatch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
        ioBatch.fCount = static_cast<int32_t>(fEvents.size());
    }

    std::shared_ptr<iBlock>& createMidiXModBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiXModBlock");
        // The returned reference is oBlock itself, already holding the new block.
        oBlock = std::make_shared<cMidiXModBlock>(iArgs);
        return oBlock;
    }
}
