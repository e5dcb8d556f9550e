#pragma once
// Progress of a procedure as Model values under a prefix the script chose, and the stop check of
// the window's jobs.
//
// Values written by every report, each name after the prefix: "ItemProgress" (as given),
// "Progress" (item index / item count), "PassProgress" (pass index / pass count),
// "CombinedProgress" ((pass index + (item index + item progress) / item count) / pass count),
// "ItemDescription" and "PassDescription". The divisions go through the meta texts of "Progress"
// and "PassProgress", which a report rewrites to the linear range 0..count whenever their range
// maximum differs from the count. A count of 0 or less gives the fraction 0.

#include "platform/common/Model.h"
#include "platform/common/ModelHandles.h"
#include "tavrin/globals/Progress.h"

#include <exception>
#include <string>

class cCheckStopExecutor : public Model::iCheckStop
{
public:
    class xStopExecutor : public std::exception
    {
    public:
        const char* what() const noexcept override { return "Stopped"; }
    };

    // Throws xStopExecutor when the calling thread runs a pool job asked to exit, is a JUCE thread
    // asked to exit, or runs a job whose stop source was signalled; returns otherwise.
    void checkStop() override;
};

namespace Model
{
    class cProgressHandler : public iProgress
    {
    public:
        cProgressHandler(const tStore& iStore, const std::string& iPrefix, const tObserverHandle& iHandle,
                         iCheckStop* iCheckStop);
        cProgressHandler(const cProgressHandler&) = delete;
        cProgressHandler& operator=(const cProgressHandler&) = delete;

        void setProgress(float iItemProgress, uint64_t iItemIndex, uint64_t iItemCount,
                         const std::string& iItemDescription, int32_t iPassIndex, int32_t iPassCount,
                         const std::string& iPassDescription) override;
        void checkStop() override;

    private:
        // Index / count through the parameter's meta text, rewritten first when its range is not 0..count.
        float fraction(cFloatParam& ioParam, cCachedMetaData& ioMeta, double iIndex, double iCount);

        tStore fStore;
        cFloatParam fItemProgress;
        cFloatParam fProgress;
        cFloatParam fPassProgress;
        cFloatParam fCombinedProgress;
        cStringWrap fPassDescription;
        cStringWrap fItemDescription;
        cCachedMetaData fProgressMeta;
        cCachedMetaData fPassMeta;
        iCheckStop* fCheckStop;
    };
}
