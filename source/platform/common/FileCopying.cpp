#include "FileCopying.h"

#include "FileUtils.h"
#include "FileWorkWatch.h"
#include "KindedFailure.h"
#include "LogUtils.h"
#include "platform/os/FailureKind.h"
#include "platform/os/FileCopy.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/FileSystem.h"

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

// These stand in for the filesystem library's own copies: their errors are raised as it raises
// them, without a throw-site report (a full disk is no fault of the program).
namespace QVR
{
    namespace
    {
        [[noreturn]] void failCopy(const char* iWhat, const fs::path& iFrom, const fs::path& iTo, int iError)
        {
            throw fs::filesystem_error(iWhat, iFrom, iTo, std::error_code(iError, std::generic_category()));
        }

        // A failure whose kind its errno does not tell: a refused name, two names taken for one.
        class xKindedFilesystemError : public fs::filesystem_error, public iHasFailureKind
        {
        public:
            xKindedFilesystemError(OS::eFailureKind iKind, const std::string& iWhat, const fs::path& iFrom,
                                   const fs::path& iTo, int iError)
                : fs::filesystem_error(iWhat, iFrom, iTo, std::error_code(iError, std::generic_category())),
                  fKind(iKind)
            {
            }
            OS::eFailureKind failureKind() const override { return fKind; }
            int failureError() const override { return code().value(); }

        private:
            OS::eFailureKind fKind;
        };

        [[noreturn]] void failCopyOfKind(OS::eFailureKind iKind, const std::string& iWhat, const fs::path& iFrom,
                                         const fs::path& iTo, int iError)
        {
            throw xKindedFilesystemError(iKind, iWhat, iFrom, iTo, iError);
        }

        [[noreturn]] void failPath(const char* iWhat, const fs::path& iPath, int iError)
        {
            throw fs::filesystem_error(iWhat, iPath, std::error_code(iError, std::generic_category()));
        }

        // A file system that cannot sync folders answers so; any other failure is the drive's.
        bool syncsNoFolders(int iError) { return iError == EINVAL || iError == EOPNOTSUPP; }

        // The names of iTo's copy in iFolder are made durable, or the copy fails naming the folder.
        void syncFolderOf(const fs::path& iFolder, const fs::path& iTo)
        {
            const int error = OS::syncFolder(iFolder.string());
            if (error != 0 && !syncsNoFolders(error))
                failCopy("Cannot sync the folder", iFolder, iTo, error);
        }

        // Whether something has the name iPath: false only when nothing does (ENOENT); any other
        // failure to look is the copy's failure.
        bool isTaken(const fs::path& iPath, bool iFollowLink, OS::tFileIdentity& oIdentity, const char* iWhat,
                     const fs::path& iFrom)
        {
            const int error = OS::getFileIdentity(iPath.string(), iFollowLink, oIdentity);
            if (error == ENOENT)
                return false;
            if (error != 0)
                failCopy(iWhat, iFrom, iPath, error);
            return true;
        }

        enum eCopyFor
        {
            eCopyFor_copy,  // permission bits less the umask, links followed
            eCopyFor_move,  // what a rename keeps: permission bits, times, links as links
        };

        // A temporary file beside iTo holding the whole of iFrom, synced, held until it has its name.
        fs::path copyBeside(const fs::path& iFrom, const fs::path& iTo, eCopyFor iFor, OS::cFileHandle& oCopy)
        {
            OS::tFileStatus status;
            if (const int error = OS::getStatus(iFrom.string(), status))
                failCopy("Cannot copy file", iFrom, iTo, error);
            if (status.fIsDirectory)
                failCopy("Cannot copy file", iFrom, iTo, EISDIR);
            if (!status.fIsRegularFile)
                failCopy("Cannot copy file", iFrom, iTo, EOPNOTSUPP);
            OS::cFileHandle source;
            if (const int error = OS::openForReading(iFrom.string(), source))
                failCopy("Cannot copy file", iFrom, iTo, error);

            removeStaleTempFilesOnce(iTo.parent_path());
            fs::path temp;
            const auto create = [&](const fs::path& iTemp) {
                return createHeldTempFile(iTemp, status.fPermissions & 0777, oCopy);
            };
            int error = makeUnderTempName(iTo, create, temp);
            if (error != 0)
                failCopy("Cannot create the copy of", iFrom, iTo, error);

            error = OS::copyFileData(source, oCopy);
            if (error == 0 && iFor == eCopyFor_move)
                error = OS::setPermissions(oCopy, status.fPermissions);
            if (error == 0 && iFor == eCopyFor_move)
                error = OS::copyFileTimes(source, oCopy);
            if (error == 0)
                error = OS::syncFile(oCopy);
            if (error != 0)
            {
                oCopy = OS::cFileHandle();
                OS::removeFile(temp.string());
                failCopy("Cannot copy file", iFrom, iTo, error);
            }
            return temp;
        }

