#pragma once
// The names the folders of an extraction hold, each folder listed once, to tell an entry whose
// name the drive takes for another spelling already there (a drive that folds case). Listing the
// whole folder for every entry would make the work grow with the square of the entries.

#include "platform/os/FolderHandle.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

class cFolderSpellings
{
public:
    // The spelling of an entry that iFolder holds under another name that the drive takes for
    // iName, or "" when it has none or that very name. A folder (known by its device and inode,
    // however the path to it is spelled) is listed when it is first asked about, and again only
    // when the drive finds the name under a spelling the listing does not hold.
    std::string aliasOf(const QVR::OS::cFolderHandle& iFolder, const std::string& iName);
    // iName now stands in iFolder under that spelling.
    void noteName(const QVR::OS::cFolderHandle& iFolder, const std::string& iName);
    // How many times a folder was listed.
    size_t listings() const { return fListings; }

private:
    struct tListing
    {
        std::unordered_set<std::string> fNames;
        // By the name in ASCII lower case, the first spelling listed.
        std::unordered_map<std::string, std::string> fFolded;
    };

    bool list(const QVR::OS::cFolderHandle& iFolder, tListing& oListing);
    // The folder's device and inode as a key; false when its status cannot be had.
    static bool keyOf(const QVR::OS::cFolderHandle& iFolder, std::string& oKey);

    std::unordered_map<std::string, tListing> fFolders;
    size_t fListings = 0;
};
