#pragma once
// The value record of one Model object and its lock-free float read, kept apart from the store's
// implementation so that handles can read a bound object inline (no call into the store).

#include "Model.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Model
{
    class cString;

    // One slot's value in one 64-bit word, so that a float read can take it whole without holding
    // the slot: a float is its bits in the low half with the top bit set; a string is the pointer
    // to its cString (top bit clear: user-space addresses never have it). A cleared slot holds the
    // string kind with a null pointer. Taking the float from the low half costs a reader nothing.
    struct cValue
    {
        static constexpr uint64_t kFloatMark = uint64_t{1} << 63;

        static uint64_t encodeFloat(float iValue)
        {
            uint32_t bits;
            std::memcpy(&bits, &iValue, sizeof bits);
            return bits | kFloatMark;
        }
        static uint64_t encodeString(cString* iString) { return reinterpret_cast<uintptr_t>(iString); }
        static bool isFloat(uint64_t iWord) { return static_cast<int64_t>(iWord) < 0; }
        static float decodeFloat(uint64_t iWord) { return iStore::floatOfWord(iWord); }
        static cString* decodeString(uint64_t iWord) { return reinterpret_cast<cString*>(static_cast<uintptr_t>(iWord)); }

        std::atomic<uint64_t> fWord{0};
    };

    struct alignas(64) cObjectData
    {
        static constexpr int kRingSize = 2;

        cValue fSlots[kRingSize];
        // 0 free, 1 claimed, 2+ valid: 1 + (1 while current) + readers holding it.
        std::atomic<int32_t> fSlotStates[kRingSize];
        std::atomic<int32_t> fCurrent{0};
        std::atomic<int32_t> fLastWritten{0};
        // Registrations in both lists; a write with none and no monitor skips the listener lock.
        std::atomic<int32_t> fListenerCount{0};
        // The value when it is a float, else 0 (the string kind): a float lives here alone, so a float
        // write or read is one store or load; strings live in the slot ring, whose current slot keeps
        // the last string (unused) while the value is a float. A string write stores 0 here after it
        // made its slot current, so a reader that finds 0 finds that string or a newer one current.
        std::atomic<uint64_t> fFloatWord{0};

        cObjectData();
        ~cObjectData();

        uint64_t peekFloatWord() const { return fFloatWord.load(std::memory_order_acquire); }

        // A string value reads as 0: its float word is 0, whose low half is the bits of 0.0f.
        float readFloat() const { return cValue::decodeFloat(peekFloatWord()); }
    };

    // The interface's inline read steps from one record's float word to the next by this much.
    static_assert(sizeof(cObjectData) == iStore::kInlineRecordBytes, "a record is one cache line");
    static_assert(offsetof(cObjectData, fFloatWord) == iStore::kInlineFloatWordOffset,
                  "the interface's inline read finds the float word there");

    // Stores of this process whose monitor is on. A monitored read must go through its store to be
    // logged; a cFloatParam's read after a change checks this one global instead of its own store's
    // switch (a cFloatWrap's inline read is repointed instead, see tInlineRead), at the price of
    // slower handle reads while any store is debugged.
    extern std::atomic<int32_t> gMonitoringStores;

    // What a handle keeps at binding to read its object without calling the store: the record
    // (the record array lives as long as the store, and the store outlives its handles).
    struct cObjectView
    {
        const cObjectData* fRecord = nullptr;

        bool canReadInline() const
        {
            return fRecord != nullptr && gMonitoringStores.load(std::memory_order_relaxed) == 0;
        }
    };

    // Where a cFloatWrap that does not listen takes its float from: a pointer to a word holding a
    // float, read without a call. It points at the record's float word while no store's monitor
    // is on (a monitored read must go through its store to be logged), else at gSlowPathWord,
    // which holds no float and so sends the read to the store. Switching a monitor on or off
    // repoints every attached read (rare, under one lock); each read pays nothing for it.
    typedef std::atomic<const std::atomic<uint64_t>*> tInlineRead;
    extern const std::atomic<uint64_t> gSlowPathWord;
    // Registers ioRead and points it at iRecord's float word (or gSlowPathWord while monitoring).
    void attachInlineRead(tInlineRead& ioRead, const cObjectData& iRecord);
    // Unregisters ioRead and points it at gSlowPathWord.
    void detachInlineRead(tInlineRead& ioRead);

    // The view of iId in iStore; empty when the id does not exist or the store is not this
    // module's own (then reads go through the interface).
    cObjectView viewObject(const tStore& iStore, int iId);
}