        int renameNotReplacing(const fs::path& iFrom, const fs::path& iTo)
        {
            const int error = OS::renameWithoutReplacing(iFrom.string(), iTo.string());
            if (error != EINVAL)
                return error;
            // A file system that cannot refuse to replace in the rename itself.
            OS::tFileIdentity existing;
            const int looked = OS::getFileIdentity(iTo.string(), false, existing);
            if (looked != ENOENT)
                return looked == 0 ? EEXIST : looked;
            return OS::renameReplacing(iFrom.string(), iTo.string());
        }

        // iSyncFolder false: the caller syncs iTo's folder once it holds all it copies there.
        void copyFileAs(const fs::path& iFrom, const fs::path& iTo, bool iReplace, eCopyFor iFor,
                        bool iSyncFolder = true)
        {
            OS::tFileIdentity existing;
            // Refused before a byte is copied; the rename below refuses one that comes meanwhile.
            if (!iReplace && isTaken(iTo, false, existing, "Cannot copy file", iFrom))
                failCopy("Cannot copy file", iFrom, iTo, EEXIST);
            OS::cFileHandle held;
            const fs::path temp = copyBeside(iFrom, iTo, iFor, held);
            const int error = iReplace ? OS::renameReplacing(temp.string(), iTo.string()) : renameNotReplacing(temp, iTo);
            if (error != 0)
            {
                held = OS::cFileHandle();
                OS::removeFile(temp.string());
                // The file is whole beside its target: what fails now is the name, where the drive refuses it.
                if (OS::isNameRefusal(error))
                    failCopyOfKind(OS::eFailureKind::refusedName, std::string("Cannot copy file: ") + OS::kNameRefusalText,
                                   iFrom, iTo, error);
                failCopy("Cannot copy file", iFrom, iTo, error);
            }
            // The bytes were synced before the rename; a close that fails all the same is told.
            if (const int closeError = OS::closeFile(held))
                failCopy("Cannot close the copy", iFrom, iTo, closeError);
            if (iSyncFolder)
                syncFolderOf(iTo.parent_path(), iTo);
        }

        std::string linkText(const fs::path& iFrom, const fs::path& iTo)
        {
            std::string text;
            if (const int error = OS::readLinkText(iFrom.string(), text))
                failCopy("Cannot copy link", iFrom, iTo, error);
            return text;
        }

        void copyLink(const fs::path& iFrom, const fs::path& iTo)
        {
            if (const int error = OS::makeLink(linkText(iFrom, iTo), iTo.string()))
                failCopy("Cannot copy link", iFrom, iTo, error);
        }

        // The mode a folder made by a copy has while it is filled: writable, whatever the source's
        // bits; they follow once it is filled.
        unsigned modeWhileFilled(const OS::tFileIdentity& iSource, eCopyFor iFor)
        {
            return iFor == eCopyFor_move ? 0700 : (iSource.fPermissions & 0777) | 0700;
        }

        uint64_t sizeOfFile(const fs::path& iPath)
        {
            std::error_code error;
            const uintmax_t size = fs::file_size(iPath, error);
            return error ? 0 : size;
        }

        // The files (links count as files) and their bytes below iPath, for the watcher of the work.
        void tellTreeSize(const char* iWhat, const fs::path& iPath)
        {
            if (!isFileWorkWatched())
                return;
            uint64_t files = 0, bytes = 0;
            std::error_code error;
            const fs::file_status status = fs::symlink_status(iPath, error);
            if (!fs::is_directory(status))
            {
                files = 1;
                bytes = fs::is_regular_file(status) ? sizeOfFile(iPath) : 0;
            }
            else
                for (fs::recursive_directory_iterator entry(iPath, error), end; !error && entry != end;
                     entry.increment(error))
                {
                    if (!entry->is_directory(error) || entry->is_symlink(error))
                    {
                        ++files;
                        bytes += entry->is_regular_file(error) ? sizeOfFile(entry->path()) : 0;
                    }
                    error.clear();  // an entry that cannot be told counts as it can
                }
            beginFileWork(iWhat, files, bytes);
        }

        void copyTreeAs(const fs::path& iFrom, const fs::path& iTo, eCopyFor iFor, bool iSyncFolder = true);

