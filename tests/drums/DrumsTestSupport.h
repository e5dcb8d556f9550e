/*
 * Lets the sampler's parts run without files on disk. cTQACFixture encodes a tone and decodes it
 * again for reference frames; its bytes go into a cMemoryCatalog, which opens each entry as a
 * cLaggingStream with the catalog's delay and the entry's read limit. cRecordingManager stands in
 * for the manager below a supplier, and cRecordingSupplier for the supplier below a view; both
 * keep what they are asked for the test to compare. The manager locks its lists because pushes may
 * come from several threads, while the supplier's call list has no lock and belongs to one thread
 * at a time.
 */
#pragma once
// Aids of the drum sampler tests: an in-memory resource catalog (names, bytes, archive offsets,
// streams that can lag or fail), TQAC fixture files with their reference decode, a sample manager
// that records what suppliers push, and suppliers that record what views ask of them.

#include "codec/TQACMemoryStream.h"
#include "codec/TQACTestWriter.h"
#include "platform/audio/dsp/SampleDataSupplier.h"
#include "platform/common/LogUtils.h"
#include "tavrin/archives/ResourceCatalog.h"
#include "tavrin/codec/TQACReader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace DrumsTest
{
    // Info tracing on for the life of the object.
    struct cInfoTrace
    {
        // The destructor switches tracing off whatever it was before, so of two nested objects the
        // inner one ends tracing for both.
        cInfoTrace() { setInfoTraceEnabled(true); }
        ~cInfoTrace() { setInfoTraceEnabled(false); }
    };

    // A stream over bytes whose positional reads can be slowed down (a loader that lags behind
    // the reading thread) or cut short (a file that shrank).
    class cLaggingStream : public TQACTest::cMemoryStream
    {
    public:
        // iReadLimit must not be null, as readAt loads it on each call. It is shared with the
        // creator, who can lower it while the stream is open.
        cLaggingStream(std::vector<uint8_t> iBytes, std::wstring iName, std::chrono::microseconds iDelay,
                       std::shared_ptr<std::atomic<int64_t>> iReadLimit)
            : cMemoryStream(std::move(iBytes), std::move(iName)), fDelay(iDelay), fReadLimit(std::move(iReadLimit))
        {
        }
        int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override
        {
            if (fDelay.count() > 0)
                std::this_thread::sleep_for(fDelay);
            // The limit caps the bytes of a single call, wherever it starts: at 100, a read of
            // 4096 bytes asks for 100, and so does the next one.
            return cMemoryStream::readAt(iPosition, std::min(iCount, fReadLimit->load()), oBuffer);
        }

    private:
        std::chrono::microseconds fDelay;
        std::shared_ptr<std::atomic<int64_t>> fReadLimit;
    };

    class cMemoryCatalog : public iQZResourceCatalog
    {
    public:
        struct cEntry
        {
            std::wstring fName;
            std::vector<uint8_t> fBytes;
            int64_t fLocation = 0;
            bool fMissing = false;  // listed, but cannot be opened
            // Positional reads of its open streams deliver at most this many bytes (a file that shrank).
            std::shared_ptr<std::atomic<int64_t>> fReadLimit = std::make_shared<std::atomic<int64_t>>(INT64_MAX);
        };

        // Returns the index by which cResourceRef and the other methods name the entry. Indices
        // follow the order of adding and stay valid, as entries are not removed.
        int add(const std::wstring& iName, std::vector<uint8_t> iBytes, int64_t iLocation = 0)
        {
            cEntry entry;
            entry.fName = iName;
            entry.fBytes = std::move(iBytes);
            entry.fLocation = iLocation;
            fEntries.push_back(std::move(entry));
            return static_cast<int>(fEntries.size()) - 1;
        }
        // The reference holds until the next add(), which may move the entries. The index is not
        // checked.
        cEntry& entry(int iIndex) { return fEntries[static_cast<size_t>(iIndex)]; }
        // A stream copies the delay when it is opened, so a new value reaches later streams alone,
        // unlike a changed read limit.
        void setDelay(std::chrono::microseconds iDelay) { fDelay = iDelay; }
        int opened() const { return fOpened.load(); }

        int getCount() override { return static_cast<int>(fEntries.size()); }
        void getName(int iIndex, wchar_t* oBuffer) override
        {
            // The buffer must have room for kResourceNameBufferSize characters, since that is the
            // bound passed to the copy.
            Kofra::copyWideName(fEntries[static_cast<size_t>(iIndex)].fName, kResourceNameBufferSize, oBuffer);
        }
        int64_t getDate(int) override { return 0; }
        int64_t getLocation(int iIndex, int iMaximum, wchar_t* oBuffer) override
        {
            Kofra::copyWideName(L"memory", iMaximum, oBuffer);
            // The location is the offset given to add(), which lets a test place entries anywhere
            // in an imagined archive without building one.
            return fEntries[static_cast<size_t>(iIndex)].fLocation;
        }
        int indexOf(const wchar_t* iName) override
        {
            // Names are compared exactly, case included, and of two equal names the one added
            // first is found.
            for (size_t i = 0; i < fEntries.size(); ++i)
                if (fEntries[i].fName == iName)
                    return static_cast<int>(i);
            return -1;
        }
        bool isCatalog(int) override { return false; }
        std::unique_ptr<iQZResourceCatalog> openCatalog(int) override { return nullptr; }
        std::unique_ptr<iQZResourceInputStream> openFile(int iIndex) override
        {
            const cEntry& e = fEntries[static_cast<size_t>(iIndex)];
            if (e.fMissing)
                return nullptr;
            // Counted after the check for a missing entry, so opened() tells how many streams were
            // really handed out.
            ++fOpened;
            // The stream gets its own copy of the bytes; changing the entry's fBytes later does
            // not alter streams already open.
            return std::make_unique<cLaggingStream>(e.fBytes, e.fName, fDelay, e.fReadLimit);
        }

    private:
        std::vector<cEntry> fEntries;
        std::chrono::microseconds fDelay{0};
        std::atomic<int> fOpened{0};
    };

    // A TQAC file of iFrames frames (a tone, quieter at the start, loudest in cluster iLoudest)
    // and its frames as the reader decodes them, planar.
    struct cTQACFixture
    {
        std::vector<uint8_t> fBytes;
        std::vector<float> fLeft;
        std::vector<float> fRight;
        int32_t fFrames = 0;
        int32_t fClusters = 0;
        bool fMono = false;

        cTQACFixture(int32_t iFrames, bool iMono, int32_t iLoudestCluster = 1)
        {
            std::vector<float> left(static_cast<size_t>(iFrames)), right;
            for (int32_t n = 0; n < iFrames; ++n)
            {
                // The gain changes per cluster of 2048 frames. With the default loudest cluster 1,
                // clusters 0 to 3 get 0.1, 0.8, 0.1 and 0.4, so the peak lies in one known
                // cluster.
                const double gain = n / 2048 == iLoudestCluster ? 0.8 : 0.1 + 0.3 * ((n / 2048) % 2);
                left[static_cast<size_t>(n)] = static_cast<float>(gain * std::sin(0.031 * n));
            }
            // The right channel has its own pitch and phase, so swapped channels would show, and
            // its 0.3 stays below the left peak of 0.8. For mono the vector stays empty.
            if (!iMono)
                for (int32_t n = 0; n < iFrames; ++n)
                    right.push_back(static_cast<float>(0.3 * std::sin(0.017 * n + 1.0)));
            // The pair varies with c, so one file covers several settings: for stereo, c = 0 gives
            // 1 and 2, and c = 9 gives 1 and 4. The second number is 0 for mono.
            const TQACTest::cFileSpec spec = TQACTest::encodeAudio(
                left, right, [iMono](int c) { return iMono ? std::pair{1 + c % 9, 0} : std::pair{1 + c % 9, 2 + c % 7}; });
            fBytes = TQACTest::writeFile(spec).fBytes;
            fFrames = iFrames;
            fMono = iMono;
            // The reference comes from the reader and not from the sine above, so tests can ask
            // for equal floats whatever the encoding did to the tone.
            cTQACReader reader(std::make_shared<TQACTest::cMemoryStream>(fBytes), nullptr);
            fClusters = reader.getNumClusters();
            const std::vector<float> all = reader.decodeAll(false);
            // Each channel is padded to whole clusters: 2348 frames make 2 clusters and 4096
            // decoded frames. fFrames keeps the 2348, so comparisons should end there.
            const size_t padded = static_cast<size_t>(fClusters) * 2048;
            fLeft.assign(all.begin(), all.begin() + static_cast<long>(padded));
            // The decoded data holds the whole left channel, then the right. Mono files get a copy
            // of the left, so callers can compare both sides without asking.
            fRight = iMono ? fLeft : std::vector<float>(all.begin() + static_cast<long>(padded), all.end());
        }

        // The companion: the first bytes of the file (header, index and the start of the data).
        std::vector<uint8_t> prefix(size_t iBytes) const
        {
            // A length beyond the end gives the whole file.
            return std::vector<uint8_t>(fBytes.begin(), fBytes.begin() + static_cast<long>(std::min(iBytes, fBytes.size())));
        }
    };

    // Records what suppliers push; pushes and unloads can be refused.
    class cRecordingManager : public iAESampleManager
    {
    public:
        iScanForResourcesAction* GetScanAction() override { return nullptr; }
        iAESampleDataSupplier* FindSample(const std::string&) override { return nullptr; }
        iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier*, int32_t, iAESampleDataSupplier*,
                                                int32_t) override
        {
            return nullptr;
        }
        iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier*, int32_t, int32_t) override { return nullptr; }
        bool PushJobs(int32_t iCount, const cAESampleJob* iJobs) override
        {
            std::lock_guard<std::mutex> hold(fLock);
            // The jobs are copied, so the caller's array may go away after the call. Nothing here
            // runs them, and IsIdle stays true while they are listed.
            fJobs.insert(fJobs.end(), iJobs, iJobs + iCount);
            return true;
        }
        bool ScheduleUnload(iAESampleDataSupplier* iSupplier, int32_t* oGeneration) override
        {
            std::lock_guard<std::mutex> hold(fLock);
            // Generations count up from 1, one per call, and oGeneration must not be null. The
            // supplier's Unload is not called from here.
            fUnloads.push_back(iSupplier);
            *oGeneration = ++fGeneration;
            return true;
        }
        void RequestYield() override { ++fYields; }
        void Start() override {}
        bool Stop() override { return false; }
        bool IsIdle() override { return true; }

        // Public so that a test can hold it while reading the lists if another thread may still be
        // pushing.
        std::mutex fLock;
        std::vector<cAESampleJob> fJobs;
        std::vector<iAESampleDataSupplier*> fUnloads;
        int32_t fGeneration = 0;
        std::atomic<int> fYields{0};
    };

    // Frame f reads as f + 1 on the left and -(f + 1) on the right (0 outside the frames), reads
    // start at positions aligned to iAlign and may deliver at most iMaxRead frames; every call is kept.
    class cRecordingSupplier : public iAESampleDataSupplier
    {
    public:
        struct cCall
        {
            std::string fWhat;
            int32_t fPosition;
            int32_t fCount;
            // Lets a test compare a whole fCalls list with the expected one. The priority of a
            // request is not part of a call.
            bool operator==(const cCall& iOther) const
            {
                return fWhat == iOther.fWhat && fPosition == iOther.fPosition && fCount == iOther.fCount;
            }
        };

        cRecordingSupplier(std::string iName, int32_t iFrames, int32_t iAlign = 1)
            : fName(std::move(iName)), fFrames(iFrames), fAlign(iAlign)
        {
        }
        const std::string& GetName() const override { return fName; }
        bool IsMono() const override { return fMono; }
        int32_t GetNumFrames() const override { return fFrames; }
        float GetSampleRate() const override { return 48000.0f; }
        int32_t AlignReadPosition(int32_t iPosition) const override
        {
            // Rounds down for negative positions too, where % alone would leave a negative rest.
            // With fAlign 4, position 5 has rest 1 and becomes 4; position -3 also has rest 1 and
            // becomes -4. fAlign must be above 0.
            const int32_t rest = ((iPosition % fAlign) + fAlign) % fAlign;
            return iPosition - rest;
        }
        bool IsDataReady(int32_t iPosition, int32_t iCount) override
        {
            fCalls.push_back({"ready", iPosition, iCount});
            // The answer is the flag alone, whatever the range.
            return fReady;
        }
        bool RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) override
        {
            fCalls.push_back({"request", iPosition, iCount});
            return true;
        }
        int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override
        {
            fCalls.push_back({"read", iPosition, iCount});
            // Setting fMaxRead below the wanted count forces short reads, so a view has to go on
            // from the returned count. Frames after that count are left untouched.
            const int32_t count = std::min(iCount, fMaxRead);
            for (int32_t i = 0; i < count; ++i)
            {
                const int32_t frame = iPosition + i;
                // The + 1 keeps frame 0 apart from the silence outside: frame 0 reads as 1, frame
                // -1 as 0. Floats hold these whole numbers exactly up to 16777216.
                const float value = frame >= 0 && frame < fFrames ? static_cast<float>(frame + 1) : 0.0f;
                oLeft[i] = value;
                oRight[i] = -value;
            }
            return count;
        }
        float GetLevelAt(int32_t iPosition) const override { return iPosition == fLoudest ? fLoudestLevel : 0.1f; }
        int32_t GetLoudestPosition() const override { return fLoudest; }
        void AddUse(int32_t iDelta) override { fUses += iDelta; }
        int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t) override { return iJob.fNumClusters; }
        void Unload(int32_t) override {}

        std::string fName;
        int32_t fFrames;
        int32_t fAlign;
        bool fMono = true;
        bool fReady = true;
        int32_t fMaxRead = INT32_MAX;
        int32_t fLoudest = 0;
        float fLoudestLevel = 1.0f;
        int fUses = 0;
        std::vector<cCall> fCalls;
    };
}
