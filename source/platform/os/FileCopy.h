#pragma once
// The copy of a file's bytes that every copy and move of the program goes through: the kernel
// copies within a file system (copy_file_range; no byte passes through the process), and where it
// refuses (between file systems of different kinds it answers EXDEV; some answer ENOSYS, EINVAL,
// EOPNOTSUPP or EPERM) the bytes are read and written. Every int result is 0 or the errno value.

#include "FileSystem.h"

#include <string>

namespace QVR::OS
{
    // Copies iFrom from its start to its end into iTo from its start (iTo is a new, empty file).
    // A failure is the errno value of the read or write that failed (ENOSPC on a full disk, EFBIG
    // past a file-size limit); what was written until then stays in iTo for the caller to remove.
    int copyFileData(const cFileHandle& iFrom, const cFileHandle& iTo);

    // A symbolic link at iPath whose text is iText (a copy of a link as a link).
    int makeLink(const std::string& iText, const std::string& iPath);

    // Sets the last access and write times of the open file to those of iModel's (the times a
    // rename keeps, for a move that has to copy).
    int copyFileTimes(const cFileHandle& iModel, const cFileHandle& iFile);
}
