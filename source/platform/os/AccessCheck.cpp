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
        bool isFolder = S_ISDIR(info.st_mode);
        if (iFullAccess)
        {
            if (::access(iPath.c_str(), R_OK | W_OK | (isFolder ? X_OK : 0)) == 0)
                return eAccessCheck_Granted;
            oErrorCode = errno;
            return (oErrorCode == EBUSY || oErrorCode == ETXTBSY) ? eAccessCheck_Busy : eAccessCheck_Denied;
        }
        mode_t needed = S_IROTH | (isFolder ? S_IXOTH : 0);
        if ((info.st_mode & needed) == needed)
            return eAccessCheck_Granted;
        oErrorCode = EACCES;
        return eAccessCheck_Denied;
    }
}
