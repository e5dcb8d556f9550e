#pragma once
// The drum lane of a MIDI note in the GUI's note views: 5 kick, 4 snare and side stick, 3 toms,
// 2 percussion, 1 cymbals, 0 everything else.

#include <cstdint>

int32_t drumLaneOfNote(int32_t iNote);
