#pragma once
// File helpers: a file many threads read at random offsets, whole-file read and write, a write
// that replaces a file through a temporary file, file information, access rights, and the
// long-path string forms.
//
// Paths: std::filesystem::path holds UTF-8 bytes here. Never build a path from a std::wstring
// directly (the standard library converts through the C locale and fails on non-ASCII text):
// use pathFromWide, or the std::wstring overloads below.

#include "platform/os/FileSystem.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ios>
#include <string>
#include <vector>

namespace QVR::OS
{
    class cFolderHandle;
}

namespace QVR
{
    std::filesystem::path pathFromWide(const std::wstring& iPath);
    std::wstring pathToWide(const std::filesystem::path& iPath);

    // A file read at random offsets by any number of threads at once (positioned reads on one
    // descriptor). The size is taken at construction; a missing file fails there with the
    // filesystem library's error. A read that cannot deliver every byte throws std::ios_base::failure.
    class cSharedReadOnlyFile
    {
    public:
        explicit cSharedReadOnlyFile(const std::filesystem::path& iPath);
        explicit cSharedReadOnlyFile(const std::wstring& iPath);
        ~cSharedReadOnlyFile() = default;
        cSharedReadOnlyFile(const cSharedReadOnlyFile&) = delete;
        cSharedReadOnlyFile& operator=(const cSharedReadOnlyFile&) = delete;

        void read(uint64_t iOffset, void* oBuffer, size_t iLength) const;
        uint64_t getSize() const { return fSize; }
        const std::filesystem::path& getPath() const { return fPath; }

    private:
        std::filesystem::path fPath;
        uint64_t fSize = 0;
        OS::cFileHandle fFile;
        int fOpenError = 0;
    };

    // Appends the whole file to the vector; failures are std::ios_base::failure naming the file.
    void readFile(const std::filesystem::path& iPath, std::vector<uint8_t>& ioBytes);
    void readFile(const std::filesystem::path& iPath, std::vector<char>& ioBytes);
    void readFile(const std::filesystem::path& iPath, std::string& ioBytes);
    void readFile(const std::wstring& iPath, std::vector<uint8_t>& ioBytes);
    void readFile(const std::wstring& iPath, std::vector<char>& ioBytes);

    // Writes the bytes to a new file (iMode without app) or appends them (iMode with app);
    // failures are std::ios_base::failure naming the file.
    void write(const std::filesystem::path& iPath, const void* iData, size_t iSize,
               std::ios_base::openmode iMode = std::ios_base::binary | std::ios_base::trunc);
    void write(const std::wstring& iPath, const void* iData, size_t iSize,
               std::ios_base::openmode iMode = std::ios_base::binary | std::ios_base::trunc);
    void appendToFile(const std::filesystem::path& iPath, const void* iData, size_t iSize);
    void appendToFile(const std::wstring& iPath, const void* iData, size_t iSize);

    // Replaces the file so that a reader sees either the old or the new content, never a part:
    // the bytes go to "TAVRIN-TEMP-xxxx-xxxx-xxxx-xxxx" beside the target, are synced, and the
    // temporary file is renamed over the target. A failed write throws xFilesystemError
    // "atomicWrite failure" and removes the temporary file; a read-only target is refused.
    void atomicWrite(const std::filesystem::path& iPath, const void* iData, size_t iSize);
    void atomicWrite(const std::wstring& iPath, const void* iData, size_t iSize);
    // The temporary name atomicWrite uses beside iTarget: "TAVRIN-TEMP-" and four groups of four
    // hex digits that record the process making it, a number it counts up from a random start (so
    // its names never meet) and a check of both, so that a leftover tells whose it is and a name
    // someone else chose is not taken for one.
    std::filesystem::path makeAtomicTempPath(const std::filesystem::path& iTarget);
    // The same for another maker's process id (a leftover of a process that has ended; no process
    // has the id 0).
    std::filesystem::path makeAtomicTempPathOfMaker(const std::filesystem::path& iTarget, int64_t iMaker);
    // A temporary name this process is making or writing under: while the note lives, a sweep of
    // this process never takes what has the name for a leftover (one of another process knows it by
    // the running maker its name records). Empty when default-made; movable.
    class cLiveTempName
    {
    public:
        cLiveTempName() = default;
        explicit cLiveTempName(std::string iPath);
        ~cLiveTempName();
        cLiveTempName(cLiveTempName&& ioOther) noexcept;
        cLiveTempName& operator=(cLiveTempName&& ioOther) noexcept;
        cLiveTempName(const cLiveTempName&) = delete;
        cLiveTempName& operator=(const cLiveTempName&) = delete;

