#pragma once
// Whether a file or folder grants an access level, in the two levels the resource service knows:
// full access, or read (and, for folders, enter), both for this process.

#include <string>

namespace QVR::OS
{
    enum eAccessCheck
    {
        eAccessCheck_Granted,
        eAccessCheck_Busy,    // the object is in exclusive use (EBUSY, ETXTBSY): it cannot be checked now
        eAccessCheck_Denied,  // the error code says why
    };

    // Full access: read and write (and enter for a folder); otherwise read (and enter for a folder),
    // as this process may open it. oErrorCode is an errno value when denied.
    eAccessCheck checkAccess(const std::string& iPath, bool iFullAccess, int& oErrorCode);
}
