#pragma once
// The offline pattern transformer between two MIDI players: velocity filter, range and curve,
// quantize, swing, accents, drum mixer, grid clear and insert, rotation, speed, bar count and
// humanize, over sequencer events at 1920 ticks per quarter note.

#include "platform/common/MidiEvent.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kFilterAndUpdateParamCount = 50;
typedef std::array<float, kFilterAndUpdateParamCount> tFilterAndUpdateParams;

// The parameters' names in array order and their defaults.
const std::array<const char*, kFilterAndUpdateParamCount>& filterAndUpdateParamNames();
const tFilterAndUpdateParams& filterAndUpdateDefaults();
// The index of a parameter name; -1 for any other text.
int filterAndUpdateParamIndex(const std::string& iName);

// Transforms the events (absolute ticks, tick order) and the length in place; nothing changes
// when Enable is 0 or there are no events.
void FilterAndUpdate(float* ioLength, std::vector<PlugWrap::cMidiEvent>& ioEvents, const float* iParams,
                     int32_t iNumerator, int32_t iDenominator);

// The working record of the transformer; its operations keep the events in tick order.
class cQZGUISequencerData
{
public:
    // Ignored outside the events. A note-on with non-zero velocity takes the first note-off (or
    // note-on with velocity 0) of its channel and note from that index on with it.
    void DeleteEvent(int32_t iIndex);
    // After every event whose tick is at most iTick; the index it got.
    int32_t InsertEvent(int32_t iTick, uint8_t iStatus, uint8_t iData1, uint8_t iData2);
    // Replaces the events by iCount default events (the caller copies the events in).
    void ResizeEvents(int32_t iCount);
    // Of several note-ons (non-zero velocity) or controllers with the same status and data1 at one
    // tick, the first stays with the largest data2.
    void DeleteDoubles();

    int32_t fLength = 0;
    std::vector<PlugWrap::cMidiEvent> fEvents;
};

// Robert Jenkins' 32-bit integer hash with the first additive constant given.
uint32_t jenkinsHash(uint32_t iValue, uint32_t iFirstConstant = 0x7ED55D16u);
// [-1, 1) from the hash's low 29 bits.
float hashToUnit(uint32_t iHash);
