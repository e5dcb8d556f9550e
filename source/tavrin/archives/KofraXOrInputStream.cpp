#include "KofraXOrInputStream.h"

#include "KofraScramble.h"
#include "platform/common/Exceptions.h"

cKofraXOrInputStream::cKofraXOrInputStream(iKofraInputStream& iParent)
    : fParent(&iParent), fKeyPosition(iParent.getPosition())
{
}

void cKofraXOrInputStream::seek(int64_t iPosition)
{
    fParent->seek(iPosition);
    fKeyPosition = iPosition;
}

int64_t cKofraXOrInputStream::read(int64_t iCount, void* oBuffer)
{
    // The parent's position is the truth: on one thread another window over the same file may
    // have moved it since the last read.
    fKeyPosition = fParent->getPosition();
    fParent->read(iCount, oBuffer);
    Kofra::scramble(fKeyPosition, static_cast<uint8_t*>(oBuffer), static_cast<size_t>(iCount));
    fKeyPosition += iCount;
    return iCount;
}

int64_t cKofraXOrInputStream::readAt(int64_t, int64_t, void*)
{
    THROW(xQZException(Kofra::kNoRandomAccess));
}
