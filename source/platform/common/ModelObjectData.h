#pragma once
// The value record of one Model object and its lock-free float read, kept apart from the store's
// implementation so that handles can read a bound object inline (no call into the store).

#include "Model.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace Model
{
    class cString;

    // One slot's value in one 64-bit word, so that a float read can take it whole without holding
    // the slot: a float is its bits in the high half with bit 0 set; a string is the pointer to its
    // cString (bit 0 clear). A cleared slot holds the string kind with a null pointer.
    struct cValue
    {
        static uint64_t encodeFloat(float iValue)
        {
            uint32_t bits;
            std::memcpy(&bits, &iValue, sizeof bits);
            return (static_cast<uint64_t>(bits) << 32) | 1u;
        }
        static uint64_t encodeString(cString* iString) { return reinterpret_cast<uintptr_t>(iString); }
        static bool isFloat(uint64_t iWord) { return (iWord & 1u) != 0; }
        static float decodeFloat(uint64_t iWord)
        {
            const uint32_t bits = static_cast<uint32_t>(iWord >> 32);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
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

        cObjectData();
        ~cObjectData();

        // The current word without holding the slot; enough for a float or the kind, never for
        // touching a string's bytes. A slot found valid after its word was read held that word
        // while it was current.
        uint64_t peekCurrentWord() const
        {
            for (;;)
            {
                const int slot = fCurrent.load(std::memory_order_acquire);
                const uint64_t word = fSlots[slot].fWord.load(std::memory_order_acquire);
                if (fSlotStates[slot].load(std::memory_order_acquire) >= 2)
                    return word;
            }
        }

        // A string value reads as 0.
        float readFloat() const
        {
            const uint64_t word = peekCurrentWord();
            return cValue::isFloat(word) ? cValue::decodeFloat(word) : 0.0f;
        }
    };

    // What a handle keeps at binding to read its object without calling the store: the record
    // (the record array lives as long as the store, and the store outlives its handles) and the
    // store's monitor switch, since a monitored read must still go through the store to be logged.
    struct cObjectView
    {
        const cObjectData* fRecord = nullptr;
        const std::atomic<bool>* fMonitorEnabled = nullptr;

        bool canReadInline() const
        {
            return fRecord != nullptr && !fMonitorEnabled->load(std::memory_order_relaxed);
        }
    };

    // The view of iId in iStore; empty when the id does not exist or the store is not this
    // module's own (then reads go through the interface).
    cObjectView viewObject(const tStore& iStore, int iId);
}
