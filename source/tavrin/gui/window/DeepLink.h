#pragma once
// Deep links handed to the program on its command line (by the desktop, or forwarded by a later
// start): the text from the fixed prefix up to the first double quote or blank.

#include <string>

namespace QVR::GUI
{
    // 18 characters, ending with a hyphen.
    extern const char kDeepLinkPrefix[];

    // Empty when the line holds no link (lines shorter than the prefix never do).
    std::string extractDeepLink(const std::string& iCommandLine);
}
