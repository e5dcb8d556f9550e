#pragma once
// The Lua form of a MIDI file, through which scripts see and build MIDI files:
//   { tempo = <bpm>, timeSignature = {num, denominator, clocks, 32nds}, deltaTicksPerQuarterNote = <n>,
//     tracks = { {name = "", endPadding = <ticks>, events = { {delta, status, channel, data1, data2}, ... }}, ... } }

#include "tavrin/lua/LuaValue.h"

class cMidiFile;

// Fills the file from the table. A missing key or a value of the wrong type throws the binding's
// type-mismatch error, a denominator other than 1, 2, 4 ... 256 or a tempo of 0 a runtime error;
// the file is then partly filled.
void LuaTableToMidiFile(const Lua::LuaValueMap& iTable, cMidiFile& ioFile);
// Sets "tempo", "timeSignature", "deltaTicksPerQuarterNote" and "tracks"; other keys stay.
void MidiFileToLuaTable(const cMidiFile& iFile, Lua::LuaValueMap& ioTable);
