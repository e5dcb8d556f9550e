/*
 * Reads a shared file at explicit offsets while giving each thread its own position. Positions
 * live in a thread-local map keyed by stream id, so seek and read need no lock for them. A
 * sequential read looks up the position, delegates to readAt for the range check and the transfer,
 * then advances the position.
 */
#include "KofraFileInputStream.h"

#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"

#include <atomic>
#include <limits>
#include <unordered_map>

namespace
{
    // Atomic because streams may be created on several threads; keying by id rather than address
    // stops a new stream from inheriting a destroyed stream's position.
    std::atomic<int64_t> gNextStreamId{0};

    // This thread's position in every file stream it has used, by stream id.
    std::unordered_map<int64_t, int64_t>& threadPositions()
    {
        thread_local std::unordered_map<int64_t, int64_t> tPositions;
        return tPositions;
    }

    int64_t clampedSize(uint64_t iSize)
    {
        // Sizes above the signed 64-bit maximum are capped, since a plain cast could turn them
        // negative and break the range checks.
        return iSize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(iSize);
    }
}

cKofraFileInputStream::cKofraFileInputStream(const std::wstring& iPath, const QVR::cSharedReadOnlyFile& iFile)
    : fPath(iPath), fFile(&iFile), fSize(clampedSize(iFile.getSize())), fStreamId(gNextStreamId.fetch_add(1))
{
}

cKofraFileInputStream::~cKofraFileInputStream()
{
    // Other threads' entries stay in their maps (a few bytes each); ids are never reused.
    threadPositions().erase(fStreamId);
}

int64_t cKofraFileInputStream::getPosition()
{
    auto& positions = threadPositions();
    auto found = positions.find(fStreamId);
    return found == positions.end() ? 0 : found->second;
}

void cKofraFileInputStream::seek(int64_t iPosition)
{
    // Seeking to exactly fSize is allowed; only a read of one or more bytes there fails.
    if (iPosition < 0 || iPosition > fSize)
        THROW(xQZEOFException(Kofra::kSeekFileUnreachable));
    threadPositions()[fStreamId] = iPosition;
}

int64_t cKofraFileInputStream::read(int64_t iCount, void* oBuffer)
{
    // A thread's first use inserts position 0. The position moves only after readAt returns, so a
    // failed read leaves it unchanged.
    int64_t& position = threadPositions()[fStreamId];
    readAt(position, iCount, oBuffer);
    position += iCount;
    return iCount;
}

int64_t cKofraFileInputStream::readAt(int64_t iPosition, int64_t iCount, void* oBuffer)
{
    if (!Kofra::rangeInside(iPosition, iCount, fSize))
        THROW(xQZEOFException(Kofra::kEndOfFile));
    if (iCount > 0)
        fFile->read(static_cast<uint64_t>(iPosition), oBuffer, static_cast<size_t>(iCount));
    return iCount;
}
