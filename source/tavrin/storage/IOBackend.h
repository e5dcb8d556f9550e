#pragma once
// The abstract file store that can stand behind a resource domain in place of a folder, its
// sequential reader and the failures backends report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class xIOBackendError : public std::runtime_error
{
public:
    explicit xIOBackendError(const char* iMessage) : std::runtime_error(iMessage) {}
    explicit xIOBackendError(const std::string& iMessage) : std::runtime_error(iMessage) {}
};

// "File <name> not found"
class xFileNotFound : public xIOBackendError
{
public:
    explicit xFileNotFound(const char* iPathOrName);
    explicit xFileNotFound(const std::string& iPathOrName) : xFileNotFound(iPathOrName.c_str()) {}
};

// "Read error on <description>"
class xReadError : public xIOBackendError
{
public:
    explicit xReadError(const char* iDescription);
    explicit xReadError(const std::string& iDescription) : xReadError(iDescription.c_str()) {}
};

// "Write error on <description>"
class xWriteError : public xIOBackendError
{
public:
    explicit xWriteError(const char* iDescription);
    explicit xWriteError(const std::string& iDescription) : xWriteError(iDescription.c_str()) {}
};

// Sequential reader of one stored item; one thread at a time.
struct iIOStream
{
    virtual ~iIOStream() = default;
    virtual void seek(uint64_t iPosition) = 0;
    virtual uint64_t getPosition() = 0;
    // Appends at most iCount bytes from the position; fewer only at the end of the item.
    virtual uint64_t read(uint64_t iCount, std::vector<uint8_t>& ioBytes) = 0;
};

// Items are byte sequences stored under "/"-separated paths; "file" operations address an item by
// the last element of its path alone. Operations an implementation does not offer throw
// std::runtime_error "Not implemented".
class iIOBackend
{
public:
    typedef std::chrono::system_clock::time_point tTime;
    typedef std::function<void(const char* iPath)> tPathCallback;

    enum : uint32_t
    {
        kCapability_Read = 1,
        kCapability_Write = 2,
    };

    virtual ~iIOBackend() = default;
    virtual bool fileExists(const char* iFileName);
    virtual bool pathExists(const char* iPath);
    virtual void readFile(const char* iFileName, std::vector<uint8_t>& ioBytes);
    virtual void readPath(const char* iPath, std::vector<uint8_t>& ioBytes);
    virtual void writePath(const char* iPath, const uint8_t* iData, uint64_t iCount);
    virtual void removePath(const char* iPath);
    virtual void appendPath(const char* iPath, const uint8_t* iData, uint64_t iCount);
    // Default: read, remove, write; the new write gives the times.
    virtual void movePath(const char* iOldPath, const char* iNewPath);
    virtual void forEachPath(tPathCallback iCallback);
    virtual void listFiles(std::vector<std::string>& ioNames, const char* iExtension);
    virtual void listPaths(std::vector<std::string>& ioPaths, const char* iExtension);
    virtual uint64_t getPathSize(const char* iPath);
    virtual uint64_t getFileSize(const char* iFileName);
    virtual std::unique_ptr<iIOStream> streamFromFile(const char* iFileName);
    virtual std::unique_ptr<iIOStream> streamFromPath(const char* iPath);
    virtual tTime getCreatedTime(const char* iPath);
    // Default: the created time.
    virtual tTime getModifiedTime(const char* iPath);
    virtual uint32_t getCapabilities();
    // Writes everything held back through to lasting storage; default: nothing is held back.
    virtual void flush();

    // Byte-string forms for text resources.
    void appendPath(const char* iPath, const std::string& iBytes);
    void writePath(const char* iPath, const std::string& iBytes);
    std::string readFile(const char* iFileName);
    std::string readPath(const char* iPath);
};
