/*
 * Keeps the map of playable samples and runs the thread that loads their data. A scanned file goes
 * from onResourceFound through createSampleSupplier to registerSample, and looped and spliced
 * views join the same map, which owns its suppliers until the destructor. PushJobs and
 * ScheduleUnload fill the rings; run empties them through takeIntake and serveUnloads, and
 * serveSet then calls ProcessLoadJob on the suppliers. Only the loader thread touches the job
 * sets, so they need no lock. Jobs pushed before Start wait in the ring.
 */
#include "SampleManager.h"

#include "RawSample.h"
#include "SampleViews.h"
#include "TQACSample.h"
#include "WavReader.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"

#include <cstring>

namespace
{
    // A smaller number is more urgent. The check also protects the array index in takeIntake.
    bool isValidPriority(int32_t iPriority)
    {
        return iPriority >= kAESampleHighestPriority && iPriority <= kAESampleLowestPriority;
    }

    // The extension from the last dot, or empty when the name has no dot.
    std::string extensionOf(const std::string& iName)
    {
        const size_t dot = iName.rfind('.');
        return dot == std::string::npos ? std::string() : iName.substr(dot);
    }
}

std::shared_ptr<iAESampleManager> scAESampleManager::Create() { return std::make_shared<scAESampleManager>(); }

scAESampleManager::scAESampleManager() = default;

scAESampleManager::~scAESampleManager()
{
    // The loader calls into the suppliers, so its thread must have ended before any of them is
    // deleted.
    Stop();
    // Views keep plain pointers to their sources and do not delete them, so the map can be cleared
    // in any order.
    for (auto& sample : fSamples)
        delete sample.second;
    fSamples.clear();
}

// ---- The sample map

iAESampleDataSupplier* scAESampleManager::FindSample(const std::string& iName)
{
    std::lock_guard<std::mutex> hold(fMapMutex);
    const auto found = fSamples.find(iName);
    return found == fSamples.end() ? nullptr : found->second;
}

bool scAESampleManager::registerSample(const std::string& iName, std::unique_ptr<iAESampleDataSupplier> iSupplier)
{
    std::lock_guard<std::mutex> hold(fMapMutex);
    // On refusal the unique_ptr still owns the supplier and deletes it on return; a null supplier
    // is refused too.
    if (!iSupplier || fSamples.count(iName) != 0)
        return false;
    fSamples.emplace(iName, iSupplier.release());
    return true;
}

size_t scAESampleManager::getNumSamples()
{
    std::lock_guard<std::mutex> hold(fMapMutex);
    return fSamples.size();
}

iAESampleDataSupplier* scAESampleManager::GetLoopedSample(iAESampleDataSupplier* iSource, int32_t iLoopStart,
                                                          int32_t iLoopEnd)
{
    if (!iSource)
        return nullptr;
    // An empty loop would give reads that deliver nothing, and a voice would never get past them.
    if (iLoopEnd <= iLoopStart)
    {
        LOG_INFO("Warning! Empty loop %d..%d on %s (no looped sample made).", iLoopStart, iLoopEnd,
                 iSource->GetName().c_str());
        return nullptr;
    }
    // The view is built before the lock is taken because its name is the map key. If an equal view
    // exists, this one is thrown away and the caller gets the registered one.
    auto view = std::make_unique<cAELoopedSample>(iSource, iLoopStart, iLoopEnd);
    const std::string key = view->GetName();
    std::lock_guard<std::mutex> hold(fMapMutex);
    const auto found = fSamples.find(key);
    if (found != fSamples.end())
        return found->second;
    iAESampleDataSupplier* made = view.release();
    fSamples.emplace(key, made);
    return made;
}

iAESampleDataSupplier* scAESampleManager::GetSplicedSample(iAESampleDataSupplier* iFirst, int32_t iSplicePosition,
                                                           iAESampleDataSupplier* iSecond, int32_t iOffset)
{
    if (!iFirst || !iSecond)
        return nullptr;
    auto view = std::make_unique<cAESplicedSample>(iFirst, iSplicePosition, iSecond, iOffset);
    // The view's name does not tell its splice position and offset, and two jumps between the
    // same samples at other places must not share one view: the map key carries both.
    const std::string key =
        view->GetName() + "@" + std::to_string(iSplicePosition) + "+" + std::to_string(iOffset);
    std::lock_guard<std::mutex> hold(fMapMutex);
    // Samples A and B joined at frame 1000 with offset 200 give the key "A->B@1000+200".
    const auto found = fSamples.find(key);
    if (found != fSamples.end())
        return found->second;
    iAESampleDataSupplier* made = view.release();
    fSamples.emplace(key, made);
    return made;
}

// ---- The scan

