/*
 * Feeds a pattern sequencer from the Model and turns what it plays into the block's MIDI output.
 * Most store notifications just mark cached state as stale; filterMidi then handles a batch in a
 * fixed order: input events, notifications, stale transport, slots and host values, injected
 * events, and the sequencer last. The sequencer reaches the Model through the iModelTransfer
 * methods, which fetch transport and slots, write the transport back and push events. All these
 * sources append to fEvents, so the order of the steps is the order in which events are queued.
 */
#include "MidiPlayerBlock.h"

#include "DriveManager.h"
#include "MidiBytes.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/TraceScope.h"

#include <cmath>
#include <string>

namespace Block
{
    namespace
    {
        struct cParamInfo
        {
            const char* fName;
            int32_t fKind;
            float fDefault;
        };
        // The row number is the parameter index that fIds, parameterChanged and both pointer
        // tables in accessParameter rely on. A row that is added or moved has to be matched in all
        // of them.
        const cParamInfo kParams[cMidiPlayerBlock::kNumParameters] = {
            {"Play", abcModelSyncedParameters::kKindBool, 0.0f},
            {"Synced", abcModelSyncedParameters::kKindBool, 0.0f},
            {"UseHostTempo", abcModelSyncedParameters::kKindBool, 0.0f},
            {"Looped", abcModelSyncedParameters::kKindBool, 1.0f},
            {"Position", abcModelSyncedParameters::kKindFloat, 0.0f},
            {"PositionFloat", abcModelSyncedParameters::kKindFloat, 0.0f},
            {"CurrentSlot", abcModelSyncedParameters::kKindFloat, 1.0f},
            {"TempoBPM", abcModelSyncedParameters::kKindFloat, 120.0f},
            {"LengthPPQ", abcModelSyncedParameters::kKindFloat, 0.0f},
            {"HandlesMidiIn", abcModelSyncedParameters::kKindBool, 0.0f},
        };

        // An existing string keeps its content, so a pattern stored before the block was built is
        // still there to be loaded; only a missing one is declared.
        int32_t findOrCreateEmptyString(const Model::tStore& iStore, const std::string& iName)
        {
            int32_t id = iStore->find(iName.c_str());
            if (id == -1)
                id = iStore->declare(iName.c_str(), Model::kKindString);
            return id;
        }
    }

