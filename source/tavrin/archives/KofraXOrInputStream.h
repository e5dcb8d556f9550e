#pragma once
// The unscrambling layer ('x'): the bytes of the layer below XORed with the key stream of
// KofraScramble.h at their position. Sequential only: random access is refused.

#include "KofraInputStream.h"

class cKofraXOrInputStream : public iKofraInputStream
{
public:
    // The layer below is not owned; it stands at 0 while the layers are built.
    explicit cKofraXOrInputStream(iKofraInputStream& iParent);

    int64_t getSize() override { return fParent->getSize(); }
    int64_t getPosition() override { return fParent->getPosition(); }
    std::wstring getName() override { return fParent->getName(); }
    int64_t getFilePosition() override { return fParent->getPosition(); }
    void seek(int64_t iPosition) override;
    int64_t read(int64_t iCount, void* oBuffer) override;
    int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override;

private:
    iKofraInputStream* fParent;
    int64_t fKeyPosition;
};
