#pragma once
// The engine's 8-byte MIDI event record, shared by the Model store's scratch pad, the block graph
// and the MIDI file code.

#include <cstdint>

namespace PlugWrap
{
    struct cMidiEvent
    {
        int32_t fPosition = 0;  // frame offset within a block, or a tick position in sequences
        uint8_t fStatus = 0;
        uint8_t fData1 = 0;
        uint8_t fData2 = 0;
        uint8_t fZero = 0;
    };
    static_assert(sizeof(cMidiEvent) == 8, "MIDI events are stored and exchanged as 8 raw bytes");
}
