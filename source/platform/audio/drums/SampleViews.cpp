/*
 * Translates positions of looped and spliced views into positions of the suppliers beneath them;
 * the views hold no audio and load nothing themselves. A looped view folds each position through
 * wrap before it asks its source. A spliced view uses the first supplier below the splice position
 * and the second from there on, where view frame p is frame p + offset - splice of the second.
 * Reads may deliver fewer frames than asked at a loop end or splice, so callers must go on from
 * the returned count.
 */
#include "SampleViews.h"

#include <algorithm>
#include <cstring>

// ---- Looped view

cAELoopedSample::cAELoopedSample(iAESampleDataSupplier* iSource, int32_t iLoopStart, int32_t iLoopEnd)
    : fSource(iSource), fLoopStart(iLoopStart), fLoopEnd(iLoopEnd), fLoopLength(iLoopEnd - iLoopStart),
      fName(iSource->GetName() + "|" + std::to_string(iLoopStart) + ".." + std::to_string(iLoopEnd))
{
}

int32_t cAELoopedSample::wrap(int32_t iPosition) const
{
    // Frames before the loop end play as they are, including a lead-in before the loop start. The
    // length test keeps the modulo below from dividing by zero.
    if (iPosition < fLoopEnd || fLoopLength <= 0)
        return iPosition;
    // For a loop of 100..300, position 350 gives 100 + 250 % 200 = 150.
    return fLoopStart + static_cast<int32_t>((static_cast<int64_t>(iPosition) - fLoopStart) % fLoopLength);
}

int32_t cAELoopedSample::ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight)
{
    const int32_t position = wrap(iPosition);
    // Reads never cross the loop end: the caller goes on at the wrapped position.
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(iCount, static_cast<int64_t>(fLoopEnd) - position));
    return fSource->ReadStereo(position, count, oLeft, oRight);
}

bool cAELoopedSample::IsDataReady(int32_t iPosition, int32_t iCount)
{
    const int32_t position = wrap(iPosition);
    // A range that runs over the loop end continues at the loop start, so the whole loop is asked
    // for instead of two pieces.
    if (static_cast<int64_t>(position) + iCount > fLoopEnd)
        return fSource->IsDataReady(fLoopStart, fLoopLength);
    return fSource->IsDataReady(position, iCount);
}

bool cAELoopedSample::RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount)
{
    const int32_t position = wrap(iPosition);
    // A negative count means "to the end" and is passed on unchanged, since it cannot be compared
    // with the loop end.
    if (iCount < 0)
        return fSource->RequestData(iPriority, position, iCount);
    if (static_cast<int64_t>(position) + iCount > fLoopEnd)
        return fSource->RequestData(iPriority, fLoopStart, fLoopLength);
    return fSource->RequestData(iPriority, position, iCount);
}

float cAELoopedSample::GetLevelAt(int32_t iPosition) const { return fSource->GetLevelAt(wrap(iPosition)); }

// ---- Spliced view

cAESplicedSample::cAESplicedSample(iAESampleDataSupplier* iFirst, int32_t iSplicePosition,
                                   iAESampleDataSupplier* iSecond, int32_t iOffset)
    : fFirst(iFirst), fSplicePosition(iSplicePosition), fSecond(iSecond), fOffset(iOffset),
      fName(iFirst->GetName() + "->" + iSecond->GetName())
{
}

int32_t cAESplicedSample::GetNumFrames() const
{
    // With a splice at 1000, 5000 frames in the second and offset 200, the view has 5800 frames.
    // The result follows the second's current count, which is 0 for a TQAC sample until its reader
    // is open.
    const int64_t frames = static_cast<int64_t>(fSplicePosition) + fSecond->GetNumFrames() - fOffset;
    return static_cast<int32_t>(std::clamp<int64_t>(frames, 0, INT32_MAX));
}

int32_t cAESplicedSample::AlignReadPosition(int32_t iPosition) const
{
    if (iPosition < fSplicePosition)
        return fFirst->AlignReadPosition(iPosition);
    const int64_t mapped = static_cast<int64_t>(iPosition) + fOffset - fSplicePosition;
    const int64_t aligned =
        static_cast<int64_t>(fSecond->AlignReadPosition(static_cast<int32_t>(mapped))) + fSplicePosition - fOffset;
    // The second's block may begin before the splice, where the first still plays. With splice
    // 1000, offset 200 and blocks of 128, position 1000 aligns to 928 and is held at 1000.
    return static_cast<int32_t>(std::max<int64_t>(aligned, fSplicePosition));
}