        // Copies what the folder iFrom holds into the folder iTo; iMade: iTo was made for this copy
        // (it gets iFrom's bits once filled), else the copy merges into what is there.
        void fillFolder(const fs::path& iFrom, const fs::path& iTo, const OS::tFileIdentity& iSource, eCopyFor iFor,
                        bool iMade)
        {
            std::error_code listError;
            for (fs::directory_iterator entry(iFrom, listError), end; !listError && entry != end;
                 entry.increment(listError))
            {
                const fs::path target = iTo / entry->path().filename();
                // In a folder of its own making the copy finds a name taken only where the drive takes
                // two names of the source for one (it folds case): one file would replace the other.
                OS::tFileIdentity taken;
                if (iMade && isTaken(target, false, taken, "Cannot copy", entry->path()))
                    failCopyOfKind(OS::eFailureKind::caseClash,
                                   "Cannot copy: the drive takes the name for one already copied (it folds case)",
                                   entry->path(), target, EEXIST);
                copyTreeAs(entry->path(), target, iFor, false);
            }
            if (listError)
                failCopy("Cannot copy folder", iFrom, iTo, listError.value());

            if (!iMade)
            {
                syncFolderOf(iTo, iTo);
                return;
            }
            unsigned mode = iSource.fPermissions;
            if (iFor == eCopyFor_copy)
            {
                // The umask took its bits when the folder was made; the owner's are the source's.
                OS::tFileIdentity created;
                if (const int error = OS::getFileIdentity(iTo.string(), true, created))
                    failCopy("Cannot copy folder", iFrom, iTo, error);
                mode = created.fPermissions & ((iSource.fPermissions & 0777) | 07077);
            }
            if (const int error = OS::changePermissions(iTo.string(), mode))
                failCopy("Cannot copy folder", iFrom, iTo, error);
            syncFolderOf(iTo, iTo);
        }

        // iSyncFolder as for copyFileAs; a folder is synced once it is filled. Each file copied is
        // told to the work's watcher, which may stop the copy there.
        void copyTreeAs(const fs::path& iFrom, const fs::path& iTo, eCopyFor iFor, bool iSyncFolder)
        {
            OS::tFileIdentity source;
            if (const int error = OS::getFileIdentity(iFrom.string(), iFor == eCopyFor_copy, source))
                failCopy("Cannot copy", iFrom, iTo, error);
            if (source.fIsLink)
            {
                copyLink(iFrom, iTo);
                return fileWorkDone(0);
            }
            if (!source.fIsDirectory)
            {
                copyFileAs(iFrom, iTo, true, iFor, iSyncFolder);
                return fileWorkDone(sizeOfFile(iTo));
            }

            OS::tFileIdentity target;
            const bool made = !isTaken(iTo, true, target, "Cannot copy folder", iFrom);
            if (made)
            {
                if (const int error = OS::createFolder(iTo.string(), modeWhileFilled(source, iFor)))
                    failCopy("Cannot create folder", iFrom, iTo, error);
            }
            else if (!target.fIsDirectory)
                failCopy("Cannot copy folder", iFrom, iTo, ENOTDIR);
            fillFolder(iFrom, iTo, source, iFor, made);
        }

        // What a failed move across file systems made is removed again at once; what a failing
        // drive keeps is named, and the next sweep of its folder takes it (its name records this
        // process, which no longer notes it live).
        void removeFailedCopy(const fs::path& iPath)
        {
            try
            {
                removeOwnCopy(iPath);
            }
            catch (const std::exception& error)
            {
                LOG_ERROR("could not remove the copy of a failed move, %s: %s", iPath.string().c_str(), error.what());
            }
        }

        // The copy of a folder or a link under a temporary name beside iTo, whole; held live by oNote.
        fs::path copyAside(const fs::path& iFrom, const fs::path& iTo, const OS::tFileIdentity& iSource,
                           cLiveTempName& oNote)
        {
            fs::path temp;
            if (iSource.fIsLink)
            {
                const std::string text = linkText(iFrom, iTo);
                const auto link = [&](const fs::path& iTemp) { return OS::makeLink(text, iTemp.string()); };
                if (const int error = makeUnderTempName(iTo, link, temp, &oNote))
                    failCopy("Cannot copy link", iFrom, temp, error);
                try
                {
                    fileWorkDone(0);
                }
                catch (...)
                {
                    removeFailedCopy(temp);
                    throw;
                }
                return temp;
            }
            const unsigned mode = modeWhileFilled(iSource, eCopyFor_move);
            const auto folder = [&](const fs::path& iTemp) { return OS::createFolder(iTemp.string(), mode); };
            if (const int error = makeUnderTempName(iTo, folder, temp, &oNote))
                failCopy("Cannot create folder", iFrom, temp, error);
            try
            {
                fillFolder(iFrom, temp, iSource, eCopyFor_move, true);
            }
            catch (...)
            {
                removeFailedCopy(temp);
                throw;
            }
            return temp;
        }

