#pragma once
// Paces the refills of the voices' sample windows. A window holds up to a ring of frames ahead;
// voices started together would empty their windows in the same batches and refill them all at
// once, copying megabytes in one batch and nothing in the others. A window that holds nothing yet
// (a voice that starts) gets one batch of frames just before its voice reads. Before each batch the
// pacer gives every window that would run out during the batch the frames of two batches (a short
// read), and tops windows up to a full ring within a budget of a little more than the frames all
// streams read in a batch, those nearest to running out first (those that run out in the next batch
// only as far as its budget would not reach them). The windows hold the same frames either way;
// only the batch in which they are copied changes. A read that still finds its window short (a rate
// that rose) refills it as before. The pacer looks at a voice's windows where their fields are at
// hand anyway, when the voice starts and when it has read a batch, and keeps those near their end
// for the next batch.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Block
{
    class cAEVoice;
    class cAEVoiceStream;

    class cAEVoiceWindowPacer
    {
    public:
        // Frames beyond the position's move that a batch reads: the tap before the first frame and
        // the two after the last, and one for the fraction.
        static constexpr int32_t kMarginFrames = 4;
        // A window is topped up early only when it holds less than this many batches.
        static constexpr int32_t kLeadBatches = 2;
        // A short read gives a window this many batches.
        static constexpr int32_t kShortBatches = 2;

        explicit cAEVoiceWindowPacer(size_t iStreams);

        // A voice that started or read its batch: its windows near their end are kept for pace.
        void look(cAEVoice& ioVoice);
        // A voice about to read its batch: its windows that hold nothing yet get that batch.
        void beforeRead(cAEVoice& ioVoice);
        // Before a batch: the windows kept since the last one.
        void pace();
        // Forgets what it kept (the voices were reset).
        void clear();

    private:
        struct cEntry
        {
            cAEVoiceStream* fStream;
            // Whole batches the window still holds (below kLeadBatches); 0: it runs out in this one.
            int32_t fBatchesLeft;
            // Frames a batch reads.
            int32_t fNeed;
        };
        void look(cAEVoiceStream& ioStream);
        // Whole batches of iNeed frames in iAhead, up to kLeadBatches.
        static int32_t batchesLeft(int32_t iAhead, int32_t iNeed);
        // The frames a short read gives a window that runs out.
        static int32_t shortFrames(const cAEVoiceStream& iStream, int32_t iNeed);

        std::vector<cEntry> fEntries;
        int64_t fFramesPerBatch = 0;
    };

    // Pacing on (the default) or off, where every window refills only when a read finds it short.
    void paceVoiceWindows(bool iOn);
    bool voiceWindowsPaced();
}
