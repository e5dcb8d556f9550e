#include "ReadSections.h"
#include "SpinBackOff.h"

#include "platform/os/ThreadSystem.h"

#include <stdexcept>

namespace QVR
{
    namespace ReadSectionDetail
    {
        bool gReadersFence = true;
        const char gNothing = 0;

        namespace
        {
            // Every table ever made, newest first; only ever grows.
            std::atomic<cThreadMarks*> gAllMarks{nullptr};

            // Asked by every writer before it relies on the answer, and by every thread before its
            // first section: readers stop fencing only where the barrier works. The answer's
            // initialization orders gReadersFence before whatever comes after any thread's call.
            bool processBarrierReady()
            {
                static const bool sReady = [] {
                    const bool ready = OS::prepareProcessBarrier();
                    gReadersFence = !ready;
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

    namespace
    {
        // Waits for the sections of other threads on the objects that iWanted(object bits) names.
        template <typename tWanted>
        void waitForSectionsOn(tWanted iWanted, eReadSectionOrder iOrder)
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
                // Up to the first level not in use: none above it is.
                for (const cThreadMarks::tLevel* level = m->fEntry; !cThreadMarks::isPastLast(level); ++level)
                {
                    const uint64_t entry = level->load(std::memory_order_acquire);
                    if (objectOf(entry) == 0)
                        break;
                    if (!iWanted(objectOf(entry)))
                        continue;
                    // Until that section ends: the level empties, or holds another section.
                    int attempts = 0;
                    while (level->load(std::memory_order_acquire) == entry)
                        spinBackOff(attempts);
                }
            }
        }
    }

    void waitForReadSections(const void* iObject, eReadSectionOrder iOrder)
    {
        waitForReadSections(&iObject, 1, iOrder);
    }

    void waitForReadSections(const void* const* iObjects, size_t iCount, eReadSectionOrder iOrder)
    {
        using ReadSectionDetail::objectBits;
        waitForSectionsOn(
            [iObjects, iCount](uint64_t iObject) {
                for (size_t k = 0; k < iCount; ++k)
                    if (objectBits(iObjects[k]) == iObject)
                        return true;
                return false;
            },
            iOrder);
    }

    void waitForReadSections(const void* iObject, const scObjectArray& iArray, eReadSectionOrder iOrder)
    {
        using ReadSectionDetail::objectBits;
        const uint64_t object = objectBits(iObject);
        const uint64_t first = objectBits(iArray.fFirst);
        waitForSectionsOn(
            [&](uint64_t iObject) {
                const uint64_t offset = iObject - first;  // wraps for objects before the array
                return iObject == object ||
                       (offset < iArray.fCount * iArray.fStride && offset % iArray.fStride == 0);
            },
            iOrder);
    }

    bool isInReadSection(const void* iObject)
    {
        using namespace ReadSectionDetail;
        const ReadSectionDetail::cThreadMarks* marks = ReadSectionDetail::tMarks;
        if (marks == nullptr)
            return false;
        for (const cThreadMarks::tLevel* level = marks->fEntry; !cThreadMarks::isPastLast(level); ++level)
        {
            const uint64_t object = objectOf(level->load(std::memory_order_relaxed));
            if (object == 0)
                break;
            if (object == objectBits(iObject))
                return true;
        }
        return false;
    }
}