        void moveAcross(const fs::path& iFrom, const fs::path& iTo, const OS::tFileIdentity& iSource)
        {
            if (!iSource.fIsDirectory && !iSource.fIsLink)
            {
                copyFileAs(iFrom, iTo, true, eCopyFor_move);
            }
            else
            {
                cLiveTempName note;
                tellTreeSize("copy", iFrom);
                const fs::path temp = copyAside(iFrom, iTo, iSource, note);
                if (const int error = OS::renameReplacing(temp.string(), iTo.string()))
                {
                    removeFailedCopy(temp);
                    failCopy("Cannot move", iFrom, iTo, error);
                }
                syncFolderOf(iTo.parent_path(), iTo);
            }

            // The whole copy has its name: the source goes. A part of it that stays is a leftover
            // beside a complete move, not a failed move.
            std::error_code removeError;
            fs::remove_all(iFrom, removeError);
            if (removeError)
                LOG_ERROR("moved %s to %s across file systems, but could not remove all of the source: %s",
                          iFrom.string().c_str(), iTo.string().c_str(), removeError.message().c_str());
        }
    }

    namespace
    {
        // Each file removed (not each folder) is told to the work's watcher; the removal of a copy
        // of this program's own is told nothing and cannot be stopped (it tidies a failed or stopped
        // move), and its folders get their owner's bits back first.
        void removeEntries(const fs::path& iPath, bool iOwnCopy)
        {
            OS::tFileIdentity identity;
            if (const int error = OS::getFileIdentity(iPath.string(), false, identity))
            {
                if (error == ENOENT)
                    return;
                failPath("Cannot remove", iPath, error);
            }
            if (identity.fIsDirectory && !identity.fIsLink)
            {
                if (iOwnCopy && (identity.fPermissions & 0700) != 0700)
                    OS::changePermissions(iPath.string(), identity.fPermissions | 0700);
                std::error_code listError;
                for (fs::directory_iterator entry(iPath, listError), end; !listError && entry != end;
                     entry.increment(listError))
                    removeEntries(entry->path(), iOwnCopy);
                if (listError)
                    failPath("Cannot remove the entries of", iPath, listError.value());
            }
            std::error_code error;
            fs::remove(iPath, error);
            if (!error)
            {
                if (!iOwnCopy && (!identity.fIsDirectory || identity.fIsLink))
                    fileWorkDone(0);
                return;
            }
            const int code = error.value();
            if (code == EACCES || code == EPERM || code == EROFS)
                failCopy("Cannot remove from the folder", iPath.parent_path(), iPath, code);
            failPath("Cannot remove", iPath, code);
        }
    }

    void removeTree(const fs::path& iPath)
    {
        tellTreeSize("remove", iPath);
        removeEntries(iPath, false);
    }

    void removeOwnCopy(const fs::path& iPath) { removeEntries(iPath, true); }

    void copyFileWhole(const fs::path& iFrom, const fs::path& iTo, bool iReplace)
    {
        copyFileAs(iFrom, iTo, iReplace, eCopyFor_copy);
    }

    void copyTree(const fs::path& iFrom, const fs::path& iTo)
    {
        tellTreeSize("copy", iFrom);
        copyTreeAs(iFrom, iTo, eCopyFor_copy);
    }

    void moveReplacing(const fs::path& iFrom, const fs::path& iTo)
    {
        const int error = OS::renameReplacing(iFrom.string(), iTo.string());
        if (error == 0)
            return;
        if (error != EXDEV)
            failCopy("Cannot move", iFrom, iTo, error);

        OS::tFileIdentity source;
        if (const int statusError = OS::getFileIdentity(iFrom.string(), false, source))
            failCopy("Cannot move", iFrom, iTo, statusError);
        // What the rename would have refused is refused before anything is copied: a source that
        // cannot be removed from its folder, a folder onto a file or onto a folder that holds
        // something, a file onto a folder.
        const fs::path sourceFolder = iFrom.parent_path().empty() ? fs::path(".") : iFrom.parent_path();
        if (!OS::mayWrite(sourceFolder.string()))
            failCopy("Cannot move", iFrom, iTo, EACCES);
        OS::tFileIdentity target;
        if (isTaken(iTo, false, target, "Cannot move", iFrom))
        {
            if (source.fIsDirectory && !target.fIsDirectory)
                failCopy("Cannot move", iFrom, iTo, ENOTDIR);
            std::error_code listError;
            if (source.fIsDirectory && !fs::is_empty(iTo, listError))
                failCopy("Cannot move", iFrom, iTo, listError ? listError.value() : ENOTEMPTY);
            if (!source.fIsDirectory && target.fIsDirectory)
                failCopy("Cannot move", iFrom, iTo, EISDIR);
        }
        moveAcross(iFrom, iTo, source);
    }
}
