#pragma once
// Whole-second UTC times as the text "%Y-%m-%d %H:%M:%S" (the form of SQL's CURRENT_TIMESTAMP).

#include <chrono>
#include <string>

namespace UtcTimeText
{
    std::string format(std::chrono::system_clock::time_point iTime);
    // False when the text is not in that form or names no valid time.
    bool parse(const std::string& iText, std::chrono::system_clock::time_point& oTime);
}
