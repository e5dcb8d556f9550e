#pragma once
// A write-back wrapper in front of another backend: appended bytes are held in memory until they
// would reach a threshold, then go to the wrapped backend in one append. Whole writes, removals
// and moves go through at once; reads, sizes, times and streams show the wrapped item followed by
// the bytes still held. Pending bytes reach the wrapped backend on flush() and on destruction.

#include "IOBackend.h"

#include <shared_mutex>
#include <unordered_map>

class cBufferedBackend : public iIOBackend
{
public:
    class cBufferedStream;

    // Fails with xIOBackendError when the wrapped backend cannot both read and write.
    cBufferedBackend(std::shared_ptr<iIOBackend> iBackend, uint64_t iBufferSize);
    ~cBufferedBackend() override;
    cBufferedBackend(const cBufferedBackend&) = delete;
    cBufferedBackend& operator=(const cBufferedBackend&) = delete;

    using iIOBackend::appendPath;
    using iIOBackend::readFile;
    using iIOBackend::readPath;
    using iIOBackend::writePath;

    bool fileExists(const char* iFileName) override;
    bool pathExists(const char* iPath) override;
    void readFile(const char* iFileName, std::vector<uint8_t>& ioBytes) override;
    void readPath(const char* iPath, std::vector<uint8_t>& ioBytes) override;
    void writePath(const char* iPath, const uint8_t* iData, uint64_t iCount) override;
    void removePath(const char* iPath) override;
    void appendPath(const char* iPath, const uint8_t* iData, uint64_t iCount) override;
    void movePath(const char* iOldPath, const char* iNewPath) override;
    void forEachPath(tPathCallback iCallback) override;
    void listFiles(std::vector<std::string>& ioNames, const char* iExtension) override;
    void listPaths(std::vector<std::string>& ioPaths, const char* iExtension) override;
    uint64_t getPathSize(const char* iPath) override;
    uint64_t getFileSize(const char* iFileName) override;
    std::unique_ptr<iIOStream> streamFromPath(const char* iPath) override;
    tTime getCreatedTime(const char* iPath) override;
    tTime getModifiedTime(const char* iPath) override;
    uint32_t getCapabilities() override;
    void flush() override;

    // The wrapped backend's size of the path, pending bytes not counted.
    uint64_t getFlushedPathSize(const char* iPath);
    // Appends up to iCount pending bytes of the path from iOffset; returns how many.
    uint64_t readBufferedDataAt(const char* iPath, uint64_t iOffset, uint64_t iCount, std::vector<uint8_t>& ioBytes);

private:
    struct tBufferEntry
    {
        std::vector<uint8_t> fPending;
        tTime fCreatedTime;
        tTime fModifiedTime;
    };

    // All of these expect fMutex to be held.
    bool pathExistsLocked(const std::string& iPath);
    bool fileExistsLocked(const std::string& iFileName);
    tBufferEntry& createBufferEntry(const std::string& iPath);
    void forgetBufferEntry(const std::string& iPath);
    const std::string* recordedPathOfFile(const std::string& iFileName) const;
    void readPathLocked(const std::string& iPath, std::vector<uint8_t>& ioBytes);
    uint64_t getPathSizeLocked(const std::string& iPath);
    void writePendingThrough(const std::string& iPath, tBufferEntry& ioEntry);
    void flushLocked();

    std::shared_ptr<iIOBackend> fBackend;
    uint64_t fBufferSize;
    std::shared_mutex fMutex;
    std::unordered_map<std::string, tBufferEntry> fBuffers;
    // File name -> a recorded path that carries it; every recorded path's name is here.
    std::unordered_map<std::string, std::string> fFilePaths;
};

class cBufferedBackend::cBufferedStream : public iIOStream
{
public:
    // iOwner must outlive the stream.
    cBufferedStream(cBufferedBackend& iOwner, std::unique_ptr<iIOStream> iStream, std::string iPath);

    void seek(uint64_t iPosition) override;
    uint64_t getPosition() override { return fPosition; }
    // Reads across the end of the wrapped content into the pending bytes.
    uint64_t read(uint64_t iCount, std::vector<uint8_t>& ioBytes) override;

private:
    cBufferedBackend& fBackend;
    std::unique_ptr<iIOStream> fStream;
    std::string fPath;
    uint64_t fPosition = 0;
};
