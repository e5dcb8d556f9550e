#pragma once
// The tail of a block whose state still sounds after its input fell silent (echoes in a delay line,
// samples in a frame FIFO): silent batches are rendered as zeros with gain 1 until the tail has run
// out, so what the block holds comes out; a batch with sound arms the tail again.

#include "platform/audio/AudioBatch.h"

#include <algorithm>
#include <cstdint>

namespace Block
{
    class cSilenceTail
    {
    public:
        // Called before a batch is rendered. At the first silent batch after sound iLength() gives
        // the tail in samples; each silent batch then counts a batch off it. False once it is spent:
        // the batch stays silent and the block renders nothing. Otherwise a silent batch is zeroed
        // with gain 1 and rendered like any other.
        template <typename tLength>
        bool keepsSounding(cAudioBatchBuffer& ioBatch, tLength&& iLength)
        {
            if (!ioBatch.isSilent())
            {
                fCounter = -1;
                return true;
            }
            if (fCounter < 0)
                fCounter = std::max<int32_t>(0, iLength());
            if (fCounter == 0)
                return false;
            fCounter = std::max(fCounter - kBatchFrames, 0);
            ioBatch.clear();
            ioBatch.fGain = 1.0f;
            return true;
        }
        // The next silent batch takes the length afresh.
        void restart() { fCounter = -1; }
        // Samples of tail left; -1 while the input sounds.
        int32_t getCounter() const { return fCounter; }

    private:
        int32_t fCounter = -1;
    };
}
