/*
 * Converts between Standard MIDI File data and a list of tracks whose events carry delta ticks in
 * fPosition. The readers and writers work on stream interfaces, so the same parser and writer
 * serve binary bytes and text. Reading fills the header fields and then one track per chunk,
 * folding the time of events that are not stored into the next stored one. Writing reverses this
 * and puts tempo and time signature into each track. mergeTracks flattens several tracks into one
 * by absolute time, which the resource constructor does after a successful read.
 */
#include "MidiFile.h"

#include "MidiStreams.h"
#include "platform/audio/MidiBytes.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace
{
    // Holds the chunk id together with its big-endian length of 6, so one comparison in read()
    // checks both and a header of another length is rejected.
    const uint8_t kHeaderChunk[8] = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    const uint8_t kTrackChunk[4] = {'M', 'T', 'r', 'k'};

    // Seven bits per byte, highest group first; a clear top bit marks the last byte. The bytes
    // 0x81 0x48 give (1 << 7) | 0x48 = 200.
    uint32_t readVlq(iMidiParserReadStream& iStream)
    {
        uint32_t value = 0;
        for (;;)
        {
            const uint8_t byte = iStream.readByte();
            value = (value << 7) | (byte & 0x7F);
            if ((byte & 0x80) == 0)
                return value;
        }
    }

    // iCount may be at most 4, as earlier bytes are shifted out of the 32-bit value. The three
    // bytes 0x07 0xA1 0x20 give 500000.
    uint32_t readBigEndian(iMidiParserReadStream& iStream, int iCount)
    {
        uint32_t value = 0;
        for (int i = 0; i < iCount; ++i)
            value = (value << 8) | iStream.readByte();
        return value;
    }

    // Five groups of seven bits cover all 32 bits. They are collected lowest first and written in
    // reverse, each but the last with the top bit set: 200 becomes groups 0x48 and 1, written as
    // 0x81 0x48. The do loop runs once for 0, so zero still takes one byte.
    void writeVlq(iMidiParserWriteStream& iStream, uint32_t iValue)
    {
        uint8_t groups[5];
        int count = 0;
        do
        {
            groups[count++] = static_cast<uint8_t>(iValue & 0x7F);
            iValue >>= 7;
        } while (iValue != 0);
        while (count > 1)
            iStream.writeByte(static_cast<uint8_t>(groups[--count] | 0x80));
        iStream.writeByte(groups[0]);
    }

    // Bits above the lowest iCount bytes are dropped. 480 in two bytes is written as 0x01 0xE0.
    void writeBigEndian(iMidiParserWriteStream& iStream, uint32_t iValue, int iCount)
    {
        for (int i = iCount - 1; i >= 0; --i)
            iStream.writeByte(static_cast<uint8_t>(iValue >> (8 * i)));
    }

    // Program change (0xC0) and channel pressure (0xD0) carry a single data byte. Reader and
    // writer both rely on this, so that they agree on the size of an event.
    bool hasDataByte2(uint8_t iStatus)
    {
        const uint8_t kind = iStatus & 0xF0;
        return kind != 0xC0 && kind != 0xD0;
    }

    // The events of one track up to iLimit; false on a format error.
    bool readTrackEvents(iMidiParserReadStream& iStream, int64_t iLimit, cMidiFile& ioFile, cMidiTrack& ioTrack)
    {
        uint8_t runningStatus = 0;
        // Ticks of meta and system events, which are not stored as events. Without them later
        // events would move earlier: a meta event at delta 10 followed by a note at delta 5 stores
        // the note with 15.
        uint32_t carried = 0;
        bool nameSeen = false;
        bool tempoSeen = false;
        bool timeSignSeen = false;
        if (iStream.getPosition() >= iLimit)
            return false;
        for (;;)
        {
            const uint32_t time = readVlq(iStream) + carried;
            carried = 0;
            uint8_t status = runningStatus;
            // A byte with a clear top bit is already the first data byte under running status. It
            // is only peeked at, so that the event branch can read it.
            if ((iStream.peekByte() & 0x80) != 0)
            {
                status = iStream.readByte();
                // Channel statuses start a new running status and 0xF0 to 0xF7 cancel it. Higher
                // ones, meta events (0xFF) among them, leave it in force.
                if (status < 0xF0)
                    runningStatus = status;
                else if (status <= 0xF7)
                    runningStatus = 0;
            }
            const uint8_t kind = status & 0xF0;
            if (status < 0xF0)
            {
                // Status 0 is a data byte that came before any status; it is kept with two data bytes.
                PlugWrap::cMidiEvent event;
                event.fPosition = static_cast<int32_t>(time);
                event.fStatus = status;
                event.fData1 = iStream.readByte();
                if (hasDataByte2(status) || status < 0x80)
                    event.fData2 = iStream.readByte();
                // Note-on with velocity 0 means note-off, so 0x93 is stored as 0x83. runningStatus
                // keeps the 0x93, because the following events may still depend on it.
                if (kind == 0x90 && event.fData2 == 0)
                    event.fStatus = static_cast<uint8_t>(0x80 | (status & 0x0F));
                ioTrack.fEvents.push_back(event);
            }
            else
            {
                carried = time;
                if (status == 0xF0)
                    iStream.skip(readVlq(iStream));
                else if (status == 0xF1 || status == 0xF3)
                    iStream.skip(1);
                else if (status == 0xF2)
                    iStream.skip(2);
                else if (status == 0xFF)
                {
                    const uint8_t type = iStream.readByte();
                    const uint32_t length = readVlq(iStream);
                    // time includes the carried ticks, so the padding is the distance from the
                    // last stored event to the end of the track. read() then checks that the chunk
                    // stops exactly here.
                    if (type == 0x2F)
                    {
                        ioTrack.fEndPadding = time;
                        return true;
                    }
                    // The first non-empty name wins. Bytes beyond kMaxNameLength are skipped,
                    // leaving room for the terminator and keeping the stream aligned with the next
                    // event.
                    if (type == 0x03 && !nameSeen && length != 0)
                    {
                        nameSeen = true;
                        const uint32_t kept = std::min<uint32_t>(length, cMidiTrack::kMaxNameLength);
                        for (uint32_t i = 0; i < kept; ++i)
                            ioTrack.fName[i] = static_cast<char>(iStream.readByte());
                        ioTrack.fName[kept] = '\0';
                        iStream.skip(length - kept);
                    }
                    else if (type == 0x51 && !tempoSeen && length >= 3)
                    {
                        tempoSeen = true;
                        ioFile.fTempo = static_cast<int32_t>(readBigEndian(iStream, 3));
                        iStream.skip(length - 3);
                    }
                    else if (type == 0x58 && !timeSignSeen && length >= 4)
                    {
                        timeSignSeen = true;
                        ioFile.fTimeSignNumerator = iStream.readByte();
                        // The denominator is stored as a power of two: 6/8 arrives as 6 and 3.
                        ioFile.fTimeSignDenominatorPower = iStream.readByte();
                        ioFile.fClocksPerClick = iStream.readByte();
                        ioFile.fThirtySecondsPerQuarter = iStream.readByte();
                        iStream.skip(length - 4);
                    }
                    else
                        iStream.skip(length);
                }
            }
            // Reaching the limit before the end-of-track event is a format error, so this is also
            // what ends the loop on a truncated chunk.
            if (iStream.getPosition() >= iLimit)
                return false;
        }
    }
}

