#pragma once
// One TQAC sample file: its header values and cluster index, and its clusters of compressed bytes,
// loaded on request into one buffer and decoded whole or 64-frame block by block.
//
// The file is outside input: the constructor checks every count, offset and kind of the header and
// the index against the bytes present and rejects a damaged file, so that loading and decoding
// never touch memory outside the data buffer. The reader has no lock: each cluster carries a load
// state that threads change only atomically, so a loader thread and the audio thread can share it.

#include "TQACFormat.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class iQZResourceInputStream;

class cTQACReader
{
public:
    // Cluster load states: 1 to 4 are requests of that priority (1 most urgent).
    static constexpr int32_t kClusterLoaded = 0;
    static constexpr int32_t kClusterNotRequested = 5;
    // A thread has claimed the cluster and is reading it.
    static constexpr int32_t kClusterLoading = -1;

    struct cClusterInfo
    {
        std::atomic<int32_t> fState{kClusterNotRequested};
        float fReservedValue = 0.0f;
        float fLevel = 0.0f;
        int32_t fOffset = 0;  // of the cluster's bytes in fData, and plus fDataOffset in the file
        int32_t fFirstKind = 0;
        int32_t fSecondKind = 0;
    };

    // The header and the index are read from the companion prefix stream when one is given,
    // else from the primary stream. A damaged file throws xQZFormatException "Invalid data
    // format" (a channel mode other than 1 or 2, and a negative cluster offset, a plain
    // std::exception); the reason and the file are logged.
    cTQACReader(std::shared_ptr<iQZResourceInputStream> iPrimary, std::shared_ptr<iQZResourceInputStream> iSecondary);
    ~cTQACReader();
    cTQACReader(const cTQACReader&) = delete;
    cTQACReader& operator=(const cTQACReader&) = delete;

    bool isMono() const { return fMono; }
    int getNumChannels() const { return fMono ? 1 : 2; }
    float getSampleRate() const { return fSampleRate; }
    int32_t getNumFrames() const { return fNumFrames; }
    int getNumClusters() const { return static_cast<int>(fClusters.size()); }
    int32_t getLoudestCluster() const { return fLoudestCluster; }
    int32_t getDataLength() const { return fDataLength; }
    const cClusterInfo& getClusterInfo(int iCluster) const { return fClusters[static_cast<size_t>(iCluster)]; }

    // The caller keeps the cluster indices of these in range.
    float getClusterLevel(int iCluster) const;
    // True when iCount <= 0 or when every cluster of the range is loaded.
    bool areClustersLoaded(int iFirst, int iCount) const;
    // Marks clusters as wanted with iPriority (1-4) and narrows the range to what is still to be
    // loaded; false when nothing is.
    bool prepareLoadRequest(int iPriority, int& ioFirst, int& ioCount, int& ioLookahead);
    // Claims the cluster and reads it with one positional read; false when it was loaded already,
    // or loaded by another thread while this one waited for it. A stream that delivers fewer bytes
    // than the cluster holds leaves the cluster not loaded and throws.
    bool loadCluster(int iCluster);
    // Loads every cluster not yet loaded and decodes the file: the left (or mono, or with
    // iMixToMono the mixed) frames of every cluster, then for stereo without mixing the right
    // frames; whole clusters, so the padding of the last one is included.
    std::vector<float> decodeAll(bool iMixToMono);
    // Decodes min(iBlockCount, 32 - iFirstBlock) blocks of a loaded cluster from iFirstBlock on,
    // 64 frames per block to each output, and answers that count.
    int decodeCluster(int iCluster, int iFirstBlock, int iBlockCount, float* oLeft, float* oRight) const;

private:
    void readHeaderAndIndex();
    int64_t clusterEnd(size_t iCluster) const;
    [[noreturn]] void rejectFile(const std::string& iReason) const;
    void logRejection(const std::string& iReason) const;

    std::shared_ptr<iQZResourceInputStream> fPrimaryStream;
    std::shared_ptr<iQZResourceInputStream> fSecondaryStream;
    bool fMono = false;
    float fSampleRate = 0.0f;
    int32_t fNumFrames = 0;
    std::vector<cClusterInfo> fClusters;
    int32_t fDataLength = 0;
    std::unique_ptr<uint8_t[]> fData;
    int32_t fIndexOffset = 0;
    int32_t fDataOffset = 0;
    int32_t fLoudestCluster = 0;
    int64_t fSecondarySize = 0;
};
