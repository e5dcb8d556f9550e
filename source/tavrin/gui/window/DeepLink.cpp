/*
 * Cuts the first deep link out of a command line by searching for the prefix and keeping
 * everything from there to the next quote or space, prefix included.
 */
#include "DeepLink.h"

#include <cstring>

namespace QVR::GUI
{
    const char kDeepLinkPrefix[] = "qvr-onlineinstall-";
    static_assert(sizeof(kDeepLinkPrefix) == 19, "the deep-link prefix has 18 characters");

    std::string extractDeepLink(const std::string& iCommandLine)
    {
        const size_t prefixLength = std::strlen(kDeepLinkPrefix);
        if (iCommandLine.size() < prefixLength)
            return std::string();
        const size_t start = iCommandLine.find(kDeepLinkPrefix);
        if (start == std::string::npos)
            return std::string();
        // Without a terminator the link runs to the line's end.
        const size_t end = iCommandLine.find_first_of("\" ", start);
        return iCommandLine.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
}
