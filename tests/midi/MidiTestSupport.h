/*
 * Lets tests write events as one call and compare whole vectors of them. The operators sit in the
 * event's own namespace, where argument-dependent lookup finds them from inside the standard
 * library and gtest.
 */
#pragma once
// MIDI events built, compared and printed in tests.

#include "platform/common/MidiEvent.h"

#include <ostream>

namespace PlugWrap
{
    inline bool operator==(const cMidiEvent& iA, const cMidiEvent& iB)
    {
        return iA.fPosition == iB.fPosition && iA.fStatus == iB.fStatus && iA.fData1 == iB.fData1 &&
               iA.fData2 == iB.fData2;
    }

    inline std::ostream& operator<<(std::ostream& ioStream, const cMidiEvent& iEvent)
    {
        // Bytes are cast to int because a stream would print uint8_t as a character, and std::dec
        // undoes std::hex, which would otherwise stay set for later numbers.
        return ioStream << "{" << iEvent.fPosition << ", 0x" << std::hex << int(iEvent.fStatus) << std::dec << ", "
                        << int(iEvent.fData1) << ", " << int(iEvent.fData2) << "}";
    }
}

namespace MidiTest
{
    inline PlugWrap::cMidiEvent event(int32_t iPosition, uint8_t iStatus, uint8_t iData1, uint8_t iData2)
    {
        PlugWrap::cMidiEvent result;
        result.fPosition = iPosition;
        result.fStatus = iStatus;
        result.fData1 = iData1;
        result.fData2 = iData2;
        return result;
    }
}
