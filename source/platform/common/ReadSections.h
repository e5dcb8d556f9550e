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
        constexpr uintptr_t kMarksAlignment = 512;

        // The marks of one thread. Never freed: a thread that ends leaves its table to the next one.
        // Aligned so that a section finds the table from its level's address alone; the levels
        // end where the table does.
        struct alignas(kMarksAlignment) cThreadMarks
        {
            // Per level, in one word so that a writer always sees the two together: the object
            // (its low 48 bits, in the high ones: user-space addresses need no more; none for a
            // level not in use) and, below it, a count of the sections begun and ended there,
            // which tells a waiting writer that one ended even when the next one is on the same
            // object. The levels in use come first: sections end in the reverse order of their
            // start, so a section's start or end leaves them so, and one store marks it.
            typedef std::atomic<uint64_t> tLevel;

            cThreadMarks* fNext = nullptr;  // set before the table is published, then fixed
            std::atomic<bool> fInUse{false};
            alignas(kMaxDepth * sizeof(tLevel)) tLevel fEntry[kMaxDepth] = {};

            static cThreadMarks* of(const tLevel* iLevel)
            {
                return reinterpret_cast<cThreadMarks*>(reinterpret_cast<uintptr_t>(iLevel) & ~(kMarksAlignment - 1));
            }
            // Whether iLevel is past the last level of its table: at the start of the next one.
            static bool isPastLast(const tLevel* iLevel)
            {
                return (reinterpret_cast<uintptr_t>(iLevel) & (kMarksAlignment - 1)) == 0;
            }
        };
        static_assert(sizeof(cThreadMarks) == kMarksAlignment &&
                          offsetof(cThreadMarks, fEntry) + sizeof(cThreadMarks::fEntry) == kMarksAlignment,
                      "a level's address tells its table, and the levels end where it does");

        // Defined here with a constant initializer; initial-exec, so that reaching it is a
        // thread-pointer load at a fixed offset also in position-independent code (the library
        // is never loaded after the start).
        inline thread_local cThreadMarks* tMarks __attribute__((tls_model("initial-exec"))) = nullptr;

        // Whether sections fence on entry (the process barrier does not work here). Written once,
        // with the answer whether the barrier works, which every thread asks for (claimMarks)
        // before its first section: no section reads it before.
        extern bool gReadersFence __attribute__((visibility("hidden")));

        constexpr unsigned kCountBits = 16;

        // What a section open on nothing names (cReadSection::moveTo(nullptr)): its level is in use.
        extern const char gNothing __attribute__((visibility("hidden")));

        // The object an entry names, as objectOf(entry) tells it.
        inline uint64_t objectBits(const void* iObject)
        {
            return (reinterpret_cast<uintptr_t>(iObject) << kCountBits) >> kCountBits;
        }
        inline uint64_t objectOf(uint64_t iEntry) { return iEntry >> kCountBits; }

        // The entry after iEntry at its level: the count one up, on iObject (none: not in use). No
        // wide constant, so that no register is kept for one.
        inline uint64_t nextEntry(uint64_t iEntry, const void* iObject)
        {
            return (reinterpret_cast<uintptr_t>(iObject) << kCountBits) | static_cast<uint16_t>(iEntry + 1);
        }

        cThreadMarks* claimMarks();
        [[noreturn]] void throwTooDeep();
    }

    // A section is its level alone, so that it takes one register where it is kept.
    class cReadSection
    {
        typedef ReadSectionDetail::cThreadMarks cThreadMarks;

    public:
        explicit cReadSection(const void* iObject)
        {
            using namespace ReadSectionDetail;
            cThreadMarks* marks = tMarks;
            if (__builtin_expect(marks == nullptr, 0))
                marks = claimMarks();
            // The first level not in use: only this thread changes them.
            cThreadMarks::tLevel* level = marks->fEntry;
            while (__builtin_expect(objectOf(level->load(std::memory_order_relaxed)) != 0, 0))
                if (cThreadMarks::isPastLast(++level))
                    throwTooDeep();
            enter(level, iObject);
        }

        // A section on iObject nested in iOuter, which must be this thread's innermost section: as
        // cReadSection(iObject), without looking up the thread's marks.
        cReadSection(const cReadSection& iOuter, const void* iObject)
        {
            cThreadMarks::tLevel* level = iOuter.fLevel + 1;
            if (cThreadMarks::isPastLast(level))
                ReadSectionDetail::throwTooDeep();
            enter(level, iObject);
        }

        // Makes this (innermost) section one on iObject: as leaving it and entering a new one,
        // at less cost. Null leaves it open on nothing.
        void moveTo(const void* iObject)
        {
            enter(fLevel, iObject != nullptr ? iObject : &ReadSectionDetail::gNothing);
        }

        ~cReadSection()
        {
            // Release: everything read in the section comes before its end.
            fLevel->store(ReadSectionDetail::nextEntry(fLevel->load(std::memory_order_relaxed), nullptr),
                          std::memory_order_release);
        }

        // This section's thread among the live ones (a thread that ends leaves it to a later one).
        const void* thread() const { return cThreadMarks::of(fLevel); }

        cReadSection(const cReadSection&) = delete;
        cReadSection& operator=(const cReadSection&) = delete;

    private:
        void enter(cThreadMarks::tLevel* ioLevel, const void* iObject)
        {
            fLevel = ioLevel;
            ioLevel->store(ReadSectionDetail::nextEntry(ioLevel->load(std::memory_order_relaxed), iObject),
                           std::memory_order_release);
            orderBeforeReads();
        }

        // Orders the marks before the section's reads: for the compiler only where writers make
        // the marks visible with the process barrier.
        static void orderBeforeReads()
        {
            if (__builtin_expect(ReadSectionDetail::gReadersFence, 0))
                std::atomic_thread_fence(std::memory_order_seq_cst);
            else
                std::atomic_signal_fence(std::memory_order_seq_cst);
        }

        cThreadMarks::tLevel* fLevel;
    };

    enum class eReadSectionOrder
    {
        eNeedsBarrier,     // the writer changed what readers find with plain stores
        eOrderedByWriter,  // the writer's atomic read-modify-write of a word the readers change orders it
    };

    // The objects of an array: fCount of them, the first at fFirst, each fStride bytes after the
    // one before.
    struct scObjectArray
    {
        const void* fFirst = nullptr;
        size_t fStride = 1;
        size_t fCount = 0;
    };

    // Returns once every section on iObject that another thread began before this call has ended.
    void waitForReadSections(const void* iObject, eReadSectionOrder iOrder);
    // The same for each of iCount objects, with one barrier for all of them.
    void waitForReadSections(const void* const* iObjects, size_t iCount, eReadSectionOrder iOrder);
    // The same for iObject and every object of iArray.
    void waitForReadSections(const void* iObject, const scObjectArray& iArray, eReadSectionOrder iOrder);

    // True when this thread is in a section on iObject.
    bool isInReadSection(const void* iObject);
}