int32_t cAESplicedSample::ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight)
{
    if (iPosition < fSplicePosition)
    {
        const int32_t got = fFirst->ReadStereo(iPosition, iCount, oLeft, oRight);
        // The first may write past the splice into the buffers, but only the frames before it are
        // counted. With the splice at 1000, a read at 990 reports at most 10.
        return std::min(got, fSplicePosition - iPosition);
    }
    if (iPosition > fSplicePosition)
        return fSecond->ReadStereo(iPosition + fOffset - fSplicePosition, iCount, oLeft, oRight);
    // At the splice the second reads from its aligned position; the frames before the offset go.
    const int32_t aligned = fSecond->AlignReadPosition(fOffset);
    const int32_t dropped = fOffset - aligned;
    const int32_t got = fSecond->ReadStereo(aligned, iCount, oLeft, oRight);
    // With offset 200 aligned to 128, 72 frames are dropped, so 256 frames read leave 184. The
    // read must return more than the dropped frames to deliver anything.
    const int32_t kept = std::max(0, got - dropped);
    if (kept > 0)
    {
        // The ranges can overlap, which memcpy does not allow.
        std::memmove(oLeft, oLeft + dropped, static_cast<size_t>(kept) * sizeof(float));
        std::memmove(oRight, oRight + dropped, static_cast<size_t>(kept) * sizeof(float));
    }
    return kept;
}

bool cAESplicedSample::IsDataReady(int32_t iPosition, int32_t iCount)
{
    const int64_t begin = iPosition, end = begin + std::max(iCount, 0);
    bool ready = true;
    // The range is split at the splice: with splice 1000 and offset 200, frames 990..1054 become
    // 990..1000 of the first and 200..254 of the second. An empty part is not asked about.
    const int64_t firstBegin = std::clamp<int64_t>(begin, 0, fSplicePosition);
    const int64_t firstEnd = std::clamp<int64_t>(end, 0, fSplicePosition);
    if (firstEnd > firstBegin)
        ready = fFirst->IsDataReady(static_cast<int32_t>(firstBegin), static_cast<int32_t>(firstEnd - firstBegin));
    const int64_t secondBegin = std::max<int64_t>(begin, fSplicePosition);
    if (end > secondBegin)
        ready = fSecond->IsDataReady(static_cast<int32_t>(secondBegin + fOffset - fSplicePosition),
                                     static_cast<int32_t>(end - secondBegin)) &&
                ready;
    return ready;
}

bool cAESplicedSample::RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount)
{
    const int64_t begin = iPosition;
    // An open-ended request asks the first only up to the splice, and the second with -1 to its
    // own end.
    const int64_t end = iCount < 0 ? INT64_MAX : begin + iCount;
    bool result = false;
    if (begin < fSplicePosition)
    {
        const int64_t firstEnd = std::min<int64_t>(end, fSplicePosition);
        if (firstEnd > begin)
            result = fFirst->RequestData(iPriority, iPosition, static_cast<int32_t>(firstEnd - begin));
    }
    const int64_t secondBegin = std::max<int64_t>(begin, fSplicePosition);
    if (end > secondBegin)
    {
        const int32_t mapped = static_cast<int32_t>(secondBegin + fOffset - fSplicePosition);
        result = fSecond->RequestData(iPriority, mapped, iCount < 0 ? -1 : static_cast<int32_t>(end - secondBegin));
    }
    return result;
}

float cAESplicedSample::GetLevelAt(int32_t iPosition) const
{
    if (iPosition < fSplicePosition)
        return fFirst->GetLevelAt(iPosition);
    return fSecond->GetLevelAt(iPosition + fOffset - fSplicePosition);
}

int32_t cAESplicedSample::GetLoudestPosition() const
{
    const int32_t first = fFirst->GetLoudestPosition();
    const int32_t second = fSecond->GetLoudestPosition();
    // Levels are compared at each supplier's own loudest frame; on a tie the second wins.
    if (fFirst->GetLevelAt(first) > fSecond->GetLevelAt(second))
        return first;
    // Reverses the mapping into the second: its frame 2048 with splice 1000 and offset 200 is view
    // frame 2848.
    return second + fSplicePosition - fOffset;
}

void cAESplicedSample::AddUse(int32_t iDelta)
{
    // A use of the view counts on both suppliers, so neither is unloaded while the view plays.
    fFirst->AddUse(iDelta);
    fSecond->AddUse(iDelta);
}
