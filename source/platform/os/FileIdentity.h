#pragma once
// Who a file-system entry is: its kind, device and inode, owner and mode bits, with or without
// following a link at the last element, and what a link points to. Walks that must not loop or
// must not be led elsewhere by links are built on these.

#include <cstdint>
#include <string>

namespace QVR::OS
{
    struct tFileIdentity
    {
        bool fIsLink = false;  // only when the link itself was asked for
        bool fIsDirectory = false;
        uint64_t fDevice = 0;
        uint64_t fInode = 0;
        unsigned fOwner = 0;        // user id
        unsigned fPermissions = 0;  // the 07777 bits
    };

    // 0 or the errno value. With iFollowLink a link at the last element is followed (stat), else
    // the link itself is described (lstat).
    int getFileIdentity(const std::string& iPath, bool iFollowLink, tFileIdentity& oIdentity);
    // The text of a link, unchanged; 0 or the errno value.
    int readLinkText(const std::string& iPath, std::string& oText);
    // Hands the entry (a link is followed) to another user, its group unchanged; 0 or the errno value.
    int changeOwner(const std::string& iPath, unsigned iOwner);
    // The effective user id of the process.
    unsigned effectiveUserId();
}
