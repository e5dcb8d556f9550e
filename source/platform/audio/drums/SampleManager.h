#pragma once
// The process-wide registry of playable samples and the loader thread that streams TQAC data.
//
// A resource scan reports every sample file (onResourceFound): WAV files are decoded whole at once,
// TQAC files only registered. Suppliers queue load jobs and unload requests into two lock-free
// rings of 65536 places; the loader moves jobs into one ordered set per priority and serves the
// most urgent set in location-key order, continuing from where it was, so reads sweep across each
// archive file. Unloads wait while jobs are pending, unless half the unload ring is full.
//
// The sample map is guarded by a mutex that only non-audio threads take (the scan, view creation
// and lookups while kits and stacks are set up); the audio thread touches only the rings, the
// wake event and the atomic flags.

#include "SampleEntry.h"
#include "platform/audio/dsp/SampleDataSupplier.h"
#include "platform/common/LockFreeFifo.h"
#include "platform/common/TeqThreads.h"
#include "tavrin/archives/ScanForResources.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

class scAESampleManager : public TeqThreads::Thread, public iAESampleManager, public iScanForResourcesAction
{
public:
    static constexpr int32_t kRingCapacity = 65536;
    static constexpr int32_t kIntakeBatch = 256;
    static constexpr uint32_t kWakeWaitMilliseconds = 250;

    static std::shared_ptr<iAESampleManager> Create();
    scAESampleManager();
    ~scAESampleManager() override;

    iScanForResourcesAction* GetScanAction() override { return this; }
    iAESampleDataSupplier* FindSample(const std::string& iName) override;
    iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier* iFirst, int32_t iSplicePosition,
                                            iAESampleDataSupplier* iSecond, int32_t iOffset) override;
    iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier* iSource, int32_t iLoopStart,
                                           int32_t iLoopEnd) override;
    bool PushJobs(int32_t iCount, const cAESampleJob* iJobs) override;
    bool ScheduleUnload(iAESampleDataSupplier* iSupplier, int32_t* oGeneration) override;
    void RequestYield() override { fYieldRequested.store(true); }
    // Starts the loader thread; only the first call does anything.
    void Start() override;
    bool Stop() override;
    bool IsIdle() override;

    // The scan: ".wav" and ".tqac" files (extension without ASCII case), the first found under a
    // name wins. A WAV file that cannot be read is logged with its path and skipped.
    void onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                         const cResourceRef& iRef) override;

    // Registers a supplier under a name (the manager owns it from here); false, and the supplier
    // deleted, when the name is taken.
    bool registerSample(const std::string& iName, std::unique_ptr<iAESampleDataSupplier> iSupplier);
    size_t getNumSamples();

    void run() override;

private:
    struct cQueuedJob
    {
        cAESampleJob fJob;
        mutable int32_t fProgress = 0;
        bool operator<(const cQueuedJob& iOther) const { return fJob < iOther.fJob; }
    };
    typedef std::set<cQueuedJob> tJobSet;

    iAESampleDataSupplier* registerView(std::unique_ptr<iAESampleDataSupplier> iView);
    void serveUnloads();
    void takeIntake();
    void serveSet(tJobSet& ioSet);
    void discardRings();

    std::mutex fMapMutex;
    std::map<std::string, iAESampleDataSupplier*> fSamples;
    cLockFreeFifo<cAESampleJob> fJobRing{kRingCapacity};
    cLockFreeFifo<iAESampleDataSupplier*> fUnloadRing{kRingCapacity};
    tJobSet fJobSets[kAESampleLowestPriority];
    cAESampleJob fCurrentJob;
    std::atomic<bool> fStopping{false};
    TeqThreads::Event fWake;
    std::atomic<int32_t> fUnloadGeneration{0};
    std::atomic<bool> fYieldRequested{false};
    std::atomic<bool> fBusy{false};
    std::atomic<bool> fStarted{false};
    std::atomic<bool> fRunning{false};
    int32_t fLocalGeneration = 0;
};

// The supplier of one scanned entry: a WAV file decoded whole (throws TeqAudioFiles::Exception or
// xQZException when it cannot be read), or a TQAC sample over a copy of the entry.
std::unique_ptr<iAESampleDataSupplier> createSampleSupplier(iAESampleManager* iManager, const cAESampleEntry& iEntry);
