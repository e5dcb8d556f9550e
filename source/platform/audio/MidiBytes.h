#pragma once
// The one gate for MIDI bytes that come from scripts and files: a status byte must carry the top
// bit, data bytes keep their low seven bits, the last byte is zero.

#include "platform/common/MidiEvent.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Block
{
    constexpr uint8_t kMidiDataMask = 0x7F;

    inline bool isMidiDataByte(uint32_t iByte) { return iByte < 0x80; }

    // False (and the event unchanged) when the status byte is no status.
    inline bool sanitizeMidiEvent(PlugWrap::cMidiEvent& ioEvent)
    {
        if (ioEvent.fStatus < 0x80)
            return false;
        ioEvent.fData1 &= kMidiDataMask;
        ioEvent.fData2 &= kMidiDataMask;
        ioEvent.fZero = 0;
        return true;
    }

    // Removes the refused events in place (no allocation); the number removed.
    size_t sanitizeMidiEvents(std::vector<PlugWrap::cMidiEvent>& ioEvents);
}
