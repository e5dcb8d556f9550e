#pragma once
// A window: the byte range [offset, offset + size) of the stream below. It has no position of
// its own; its position is the parent's minus the offset, so windows over one stream on one
// thread share that thread's position in it.

#include "KofraInputStream.h"

class cKofraPartialInputStream : public iKofraInputStream
{
public:
    // The parent is not owned. The range must lie inside the parent; the parent is moved to the offset.
    cKofraPartialInputStream(iKofraInputStream& iParent, int64_t iOffset, int64_t iSize);

    int64_t getSize() override { return fSize; }
    int64_t getPosition() override { return fParent->getPosition() - fOffset; }
    std::wstring getName() override { return fParent->getName(); }
    int64_t getFilePosition() override { return fParent->getPosition(); }
    void seek(int64_t iPosition) override;
    int64_t read(int64_t iCount, void* oBuffer) override;
    int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override;

    int64_t getOffset() const { return fOffset; }
    iKofraInputStream& getParent() { return *fParent; }

protected:
    iKofraInputStream* fParent;
    int64_t fOffset;
    int64_t fSize;
};
