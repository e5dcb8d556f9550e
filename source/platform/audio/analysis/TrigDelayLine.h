#pragma once
// The delay lines of the transient-trigger block. Entry k (1..delay) of a line is the element
// written k writes ago; entry 0 is the element at the write position, the oldest, which is also
// entry delay. The block reads and edits entries while they wait.

#include "platform/audio/AudioBatch.h"
#include "platform/audio/dsp/FixedDelayLine.h"

#include <memory>
#include <vector>

template <typename T>
class cTrigDelayLine : public cFixedDelayLineBase<T>
{
public:
    T& entry(int32_t iK)
    {
        const int32_t delay = this->fDelay;
        const int32_t position = static_cast<int32_t>(this->fPosition - this->fBuffer);
        return this->fBuffer[((position - iK) % delay + delay) % delay];
    }
};

// A line of audio batches whose elements keep their own storage: a batch goes in by exchanging
// storage with the caller's buffer, which then holds the batch written delay writes ago.
class cAudioBatchLine
{
public:
    // Destroys the old elements and makes iCapacity new ones with the channel count, zeroed and
    // silent; the delay is then the capacity.
    void setCapacity(int32_t iCapacity, int32_t iChannels);
    // Clamped to 1..capacity; the write position returns to the first element; samples stay.
    void setDelay(int32_t iDelay);
    // Stamps the element at the write position, exchanges it with ioBatch and moves on.
    void exchange(Block::cAudioBatchBuffer& ioBatch, int32_t iStamp);

    int32_t getCapacity() const { return static_cast<int32_t>(fElements.size()); }
    int32_t getDelay() const { return fDelay; }

private:
    std::vector<std::unique_ptr<Block::cAudioBatchBuffer>> fElements;
    Block::cAudioBatchBuffer fScratch;  // for a batch whose storage cannot be exchanged
    int32_t fDelay = 1;
    int32_t fPosition = 0;
};
