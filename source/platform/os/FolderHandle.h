#pragma once
// A held folder and the work done relative to it: names below it are looked up from the folder
// itself and never through a link, so that whatever is renamed, or swapped for a link, above or
// inside it meanwhile, the work stays in the folder that was opened and below it. Paths are UTF-8;
// every int result is 0 or the errno value.

#include "FileSystem.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QVR::OS
{
    enum eEntryKind
    {
        eEntryKind_none,  // nothing has the name
        eEntryKind_file,
        eEntryKind_folder,
        eEntryKind_link,
        eEntryKind_other,  // a FIFO, socket or device
    };

    struct tEntryStatus
    {
        eEntryKind fKind = eEntryKind_none;
        uint64_t fDevice = 0;
        uint64_t fInode = 0;
        uint64_t fLinkCount = 0;
        unsigned fOwner = 0;             // user id
        int64_t fChangeNanoseconds = 0;  // the last status change: a rename sets it
    };

    class cFolderHandle
    {
    public:
        bool isOpen() const { return fHandle.isOpen(); }

        // The folder at a full path; links on the way, the last element included, are followed.
        static int open(const std::string& iPath, cFolderHandle& oFolder);
        // The folder iRelative ("a/b"; "" or "." is this one) names below this one: ELOOP when an
        // element is a link, ENOTDIR when one is no folder, EXDEV for ".." and "/".
        int openBelow(const std::string& iRelative, cFolderHandle& oFolder) const;

        // What has the name in this folder, a link described as a link: kind none (and 0) when
        // nothing has it.
        int statusOf(const std::string& iName, tEntryStatus& oStatus) const;
        // The folder itself.
        int status(tEntryStatus& oStatus) const;
        // True when the folder holds no entry.
        int isEmpty(bool& oEmpty) const;
        // The names of its entries, without "." and "..".
        int listNames(std::vector<std::string>& oNames) const;
        // The place the system knows the folder by now: its full path with links resolved.
        int realPath(std::string& oPath) const;

        // Makes a folder (0777 less the umask).
        int makeFolder(const std::string& iName) const;
        // Removes a file or link, never a folder.
        int removeFile(const std::string& iName) const;
        // Removes a folder only when it is empty (ENOTEMPTY or EEXIST when not).
        int removeEmptyFolder(const std::string& iName) const;
        // Renames iFrom of this folder to iTo of iToFolder, replacing what is there atomically.
        int rename(const std::string& iFrom, const cFolderHandle& iToFolder, const std::string& iTo) const;
        // The same, EEXIST when something has the name iTo (EINVAL where the file system cannot
        // refuse to replace).
        int renameWithoutReplacing(const std::string& iFrom, const cFolderHandle& iToFolder,
                                   const std::string& iTo) const;
        // A second name iTo in this folder for what iFrom is (a link stays a link).
        int hardLink(const std::string& iFrom, const std::string& iTo) const;

        // Creates a file that must not exist yet (never through a link), for writing.
        int createFile(const std::string& iName, unsigned iMode, cFileHandle& oFile) const;
        // openWithoutFollowing relative to this folder.
        int openFile(const std::string& iName, bool iForWriting, cFileHandle& oFile) const;
        // True when the name in this folder is the very file that is open.
        bool namesOpenFile(const std::string& iName, const cFileHandle& iFile) const;

        int sync() const;

    private:
        cFileHandle fHandle;
    };

    // Sets the access and modification times of the open file, in milliseconds since 1970.
    int setFileTimes(const cFileHandle& iFile, int64_t iAccessMilliseconds, int64_t iModificationMilliseconds);
}
