#pragma once
// Folders that must be this user's alone (locks, sockets, downloads, staged files): what is made in
// them must stay where no other user can read, change or replace it.

#include <string>

namespace QVR::OS
{
    // Makes iFolder (mode 0700) where it is missing and checks what stands there without following
    // a link: a folder owned by the effective user, group and other access taken away. iWhat names
    // it in the error ("lock folder": "the lock folder /x is not a folder owned by this user").
    bool preparePrivateFolder(const std::string& iFolder, const char* iWhat, std::string& oError);

    // A folder this user owns that no other user may write to: what is made in it stays ours.
    bool isOwnPrivateFolder(const std::string& iFolder);

    // The folders down to iFolder, those missing made private to the user as the XDG convention
    // asks of the cache folder.
    bool prepareParents(const std::string& iFolder, std::string& oError);
}
