#pragma once
// The pattern sequencer: plays one of several slots of tick-stamped events (1920 ticks per quarter
// note), turning tempo and sample rate into whole ticks per 64-frame batch with the fraction
// carried, looping or stopping at the pattern length and, when synced, following the host. Pattern
// data, transport and output go through the owner's iModelTransfer. Render thread only; a pass
// allocates nothing.

#include "platform/common/MidiEvent.h"

#include <cstdint>
#include <vector>

namespace Block
{
    constexpr int32_t kTicksPerQuarter = 1920;

    struct cQZSequencerData
    {
        float fTempo = 0.0f;
        int32_t fLength = 0;
        int32_t fTimeSign[4] = {0, 0, 0, 0};
        int32_t fCount = 0;
        const PlugWrap::cMidiEvent* fEvents = nullptr;  // fCount events, ascending ticks
    };

    struct cSequencerTransport
    {
        bool fPlay = false;
        bool fSynced = false;
        bool fUseHostTempo = false;
        bool fLooped = false;
        bool fChanged = false;
        int32_t fPosition = 0;
    };

    class iModelTransfer
    {
    public:
        virtual void getTransport(cSequencerTransport& oTransport) = 0;
        virtual void getSlotEvents(int32_t iSlot, cQZSequencerData& oSlot) = 0;
        virtual void setTransport(const cSequencerTransport& iTransport) = 0;
        virtual void pushEvent(const PlugWrap::cMidiEvent& iEvent) = 0;

    protected:
        ~iModelTransfer() = default;
    };

    class cAESequencer
    {
    public:
        virtual ~cAESequencer() = default;

        void SetModelTransfer(iModelTransfer* iTransfer);
        void RefreshTransport();
        void SetNumSlots(int32_t iCount);
        void RefreshSlots(float iCurrentSlot);
        void UpdateHostTransport(float iHostTempo, bool iHostIsPlaying, int32_t iHostPosition,
                                 int32_t iHostFirstBeatOffset);
        void DriveSequencer(float iSampleRate);
        void InternalDriveSequencer(int32_t iSampleOffset, int32_t iNumSamples, int32_t iReferenceTick,
                                    int32_t iNumTicks);

        int32_t getTickPosition() const { return fTickPosition; }
        double getTickFraction() const { return fTickFraction; }
        bool isHostPlaying() const { return fHostIsPlaying; }
        const cSequencerTransport& getTransport() const { return fTransport; }
        // False when no slot exists or the current slot lies outside them: the sequencer is idle.
        bool hasValidSlot() const { return fCurrentSlot >= 0 && fCurrentSlot < static_cast<int32_t>(fSlots.size()); }

    private:
        std::vector<cQZSequencerData> fSlots;
        int32_t fCurrentSlot = 0;
        cSequencerTransport fTransport;
        iModelTransfer* fModelTransfer = nullptr;
        float fHostTempo = 120.0f;
        bool fHostIsPlaying = false;
        bool fResyncPending = false;
        int32_t fTickPosition = 0;
        double fTickFraction = 0.0;
        int32_t fLastHostPosition = 0;
    };
}
