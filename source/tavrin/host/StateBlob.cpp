/*
 * Writes the state as 0-terminated strings behind a magic and reads it back by splitting at the 0
 * bytes, then pairing the strings as key and value.
 */
#include "StateBlob.h"

#include <cstring>
#include <vector>

namespace
{
    constexpr char kMagic[4] = {'T', 'A', 'V', 'R'};
    // The magic plus the two 0 bytes of an entry whose key and value are both empty.
    constexpr size_t kMinimumSize = 6;
}

void appendStateBlob(const PlugWrap::tPlugState& iState, std::string& ioBytes)
{
    ioBytes.append(kMagic, sizeof(kMagic));
    // Keys and values must not contain a 0 byte, because the reader would split them there.
    for (const auto& entry : iState)
    {
        ioBytes.append(entry.first);
        ioBytes.push_back('\0');
        ioBytes.append(entry.second);
        ioBytes.push_back('\0');
    }
}

bool parseStateBlob(const void* iData, size_t iSize, PlugWrap::tPlugState& oState, std::string& oFailure)
{
    oState.clear();
    if (iData == nullptr || iSize < kMinimumSize)
    {
        oFailure = "setStateInformation Failed, to small";
        return false;
    }
    const char* bytes = static_cast<const char*>(iData);
    if (std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0)
    {
        oFailure = "setStateInformation Failed, not magic TAVR";
        return false;
    }
    std::vector<std::string> strings;
    size_t start = sizeof(kMagic);
    while (start < iSize)
    {
        const void* zero = std::memchr(bytes + start, 0, iSize - start);
        if (zero == nullptr)
            break;  // an unterminated tail is not a string
        const size_t end = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
        strings.emplace_back(bytes + start, end - start);
        start = end + 1;
    }
    // "a", "b", "c" leaves "c" without a value. Checking before the first insertion keeps oState
    // empty on refusal.
    if (strings.size() % 2 != 0)
    {
        oFailure = "setStateInformation Failed, odd ending, count = " + std::to_string(strings.size()) +
                   ", missing value: " + strings.back();
        return false;
    }
    for (size_t i = 0; i < strings.size(); i += 2)
        oState[strings[i]] = strings[i + 1];
    return true;
}
