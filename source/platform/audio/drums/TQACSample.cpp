/*
 * Streams one compressed sample: clusters are loaded in the background and decoded block by block
 * when read. AddUse must come before RequestData, because the loader drops jobs of a sample
 * without uses. RequestData turns frames into clusters, Request queues the job, and the loader's
 * ProcessLoadJob opens the reader the first time and loads clusters into it. ReadStereo decodes
 * from that reader, or gives silence while there is none. When the last use goes, AddUse schedules
 * an Unload that deletes the reader. The atomic reader pointer and use count are what the threads
 * share.
 */
#include "TQACSample.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/codec/TQACReader.h"

#include <algorithm>
#include <cstring>

namespace
{
    constexpr int32_t kFramesPerBlock = kTQACFramesPerBlock;
    constexpr int32_t kBlocksPerCluster = kTQACBlocksPerCluster;
    constexpr int32_t kFramesPerCluster = kAESampleFramesPerCluster;
    static_assert(kFramesPerBlock * kBlocksPerCluster == kFramesPerCluster, "TQAC clusters are 2048 frames");

    // Rounds toward minus infinity.
    int32_t floorDiv(int64_t iValue, int32_t iDivisor)
    {
        // C++ division cuts toward zero, so -1 / 2048 gives 0 and has to be stepped down to -1.
        int64_t quotient = iValue / iDivisor;
        if (iValue % iDivisor != 0 && iValue < 0)
            --quotient;
        return static_cast<int32_t>(quotient);
    }

    void zeroFill(float* oLeft, float* oRight, int32_t iCount)
    {
        if (iCount <= 0)
            return;
        std::memset(oLeft, 0, static_cast<size_t>(iCount) * sizeof(float));
        std::memset(oRight, 0, static_cast<size_t>(iCount) * sizeof(float));
    }
}

cAETQACSample::cAETQACSample(iAESampleManager* iManager, const cAESampleEntry& iEntry)
    : fManager(iManager), fEntry(iEntry)
{
}

cAETQACSample::~cAETQACSample() { delete fReader.exchange(nullptr); }

bool cAETQACSample::IsMono() const
{
    const cTQACReader* reader = fReader.load();
    return reader != nullptr && reader->isMono();
}

// The length, rate and channel count come from the reader, so they read as 0 frames, 0.0 and not
// mono until the first load job has opened it.
int32_t cAETQACSample::GetNumFrames() const
{
    const cTQACReader* reader = fReader.load();
    return reader ? reader->getNumFrames() : 0;
}

float cAETQACSample::GetSampleRate() const
{
    const cTQACReader* reader = fReader.load();
    return reader ? reader->getSampleRate() : 0.0f;
}

int32_t cAETQACSample::AlignReadPosition(int32_t iPosition) const
{
    return floorDiv(iPosition, kFramesPerBlock) * kFramesPerBlock;
}

bool cAETQACSample::IsDataReady(int32_t iPosition, int32_t iCount)
{
    // Without uses an unload may be due or under way, so loaded clusters do not count as ready.
    if (fUses.load() <= 0)
        return false;
    const cTQACReader* reader = fReader.load();
    if (!reader)
        return false;
    if (iCount < 1)
        return true;
    const int32_t first = std::max(0, floorDiv(iPosition, kFramesPerCluster));
    // The -1 makes the last cluster inclusive: 2048 frames from 0 need cluster 0 only, while 100
    // frames from 2000 need clusters 0 and 1. Frames past the end are not waited for.
    const int32_t last = std::min(floorDiv(static_cast<int64_t>(iPosition) + iCount - 1, kFramesPerCluster),
                                  reader->getNumClusters() - 1);
    return reader->areClustersLoaded(first, last - first + 1);
}

bool cAETQACSample::RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount)
{
    if (iCount < 0)
        return Request(iPriority, floorDiv(iPosition, kFramesPerCluster), -1, 0);
    // A job for no clusters still makes the loader open the reader if there is none, which makes
    // the length and rate known.
    if (iCount == 0)
        return Request(iPriority, 0, 0, 0);
    const int32_t first = floorDiv(iPosition, kFramesPerCluster);
    const int32_t last = floorDiv(static_cast<int64_t>(iPosition) + iCount - 1, kFramesPerCluster);
    const int32_t from = std::max(first, 0);
    // A range wholly before the start gives count 0: 50 frames from -100 have first and last at
    // -1, from at 0.
    return Request(iPriority, from, std::max(0, last - from + 1), 0);
}

