// The resource service object: its basic reads and the tree copy that domain resolution needs.

#include "TavrinResources.h"

#include "platform/common/Exceptions.h"
#include "platform/common/FileCopying.h"
#include "platform/common/FileUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/KnownFolders.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>

namespace fs = boost::filesystem;

boost::filesystem::path toFilesystemPath(const std::wstring& iPath) { return fs::path(ConvertToUTF8(iPath)); }

std::wstring fromFilesystemPath(const boost::filesystem::path& iPath) { return utf8ToWide(iPath.string()); }

const char* cIOResourceInstance::getExecutableFileName()
{
    // Computed once: the program file does not change while the process runs.
    static const std::string fileName = [] {
        std::string path;
        int error = 0;
        if (!QVR::OS::getKnownFolders().getFolder(QVR::OS::eKnownFolder_ModuleFile, path, error))
            return std::string();
        size_t slash = path.find_last_of("/\\");
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }();
    return fileName.c_str();
}

bool cIOResourceInstance::exists(const char* iDomain, const char* iResourceSpec)
{
    return fs::exists(fs::status(toFilesystemPath(getResourcePath(iDomain, iResourceSpec))));
}

bool cIOResourceInstance::isFolder(const char* iDomain, const char* iResourceSpec)
{
    return fs::is_directory(fs::status(toFilesystemPath(getResourcePath(iDomain, iResourceSpec))));
}

void cIOResourceInstance::loadTextFile(const char* iDomain, const char* iResourceSpec, std::vector<char>& oBytes)
{
    TRACE_SCOPE_DEBUG("cIOResourceInstance::loadTextFile");
    std::wstring path = getResourcePath(iDomain, iResourceSpec);
    try
    {
        QVR::readFile(path, oBytes);
        oBytes.push_back(0);
    }
    catch (const std::ios_base::failure& failure)
    {
        THROW(QVR::xFilesystemError("loadTextFile() failure", path, errno, failure));
    }
    catch (...)
    {
        THROW(std::runtime_error("loadTextFile() unknown exception: resource: " +
                                 resourceAsString(iDomain, iResourceSpec)));
    }
}

std::vector<std::wstring>& cIOResourceInstance::getScanExclusions(const char* iDomain)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fScanExclusions[iDomain != nullptr ? iDomain : ""];
}

std::wstring cIOResourceInstance::getUserFolder()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fUserFolder;
}

void cIOResourceInstance::setUserFolder(const std::wstring& iUserFolder)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fUserFolder = iUserFolder;
}

void copyRecursive(cIOResourceInstance&, const fs::path& iSource, const fs::path& iDestination)
{
    if (fs::is_regular_file(iSource))
    {
        if (fs::is_directory(iDestination))
            THROW(std::runtime_error("copyRecursive() mismatching file vs dirs? " + iSource.string() + "  " +
                                     iDestination.string()));
        if (iDestination.has_parent_path())
            fs::create_directories(iDestination.parent_path());
    }
    QVR::copyTree(std::filesystem::path(iSource.string()), std::filesystem::path(iDestination.string()));
}
