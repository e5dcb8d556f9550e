/*
 * Converts between cMidiFile and a Lua table in both directions. Reading goes through entry(),
 * which turns a missing key into nil, so the typed accessor called on the result is what refuses
 * incomplete input; values go into the file as they are met, the header fields first, then tracks
 * and events. Writing builds the nested tables from the inside out and moves each finished one
 * into its parent. Both directions number tracks and events from 1 and treat deltas and end
 * padding as unsigned.
 */
#include "MidiLuaTable.h"

#include "MidiFile.h"
#include "platform/common/Exceptions.h"
#include "platform/common/NumericUtils.h"

#include <cmath>

namespace
{
    const Lua::LuaValue& entry(const Lua::LuaValueMap& iTable, const Lua::LuaValue& iKey)
    {
        const auto found = iTable.find(iKey);
        return found == iTable.end() ? Lua::LuaValue::kNil : found->second;
    }

    // Truncated toward zero and cut to the field's width.
    uint32_t bits32(const Lua::LuaValue& iValue) { return static_cast<uint32_t>(iValue.asInteger()); }
    uint8_t bits8(const Lua::LuaValue& iValue) { return static_cast<uint8_t>(iValue.asInteger()); }

    // Turns the denominator as written in a time signature into the exponent the file stores: 8
    // gives 3, while 6 matches no power from 0 to 8 and throws.
    int32_t denominatorPower(int64_t iDenominator)
    {
        for (int32_t power = 0; power <= 8; ++power)
            if (iDenominator == (int64_t(1) << power))
                return power;
        THROW(std::runtime_error("LuaTableToMidiFile() Invalid Timesign Divisor"));
    }
}

void LuaTableToMidiFile(const Lua::LuaValueMap& iTable, cMidiFile& ioFile)
{
    // 60000000 / 0 has no value: such a tempo is refused instead of dividing by it.
    const double microseconds = 60000000.0 / entry(iTable, "tempo").asNumber();
    if (!std::isfinite(microseconds))
        THROW(std::runtime_error("LuaTableToMidiFile() Invalid tempo"));
    // 130 beats per minute are 461538.46 microseconds per quarter; wrapping the double in a
    // LuaValue gives it the same truncation as the other fields, so 461538 is stored.
    ioFile.fTempo = static_cast<int32_t>(bits32(Lua::LuaValue(microseconds)));

    const Lua::LuaValueMap& timeSign = entry(iTable, "timeSignature").asTable();
    ioFile.fTimeSignNumerator = static_cast<int32_t>(bits32(entry(timeSign, 1)));
    ioFile.fTimeSignDenominatorPower = denominatorPower(entry(timeSign, 2).asInteger());
    ioFile.fClocksPerClick = static_cast<int32_t>(bits32(entry(timeSign, 3)));
    ioFile.fThirtySecondsPerQuarter = static_cast<int32_t>(bits32(entry(timeSign, 4)));
    ioFile.fDivision = static_cast<uint16_t>(entry(iTable, "deltaTicksPerQuarterNote").asInteger());

    const Lua::LuaValueMap& tracks = entry(iTable, "tracks").asTable();
    // size() counts every key, and the loop looks up 1 to that count. A gap in the numbering or an
    // extra named key therefore ends in a nil lookup: keys 1, 2 and "n" make it ask for 3.
    ioFile.fTracks.resize(tracks.size());
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        const Lua::LuaValueMap& trackTable = entry(tracks, static_cast<double>(t + 1)).asTable();
        cMidiTrack& track = ioFile.fTracks[t];
        track.setName(entry(trackTable, "name").asString());
        track.fEndPadding = bits32(entry(trackTable, "endPadding"));
        const Lua::LuaValueMap& events = entry(trackTable, "events").asTable();
        // Resizing may keep events the file already had, so the loop below has to set every field
        // of each event.
        track.fEvents.resize(events.size());
        for (size_t e = 0; e < events.size(); ++e)
        {
            const Lua::LuaValueMap& eventTable = entry(events, static_cast<double>(e + 1)).asTable();
            PlugWrap::cMidiEvent& event = track.fEvents[e];
            event.fPosition = static_cast<int32_t>(bits32(entry(eventTable, "delta")));
            const uint8_t status = bits8(entry(eventTable, "status"));
            const uint8_t channel = bits8(entry(eventTable, "channel"));
            // Kind and channel share one byte: 0x90 and 3 give 0x93. The channel has to lie in 0
            // to 15, since higher bits would merge into the kind.
            event.fStatus = static_cast<uint8_t>(status | channel);
            event.fData1 = bits8(entry(eventTable, "data1"));
            event.fData2 = bits8(entry(eventTable, "data2"));
            event.fZero = 0;
        }
    }
}

