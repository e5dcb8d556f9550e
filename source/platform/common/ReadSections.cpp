#include "ReadSections.h"
#include "SpinBackOff.h"

#include "platform/os/ThreadSystem.h"

#include <stdexcept>

namespace QVR
{
    namespace ReadSectionDetail
    {
        std::atomic<int32_t> gReadersFence{1};

        namespace
        {
            // Every table ever made, newest first; only ever grows.
            std::atomic<cThreadMarks*> gAllMarks{nullptr};

            bool processBarrierReady()
            {
                // Readers stop fencing only once the barrier works, and every writer sees this
                // answer before it relies on it.
                static const bool sReady = [] {
                    const bool ready = OS::prepareProcessBarrier();
                    if (ready)
                        gReadersFence.store(0, std::memory_order_release);
                    return ready;
                }();
                return sReady;
            }

            // Gives the thread's table back when the thread ends.
            struct cMarksOwner
            {
                bool fClaimed = false;
                ~cMarksOwner()
                {
                    if (tMarks != nullptr)
                        tMarks->fInUse.store(false, std::memory_order_release);
                    tMarks = nullptr;
                    tEnded = true;
                }
                static thread_local bool tEnded;
            };
            thread_local bool cMarksOwner::tEnded = false;
            thread_local cMarksOwner tOwner;
        }

        cThreadMarks* claimMarks()
        {
            processBarrierReady();
            cThreadMarks* marks = nullptr;
            for (cThreadMarks* m = gAllMarks.load(std::memory_order_acquire); m != nullptr && marks == nullptr;
                 m = m->fNext)
            {
                bool inUse = false;
                if (m->fInUse.compare_exchange_strong(inUse, true, std::memory_order_acquire))
                    marks = m;
            }
            if (marks == nullptr)
            {
                marks = new cThreadMarks;
                marks->fInUse.store(true, std::memory_order_relaxed);
                marks->fNext = gAllMarks.load(std::memory_order_relaxed);
                while (!gAllMarks.compare_exchange_weak(marks->fNext, marks, std::memory_order_release,
                                                        std::memory_order_relaxed))
                {
                }
            }
            tMarks = marks;
            // A section begun while the thread's destructors run keeps its table for good.
            if (!cMarksOwner::tEnded)
                tOwner.fClaimed = true;
            return marks;
        }

        void throwTooDeep()
        {
            throw std::logic_error("cReadSection: one thread is in too many read sections at once");
        }
    }

    void waitForReadSections(const void* iObject, eReadSectionOrder iOrder)
    {
        waitForReadSections(&iObject, 1, iOrder);
    }

    void waitForReadSections(const void* const* iObjects, size_t iCount, eReadSectionOrder iOrder)
    {
        using namespace ReadSectionDetail;
        if (iOrder == eReadSectionOrder::eNeedsBarrier)
        {
            if (processBarrierReady())
                OS::processBarrier();
            else
                std::atomic_thread_fence(std::memory_order_seq_cst);  // the readers fence on entry
        }
        const cThreadMarks* own = tMarks;
        for (const cThreadMarks* m = gAllMarks.load(std::memory_order_acquire); m != nullptr; m = m->fNext)
        {
            if (m == own)
                continue;
            for (int32_t level = 0; level < m->fDepth.load(std::memory_order_acquire); ++level)
            {
                const uint64_t entry = m->fEntry[level].load(std::memory_order_acquire);
                bool wanted = false;
                for (size_t k = 0; k < iCount && !wanted; ++k)
                    wanted = objectBits(iObjects[k]) == (entry & kObjectMask);
                if (!wanted)
                    continue;
                // Until that section ends: the level empties, or holds another section.
                int attempts = 0;
                while (m->fDepth.load(std::memory_order_acquire) > level &&
                       m->fEntry[level].load(std::memory_order_acquire) == entry)
                    spinBackOff(attempts);
            }
        }
    }

    bool isInReadSection(const void* iObject)
    {
        using namespace ReadSectionDetail;
        const ReadSectionDetail::cThreadMarks* marks = ReadSectionDetail::tMarks;
        if (marks == nullptr)
            return false;
        const int32_t depth = marks->fDepth.load(std::memory_order_relaxed);
        for (int32_t level = 0; level < depth; ++level)
            if ((marks->fEntry[level].load(std::memory_order_relaxed) & kObjectMask) == objectBits(iObject))
                return true;
        return false;
    }
}