    cMidiPlayerBlock::cMidiPlayerBlock(const cBlockConstructArgs& iArgs)
        : abcMidiFilter(iArgs), abcModelSyncedParameters(iArgs), fStore(iArgs.fModel)
    {
        // 0xFF can stand for "nothing remembered" because MIDI data bytes end at 127.
        for (auto& channel : fControllers)
            channel.fill(0xFF);

        fNumParameters = kNumParameters;
        bindParameters(iArgs.fDeclareInSet, iArgs.fDeclareInState);

        const std::string& prefix = iArgs.fParamPrefix;
        const int32_t numSlotsId = fStore->find((prefix + "NumSlots").c_str());
        if (numSlotsId != -1)
        {
            const float requested = fStore->getFloat(numSlotsId);
            // The range check is done in double, so a huge value never reaches the integer cast. A
            // request of 2.7 gives 2 slots without a message, 300 gives 256 and is logged, and NaN
            // or infinity counts as 0, which gives 1 slot and is logged.
            const double asked = std::isfinite(requested) ? std::trunc(static_cast<double>(requested)) : 0.0;
            fNumSlots = asked < 1.0 ? 1 : (asked > kMaxSlots ? kMaxSlots : static_cast<int32_t>(asked));
            if (static_cast<double>(fNumSlots) != asked)
                LOG_ERROR("cMidiPlayer %s: NumSlots %g is outside 1..%d, using %d", prefix.c_str(),
                          static_cast<double>(requested), kMaxSlots, fNumSlots);
        }
        fSlotEvents.resize(static_cast<size_t>(fNumSlots));
        fSlotIds.resize(static_cast<size_t>(fNumSlots), -1);
        fSlotLoaded.assign(static_cast<size_t>(fNumSlots), false);
        for (int32_t n = 1; n <= fNumSlots; ++n)
        {
            // Store names count slots from 1, the vectors from 0. The room is taken here so that
            // filling this vector with up to kReservedEvents events later, while a batch is
            // processed, does not make it grow.
            auto& events = fSlotEvents[static_cast<size_t>(n - 1)];
            if (events.capacity() < static_cast<size_t>(kReservedEvents))
                events.reserve(static_cast<size_t>(kReservedEvents));
            const int32_t id = findOrCreateEmptyString(fStore, prefix + "Events_" + std::to_string(n));
            fSlotIds[static_cast<size_t>(n - 1)] = id;
            // Changes to the slot's string arrive in objectChanged under this id, which is how the
            // slot gets marked for reloading.
            listenTo(id, -1);
        }
        fInjected.reserve(1024);
        fInjectedId = findOrCreateEmptyString(fStore, prefix + "EventsInjected");
        listenTo(fInjectedId, -1);

        const int32_t ppqId = Model::findOrCreateFloat(fStore, prefix + "SequencerPPQ", 0.0f, false);
        // Set explicitly, because a value that already exists would otherwise keep its old
        // resolution.
        fStore->setFloat(ppqId, static_cast<float>(kTicksPerQuarter));
        Model::findOrCreateString(fStore, prefix + "TimeSign", "", false);
        Model::findOrCreateFloat(fStore, prefix + "Position.AudioToGui", 1.0f, false);
        Model::findOrCreateFloat(fStore, prefix + "PositionFloat.AudioToGui", 1.0f, false);

        fHostTempoId = fStore->find("HostTempo");
        fHostIsPlayingId = fStore->find("HostIsPlaying");
        fHostPositionId = fStore->find("HostPosition");
        fHostFirstBeatOffsetId = fStore->find("HostFirstBeatOffset");
        fFreeRunningModeId = fStore->find("FreeRunningMode");
        // Only tempo and play state are listened to. Position and first-beat offset are polled in
        // filterMidi instead, which is why it also refreshes at regular intervals.
        listenTo(fHostTempoId, -1);
        listenTo(fHostIsPlayingId, -1);

        // The sequencer gets its data source and slot count before the first refresh, and the slot
        // ids above have to exist by then because getSlotEvents reads the store through them.
        fSequencer.SetModelTransfer(this);
        fSequencer.SetNumSlots(fNumSlots);
        fSequencer.RefreshSlots(fCurrentSlot);

        if (!fHandlesMidiIn)
            fInputDisabled = true;

        // With this configuration the first slot holds a single MIDI timing clock message (0xF8)
        // and playback is switched on. The event is stored as raw bytes with an explicit length,
        // so zero bytes inside it do not end the string.
        if (iArgs.fConfig == "MidiClock")
        {
            PlugWrap::cMidiEvent clock;
            clock.fStatus = 0xF8;
            fStore->setString(fSlotIds[0], &clock, static_cast<int>(sizeof(clock)));
            fStore->setFloat(fIds[0], 1.0f);
        }

        // Registration comes last, when the members the drive callback uses are set up. Without a
        // manager fDriveId stays -1 and the destructor has nothing to undo.
        if (iArgs.fDriveManager)
            fDriveId = iArgs.fDriveManager->registerBlock(this, 80, 0);
    }

    // The manager was given a raw pointer to this block, so it has to let go of it before the
    // members are destroyed.
    cMidiPlayerBlock::~cMidiPlayerBlock()
    {
        if (fDriveId != -1 && fArgs.fDriveManager)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
    }

    void cMidiPlayerBlock::prepare(float iSampleRate)
    {
        abcMidiFilter::prepare(iSampleRate);
        // A stop with every controller remembered on every channel fits without growing.
        fEvents.reserve(16 * (3 + 131) + 127);
        fSampleRate = iSampleRate;
    }

