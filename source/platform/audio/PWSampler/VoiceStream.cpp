#include "VoiceStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Block
{
    void cAEVoiceStream::start(iAESampleDataSupplier* iSupplier, double iRate, int32_t iOffset)
    {
        if (iSupplier != fSupplier)
        {
            drop();
            fSupplier = iSupplier;
            if (fSupplier != nullptr)
                fSupplier->AddUse(1);
            fWindowStart = 0;
            fWindowLength = 0;
        }
        double step = 0.0;
        if (fSupplier != nullptr)
            step = iRate * static_cast<double>(fSupplier->GetSampleRate()) * static_cast<double>(fRateScale);
        const double x = -static_cast<double>(iOffset) * std::min(step, static_cast<double>(kMaxStep));
        const double whole = std::floor(x);
        fPosition = static_cast<int32_t>(whole);
        fFraction = static_cast<float>((x - whole) * 256.0);
        fPacedPosition = fPosition;
        fFramesPerBatch = static_cast<int32_t>(std::ceil(std::min(step, static_cast<double>(kMaxStep)) * 64.0)) + 1;
    }

    void cAEVoiceStream::fill(int32_t iFirst, int32_t iCount, bool iShort)
    {
        if (iFirst < fWindowStart || iFirst >= fWindowStart + fWindowLength)
            fWindowLength = 0;
        else if (iFirst > fWindowStart)
        {
            const int32_t dropped = iFirst - fWindowStart;
            const size_t kept = static_cast<size_t>(fWindowLength - dropped);
            std::memmove(fLeft, fLeft + dropped, kept * sizeof(float));
            std::memmove(fRight, fRight + dropped, kept * sizeof(float));
            fWindowLength -= dropped;
        }
        fWindowStart = iFirst;
        const int32_t asked = iFirst + std::min(iCount, kRingFrames);
        // A read from an aligned position before iFirst moves the window's start back with it: the
        // window then ends where the ring does, short of what was asked, rather than claiming
        // frames past the ring.
        auto end = [&]() { return std::min(asked, fWindowStart + kRingFrames); };
        // A short read ends with the frames asked, or for a supplier that reads from aligned
        // positions (whole blocks) at the end of the read block that holds the last of them.
        int32_t blockEnd = asked;
        if (iShort && fSupplier != nullptr && fSupplier->AlignReadPosition(asked) != asked)
            blockEnd = asked + (kReadBlockFrames - asked % kReadBlockFrames) % kReadBlockFrames;
        while (fWindowStart + fWindowLength < end())
        {
            int32_t got = 0;
            int32_t m = 0;
            int32_t h = fWindowStart + fWindowLength;
            if (fSupplier != nullptr)
            {
                h = fSupplier->AlignReadPosition(h);
                fSupplier->RequestData(kAESampleHighestPriority, h, kLookAheadFrames);
                m = std::max(h - fWindowStart, 0);
                int32_t count = kRingFrames - m;
                if (iShort)
                    count = std::min(count, blockEnd - h);
                if (m < kRingFrames)
                    got = fSupplier->ReadStereo(h, count, fLeft + m, fRight + m);
            }
            if (got <= 0 || m + got > kRingFrames)
            {
                // Nothing more to read (no supplier, or one that delivers nothing): the rest of the
                // window reads as silence rather than as stale ring contents.
                m = fWindowLength;
                std::fill(fLeft + m, fLeft + kRingFrames, 0.0f);
                std::fill(fRight + m, fRight + kRingFrames, 0.0f);
                fWindowLength = end() - fWindowStart;
                break;
            }
            if (h <= fWindowStart)
                fWindowStart = h;
            fWindowLength = h + got - fWindowStart;
        }
    }

    void cAEVoiceStream::drop()
    {
        if (fSupplier != nullptr)
            fSupplier->AddUse(-1);
        fSupplier = nullptr;
    }

    void cAEVoiceStream::reset(float iSampleRate)
    {
        drop();
        fRateScale = iSampleRate == 0.0f ? 1.0f / 44100.0f : 1.0f / iSampleRate;
        fWindowStart = 0;
        fWindowLength = 0;
        fPosition = 0;
        fFraction = 0.0f;
        fPacedPosition = 0;
        fFramesPerBatch = 1;
    }
}
