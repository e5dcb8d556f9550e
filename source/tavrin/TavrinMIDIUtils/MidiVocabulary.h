#pragma once
// The small vocabularies of the drum-beat code: the order of sequencer events, the drum category
// of a note of the system's drum note map, and the names of hi-hat and snare playing types.

#include "platform/common/MidiEvent.h"

#include <string>

// Events whose time field holds absolute ticks: earlier first; at one tick controllers first, then
// the lower kind; two note-ons the softer first, then the lower note. Other pairs are equivalent.
bool compareMidiEvents(const PlugWrap::cMidiEvent& iFirst, const PlugWrap::cMidiEvent& iSecond);

enum eDrumCategory
{
    eDrumCategory_cymbals = 0,
    eDrumCategory_ride = 1,
    eDrumCategory_toms = 2,
    eDrumCategory_hiHat = 3,
    eDrumCategory_snare = 4,
    eDrumCategory_kick = 5,
};
constexpr int kDrumCategoryCount = 6;

int midiNoteToDrumCategory(int iNote);

// "HH", "OpenHH", "Ride", "NoData"; empty for other values.
std::string hiHatTypeName(int iType);
// "Snare", "SideStick", "NoData"; empty for other values.
std::string snareTypeName(int iType);
// The reverse of the names, by exact text; -1 for any other text.
int hiHatTypeFromName(const std::string& iName);
int snareTypeFromName(const std::string& iName);