    // The block pulls its own first output port, so the sequencer moves on without waiting for a
    // consumer to ask. Consumers are activated only when the batch holds events; a silent batch
    // wakes nobody.
    void cMidiPlayerBlock::drive(uint32_t iStamp)
    {
        cMidiBatch batch;
        batch.fStamp = static_cast<int32_t>(iStamp);
        processMidi(kFirstOutputPort, batch);
        if (batch.fCount > 0)
            activate(0, iStamp);
    }

    // Input events are both passed on and remembered per channel, so that sendStopOrStart can
    // restore controllers after it has reset them. Injected and sequencer events are not
    // remembered.
    void cMidiPlayerBlock::filterMidi(cMidiBatch& ioInput)
    {
        ++fBatchCounter;
        for (int32_t i = 0; i < ioInput.fCount; ++i)
        {
            const PlugWrap::cMidiEvent& event = ioInput.fEvents[i];
            const int channel = event.fStatus & 0x0F;
            const uint8_t kind = event.fStatus & 0xF0;
            // The range check matters because the entries from 128 on hold pitch bend and
            // pressure, and a larger data byte would overwrite them or index past the array's 131
            // entries.
            if (kind == 0xB0 && isMidiDataByte(event.fData1))
                fControllers[channel][event.fData1] = event.fData2;
            else if (kind == 0xE0)
            {
                fControllers[channel][kPitchBendLow] = event.fData1;
                fControllers[channel][kPitchBendHigh] = event.fData2;
            }
            else if (kind == 0xD0)
                fControllers[channel][kPressure] = event.fData1;
            fEvents.push_back(event);
        }

        // This runs before the freshness checks because the callbacks clear those flags and fill
        // fInjected. A change of Play also queues its stop or start messages here, ahead of
        // anything the sequencer plays in this batch.
        deliverNotifications();
        if (!fTransportFresh)
        {
            fSequencer.RefreshTransport();
            fTransportFresh = true;
        }
        if (!fSlotsFresh)
        {
            fSequencer.RefreshSlots(fCurrentSlot);
            fSlotsFresh = true;
        }
        // Tempo and play changes clear fHostFresh; every 70th batch picks up position and
        // first-beat offset, which send no notification to this block. The first batch refreshes
        // as well, since the flag starts out false.
        if (!fHostFresh || fBatchCounter % 70 == 0)
        {
            const int32_t firstBeatOffset = static_cast<int32_t>(fStore->getFloat(fHostFirstBeatOffsetId));
            const int32_t hostPosition = static_cast<int32_t>(fStore->getFloat(fHostPositionId));
            const bool hostIsPlaying = fStore->getFloat(fHostIsPlayingId) != 0.0f;
            const float hostTempo = fStore->getFloat(fHostTempoId);
            fSequencer.UpdateHostTransport(hostTempo, hostIsPlaying, hostPosition, firstBeatOffset);
            fHostFresh = true;
        }
        // The loop takes a copy so that fZero can be cleared without touching the source. The list
        // is emptied afterwards, so a posted event is sent once.
        for (PlugWrap::cMidiEvent event : fInjected)
        {
            event.fZero = 0;
            fEvents.push_back(event);
        }
        fInjected.clear();
        fSequencer.DriveSequencer(fSampleRate);
    }

    void cMidiPlayerBlock::getTransport(cSequencerTransport& oTransport)
    {
        oTransport.fPlay = fPlay;
        oTransport.fSynced = fSynced;
        oTransport.fUseHostTempo = fUseHostTempo;
        oTransport.fLooped = fLooped;
        oTransport.fChanged = true;
        oTransport.fPosition = static_cast<int32_t>(fPosition);
    }

