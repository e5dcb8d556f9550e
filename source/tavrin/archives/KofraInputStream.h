#pragma once
// The one interface of every layer of a Kofra stream stack: the file at the bottom, windows,
// CRC checks, unscrambling and the composite that stacks the layers an entry names.
// Positions, sizes and counts are signed 64-bit; failures are exceptions.

#include <cstdint>
#include <string>

class iKofraInputStream
{
public:
    virtual ~iKofraInputStream() = default;

    virtual int64_t getSize() = 0;
    virtual int64_t getPosition() = 0;
    // The path of the archive file at the bottom of the stack.
    virtual std::wstring getName() = 0;
    // The position of the stream directly underneath (a file stream answers its own).
    virtual int64_t getFilePosition() = 0;
    virtual void seek(int64_t iPosition) = 0;
    // Reads exactly iCount bytes at the position and advances it; answers iCount.
    virtual int64_t read(int64_t iCount, void* oBuffer) = 0;
    // Reads exactly iCount bytes at iPosition without moving the position; answers iCount.
    virtual int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) = 0;
};

namespace Kofra
{
    // True when [iPosition, iPosition + iCount) lies inside [0, iSize); safe for any input values.
    inline bool rangeInside(int64_t iPosition, int64_t iCount, int64_t iSize)
    {
        return iPosition >= 0 && iCount >= 0 && iPosition <= iSize && iCount <= iSize - iPosition;
    }

    // The texts of the stream and archive failures.
    extern const char* const kSeekFileUnreachable;
    extern const char* const kSeekUnreachable;
    extern const char* const kEndOfFile;
    extern const char* const kEndOfData;
    extern const char* const kBadLayerString;
    extern const char* const kCrcError;
    extern const char* const kNoRandomAccess;
    extern const char* const kNotKofra;
    extern const char* const kBadTocSize;
    extern const char* const kBadNameLength;
    extern const char* const kBadNameText;
}
