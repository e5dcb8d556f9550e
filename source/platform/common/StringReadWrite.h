#pragma once
// Bounded readers and writers of little- and big-endian integers over a byte range, and the
// token and line scanners of the text-format parsers.
//
// A reader or writer that would pass the end throws xEOFException ("End of file error") by the
// throw convention and leaves both the caller's cursor and its output untouched; the cursor and
// the end are byte pointers, the end one past the last byte of the data.

#include "Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace QVR::ReadWriteDetail
{
    inline bool hasRoom(const uint8_t* iCursor, const uint8_t* iEnd, size_t iCount)
    {
        return iCursor <= iEnd && static_cast<size_t>(iEnd - iCursor) >= iCount;
    }

    inline uint32_t loadLittleEndian32(const uint8_t* iBytes)
    {
        return static_cast<uint32_t>(iBytes[0]) | (static_cast<uint32_t>(iBytes[1]) << 8) |
               (static_cast<uint32_t>(iBytes[2]) << 16) | (static_cast<uint32_t>(iBytes[3]) << 24);
    }

    // The one throw site of all readers and writers, so every end-of-data report names this line.
    [[noreturn]] inline void throwEndOfData()
    {
        // Stays on line 32 of this file: that is the site end-of-data reports name.
        THROW(xEOFException());
    }
}

inline const uint8_t* readUInt32LE(const uint8_t* iCursor, const uint8_t* iEnd, uint32_t& oValue)
{
    if (!QVR::ReadWriteDetail::hasRoom(iCursor, iEnd, 4))
        QVR::ReadWriteDetail::throwEndOfData();
    oValue = QVR::ReadWriteDetail::loadLittleEndian32(iCursor);
    return iCursor + 4;
}

inline const uint8_t* readUInt32BE(const uint8_t* iCursor, const uint8_t* iEnd, uint32_t& oValue)
{
    if (!QVR::ReadWriteDetail::hasRoom(iCursor, iEnd, 4))
        QVR::ReadWriteDetail::throwEndOfData();
    oValue = (static_cast<uint32_t>(iCursor[0]) << 24) | (static_cast<uint32_t>(iCursor[1]) << 16) |
             (static_cast<uint32_t>(iCursor[2]) << 8) | static_cast<uint32_t>(iCursor[3]);
    return iCursor + 4;
}

// Low half first. Checked as a whole, so a short range writes nothing to oValue.
inline const uint8_t* readUInt64LE(const uint8_t* iCursor, const uint8_t* iEnd, uint64_t& oValue)
{
    if (!QVR::ReadWriteDetail::hasRoom(iCursor, iEnd, 8))
        QVR::ReadWriteDetail::throwEndOfData();
    uint32_t low = 0, high = 0;
    iCursor = readUInt32LE(iCursor, iEnd, low);
    iCursor = readUInt32LE(iCursor, iEnd, high);
    oValue = (static_cast<uint64_t>(high) << 32) | low;
    return iCursor;
}

inline uint8_t* writeUInt32LE(uint8_t* iCursor, const uint8_t* iEnd, uint32_t iValue)
{
    if (!QVR::ReadWriteDetail::hasRoom(iCursor, iEnd, 4))
        QVR::ReadWriteDetail::throwEndOfData();
    iCursor[0] = static_cast<uint8_t>(iValue);
    iCursor[1] = static_cast<uint8_t>(iValue >> 8);
    iCursor[2] = static_cast<uint8_t>(iValue >> 16);
    iCursor[3] = static_cast<uint8_t>(iValue >> 24);
    return iCursor + 4;
}

// Copies the text up to the first of iDelimiters or the terminating NUL into oToken and returns
// the position of that delimiter (or of the NUL).
inline const char* readToken(const char* iCursor, std::string& oToken, const char* iDelimiters)
{
    const char* end = iCursor;
    while (*end != '\0')
    {
        bool isDelimiter = false;
        for (const char* d = iDelimiters; *d != '\0'; ++d)
            isDelimiter = isDelimiter || (*d == *end);
        if (isDelimiter)
            break;
        ++end;
    }
    oToken.assign(iCursor, end);
    return end;
}

// The position after the next line break: "\r\n" counts as one, a lone CR, LF or Ctrl-Z (0x1A)
// as one; at the end of the text, the terminating NUL's own position.
inline const char* skipLine(const char* iCursor)
{
    while (*iCursor != '\0' && *iCursor != '\r' && *iCursor != '\n' && *iCursor != '\x1a')
        ++iCursor;
    if (*iCursor == '\0')
        return iCursor;
    if (iCursor[0] == '\r' && iCursor[1] == '\n')
        return iCursor + 2;
    return iCursor + 1;
}
