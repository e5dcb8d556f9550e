/*
 * Wraps the stat, readlink, chown and geteuid calls so that callers deal in plain integers and
 * strings. The calls that can fail return errno at once and leave their output argument untouched.
 */
#include "FileIdentity.h"

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    int getFileIdentity(const std::string& iPath, bool iFollowLink, tFileIdentity& oIdentity)
    {
        struct stat info = {};
        if ((iFollowLink ? ::stat(iPath.c_str(), &info) : ::lstat(iPath.c_str(), &info)) != 0)
            return errno;
        oIdentity.fIsLink = S_ISLNK(info.st_mode);
        oIdentity.fIsDirectory = S_ISDIR(info.st_mode);
        oIdentity.fDevice = static_cast<uint64_t>(info.st_dev);
        oIdentity.fInode = static_cast<uint64_t>(info.st_ino);
        oIdentity.fOwner = static_cast<unsigned>(info.st_uid);
        oIdentity.fPermissions = static_cast<unsigned>(info.st_mode & 07777);
        return 0;
    }

    int readLinkText(const std::string& iPath, std::string& oText)
    {
        std::vector<char> buffer(256);
        for (;;)
        {
            const ssize_t length = ::readlink(iPath.c_str(), buffer.data(), buffer.size());
            if (length < 0)
                return errno;
            // readlink cuts a long text short without an error, so a full buffer may hold only a
            // part. A text of exactly 256 bytes is therefore read again with 512.
            if (static_cast<size_t>(length) < buffer.size())
            {
                oText.assign(buffer.data(), static_cast<size_t>(length));
                return 0;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    int changeOwner(const std::string& iPath, unsigned iOwner)
    {
        // A group of -1 tells chown to leave the group as it is.
        return ::chown(iPath.c_str(), static_cast<uid_t>(iOwner), static_cast<gid_t>(-1)) == 0 ? 0 : errno;
    }

    unsigned effectiveUserId() { return static_cast<unsigned>(::geteuid()); }
}
