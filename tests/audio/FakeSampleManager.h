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
        cFakeSupplier(std::string iName, int32_t iFrames, float iRate, std::function<float(int32_t)> iValue,
                      bool iEndLimited = false)
            : fName(std::move(iName)), fFrames(iFrames), fRate(iRate), fValue(std::move(iValue)),
              fEndLimited(iEndLimited)
        {
        }
        const std::string& GetName() const override { return fName; }
        int32_t GetNumFrames() const override { return fFrames; }
        float GetSampleRate() const override { return fRate; }
        bool IsDataReady(int32_t, int32_t) override { return fReady; }
        void RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) override
        {
            fRequests.push_back({iPriority, iPosition, iCount});
        }
        int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) override
        {
            ++fReads;
            int32_t count = iCount;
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
        void AddUse(int32_t iDelta) override { fUses += iDelta; }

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
        std::shared_ptr<iAESampleDataSupplier> FindSample(const std::string& iName) override
        {
            const auto found = fSamples.find(iName);
            return found == fSamples.end() ? nullptr : found->second;
        }
        iScanForResourcesAction* GetScanAction() override { return nullptr; }
        void Start() override {}
        std::shared_ptr<cFakeSupplier> add(std::shared_ptr<cFakeSupplier> iSupplier)
        {
            fSamples[iSupplier->GetName()] = iSupplier;
            return iSupplier;
        }
        std::map<std::string, std::shared_ptr<iAESampleDataSupplier>> fSamples;
    };
}
