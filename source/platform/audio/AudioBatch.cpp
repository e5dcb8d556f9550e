/*
 * Provides aligned storage, float copy and add loops, and a batch of 64-frame channels that
 * carries a gain beside its samples. One allocation holds all samples followed by the table of
 * channel pointers, and it is replaced only when more channels are needed than it has room for.
 * Copying and mixing pass the gain along or apply it to the samples, so samples mean nothing
 * without the gain. Silent batches take shortcuts that leave samples untouched.
 */
#include "AudioBatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Block
{
    namespace
    {
        constexpr size_t kChannelBytes = kBatchFrames * sizeof(float);
        // 64 samples and one channel pointer per channel.
        constexpr size_t kBytesPerChannel = kChannelBytes + sizeof(float*);
        // 64 floats of 4 bytes plus one 8-byte pointer make 264, so this also fixes the build to
        // 64-bit pointers.
        static_assert(kBytesPerChannel == 264, "a channel takes 264 bytes of batch storage");
    }

    void* allocAlignedStorage(size_t iBytes)
    {
        if (iBytes == 0)
            return nullptr;
        // aligned_alloc wants a size that is a multiple of the alignment, so the 264 bytes of one
        // channel become 272.
        const size_t rounded = (iBytes + 15) & ~size_t(15);
        void* memory = std::aligned_alloc(16, rounded);
        if (memory == nullptr)
            throw std::bad_alloc();
        return memory;
    }

    // The holder keeps its old value after the free, so a caller that goes on using it must store
    // a new pointer, as setNumChannels does.
    void freeAlignedStorage(void** ioHolder)
    {
        if (ioHolder != nullptr && *ioHolder != nullptr)
            std::free(*ioHolder);
    }

    // The ranges must not overlap, since full blocks of 16 go through memcpy; the last loop copies
    // what remains, such as 4 floats of 20.
    float* copyFloats(int iCount, float* oDst, const float* iSrc)
    {
        int k = 0;
        for (; k + 16 <= iCount; k += 16)
            std::memcpy(oDst + k, iSrc + k, 16 * sizeof(float));
        for (; k < iCount; ++k)
            oDst[k] = iSrc[k];
        return oDst;
    }

    // oDst may be the same buffer as iA or iB, as each element is read before it is written;
    // mixFrom relies on this to add in place.
    float* addBuffers(int iCount, float* oDst, const float* iA, const float* iB)
    {
        int k = 0;
        for (; k + 16 <= iCount; k += 16)
            for (int j = 0; j < 16; ++j)
                oDst[k + j] = iA[k + j] + iB[k + j];
        for (; k + 4 <= iCount; k += 4)
            for (int j = 0; j < 4; ++j)
                oDst[k + j] = iA[k + j] + iB[k + j];
        for (; k < iCount; ++k)
            oDst[k] = iA[k] + iB[k];
        return oDst;
    }

    float* addFloats(int iCount, float* oDst, const float* iA, const float* iB)
    {
        return addBuffers(iCount, oDst, iA, iB);
    }

    cAudioBatchBuffer::~cAudioBatchBuffer() { freeAlignedStorage(&fStorage); }

    void cAudioBatchBuffer::setNumChannels(int iChannels)
    {
        const int channels = std::max(iChannels, 0);
        // Storage only grows. With capacity 8, going from 2 channels to 4 allocates nothing, and
        // channels 2 and 3 show whatever samples they held before.
        if (fCapacity < channels)
        {
            // Allocated before the old block is freed, so a bad_alloc leaves the batch as it was.
            // The old samples are not carried over: all channels start at zero.
            void* storage = allocAlignedStorage(static_cast<size_t>(channels) * kBytesPerChannel);
            std::memset(storage, 0, static_cast<size_t>(channels) * kChannelBytes);
            freeAlignedStorage(&fStorage);
            fStorage = storage;
            auto* bytes = static_cast<unsigned char*>(fStorage);
            // The table starts right behind the samples, at byte 512 for two channels;
            // exchangeStorage recognises an own table by this place.
            fChannels = reinterpret_cast<float**>(bytes + static_cast<size_t>(channels) * kChannelBytes);
            for (int c = 0; c < channels; ++c)
                fChannels[c] = reinterpret_cast<float*>(bytes + static_cast<size_t>(c) * kChannelBytes);
            fCapacity = channels;
        }
        fNumChannels = channels;
    }

    void cAudioBatchBuffer::clear()
    {
        for (int c = 0; c < fNumChannels; ++c)
            std::memset(fChannels[c], 0, kChannelBytes);
    }

    void cAudioBatchBuffer::copyFrom(const cAudioBatchBuffer& iSrc)
    {
        fFlag = iSrc.fFlag;
        if (iSrc.isSilent())
        {
            // Only the gain is zeroed and the old samples stay, which saves the copy; readers must
            // therefore heed the gain.
            fGain = 0.0f;
            return;
        }
        const int common = std::min(fNumChannels, iSrc.fNumChannels);
        for (int c = 0; c < common; ++c)
            if (fChannels[c] != iSrc.fChannels[c])
                copyFloats(kBatchFrames, fChannels[c], iSrc.fChannels[c]);
        for (int c = common; c < fNumChannels; ++c)
            std::memset(fChannels[c], 0, kChannelBytes);
        fGain = iSrc.fGain;
    }

    // Swaps the contents without copying a sample; the pointers in each table stay valid because
    // table and samples move together. False means nothing was changed, so the caller can still
    // copy. fFlag is not swapped.
    bool cAudioBatchBuffer::exchangeStorage(cAudioBatchBuffer& ioOther)
    {
        // True only when the table is the one inside the batch's own storage and all of its
        // channels are in use.
        const auto ownsTable = [](const cAudioBatchBuffer& iBatch) {
            if (iBatch.fStorage == nullptr || iBatch.fWindowed || iBatch.fNumChannels != iBatch.fCapacity)
                return false;
            auto* bytes = static_cast<unsigned char*>(iBatch.fStorage);
            return iBatch.fChannels ==
                   reinterpret_cast<float**>(bytes + static_cast<size_t>(iBatch.fCapacity) * kChannelBytes);
        };
        if (&ioOther == this || fNumChannels != ioOther.fNumChannels || fCapacity != ioOther.fCapacity ||
            !ownsTable(*this) || !ownsTable(ioOther))
            return false;
        std::swap(fStorage, ioOther.fStorage);
        std::swap(fChannels, ioOther.fChannels);
        std::swap(fCapacity, ioOther.fCapacity);
        std::swap(fGain, ioOther.fGain);
        return true;
    }

    void cAudioBatchBuffer::mixFrom(const cAudioBatchBuffer& iSrc)
    {
        if (iSrc.isSilent())
            return;
        if (isSilent())
        {
            copyFrom(iSrc);
            return;
        }
        // Reached only when both batches sound: the flag then survives only if both have it, while
        // the copy above takes the source's flag.
        fFlag = fFlag && iSrc.fFlag;
        const int common = std::min(fNumChannels, iSrc.fNumChannels);
        // With equal gains the samples can be added as they are, since g * a + g * b = g * (a +
        // b), and the shared gain stays.
        if (fGain == iSrc.fGain)
        {
            for (int c = 0; c < common; ++c)
                addBuffers(kBatchFrames, fChannels[c], fChannels[c], iSrc.fChannels[c]);
            return;
        }
        for (int c = 0; c < common; ++c)
        {
            float* own = fChannels[c];
            const float* other = iSrc.fChannels[c];
            // Different gains are worked into the samples: 0.2 at gain 0.5 plus 0.3 at gain 1
            // gives 0.4, which then stands at gain 1.
            for (int k = 0; k < kBatchFrames; ++k)
                own[k] = iSrc.fGain * other[k] + fGain * own[k];
        }
        fGain = 1.0f;
    }
}