// The limit counts bytes, so a multi-byte character at the boundary can be cut.
void cMidiTrack::setName(const std::string& iName)
{
    const size_t length = std::min(iName.size(), kMaxNameLength);
    std::memcpy(fName, iName.data(), length);
    fName[length] = '\0';
}

// With no resource bytes the object keeps its defaults. Merging uses all sixteen channels and
// keeps duplicates.
cMidiFile::cMidiFile(const char* iDomain, const char* iPath, bool iFlat)
{
    std::vector<uint8_t> bytes;
    getTavrinGlobals()->getRawResource(iDomain, iPath, iFlat, bytes);
    if (bytes.empty())
        return;
    if (midiFileFromBytes(bytes.data(), bytes.size(), *this) == kReadOk && fTracks.size() > 1)
        mergeTracks(0xFFFF, false);
}

cMidiFile::~cMidiFile() = default;

// The fields set before parsing (4/4, 500000 microseconds per quarter note, which is 120 beats per
// minute) stand when no track overrides them. On a format error the object keeps whatever was read
// up to that point, so callers must check the result.
int cMidiFile::read(iMidiParserReadStream& iStream)
{
    uint8_t header[8];
    for (uint8_t& byte : header)
        byte = iStream.readByte();
    if (std::memcmp(header, kHeaderChunk, sizeof header) != 0)
        return kReadFormatError;
    fTimeSignNumerator = 4;
    fTimeSignDenominatorPower = 2;
    fClocksPerClick = 24;
    fThirtySecondsPerQuarter = 8;
    // Skips the format number; the layout follows from the track count alone.
    readBigEndian(iStream, 2);
    const uint32_t trackCount = readBigEndian(iStream, 2);
    fDivision = static_cast<uint16_t>(readBigEndian(iStream, 2));
    fTempo = 500000;
    fTracks.resize(trackCount);
    for (cMidiTrack& track : fTracks)
    {
        uint8_t chunk[4];
        for (uint8_t& byte : chunk)
            byte = iStream.readByte();
        if (std::memcmp(chunk, kTrackChunk, sizeof chunk) != 0)
            return kReadFormatError;
        track.fName[0] = '\0';
        const uint32_t length = readBigEndian(iStream, 4);
        // 64-bit arithmetic keeps a length near the 32-bit maximum from overflowing. Parsing is
        // limited to the stream's size, yet the final position is compared with the unclipped end,
        // so a track must fill exactly its announced length.
        const int64_t chunkEnd = static_cast<int64_t>(iStream.getPosition()) + length;
        const int64_t limit = std::min<int64_t>(chunkEnd, iStream.getSize());
        if (!readTrackEvents(iStream, limit, *this, track) || iStream.getPosition() != chunkEnd)
            return kReadFormatError;
    }
    return kReadOk;
}

