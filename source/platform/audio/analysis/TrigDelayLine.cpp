/*
 * Runs a ring of batch buffers as a delay: each exchange puts the caller's batch in at the write
 * position and hands back what stood there, so setCapacity has to make the elements first.
 */
#include "TrigDelayLine.h"

#include <algorithm>

void cAudioBatchLine::setCapacity(int32_t iCapacity, int32_t iChannels)
{
    fElements.clear();
    const int32_t capacity = std::max(iCapacity, 1);
    for (int32_t i = 0; i < capacity; ++i)
    {
        auto element = std::make_unique<Block::cAudioBatchBuffer>(iChannels);
        element->clear();
        element->fGain = 0.0f;
        fElements.push_back(std::move(element));
    }
    fScratch.setNumChannels(iChannels);
    fDelay = capacity;
    fPosition = 0;
}

void cAudioBatchLine::setDelay(int32_t iDelay)
{
    fDelay = std::min(std::max(iDelay, 1), getCapacity());
    fPosition = 0;
}

void cAudioBatchLine::exchange(Block::cAudioBatchBuffer& ioBatch, int32_t iStamp)
{
    if (fElements.empty())
        return;
    Block::cAudioBatchBuffer& element = *fElements[static_cast<size_t>(fPosition)];
    element.fStamp = iStamp;
    if (!element.exchangeStorage(ioBatch))
    {
        // Another channel count or a windowed batch: the same exchange by copying.
        fScratch.copyFrom(element);
        element.copyFrom(ioBatch);
        ioBatch.copyFrom(fScratch);
    }
    // Wraps at the delay, not the capacity: with delay 3 the position runs 0, 1, 2, 0 and later
    // elements rest.
    if (++fPosition >= fDelay)
        fPosition = 0;
}
