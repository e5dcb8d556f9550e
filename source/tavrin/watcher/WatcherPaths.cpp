/*
 * Splits, joins and orders wide path texts and answers file-system questions about them. The text
 * functions work on characters alone and resolve neither "." nor "..". The queries use the
 * error-code overloads of std::filesystem, so an unreadable entry becomes a plain answer, while a
 * failed listing is thrown. Nothing is kept between calls.
 */
#include "WatcherPaths.h"

#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/StringUtils.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace QVR::Watcher
{
    namespace
    {
        // Splits a path into its elements: "/" first for an absolute path, then the names, then
        // an empty element when the path ends in a separator.
        std::vector<std::wstring> pathElements(const std::wstring& iPath)
        {
            // For example, "/a//b/" gives "/", "a", "b" and "", while "/" gives just "/" and an
            // empty path gives no elements.
            std::vector<std::wstring> elements;
            size_t position = 0;
            if (!iPath.empty() && iPath[0] == L'/')
            {
                elements.emplace_back(L"/");
                while (position < iPath.size() && iPath[position] == L'/')
                    ++position;
            }
            while (position < iPath.size())
            {
                const size_t end = iPath.find(L'/', position);
                if (end == std::wstring::npos)
                {
                    elements.push_back(iPath.substr(position));
                    break;
                }
                elements.push_back(iPath.substr(position, end - position));
                position = end;
                while (position < iPath.size() && iPath[position] == L'/')
                    ++position;
                if (position == iPath.size())
                    elements.emplace_back();
            }
            return elements;
        }
    }

    std::wstring joinPaths(const std::wstring& iFolder, const std::wstring& iName)
    {
        if (iFolder.empty() || iFolder.back() == L'/' || (!iName.empty() && iName.front() == L'/'))
            return iFolder + iName;
        return iFolder + L"/" + iName;
    }

    // Separators before the last element go as a group, so "a//b" gives "a". The root stays: "/a"
    // and "/" both give "/".
    std::wstring parentPath(const std::wstring& iPath)
    {
        const size_t last = iPath.find_last_of(L'/');
        if (last == std::wstring::npos)
            return std::wstring();
        size_t end = last;
        while (end > 0 && iPath[end - 1] == L'/')
            --end;
        return end == 0 ? std::wstring(L"/") : iPath.substr(0, end);
    }

    std::wstring fileName(const std::wstring& iPath)
    {
        const size_t last = iPath.find_last_of(L'/');
        return last == std::wstring::npos ? iPath : iPath.substr(last + 1);
    }

    // A plain prefix test: the folder itself is not inside, and iFolder must come without a
    // trailing separator, because the next character has to be "/".
    bool isInsideFolder(const std::wstring& iPath, const std::wstring& iFolder)
    {
        return iPath.size() > iFolder.size() && iPath.compare(0, iFolder.size(), iFolder) == 0 &&
               iPath[iFolder.size()] == L'/';
    }

    // Comparing by element keeps a folder's contents together: "a/b" comes before "a-b", although
    // "-" sorts before "/" as text. A relative path comes before an absolute one.
    int comparePaths(const std::wstring& iFirst, const std::wstring& iSecond)
    {
        const std::vector<std::wstring> first = pathElements(iFirst);
        const std::vector<std::wstring> second = pathElements(iSecond);
        const bool firstAbsolute = !first.empty() && first[0] == L"/";
        const bool secondAbsolute = !second.empty() && second[0] == L"/";
        if (firstAbsolute != secondAbsolute)
            return firstAbsolute ? 1 : -1;
        for (size_t i = 0; i < first.size() && i < second.size(); ++i)
        {
            const int order = first[i].compare(second[i]);
            if (order != 0)
                return order < 0 ? -1 : 1;
        }
        if (first.size() == second.size())
            return 0;
        return first.size() < second.size() ? -1 : 1;
    }

    void appendChildren(const std::wstring& iFolder, std::vector<std::wstring>& ioPaths)
    {
        std::error_code error;
        fs::directory_iterator entry(QVR::pathFromWide(iFolder), error);
        const fs::directory_iterator end;
        // A failed open or increment sets error and ends the loop; the children found until then
        // stay in ioPaths when the exception is thrown.
        while (!error && entry != end)
        {
            ioPaths.push_back(QVR::pathToWide(entry->path()));
            entry.increment(error);
        }
        if (error)
            THROW(std::runtime_error("Can't list folder " + wideToUtf8(iFolder) + ": " + error.message()));
    }

    bool mayExist(const std::wstring& iPath)
    {
        std::error_code error;
        // Where access is denied the type is not not_found, so the answer is true;
        // existsWithoutError gives false there.
        return fs::status(QVR::pathFromWide(iPath), error).type() != fs::file_type::not_found;
    }

    bool existsWithoutError(const std::wstring& iPath)
    {
        std::error_code error;
        const fs::file_status status = fs::status(QVR::pathFromWide(iPath), error);
        return !error && status.type() != fs::file_type::not_found;
    }

    bool isExistingFolder(const std::wstring& iPath)
    {
        std::error_code error;
        // A failed status never has the directory type, so error needs no test.
        return fs::is_directory(fs::status(QVR::pathFromWide(iPath), error));
    }
}
