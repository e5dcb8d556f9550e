/*
 * Walks a fractional source position through a ring of recent stereo frames and interpolates one
 * output frame at each step. Picking a sample takes a use on its supplier, requests its data and
 * rewinds; length and step are worked out on the first getLength, seek or read after a change of
 * sample, rate or pitch. read refills the ring by a chunk as the position nears fRingFill, the
 * first frame not yet fetched, and seek rebuilds the ring around its target. fSourcePos counts
 * source frames, fOutputPos output frames.
 */
#include "ResamplingSampleReader.h"

#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Third-order Lagrange through p0..p3 (frames k-1 .. k+2) at fraction x of the way from p1 to p2.
    inline float lagrange(float x, float p0, float p1, float p2, float p3)
    {
        // A cubic in Horner form, held six times too large until the last factor. At x = 0 only p1
        // * 6 is left; at x = 1 the terms add up to p2 * 6, so neighbouring segments meet.
        return (((((p1 - p2) * 3.0f + p3 - p0) * x + ((p0 + p2) * 3.0f - p1 * 6.0f)) * x +
                 (p2 * 6.0f - p3 - p1 * 3.0f - 2.0f * p0)) *
                    x +
                p1 * 6.0f) *
               0.16666667f;
    }

    inline int32_t ringIndex(int64_t iFrame)
    {
        // The mask needs a power-of-two ring and also serves negative frames: frame -1 lands in
        // slot 127, frame 128 in slot 0.
        return static_cast<int32_t>(iFrame & (cResamplingSampleReader::kRingSize - 1));
    }
}

cResamplingSampleReader::cResamplingSampleReader(const std::shared_ptr<iAESampleManager>& iManager)
    : fManager(iManager)
{
}

cResamplingSampleReader::~cResamplingSampleReader()
{
    // The use is given back before the manager is let go, since the manager owns the supplier and
    // deletes it when it goes.
    if (fSupplier)
        fSupplier->AddUse(-1);
    fSupplier = nullptr;
    fManager.reset();
}

void cResamplingSampleReader::computeLength()
{
    fSourceRate = fSupplier->GetSampleRate();
    fDirect = fPitchRatio == 1.0 && fSourceRate == fOutputRate;
    fStep = 1.0 / (fOutputRate / (fPitchRatio * fSourceRate));
    // Negated so that a step that is not a number is capped too.
    if (!(fStep <= kMaxStep))
        fStep = kMaxStep;
    fSourceFrames = static_cast<uint32_t>(std::max(0, fSupplier->GetNumFrames()));
    // 48000 source frames at 48000 Hz, played at 44100 Hz and pitch 1, last 44100 output frames
    // with a step of about 1.088.
    fLength = truncToInt32(static_cast<double>(fSourceFrames) * fOutputRate / (fPitchRatio * fSourceRate));
    fLengthValid = true;
}

void cResamplingSampleReader::releaseSample()
{
    if (fSupplier)
        fSupplier->AddUse(-1);
    fSupplier = nullptr;
    fLength = 0;
}

void cResamplingSampleReader::takeSupplier(iAESampleDataSupplier* iSupplier)
{
    fSupplier = iSupplier;
    fSupplier->AddUse(1);
    fSupplier->RequestData(1, 0, -1);
    fLengthValid = false;
    rewind();
}

bool cResamplingSampleReader::setSampleByName(const std::string& iName)
{
    if (fSupplier && fSupplier->GetName() == iName)
    {
        rewind();
        return true;
    }
    // The old sample goes before the lookup, so an unknown name leaves the reader empty.
    releaseSample();
    if (iName.empty())
        return true;
    if (!fManager)
        return false;
    iAESampleDataSupplier* const supplier = fManager->FindSample(iName);
    if (!supplier)
        return false;
    takeSupplier(supplier);
    return true;
}

bool cResamplingSampleReader::setSample(iAESampleDataSupplier* iSupplier)
{
    releaseSample();
    if (!iSupplier)
        return false;
    takeSupplier(iSupplier);
    return true;
}

bool cResamplingSampleReader::isSampleReady() const { return fSupplier != nullptr && fSupplier->IsDataReady(0, 1); }

int32_t cResamplingSampleReader::getLength()
{
    if (fSupplier && !fLengthValid)
        computeLength();
    return fLength;
}

void cResamplingSampleReader::rewind()
{
    fOutputPos = 0;
    fRingFill = 0;
    fSourcePos = 0.0;
    // The frame before frame 0 reads as silence.
    fRingLeft[kRingSize - 1] = 0.0f;
    fRingRight[kRingSize - 1] = 0.0f;
}

