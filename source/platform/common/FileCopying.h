#pragma once
// Copies, moves and removals of files and folder trees; copies and moves hold across file
// systems: every copy and move of the program goes through these. The bytes are copied by the kernel where the file systems
// allow it and read and written where they do not (OS::copyFileData). A file gets its name only
// once it is whole and synced, so a copy that fails (a full disk) leaves nothing at its
// destination. Failures are the filesystem library's errors naming both paths. Copies of folder
// trees, moves across file systems and removals tell each file to the calling thread's file-work
// watcher (FileWorkWatch.h), which may stop them between two files.

#include <filesystem>

namespace QVR
{
    // Copies the file iFrom (a link is followed) to iTo: the copy is made under a temporary name
    // beside iTo and renamed to iTo once whole, replacing a file there when iReplace, else an
    // existing iTo is refused (File exists). The copy has iFrom's permission bits less the umask.
    // A failure leaves iTo as it was and no temporary file. A folder is refused (Is a directory).
    void copyFileWhole(const std::filesystem::path& iFrom, const std::filesystem::path& iTo, bool iReplace);

    // Copies a file or a folder tree to iTo: folders merge into folders that exist, files replace
    // files, each file whole; links are followed. A folder made here gets its source's permission
    // bits less the umask once it is filled. iTo's parent must exist. A failure midway leaves what
    // was copied until then.
    void copyTree(const std::filesystem::path& iFrom, const std::filesystem::path& iTo);

    // Moves a file or a folder to iTo as a rename does: a file replaces a file at iTo, a folder
    // takes the place of an empty folder. Where the rename cannot cross file systems, the copy (a
    // whole tree for a folder, links as links, permission bits and times kept) is made under a
    // temporary name beside iTo and gets the name iTo only once it is whole; only then is the
    // source removed. A failure before that leaves the source whole and iTo as it was, and removes
    // the copy at once; a copy a failing drive keeps is logged and taken by the next sweep of its
    // folder (removeStaleTempFiles). A close or a folder sync that fails is a failure of the move.
    void moveReplacing(const std::filesystem::path& iFrom, const std::filesystem::path& iTo);

    // Removes a file, a link (never what it points to) or a folder with everything below it; a
    // missing path is no error. A failure names what could not be removed: for a refusal (a folder
    // that may not be written, a read-only file system) the folder that refused, then the entry.
    void removeTree(const std::filesystem::path& iPath);

    // removeTree of a copy this program made and no longer wants (what a failed or killed move
    // left): its folders may have their sources' read-only bits, so each gets its owner's bits back
    // before it is emptied. It tells no file-work watcher and is never stopped.
    void removeOwnCopy(const std::filesystem::path& iPath);
}
