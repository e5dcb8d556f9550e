/*
 * Publishes a job's progress as Model values and makes each report a point where the job can be
 * stopped. A report writes the item and pass fractions first, which also brings both meta ranges
 * up to date, then derives the combined value from those ranges, and ends with the stop check,
 * which leaves by exception.
 */
#include "ProgressHandler.h"

#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"

#include <juce_core/juce_core.h>

void cCheckStopExecutor::checkStop()
{
    // Inside a pool job only the job's own exit flag is asked; the thread's flag is the fallback
    // for threads that run none.
    if (juce::ThreadPoolJob* job = juce::ThreadPoolJob::getCurrentThreadPoolJob())
    {
        if (job->shouldExit())
            throw xStopExecutor();
    }
    else if (juce::Thread::currentThreadShouldExit())
        throw xStopExecutor();
    if (const Model::cJobStopSource* source = Model::cJobStopSource::forCurrentThread())
        if (source->isStopRequested())
            throw xStopExecutor();
}

namespace Model
{
    cProgressHandler::cProgressHandler(const tStore& iStore, const std::string& iPrefix,
                                       const tObserverHandle& iHandle, iCheckStop* iCheckStop)
        : fStore(iStore), fCheckStop(iCheckStop)
    {
        fItemProgress.bind(fStore, (iPrefix + "ItemProgress").c_str(), -1, iHandle, "", false, true);
        fProgress.bind(fStore, (iPrefix + "Progress").c_str(), -1, iHandle, "", false, true);
        fPassProgress.bind(fStore, (iPrefix + "PassProgress").c_str(), -1, iHandle, "", false, true);
        fCombinedProgress.bind(fStore, (iPrefix + "CombinedProgress").c_str(), -1, iHandle, "", false, true);
        // The two description strings are created before bindByName, which gets a name but no
        // default text.
        for (const char* name : {"ItemDescription", "PassDescription"})
            findOrCreateString(fStore, iPrefix + name, "", true);
        fItemDescription.bindByName(fStore, (iPrefix + "ItemDescription").c_str());
        fPassDescription.bindByName(fStore, (iPrefix + "PassDescription").c_str());
        // Needs the bound parameters above, since the meta ids come from them.
        fProgressMeta.setup(fStore, fProgress.getMetaId(), false);
        fPassMeta.setup(fStore, fPassProgress.getMetaId(), false);
    }

    float cProgressHandler::fraction(cFloatParam& ioParam, cCachedMetaData& ioMeta, double iIndex, double iCount)
    {
        if (iCount <= 0.0)
            return 0.0f;
        const float count = static_cast<float>(iCount);
        // Rewrites the text only when the count changes. With a count of 8 the range becomes 0..8,
        // and index 2 gives 0.25.
        if (ioMeta.get().fScale.fMax != count)
        {
            const std::string spec = makeMetaSpec(0.0f, 0, 0.0f, count, 0.5f, nullptr);
            fStore->setString(ioParam.getMetaId(), spec.c_str(), -1);
            ioMeta.invalidate();
        }
        return ioMeta.get().unscale(static_cast<float>(iIndex));
    }

    void cProgressHandler::setProgress(float iItemProgress, uint64_t iItemIndex, uint64_t iItemCount,
                                       const std::string& iItemDescription, int32_t iPassIndex, int32_t iPassCount,
                                       const std::string& iPassDescription)
    {
        // Going through the signed type turns a count beyond its range negative, which yields the
        // fraction 0.
        const double itemCount = static_cast<double>(static_cast<int64_t>(iItemCount));
        fItemProgress.set(iItemProgress);
        fProgress.set(fraction(fProgress, fProgressMeta, static_cast<double>(iItemIndex), itemCount));
        fPassProgress.set(fraction(fPassProgress, fPassMeta, iPassIndex, iPassCount));
        // Relies on the fraction() calls above for the ranges. Item index 1 of 4 at 0.5 gives 1.5
        // / 4 = 0.375; with pass index 1 of 2 the combined value is 1.375 / 2 = 0.6875.
        const float itemPart =
            itemCount > 0.0 ? fProgressMeta.get().unscale(static_cast<float>(iItemIndex) + iItemProgress) : 0.0f;
        const float combined =
            iPassCount > 0 ? fPassMeta.get().unscale(static_cast<float>(iPassIndex) + itemPart) : 0.0f;
        fCombinedProgress.set(combined);
        fItemDescription.set(iItemDescription.c_str());
        fPassDescription.set(iPassDescription.c_str());
        // Comes last, so this report's values are written even when the check throws.
        checkStop();
    }

    void cProgressHandler::checkStop()
    {
        if (fCheckStop)
            fCheckStop->checkStop();
    }
}
