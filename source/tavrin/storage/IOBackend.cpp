#include "IOBackend.h"

#include "platform/common/Exceptions.h"

#include <boost/format.hpp>

xFileNotFound::xFileNotFound(const char* iPathOrName)
    : xIOBackendError(boost::str(boost::format("File %1% not found") % iPathOrName))
{
}

xReadError::xReadError(const char* iDescription)
    : xIOBackendError(boost::str(boost::format("Read error on %1%") % iDescription))
{
}

xWriteError::xWriteError(const char* iDescription)
    : xIOBackendError(boost::str(boost::format("Write error on %1%") % iDescription))
{
}

#define THROW_NOT_IMPLEMENTED() THROW(std::runtime_error("Not implemented"))

bool iIOBackend::fileExists(const char*) { THROW_NOT_IMPLEMENTED(); }
bool iIOBackend::pathExists(const char*) { THROW_NOT_IMPLEMENTED(); }
void iIOBackend::readFile(const char*, std::vector<uint8_t>&) { THROW_NOT_IMPLEMENTED(); }
void iIOBackend::readPath(const char*, std::vector<uint8_t>&) { THROW_NOT_IMPLEMENTED(); }
void iIOBackend::writePath(const char*, const uint8_t*, uint64_t) { THROW_NOT_IMPLEMENTED(); }
void iIOBackend::removePath(const char*) { THROW_NOT_IMPLEMENTED(); }
void iIOBackend::appendPath(const char*, const uint8_t*, uint64_t) { THROW_NOT_IMPLEMENTED(); }
void iIOBackend::forEachPath(tPathCallback) { THROW_NOT_IMPLEMENTED(); }
void iIOBackend::listFiles(std::vector<std::string>&, const char*) { THROW_NOT_IMPLEMENTED(); }
void iIOBackend::listPaths(std::vector<std::string>&, const char*) { THROW_NOT_IMPLEMENTED(); }
uint64_t iIOBackend::getPathSize(const char*) { THROW_NOT_IMPLEMENTED(); }
uint64_t iIOBackend::getFileSize(const char*) { THROW_NOT_IMPLEMENTED(); }
std::unique_ptr<iIOStream> iIOBackend::streamFromFile(const char*) { THROW_NOT_IMPLEMENTED(); }
std::unique_ptr<iIOStream> iIOBackend::streamFromPath(const char*) { THROW_NOT_IMPLEMENTED(); }
iIOBackend::tTime iIOBackend::getCreatedTime(const char*) { THROW_NOT_IMPLEMENTED(); }
uint32_t iIOBackend::getCapabilities() { THROW_NOT_IMPLEMENTED(); }

iIOBackend::tTime iIOBackend::getModifiedTime(const char* iPath) { return getCreatedTime(iPath); }

void iIOBackend::flush() {}

void iIOBackend::movePath(const char* iOldPath, const char* iNewPath)
{
    if (!pathExists(iOldPath))
        THROW(xFileNotFound(iOldPath));
    std::vector<uint8_t> content;
    readPath(iOldPath, content);
    removePath(iOldPath);
    writePath(iNewPath, content.data(), content.size());
}

void iIOBackend::appendPath(const char* iPath, const std::string& iBytes)
{
    appendPath(iPath, reinterpret_cast<const uint8_t*>(iBytes.data()), iBytes.size());
}

void iIOBackend::writePath(const char* iPath, const std::string& iBytes)
{
    writePath(iPath, reinterpret_cast<const uint8_t*>(iBytes.data()), iBytes.size());
}

std::string iIOBackend::readFile(const char* iFileName)
{
    std::vector<uint8_t> bytes;
    readFile(iFileName, bytes);
    return std::string(bytes.begin(), bytes.end());
}

std::string iIOBackend::readPath(const char* iPath)
{
    std::vector<uint8_t> bytes;
    readPath(iPath, bytes);
    return std::string(bytes.begin(), bytes.end());
}
