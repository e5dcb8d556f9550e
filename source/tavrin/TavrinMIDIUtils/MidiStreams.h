#pragma once
// Byte streams that carry Standard MIDI File bytes to and from memory and hex text. None of them
// owns the memory it reads or appends to.
//
// A read at or past the end gives 0 and still advances, so a reader that trusts a length inside an
// event runs past the end and fails instead of reading outside the data.

#include <cstdint>
#include <string>
#include <vector>

class iMidiParserReadStream
{
public:
    virtual ~iMidiParserReadStream() = default;
    virtual uint8_t peekByte() = 0;
    virtual uint8_t readByte() = 0;
    virtual int32_t getSize() = 0;
    virtual int32_t getPosition() = 0;
    // Skips iCount bytes; a skip beyond the end stops one byte past it.
    virtual void skip(uint32_t iCount);
};

class iMidiParserWriteStream
{
public:
    virtual ~iMidiParserWriteStream() = default;
    // Always 1.
    virtual int writeByte(uint8_t iByte) = 0;
    virtual int32_t getSize() = 0;
};

class cMidiParserReadStreamMem : public iMidiParserReadStream
{
public:
    cMidiParserReadStreamMem(int32_t iSize, const uint8_t* iBytes);
    uint8_t peekByte() override;
    uint8_t readByte() override;
    int32_t getSize() override { return fSize; }
    int32_t getPosition() override { return fPosition; }
    void skip(uint32_t iCount) override;

private:
    int32_t fSize;
    const uint8_t* fBytes;
    int32_t fPosition = 0;
};

// Two hex digits per byte. A high digit that is no hex digit reads as 15; a low digit that is none
// makes the whole byte 0xFF. A trailing odd character is never read.
class cMidiParserReadTextMem : public iMidiParserReadStream
{
public:
    explicit cMidiParserReadTextMem(const char* iText);
    uint8_t peekByte() override;
    uint8_t readByte() override;
    int32_t getSize() override { return fSize; }
    int32_t getPosition() override { return static_cast<int32_t>(fCharPosition / 2); }
    void skip(uint32_t iCount) override;

private:
    const char* fText;
    int32_t fSize;
    int64_t fCharPosition = 0;
};

class cMidiParserWriteStreamMem : public iMidiParserWriteStream
{
public:
    explicit cMidiParserWriteStreamMem(std::vector<uint8_t>& ioBytes) : fBytes(ioBytes) {}
    int writeByte(uint8_t iByte) override;
    int32_t getSize() override { return static_cast<int32_t>(fBytes.size()); }

private:
    std::vector<uint8_t>& fBytes;
};

// Upper-case hex digits, high nibble first, no terminating NUL.
class cMidiParserWriteTextMem : public iMidiParserWriteStream
{
public:
    explicit cMidiParserWriteTextMem(std::vector<char>& ioText) : fText(ioText) {}
    int writeByte(uint8_t iByte) override;
    int32_t getSize() override { return static_cast<int32_t>(fText.size() / 2); }

private:
    std::vector<char>& fText;
};
