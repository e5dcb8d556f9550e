#pragma once
// The kit of one drum sampler block, read once from its configuration text: output ports and the
// engine channels behind them, kit-piece slots with their voice-stealing groups and mixer routing,
// and the key map that turns a MIDI note into (slot, stroke type) targets. Read-only once parsed,
// so the audio thread reads it without locks.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Block
{
    struct cBlockConstructArgs;
}

struct cAEPortSpec
{
    std::string fPortName;
    int32_t fChannelCount = 0;
    std::vector<int32_t> fChannelIndices;
};

struct cAEKeyMapEntry
{
    // 0: every MIDI channel; 1..16: only that channel.
    int32_t fMidiChannel = 0;
    int32_t fSlot = 0;
    char fStrokeType[4] = {0, 0, 0, 0};
    int32_t fReleaseGroup = 0;
    int32_t fOnsetGroup = 0;
    int32_t fGainParam = -1;
    uint8_t fBracketed = 0;
    uint8_t fOnsetGroupMarked = 0;
    int32_t fCCNumber = -1;
    int32_t fCCInvert = 0;
    float fCCGamma = 1.0f;
};

struct cAENoteMapping : cAEKeyMapEntry
{
    // -1 marks an unused place.
    int32_t fStrokeIndex = -1;
    int32_t fVoiceStealingGroup = -1;
};

namespace Block
{
    constexpr int kKitMixerColumns = 17;
    constexpr int kKitNotes = 128;
    constexpr int kKitPlacesPerNote = 24;

    struct cAEKPSlot
    {
        cAEKPSlot(int32_t iIndex, int32_t iVoiceStealingGroup, std::string iName);

        int32_t fIndex;
        // Global stroke-type ids by local stroke index (-1 for a name the services do not know).
        std::vector<int32_t> fStrokeTypeIds;
        int32_t fStrokeTypeCount = 0;
        int32_t fVoiceStealingGroup;
        std::string fName;
        // Mixer column 0 is the mono mix, columns 2k-1 and 2k the k-th channel pair; -1 is no channel.
        std::array<int32_t, kKitMixerColumns> fChannelMap;
    };

    typedef std::array<std::array<cAENoteMapping, kKitPlacesPerNote>, kKitNotes> tNoteMap;

    struct scAEGlobals
    {
        std::map<std::string, int32_t> fChannels;
        std::vector<cAEPortSpec> fPorts;
        std::vector<std::string> fVoiceStealingGroups;
        std::vector<std::shared_ptr<cAEKPSlot>> fSlots;
        // Every place starts unused.
        tNoteMap fNoteMap;
        // Equal notes keep file order. Only notes 0..127 are filed.
        std::multimap<int8_t, cAEKeyMapEntry> fKeyMap;
    };

    std::shared_ptr<cAEKPSlot> makeKitPieceSlot(int32_t iIndex, int32_t iVoiceStealingGroup, const std::string& iName);

    // Reads the args' configuration text into ioGlobals and the base names of the slot header's
    // channel pairs into oMixerPairs. Per-key gain values are found or made in the args' Model;
    // stroke-type ids come from the args' services. Throws xQZFormatException; on failure the
    // record is partly filled and must be dropped.
    void parseKitFile(scAEGlobals& ioGlobals, const cBlockConstructArgs& iArgs, std::vector<std::string>& oMixerPairs);

    // The engine channel of that name, -1 when the port section did not declare it.
    int32_t findChannel(const scAEGlobals& iGlobals, const std::string& iName);

    // Copies at most iMaxCount entries of the note, in file order; returns how many the key map
    // holds for it.
    int collectNoteEntries(const scAEGlobals& iGlobals, int iNote, cAEKeyMapEntry* oEntries, int iMaxCount);
}
