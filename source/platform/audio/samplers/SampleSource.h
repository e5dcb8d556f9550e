#pragma once
// Sample audio that the GUI side publishes to the sampling blocks through the Model.
//
// "<prefix>SampleSourcePtr" is a string of 8-byte entries, two per channel: the token of a live
// cSampleSourceBuffer and the index of one of its channels. Scripts can write any bytes there, so
// the entries are never addresses: a reader resolves each token through the live-object registry
// and holds the buffer while it plays from it. A list naming no live buffer (or a channel it does
// not have) is ignored with a log line and plays as silence.
//
// "<prefix>SampleSourcePtrCount" is the acknowledgement: every reader adds 1 when it takes over a
// new list, and the publisher waits for that before it publishes again.

#include "platform/common/LiveObjectRegistry.h"
#include "platform/common/Model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Block
{
    // Planar 32-bit float channels of equal length; never changed once published.
    class cSampleSourceBuffer
    {
    public:
        // Registered with the live-object registry for as long as it lives.
        static std::shared_ptr<cSampleSourceBuffer> create(std::vector<std::vector<float>> iChannels);

        int32_t getNumChannels() const { return static_cast<int32_t>(fChannels.size()); }
        int32_t getNumFrames() const { return fChannels.empty() ? 0 : static_cast<int32_t>(fChannels[0].size()); }
        const float* getChannel(int32_t iChannel) const { return fChannels[static_cast<size_t>(iChannel)].data(); }
        uint64_t getToken() const { return fToken.get(); }

    private:
        std::vector<std::vector<float>> fChannels;
        LiveObjects::cToken fToken;
    };

    // The list bytes that name every channel of the buffer in order (empty for none).
    std::string makeSampleSourceList(const std::shared_ptr<cSampleSourceBuffer>& iBuffer);
    // Writes the list of the buffer into the string object iId.
    void publishSampleSource(const Model::tStore& iStore, int iId, const std::shared_ptr<cSampleSourceBuffer>& iBuffer);

    // The reader side: keeps the list in use and the buffers it names. One owner (the render
    // thread); reading an unchanged list allocates nothing once room for 4 entries was reserved.
    class cSampleSourceReader
    {
    public:
        // Finds or creates "<prefix>SampleSourcePtr" (empty) and "<prefix>SampleSourcePtrCount" (0).
        void bind(const Model::tStore& iStore, const std::string& iPrefix, const std::string& iOwnerName);
        void reserve(size_t iEntries);

        // Reads the list, re-reading until its length is stable. True when it differs from the list
        // in use, which it then replaces (resolved, or empty when it names nothing live).
        bool refresh();
        // Adds 1 to the acknowledgement counter.
        void acknowledge();

        bool isEmpty() const { return fFrames <= 0; }
        int32_t getNumChannels() const { return static_cast<int32_t>(fData.size()); }
        int32_t getNumFrames() const { return fFrames; }
        // Channel iChannel, or channel 0 beyond the channels there are; null when empty.
        const float* getChannel(int32_t iChannel) const;
        size_t getNumEntries() const { return fCurrent.size(); }
        int getListId() const { return fListId; }
        int getCountId() const { return fCountId; }

    private:
        void resolve();

        Model::tStore fStore;
        std::string fOwnerName;
        int fListId = -1;
        int fCountId = -1;
        std::vector<uint64_t> fCurrent;
        std::vector<uint64_t> fIncoming;
        std::vector<std::shared_ptr<cSampleSourceBuffer>> fBuffers;
        std::vector<const float*> fData;
        int32_t fFrames = 0;
    };
}
