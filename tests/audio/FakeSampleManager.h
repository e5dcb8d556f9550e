/*
 * Supplies sample data to audio code under test without files or loading. The manager finds
 * suppliers by name, and a supplier computes its frames at each read from the function it was
 * built with. Requests are recorded but start nothing: readiness changes only when a test sets
 * fReady. Loading, unloading, splicing, looping and scanning are reduced to fixed answers, and the
 * public fields let a test set conditions and read the counters.
 */
#pragma once
// A sample manager of in-memory samples for the tests of the audio code: each supplier's frames
// are a function of the frame index (right = -left), with counters of uses, reads and requests.

#include "platform/audio/dsp/SampleDataSupplier.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace AudioTest
{
    // The raw kind writes zeros outside the sample and reports the full count; the end-limited kind
    // delivers only up to the end (as a looped kind does).
    class cFakeSupplier : public iAESampleDataSupplier
    {
    public:
        // iValue is called only with indices from 0 to iFrames - 1, so it need not handle
        // positions outside the sample.
        cFakeSupplier(std::string iName, int32_t iFrames, float iRate, std::function<float(int32_t)> iValue,
                      bool iEndLimited = false)
            : fName(std::move(iName)), fFrames(iFrames), fRate(iRate), fValue(std::move(iValue)),
              fEndLimited(iEndLimited)
        {
        }
        const std::string& GetName() const override { return fName; }
        bool IsMono() const override { return false; }
        int32_t GetNumFrames() const override { return fFrames; }
        float GetSampleRate() const override { return fRate; }
        int32_t AlignReadPosition(int32_t iPosition) const override { return iPosition; }
        bool IsDataReady(int32_t, int32_t) override { return fReady; }
        // Accepts each request and stores priority, position and count in that order, leaving
        // fReady as it is.
        bool RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) override
        {
            fRequests.push_back({iPriority, iPosition, iCount});
            return true;
        }
        // With 100 frames, position 90 and count 20, the raw kind writes 10 values and 10 zeros
        // and returns 20, while the end-limited kind writes 10 and returns 10. Positions before 0
        // read as zeros in both kinds.
        int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override
        {
            ++fReads;
            int32_t count = iCount;
            // Beyond the end the difference is negative; the lower bound of 0 makes that an empty
            // read.
            if (fEndLimited)
                count = std::max(0, std::min(iCount, fFrames - iPosition));
            for (int32_t i = 0; i < count; ++i)
            {
                const int32_t frame = iPosition + i;
                const float value = frame >= 0 && frame < fFrames ? fValue(frame) : 0.0f;
                oLeft[i] = value;
                if (oRight != nullptr)
                    oRight[i] = -value;
            }
            return count;
        }
        float GetLevelAt(int32_t) const override { return 1.0f; }
        int32_t GetLoudestPosition() const override { return 0; }
        void AddUse(int32_t iDelta) override { fUses += iDelta; }
        int32_t ProcessLoadJob(const cAESampleJob& iJob, int32_t) override { return iJob.fNumClusters; }
        void Unload(int32_t) override {}

        std::string fName;
        int32_t fFrames;
        float fRate;
        std::function<float(int32_t)> fValue;
        bool fEndLimited;
        bool fReady = true;
        int fUses = 0;
        int fReads = 0;
        std::vector<std::vector<int32_t>> fRequests;
    };

    class cFakeManager : public iAESampleManager
    {
    public:
        // The pointer is not owned by the caller; it lives as long as the map or a test holds the
        // supplier.
        iAESampleDataSupplier* FindSample(const std::string& iName) override
        {
            const auto found = fSamples.find(iName);
            return found == fSamples.end() ? nullptr : found->second.get();
        }
        iScanForResourcesAction* GetScanAction() override { return nullptr; }
        iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier*, int32_t, iAESampleDataSupplier*,
                                                int32_t) override
        {
            return nullptr;
        }
        iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier*, int32_t, int32_t) override { return nullptr; }
        bool PushJobs(int32_t, const cAESampleJob*) override { return true; }
        bool ScheduleUnload(iAESampleDataSupplier*, int32_t*) override { return false; }
        void RequestYield() override {}
        void Start() override {}
        bool Stop() override { return false; }
        bool IsIdle() override { return true; }
        // Adding a second supplier of the same name replaces the first. The return value keeps the
        // concrete type, which gives a test access to the counters that the map's base pointers
        // hide.
        std::shared_ptr<cFakeSupplier> add(std::shared_ptr<cFakeSupplier> iSupplier)
        {
            fSamples[iSupplier->GetName()] = iSupplier;
            return iSupplier;
        }
        std::map<std::string, std::shared_ptr<iAESampleDataSupplier>> fSamples;
    };
}
