// The file operations of the resource service: sizes and times, saving, copying, moving and
// deleting, folders, free space and folder icons.

#include "TavrinResources.h"

#include "platform/common/Exceptions.h"
#include "platform/common/FileCopying.h"
#include "platform/common/FileUtils.h"
#include "platform/common/KindedFailure.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/DiskSpace.h"
#include "platform/os/KnownFolders.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace fs = boost::filesystem;

namespace
{
    fs::path resolve(cIOResourceInstance& iInstance, const char* iDomain, const char* iResourceSpec)
    {
        return toFilesystemPath(iInstance.getResourcePath(iDomain, iResourceSpec));
    }

    // The path's elements after making it absolute and normal. Runs of "/" are collapsed first:
    // "//" would otherwise pass for a network root name and escape the depth rule.
    std::vector<std::string> normalElements(const fs::path& iPath)
    {
        std::string collapsed;
        for (char c : iPath.string())
            if (c != '/' || collapsed.empty() || collapsed.back() != '/')
                collapsed.push_back(c);
        fs::path absolute = !collapsed.empty() && collapsed[0] == '/' ? fs::path(collapsed) : fs::current_path() / collapsed;
        std::vector<std::string> elements;
        for (const auto& element : absolute.lexically_normal().relative_path())
            if (!element.empty() && element != "." && element != "/")
                elements.push_back(element.string());
        return elements;
    }
}

fs::path entryToDelete(const fs::path& iPath)
{
    std::string text = iPath.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const fs::path path(text);
    const fs::path name = path.filename();
    if (name == "." || name == "..")
        return fs::weakly_canonical(path);
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::current_path();
    return fs::weakly_canonical(parent) / name;
}

bool deletionTakesTheDomain(const fs::path& iEntry, const fs::path& iDomainFolder)
{
    if (iDomainFolder.empty())
        return false;
    const std::vector<std::string> domain = normalElements(iDomainFolder);
    if (normalElements(iEntry) == domain)
        return true;
    // By where the path really leads: "link/.." can name the domain folder or one above it.
    const std::vector<std::string> entry = normalElements(entryToDelete(iEntry));
    const std::vector<std::string> real = normalElements(fs::weakly_canonical(iDomainFolder));
    return entry.size() <= real.size() && std::equal(entry.begin(), entry.end(), real.begin());
}

bool isTooWideToDelete(const fs::path& iPath)
{
    if (iPath.empty())
        return true;
    auto elements = normalElements(iPath);
    if (elements.size() < 2)
        return true;
    const char* home = std::getenv("HOME");
    return home != nullptr && *home == '/' && normalElements(fs::path(home)) == elements;
}

int64_t cIOResourceInstance::getFileSize(const char* iDomain, const char* iResourceSpec)
{
    return static_cast<int64_t>(fs::file_size(resolve(*this, iDomain, iResourceSpec)));
}

std::string cIOResourceInstance::getModifiedTimeString(const char* iDomain, const char* iResourceSpec)
{
    std::time_t time = fs::last_write_time(resolve(*this, iDomain, iResourceSpec));
    return formatTimestamp(time);
}

void cIOResourceInstance::saveFile(const char* iDomain, const char* iResourceSpec, const void* iData, int iSize,
                                   bool iAppend)
{
    TRACE_SCOPE_DEBUG("cIOResourceInstance::saveFile");
    fs::path path = resolve(*this, iDomain, iResourceSpec);
    bool existed = fs::exists(fs::status(path));
    std::string message;
    QVR::tFailureKindNote kind;
    try
    {
        if (iSize < 0)
            throw std::invalid_argument("negative size " + std::to_string(iSize));
        if (iAppend && existed)
            QVR::appendToFile(std::filesystem::path(path.string()), iData, static_cast<size_t>(iSize));
        else
        {
            // Only the parents: the atomic write puts the file itself in place.
            if (!existed && path.has_parent_path())
                fs::create_directories(path.parent_path());
            QVR::atomicWrite(std::filesystem::path(path.string()), iData, static_cast<size_t>(iSize));
        }
    }
    catch (const std::exception& exception)
    {
        message = std::string("saveFile() exception: ") + exception.what() +
                  " | resource: " + resourceAsString(iDomain, iResourceSpec);
        kind = QVR::noteKindOf(exception);
    }
    catch (...)
    {
        message = "saveFile() unknown exception: resource: " + resourceAsString(iDomain, iResourceSpec);
    }
    if (message.empty())
        return;
    if (!existed)
    {
        boost::system::error_code ignored;
        fs::remove_all(path, ignored);
    }
    QVR::throwOfKind(kind, message);
}

void cIOResourceInstance::copyFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                   const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                   bool iAllowRecursive)
{
    fs::path source = resolve(*this, iSourceDomain, iSourceResourceSpec);
    fs::path destination = resolve(*this, iDestinationDomain, iDestinationResourceSpec);
    std::string message;
    QVR::tFailureKindNote kind;
    try
    {
        if (destination.has_parent_path())
            fs::create_directories(destination.parent_path());
        QVR::copyFileWhole(std::filesystem::path(source.string()), std::filesystem::path(destination.string()), false);
        return;
    }
    catch (const std::exception& exception)
    {
        message = std::string("copyFile() exception: ") + exception.what() + " | ";
        kind = QVR::noteKindOf(exception);
    }
    catch (...)
    {
        message = "copyFile() unknown exception: ";
    }
    if (iAllowRecursive)
    {
        LOG_INFO("trying copyRecursive due to: %s", message.c_str());
        try
        {
            copyRecursive(*this, source, destination);
            return;
        }
        catch (const std::exception& exception)
        {
            message = std::string("copyFile() copyRecursive: exception: ") + exception.what() + " | ";
            kind = QVR::noteKindOf(exception);
        }
        catch (...)
        {
            message = "copyFile() copyRecursive: unknown exception: ";
            kind = {};
        }
    }
    QVR::throwOfKind(kind, message + "source: " + resourceAsString(iSourceDomain, iSourceResourceSpec) +
                               " | destination: " + resourceAsString(iDestinationDomain, iDestinationResourceSpec));
}