// Returns 1 for a null stream and 0 otherwise. iNameSource matters only with kNameFromSource and
// replaces the first track's name alone.
int cMidiFile::write(iMidiParserWriteStream* iStream, int iFlags, const cMidiTrack* iNameSource) const
{
    if (iStream == nullptr)
        return 1;
    for (const uint8_t byte : kHeaderChunk)
        iStream->writeByte(byte);
    writeBigEndian(*iStream, fTracks.size() > 1 ? 1 : 0, 2);
    writeBigEndian(*iStream, static_cast<uint32_t>(fTracks.size()), 2);
    writeBigEndian(*iStream, fDivision, 2);
    for (size_t index = 0; index < fTracks.size(); ++index)
    {
        const cMidiTrack& track = fTracks[index];
        // The chunk length precedes the data, so the track is built in memory first and copied out
        // once its size is known.
        std::vector<uint8_t> body;
        cMidiParserWriteStreamMem out(body);
        if ((iFlags & kNoTrackNames) == 0)
        {
            const char* name =
                index == 0 && (iFlags & kNameFromSource) != 0 && iNameSource != nullptr ? iNameSource->fName : track.fName;
            const size_t length = strnlen(name, cMidiTrack::kMaxNameLength + 1);
            if (length != 0)
            {
                for (const uint8_t byte : {0x00, 0xFF, 0x03})
                    out.writeByte(byte);
                writeVlq(out, static_cast<uint32_t>(length));
                for (size_t i = 0; i < length; ++i)
                    out.writeByte(static_cast<uint8_t>(name[i]));
            }
        }
        if ((iFlags & kNoTempo) == 0 && fTempo != 0)
        {
            for (const uint8_t byte : {0x00, 0xFF, 0x51, 0x03})
                out.writeByte(byte);
            writeBigEndian(out, static_cast<uint32_t>(fTempo), 3);
        }
        if ((iFlags & kNoTimeSignature) == 0 && fTimeSignNumerator != 0)
        {
            for (const uint8_t byte : {0x00, 0xFF, 0x58, 0x04})
                out.writeByte(byte);
            for (const int32_t field :
                 {fTimeSignNumerator, fTimeSignDenominatorPower, fClocksPerClick, fThirtySecondsPerQuarter})
                out.writeByte(static_cast<uint8_t>(field));
        }
        // Collects the ticks of events that are not written, so later ones keep their place: a
        // skipped event at 10 and a written one at 5 produce a delta of 15.
        uint32_t delta = 0;
        int lastStatus = -1;
        for (const PlugWrap::cMidiEvent& event : track.fEvents)
        {
            delta += static_cast<uint32_t>(event.fPosition);
            if (event.fStatus < 0x80 || event.fStatus >= 0xF0)
                continue;
            writeVlq(out, delta);
            delta = 0;
            // Running status: a repeated status byte is omitted. The starting value -1 matches no
            // status, so the first event of each track always writes its own.
            if (event.fStatus != lastStatus)
            {
                out.writeByte(event.fStatus);
                lastStatus = event.fStatus;
            }
            // A data byte keeps its low seven bits: with the top bit set, a reader would take it for
            // a status byte (ours does after a running status), and the file would no longer read.
            out.writeByte(event.fData1 & Block::kMidiDataMask);
            if (hasDataByte2(event.fStatus))
                out.writeByte(event.fData2 & Block::kMidiDataMask);
        }
        // Ticks left over from skipped events at the end are added, which preserves the track's
        // total length.
        writeVlq(out, track.fEndPadding + delta);
        for (const uint8_t byte : {0xFF, 0x2F, 0x00})
            out.writeByte(byte);
        for (const uint8_t byte : kTrackChunk)
            iStream->writeByte(byte);
        writeBigEndian(*iStream, static_cast<uint32_t>(body.size()), 4);
        for (const uint8_t byte : body)
            iStream->writeByte(byte);
    }
    return 0;
}

