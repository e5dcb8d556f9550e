/*
 * Serves a sample that lies decoded in two float vectors. The constructor takes shared ownership
 * of the channels, and ReadStereo cuts each request against the data and copies what lies inside.
 */
#include "RawSample.h"

#include "platform/common/StringUtils.h"

#include <algorithm>
#include <cstring>

cAERawSample::cAERawSample(float iSampleRate, tChannel iLeft, tChannel iRight)
    : fSampleRate(iSampleRate), fLeft(std::move(iLeft)), fRight(std::move(iRight))
{
    const auto address = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    // The sample gets no file name here, so its address in hex tells instances apart in the log.
    fName = "cAERawSample @" + toHexString(address, 16);
}

int32_t cAERawSample::ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight)
{
    if (iCount <= 0)
        return 0;
    const int64_t frames = static_cast<int64_t>(fLeft->size());
    // In 64 bits the sum cannot overflow near the top of the int32_t range.
    const int64_t begin = iPosition, end = begin + iCount;
    // Frames [first, last) of the request lie inside the data.
    const int64_t first = std::clamp<int64_t>(begin, 0, frames), last = std::clamp<int64_t>(end, 0, frames);
    // With 5 frames of data, a read of 10 from -2 gives 2 leading zeros, 5 copied frames and 3
    // trailing zeros.
    const size_t leading = static_cast<size_t>(std::clamp<int64_t>(first - begin, 0, iCount));
    const size_t inside = static_cast<size_t>(std::max<int64_t>(0, last - first));
    const size_t trailing = static_cast<size_t>(iCount) - leading - inside;
    std::fill(oLeft, oLeft + leading, 0.0f);
    std::fill(oRight, oRight + leading, 0.0f);
    if (inside > 0)
    {
        std::memcpy(oLeft + leading, fLeft->data() + first, inside * sizeof(float));
        // The bounds come from the left channel alone, so the right one must be at least as long.
        std::memcpy(oRight + leading, fRight->data() + first, inside * sizeof(float));
    }
    std::fill(oLeft + leading + inside, oLeft + leading + inside + trailing, 0.0f);
    std::fill(oRight + leading + inside, oRight + leading + inside + trailing, 0.0f);
    return iCount;
}
