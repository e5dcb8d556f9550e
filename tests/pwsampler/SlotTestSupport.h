/*
 * A test files stacks with add(), lets the code under test find them through getStack(), and then
 * reads the counts and lists straight from the public members. The map and the test share each
 * stack, so its counts stay readable after other holders have let go of it. Use counts and the
 * ready flag are atomic, and the request and load-start lists grow under their own fLock, so a
 * test that reads a list while calls may still arrive must take that lock too.
 */
#pragma once
// Aids of the drum sampler block tests: stacks that count their uses per channel group and record
// their requests, a services object that files them by (kit piece, stroke type), and an owner that
// records load starts.

#include "TavrinGlobalsTestBase.h"

#include "platform/audio/PWSampler/OwnerCallbacks.h"
#include "platform/audio/dsp/MultiSample.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QVR::Test
{
    struct cStackRequest
    {
        int32_t fPriority;
        int32_t fFirstFrame;
        int32_t fCount;
        std::array<int32_t, kMultiSampleGroups> fMask;
        bool operator==(const cStackRequest& iOther) const
        {
            return fPriority == iOther.fPriority && fFirstFrame == iOther.fFirstFrame && fCount == iOther.fCount &&
                   fMask == iOther.fMask;
        }
    };

    class cCountingStack : public iMultiSample
    {
    public:
        bool SelectLayer(float, iSampleDataLayer**, float*, float*) override { return false; }
        bool SelectLayerByVelocity(int32_t, bool, float*, iSampleDataLayer**) override { return false; }
        bool SelectLayerByTwoVelocities(int32_t, int32_t, bool, float, float*, iSampleDataLayer**) override
        {
            return false;
        }
        // A null mask stands for every group. Otherwise any nonzero entry selects its group, and
        // iDelta is added as it is, not multiplied by the entry: a delta of 1 with a mask value of
        // 2 adds 1. A negative delta takes uses back.
        void AddUse(int32_t iDelta, const int32_t* iGroupMask) override
        {
            for (int group = 0; group < kMultiSampleGroups; ++group)
                if (iGroupMask == nullptr || iGroupMask[group] != 0)
                    fUses[size_t(group)] += iDelta;
        }
        // The mask is ignored. With fReady false the stack reports 1 of 4 for both counts, so it
        // looks partly loaded rather than empty; with fReady true it reports 4 of 4.
        void GetLoadState(int32_t* oStartsReady, int32_t* oWhollyReady, int32_t* oTotal, const int32_t*,
                          bool) override
        {
            ++fLoadStateCalls;
            *oStartsReady = fReady ? 4 : 1;
            *oWhollyReady = *oStartsReady;
            *oTotal = 4;
        }
        void RequestData(int32_t iPriority, int32_t iFirstFrame, int32_t iCount, const int32_t* iGroupMask) override
        {
            std::lock_guard<std::mutex> lock(fLock);
            cStackRequest request{iPriority, iFirstFrame, iCount, {}};
            // A null mask is stored as all ones, so it compares equal to an explicit mask of ones.
            // Other values are kept unchanged, so masks holding 1 and 2 differ under operator==
            // although AddUse treats them alike.
            for (int group = 0; group < kMultiSampleGroups; ++group)
                request.fMask[size_t(group)] = iGroupMask == nullptr ? 1 : iGroupMask[group];
            fRequests.push_back(request);
        }
        const std::vector<float>& GetGroupGains() const override { return fGains; }
        double GetPitchRatio() const override { return 1.0; }
        void SetPitchRatio(double) override {}
        bool HasAmpEnvelope() const override { return false; }
        float LowestLayerEnvelopeLevel() override { return 0.0f; }
        float HighestLayerEnvelopeLevel() override { return 0.0f; }

        // Atomics can't be copied, so this loads them one by one into a plain array that a test
        // can compare. While other threads add uses, the groups may come from different moments.
        std::array<int32_t, kMultiSampleGroups> uses() const
        {
            std::array<int32_t, kMultiSampleGroups> values{};
            for (int group = 0; group < kMultiSampleGroups; ++group)
                values[size_t(group)] = fUses[size_t(group)].load();
            return values;
        }

        std::array<std::atomic<int32_t>, kMultiSampleGroups> fUses{};
        std::atomic<bool> fReady{true};
        int fLoadStateCalls = 0;
        std::mutex fLock;
        std::vector<cStackRequest> fRequests;
        // The parentheses matter: braces would make a list of two floats instead of one gain of 1
        // per group.
        std::vector<float> fGains = std::vector<float>(kMultiSampleGroups, 1.0f);
    };

    class cStackServices : public cTavrinGlobalsTestBase
    {
    public:
        std::shared_ptr<iMultiSample> getStack(int32_t iKitPiece, int32_t iStrokeType) override
        {
            const auto found = fStacks.find({iKitPiece, iStrokeType});
            return found == fStacks.end() ? nullptr : found->second;
        }
        int strokeTypeNameToId(const std::string& iName) override
        {
            const auto found = fStrokeTypes.find(iName);
            return found == fStrokeTypes.end() ? -1 : found->second;
        }

        // Adding the same pair again replaces the filed stack; a pointer kept from the first call
        // stays valid but is no longer found by getStack().
        std::shared_ptr<cCountingStack> add(int32_t iKitPiece, int32_t iStrokeType)
        {
            auto stack = std::make_shared<cCountingStack>();
            fStacks[{iKitPiece, iStrokeType}] = stack;
            return stack;
        }

        std::map<std::pair<int32_t, int32_t>, std::shared_ptr<cCountingStack>> fStacks;
        std::map<std::string, int> fStrokeTypes{{"HIT", 1}, {"RIM", 2}};
    };

    class cRecordingOwner : public Block::iOwnerCallbacks
    {
    public:
        void updateActivity() override { ++fActivityUpdates; }
        int32_t getFilterEnvUpdateRate() override { return fFilterEnvUpdateRate; }
        void notifyLoadStart(int32_t iKitPiece) override
        {
            std::lock_guard<std::mutex> lock(fLock);
            fLoadStarts.push_back(iKitPiece);
        }

        int fActivityUpdates = 0;
        int32_t fFilterEnvUpdateRate = 2;
        std::mutex fLock;
        std::vector<int32_t> fLoadStarts;
    };
}
