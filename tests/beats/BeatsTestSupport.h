/*
 * Supplies the building blocks that the beat tests put together. Bytes of a MIDI file grow from
 * header() and track() chunks joined by concat(), and hexOf() turns them into text. Events made by
 * event() go into a cMidiFile through fileWith(), or are compared as text through describe().
 * beat() fills a catalogue record with plain defaults that a test then changes.
 */
#pragma once
// Hand-built Standard MIDI File bytes for the MIDI and beat tests.

#include "tavrin/TavrinMIDIUtils/MidiFile.h"
#include "tavrin/beats/BeatsDB.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace BeatsTest
{
    typedef std::vector<uint8_t> tBytes;

    inline void append(tBytes& ioBytes, std::initializer_list<int> iValues)
    {
        for (const int value : iValues)
            ioBytes.push_back(static_cast<uint8_t>(value));
    }

    inline void appendBigEndian(tBytes& ioBytes, uint32_t iValue, int iCount)
    {
        // The highest byte goes first: 960 in two bytes becomes 03 C0. Bits above iCount bytes are
        // dropped.
        for (int i = iCount - 1; i >= 0; --i)
            ioBytes.push_back(static_cast<uint8_t>(iValue >> (8 * i)));
    }

    inline tBytes header(int iFormat, int iTracks, int iDivision)
    {
        // The last four bytes are the chunk length, 6, for the three 16-bit fields that follow.
        tBytes bytes = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
        appendBigEndian(bytes, static_cast<uint32_t>(iFormat), 2);
        appendBigEndian(bytes, static_cast<uint32_t>(iTracks), 2);
        appendBigEndian(bytes, static_cast<uint32_t>(iDivision), 2);
        return bytes;
    }

    // An "MTrk" chunk with the body's own length.
    inline tBytes track(const tBytes& iBody)
    {
        tBytes bytes = {'M', 'T', 'r', 'k'};
        appendBigEndian(bytes, static_cast<uint32_t>(iBody.size()), 4);
        bytes.insert(bytes.end(), iBody.begin(), iBody.end());
        return bytes;
    }

    inline tBytes concat(std::initializer_list<tBytes> iParts)
    {
        tBytes bytes;
        for (const tBytes& part : iParts)
            bytes.insert(bytes.end(), part.begin(), part.end());
        return bytes;
    }

    inline std::string hexOf(const tBytes& iBytes)
    {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string text;
        for (const uint8_t byte : iBytes)
        {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 15];
        }
        return text;
    }

    inline std::string readWholeFile(const std::string& iPath)
    {
        std::ifstream in(iPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The time is stored as given. It is a delta in events meant for fileWith() and an absolute
    // tick in the pattern tests.
    inline PlugWrap::cMidiEvent event(int32_t iTime, int iStatus, int iData1, int iData2)
    {
        PlugWrap::cMidiEvent result;
        result.fPosition = iTime;
        result.fStatus = static_cast<uint8_t>(iStatus);
        result.fData1 = static_cast<uint8_t>(iData1);
        result.fData2 = static_cast<uint8_t>(iData2);
        return result;
    }

    inline bool sameEvent(const PlugWrap::cMidiEvent& iFirst, const PlugWrap::cMidiEvent& iSecond)
    {
        // fZero is compared here but not printed by describe(), so two lists with equal text can
        // still differ in it.
        return iFirst.fPosition == iSecond.fPosition && iFirst.fStatus == iSecond.fStatus &&
               iFirst.fData1 == iSecond.fData1 && iFirst.fData2 == iSecond.fData2 && iFirst.fZero == iSecond.fZero;
    }

    // "time:status:data1:data2" per event, for readable failures.
    inline std::string describe(const std::vector<PlugWrap::cMidiEvent>& iEvents)
    {
        std::string text;
        // The longest item, with an 11-character position and byte-sized values, takes 23
        // characters and the terminator, so nothing is cut off.
        char item[40];
        for (const PlugWrap::cMidiEvent& e : iEvents)
        {
            std::snprintf(item, sizeof item, "%d:%02X:%d:%d ", e.fPosition, e.fStatus, e.fData1, e.fData2);
            text += item;
        }
        return text;
    }

    // A one-track file at the division whose single track holds the events (deltas).
    inline cMidiFile fileWith(std::vector<PlugWrap::cMidiEvent> iEvents, uint16_t iDivision = 960,
                              uint32_t iEndPadding = 0)
    {
        cMidiFile file;
        file.fDivision = iDivision;
        file.fTracks.resize(1);
        file.fTracks[0].fEvents = std::move(iEvents);
        file.fTracks[0].fEndPadding = iEndPadding;
        return file;
    }

    inline cBeatsDBEntry beat(const std::string& iGroup, const std::string& iVariant, const std::string& iLibrary,
                              const std::string& iProductId = "")
    {
        cBeatsDBEntry entry;
        // An empty variant leaves the separator in place, as in "Funk_V_.mid".
        entry.FileName = iGroup + "_V_" + iVariant + ".mid";
        entry.Group = iGroup;
        entry.Variant = iVariant;
        entry.Library = iLibrary;
        entry.ProductId = iProductId;
        entry.Category = "Pop";
        entry.TimeSign = "4/4";
        entry.Tempo = 120.0f;
        entry.IsBeat = true;
        // Plain text in place of a digest: group "Take" with variant "1" gives "Take1", the value
        // in the golden catalogue row.
        entry.MidiMD5 = iGroup + iVariant;
        return entry;
    }
}