int32_t cResamplingSampleReader::fillChunk(int32_t iPosition)
{
    // Fill positions are chunk multiples except after a short direct read; split at the ring's end.
    const int32_t index = ringIndex(iPosition);
    // Position 100 sits in slot 100: 28 frames reach slot 127, the other 36 go on from slot 0. If
    // the first part comes up short the second is not read, and the rest is zeroed.
    const int32_t first = std::min(kChunk, kRingSize - index);
    int32_t got = fSupplier->ReadStereo(iPosition, first, fRingLeft + index, fRingRight + index);
    if (first < kChunk && got >= first)
        got += fSupplier->ReadStereo(iPosition + first, kChunk - first, fRingLeft, fRingRight);
    // Frames a short read left out are silence, not what the ring held before.
    for (int32_t i = std::max(0, got); i < kChunk; ++i)
    {
        fRingLeft[ringIndex(iPosition + i)] = 0.0f;
        fRingRight[ringIndex(iPosition + i)] = 0.0f;
    }
    return got;
}

bool cResamplingSampleReader::seek(int32_t iPosition)
{
    if (!fSupplier)
        return false;
    if (!fLengthValid)
        computeLength();
    // This also turns away an empty sample, whose length of 0 would be the divisor below.
    if (iPosition < 0 || iPosition >= fLength)
        return false;
    fSourcePos = static_cast<double>(iPosition) * fSourceFrames / fLength;
    // The rings and the output count follow the new position, so the interpolation reads frames of
    // the new place and a looping reader wraps at the end of the sample.
    fOutputPos = iPosition;
    if (fSourcePos <= 0.0)
    {
        fRingFill = 0;
        fRingLeft[kRingSize - 1] = 0.0f;
        fRingRight[kRingSize - 1] = 0.0f;
        return true;
    }
    // Output frame 22050 of 44100 over 48000 source frames is source frame 24000: first is 23999,
    // start 23936, and two chunks cover 23936 to 24063. The double modulo rounds down for negative
    // values as well, so first = -1 gives start = -64.
    const int64_t first = static_cast<int64_t>(std::floor(fSourcePos - 1.0));
    const int32_t start = static_cast<int32_t>(first - (((first % kChunk) + kChunk) % kChunk));
    fillChunk(start);
    fillChunk(start + kChunk);
    fRingFill = start + 2 * kChunk;
    return true;
}

int32_t cResamplingSampleReader::read(int32_t iCount, float* oLeft, float* oRight)
{
    if (!fSupplier)
        return 0;
    if (!fLengthValid)
        computeLength();
    if (iCount <= 0)
        return 1;
    const bool stereo = oRight != nullptr && oRight != oLeft;
    int32_t produced = 0;
    if (fDirect && iCount == kChunk)
    {
        const int32_t position = truncToInt32(fSourcePos);
        produced = fSupplier->ReadStereo(position, kChunk, oLeft, stereo ? oRight : fDiscard);
        produced = std::max(0, std::min(produced, iCount));
        fRingFill = position + produced;
        fSourcePos = static_cast<double>(position + produced);
    }
    else
    {
        for (; produced < iCount; ++produced)
        {
            const double p = fSourcePos;
            const int64_t k = static_cast<int64_t>(p);
            // A refill overwrites the oldest 64 frames, but k - 1 is at least fRingFill - 3 here
            // and stays in the ring.
            if (k + 2 >= fRingFill)
            {
                if (fillChunk(fRingFill) <= 0)
                    break;
                fRingFill += kChunk;
            }
            fSourcePos += fStep;
            const float x = static_cast<float>(p - static_cast<double>(k));
            oLeft[produced] = lagrange(x, fRingLeft[ringIndex(k - 1)], fRingLeft[ringIndex(k)],
                                       fRingLeft[ringIndex(k + 1)], fRingLeft[ringIndex(k + 2)]);
            if (stereo)
                oRight[produced] = lagrange(x, fRingRight[ringIndex(k - 1)], fRingRight[ringIndex(k)],
                                            fRingRight[ringIndex(k + 1)], fRingRight[ringIndex(k + 2)]);
        }
    }
    for (int32_t i = produced; i < iCount; ++i)
    {
        oLeft[i] = 0.0f;
        if (stereo)
            oRight[i] = 0.0f;
    }
    fOutputPos += produced;
    // The wrap is tested once per call, so a loop restarts at the beginning of the next read, not
    // inside this one.
    if (fLooping && fOutputPos >= fLength)
        rewind();
    return produced;
}
