/*
 * Keeps the latest trace lines in a fixed ring of text slots and copies them into string
 * parameters of a Model store. Storing a line takes the next number from an atomic counter, cuts
 * the text at the first line break and replaces the oldest slot; readers map a number back to its
 * slot.
 */
#include "TraceTextRing.h"

#include "platform/common/ModelUtils.h"

#include <array>
#include <cstring>
#include <mutex>

namespace QVR::TraceText
{
    std::atomic<uint32_t> gTraceTextSequence{0};

    namespace
    {
        // A lock per slot keeps a reader from seeing half of a line being replaced.
        struct cTraceTextSlot
        {
            std::mutex fLock;
            char fText[kMaxLineLength + 1] = {};
        };

        std::array<cTraceTextSlot, kSlotCount>& ring()
        {
            static std::array<cTraceTextSlot, kSlotCount> sRing;
            return sRing;
        }

        std::string slotText(uint32_t iIndex);
    }

    // iLength must not exceed kMaxLineLength, which leaves room for the terminator. A null iText
    // is allowed with length 0, as the copy is then skipped.
    void writeSlot(uint32_t iIndex, const char* iText, size_t iLength)
    {
        cTraceTextSlot& slot = ring()[iIndex % kSlotCount];
        std::lock_guard<std::mutex> hold(slot.fLock);
        if (iLength > 0)
            std::memcpy(slot.fText, iText, iLength);
        slot.fText[iLength] = '\0';
    }

    namespace
    {
        std::string slotText(uint32_t iIndex)
        {
            cTraceTextSlot& slot = ring()[iIndex % kSlotCount];
            std::lock_guard<std::mutex> hold(slot.fLock);
            return std::string(slot.fText);
        }
    }

    // Line n lies in slot n - 1. Adding kSlotCount first keeps the unsigned sum from wrapping at
    // 0: with 8 slots, sequence 1 gives 8 and thus slot 0.
    std::string lineAt(uint32_t iSequence) { return slotText(iSequence + kSlotCount - 1); }

    void publish(const Model::tStore& iStore, uint32_t iSequence)
    {
        // The previous setting is kept and put back on both ways out, also when a write throws.
        const bool monitoring = iStore->setMonitorEnabled(false);
        try
        {
            for (int i = 0; i < kSlotCount; ++i)
            {
                const int id = Model::getParamId(iStore, "traceText" + std::to_string(i + 1));
                // Counts back from iSequence, so "traceText1" gets the newest line and higher
                // numbers get older ones.
                const std::string text = slotText(iSequence + kSlotCount - 1 - static_cast<uint32_t>(i));
                iStore->setString(id, text.c_str(), -1);
            }
        }
        catch (...)
        {
            iStore->setMonitorEnabled(monitoring);
            throw;
        }
        iStore->setMonitorEnabled(monitoring);
    }

    void resetForTesting()
    {
        for (cTraceTextSlot& slot : ring())
        {
            std::lock_guard<std::mutex> hold(slot.fLock);
            slot.fText[0] = '\0';
        }
        gTraceTextSequence.store(0);
    }
}

void storeTraceLine(const char* iLine, void*)
{
    using namespace QVR::TraceText;
    // fetch_add returns the old value, so the first line gets number 1.
    const uint32_t sequence = gTraceTextSequence.fetch_add(1) + 1;
    size_t length = 0;
    if (iLine != nullptr)
        while (length < static_cast<size_t>(kMaxLineLength) && iLine[length] != '\0' && iLine[length] != '\r' &&
               iLine[length] != '\n')
            ++length;
    writeSlot((sequence - 1) % kSlotCount, iLine, length);
}
