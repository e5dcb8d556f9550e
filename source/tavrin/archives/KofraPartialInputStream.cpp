/*
 * Maps positions in a window to positions in its parent by adding the offset, and checks them
 * against the window's own size, so that a read cannot run into neighbouring data the parent would
 * allow.
 */
#include "KofraPartialInputStream.h"

#include "platform/common/Exceptions.h"

cKofraPartialInputStream::cKofraPartialInputStream(iKofraInputStream& iParent, int64_t iOffset, int64_t iSize)
    : fParent(&iParent), fOffset(iOffset), fSize(iSize)
{
    // Offsets and sizes come from outside files: a range the parent cannot hold is refused here.
    if (!Kofra::rangeInside(iOffset, iSize, iParent.getSize()))
        THROW(xQZEOFException(Kofra::kSeekUnreachable));
    fParent->seek(fOffset);
}

void cKofraPartialInputStream::seek(int64_t iPosition)
{
    if (iPosition < 0 || iPosition > fSize)
        THROW(xQZEOFException(Kofra::kSeekUnreachable));
    fParent->seek(fOffset + iPosition);
}

int64_t cKofraPartialInputStream::read(int64_t iCount, void* oBuffer)
{
    // The position is derived from the parent, which other windows can move; it may be negative or
    // past the end, and rangeInside rejects both. With offset 100, size 50 and the parent at 120,
    // at most 30 bytes can be read.
    if (!Kofra::rangeInside(getPosition(), iCount, fSize))
        THROW(xQZEOFException(Kofra::kEndOfData));
    return fParent->read(iCount, oBuffer);
}

int64_t cKofraPartialInputStream::readAt(int64_t iPosition, int64_t iCount, void* oBuffer)
{
    if (!Kofra::rangeInside(iPosition, iCount, fSize))
        THROW(xQZEOFException(Kofra::kEndOfData));
    return fParent->readAt(fOffset + iPosition, iCount, oBuffer);
}
