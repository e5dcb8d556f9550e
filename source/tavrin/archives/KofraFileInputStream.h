#pragma once
// The bottom of a Kofra stream stack: a file read through positioned reads. Every thread keeps
// its own position in each file stream, so threads read one archive at once without sharing one.

#include "KofraInputStream.h"

namespace QVR
{
    class cSharedReadOnlyFile;
}

class cKofraFileInputStream : public iKofraInputStream
{
public:
    // The file is not owned: its owner keeps it alive longer than the stream.
    cKofraFileInputStream(const std::wstring& iPath, const QVR::cSharedReadOnlyFile& iFile);
    ~cKofraFileInputStream() override;
    cKofraFileInputStream(const cKofraFileInputStream&) = delete;
    cKofraFileInputStream& operator=(const cKofraFileInputStream&) = delete;

    int64_t getSize() override { return fSize; }
    int64_t getPosition() override;
    std::wstring getName() override { return fPath; }
    int64_t getFilePosition() override { return getPosition(); }
    void seek(int64_t iPosition) override;
    int64_t read(int64_t iCount, void* oBuffer) override;
    int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override;

    int64_t getStreamId() const { return fStreamId; }

private:
    std::wstring fPath;
    const QVR::cSharedReadOnlyFile* fFile;
    int64_t fSize;
    int64_t fStreamId;
};
