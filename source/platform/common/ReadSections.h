#pragma once
// Read sections without a locked instruction, for data that many threads read often and that
// changes rarely (the Model's listener lists, a record under delivery). A reader marks the object
// it reads in a small table of its own thread with plain stores; a writer that has taken something
// out of the readers' reach waits until no other thread is still in a section on that object that
// began before, and may have seen it. A thread never waits for its own sections: they may nest,
// also on one object, up to kMaxDepth deep, and end in the reverse order of their start.
//
// A reader's marks may reach other processors late. A writer whose own atomic read-modify-write
// of a word that the readers also change within their sections orders it against them
// (eOrderedByWriter) needs nothing more; any other writer first makes every thread's marks
// visible with one barrier on all threads of the process (a system call that writers pay, while
// readers pay only a compiler barrier). Where the system has no such barrier, readers pay a full
// fence on entry instead.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace QVR
{
    namespace ReadSectionDetail
    {
        constexpr int kMaxDepth = 32;

        // The marks of one thread. Never freed: a thread that ends leaves its table to the next one.
        struct cThreadMarks
        {
            std::atomic<int32_t> fDepth{0};
            std::atomic<bool> fInUse{false};
            cThreadMarks* fNext = nullptr;  // set before the table is published, then fixed
            // Per level, in one word so that a writer always sees the two together: the object
            // (low 48 bits: user-space addresses need no more) and, above it, a count of the
            // sections begun there, which tells a waiting writer that one ended even when the
            // next one is on the same object.
            std::atomic<uint64_t> fEntry[kMaxDepth] = {};
        };

        // Defined here with a constant initializer, so that reaching it is one thread-pointer load.
        inline thread_local cThreadMarks* tMarks = nullptr;
        // Nonzero while readers must fence on entry (no process-wide barrier, or not known yet).
        extern std::atomic<int32_t> gReadersFence;

        constexpr unsigned kObjectBits = 48;
        constexpr uint64_t kObjectMask = (uint64_t{1} << kObjectBits) - 1;

        inline uint64_t objectBits(const void* iObject) { return reinterpret_cast<uintptr_t>(iObject) & kObjectMask; }

        // The level's next entry: the count one up, on iObject.
        inline void markLevel(std::atomic<uint64_t>& ioEntry, const void* iObject)
        {
            const uint64_t count = (ioEntry.load(std::memory_order_relaxed) >> kObjectBits) + 1;
            ioEntry.store((count << kObjectBits) | objectBits(iObject), std::memory_order_release);
        }

        cThreadMarks* claimMarks();
        [[noreturn]] void throwTooDeep();
    }

    class cReadSection
    {
    public:
        explicit cReadSection(const void* iObject)
        {
            using namespace ReadSectionDetail;
            cThreadMarks* marks = tMarks;
            if (__builtin_expect(marks == nullptr, 0))
                marks = claimMarks();
            const int32_t depth = marks->fDepth.load(std::memory_order_relaxed);
            if (depth == kMaxDepth)
                throwTooDeep();
            enter(marks, depth, iObject);
        }

        // A section on iObject nested in iOuter, which must be this thread's innermost section: as
        // cReadSection(iObject), without looking up the thread's marks.
        cReadSection(const cReadSection& iOuter, const void* iObject)
        {
            using namespace ReadSectionDetail;
            const int32_t depth = iOuter.fDepth + 1;
            if (depth == kMaxDepth)
                throwTooDeep();
            enter(iOuter.fMarks, depth, iObject);
        }

        // Makes this (innermost) section one on iObject: as leaving it and entering a new one,
        // at less cost. Null leaves it open on nothing.
        void moveTo(const void* iObject)
        {
            using namespace ReadSectionDetail;
            markLevel(fMarks->fEntry[fDepth], iObject);
            if (__builtin_expect(gReadersFence.load(std::memory_order_relaxed) != 0, 0))
                std::atomic_thread_fence(std::memory_order_seq_cst);
            else
                std::atomic_signal_fence(std::memory_order_seq_cst);
        }

        ~cReadSection()
        {
            // Release: everything read in the section comes before its end.
            fMarks->fDepth.store(fDepth, std::memory_order_release);
        }

        // This section's thread among the live ones (a thread that ends leaves it to a later one).
        const void* thread() const { return fMarks; }

        cReadSection(const cReadSection&) = delete;
        cReadSection& operator=(const cReadSection&) = delete;

    private:
        void enter(ReadSectionDetail::cThreadMarks* ioMarks, int32_t iDepth, const void* iObject)
        {
            using namespace ReadSectionDetail;
            markLevel(ioMarks->fEntry[iDepth], iObject);
            ioMarks->fDepth.store(iDepth + 1, std::memory_order_release);
            if (__builtin_expect(gReadersFence.load(std::memory_order_relaxed) != 0, 0))
                std::atomic_thread_fence(std::memory_order_seq_cst);
            else
                std::atomic_signal_fence(std::memory_order_seq_cst);
            fMarks = ioMarks;
            fDepth = iDepth;
        }

        ReadSectionDetail::cThreadMarks* fMarks;
        int32_t fDepth;
    };

    enum class eReadSectionOrder
    {
        eNeedsBarrier,     // the writer changed what readers find with plain stores
        eOrderedByWriter,  // the writer's atomic read-modify-write of a word the readers change orders it
    };

    // Returns once every section on iObject that another thread began before this call has ended.
    void waitForReadSections(const void* iObject, eReadSectionOrder iOrder);
    // The same for each of iCount objects, with one barrier for all of them.
    void waitForReadSections(const void* const* iObjects, size_t iCount, eReadSectionOrder iOrder);

    // True when this thread is in a section on iObject.
    bool isInReadSection(const void* iObject);
}
