#pragma once
// The last twelve log lines of the process, kept so that scripts can show them as the Model texts
// "traceText1" (newest) .. "traceText12" (oldest). Any thread may store; the GUI tick publishes.

#include "platform/common/Model.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace QVR::TraceText
{
    constexpr int kSlotCount = 12;
    constexpr int kMaxLineLength = 4095;

    // Lines stored so far; the sequence number of the newest line.
    extern std::atomic<uint32_t> gTraceTextSequence;

    // The text of the line with the given sequence number while it is still in the ring
    // (sequence 0 and lines pushed out give what the slot holds now).
    std::string lineAt(uint32_t iSequence);

    // Writes the ring into "traceText1".."traceText12" of the store, newest first, with the store's
    // monitor off. Throws "No such model param: traceTextN" when the store lacks one of them.
    void publish(const Model::tStore& iStore, uint32_t iSequence);

    // Stores a line of iLength bytes (at most kMaxLineLength) into slot iIndex mod 12.
    void writeSlot(uint32_t iIndex, const char* iText, size_t iLength);

    // Empties every slot and sets the counter back to 0 (tests).
    void resetForTesting();
}

// The log callback that fills the ring: the line's first 4095 bytes, cut at its first CR or LF.
void storeTraceLine(const char* iLine, void* iUserData = nullptr);
// The name the log initialiser's callers know it by.
constexpr void (*traceLineLogCallback)(const char*, void*) = &storeTraceLine;
