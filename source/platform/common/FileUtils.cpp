#include "FileUtils.h"

#include "Exceptions.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "TraceScope.h"
#include "platform/os/FileSystem.h"

#include <cerrno>
#include <cstring>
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

    fs::path makeAtomicTempPath(const fs::path& iTarget)
    {
        static const char kDigits[] = "0123456789abcdef";
        uint8_t random[8];
        if (OS::fillRandomBytes(random, sizeof random) != 0)
        {
            std::random_device device;
            for (uint8_t& byte : random)
                byte = static_cast<uint8_t>(device());
        }
        std::string name = "TAVRIN-TEMP-";
        for (size_t i = 0; i < sizeof random; ++i)
        {
            if (i > 0 && i % 2 == 0)
                name += '-';
            name += kDigits[random[i] >> 4];
            name += kDigits[random[i] & 0xF];
        }
        return iTarget.parent_path() / name;
    }

    bool isAtomicTempName(const std::string& iFileName)
    {
        static const std::string kPrefix = "TAVRIN-TEMP-";
        if (iFileName.size() != kPrefix.size() + 19 || iFileName.compare(0, kPrefix.size(), kPrefix) != 0)
            return false;
        for (size_t i = 0; i < 19; ++i)
        {
            const char c = iFileName[kPrefix.size() + i];
            if (i % 5 == 4 ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        return true;
    }

    int createHeldTempFile(const fs::path& iPath, unsigned iMode, OS::cFileHandle& oHandle)
    {
        OS::cFileHandle handle;
        if (const int error = OS::createExclusive(iPath.string(), iMode, handle))
            return error;
        if (const int error = OS::lockExclusive(handle, false))
            return error;
        // A sweep that came between the creation and the lock took the file for a leftover.
        if (!OS::namesOpenFile(iPath.string(), handle))
            return ENOENT;
        oHandle = std::move(handle);
        return 0;
    }

    size_t removeStaleTempFiles(const fs::path& iFolder)
    {
        size_t removed = 0;
        std::error_code error;
        for (fs::directory_iterator entry(iFolder, error), end; !error && entry != end; entry.increment(error))
        {
            const fs::path path = entry->path();
            if (!isAtomicTempName(path.filename().string()))
                continue;
            std::error_code typeError;
            if (!entry->is_regular_file(typeError))
                continue;
            OS::cFileHandle file;
            // Held: its writer still runs. Gone or another file by now: nothing to do.
            if (OS::openForReading(path.string(), file) != 0 || OS::lockExclusive(file, false) != 0 ||
                !OS::namesOpenFile(path.string(), file))
                continue;
            if (OS::removeFile(path.string()) == 0)
                ++removed;
        }
        if (removed > 0)
            LOG_INFO("removed %llu leftover temporary files in %s", static_cast<unsigned long long>(removed),
                     iFolder.string().c_str());
        return removed;
    }

    namespace
    {
        // The first write into a folder in this process clears the leftovers of earlier ones there.
        void sweepFolderOnce(const fs::path& iFolder)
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

        // Writes a new file completely and durably, and keeps it open (so held) for the rename; 0,
        // or the errno value with the step that failed.
        int writeSyncedFile(const fs::path& iPath, const void* iData, size_t iSize, const OS::tFileStatus* iModel,
                            std::string& oStep, OS::cFileHandle& handle)
        {
            // A replacement keeps the permissions of the file it replaces (a private file stays private).
            oStep = "create";
            if (const int error = createHeldTempFile(iPath, iModel ? 0600 : 0666, handle))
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
        sweepFolderOnce(iPath.parent_path());
        const fs::path temp = makeAtomicTempPath(iPath);
        OS::tFileStatus target;
        const bool targetExists = OS::getStatus(iPath.string(), target) == 0;

        std::string step;
        OS::cFileHandle held;
        if (const int error = writeSyncedFile(temp, iData, iSize, targetExists ? &target : nullptr, step, held))
        {
            const std::ios_base::failure failure = streamFailure("Cannot " + step + " temporary file", temp, error);
            held = OS::cFileHandle();
            if (step != "create")
                fs::remove(temp);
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

    void moveFileReplacing(const fs::path& iFrom, const fs::path& iTo)
    {
        const int error = OS::renameReplacing(iFrom.string(), iTo.string());
        if (error == 0)
            return;
        if (error != EXDEV)
            THROW(fs::filesystem_error("Cannot move file", iFrom, iTo, systemCode(error)));

        // Across file systems: a synced copy beside the target replaces it in one rename.
        const fs::path temp = makeAtomicTempPath(iTo);
        OS::cFileHandle held;  // the copy is held until it has its name
        try
        {
            if (const int createError = createHeldTempFile(temp, 0600, held))
                THROW(fs::filesystem_error("Cannot create the copy of", iFrom, temp, systemCode(createError)));
            fs::copy_file(iFrom, temp, fs::copy_options::overwrite_existing);
            OS::cFileHandle copy;
            int syncError = OS::openForReading(temp.string(), copy);
            if (syncError == 0)
                syncError = OS::syncFile(copy);
            if (syncError != 0)
                THROW(fs::filesystem_error("Cannot sync the copy of", iFrom, temp, systemCode(syncError)));
            if (const int renameError = OS::renameReplacing(temp.string(), iTo.string()))
                THROW(fs::filesystem_error("Cannot move file", temp, iTo, systemCode(renameError)));
        }
        catch (...)
        {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw;
        }
        OS::syncFolder(iTo.parent_path().string());
        fs::remove(iFrom);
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