    private:
        std::string fPath;
    };
    bool isLiveTempName(const std::string& iPath);
    // Makes something new under a temporary name beside iTarget: iMake(path) makes it there and
    // answers 0, EEXIST when the name is taken (a leftover of an earlier process that had this
    // process's id), or another errno value, which ends the tries. Fresh names are tried while they
    // are taken, a bounded number of times. oPath gets the name tried last; oNote, when given,
    // holds that name live (it is noted before each try, so no sweep meets a made name unnoted).
    // 0 or the errno value.
    int makeUnderTempName(const std::filesystem::path& iTarget, const std::function<int(const std::filesystem::path&)>& iMake,
                          std::filesystem::path& oPath, cLiveTempName* oNote = nullptr);
    // True for a name of the form atomicWrite gives its temporary files.
    bool isAtomicTempName(const std::string& iFileName);
    // The process id a temporary name of this program records; -1 for a name that is not one.
    int64_t atomicTempMaker(const std::string& iFileName);
    // Creates the new file iPath (it must not exist) and holds an exclusive flock on it for as
    // long as the handle stays open: a temporary file nobody holds is not being written. On a file
    // system that takes no locks (OS::refusesLocks) the file is made without one. 0 or the errno
    // value; a file that could not be held is removed again.
    int createHeldTempFile(const std::filesystem::path& iPath, unsigned iMode, OS::cFileHandle& oHandle);
    // The same in a held folder, never through a link: the file iPath names (its full path, by
    // which sweeps of this process know it) is made as its last element in iFolder.
    int createHeldTempFile(const OS::cFolderHandle& iFolder, const std::filesystem::path& iPath, unsigned iMode,
                           OS::cFileHandle& oHandle);
    // Whether the file system of iFolder takes locks: 0 when a temporary file made there takes an
    // flock, else the errno value (OS::refusesLocks tells a file system without locks). The file
    // goes again at once.
    int testLocksIn(const std::filesystem::path& iFolder);
    // Removes the leftover temporary files directly in iFolder: files of this program's temporary
    // names, of this user, whose maker no longer runs (or is this process and no longer makes
    // them) and that nobody holds (where the file system takes no locks: that of another maker and
    // unchanged for an hour), and folders of such names (the copies of moves across file systems
    // that failed or were killed) with all they hold, on the maker alone (a folder takes no lock);
    // returns how many went. Never throws; a missing folder has none.
    // atomicWrite runs it once per process for every folder it writes into.
    size_t removeStaleTempFiles(const std::filesystem::path& iFolder);

    // removeStaleTempFiles of the folder the first time this process writes into it.
    void removeStaleTempFilesOnce(const std::filesystem::path& iFolder);

    enum : uint32_t
    {
        kFileAttribute_readOnly = 1,
        kFileAttribute_hidden = 2,
        kFileAttribute_directory = 16,
        kFileAttribute_normal = 128,
    };

    struct cFileInfo
    {
        bool fIsDirectory = false;
        int64_t fCreationTime = 0;   // whole seconds since 1970 UTC * 10,000,000
        int64_t fLastWriteTime = 0;  // same unit
        bool fIsReadOnly = false;
        bool fIsHidden = false;
        uint32_t fAttributes = kFileAttribute_normal;
        uint64_t fSize = 0;
    };

    // Information on a file. A missing path and a folder both fail with the filesystem library's
    // error. The creation time is the birth time where the file system records one, otherwise
    // the last status-change time.
    cFileInfo getFileInfo(const std::filesystem::path& iPath);
    cFileInfo getFileInfo(const std::wstring& iPath);

    // Adds access by permission bits, never making anything writable for group or others:
    // iForCurrentUser gives the owner read and write (and search on folders); otherwise group and
    // others get read (and execute on folders and on files the owner may execute).
    // False on any failure (errno tells why); never throws.
    bool grantFileAccess(const std::filesystem::path& iPath, bool iForCurrentUser);
    bool grantFileAccess(const std::wstring& iPath, bool iForCurrentUser);

    // The platform's long-path form of a path; paths need no prefix here, so this is the identity.
    inline std::filesystem::path toNativeLongPath(const std::filesystem::path& iPath) { return iPath; }
    inline std::wstring toNativeLongPath(const std::wstring& iPath) { return iPath; }
}

using QVR::atomicWrite;

// The "\\?\" long-path prefix as pure string operations (nothing on this platform's file paths uses it).
// True when the path was changed.
bool addLongPathPrefix(std::wstring& ioPath, bool iCheckExisting, bool iConvertSlashes, bool iForce);
bool addLongPathPrefixToPath(std::filesystem::path& ioPath, bool iCheckExisting, bool iConvertSlashes, bool iForce);
bool removeLongPathPrefix(std::wstring& ioPath);

// True when the text after the last '.' equals iExtension (given without its point), ASCII case ignored.
bool hasExtension(const char* iName, const char* iExtension);
