#pragma once
// File names of stored paths.

#include <string>

namespace IOBackendPaths
{
    // The last element of a path by the rule of a Windows path's filename(), where "/" and "\" both
    // separate elements: "a/b\c" gives "c", "a/" gives ".", "c:x" gives "x", "/" gives "/".
    std::string fileNameOf(const std::string& iPath);

    // The text after the last "/", or the whole path when it has none.
    std::string textAfterLastSlash(const std::string& iPath);
}