    // Tempo and length are single parameters and thus the same for whichever slot is asked for;
    // only the events differ. oSlot.fEvents points into the block's own vector, so it must not be
    // used after that slot has been read again.
    void cMidiPlayerBlock::getSlotEvents(int32_t iSlot, cQZSequencerData& oSlot)
    {
        oSlot.fTempo = fTempoBPM;
        // A length beyond the tick range (a script's, or the largest one rounded up to a float) saturates.
        oSlot.fLength = truncToInt32(fLengthPPQ);
        auto& events = fSlotEvents[static_cast<size_t>(iSlot)];
        // The string is parsed only after a change to it. A new tempo or length makes the
        // sequencer refresh its slots too, but reuses the events already parsed.
        if (!fSlotLoaded[static_cast<size_t>(iSlot)])
        {
            Model::readMidiEventArray(fStore, fSlotIds[static_cast<size_t>(iSlot)], events);
            sanitizeMidiEvents(events);
            fSlotLoaded[static_cast<size_t>(iSlot)] = true;
        }
        oSlot.fCount = static_cast<int32_t>(events.size());
        oSlot.fEvents = events.empty() ? nullptr : events.data();
    }

    // Mirrors the sequencer's own transport into the synced parameters. PositionFloat adds the
    // fraction of a tick, so position 480 with a fraction of 0.25 is stored as 480.25 while
    // Position holds 480.
    void cMidiPlayerBlock::setTransport(const cSequencerTransport& iTransport)
    {
        fStore->setFloat(fIds[0], iTransport.fPlay ? 1.0f : 0.0f);
        fStore->setFloat(fIds[1], iTransport.fSynced ? 1.0f : 0.0f);
        fStore->setFloat(fIds[2], iTransport.fUseHostTempo ? 1.0f : 0.0f);
        fStore->setFloat(fIds[3], iTransport.fLooped ? 1.0f : 0.0f);
        fStore->setFloat(fIds[4], static_cast<float>(iTransport.fPosition));
        fStore->setFloat(fIds[5],
                         static_cast<float>(fSequencer.getTickFraction() + static_cast<double>(iTransport.fPosition)));
        // The writes above can come back as parameter changes that clear fTransportFresh.
        // Delivering them now and setting the flag afterwards keeps the next batch from feeding
        // the sequencer its own values again.
        deliverNotifications();
        fTransportFresh = true;
        fStore->setFloat(fFreeRunningModeId, fSequencer.isHostPlaying() ? 0.0f : 1.0f);
    }

    void cMidiPlayerBlock::pushEvent(const PlugWrap::cMidiEvent& iEvent) { fEvents.push_back(iEvent); }

