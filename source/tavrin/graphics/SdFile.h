#pragma once
// Byte sources of the image and font loaders.

#include <cstdint>

class sdFile
{
public:
    virtual int32_t read(void* oBuffer, int32_t iCount) = 0;
    virtual int32_t skip(int32_t iCount) = 0;
    virtual int32_t seek(int32_t iPosition) = 0;
    virtual int32_t getSize() = 0;
    virtual const uint8_t* getData() = 0;
    virtual ~sdFile() = default;
};

// Over a caller's memory block (not owned). read and skip stop at the end of the block; seek
// stores the position as given, and a read from beyond the end pulls it back to the end.
class sdFileReadMemory : public sdFile
{
public:
    sdFileReadMemory(int32_t iSize, const uint8_t* iData) : fSize(iData ? iSize : 0), fData(iData) {}
    int32_t read(void* oBuffer, int32_t iCount) override;
    int32_t skip(int32_t iCount) override;
    int32_t seek(int32_t iPosition) override { return fPosition = iPosition; }
    int32_t getSize() override { return fSize; }
    const uint8_t* getData() override { return fData; }
    int32_t getPosition() const { return fPosition; }

private:
    int32_t fSize;
    const uint8_t* fData;
    int32_t fPosition = 0;
};