bool cIOResourceInstance::moveRenameFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                         const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                         bool iNoThrow)
{
    fs::path source = resolve(*this, iSourceDomain, iSourceResourceSpec);
    std::string message;
    QVR::tFailureKindNote kind;
    try
    {
        if (iDestinationDomain != nullptr || iDestinationResourceSpec != nullptr)
        {
            fs::path destination = resolve(*this, iDestinationDomain, iDestinationResourceSpec);
            if (destination.has_parent_path())
                fs::create_directories(destination.parent_path());
            // Across file systems a file or a whole folder is copied, and only then is the source removed.
            QVR::moveReplacing(std::filesystem::path(source.string()), std::filesystem::path(destination.string()));
        }
        else
        {
            if (isTooWideToDelete(source))
                throw std::runtime_error("refusing to delete " + source.string());
            // "", ".", "x/.." and the like all name the domain's own folder: a resource is removed,
            // never the domain with everything in it.
            const std::string domain = iSourceDomain != nullptr ? iSourceDomain : "";
            if (domain != "raw" && deletionTakesTheDomain(source, resolve(*this, iSourceDomain, nullptr)))
                throw std::runtime_error("refusing to delete the whole domain " + domain + ": " + source.string());
            // Decided on what the path really names ("link/" and "link/.." name other places).
            const fs::path entry = entryToDelete(source);
            if (isTooWideToDelete(entry))
                throw std::runtime_error("refusing to delete " + source.string() + " (" + entry.string() + ")");
            if (fs::symlink_status(entry).type() == fs::symlink_file)
                fs::remove(entry);  // the link goes, what it points to stays
            else
                QVR::removeTree(std::filesystem::path(entry.string()));  // links inside are removed as links too
        }
        return true;
    }
    catch (const std::exception& exception)
    {
        message = std::string("moveRenameFile() exception: ") + exception.what() + " | ";
        kind = QVR::noteKindOf(exception);
    }
    catch (...)
    {
        message = "moveRenameFile() unknown exception: ";
    }
    if (iNoThrow)
    {
        LOG_INFO("moveRenameFile() noThrow error: %s", message.c_str());
        return false;
    }
    QVR::throwOfKind(kind, message + "source: " + resourceAsString(iSourceDomain, iSourceResourceSpec) +
                               " | destination: " + resourceAsString(iDestinationDomain, iDestinationResourceSpec));
}

void cIOResourceInstance::createFolder(const char* iDomain, const char* iResourceSpec, bool iParentOnly)
{
    TRACE_SCOPE_DEBUG("cIOResourceInstance::createFolder");
    fs::path path = resolve(*this, iDomain, iResourceSpec);
    try
    {
        fs::path target = iParentOnly ? path.parent_path() : path;
        if (!target.empty())
            fs::create_directories(target);
    }
    catch (const std::exception& exception)
    {
        throw std::runtime_error(std::string("createFolder() exception: ") + exception.what() +
                                 " | resource: " + resourceAsString(iDomain, iResourceSpec));
    }
    catch (...)
    {
        THROW(std::runtime_error("createFolder() unknown exception: resource: " + resourceAsString(iDomain, iResourceSpec)));
    }
}

bool cIOResourceInstance::isFolderEmpty(const char* iDomain, const char* iResourceSpec)
{
    TRACE_SCOPE_DEBUG("cIOResourceInstance::isFolderEmpty");
    fs::path path = resolve(*this, iDomain, iResourceSpec);
    try
    {
        return fs::is_empty(path);
    }
    catch (const std::exception& exception)
    {
        throw std::runtime_error(std::string("isFolderEmpty() exception: ") + exception.what() +
                                 " | resource: " + resourceAsString(iDomain, iResourceSpec));
    }
    catch (...)
    {
        THROW(std::runtime_error("isFolderEmpty() unknown exception: resource: " + resourceAsString(iDomain, iResourceSpec)));
    }
}

int64_t cIOResourceInstance::getFreeDiskSpace(const char* iFolder)
{
    if (iFolder == nullptr)
        return -1;
    return QVR::OS::availableDiskBytes(iFolder);
}

bool setFolderIcon(const std::wstring& iFolder, const std::wstring& iIconFile)
{
    LOG_INFO("setFolderIcon: %s(%s)", ConvertToUTF8(iFolder).c_str(), ConvertToUTF8(iIconFile).c_str());
    // The file the desktop shell of the original design reads; nothing reads it here, but the
    // outcome stays observable.
    std::ofstream file(ConvertToUTF8(iFolder) + "/desktop.ini", std::ios::binary | std::ios::trunc);
    if (!file)
        return false;
    file << "[.ShellClassInfo]\r\nIconIndex=0\r\nIconFile=" << ConvertToUTF8(iIconFile) << "\r\n";
    file.close();
    return !file.fail();
}
