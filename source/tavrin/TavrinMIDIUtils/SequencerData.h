#pragma once
// Sequencer patterns: MIDI files at 1920 ticks per quarter note with absolute event ticks, a loop
// length, a tempo and a time signature, as the MIDI players read them from the Model; and the beat
// analysis that turns the first bar of a drum beat into the groove values of the beat database.

#include "platform/common/MidiEvent.h"
#include "platform/common/Model.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class cMidiFile;

constexpr int32_t kSequencerTicksPerQuarter = 1920;

struct cQZSequencerData
{
    float fTempo = 120.0f;
    int32_t fLength = 0;
    // Numerator, denominator power, clocks per click, 32nds per quarter.
    std::array<int32_t, 4> fTimeSign = {4, 2, 24, 8};
    // Absolute ticks, sorted with compareMidiEvents.
    std::vector<PlugWrap::cMidiEvent> fEvents;
};

class cMidiPlayerData : public cQZSequencerData
{
public:
    virtual ~cMidiPlayerData() = default;
};

// Appends one track made of sorted sequencer events up to the length (at the file's division). A
// time signature of exactly four values replaces the file's.
void sequencerEventsToMidiFile(const std::vector<PlugWrap::cMidiEvent>& iEvents, cMidiFile& ioFile, float iTempo,
                               float iLength, const std::vector<int32_t>& iTimeSign);

// The Model objects of a player's pattern.
std::string playerEventsName(const std::string& iPlayer, unsigned iSlot);
// Writes the events, and with iWithMeta the length, tempo and time signature. Throws when any of
// the four objects is not declared; nothing is written then.
void MidiPlayerDataToModel(const cMidiPlayerData& iData, const Model::tStore& iStore, const std::string& iPlayer,
                           unsigned iSlot, bool iWithMeta);
// The event bytes as a Model string holds them (8 bytes per event).
void setModelEvents(const Model::tStore& iStore, int iId, const std::vector<PlugWrap::cMidiEvent>& iEvents);

struct cBeatStepSlot
{
    bool fHit = false;
    int32_t fOffset = 0;
};

struct cBeatAnalysis
{
    // Counter block entries.
    enum
    {
        kCount = 0,
        kVelocitySum,
        kOffsetSum,
        kNotes60to63,
        kNotes54to59,
        kNotes48to53,
        kNotes37to44Not42,
        kNote42,
        kCounterCount
    };
    static constexpr int kSteps = 24;

    bool fValid = false;
    std::array<int32_t, kCounterCount> fOnBeat{};
    std::array<int32_t, kCounterCount> fOffBeat{};
    std::array<std::array<cBeatStepSlot, kSteps>, 6> fSlots{};
    float fSwing = 0.5f;
    float fOffBeatDensity = 0.0f;
    float fIntensity = 0.0f;
    int32_t fHiHatType = 0;
    int32_t fSnareType = 0;
};

// The first 4/4 bar of the file, in steps (callers use 16 steps per bar, 2 per beat).
void analyzeBeat(cBeatAnalysis& oResult, const cMidiFile& iFile, int iStepsPerBar, int iStepsPerBeat);
// 24 positions per bar, three per eighth note: step 2k on bit 23 - 3k, step 2k+1 on bit 21 - 3k.
int32_t drumPatternBits(const cBeatStepSlot* iSlots16);
// -1 at the start of each unit interval rising to +1, +1 for a width, falling back to -1.
float accentCurve(float iPosition, float iShape, float iWidth);
