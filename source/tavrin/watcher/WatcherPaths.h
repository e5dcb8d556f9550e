#pragma once
// Path texts of the directory watcher: wide paths with "/" separators, joined and split the
// way the cache keys need them, and the file-system queries on them.

#include <string>
#include <vector>

namespace QVR::Watcher
{
    // iFolder and iName with one "/" between them, unless iFolder is empty or ends in "/" or
    // iName begins with "/".
    std::wstring joinPaths(const std::wstring& iFolder, const std::wstring& iName);
    // The path without its last element ("" when it has only one).
    std::wstring parentPath(const std::wstring& iPath);
    // The last element.
    std::wstring fileName(const std::wstring& iPath);
    // True when iPath lies inside iFolder ("a/b/c" inside "a/b", "a/bc" not).
    bool isInsideFolder(const std::wstring& iPath, const std::wstring& iFolder);
    // Element-wise ordering like the path library's: repeated separators count once and a
    // trailing separator is an (empty) element of its own.
    int comparePaths(const std::wstring& iFirst, const std::wstring& iSecond);

    // The children of a folder (one level) in the order the system lists them, appended as full
    // paths. Throws std::runtime_error when the folder cannot be listed.
    void appendChildren(const std::wstring& iFolder, std::vector<std::wstring>& ioPaths);
    // False only when the entry surely does not exist; an entry whose status cannot be read counts
    // as existing.
    bool mayExist(const std::wstring& iPath);
    // True when the entry exists and the path library gives no error for it.
    bool existsWithoutError(const std::wstring& iPath);
    bool isExistingFolder(const std::wstring& iPath);
}
