#pragma once
// Whether a file or folder grants an access level, in the two levels the resource service knows:
// full access for the user of the process, or read (and, for folders, enter) for every user.

#include <string>

namespace QVR::OS
{
    enum eAccessCheck
    {
        eAccessCheck_Granted,
        eAccessCheck_Busy,    // the object is in exclusive use (EBUSY, ETXTBSY): it cannot be checked now
        eAccessCheck_Denied,  // the error code says why
    };

    // Full access: read and write for this process (and enter for a folder). Otherwise: the "other"
    // read bit, plus the "other" execute bit on folders. oErrorCode is an errno value when denied.
    eAccessCheck checkAccess(const std::string& iPath, bool iFullAccess, int& oErrorCode);
}
