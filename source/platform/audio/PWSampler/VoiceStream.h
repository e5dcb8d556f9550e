#pragma once
// The reading state of one sample channel of a drum sampler voice: a position in supplier frames
// with a fraction in 1/256 of a frame, and a window of up to 1024 frames of the supplier held in
// two rings. While a supplier is held the stream holds one use of it.

#include "platform/audio/dsp/SampleDataSupplier.h"

#include <algorithm>
#include <cstdint>

namespace Block
{
    class cAEVoiceStream
    {
    public:
        static constexpr int32_t kRingFrames = 1024;
        // A playing stream keeps this many frames ahead of its window requested.
        static constexpr int32_t kLookAheadFrames = 32768;
        static constexpr float kMaxStep = 16.0f;

        cAEVoiceStream() = default;
        ~cAEVoiceStream() { drop(); }
        cAEVoiceStream(const cAEVoiceStream&) = delete;
        cAEVoiceStream& operator=(const cAEVoiceStream&) = delete;

        // Frame iOffset of the first batch reads supplier frame 0; the frames before it read
        // negative positions, which suppliers answer with zeros.
        void start(iAESampleDataSupplier* iSupplier, double iRate, int32_t iOffset);
        // Makes the window cover [iFirst, iFirst + iCount); iCount is at most kRingFrames, and
        // when the supplier's aligned reads move the start before iFirst the window ends with the
        // ring. Reads fill the ring.
        void refill(int32_t iFirst, int32_t iCount) { fill(iFirst, iCount, false); }
        // The same with reads that stop after the frames asked (for a supplier that reads from
        // aligned positions, at the end of the read block, counted from supplier frame 0, that
        // holds the last of them), which copies far less than filling the ring when only a few
        // frames are needed.
        void refillShort(int32_t iFirst, int32_t iCount) { fill(iFirst, iCount, true); }
        // Gives up the held supplier (its use included).
        void drop();
        // Drops the supplier; the rate scale follows the engine rate (44100 when 0); empty window.
        void reset(float iSampleRate);

        bool hasFramesLeft() const { return fSupplier != nullptr && fPosition < fSupplier->GetNumFrames(); }
        // Frames the window holds from the first one the next batch reads (the one before the
        // position) on; 0 when it does not hold that one.
        int32_t framesAhead() const
        {
            const int32_t first = fPosition - 1;
            if (first < fWindowStart || first >= fWindowStart + fWindowLength)
                return 0;
            return fWindowStart + fWindowLength - first;
        }
        // The frames a batch reads, from the position's move over the last batch (before the
        // first batch, from the rate the stream started at); at least 1.
        int32_t framesPerBatch()
        {
            if (fPosition != fPacedPosition)
                fFramesPerBatch = std::max(fPosition - fPacedPosition, 1);
            fPacedPosition = fPosition;
            return fFramesPerBatch;
        }
        // The sample value at supplier frame iIndex, which the window must hold.
        float left(int32_t iIndex) const { return fLeft[iIndex - fWindowStart]; }
        float right(int32_t iIndex) const { return fRight[iIndex - fWindowStart]; }
        // Refills when [iFirst, iLast] is not inside the window.
        void cover(int32_t iFirst, int32_t iLast)
        {
            if (iFirst < fWindowStart || fWindowStart + fWindowLength <= iLast)
                refill(iFirst, iLast - iFirst + 1);
        }

        // A batch at the usual rates reads well under this many frames.
        static constexpr int32_t kPrefetchFrames = 96;
        // Asks for the cache lines the next batch reads first: the fields and the ring frames from
        // the position on; for a window that holds nothing yet, the ring's front, which its first
        // read fills.
        void prefetchFields() const
        {
            __builtin_prefetch(&fRateScale);
            __builtin_prefetch(&fWindowLength);
        }
        // Loads the ring lines that hold the window's first iFrames frames, both rings: a refill
        // that writes them then finds them, and their pages' translations, at hand.
        void touchFront(int32_t iFrames) const
        {
            const int32_t end = std::min(iFrames, kRingFrames);
            for (int32_t frame = 0; frame < end; frame += 16)
                asm volatile("" ::"x"(fLeft[frame]), "x"(fRight[frame]));
            if (end > 0)
                asm volatile("" ::"x"(fLeft[end - 1]), "x"(fRight[end - 1]));
        }
        void prefetch() const
        {
            __builtin_prefetch(&fPosition);
            const int32_t first = fPosition - fWindowStart - 1;
            if (fSupplier == nullptr)
                return;
            if (framesAhead() == 0)
            {
                touchFront(kPrefetchFrames);
                return;
            }
            if (first < 0 || first >= kRingFrames)
                return;
            const int32_t end = first + kPrefetchFrames < kRingFrames ? first + kPrefetchFrames : kRingFrames;
            // A real load from each ring first: a prefetch into a page missing from the TLB may be
            // dropped, and with many voices the rings span more pages than the TLB holds. The load
            // brings the page's translation in, so the prefetches below reach memory.
            asm volatile("" ::"x"(fLeft[first]), "x"(fRight[first]));
            for (int32_t frame = first; frame < end; frame += 16)
            {
                __builtin_prefetch(fLeft + frame);
                __builtin_prefetch(fRight + frame);
            }
        }

        // Frames a batch at the usual rates reads; a read of a few frames asks for whole blocks of
        // this size (compressed suppliers decode whole blocks).
        static constexpr int32_t kReadBlockFrames = 64;

        float fRateScale = 1.0f / 44100.0f;
        int32_t fPosition = 0;
        float fFraction = 0.0f;
        iAESampleDataSupplier* fSupplier = nullptr;
        int32_t fWindowStart = 0;
        int32_t fWindowLength = 0;
        // What framesPerBatch knows: the position it last saw and the frames per batch then.
        int32_t fPacedPosition = 0;
        int32_t fFramesPerBatch = 1;
        alignas(16) float fLeft[kRingFrames] = {};
        alignas(16) float fRight[kRingFrames] = {};

    private:
        void fill(int32_t iFirst, int32_t iCount, bool iShort);
    };
}
