// Resource locks across processes, and the recursive check and repair of access rights.

#include "TavrinResources.h"

#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/os/AccessCheck.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fs = boost::filesystem;

std::string escapeResourceSpecForLock(const char* iResourceSpec)
{
    std::string escaped;
    for (const char* c = iResourceSpec != nullptr ? iResourceSpec : ""; *c != '\0'; ++c)
    {
        signed char byte = static_cast<signed char>(*c);
        bool isAlphanumeric = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
        if (isAlphanumeric || std::strchr("-+.()_ ", byte) != nullptr)
            escaped.push_back(*c);
        else
        {
            char buffer[16];
            // The byte as a signed value widened to 32 bits: bytes from 0x80 give eight digits.
            std::snprintf(buffer, sizeof buffer, "%%%02x", static_cast<unsigned>(static_cast<int>(byte)));
            escaped += buffer;
        }
    }
    return escaped;
}

std::string makeResourceLockName(const char* iDomain, const char* iResourceSpec)
{
    return std::string("QVR/") + (iDomain != nullptr ? iDomain : "") + "__" + escapeResourceSpecForLock(iResourceSpec);
}

cResourceLock::cResourceLock(const std::string& iLockName)
    : fSystemLock(std::make_unique<QVR::OS::cInterProcessLock>(iLockName)), fName(iLockName)
{
}

cResourceLock::~cResourceLock()
{
    LOG_DEBUG("cResourceLock(%p): killed: (%s)", static_cast<void*>(this), fTaken ? "taken" : "not taken");
    fSystemLock.reset();
}

bool cResourceLock::enter(int iTimeOutMs)
{
    fTaken = fSystemLock->enter(iTimeOutMs);
    if (!fTaken)
    {
        std::string error = fSystemLock->getLastError();
        if (!error.empty())
            LOG_ERROR("cResourceLock: %s: %s", fName.c_str(), error.c_str());
    }
    return fTaken;
}

std::shared_ptr<cResourceLock> cIOResourceInstance::lockResource(const char* iDomain, const char* iResourceSpec,
                                                                 int iTimeOutMs)
{
    auto lock = std::make_shared<cResourceLock>(makeResourceLockName(iDomain, iResourceSpec));
    bool taken = lock->enter(iTimeOutMs);
    LOG_DEBUG("cResourceLock(%p): %s (%s)", static_cast<void*>(lock.get()), lock->getName().c_str(),
              taken ? "taken" : "not taken");
    if (!taken)
        return {};
    return lock;
}

bool cIOResourceInstance::isResourceLocked(const char* iDomain, const char* iResourceSpec)
{
    return !lockResource(iDomain, iResourceSpec, 0);
}

bool enterInterProcessLock(QVR::OS::iInterProcessLock& iHolder, int iTimeOutMs) { return iHolder.enter(iTimeOutMs); }

void exitInterProcessLock(QVR::OS::iInterProcessLock& iHolder) { iHolder.exit(); }

// ---- Access rights

namespace
{
    // iPath, then everything below it when it is a folder; nothing when it does not exist.
    void forPathAndBelow(const std::wstring& iPath, bool iFullAccess, void (*iVisit)(const std::wstring&, bool))
    {
        fs::path path = toFilesystemPath(iPath);
        if (!fs::exists(fs::status(path)))
            return;
        iVisit(iPath, iFullAccess);
        if (!fs::is_directory(path))
            return;
        for (fs::recursive_directory_iterator entry(path), end; entry != end; ++entry)
            iVisit(fromFilesystemPath(entry->path()), iFullAccess);
    }
}

void checkPathAccess(const std::wstring& iPath, bool iFullAccess)
{
    std::string path = ConvertToUTF8(iPath);
    int code = 0;
    switch (QVR::OS::checkAccess(path, iFullAccess, code))
    {
        case QVR::OS::eAccessCheck_Granted: return;
        case QVR::OS::eAccessCheck_Busy:
            LOG_INFO("WARNING: Unable to check file permissions of \"%s\"", path.c_str());
            return;
        case QVR::OS::eAccessCheck_Denied:
            throw std::runtime_error("File/Directory might not have the right permissions, " + path + ", " +
                                     std::to_string(code));
    }
}

void checkPathPermissionsRecursive(const std::wstring& iPath, bool iFullAccess)
{
    forPathAndBelow(iPath, iFullAccess, checkPathAccess);
}

void setPathAccess(const std::wstring& iPath, bool iFullAccess)
{
    if (!QVR::grantFileAccess(iPath, iFullAccess))
    {
        int code = errno;
        throw std::runtime_error("Failed to set file permissions for " + ConvertToUTF8(iPath) +
                                 " Error code: " + std::to_string(code));
    }
}

void setPathPermissionsRecursive(const std::wstring& iPath, bool iFullAccess)
{
    forPathAndBelow(iPath, iFullAccess, setPathAccess);
}

void cIOResourceInstance::checkPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFullAccess,
                                                    bool)
{
    checkPathPermissionsRecursive(getResourcePath(iDomain, iResourceSpec), iFullAccess);
}

void cIOResourceInstance::setPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFullAccess)
{
    setPathPermissionsRecursive(getResourcePath(iDomain, iResourceSpec), iFullAccess);
}