void MidiFileToLuaTable(const cMidiFile& iFile, Lua::LuaValueMap& ioTable)
{
    // A tempo of 0 (a zero tempo event in a file) would be an infinite tempo: the default stands in.
    const uint32_t tempo = static_cast<uint32_t>(iFile.fTempo);
    ioTable[Lua::LuaValue("tempo")] =
        Lua::LuaValue(tempo == 0 ? 120.0f : static_cast<float>(60000000.0 / static_cast<double>(tempo)));

    Lua::LuaValueMap timeSign;
    timeSign[Lua::LuaValue(1)] = Lua::LuaValue(iFile.fTimeSignNumerator);
    // The table holds the denominator itself, so a stored 3 becomes 8; denominatorPower() turns it
    // back.
    timeSign[Lua::LuaValue(2)] = Lua::LuaValue(std::ldexp(1.0, iFile.fTimeSignDenominatorPower));
    timeSign[Lua::LuaValue(3)] = Lua::LuaValue(iFile.fClocksPerClick);
    timeSign[Lua::LuaValue(4)] = Lua::LuaValue(iFile.fThirtySecondsPerQuarter);
    ioTable[Lua::LuaValue("timeSignature")] = Lua::LuaValue(std::move(timeSign));
    ioTable[Lua::LuaValue("deltaTicksPerQuarterNote")] = Lua::LuaValue(static_cast<int>(iFile.fDivision));

    Lua::LuaValueMap tracks;
    for (size_t t = 0; t < iFile.fTracks.size(); ++t)
    {
        const cMidiTrack& track = iFile.fTracks[t];
        Lua::LuaValueMap events;
        for (size_t e = 0; e < track.fEvents.size(); ++e)
        {
            const PlugWrap::cMidiEvent& event = track.fEvents[e];
            Lua::LuaValueMap eventTable;
            // Handed over as unsigned, so that a delta above 2147483647 does not turn negative.
            eventTable[Lua::LuaValue("delta")] = Lua::LuaValue(static_cast<unsigned>(event.fPosition));
            eventTable[Lua::LuaValue("status")] = Lua::LuaValue(static_cast<int>(event.fStatus & 0xF0));
            eventTable[Lua::LuaValue("channel")] = Lua::LuaValue(static_cast<int>(event.fStatus & 0x0F));
            eventTable[Lua::LuaValue("data1")] = Lua::LuaValue(static_cast<int>(event.fData1));
            eventTable[Lua::LuaValue("data2")] = Lua::LuaValue(static_cast<int>(event.fData2));
            events[Lua::LuaValue(static_cast<double>(e + 1))] = Lua::LuaValue(std::move(eventTable));
        }
        Lua::LuaValueMap trackTable;
        trackTable[Lua::LuaValue("name")] = Lua::LuaValue(track.getName());
        trackTable[Lua::LuaValue("endPadding")] = Lua::LuaValue(static_cast<unsigned>(track.fEndPadding));
        trackTable[Lua::LuaValue("events")] = Lua::LuaValue(std::move(events));
        tracks[Lua::LuaValue(static_cast<double>(t + 1))] = Lua::LuaValue(std::move(trackTable));
    }
    ioTable[Lua::LuaValue("tracks")] = Lua::LuaValue(std::move(tracks));
}
