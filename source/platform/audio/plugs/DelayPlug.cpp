/*
 * Delays one or two channels by writing each block into a ring and reading it back a whole number
 * of samples earlier. Parameter changes and Prepare turn milliseconds into a target delay and size
 * the ring for the longest delay plus one full block. Process moves the current delay towards that
 * target, writes the input first and reads second. Prepare has to come first with the largest
 * block Process will get, since the ring is sized for no more than that.
 */
#include "DelayPlug.h"

#include "platform/audio/AudioBatch.h"
#include "platform/common/MathConstants.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
    constexpr float kMaxMilliseconds = 10000.0f;

    int powerOfTwoAtLeast(int iValue)
    {
        // 5 gives 8 and 8 stays 8. An input of 0 would give 1, so allocate handles the empty line
        // itself.
        int size = 1;
        while (size < iValue)
            size <<= 1;
        return size;
    }
}

cAEDelay::cAEDelay(int iLength) { allocate(iLength); }

cAEDelay::~cAEDelay() { release(); }

void cAEDelay::allocate(int iLength)
{
    fLength = std::max(0, iLength);
    fSize = fLength == 0 ? 0 : powerOfTwoAtLeast(fLength);
    if (fSize > 0)
    {
        fStorage = static_cast<float*>(Block::allocAlignedStorage(sizeof(float) * static_cast<size_t>(fSize)));
        std::memset(fStorage, 0, sizeof(float) * static_cast<size_t>(fSize));
    }
    // Zeroed storage counts as silence over its whole length, so there is nothing to read back
    // until a block is written.
    fSilentRun = fLength;
    fWriteIndex = 0;
}

void cAEDelay::release()
{
    // The free call takes the address of a void pointer, which a float pointer cannot supply
    // directly, hence the copy.
    void* storage = fStorage;
    Block::freeAlignedStorage(&storage);
    fStorage = nullptr;
    fSize = 0;
}

void cAEDelay::resize(int iLength)
{
    if (iLength == fLength)
        return;
    release();
    allocate(iLength);
}

void cAEDelay::clear()
{
    if (fStorage != nullptr)
        std::memset(fStorage, 0, sizeof(float) * static_cast<size_t>(fSize));
    fSilentRun = fLength;
    fWriteIndex = 0;
}

void cAEDelay::write(const float* iSamples, int iCount)
{
    if (fSize == 0)
        return;
    for (int i = 0; i < iCount; ++i)
        put(iSamples[i]);
    // Samples are not inspected: even a block of zeros ends the run, and only writeSilence extends
    // it.
    fSilentRun = 0;
}

void cAEDelay::writeSilence(int iCount)
{
    if (fSize == 0)
        return;
    for (int i = 0; i < iCount; ++i)
        put(0.0f);
    // The cap keeps the count from growing without end in a long silence. It can still satisfy the
    // test in Process, because the length covers the longest delay plus a full block.
    fSilentRun = std::min(fLength, fSilentRun + iCount);
}

void cAEDelay::read(int iDelay, int iCount, float* oSamples) const
{
    if (fSize == 0 || fSilentRun >= iDelay)
    {
        std::fill(oSamples, oSamples + iCount, 0.0f);
        return;
    }
    // The index can be negative; the mask in at() wraps it, so in a ring of 8 index -3 reads slot
    // 5.
    for (int i = 0; i < iCount; ++i)
        oSamples[i] = at(fWriteIndex - iDelay + i);
}

int cAEDelayPlug::GetParamIndex(const std::string& iName)
{
    if (iName == "time")
        return eParam_Time;
    if (iName == "maxTime")
        return eParam_MaxTime;
    if (iName == "roundTo")
        return eParam_RoundTo;
    if (iName == "legacyReset")
        return eParam_LegacyReset;
    return -1;
}

void cAEDelayPlug::GetParamRange(int, float* oMin, float* oMax)
{
    *oMin = 0.0f;
    *oMax = kMaxMilliseconds;
}

void cAEDelayPlug::SetParam(int iIndex, float iValue)
{
    switch (iIndex)
    {
    case eParam_Time: fTime = iValue; break;
    case eParam_MaxTime: fMaxTime = iValue; break;
    case eParam_RoundTo: fRoundTo = truncToInt32(iValue); break;
    case eParam_LegacyReset: fLegacyReset = iValue >= 0.5f; break;
    default: break;
    }
    updateDelay();
}

int cAEDelayPlug::delaySamples(float iMilliseconds) const
{
    // Times outside the parameter range (negative ones would divide by zero in the rounding, huge
    // ones would size the ring without bound) are held to it. Rounding uses the sample rate for
    // every time, so a long delay rounded to a block multiple stays as long as it was asked.
    float ms = std::isnan(iMilliseconds) ? 0.0f : std::min(std::max(iMilliseconds, 0.0f), kMaxMilliseconds);
    const float t = ms * 0.001f;
    // Adding one half before the truncation rounds to the nearest sample.
    const int k = truncToInt32(t * fSampleRate + 0.5f);
    const int r = std::max(0, fRoundTo);
    if (r == 0 || t == 0.0f)
        return k;
    // Rounds up to a multiple of r: 100 ms at 44100 Hz is 4410 samples, and with r = 64 n is 4473,
    // less the remainder 57, giving 4416.
    const int n = r - 1 + k;
    return n - n % r;
}