bool cAETQACSample::Request(int32_t iPriority, int32_t iFirstCluster, int32_t iCount, int32_t iLookahead)
{
    if (iPriority < kAESampleHighestPriority || iPriority > kAESampleLowestPriority)
    {
        LOG_INFO("Warning! Invalid load priority %d for %s (ignored).", iPriority, fEntry.fName.c_str());
        return false;
    }
    int32_t first = std::max(iFirstCluster, 0);
    int32_t count = iCount < 0 ? kAESampleJobToEnd : iCount;
    int32_t lookahead = std::max(iLookahead, 0);
    // With a reader open, it may turn the request down and no job is queued. Without one the job
    // must go through, since it is what opens the reader.
    if (fUses.load() > 0)
        if (cTQACReader* reader = fReader.load())
            if (!reader->prepareLoadRequest(iPriority, first, count, lookahead))
                return false;
    // "To the end" is a marker value, so the lookahead must not be added to it.
    const int64_t total = count == kAESampleJobToEnd ? kAESampleJobToEnd : static_cast<int64_t>(count) + lookahead;
    cAESampleJob job;
    job.fPriority = iPriority;
    // A job that starts at cluster 0 and fits in the companion's clusters is sorted by the
    // companion's location, the rest by the main file's.
    job.fLocationKey = first == 0 && total <= kPreClusters && fEntry.hasPre() ? fEntry.fPreLocationKey
                                                                               : fEntry.fLocationKey;
    job.fSupplier = this;
    job.fFirstCluster = first;
    job.fNumClusters = static_cast<int32_t>(std::min<int64_t>(total, kAESampleJobToEnd));
    return fManager->PushJobs(1, &job);
}

void cAETQACSample::OpenReader()
{
    std::shared_ptr<iQZResourceInputStream> primary = fEntry.fRef.open();
    std::shared_ptr<iQZResourceInputStream> secondary;
    // Without a companion the reader gets a null second stream.
    if (fEntry.hasPre())
        secondary = fEntry.fPreRef.open();
    auto reader = std::make_unique<cTQACReader>(std::move(primary), std::move(secondary));
    // Only the loader thread opens readers, so nobody else can have stored one meanwhile.
    delete fReader.exchange(reader.release());
}

int32_t cAETQACSample::ProcessLoadJob(const cAESampleJob& iJob, int32_t iProgress)
{
    // The full count tells the loader that the job is finished: the last use went while it was
    // queued.
    if (fUses.load() <= 0)
        return iJob.fNumClusters;
    if (!fReader.load())
        OpenReader();
    cTQACReader& reader = *fReader.load();
    const int32_t clusters = reader.getNumClusters();
    const int32_t next = iJob.fFirstCluster + iProgress;
    int32_t end = clusters;
    // A range that runs past the last cluster keeps the end at the cluster count; the sum is done
    // in 64 bits because the count can be very large.
    if (iJob.fNumClusters != kAESampleJobToEnd && static_cast<int64_t>(iJob.fFirstCluster) + iJob.fNumClusters <= clusters)
        end = iJob.fFirstCluster + iJob.fNumClusters;
    // Other priorities give way between every two clusters to new arrivals and more urgent jobs.
    if (iJob.fPriority != kAESampleHighestPriority)
        end = static_cast<int32_t>(std::min<int64_t>(end, static_cast<int64_t>(next) + 2));
    for (int32_t cluster = std::max(next, 0); cluster < end; ++cluster)
        reader.loadCluster(cluster);
    // Reaching the end of the file finishes the job even when it asked for more clusters than
    // there are.
    return end >= clusters ? iJob.fNumClusters : end - iJob.fFirstCluster;
}

