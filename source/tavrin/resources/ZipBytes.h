#pragma once
// The bytes a ZIP archive is read from: an open file, or bytes in memory (a model file's packed
// entries). Every int result is 0 or the errno value.

#include "platform/os/FileSystem.h"

#include <cstddef>
#include <cstdint>

class iZipBytes
{
public:
    virtual ~iZipBytes() = default;
    virtual int size(uint64_t& oSize) const = 0;
    // Up to iLength bytes at iAt; oDone is fewer where the bytes end.
    virtual int readAt(uint64_t iAt, char* oBuffer, size_t iLength, size_t& oDone) const = 0;
};

class cZipFileBytes : public iZipBytes
{
public:
    // iFile must outlive this.
    explicit cZipFileBytes(const QVR::OS::cFileHandle& iFile) : fFile(iFile) {}
    int size(uint64_t& oSize) const override;
    int readAt(uint64_t iAt, char* oBuffer, size_t iLength, size_t& oDone) const override;

private:
    const QVR::OS::cFileHandle& fFile;
};

class cZipMemoryBytes : public iZipBytes
{
public:
    // The iSize bytes at iData, which must outlive this.
    cZipMemoryBytes(const void* iData, size_t iSize) : fData(static_cast<const char*>(iData)), fSize(iSize) {}
    int size(uint64_t& oSize) const override;
    int readAt(uint64_t iAt, char* oBuffer, size_t iLength, size_t& oDone) const override;

private:
    const char* fData;
    size_t fSize;
};
