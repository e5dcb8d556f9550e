#include "IOBackendPaths.h"

namespace
{
    bool isSeparator(char iChar) { return iChar == '/' || iChar == '\\'; }

    // Length of a leading root name: a drive ("c:") or a network host ("//host").
    size_t rootNameLength(const std::string& iPath)
    {
        if (iPath.size() >= 2 && iPath[1] == ':' && !isSeparator(iPath[0]))
            return 2;
        if (iPath.size() >= 3 && isSeparator(iPath[0]) && isSeparator(iPath[1]) && !isSeparator(iPath[2]))
        {
            size_t end = 2;
            while (end < iPath.size() && !isSeparator(iPath[end]))
                ++end;
            return end;
        }
        return 0;
    }
}

std::string IOBackendPaths::fileNameOf(const std::string& iPath)
{
    const size_t rootName = rootNameLength(iPath);
    if (rootName == iPath.size())
        return iPath;
    const std::string rest = iPath.substr(rootName);
    const size_t lastNonSeparator = rest.find_last_not_of("/\\");
    if (lastNonSeparator == std::string::npos)
        return rest.substr(0, 1);  // the root directory alone
    if (lastNonSeparator + 1 != rest.size())
        return ".";
    const size_t lastSeparator = rest.find_last_of("/\\");
    return lastSeparator == std::string::npos ? rest : rest.substr(lastSeparator + 1);
}

std::string IOBackendPaths::textAfterLastSlash(const std::string& iPath)
{
    const size_t slash = iPath.rfind('/');
    return slash == std::string::npos ? iPath : iPath.substr(slash + 1);
}
