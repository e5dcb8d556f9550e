#include "FileUtils.h"

#include "Exceptions.h"
#include "FileCopying.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "TraceScope.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/FileSystem.h"
#include "platform/os/FolderHandle.h"
#include "platform/os/ProcessInfo.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace QVR
{
    fs::path pathFromWide(const std::wstring& iPath) { return fs::path(ConvertToUTF8(iPath)); }

    std::wstring pathToWide(const fs::path& iPath) { return utf8ToWide(iPath.string()); }

    namespace
    {
        std::error_code systemCode(int iError) { return std::error_code(iError, std::generic_category()); }

        std::ios_base::failure streamFailure(const std::string& iWhat, const fs::path& iPath, int iError)
        {
            return std::ios_base::failure(iWhat + " \"" + iPath.string() + "\"", systemCode(iError));
        }

        // Errors that stand in for the stream or filesystem library's own are raised the way that
        // library raises them, without the throw-site report: callers probe with them (a folder, a
        // missing file, a read at the end of a stream) and catch them as part of their normal flow.

        constexpr unsigned kOwnerWrite = 0200;
        constexpr unsigned kOwnerExecute = 0100;
    }

    // ---- cSharedReadOnlyFile

    cSharedReadOnlyFile::cSharedReadOnlyFile(const fs::path& iPath) : fPath(iPath), fSize(fs::file_size(iPath))
    {
        // Opened once for every thread; a failure is reported by the first read, as a stream failure.
        fOpenError = OS::openForReading(fPath.string(), fFile);
    }

    cSharedReadOnlyFile::cSharedReadOnlyFile(const std::wstring& iPath) : cSharedReadOnlyFile(pathFromWide(iPath)) {}

    void cSharedReadOnlyFile::read(uint64_t iOffset, void* oBuffer, size_t iLength) const
    {
        if (!fFile.isOpen())
            throw streamFailure("Cannot open shared file", fPath, fOpenError);
        // Positioned reads share no file position, so threads need neither a lock nor streams of their own.
        size_t done = 0;
        const int error = OS::readAt(fFile, iOffset, oBuffer, iLength, done);
        if (error != 0)
            throw streamFailure("Read failed at offset " + std::to_string(iOffset) + " of", fPath, error);
        if (done != iLength)
            throw std::ios_base::failure("Read of " + std::to_string(iLength) + " bytes at offset " +
                                         std::to_string(iOffset) + " passes the end of \"" + fPath.string() + "\"",
                                         std::make_error_code(std::io_errc::stream));
    }

    // ---- Whole-file reading and writing

    namespace
    {
        void readWholeFile(const fs::path& iPath, std::string& ioBytes)
        {
            OS::cFileHandle handle;
            if (const int error = OS::openForReading(iPath.string(), handle))
                throw streamFailure("Cannot open file for reading", iPath, error);
            if (const int error = OS::readToEnd(handle, ioBytes))
                THROW(streamFailure("Cannot read file", iPath, error));
        }

        template <typename tVector>
        void appendWholeFile(const fs::path& iPath, tVector& ioBytes)
        {
            std::string bytes;
            readWholeFile(iPath, bytes);
            ioBytes.insert(ioBytes.end(), bytes.begin(), bytes.end());
        }
    }

    void readFile(const fs::path& iPath, std::vector<uint8_t>& ioBytes) { appendWholeFile(iPath, ioBytes); }
    void readFile(const fs::path& iPath, std::vector<char>& ioBytes) { appendWholeFile(iPath, ioBytes); }
    void readFile(const fs::path& iPath, std::string& ioBytes) { readWholeFile(iPath, ioBytes); }
    void readFile(const std::wstring& iPath, std::vector<uint8_t>& ioBytes) { readFile(pathFromWide(iPath), ioBytes); }
    void readFile(const std::wstring& iPath, std::vector<char>& ioBytes) { readFile(pathFromWide(iPath), ioBytes); }

    void write(const fs::path& iPath, const void* iData, size_t iSize, std::ios_base::openmode iMode)
    {
        TRACE_SCOPE_DEBUG("QVR::write");
        const bool append = (iMode & std::ios_base::app) != 0;
        OS::cFileHandle handle;
        if (const int error = OS::openForWriting(iPath.string(), append, handle))
            THROW(streamFailure("Cannot open file for writing", iPath, error));
        if (const int error = OS::writeAll(handle, iData, iSize))
            THROW(streamFailure("Cannot write file", iPath, error));
        if (const int error = OS::closeFile(handle))
            THROW(streamFailure("Cannot close file", iPath, error));
    }

    void write(const std::wstring& iPath, const void* iData, size_t iSize, std::ios_base::openmode iMode)
    {
        write(pathFromWide(iPath), iData, iSize, iMode);
    }

    // A failed append cuts the file back to the size it had, so it never keeps the part that fit.
    void appendToFile(const fs::path& iPath, const void* iData, size_t iSize)
    {
        TRACE_SCOPE_DEBUG("QVR::write");
        OS::cFileHandle handle;
        if (const int error = OS::openForWriting(iPath.string(), true, handle))
            THROW(streamFailure("Cannot open file for writing", iPath, error));
        uint64_t sizeBefore = 0;
        if (const int error = OS::getSize(handle, sizeBefore))
            THROW(streamFailure("Cannot read the size of", iPath, error));
        if (const int error = OS::writeAll(handle, iData, iSize))
        {
            const int undone = OS::truncateTo(handle, sizeBefore);
            if (undone != 0)
                LOG_ERROR("appendToFile: cannot cut %s back to %llu bytes after a failed append: %s",
                          iPath.string().c_str(), static_cast<unsigned long long>(sizeBefore),
                          std::generic_category().message(undone).c_str());
            THROW(streamFailure("Cannot write file", iPath, error));
        }
        if (const int closeError = OS::closeFile(handle))
            THROW(streamFailure("Cannot close file", iPath, closeError));
    }

    void appendToFile(const std::wstring& iPath, const void* iData, size_t iSize)
    {
        appendToFile(pathFromWide(iPath), iData, iSize);
    }

    // ---- Atomic replacement

    namespace
    {
        const char* const kAtomicTempPrefix = "TAVRIN-TEMP-";
        constexpr int kAtomicTempNameTries = 16;

        // A temporary name's 64 bits: the maker's process id (22 bits, the most a process id has
        // here), a number this process counts up from a random start (26 bits: its names never
        // meet while it lives), and a check of both (16 bits), so that a file someone else named
        // so by chance is not taken for one of ours.
        constexpr int kMakerShift = 42;
        constexpr uint64_t kMakerMask = (uint64_t(1) << 22) - 1;
        constexpr uint32_t kSequenceMask = (uint32_t(1) << 26) - 1;

        uint16_t makerCheck(uint64_t iMakerAndSequence)
        {
            uint32_t hash = 2166136261u;
            for (const char* salt = kAtomicTempPrefix; *salt != 0; ++salt)
                hash = (hash ^ uint8_t(*salt)) * 16777619u;
            for (int shift = 56; shift >= 16; shift -= 8)
                hash = (hash ^ uint8_t(iMakerAndSequence >> shift)) * 16777619u;
            return uint16_t(hash ^ (hash >> 16));
        }

        uint32_t nextSequence()
        {
            static std::atomic<uint32_t> sNext{[] {
                uint32_t start = 0;
                if (OS::fillRandomBytes(&start, sizeof start) != 0)
                    start = std::random_device()();
                return start;
            }()};
            return sNext.fetch_add(1) & kSequenceMask;
        }

        int hexValue(char iDigit) { return iDigit <= '9' ? iDigit - '0' : iDigit - 'a' + 10; }

        // The temporary names this process is making or writing under: a sweep leaves them. Never
        // destroyed, so that a write on a thread that outlives the statics still finds them. A
        // multiset: a name may be noted twice (by a file's creation and by its writer) at once.
        struct tLiveNames
        {
            std::mutex fLock;
            std::multiset<std::string> fPaths;
        };
        tLiveNames& liveNames()
        {
            static tLiveNames* sLiveNames = new tLiveNames;
            return *sLiveNames;
        }
    }

    cLiveTempName::cLiveTempName(std::string iPath) : fPath(std::move(iPath))
    {
        std::lock_guard<std::mutex> hold(liveNames().fLock);
        liveNames().fPaths.insert(fPath);
    }

    cLiveTempName::~cLiveTempName()
    {
        if (fPath.empty())
            return;
        std::lock_guard<std::mutex> hold(liveNames().fLock);
        const auto found = liveNames().fPaths.find(fPath);
        if (found != liveNames().fPaths.end())
            liveNames().fPaths.erase(found);
    }

    cLiveTempName::cLiveTempName(cLiveTempName&& ioOther) noexcept : fPath(std::move(ioOther.fPath))
    {
        ioOther.fPath.clear();
    }

    cLiveTempName& cLiveTempName::operator=(cLiveTempName&& ioOther) noexcept
    {
        if (this != &ioOther)
        {
            cLiveTempName released(std::move(*this));
            fPath = std::move(ioOther.fPath);
            ioOther.fPath.clear();
        }
        return *this;
    }

    bool isLiveTempName(const std::string& iPath)
    {
        std::lock_guard<std::mutex> hold(liveNames().fLock);
        return liveNames().fPaths.count(iPath) != 0;
    }

    int makeUnderTempName(const fs::path& iTarget, const std::function<int(const fs::path&)>& iMake, fs::path& oPath,
                          cLiveTempName* oNote)
    {
        int error = EEXIST;
        for (int attempt = 0; error == EEXIST && attempt <= kAtomicTempNameTries; ++attempt)
        {
            oPath = makeAtomicTempPath(iTarget);
            cLiveTempName note(oPath.string());
            error = iMake(oPath);
            if (error == 0 && oNote != nullptr)
                *oNote = std::move(note);
        }
        return error;
    }

    fs::path makeAtomicTempPath(const fs::path& iTarget)
    {
        return makeAtomicTempPathOfMaker(iTarget, OS::currentProcessId());
    }

    fs::path makeAtomicTempPathOfMaker(const fs::path& iTarget, int64_t iMaker)
    {
        static const char kDigits[] = "0123456789abcdef";
        uint64_t bits = (uint64_t(iMaker) & kMakerMask) << kMakerShift | uint64_t(nextSequence()) << 16;
        bits |= makerCheck(bits);
        std::string name = kAtomicTempPrefix;
        for (int digit = 0; digit < 16; ++digit)
        {
            if (digit > 0 && digit % 4 == 0)
                name += '-';
            name += kDigits[(bits >> (60 - 4 * digit)) & 0xF];
        }
        return iTarget.parent_path() / name;
    }

    bool isAtomicTempName(const std::string& iFileName)
    {
        const std::string prefix = kAtomicTempPrefix;
        if (iFileName.size() != prefix.size() + 19 || iFileName.compare(0, prefix.size(), prefix) != 0)
            return false;
        for (size_t i = 0; i < 19; ++i)
        {
            const char c = iFileName[prefix.size() + i];
            if (i % 5 == 4 ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        return true;
    }

    int64_t atomicTempMaker(const std::string& iFileName)
    {
        if (!isAtomicTempName(iFileName))
            return -1;
        uint64_t bits = 0;
        for (const char c : iFileName.substr(std::string(kAtomicTempPrefix).size()))
            if (c != '-')
                bits = bits << 4 | uint64_t(hexValue(c));
        if (makerCheck(bits) != uint16_t(bits))
            return -1;
        return int64_t(bits >> kMakerShift);
    }

    namespace
    {
        template <typename tCreate, typename tNames, typename tRemove>
        int createHeld(const fs::path& iPath, tCreate&& iCreate, tNames&& iNames, tRemove&& iRemove,
                       OS::cFileHandle& oHandle)
        {
            // Until the lock is taken, a sweep of this process knows the file by this note, and one of
            // another process by the running maker its name records.
            const cLiveTempName note(iPath.string());
            OS::cFileHandle handle;
            if (const int error = iCreate(handle))
                return error;
            // The lock only keeps sweeps away: where the file system takes no locks the file is
            // written without one (the sweep then goes by its maker and its age).
            const int locked = OS::lockExclusive(handle, false);
            if (locked != 0 && !OS::refusesLocks(locked))
            {
                if (iNames(handle))
                    iRemove();
                return locked;
            }
            if (!iNames(handle))
                return ENOENT;
            oHandle = std::move(handle);
            return 0;
        }
    }

    int createHeldTempFile(const fs::path& iPath, unsigned iMode, OS::cFileHandle& oHandle)
    {
        return createHeld(
            iPath, [&](OS::cFileHandle& oMade) { return OS::createExclusive(iPath.string(), iMode, oMade); },
            [&](const OS::cFileHandle& iMade) { return OS::namesOpenFile(iPath.string(), iMade); },
            [&] { OS::removeFile(iPath.string()); }, oHandle);
    }

    int createHeldTempFile(const OS::cFolderHandle& iFolder, const fs::path& iPath, unsigned iMode,
                           OS::cFileHandle& oHandle)
    {
        const std::string name = iPath.filename().string();
        return createHeld(
            iPath, [&](OS::cFileHandle& oMade) { return iFolder.createFile(name, iMode, oMade); },
            [&](const OS::cFileHandle& iMade) { return iFolder.namesOpenFile(name, iMade); },
            [&] { iFolder.removeFile(name); }, oHandle);
    }

    int testLocksIn(const fs::path& iFolder)
    {
        const fs::path probe = makeAtomicTempPath(iFolder / "lock-test");
        const cLiveTempName note(probe.string());
        OS::cFileHandle handle;
        if (const int error = OS::createExclusive(probe.string(), 0600, handle))
            return error;
        const int locked = OS::lockExclusive(handle, false);
        if (OS::namesOpenFile(probe.string(), handle))
            OS::removeFile(probe.string());
        return locked;
    }

    namespace
    {
        // A temporary file that cannot be lock-tested and has not changed for this long is written
        // by nobody: a write fills its file without pauses of this length.
        constexpr int64_t kLocklessLeftoverSeconds = 60 * 60;

        // A leftover: one of this program's temporary files, of this user, whose maker has ended
        // (or is this process, which holds every one it is still making), and that nobody holds.
        // Then it is held here for the removal.
        bool isLeftover(const fs::directory_entry& iEntry, OS::cFileHandle& oHeld)
        {
            const std::string path = iEntry.path().string();
            const int64_t maker = atomicTempMaker(iEntry.path().filename().string());
            if (maker < 0)
                return false;
            std::error_code typeError;
            if (iEntry.symlink_status(typeError).type() != fs::file_type::regular || typeError)
                return false;
            OS::tFileIdentity identity;
            if (OS::getFileIdentity(path, false, identity) != 0 || identity.fIsLink ||
                identity.fOwner != OS::effectiveUserId())
                return false;
            const bool ownMaker = maker == OS::currentProcessId();
            if (ownMaker ? isLiveTempName(path) : OS::isProcessRunning(maker))
                return false;
            // Held: a writer still has it. Gone or another file by now: nothing to do.
            if (OS::openForReading(path, oHeld) != 0)
                return false;
            const int locked = OS::lockExclusive(oHeld, false);
            if (locked == 0)
                return OS::namesOpenFile(path, oHeld);
            // A file system without locks cannot tell whether someone writes it. This process may
            // still be writing its own; one whose maker has ended here may be written by a process
            // of the same id on another machine sharing the folder, or in another process
            // namespace: it goes only once nobody has written it for long.
            if (!OS::refusesLocks(locked) || ownMaker)
                return false;
            OS::tFileStatus status;
            return OS::getStatus(oHeld, status) == 0 &&
                   std::time(nullptr) - status.fLastWriteSeconds > kLocklessLeftoverSeconds &&
                   OS::namesOpenFile(path, oHeld);
        }

        // A leftover folder: the copy of a move across file systems, of this user, whose maker has
        // ended or is this process and no longer notes it live. No lock tells a folder in use: the
        // maker its name records does, and a process of its own notes every one it fills.
        bool isLeftoverFolder(const fs::directory_entry& iEntry)
        {
            const std::string path = iEntry.path().string();
            const int64_t maker = atomicTempMaker(iEntry.path().filename().string());
            if (maker < 0)
                return false;
            OS::tFileIdentity identity;
            if (OS::getFileIdentity(path, false, identity) != 0 || identity.fIsLink || !identity.fIsDirectory ||
                identity.fOwner != OS::effectiveUserId())
                return false;
            return maker == OS::currentProcessId() ? !isLiveTempName(path) : !OS::isProcessRunning(maker);
        }

        bool removeLeftoverFolder(const fs::path& iPath)
        {
            try
            {
                removeOwnCopy(iPath);
                return true;
            }
            catch (const std::exception& error)
            {
                LOG_ERROR("could not remove the leftover copy %s: %s", iPath.string().c_str(), error.what());
                return false;
            }
        }
    }

    size_t removeStaleTempFiles(const fs::path& iFolder)
    {
        size_t removed = 0;
        std::error_code error;
        for (fs::directory_iterator entry(iFolder, error), end; !error && entry != end; entry.increment(error))
        {
            OS::cFileHandle held;
            if (isLeftover(*entry, held) && OS::removeFile(entry->path().string()) == 0)
                ++removed;
            else if (isLeftoverFolder(*entry) && removeLeftoverFolder(entry->path()))
                ++removed;
        }
        if (removed > 0)
            LOG_INFO("removed %llu leftover temporary files in %s", static_cast<unsigned long long>(removed),
                     iFolder.string().c_str());
        return removed;
    }

    // The first write into a folder in this process clears the leftovers of earlier ones there.
    void removeStaleTempFilesOnce(const fs::path& iFolder)
    {
        static std::mutex sLock;
        static std::set<std::string> sSwept;
        {
            std::lock_guard<std::mutex> hold(sLock);
            if (!sSwept.insert(iFolder.string()).second)
                return;
        }
        removeStaleTempFiles(iFolder);
    }

    namespace
    {

        // Writes a new file completely and durably, and keeps it open (so held) for the rename; 0,
        // or the errno value with the step that failed.
        int writeSyncedFile(const fs::path& iTarget, const void* iData, size_t iSize, const OS::tFileStatus* iModel,
                            fs::path& oTemp, std::string& oStep, OS::cFileHandle& handle)
        {
            // A replacement keeps the permissions of the file it replaces (a private file stays private).
            oStep = "create";
            const auto create = [&](const fs::path& iTemp) {
                return createHeldTempFile(iTemp, iModel ? 0600 : 0666, handle);
            };
            if (const int error = makeUnderTempName(iTarget, create, oTemp))
                return error;
            if (iModel != nullptr)
            {
                oStep = "set permissions of";
                if (const int error = OS::setPermissions(handle, iModel->fPermissions))
                    return error;
            }
            oStep = "write";
            if (const int error = OS::writeAll(handle, iData, iSize))
                return error;
            oStep = "sync";
            return OS::syncFile(handle);
        }
    }

    void atomicWrite(const fs::path& iPath, const void* iData, size_t iSize)
    {
        removeStaleTempFilesOnce(iPath.parent_path());
        OS::tFileStatus target;
        const bool targetExists = OS::getStatus(iPath.string(), target) == 0;

        fs::path temp;
        std::string step;
        OS::cFileHandle held;
        const int error = writeSyncedFile(iPath, iData, iSize, targetExists ? &target : nullptr, temp, step, held);
        if (error != 0)
        {
            const std::ios_base::failure failure = streamFailure("Cannot " + step + " temporary file", temp, error);
            held = OS::cFileHandle();
            std::error_code ignored;
            if (step != "create")
                fs::remove(temp, ignored);
            THROW(xFilesystemError("atomicWrite failure", pathToWide(iPath), error, failure));
        }

        // A read-only target is refused like the platform whose replace cannot remove it (the
        // temporary file stays, as it does there).
        if (targetExists && ((target.fPermissions & kOwnerWrite) == 0 || !OS::mayWrite(iPath.string())))
            THROW(fs::filesystem_error("atomicWrite: the target is read-only", iPath, temp,
                                       std::make_error_code(std::errc::permission_denied)));

        if (const int error = OS::renameReplacing(temp.string(), iPath.string()))
        {
            std::error_code ignored;
            fs::remove(temp, ignored);
            THROW(fs::filesystem_error("atomicWrite: cannot rename the temporary file", temp, iPath,
                                       systemCode(error)));
        }
        // The data were synced: a close error cannot lose them now.
        OS::closeFile(held);
        OS::syncFolder(iPath.parent_path().string());
    }

    void atomicWrite(const std::wstring& iPath, const void* iData, size_t iSize)
    {
        atomicWrite(pathFromWide(iPath), iData, iSize);
    }

    // ---- File information and access

    cFileInfo getFileInfo(const fs::path& iPath)
    {
        cFileInfo info;
        OS::tFileStatus status;
        if (const int error = OS::getStatus(iPath.string(), status))
            throw fs::filesystem_error("getFileInfo: cannot read the times of", iPath, systemCode(error));
        info.fIsDirectory = status.fIsDirectory;
        info.fCreationTime = status.fCreationSeconds * 10000000;
        info.fLastWriteTime = status.fLastWriteSeconds * 10000000;
        if (status.fIsDirectory)
            throw fs::filesystem_error("getFileInfo: cannot take the size of", iPath,
                                       std::make_error_code(std::errc::is_a_directory));
        if (!status.fIsRegularFile)
            throw fs::filesystem_error("getFileInfo: cannot take the size of", iPath,
                                       std::make_error_code(std::errc::not_supported));
        info.fSize = status.fSize;

        const std::string name = iPath.filename().string();
        info.fIsHidden = !name.empty() && name[0] == '.';
        info.fIsReadOnly = (status.fPermissions & kOwnerWrite) == 0 || !OS::mayWrite(iPath.string());
        uint32_t attributes = 0;
        if (info.fIsReadOnly)
            attributes |= kFileAttribute_readOnly;
        if (info.fIsHidden)
            attributes |= kFileAttribute_hidden;
        info.fAttributes = attributes != 0 ? attributes : kFileAttribute_normal;
        return info;
    }

    cFileInfo getFileInfo(const std::wstring& iPath) { return getFileInfo(pathFromWide(iPath)); }

    bool grantFileAccess(const fs::path& iPath, bool iForCurrentUser)
    {
        OS::tFileStatus status;
        if (const int error = OS::getStatus(iPath.string(), status))
        {
            errno = error;
            return false;
        }
        unsigned mode = status.fPermissions;
        if (iForCurrentUser)
        {
            mode |= 0600;
            if (status.fIsDirectory)
                mode |= kOwnerExecute;
        }
        else
        {
            mode |= 0044;
            if (status.fIsDirectory || (mode & kOwnerExecute) != 0)
                mode |= 0011;
        }
        if (mode == status.fPermissions)
            return true;
        if (const int error = OS::changePermissions(iPath.string(), mode))
        {
            errno = error;
            return false;
        }
        return true;
    }

    bool grantFileAccess(const std::wstring& iPath, bool iForCurrentUser)
    {
        return grantFileAccess(pathFromWide(iPath), iForCurrentUser);
    }
}

// ---- Long-path prefix

namespace
{
    const std::wstring kLongPathPrefix = L"\\\\?\\";
    const std::wstring kLongUncPrefix = L"\\\\?\\UNC\\";
}

bool addLongPathPrefix(std::wstring& ioPath, bool iCheckExisting, bool iConvertSlashes, bool iForce)
{
    if (!iForce && ioPath.size() <= 255)
        return false;
    if (iCheckExisting && ioPath.rfind(kLongPathPrefix, 3) != std::wstring::npos)
        return false;
    if (iConvertSlashes)
        for (wchar_t& character : ioPath)
            if (character == L'/')
                character = L'\\';
    const bool isUnc = ioPath.size() >= 2 && ioPath[0] == L'\\' && ioPath[1] == L'\\' &&
                       (ioPath.size() < 3 || ioPath[2] != L'\\');
    if (isUnc)
        ioPath = kLongUncPrefix + ioPath.substr(2);
    else
        ioPath = kLongPathPrefix + ioPath;
    return true;
}

bool addLongPathPrefixToPath(fs::path& ioPath, bool iCheckExisting, bool iConvertSlashes, bool iForce)
{
    std::wstring text = QVR::pathToWide(ioPath);
    // The path form makes its separators the preferred ones instead of turning '/' into '\'.
    if (!addLongPathPrefix(text, iCheckExisting, false, iForce))
        return false;
    ioPath = QVR::pathFromWide(text);
    if (iConvertSlashes)
        ioPath.make_preferred();
    return true;
}

bool removeLongPathPrefix(std::wstring& ioPath)
{
    if (ioPath.rfind(kLongUncPrefix, 7) == 0)
    {
        ioPath = L"\\\\" + ioPath.substr(kLongUncPrefix.size());
        return true;
    }
    if (ioPath.rfind(kLongPathPrefix, 3) == 0)
    {
        ioPath.erase(0, kLongPathPrefix.size());
        return true;
    }
    return false;
}

bool hasExtension(const char* iName, const char* iExtension)
{
    const char* dot = std::strrchr(iName, '.');
    return dot != nullptr && strCompareNoCase(dot + 1, iExtension) == 0;
}