// Bit n of iChannelMask keeps channel n. A file with at most one track returns unchanged, without
// filtering. Events at the same tick are taken in track order: deltas 0, 480 in one track and 240
// in another merge to 0, 240, 240.
void cMidiFile::mergeTracks(uint32_t iChannelMask, bool iDropDuplicates)
{
    if (fTracks.size() <= 1)
        return;
    // The next unread event of a track and its absolute tick; the tick is meaningful only while
    // fIndex is inside the track.
    struct cCursor
    {
        size_t fIndex = 0;
        uint32_t fTime = 0;
    };
    std::vector<cCursor> cursors(fTracks.size());
    for (size_t t = 0; t < fTracks.size(); ++t)
        if (!fTracks[t].fEvents.empty())
            cursors[t].fTime = static_cast<uint32_t>(fTracks[t].fEvents[0].fPosition);
    std::vector<PlugWrap::cMidiEvent> merged;
    uint32_t now = 0;
    uint32_t lastTime = 0;
    uint8_t lastStatus = 0, lastData1 = 0, lastData2 = 0;
    for (;;)
    {
        for (size_t t = 0; t < fTracks.size(); ++t)
        {
            const std::vector<PlugWrap::cMidiEvent>& events = fTracks[t].fEvents;
            cCursor& cursor = cursors[t];
            // Takes events with delta 0 in the same pass, since they leave fTime at now, and so
            // keeps their order within the track.
            while (cursor.fIndex < events.size() && cursor.fTime == now)
            {
                PlugWrap::cMidiEvent event = events[cursor.fIndex];
                if (++cursor.fIndex < events.size())
                    cursor.fTime += static_cast<uint32_t>(events[cursor.fIndex].fPosition);
                // The cursor has already moved on, but lastTime has not, so the next kept event's
                // delta spans the filtered one.
                if ((iChannelMask & (1u << (event.fStatus & 0x0F))) == 0)
                    continue;
                const uint32_t delta = now - lastTime;
                // Compares only with the kept event directly before it. The same note-on from two
                // tracks at tick 480 is dropped the second time, unless another event came between
                // them.
                const bool duplicate = iDropDuplicates && delta == 0 && event.fStatus == lastStatus &&
                                       event.fData1 == lastData1 && event.fData2 == lastData2;
                if (!duplicate)
                {
                    event.fPosition = static_cast<int32_t>(delta);
                    merged.push_back(event);
                }
                lastTime = now;
                lastStatus = event.fStatus;
                lastData1 = event.fData1;
                lastData2 = event.fData2;
            }
        }
        // Tells "no events left" apart from a next tick of 0, and ends the merge.
        bool any = false;
        uint32_t next = 0;
        for (size_t t = 0; t < fTracks.size(); ++t)
            if (cursors[t].fIndex < fTracks[t].fEvents.size() && (!any || cursors[t].fTime < next))
            {
                next = cursors[t].fTime;
                any = true;
            }
        if (!any)
            break;
        now = next;
    }
    cMidiTrack result;
    std::memcpy(result.fName, fTracks[0].fName, sizeof result.fName);
    result.fEvents = std::move(merged);
    fTracks.clear();
    fTracks.push_back(std::move(result));
}

