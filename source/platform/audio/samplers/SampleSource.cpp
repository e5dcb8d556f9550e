/*
 * Carries sample audio from a publisher to its readers as a string of tokens and channel indexes.
 * create builds a buffer with its token, publishSampleSource writes the list, and a reader's
 * refresh copies the bytes, compares them with those in use and hands a changed list to resolve.
 * bind has to come before refresh; acknowledge is a separate step, left to the reader's owner
 * after refresh returns true.
 */
#include "SampleSource.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"

#include <algorithm>
#include <cstring>

namespace Block
{
    std::shared_ptr<cSampleSourceBuffer> cSampleSourceBuffer::create(std::vector<std::vector<float>> iChannels)
    {
        const size_t frames = iChannels.empty() ? 0 : iChannels[0].size();
        // The first channel sets the length: lengths of 5, 3 and 8 all become 5, the second padded
        // with two zeros and the third cut.
        for (std::vector<float>& channel : iChannels)
            channel.resize(frames, 0.0f);
        std::shared_ptr<cSampleSourceBuffer> buffer(new cSampleSourceBuffer());
        buffer->fChannels = std::move(iChannels);
        // The token is made from the shared pointer, so the buffer must already be owned by one.
        buffer->fToken = LiveObjects::cToken(buffer);
        return buffer;
    }

    std::string makeSampleSourceList(const std::shared_ptr<cSampleSourceBuffer>& iBuffer)
    {
        std::vector<uint64_t> entries;
        if (iBuffer)
            for (int32_t channel = 0; channel < iBuffer->getNumChannels(); ++channel)
            {
                // A stereo buffer with token T gives T, 0, T, 1, which is 32 bytes.
                entries.push_back(iBuffer->getToken());
                entries.push_back(static_cast<uint64_t>(channel));
            }
        return std::string(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(uint64_t));
    }

    void publishSampleSource(const Model::tStore& iStore, int iId, const std::shared_ptr<cSampleSourceBuffer>& iBuffer)
    {
        const std::string list = makeSampleSourceList(iBuffer);
        // The length is passed along because the entries hold zero bytes, so the list cannot be
        // treated as text ended by a zero.
        iStore->setString(iId, list.data(), static_cast<int>(list.size()));
    }

    void cSampleSourceReader::bind(const Model::tStore& iStore, const std::string& iPrefix,
                                   const std::string& iOwnerName)
    {
        fStore = iStore;
        fOwnerName = iOwnerName;
        fListId = Model::findOrCreateString(iStore, iPrefix + "SampleSourcePtr", "", false);
        fCountId = Model::findOrCreateFloat(iStore, iPrefix + "SampleSourcePtrCount", 0.0f, false);
    }

    void cSampleSourceReader::reserve(size_t iEntries)
    {
        fCurrent.reserve(iEntries);
        fIncoming.reserve(iEntries);
        fBuffers.reserve(iEntries / 2);
        fData.reserve(iEntries / 2);
    }

    bool cSampleSourceReader::refresh()
    {
        if (!fStore || fListId < 0)
            return false;
        // The GUI may replace the list meanwhile: read until the length read before and after agree.
        size_t count = static_cast<size_t>(std::max(fStore->getStringLength(fListId), 0)) / sizeof(uint64_t);
        for (;;)
        {
            fIncoming.resize(count);
            const size_t again = static_cast<size_t>(std::max(fStore->getStringLength(fListId), 0)) / sizeof(uint64_t);
            if (again == count)
                break;
            count = again;
        }
        if (count > 0)
        {
            const int bytes = static_cast<int>(count * sizeof(uint64_t));
            const int got = fStore->getStringBytes(fListId, fIncoming.data(), bytes);
            // A list that shrank since the length check would leave old bytes in the tail, so they
            // are zeroed: with 32 wanted and 20 got, the last 12. A negative result zeroes them
            // all.
            if (got < bytes)
                std::memset(reinterpret_cast<uint8_t*>(fIncoming.data()) + std::max(got, 0), 0,
                            static_cast<size_t>(bytes - std::max(got, 0)));
        }
        if (fIncoming.size() == fCurrent.size() &&
            std::equal(fIncoming.begin(), fIncoming.end(), fCurrent.begin()))
            return false;
        // The new bytes are kept even if resolve rejects them, so a bad list is reported once and
        // not on every call. Swapping keeps the storage of both vectors for reuse.
        fCurrent.swap(fIncoming);
        resolve();
        return true;
    }

    void cSampleSourceReader::resolve()
    {
        fBuffers.clear();
        fData.clear();
        fFrames = 0;
        // An odd trailing entry is not part of a channel.
        const size_t channels = fCurrent.size() / 2;
        if (channels == 0)
            return;
        int32_t frames = -1;
        for (size_t channel = 0; channel < channels; ++channel)
        {
            std::shared_ptr<cSampleSourceBuffer> buffer = LiveObjects::find<cSampleSourceBuffer>(fCurrent[2 * channel]);
            const uint64_t index = fCurrent[2 * channel + 1];
            // The first channel's length is the limit: after 1000 frames, a buffer of 1200 is
            // accepted and used up to 1000, while one of 900 is refused. One bad entry drops the
            // whole list.
            if (!buffer || index >= static_cast<uint64_t>(buffer->getNumChannels()) ||
                (frames >= 0 && buffer->getNumFrames() < frames))
            {
                logPrintf(eLogLevel_Error, "%s: sample source list names no live buffer (channel %d); ignored",
                          fOwnerName.c_str(), static_cast<int>(channel));
                fBuffers.clear();
                fData.clear();
                return;
            }
            if (frames < 0)
                frames = buffer->getNumFrames();
            // The raw pointer stays valid because fBuffers holds the owner; it is taken first, as
            // the move leaves buffer null.
            fData.push_back(buffer->getChannel(static_cast<int32_t>(index)));
            fBuffers.push_back(std::move(buffer));
        }
        fFrames = frames;
        if (fFrames <= 0)
        {
            fBuffers.clear();
            fData.clear();
            fFrames = 0;
        }
    }

    void cSampleSourceReader::acknowledge()
    {
        if (fStore && fCountId >= 0)
            fStore->setFloat(fCountId, fStore->getFloat(fCountId) + 1.0f);
    }

    const float* cSampleSourceReader::getChannel(int32_t iChannel) const
    {
        if (fData.empty())
            return nullptr;
        return fData[iChannel >= 0 && static_cast<size_t>(iChannel) < fData.size() ? static_cast<size_t>(iChannel) : 0];
    }
}
