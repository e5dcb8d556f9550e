#pragma once
// The two records a batch of the block graph travels in: 64 frames of multichannel audio with a
// gain (0 = silent, the samples then carry nothing), and the MIDI events of one batch. Also the
// float helpers and the 16-byte aligned storage that blocks use for batch-sized buffers.

#include "platform/common/MidiEvent.h"

#include <cstddef>
#include <cstdint>

namespace Block
{
    constexpr int kBatchFrames = 64;

    // Aligned to 16 bytes, the size rounded up to a multiple of 16; null for 0 bytes. Throws
    // std::bad_alloc when the memory is not there. Free with freeAlignedStorage or free().
    void* allocAlignedStorage(size_t iBytes);
    // Frees what the holder points to when it is not null; the holder is left as it is.
    void freeAlignedStorage(void** ioHolder);

    // Count first; the result is dst.
    float* copyFloats(int iCount, float* oDst, const float* iSrc);
    float* addBuffers(int iCount, float* oDst, const float* iA, const float* iB);
    float* addFloats(int iCount, float* oDst, const float* iA, const float* iB);

    class cAudioBatchBuffer
    {
    public:
        cAudioBatchBuffer() = default;
        explicit cAudioBatchBuffer(int iChannels) { setNumChannels(iChannels); }
        ~cAudioBatchBuffer();
        cAudioBatchBuffer(const cAudioBatchBuffer&) = delete;
        cAudioBatchBuffer& operator=(const cAudioBatchBuffer&) = delete;

        // Grows the storage when needed (samples are not cleared, a grown buffer's are zero).
        void setNumChannels(int iChannels);
        // Zeroes the samples of the channels in use; the gain is kept.
        void clear();
        void copyFrom(const cAudioBatchBuffer& iSrc);
        void mixFrom(const cAudioBatchBuffer& iSrc);
        bool isSilent() const { return fGain == 0.0f; }
        // Hands this batch's sample storage, channel table, capacity and gain to ioOther and takes
        // its own, when both show all their channels, own their tables, are not windows and have the
        // same channel count and capacity; false (nothing changed) otherwise, and the caller copies.
        bool exchangeStorage(cAudioBatchBuffer& ioOther);

        // The channel table is public so that routing blocks can show a window of the channels
        // (move fChannels, narrow fNumChannels) and restore it afterwards.
        void* fStorage = nullptr;
        float** fChannels = nullptr;
        int32_t fNumChannels = 0;
        int32_t fCapacity = 0;
        float fGain = 0.0f;
        int32_t fStamp = -1;
        bool fFlag = false;
        // Set while a cChannelWindow shows part of the batch: its storage must then stay where it is.
        bool fWindowed = false;
    };

    // Shows a window of a batch's channels while it lives and restores the full view.
    class cChannelWindow
    {
    public:
        cChannelWindow(cAudioBatchBuffer& ioBatch, int iFirst, int iCount)
            : fBatch(ioBatch), fChannels(ioBatch.fChannels), fNumChannels(ioBatch.fNumChannels),
              fWindowed(ioBatch.fWindowed)
        {
            fBatch.fChannels = fChannels + iFirst;
            fBatch.fNumChannels = iCount;
            fBatch.fWindowed = true;
        }
        ~cChannelWindow()
        {
            fBatch.fChannels = fChannels;
            fBatch.fNumChannels = fNumChannels;
            fBatch.fWindowed = fWindowed;
        }
        cChannelWindow(const cChannelWindow&) = delete;
        cChannelWindow& operator=(const cChannelWindow&) = delete;

    private:
        cAudioBatchBuffer& fBatch;
        float** fChannels;
        int32_t fNumChannels;
        bool fWindowed;
    };

    // The events of one batch; the batch does not own them.
    struct cMidiBatch
    {
        const PlugWrap::cMidiEvent* fEvents = nullptr;
        int32_t fCount = 0;
        int32_t fStamp = 0;
    };
}