// Ticks are copied unscaled and the header fields stay as they are, so both files need the same
// fDivision for the timing to hold. iOther must be a different object, as adding to the vector
// being walked would invalidate the loop.
void cMidiFile::appendNonEmptyTracks(const cMidiFile& iOther)
{
    for (const cMidiTrack& track : iOther.fTracks)
        if (!track.fEvents.empty())
            fTracks.push_back(track);
}

// Looks at the status alone. Tracks filled by read() hold no note-on with velocity 0, but events
// added in other ways count whatever their velocity.
bool cMidiFile::hasNoteOn() const
{
    for (const cMidiTrack& track : fTracks)
        for (const PlugWrap::cMidiEvent& event : track.fEvents)
            if ((event.fStatus & 0xF0) == 0x90)
                return true;
    return false;
}

std::vector<uint8_t> midiFileToBytes(const cMidiFile& iFile, int iFlags, const cMidiTrack* iNameSource)
{
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem stream(bytes);
    iFile.write(&stream, iFlags, iNameSource);
    return bytes;
}

// Flags of 0 include track names, tempo and time signature.
std::string midiFileToHex(const cMidiFile& iFile)
{
    std::vector<char> text;
    cMidiParserWriteTextMem stream(text);
    iFile.write(&stream, 0, nullptr);
    return std::string(text.begin(), text.end());
}

int midiFileFromHex(const std::string& iText, cMidiFile& ioFile)
{
    cMidiParserReadTextMem stream(iText.c_str());
    return ioFile.read(stream);
}

// The stream takes a signed 32-bit size, so larger counts are clamped rather than turning
// negative; bytes past that limit are not parsed.
int midiFileFromBytes(const uint8_t* iBytes, size_t iCount, cMidiFile& ioFile)
{
    const int32_t size = iCount > static_cast<size_t>(std::numeric_limits<int32_t>::max())
                             ? std::numeric_limits<int32_t>::max()
                             : static_cast<int32_t>(iCount);
    cMidiParserReadStreamMem stream(size, iBytes);
    return ioFile.read(stream);
}

// Numerator 6 with power 3 gives "6/8". Powers up to 30 fit an int shift; others go through a
// double, so 31 prints 2147483648. The buffer has room for the largest finite double, which has
// 309 digits.
std::string timeSignatureText(const cMidiFile& iFile)
{
    const int32_t power = iFile.fTimeSignDenominatorPower;
    char denominator[320];
    if (power >= 0 && power < 31)
        std::snprintf(denominator, sizeof denominator, "%d", 1 << power);
    else
        std::snprintf(denominator, sizeof denominator, "%.0f", std::ldexp(1.0, power));
    return std::to_string(iFile.fTimeSignNumerator) + "/" + denominator;
}
