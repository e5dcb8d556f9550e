#pragma once
// A TQAC sample streamed from its resource in clusters of 2048 frames: load jobs go to the sample
// manager's loader thread, reads decode whole 64-frame blocks straight into the caller's buffers,
// and a cluster the loader has not reached yet is loaded on the reading thread (an underrun).
//
// The reader exists only while the sample is in use: the first load job opens it, and once the
// last use is released the loader deletes it. The use count is the only shared counter; it
// changes atomically, and the reader is deleted only after the count was claimed at exactly 0, so
// a thread that holds a use never sees its reader vanish.

#include "SampleEntry.h"
#include "platform/audio/dsp/SampleDataSupplier.h"

#include <atomic>
#include <memory>

class cTQACReader;

class cAETQACSample : public iAESampleDataSupplier
{
public:
    // Added to the use count while the loader deletes the reader.
    static constexpr int32_t kUnloadingUses = -1073741824;
    // Jobs starting at cluster 0 and covering at most this many clusters read the companion.
    static constexpr int32_t kPreClusters = 16;

    // The manager is not owned; it outlives the sample.
    cAETQACSample(iAESampleManager* iManager, const cAESampleEntry& iEntry);
    ~cAETQACSample() override;

    const std::string& GetName() const override { return fEntry.fName; }
    // The header queries need the reader: they are asked only after the data became ready once,
    // and answer 0 (false) while there is no reader.
    bool IsMono() const override;
    int32_t GetNumFrames() const override;
    float GetSampleRate() const override;
    int32_t AlignReadPosition(int32_t iPosition) const override;
    bool IsDataReady(int32_t iPosition, int32_t iCount) override;
    bool RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) override;
    int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override;
    float GetLevelAt(int32_t iPosition) const override;
    int32_t GetLoudestPosition() const override;
    void AddUse(int32_t iDelta) override;
    int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t iProgress) override;
    void Unload(int32_t iGeneration) override;

    // Builds and queues one job for iCount clusters from iFirstCluster plus iLookahead more;
    // a count below 0 asks for every cluster to the end.
    bool Request(int32_t iPriority, int32_t iFirstCluster, int32_t iCount, int32_t iLookahead);
    // Opens the ".tqac" resource (and the companion) and makes the reader; throws xQZException
    // "Could not open file (<name>)" when a resource cannot be opened.
    void OpenReader();

    const cAESampleEntry& getEntry() const { return fEntry; }
    int32_t getUseCount() const { return fUses.load(); }
    bool hasReader() const { return fReader.load() != nullptr; }

private:
    int32_t readFrom(cTQACReader& iReader, int32_t iPosition, int32_t iCount, float* oLeft, float* oRight);

    iAESampleManager* fManager;
    cAESampleEntry fEntry;
    std::atomic<int32_t> fUses{0};
    std::atomic<cTQACReader*> fReader{nullptr};
    std::atomic<int32_t> fUnloadGeneration{0};
};
