/*
 * Moves bytes in and out of memory or hex text behind one interface, so that the same reader and
 * writer code serves both. Positions count bytes in the text streams too, with two characters to a
 * byte. The read streams go on advancing past their end, which lets a caller detect an overrun by
 * comparing position with size. The write streams only append.
 */
#include "MidiStreams.h"

#include <cstring>
#include <limits>

namespace
{
    // 0-15, or -1 for a character that is no hex digit.
    int hexDigit(char iCharacter)
    {
        if (iCharacter >= '0' && iCharacter <= '9')
            return iCharacter - '0';
        if (iCharacter >= 'A' && iCharacter <= 'F')
            return iCharacter - 'A' + 10;
        if (iCharacter >= 'a' && iCharacter <= 'f')
            return iCharacter - 'a' + 10;
        return -1;
    }

    // Adds in 64 bits and stops at the largest int32_t, so a position cannot wrap to a negative
    // value that would pass the end checks.
    int32_t clampedPlus(int64_t iPosition, int64_t iCount)
    {
        const int64_t sum = iPosition + iCount;
        return sum > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                         : static_cast<int32_t>(sum);
    }
}

void iMidiParserReadStream::skip(uint32_t iCount)
{
    // With size 10 and position 4, a skip of 100 is cut to 7 reads and ends at 11. Past the end
    // the cut leaves one read, so the loop is bounded by the data and not by iCount.
    const int64_t left = static_cast<int64_t>(getSize()) - getPosition();
    int64_t count = iCount;
    if (count > left)
        count = (left > 0 ? left : 0) + 1;
    for (int64_t i = 0; i < count; ++i)
        readByte();
}

// A null pointer or a negative count becomes size 0, and peekByte() then never touches the
// pointer.
cMidiParserReadStreamMem::cMidiParserReadStreamMem(int32_t iSize, const uint8_t* iBytes)
    : fSize(iBytes != nullptr && iSize > 0 ? iSize : 0), fBytes(iBytes)
{
}

uint8_t cMidiParserReadStreamMem::peekByte() { return fPosition < fSize ? fBytes[fPosition] : 0; }

uint8_t cMidiParserReadStreamMem::readByte()
{
    const uint8_t byte = peekByte();
    if (fPosition < std::numeric_limits<int32_t>::max())
        ++fPosition;
    return byte;
}

void cMidiParserReadStreamMem::skip(uint32_t iCount)
{
    const int64_t left = static_cast<int64_t>(fSize) - fPosition;
    fPosition = clampedPlus(fPosition, static_cast<int64_t>(iCount) > left ? (left > 0 ? left : 0) + 1 : iCount);
}

cMidiParserReadTextMem::cMidiParserReadTextMem(const char* iText) : fText(iText != nullptr ? iText : "")
{
    const size_t length = std::strlen(fText) / 2;
    fSize = length > static_cast<size_t>(std::numeric_limits<int32_t>::max())
                ? std::numeric_limits<int32_t>::max()
                : static_cast<int32_t>(length);
}

uint8_t cMidiParserReadTextMem::peekByte()
{
    if (fCharPosition / 2 >= fSize)
        return 0;
    // The size check above guarantees both characters. "G5" gives 0xF5 and "5G" gives 0xFF.
    const int high = hexDigit(fText[fCharPosition]);
    const int low = hexDigit(fText[fCharPosition + 1]);
    if (low < 0)
        return 0xFF;
    return static_cast<uint8_t>(((high < 0 ? 15 : high) << 4) | low);
}

uint8_t cMidiParserReadTextMem::readByte()
{
    const uint8_t byte = peekByte();
    if (fCharPosition / 2 < std::numeric_limits<int32_t>::max())
        fCharPosition += 2;
    return byte;
}

void cMidiParserReadTextMem::skip(uint32_t iCount)
{
    // Worked out in bytes and then doubled, so the character position stays even.
    const int64_t position = fCharPosition / 2;
    const int64_t left = static_cast<int64_t>(fSize) - position;
    fCharPosition = 2 * static_cast<int64_t>(clampedPlus(
                            position, static_cast<int64_t>(iCount) > left ? (left > 0 ? left : 0) + 1 : iCount));
}

int cMidiParserWriteStreamMem::writeByte(uint8_t iByte)
{
    fBytes.push_back(iByte);
    return 1;
}

int cMidiParserWriteTextMem::writeByte(uint8_t iByte)
{
    static const char kDigits[] = "0123456789ABCDEF";
    fText.push_back(kDigits[iByte >> 4]);
    fText.push_back(kDigits[iByte & 0x0F]);
    return 1;
}
