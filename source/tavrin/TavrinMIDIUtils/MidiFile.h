#pragma once
// The in-memory MIDI file: division, tempo, time signature and tracks of 8-byte events whose time
// field holds the delta in ticks from the previous event of the same track. Read from and written
// to Standard MIDI File bytes through the byte streams; the reader keeps only channel messages,
// the first track name, the tempo, the time signature and the end-of-track time.

#include "platform/common/MidiEvent.h"

#include <cstdint>
#include <string>
#include <vector>

class iMidiParserReadStream;
class iMidiParserWriteStream;
class cMidiPlayerData;

struct cMidiTrack
{
    static constexpr size_t kMaxNameLength = 127;

    char fName[kMaxNameLength + 1] = {};
    // Ticks from the last kept event to the end of the track.
    uint32_t fEndPadding = 0;
    std::vector<PlugWrap::cMidiEvent> fEvents;

    // Keeps at most kMaxNameLength bytes.
    void setName(const std::string& iName);
    std::string getName() const { return fName; }
};

class cMidiFile
{
public:
    // Write flags.
    enum
    {
        kNoTrackNames = 1,
        kNoTempo = 2,
        kNoTimeSignature = 4,
        kNameFromSource = 8,
    };
    static constexpr int kReadOk = 0;
    static constexpr int kReadFormatError = 2;

    cMidiFile() = default;
    // The resource's bytes through the services object; more than one track read are merged into
    // one. An empty resource or a failed read leaves what was read; a missing one throws.
    cMidiFile(const char* iDomain, const char* iPath, bool iFlat);
    cMidiFile(const cMidiFile&) = default;
    cMidiFile& operator=(const cMidiFile&) = default;
    virtual ~cMidiFile();

    // 0 when the header and every announced track were read, 2 on any format error (the object
    // unchanged on a bad header, otherwise holding what was read so far). Never throws.
    int read(iMidiParserReadStream& iStream);
    // 1 for a null stream, else 0.
    int write(iMidiParserWriteStream* iStream, int iFlags, const cMidiTrack* iNameSource) const;

    // Replaces two or more tracks by one, in time order; events of channels outside the mask are
    // dropped, and with iDropDuplicates an event equal to the previous output at the same tick.
    void mergeTracks(uint32_t iChannelMask, bool iDropDuplicates);
    void appendNonEmptyTracks(const cMidiFile& iOther);
    bool hasNoteOn() const;

    // The whole file at 1920 ticks per quarter (see SequencerData.h).
    void toMidiPlayerData(cMidiPlayerData& oData) const;

    uint16_t fDivision = 960;
    int32_t fTempo = 500000;
    int32_t fTimeSignNumerator = 4;
    int32_t fTimeSignDenominatorPower = 2;
    int32_t fClocksPerClick = 24;
    int32_t fThirtySecondsPerQuarter = 8;
    std::vector<cMidiTrack> fTracks;
};

// ---- The two external forms

// SMF bytes of the file written with the flags.
std::vector<uint8_t> midiFileToBytes(const cMidiFile& iFile, int iFlags = 0, const cMidiTrack* iNameSource = nullptr);
// Two upper-case hex digits per SMF byte (flags 0), without a NUL.
std::string midiFileToHex(const cMidiFile& iFile);
// Reads hex text into the file; the read's result.
int midiFileFromHex(const std::string& iText, cMidiFile& ioFile);
int midiFileFromBytes(const uint8_t* iBytes, size_t iCount, cMidiFile& ioFile);
// "4/4": the numerator and 2 to the power of the denominator field, in decimal.
std::string timeSignatureText(const cMidiFile& iFile);
