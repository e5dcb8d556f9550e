/*
 * Serves silent, hand-made suppliers in place of loaded samples, so that a test can check which
 * samples and views a stack asks for. A test first calls add() for its samples, and FindSample
 * then looks them up in fSamples. Requests for a loop or a splice become a text of their arguments
 * and go through view(), which keeps one supplier per text in the same map. The map owns the
 * suppliers, so the raw pointers handed out last as long as their entry. supplierNames turns a
 * list of such pointers into text to compare.
 */
#pragma once
// A sample manager for the stack tests: named in-memory suppliers, and looped and spliced views
// that record how they were made (their names say it), with per-supplier counters of uses,
// readiness questions and requests.

#include "platform/audio/dsp/SampleDataSupplier.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QVR::Test
{
    class cCountingSupplier : public iAESampleDataSupplier
    {
    public:
        cCountingSupplier(std::string iName, int32_t iFrames) : fName(std::move(iName)), fFrames(iFrames) {}
        const std::string& GetName() const override { return fName; }
        bool IsMono() const override { return false; }
        int32_t GetNumFrames() const override { return fFrames; }
        float GetSampleRate() const override { return 44100.0f; }
        int32_t AlignReadPosition(int32_t iPosition) const override { return iPosition; }
        // With fReadyFrames at 512, 256 frames from 256 are ready and 256 from 257 are not.
        // Requests do not change the answer; a test moves fReadyFrames itself.
        bool IsDataReady(int32_t iPosition, int32_t iCount) override
        {
            // Ready up to fReadyFrames from the start.
            return iPosition >= 0 && iPosition + iCount <= fReadyFrames;
        }
        bool RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) override
        {
            fRequests.push_back({iPriority, iPosition, iCount});
            return true;
        }
        int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override
        {
            for (int32_t i = 0; i < iCount; ++i)
                oLeft[i] = oRight[i] = 0.0f;
            // The full count is reported even beyond fFrames, so a caller has to end at
            // GetNumFrames by itself.
            return iCount;
        }
        float GetLevelAt(int32_t) const override { return 0.0f; }
        int32_t GetLoudestPosition() const override { return 0; }
        void AddUse(int32_t iDelta) override
        {
            // fUses is the balance and fUseCalls the number of calls: +1 followed by -1 leaves 0
            // and 2, which tells a released supplier from one that was never used.
            fUses += iDelta;
            fUseCalls += 1;
        }
        int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t) override { return iJob.fNumClusters; }
        void Unload(int32_t) override {}

        std::string fName;
        int32_t fFrames;
        int32_t fReadyFrames = 0;
        int fUses = 0;
        int fUseCalls = 0;
        std::vector<std::vector<int32_t>> fRequests;
    };

    class cRecordingSampleManager : public iAESampleManager
    {
    public:
        iScanForResourcesAction* GetScanAction() override { return nullptr; }
        iAESampleDataSupplier* FindSample(const std::string& iName) override
        {
            // A lookup with operator[] would leave an empty slot behind for each unknown name.
            const auto found = fSamples.find(iName);
            return found == fSamples.end() ? nullptr : found->second.get();
        }
        iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier* iFirst, int32_t iSplicePosition,
                                                iAESampleDataSupplier* iSecond, int32_t iOffset) override
        {
            // Both suppliers must exist, as their names are read. Views nest: splicing A at 2000
            // to a loop of B gives "splice(A,2000,loop(B,10,20),0)".
            return view("splice(" + iFirst->GetName() + "," + std::to_string(iSplicePosition) + "," +
                        iSecond->GetName() + "," + std::to_string(iOffset) + ")");
        }
        iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier* iSource, int32_t iLoopStart,
                                               int32_t iLoopEnd) override
        {
            return view("loop(" + iSource->GetName() + "," + std::to_string(iLoopStart) + "," +
                        std::to_string(iLoopEnd) + ")");
        }
        bool PushJobs(int32_t, const cAESampleJob*) override { return false; }
        bool ScheduleUnload(iAESampleDataSupplier*, int32_t*) override { return false; }
        void RequestYield() override {}
        void Start() override {}
        bool Stop() override { return false; }
        bool IsIdle() override { return true; }

        cCountingSupplier* add(const std::string& iName, int32_t iFrames = 100000)
        {
            // Adding a name again replaces its supplier: the counters start afresh and pointers to
            // the former one dangle.
            auto& slot = fSamples[iName];
            slot = std::make_unique<cCountingSupplier>(iName, iFrames);
            return slot.get();
        }
        // Finds views by their text too, such as "loop(A,10,20)"; an unknown name throws
        // std::out_of_range.
        cCountingSupplier* get(const std::string& iName) { return fSamples.at(iName).get(); }

        std::map<std::string, std::unique_ptr<cCountingSupplier>> fSamples;

    private:
        iAESampleDataSupplier* view(const std::string& iName)
        {
            auto& slot = fSamples[iName];
            // The same arguments give the same pointer, so uses from several askers add up in one
            // supplier.
            if (!slot)
                slot = std::make_unique<cCountingSupplier>(iName, 100000);
            return slot.get();
        }
    };

    // The names a slot's groups resolved to, "-" for none.
    inline std::vector<std::string> supplierNames(const std::vector<iAESampleDataSupplier*>& iSlot)
    {
        std::vector<std::string> names;
        // Null entries keep their place as "-", so index i of the result belongs to index i of the
        // slot.
        for (const iAESampleDataSupplier* supplier : iSlot)
            names.push_back(supplier ? supplier->GetName() : "-");
        return names;
    }
}
