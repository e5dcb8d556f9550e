#include "KofraCRCInputStream.h"

#include "platform/common/Crc32.h"
#include "platform/common/Exceptions.h"
#include "platform/common/StringReadWrite.h"

#include <algorithm>

namespace
{
    constexpr int64_t kPieceSize = 65536;
}

cKofraCRCInputStream::cKofraCRCInputStream(iKofraInputStream& iParent, bool iVerifyAtSetup)
    : cKofraPartialInputStream(iParent, 0, iParent.getSize() - 4)
{
    if (!iVerifyAtSetup)
        return;
    // An empty layer has no byte to hand out, so there is nothing to check.
    if (fSize == 0)
        fChecked = true;
    uint8_t piece[kPieceSize];
    while (getPosition() < fSize)
        read(std::min(kPieceSize, fSize - getPosition()), piece);
    fParent->seek(0);
}

int64_t cKofraCRCInputStream::read(int64_t iCount, void* oBuffer)
{
    if (fCorrupt)
        THROW(xQZFormatException(Kofra::kCrcError));
    int64_t position = getPosition();
    if (!Kofra::rangeInside(position, iCount, fSize))
        THROW(xQZEOFException(Kofra::kEndOfData));
    auto* out = static_cast<uint8_t*>(oBuffer);
    int64_t left = iCount;
    if (position < fVerifiedEnd)
    {
        int64_t plain = std::min(fVerifiedEnd - position, left);
        cKofraPartialInputStream::read(plain, out);
        out += plain;
        left -= plain;
        position += plain;
        if (position < fVerifiedEnd)
            return iCount;
    }
    // After a forward seek the skipped bytes are folded in first, so the check at the end
    // covers every byte and a valid entry read out of order does not fail.
    if (position > fVerifiedEnd)
        catchUpTo(position);
    readAndFold(left, out);
    if (fVerifiedEnd == fSize)
        compareStoredCrc();
    return iCount;
}

int64_t cKofraCRCInputStream::readAt(int64_t iPosition, int64_t iCount, void* oBuffer)
{
    if (fCorrupt)
        THROW(xQZFormatException(Kofra::kCrcError));
    if (!fChecked)
        THROW(xQZException(Kofra::kNoRandomAccess));
    return cKofraPartialInputStream::readAt(iPosition, iCount, oBuffer);
}

void cKofraCRCInputStream::readAndFold(int64_t iCount, uint8_t* oBuffer)
{
    cKofraPartialInputStream::read(iCount, oBuffer);
    fCrc = crc32Update(oBuffer, oBuffer + iCount, fCrc);
    fVerifiedEnd = getPosition();
}

void cKofraCRCInputStream::catchUpTo(int64_t iPosition)
{
    uint8_t piece[kPieceSize];
    cKofraPartialInputStream::seek(fVerifiedEnd);
    while (fVerifiedEnd < iPosition)
        readAndFold(std::min(kPieceSize, iPosition - fVerifiedEnd), piece);
}

void cKofraCRCInputStream::compareStoredCrc()
{
    uint8_t stored[4];
    fParent->read(4, stored);
    uint32_t expected = 0;
    readUInt32LE(stored, stored + 4, expected);
    if (expected != fCrc)
    {
        // Every later read fails too: bytes of a corrupt entry are never handed out as good.
        fCorrupt = true;
        THROW(xQZFormatException(Kofra::kCrcError));
    }
    fChecked = true;
    fParent->seek(fOffset + fVerifiedEnd);
}
