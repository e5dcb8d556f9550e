#include "AccessCheck.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    eAccessCheck checkAccess(const std::string& iPath, bool iFullAccess, int& oErrorCode)
    {
        oErrorCode = 0;
        struct stat info{};
        if (::stat(iPath.c_str(), &info) != 0)
        {
            oErrorCode = errno;
            return eAccessCheck_Denied;
        }
        const bool isFolder = S_ISDIR(info.st_mode);
        // What this process may do, not what the mode bits grant to others: the user's own private
        // file is readable by the user, and root may read anything.
        const int wanted = iFullAccess ? (R_OK | W_OK | (isFolder ? X_OK : 0)) : (R_OK | (isFolder ? X_OK : 0));
        if (::access(iPath.c_str(), wanted) == 0)
            return eAccessCheck_Granted;
        oErrorCode = errno;
        return (oErrorCode == EBUSY || oErrorCode == ETXTBSY) ? eAccessCheck_Busy : eAccessCheck_Denied;
    }
}
