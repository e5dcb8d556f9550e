/*
 * Makes a folder path from its front, calling mkdir at every slash after the first character and
 * once more for the whole path.
 */
#include "FileSystemBasics.h"

#include <cerrno>
#include <sys/stat.h>

namespace QVR::OS
{
    int createFolders(const std::string& iUtf8Path)
    {
        if (iUtf8Path.empty())
            return ENOENT;
        std::string partial;
        partial.reserve(iUtf8Path.size());
        int result = 0;
        for (size_t i = 0; i <= iUtf8Path.size(); ++i)
        {
            if (i == iUtf8Path.size() || (iUtf8Path[i] == '/' && i > 0))
            {
                // Each step overwrites result, so the caller gets the outcome for the full path.
                if (::mkdir(partial.c_str(), 0777) != 0)
                    result = (errno == EEXIST) ? 0 : errno;
                else
                    result = 0;
            }
            if (i < iUtf8Path.size())
                partial += iUtf8Path[i];
        }
        return result;
    }
}
