#pragma once
// Ports of a block. Each port is a port data object and itself a processor: an input merges what
// feeds it and hands the result to its block; an output hands its block's result on and caches it
// for the batch when several consumers read it. A connection that delivered silence is not pulled
// again until its source activates it; a port pulled again while it computes the same batch cuts a
// feedback loop with a batch of zeros at gain 1.
//
// Connection records live at their targets (in a port's fInputs or in a block's own record); the
// sources keep their addresses. Appending to fInputs may move the records, so every change first
// detaches all of a port's inputs from their sources and attaches them again afterwards.

#include "BlockInterfaces.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Block
{
    class cPortData : public iProcessor
    {
    public:
        cPortData(const std::string& iName, const std::string& iBlockPath, int32_t iChannels, cPortManager* iOwner);
        cPortData(const cPortData&) = delete;
        cPortData& operator=(const cPortData&) = delete;
        ~cPortData() = default;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t iPort, cMidiBatch& ioBatch) override;
        void drive(uint32_t) override {}
        void activate(uint32_t iPort, uint32_t iStamp) override;
        iBlock* asBlock() override { return nullptr; }
        cPortManager* getOwnerPortManager() override { return fOwner; }

        std::vector<cConnection> fInputs;
        std::vector<cConnection*> fOutputs;
        std::string fName;
        std::string fFullName;
        int32_t fNumChannels;
        int32_t fLastStamp = -1;
        int32_t fLastMidiStamp = -1;
        cAudioBatchBuffer fCache;
        std::vector<PlugWrap::cMidiEvent> fEvents;
        cPortManager* fOwner;
        bool fBusy = false;
    };

    class cPortManager : public iPortManager
    {
    public:
        explicit cPortManager(iBlock* iOwner) : fOwner(iOwner) {}
        ~cPortManager() = default;
        cPortManager(const cPortManager&) = delete;
        cPortManager& operator=(const cPortManager&) = delete;

        void registerPort(cConnection** iSlot, const std::string& iPortName, uint32_t iPort,
                          int32_t iChannels) override;
        void connect(cConnection& ioConnection) override;
        void disconnect(const cConnection& iConnection) override;
        std::vector<int32_t> getPortIndices() override { return fIndices; }
        uint32_t findPort(const std::string& iName) override;
        std::string getPortName(uint32_t iPort, bool iFull) override;
        int32_t getPortChannels(uint32_t iPort) override;
        std::vector<cConnection> getPortConnections(uint32_t iPort) override;
        iProcessor* getPort(uint32_t iPort) override;

        // Null for a port that was never registered.
        cPortData* findPortData(uint32_t iPort);
        iBlock* getOwner() const { return fOwner; }

    private:
        void attach(cConnection& ioRecord);
        void detach(const cConnection& iRecord);
        bool ownsPortData(const iProcessor* iProcessor) const;

        iBlock* fOwner;
        std::vector<int32_t> fIndices;
        // unique_ptr: port data are processors whose addresses connections keep.
        std::map<uint32_t, std::unique_ptr<cPortData>> fPorts;
        std::map<uint32_t, cConnection**> fSlots;
    };

    // Orders merged MIDI: by offset; at one offset controllers first, then by status kind; two
    // note-ons by velocity, then key. True when iA must come before iB.
    bool midiEventGoesFirst(const PlugWrap::cMidiEvent& iA, const PlugWrap::cMidiEvent& iB);
    // The stable exchange sort of merged MIDI.
    void sortMergedMidi(PlugWrap::cMidiEvent* ioEvents, size_t iCount);
}