int32_t cAETQACSample::readFrom(cTQACReader& iReader, int32_t iPosition, int32_t iCount, float* oLeft, float* oRight)
{
    // Decoding starts at the block's first frame and the remainder is ignored, so callers must
    // pass a position from AlignReadPosition.
    const int32_t block = iPosition / kFramesPerBlock;
    const int32_t cluster = block / kBlocksPerCluster;
    const int32_t blocks = iCount / kFramesPerBlock;
    // The data did not arrive in time, so the reading thread loads the cluster itself and asks the
    // loader to give way.
    if (!iReader.areClustersLoaded(cluster, 1))
    {
        fManager->RequestYield();
        if (iReader.loadCluster(cluster))
            LOG_INFO("Warning! Underrun on %s, cluster %d.", fEntry.fName.c_str(), cluster);
    }
    if (blocks == 0)
    {
        LOG_INFO("Warning! Reading less than kTQACFramesPerBlock samples from cAETQACSample is inefficient.");
        // The decoder writes whole blocks, so a shorter read goes through a local block to keep
        // from writing past the caller's buffers.
        float left[kFramesPerBlock], right[kFramesPerBlock];
        iReader.decodeCluster(cluster, block % kBlocksPerCluster, 1, left, right);
        std::memcpy(oLeft, left, static_cast<size_t>(iCount) * sizeof(float));
        std::memcpy(oRight, right, static_cast<size_t>(iCount) * sizeof(float));
        return iCount;
    }
    // May be less than iCount: only whole blocks are decoded, and the decoder decides how many it
    // delivers.
    return kFramesPerBlock * iReader.decodeCluster(cluster, block % kBlocksPerCluster, blocks, oLeft, oRight);
}

int32_t cAETQACSample::ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight)
{
    if (iCount <= 0)
        return 0;
    cTQACReader* reader = fReader.load();
    // Nothing to decode from (never loaded, or the resource failed to open): silence.
    if (!reader || iPosition >= reader->getNumFrames())
    {
        zeroFill(oLeft, oRight, iCount);
        return iCount;
    }
    int32_t leading = 0;
    if (iPosition < 0)
    {
        // A read of 300 frames from -100 gives 100 zeros and goes on at frame 0 with 200 left.
        // Negating in 64 bits also covers the lowest int32_t.
        leading = static_cast<int32_t>(std::min<int64_t>(-static_cast<int64_t>(iPosition), iCount));
        zeroFill(oLeft, oRight, leading);
        iPosition += leading;
        iCount -= leading;
        oLeft += leading;
        oRight += leading;
        if (iCount == 0)
            return leading;
    }
    try
    {
        return leading + readFrom(*reader, iPosition, iCount, oLeft, oRight);
    }
    catch (...)
    {
        LOG_INFO("Warning! Exception caught in cAETQACSample::ReadStereo for %s, offset %d, count %d.",
                 fEntry.fName.c_str(), iPosition, iCount);
        // Silence with the full count lets the caller move on past the damaged part.
        zeroFill(oLeft, oRight, iCount);
        return leading + iCount;
    }
}

float cAETQACSample::GetLevelAt(int32_t iPosition) const
{
    const cTQACReader* reader = fReader.load();
    if (!reader || iPosition < 0)
        return 0.0f;
    // Levels are kept per cluster, so frames 4096 to 6143 all give the level of cluster 2.
    const int32_t cluster = iPosition / kFramesPerCluster;
    return cluster < reader->getNumClusters() ? reader->getClusterLevel(cluster) : 0.0f;
}

int32_t cAETQACSample::GetLoudestPosition() const
{
    const cTQACReader* reader = fReader.load();
    // Gives the first frame of the loudest cluster, not the exact peak: cluster 3 gives 6144.
    return reader ? kFramesPerCluster * reader->getLoudestCluster() : 0;
}

void cAETQACSample::AddUse(int32_t iDelta)
{
    // fetch_add returns the old count, so the delta is added again to get the new one. Only the
    // release that lands on zero schedules an unload.
    const int32_t uses = fUses.fetch_add(iDelta) + iDelta;
    if (iDelta < 0 && uses == 0)
    {
        int32_t generation = 0;
        if (fManager->ScheduleUnload(this, &generation))
            fUnloadGeneration.store(generation);
    }
}

void cAETQACSample::Unload(int32_t iGeneration)
{
    // A number other than the latest means that the sample was used and released again since, and
    // a later request will deal with it.
    if (iGeneration != fUnloadGeneration.load())
        return;
    int32_t expected = 0;
    // Goes ahead only if the count is still 0, and marks the unload in the same atomic step, so a
    // use cannot slip in between the test and the mark.
    if (!fUses.compare_exchange_strong(expected, kUnloadingUses))
        return;
    delete fReader.exchange(nullptr);
    // Takes the mark off by subtraction instead of storing 0, so a use added during the delete is
    // kept: mark + 1 becomes 1.
    fUses.fetch_add(-kUnloadingUses);
}