    // Slot and host changes are just flagged here and read later in filterMidi. An id that is none
    // of the block's own is left to the parameter base class.
    void cMidiPlayerBlock::objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem)
    {
        for (size_t slot = 0; slot < fSlotIds.size(); ++slot)
            if (iId == fSlotIds[slot])
            {
                fSlotLoaded[slot] = false;
                fSlotsFresh = false;
                return;
            }
        if (iId == fInjectedId)
        {
            // Emptying the string below is itself a change to it; the length check makes the
            // notification for that do nothing instead of reading an empty list.
            if (fStore->getStringLength(iId) != 0)
            {
                Model::readMidiEventArray(fStore, iId, fInjected);
                sanitizeMidiEvents(fInjected);
                fStore->setString(iId, "", 0);
            }
            return;
        }
        if (iId == fHostIsPlayingId || iId == fHostTempoId)
        {
            fHostFresh = false;
            return;
        }
        abcModelSyncedParameters::objectChanged(iId, iUserId, iItem);
    }

    // Both cases send all notes off (123) and reset all controllers (121) on the 16 channels; a
    // stop puts all sound off (120) in front. Since 121 also resets what the MIDI input had set, a
    // stop then replays the remembered values. A start leaves the memory as it is.
    void cMidiPlayerBlock::sendStopOrStart(bool iStop)
    {
        for (int channel = 0; channel < 16; ++channel)
        {
            const uint8_t status = static_cast<uint8_t>(0xB0 | channel);
            auto send = [this](uint8_t iStatus, uint8_t iData1, uint8_t iData2) {
                PlugWrap::cMidiEvent event;
                event.fPosition = -1;
                event.fStatus = iStatus;
                event.fData1 = iData1;
                event.fData2 = iData2;
                fEvents.push_back(event);
            };
            if (iStop)
                send(status, 120, 0);
            send(status, 123, 0);
            send(status, 121, 0);
            if (!iStop)
                continue;
            auto& memory = fControllers[static_cast<size_t>(channel)];
            for (int controller = 0; controller < 128; ++controller)
                if (memory[static_cast<size_t>(controller)] != 0xFF)
                {
                    send(status, static_cast<uint8_t>(controller), memory[static_cast<size_t>(controller)]);
                    // A replayed value is forgotten, so a second stop with no new input sends just
                    // the three messages per channel.
                    memory[static_cast<size_t>(controller)] = 0xFF;
                }
            // The low byte alone tells whether a bend is remembered, so clearing it is enough and
            // the high byte may keep its old value.
            if (memory[kPitchBendLow] != 0xFF)
            {
                send(static_cast<uint8_t>(0xE0 | channel), memory[kPitchBendLow], memory[kPitchBendHigh]);
                memory[kPitchBendLow] = 0xFF;
            }
            if (memory[kPressure] != 0xFF)
            {
                send(static_cast<uint8_t>(0xD0 | channel), memory[kPressure], 0);
                memory[kPressure] = 0xFF;
            }
        }
    }

    // fPlay must already hold the new value when this is called, because it selects between stop
    // and start. Indices 0 to 4 concern the transport, 5 to 9 the slot data.
    void cMidiPlayerBlock::parameterChanged(int32_t iIndex, int32_t, int32_t)
    {
        if (iIndex == 0)
        {
            sendStopOrStart(!fPlay);
            fTransportFresh = false;
        }
        else if (iIndex >= 1 && iIndex <= 4)
            fTransportFresh = false;
        else if (iIndex >= 5 && iIndex <= 9)
            fSlotsFresh = false;
    }

    // Null pointers mark what the caller does not want, so one call can query, read or write. When
    // both value pointers are given, the old value is read out before the new one is stored.
    void cMidiPlayerBlock::accessParameter(int32_t iIndex, const char** oName, void* oValue, const void* iValue,
                                           int32_t* oKind, float* oDefault)
    {
        if (iIndex < 0 || iIndex >= kNumParameters)
            return;
        // At each index exactly one of the two tables has an entry, and fKind in kParams has to
        // name that table, since the pointer is used without a null check.
        bool* flags[kNumParameters] = {&fPlay, &fSynced, &fUseHostTempo, &fLooped, nullptr,
                                       nullptr, nullptr, nullptr,       nullptr, &fHandlesMidiIn};
        float* floats[kNumParameters] = {nullptr,     nullptr,        nullptr,   nullptr,     &fPosition,
                                         &fPositionFloat, &fCurrentSlot, &fTempoBPM, &fLengthPPQ, nullptr};
        const cParamInfo& info = kParams[iIndex];
        if (oName != nullptr)
            *oName = info.fName;
        if (oKind != nullptr)
            *oKind = info.fKind;
        if (oDefault != nullptr)
            *oDefault = info.fDefault;
        if (info.fKind == kKindBool)
        {
            // Flags cross this interface as one byte, 0 or 1, and any nonzero byte is read as
            // true.
            if (oValue != nullptr)
                *static_cast<uint8_t*>(oValue) = *flags[iIndex] ? 1 : 0;
            if (iValue != nullptr)
                *flags[iIndex] = *static_cast<const uint8_t*>(iValue) != 0;
        }
        else
        {
            if (oValue != nullptr)
                *static_cast<float*>(oValue) = *floats[iIndex];
            if (iValue != nullptr)
                *floats[iIndex] = *static_cast<const float*>(iValue);
        }
    }

    // Replaces whatever oBlock held and returns the same reference.
    std::shared_ptr<iBlock>& createMidiPlayerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiPlayerBlock");
        oBlock = std::make_shared<cMidiPlayerBlock>(iArgs);
        return oBlock;
    }
}
