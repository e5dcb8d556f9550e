/*
 * Declares a MIDI filter that is at the same time the sequencer's data source and the holder of
 * its synced parameters. The sequencer keeps no link to the Model itself: it is given the block as
 * its iModelTransfer and works through those four overrides. Parsed patterns, injected events and
 * freshness flags are cached here between batches, written by notifications and used up by
 * filterMidi.
 */
#pragma once
// "cMidiPlayer": plays the pattern slots "<prefix>Events_<n>" of the Model through the pattern
// sequencer, sends what scripts post to "<prefix>EventsInjected", optionally passes its MIDI input
// through, follows the host transport when synced and mirrors its transport in synced parameters.

#include "AESequencer.h"
#include "BlockBases.h"
#include "ModelSyncedParameters.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Block
{
    class cMidiPlayerBlock : public abcMidiFilter, public iModelTransfer, public abcModelSyncedParameters
    {
    public:
        static constexpr int32_t kReservedEvents = 100000;
        // NumSlots is a raw Model value; every slot reserves kReservedEvents events.
        static constexpr int32_t kMaxSlots = 256;
        // Must equal the number of rows in the parameter table and of entries in the pointer
        // tables of accessParameter.
        static constexpr int32_t kNumParameters = 10;

        explicit cMidiPlayerBlock(const cBlockConstructArgs& iArgs);
        ~cMidiPlayerBlock() override;

        void prepare(float iSampleRate) override;
        void drive(uint32_t iStamp) override;
        void filterMidi(cMidiBatch& ioInput) override;

        // The four iModelTransfer overrides rely on state that the constructor sets up, so the
        // sequencer is handed the block only after the slot vectors are filled.
        void getTransport(cSequencerTransport& oTransport) override;
        void getSlotEvents(int32_t iSlot, cQZSequencerData& oSlot) override;
        void setTransport(const cSequencerTransport& iTransport) override;
        void pushEvent(const PlugWrap::cMidiEvent& iEvent) override;

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;
        void parameterChanged(int32_t iIndex, int32_t iKind, int32_t iId) override;
        void accessParameter(int32_t iIndex, const char** oName, void* oValue, const void* iValue, int32_t* oKind,
                             float* oDefault) override;

        int32_t getNumSlots() const { return fNumSlots; }
        int32_t getDriveId() const { return fDriveId; }

    private:
        void sendStopOrStart(bool iStop);

        cAESequencer fSequencer;
        Model::tStore fStore;

        bool fPlay = false;
        bool fSynced = false;
        bool fUseHostTempo = false;
        bool fLooped = true;
        float fPosition = 0.0f;
        float fPositionFloat = 0.0f;
        float fCurrentSlot = 1.0f;
        int32_t fNumSlots = 1;
        float fTempoBPM = 120.0f;
        float fLengthPPQ = 0.0f;
        bool fHandlesMidiIn = true;

        // These three vectors run in parallel, indexed by slot number minus 1. They keep their
        // size after construction, because getSlotEvents hands out pointers into fSlotEvents.
        std::vector<std::vector<PlugWrap::cMidiEvent>> fSlotEvents;
        std::vector<int32_t> fSlotIds;
        std::vector<bool> fSlotLoaded;
        int32_t fInjectedId = -1;
        // Holds posted events from their notification until filterMidi sends them in the same or
        // the next batch.
        std::vector<PlugWrap::cMidiEvent> fInjected;
        // False means the sequencer must be refreshed in the next batch. All three start out
        // false, so the first batch passes everything on.
        bool fTransportFresh = false;
        bool fSlotsFresh = false;
        bool fHostFresh = false;

        int32_t fHostTempoId = -1;
        int32_t fHostIsPlayingId = -1;
        int32_t fHostPositionId = -1;
        int32_t fHostFirstBeatOffsetId = -1;
        int32_t fFreeRunningModeId = -1;

        int32_t fBatchCounter = 0;
        // -1 means not registered with a drive manager.
        int32_t fDriveId = -1;
        // Per channel: controllers 0..127, pitch-bend data 1 and 2, channel pressure; 0xFF = none.
        static constexpr int kPitchBendLow = 128;
        static constexpr int kPitchBendHigh = 129;
        static constexpr int kPressure = 130;
        std::array<std::array<uint8_t, 131>, 16> fControllers;
        float fSampleRate = 44100.0f;
    };

    std::shared_ptr<iBlock>& createMidiPlayerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