void scAESampleManager::onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                                        const cResourceRef& iRef)
{
    const std::string extension = extensionOf(iFileName);
    if (iFileName.empty() || extension.empty())
        return;
    if (strCompareNoCase(extension.c_str(), ".wav") != 0 && strCompareNoCase(extension.c_str(), ".tqac") != 0)
        return;
    cAESampleEntry entry;
    // "Kick.WAV" registers as "Kick", so a WAV and a TQAC file with the same base name compete for
    // one entry.
    entry.fName = iFileName.substr(0, iFileName.size() - extension.size());
    // Checking before the supplier is made saves decoding a whole WAV file only to drop it.
    if (FindSample(entry.fName))
        return;
    entry.fRef = iRef;
    entry.fLocationKey = makeSampleLocationKey(iFolderPrefix, iRef);
    if (iRef.fCatalog)
    {
        // The companion is looked up by the catalog's own name for the entry, with the last
        // extension replaced: "Kick.tqac" leads to "Kick.pre".
        std::wstring companion = iRef.getName();
        const size_t dot = companion.rfind(L'.');
        if (dot != std::wstring::npos)
            companion.erase(dot);
        companion += L".pre";
        const int index = iRef.fCatalog->indexOf(companion.c_str());
        if (index >= 0)
        {
            entry.fPreRef = cResourceRef(iRef.fCatalog, index);
            entry.fPreLocationKey = makeSampleLocationKey(iFolderPrefix, entry.fPreRef);
        }
    }
    std::unique_ptr<iAESampleDataSupplier> supplier;
    try
    {
        supplier = createSampleSupplier(this, entry);
    }
    catch (const std::exception& error)
    {
        // One damaged file must not leave the whole kit silent: the others still register.
        LOG_ERROR("Skipping sample file %s%s: %s", iFolderPrefix.c_str(), iFileName.c_str(), error.what());
        return;
    }
    // The name is checked again under the lock, since FindSample gave the lock up before the file
    // was read.
    registerSample(entry.fName, std::move(supplier));
}

std::unique_ptr<iAESampleDataSupplier> createSampleSupplier(iAESampleManager* iManager, const cAESampleEntry& iEntry)
{
    const std::string fileName = wideToUtf8(iEntry.fRef.getName());
    const std::string extension = extensionOf(fileName);
    // A TQAC sample opens nothing here; its reader is made by the first load job. Every other
    // extension is read as WAV.
    if (!extension.empty() && strCompareNoCase(extension.c_str(), ".tqac") == 0)
        return std::make_unique<cAETQACSample>(iManager, iEntry);
    std::shared_ptr<iQZResourceInputStream> stream = iEntry.fRef.open();
    if (!stream)
        THROW(xQZException("Could not open file (" + fileName + ")"));
    // The byte reader works on a raw pointer, so the stream is declared first and outlives it.
    cInputStreamByteReader bytes(stream.get());
    TeqAudioFiles::WAVReader reader(&bytes);
    return readWavSample(reader);
}

// ---- The rings

bool scAESampleManager::PushJobs(int32_t iCount, const cAESampleJob* iJobs)
{
    if (fStopping.load())
        return false;
    // The whole batch is checked before anything is pushed, so one bad priority refuses all of it
    // and leaves the ring as it was.
    for (int32_t i = 0; i < iCount; ++i)
        if (!isValidPriority(iJobs[i].fPriority))
        {
            LOG_INFO("Warning! Sample manager job with invalid priority %d refused.", iJobs[i].fPriority);
            return false;
        }
    int32_t done = 0;
    bool warned = false;
    while (done < iCount)
    {
        const int32_t remaining = iCount - done;
        // The ring may take only part of the batch: with 300 jobs and 100 free places, 100 go in
        // now and the next pass offers the other 200.
        const int32_t pushed = fJobRing.push(remaining, iJobs + done);
        // One line when the ring first runs full and one per pass that got jobs in, not one per
        // empty pass while the loader drains.
        if (pushed < remaining && (pushed > 0 || !warned))
        {
            LOG_INFO("Warning! Sample manager job queue overloaded (causing a wait). Pushed %d out of %d.", pushed,
                     remaining);
            warned = true;
        }
        done += pushed;
        // Signalled on each pass, even when nothing fitted, because the loader must be awake to
        // make room.
        fWake.signal();
        if (done < iCount)
        {
            // Without a loader nobody frees places: waiting would never end.
            if (fStopping.load() || !fRunning.load())
                return false;
            TeqThreads::yield();
        }
    }
    return true;
}

bool scAESampleManager::ScheduleUnload(iAESampleDataSupplier* iSupplier, int32_t* oGeneration)
{
    if (fStopping.load() || !iSupplier)
        return false;
    // A full ring refuses at once instead of waiting, and oGeneration is left untouched. The wake
    // event is not signalled, so a sleeping loader may notice the request only when its timed wait
    // runs out.
    if (fUnloadRing.push(1, &iSupplier) != 1)
        return false;
    // fetch_add returns the old value, so the first request gets generation 1.
    const int32_t generation = fUnloadGeneration.fetch_add(1) + 1;
    if (oGeneration)
        *oGeneration = generation;
    return true;
}

void scAESampleManager::discardRings()
{
    while (fJobRing.pop(kRingCapacity, nullptr) > 0)
    {
    }
    while (fUnloadRing.pop(kRingCapacity, nullptr) > 0)
    {
    }
}

