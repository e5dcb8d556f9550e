#include "PrivateFolder.h"

#include "SystemError.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        std::string privateFolderFailure(const std::string& iWhat, const std::string& iPath, int iError)
        {
            return iWhat + " " + iPath + ": " + errorText(iError);
        }
    }

    bool preparePrivateFolder(const std::string& iFolder, const char* iWhat, std::string& oError)
    {
        const std::string what = std::string("the ") + iWhat;
        if (::mkdir(iFolder.c_str(), 0700) != 0 && errno != EEXIST)
        {
            oError = privateFolderFailure("cannot create " + what, iFolder, errno);
            return false;
        }
        struct stat info{};
        if (::lstat(iFolder.c_str(), &info) != 0)
        {
            oError = privateFolderFailure("cannot inspect " + what, iFolder, errno);
            return false;
        }
        // Another user's folder, or a link planted in a shared /tmp, must not receive what is ours.
        if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        {
            oError = what + " " + iFolder + " is not a folder owned by this user";
            return false;
        }
        if ((info.st_mode & 077) != 0 && ::chmod(iFolder.c_str(), 0700) != 0)
        {
            oError = privateFolderFailure("cannot make " + what + " private", iFolder, errno);
            return false;
        }
        return true;
    }

    bool isOwnPrivateFolder(const std::string& iFolder)
    {
        struct stat info{};
        return ::stat(iFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
               (info.st_mode & 022) == 0;
    }

    bool prepareParents(const std::string& iFolder, std::string& oError)
    {
        for (size_t slash = iFolder.find('/', 1); ; slash = iFolder.find('/', slash + 1))
        {
            const std::string part = iFolder.substr(0, slash);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            {
                oError = privateFolderFailure("cannot create the folder", part, errno);
                return false;
            }
            if (slash == std::string::npos)
                return true;
        }
    }
}
