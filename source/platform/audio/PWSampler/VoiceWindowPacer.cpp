#include "VoiceWindowPacer.h"

#include "VoicePool.h"
#include "VoiceStream.h"

#include <atomic>

namespace Block
{
    namespace
    {
        std::atomic<bool> sPaced{true};
    }

    void paceVoiceWindows(bool iOn) { sPaced.store(iOn); }
    bool voiceWindowsPaced() { return sPaced.load(std::memory_order_relaxed); }

    cAEVoiceWindowPacer::cAEVoiceWindowPacer(size_t iStreams) { fEntries.reserve(iStreams); }

    int32_t cAEVoiceWindowPacer::batchesLeft(int32_t iAhead, int32_t iNeed)
    {
        // Counted only as far as the lead: a division per window and batch would cost more.
        int32_t left = 0;
        for (int32_t frames = iNeed; left < kLeadBatches && iAhead >= frames; frames += iNeed)
            ++left;
        return left;
    }

    int32_t cAEVoiceWindowPacer::shortFrames(const cAEVoiceStream& iStream, int32_t iNeed)
    {
        // A window that holds nothing (its voice started again since it was kept) gets one batch,
        // as beforeRead gives a voice that starts.
        return iStream.framesAhead() == 0 ? iNeed : kShortBatches * iNeed;
    }

    void cAEVoiceWindowPacer::look(cAEVoiceStream& ioStream)
    {
        if (ioStream.fSupplier == nullptr)
            return;
        const int32_t need = ioStream.framesPerBatch() + kMarginFrames;
        fFramesPerBatch += need;
        const int32_t ahead = ioStream.framesAhead();
        const int32_t left = batchesLeft(ahead, need);
        // Only windows near their end ask the supplier whether frames are left. The list never
        // grows on the audio thread: a window it has no room for refills when a read finds it
        // short. A window that holds nothing yet (a voice that starts) is left to beforeRead.
        if (ahead == 0 || left >= kLeadBatches || fEntries.size() == fEntries.capacity() ||
            !ioStream.hasFramesLeft())
            return;
        fEntries.push_back({&ioStream, left, need});
    }

    void cAEVoiceWindowPacer::look(cAEVoice& ioVoice)
    {
        if (!voiceWindowsPaced())
            return;
        look(ioVoice.fMono.fStream);
        for (cAEVoiceQuadUnit& quad : ioVoice.fQuads)
        {
            look(quad.fStream1);
            look(quad.fStream2);
        }
    }

    void cAEVoiceWindowPacer::beforeRead(cAEVoice& ioVoice)
    {
        if (!voiceWindowsPaced())
            return;
        // One batch: voices started together then copy no more than they read in the batch that
        // starts them, each just before its read, so the copies overlap the signal chains of the
        // voices before it instead of all waiting in front of the first.
        auto give = [](cAEVoiceStream& ioStream) {
            if (ioStream.framesAhead() == 0 && ioStream.hasFramesLeft())
                ioStream.refillShort(ioStream.fPosition - 1, ioStream.framesPerBatch() + kMarginFrames);
        };
        give(ioVoice.fMono.fStream);
        for (cAEVoiceQuadUnit& quad : ioVoice.fQuads)
        {
            give(quad.fStream1);
            give(quad.fStream2);
        }
    }

    void cAEVoiceWindowPacer::clear()
    {
        fEntries.clear();
        fFramesPerBatch = 0;
    }

    void cAEVoiceWindowPacer::pace()
    {
        // What a top-up copies: a ring, kept frames and read ones.
        constexpr int64_t kTopUp = cAEVoiceStream::kRingFrames;
        // A little more than the frames read keeps up with the reads and the frames top-ups move
        // to the rings' fronts, and works off a backlog (voices started together) over a few
        // batches; more would top windows up early, in step again.
        const int64_t fullBudget = fFramesPerBatch + fFramesPerBatch / 4 + kTopUp;
        int64_t budget = fullBudget;
        // Windows that run out in the next batch are topped up now only as far as the next
        // batch's budget would not reach them all: topped up later, they move fewer frames.
        int64_t early = -fullBudget;
        for (const cEntry& entry : fEntries)
            if (entry.fBatchesLeft == 1)
                early += kTopUp;
        // The windows that run out in this batch get their frames in any case; what that costs
        // comes out of the budget first. Their refills write the fronts of rings that have
        // mostly left the cache (voices started together: all of them at once): loaded here in
        // one tight loop, those misses overlap, where inside the copies they would come one
        // after another.
        for (const cEntry& entry : fEntries)
            if (entry.fBatchesLeft == 0)
            {
                const int32_t frames = shortFrames(*entry.fStream, entry.fNeed);
                budget -= frames;
                entry.fStream->touchFront(entry.fStream->framesAhead() + frames);
            }
        for (int32_t left = 0; left < kLeadBatches; ++left)
            for (const cEntry& entry : fEntries)
            {
                if (entry.fBatchesLeft != left)
                    continue;
                cAEVoiceStream& stream = *entry.fStream;
                // A voice started twice, or reset, since it was kept.
                if (stream.fSupplier == nullptr || batchesLeft(stream.framesAhead(), entry.fNeed) != left)
                    continue;
                const int32_t first = stream.fPosition - 1;
                const int32_t frames = shortFrames(stream, entry.fNeed);
                if (budget >= kTopUp && (left == 0 || early > 0))
                {
                    stream.refill(first, cAEVoiceStream::kRingFrames);
                    budget -= kTopUp - (left == 0 ? frames : 0);
                    if (left == 1)
                        early -= kTopUp;
                }
                else if (left == 0)
                    stream.refillShort(first, frames);
            }
        clear();
    }
}
