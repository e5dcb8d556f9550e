#pragma once
// Sample sources of the audio code and the process-wide sample manager that owns them.
//
// A supplier answers for one named sample: its length, rate and channel layout, whether a range is
// in memory, a request to bring a range into memory (a load job for the manager's loader thread),
// and the reading of stereo frames. Frame positions are signed frame numbers of the supplier's own
// timeline; every supplier delivers two channels (a mono one the same data on both). Users are
// counted with AddUse instead of shared ownership: the manager owns every supplier and deletes
// them when it goes, so a pointer from FindSample stays valid as long as the manager lives.

#include <cstdint>
#include <string>

class iScanForResourcesAction;
class iAESampleDataSupplier;

// Streamed data is loaded in clusters of 2048 frames.
constexpr int32_t kAESampleFramesPerCluster = 2048;
// A job count that means "to the end of the sample".
constexpr int32_t kAESampleJobToEnd = 2147483647;
// Request priorities: 1 most urgent, 4 least; no other value is valid.
constexpr int32_t kAESampleHighestPriority = 1;
constexpr int32_t kAESampleLowestPriority = 4;

// One load job: the clusters [fFirstCluster, fFirstCluster + fNumClusters) of a supplier. The
// location key orders jobs by where their bytes lie (folder hash, then archive offset).
struct cAESampleJob
{
    int32_t fPriority = 0;
    uint64_t fLocationKey = 0;
    iAESampleDataSupplier* fSupplier = nullptr;
    int32_t fFirstCluster = 0;
    int32_t fNumClusters = 0;

    // Location key, supplier address, first cluster, count, priority; each ascending.
    bool operator<(const cAESampleJob& iOther) const
    {
        if (fLocationKey != iOther.fLocationKey)
            return fLocationKey < iOther.fLocationKey;
        if (fSupplier != iOther.fSupplier)
            return reinterpret_cast<uintptr_t>(fSupplier) < reinterpret_cast<uintptr_t>(iOther.fSupplier);
        if (fFirstCluster != iOther.fFirstCluster)
            return fFirstCluster < iOther.fFirstCluster;
        if (fNumClusters != iOther.fNumClusters)
            return fNumClusters < iOther.fNumClusters;
        return fPriority < iOther.fPriority;
    }
};

class iAESampleDataSupplier
{
public:
    virtual const std::string& GetName() const = 0;
    virtual bool IsMono() const = 0;
    virtual int32_t GetNumFrames() const = 0;
    virtual float GetSampleRate() const = 0;
    // The position at which a read that should cover iPosition must start.
    virtual int32_t AlignReadPosition(int32_t iPosition) const = 0;
    virtual bool IsDataReady(int32_t iPosition, int32_t iCount) = 0;
    // A count below 0 asks for everything to the end. False when nothing was queued.
    virtual bool RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) = 0;
    // Frames delivered into both buffers (each must hold iCount floats); frames outside the sample
    // and frames that cannot be read are zeros and count as delivered. A read may deliver fewer
    // frames than asked (it stops at a cluster or loop end); the caller reads on from there.
    virtual int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) = 0;
    virtual float GetLevelAt(int32_t iPosition) const = 0;
    virtual int32_t GetLoudestPosition() const = 0;
    // Counts users; when the count drops to 0 the data may be unloaded.
    virtual void AddUse(int32_t iDelta) = 0;
    // On the loader thread: serves part of a job; iProgress is the clusters done so far, the
    // result the new progress (the job's count when it is complete).
    virtual int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t iProgress) = 0;
    // On the loader thread: drops the data unless a newer unload was scheduled or a use was taken.
    virtual void Unload(int32_t iGeneration) = 0;
    virtual ~iAESampleDataSupplier() = default;
};

class iAESampleManager
{
public:
    // Registers the sample files a resource scan finds.
    virtual iScanForResourcesAction* GetScanAction() = 0;
    // The supplier registered under exactly that name, or null.
    virtual iAESampleDataSupplier* FindSample(const std::string& iName) = 0;
    // Views, made and registered when new, else the registered one of the same name.
    // iFirst plays up to iSplicePosition, then iSecond from its frame iOffset.
    virtual iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier* iFirst, int32_t iSplicePosition,
                                                    iAESampleDataSupplier* iSecond, int32_t iOffset) = 0;
    // Repeats [iLoopStart, iLoopEnd) of iSource endlessly.
    virtual iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier* iSource, int32_t iLoopStart,
                                                   int32_t iLoopEnd) = 0;
    // Queues the jobs (waiting while the ring is full) and wakes the loader. False when not all
    // could be queued: the manager is stopping, a job's priority is not 1 to 4 (then none is
    // queued), or the ring is full while no loader runs to drain it.
    virtual bool PushJobs(int32_t iCount, const cAESampleJob* iJobs) = 0;
    // Never waits: false when stopping or the unload ring is full. Writes the unload's generation.
    virtual bool ScheduleUnload(iAESampleDataSupplier* iSupplier, int32_t* oGeneration) = 0;
    // The loader gives up the processor once before its next job (an audio thread is reading).
    virtual void RequestYield() = 0;
    virtual void Start() = 0;
    // False when the loader was not running.
    virtual bool Stop() = 0;
    // The job ring is empty and the loader is not serving a job (exact only while nobody pushes).
    virtual bool IsIdle() = 0;
    virtual ~iAESampleManager() = default;
};
