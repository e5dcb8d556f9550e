/*
 * Tells whether a name that the drive finds in a folder is stored there under another spelling. A
 * lookup asks the drive first, then compares the name with a listing cached per folder; names
 * noted by the caller join that listing, which saves listing the folder again. Only a fresh
 * listing drops names that have left the folder.
 */
#include "FolderSpellings.h"

#include <vector>

namespace
{
    std::string foldedAscii(std::string iName)
    {
        for (char& c : iName)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return iName;
    }
}

bool cFolderSpellings::list(const QVR::OS::cFolderHandle& iFolder, tListing& oListing)
{
    ++fListings;
    std::vector<std::string> names;
    if (iFolder.listNames(names) != 0)
        return false;
    oListing = {};
    for (std::string& name : names)
    {
        // The name is copied here before the next line moves it away. emplace keeps the first
        // spelling, so "Readme" followed by "README" leaves "readme" mapped to "Readme".
        oListing.fFolded.emplace(foldedAscii(name), name);
        oListing.fNames.insert(std::move(name));
    }
    return true;
}

bool cFolderSpellings::keyOf(const QVR::OS::cFolderHandle& iFolder, std::string& oKey)
{
    QVR::OS::tEntryStatus status;
    if (iFolder.status(status) != 0)
        return false;
    oKey = std::to_string(status.fDevice) + ":" + std::to_string(status.fInode);
    return true;
}

std::string cFolderSpellings::aliasOf(const QVR::OS::cFolderHandle& iFolder, const std::string& iName)
{
    QVR::OS::tEntryStatus status;
    if (iFolder.statusOf(iName, status) != 0 || status.fKind == QVR::OS::eEntryKind_none)
        return {};
    std::string key;
    if (!keyOf(iFolder, key))
        return {};
    const auto known = fFolders.find(key);
    tListing* listing = known == fFolders.end() ? nullptr : &known->second;
    // Something the listing does not hold has come since (or it was never listed).
    if (listing == nullptr || listing->fNames.count(iName) == 0)
    {
        tListing fresh;
        if (!list(iFolder, fresh))
            return {};
        listing = &(fFolders[key] = std::move(fresh));
    }
    // An exact match wins, even where a case-sensitive folder holds "A.txt" beside "a.txt".
    if (listing->fNames.count(iName) != 0)
        return {};
    const auto folded = listing->fFolded.find(foldedAscii(iName));
    // A drive may fold more than ASCII letters: the entry is there, under a spelling of its own.
    return folded == listing->fFolded.end() ? "another spelling of it" : folded->second;
}

void cFolderSpellings::noteName(const QVR::OS::cFolderHandle& iFolder, const std::string& iName)
{
    std::string key;
    if (!keyOf(iFolder, key))
        return;
    const auto known = fFolders.find(key);
    // A folder not listed yet needs no note: its first listing reads the name from the drive.
    if (known == fFolders.end())
        return;
    known->second.fFolded.emplace(foldedAscii(iName), iName);
    known->second.fNames.insert(iName);
}