// ---- The loader

void scAESampleManager::Start()
{
    // The loader thread runs once: after a stop the manager stays stopped and refuses work.
    if (fStarted.exchange(true))
        return;
    setPriority(0);
    // Both flags are set before the thread exists, so run cannot see a stale stop and PushJobs may
    // wait for room from here on.
    fStopping.store(false);
    fRunning.store(true);
    start();
}

bool scAESampleManager::Stop()
{
    // Covers a manager that was never started as well as a second call: there is no thread to
    // join.
    if (!fRunning.load())
        return false;
    discardRings();
    fStopping.store(true);
    // Ends a timed wait early, so that the loader sees the stop flag without sleeping on.
    fWake.signal();
    // Blocks until the supplier call in progress has returned; a job under way is not cut off.
    join();
    fRunning.store(false);
    return true;
}

// Covers jobs in the ring and jobs in the sets, but not waiting unload requests.
bool scAESampleManager::IsIdle() { return fJobRing.getCount() == 0 && !fBusy.load(); }

void scAESampleManager::serveUnloads()
{
    // Only the job ring counts here: jobs already moved into the sets do not hold unloads back.
    while (fUnloadRing.getCount() > 0 &&
           (fJobRing.getCount() == 0 || fUnloadRing.getCount() > fUnloadRing.getCapacity() / 2))
    {
        iAESampleDataSupplier* supplier = nullptr;
        if (fUnloadRing.pop(1, &supplier) != 1)
            break;
        // Counts one per popped request, as ScheduleUnload counts one per pushed request, so the
        // supplier can tell whether this is its latest one.
        ++fLocalGeneration;
        supplier->Unload(fLocalGeneration);
    }
}

void scAESampleManager::takeIntake()
{
    cAESampleJob batch[kIntakeBatch];
    int taken = 0;
    // Repeats until the ring is empty, so that the sets are complete before one is chosen.
    while ((taken = fJobRing.pop(kIntakeBatch, batch)) > 0)
        for (int i = 0; i < taken; ++i)
            if (isValidPriority(batch[i].fPriority) && batch[i].fSupplier)
                fJobSets[batch[i].fPriority - 1].insert(cQueuedJob{batch[i], 0});
}

void scAESampleManager::serveSet(tJobSet& ioSet)
{
    // Resumes at the job served last, or at the next one after it if that is gone, and wraps at
    // the end. With jobs in the order A, B, C and B served last, the sweep goes B, C, A.
    auto job = ioSet.lower_bound(cQueuedJob{fCurrentJob, 0});
    if (job == ioSet.end())
        job = ioSet.begin();
    while (true)
    {
        // Set through RequestYield when a reader has to load a cluster itself. exchange clears the
        // flag, so one request yields once.
        if (fYieldRequested.exchange(false))
            TeqThreads::yield();
        fCurrentJob = job->fJob;
        // Starts out as "finished", so a job whose supplier throws is removed below instead of
        // being tried forever.
        int32_t progress = job->fJob.fNumClusters;
        try
        {
            progress = job->fJob.fSupplier->ProcessLoadJob(job->fJob, job->fProgress);
        }
        catch (...)
        {
            LOG_INFO("Warning! Exception caught when executing load job %s %d:%d (removing job)",
                     job->fJob.fSupplier->GetName().c_str(), job->fJob.fFirstCluster, job->fJob.fNumClusters);
        }
        if (progress < job->fJob.fNumClusters)
            job->fProgress = progress;
        else
        {
            job = ioSet.erase(job);
            if (job == ioSet.end())
                job = ioSet.begin();
        }
        // New arrivals may be more urgent, so control goes back to run after each step. Unfinished
        // jobs stay in the set with their progress.
        if (ioSet.empty() || fJobRing.getCount() > 0 || fUnloadRing.getCount() > 0 || fStopping.load())
            return;
    }
}

void scAESampleManager::run()
{
    TRACE_SCOPE_DEBUG("scAESampleManager::run");
    fLocalGeneration = fUnloadGeneration.load();
    while (!fStopping.load())
    {
        // The try lies inside the loop, so an exception costs one pass and not the thread.
        try
        {
            serveUnloads();
            if (fJobRing.getCount() > 0)
            {
                // Busy before the ring empties, so IsIdle never sees jobs that are in neither place.
                fBusy.store(true);
                takeIntake();
            }
            tJobSet* set = nullptr;
            // The sets are walked from the most urgent, so a less urgent one is served only while
            // those before it are empty.
            for (tJobSet& candidate : fJobSets)
                if (!candidate.empty())
                {
                    set = &candidate;
                    break;
                }
            if (!set)
            {
                fBusy.store(false);
                // Looks at the ring once more so as not to sleep on jobs that came in during this
                // pass.
                if (fJobRing.getCount() == 0)
                    fWake.wait(kWakeWaitMilliseconds);
                continue;
            }
            fBusy.store(true);
            serveSet(*set);
        }
        catch (...)
        {
            LOG_ERROR("scAESampleManager::run unknown exception");
        }
    }
    fBusy.store(false);
}
