#include "FailureKind.h"

#include <cerrno>

namespace QVR::OS
{
    const char* const kNameRefusalText = "the drive refuses this name";

    const char* failureKindWord(eFailureKind iKind)
    {
        switch (iKind)
        {
        case eFailureKind::refusedName:
            return "refused-name";
        case eFailureKind::caseClash:
            return "case-clash";
        case eFailureKind::diskFull:
            return "disk-full";
        case eFailureKind::readOnly:
            return "read-only";
        case eFailureKind::driveFailed:
            return "drive-failed";
        case eFailureKind::damagedArchive:
            return "damaged-archive";
        case eFailureKind::none:
            break;
        }
        return "";
    }

    eFailureKind failureKindOfError(int iErrorCode)
    {
        switch (iErrorCode)
        {
        case ENOSPC:
        case EDQUOT:
            return eFailureKind::diskFull;
        case EACCES:
        case EPERM:
        case EROFS:
            return eFailureKind::readOnly;
        // A drive that fails answers EIO; one pulled out answers ENXIO or ENODEV from then on.
        case EIO:
        case ENXIO:
        case ENODEV:
            return eFailureKind::driveFailed;
        default:
            return eFailureKind::none;
        }
    }

    bool isNameRefusal(int iErrorCode)
    {
        switch (iErrorCode)
        {
        // exFAT and FAT answer EINVAL for a letter they do not hold, some of their FUSE servers
        // ENOENT; a name that is no UTF-8 gets EILSEQ, one past the drive's length ENAMETOOLONG.
        case EINVAL:
        case ENOENT:
        case EILSEQ:
        case ENAMETOOLONG:
            return true;
        default:
            return false;
        }
    }
}