void cAEDelayPlug::updateDelay()
{
    // The time is limited by the maximum time, so the target cannot exceed the longest delay that
    // sizes the line below.
    fTargetDelay = static_cast<float>(delaySamples(std::min(fTime, fMaxTime)));
    const int longest = delaySamples(fMaxTime);
    const int needed = (longest + fMaxFrames) * (fStereo ? 2 : 1);
    if (needed != fLine.getLength())
        fLine.resize(needed);
}

void cAEDelayPlug::Prepare(float iSampleRate, int iMaxFrames, bool iStereo)
{
    fSampleRate = iSampleRate;
    fMaxFrames = iMaxFrames;
    fStereo = iStereo;
    // One-pole step for a whole call of iMaxFrames frames: 64 frames at 44100 Hz give about 0.045.
    // Shorter calls take the same step and so glide faster in time.
    fGlide = 1.0f - std::exp(-QVR::Math::kTwoPiF * static_cast<float>(iMaxFrames) * 5.0f / iSampleRate);
    updateDelay();
    fCurrentDelay = fTargetDelay;
    // updateDelay leaves the line alone when its length is unchanged, so old audio has to be
    // removed here.
    fLine.clear();
}

void cAEDelayPlug::Reset()
{
    // With the legacy setting the glide carries on from where it was; otherwise the next block
    // starts at the target.
    if (!fLegacyReset)
        fCurrentDelay = fTargetDelay;
    fLine.clear();
}

void cAEDelayPlug::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    const int n = iNumFrames;
    if (n <= 0 || fLine.getSize() == 0)
        return;
    const bool stereo = fStereo;
    const int channels = stereo ? 2 : 1;

    const float old = fCurrentDelay;
    // Adding and subtracting 0.0001 turns a tiny difference into exactly zero, which keeps
    // denormal numbers out of the glide.
    fCurrentDelay = old + (((fTargetDelay - old) + 0.0001f) - 0.0001f) * fGlide;
    // Float steps stall a few ulps short of the target; from below that would read one sample
    // early for good, so the last tenth of a sample is taken at once.
    if (std::fabs(fTargetDelay - fCurrentDelay) < 0.1f)
        fCurrentDelay = fTargetDelay;
    const int oi = static_cast<int>(old);
    const int ci = static_cast<int>(fCurrentDelay);

    // For a silent block zeros are stored without looking at the buffers, so their contents do not
    // matter.
    if (*ioSilent)
        fLine.writeSilence(n * channels);
    else
    {
        for (int i = 0; i < n; ++i)
        {
            fLine.put(ioLeft[i]);
            if (stereo)
                fLine.put(ioRight[i]);
        }
        // put() does not touch the silent run, so it is ended here once for the block.
        fLine.markWritten();
    }
    // The line has been fed and the glide moved by now, so the history is current when bypass
    // ends.
    if (iBypass)
        return;

    // The oldest sample needed lies the longer delay plus n frames back. In stereo, a delay of 100
    // and 64 frames need a run of 328 samples.
    if (fLine.getSilentRun() >= (std::max(oi, ci) + n) * channels)
    {
        if (*ioSilent)
            return;
        std::fill(ioLeft, ioLeft + n, 0.0f);
        if (stereo)
            std::fill(ioRight, ioRight + n, 0.0f);
        *ioSilent = true;
        return;
    }

    const int w = fLine.getWriteIndex();
    // A settled delay of 0 needs no read, as the input already in the buffers is the output.
    if (oi != ci || ci != 0)
    {
        const bool gliding = oi != ci;
        const float span = fCurrentDelay - old;
        for (int i = 0; i < n; ++i)
        {
            // From 100 to 104 over 64 frames, frame 32 reads with a delay of 102. Positions are
            // cut to whole samples, so a growing delay repeats samples and a shrinking one skips
            // them.
            const int d = gliding ? static_cast<int>(span * static_cast<float>(i) / static_cast<float>(n) + old) : ci;
            if (stereo)
            {
                // The block just written starts n frames before w, so frame i goes back from there
                // by d. Stereo writes come in pairs, which keeps left samples at even slots and
                // right ones after them.
                const int index = w + 2 * (i - d - n);
                ioLeft[i] = fLine.at(index);
                ioRight[i] = fLine.at(index + 1);
            }
            else
                ioLeft[i] = fLine.at(w + i - d - n);
        }
    }
    *ioSilent = false;
}
