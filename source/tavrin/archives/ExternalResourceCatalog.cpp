/*
 * Presents one directory level as an indexed list of entries, held in two parallel vectors of
 * paths and names plus a map from name to index. The constructors fill the vectors first and build
 * the map afterwards, so an index stays valid for the catalog's lifetime. Entries are reached
 * through pathAt(), which checks the index and throws. The two open methods turn such errors into
 * a log line and a null result, while the other accessors let them through. Opening a sub-folder
 * passes on the chain of real paths above it, which is how link loops are noticed.
 */
#include "ExternalResourceCatalog.h"

#include "KofraFileInputStream.h"
#include "KofraResourceCatalog.h"
#include "KofraResourceFile.h"
#include "ResourceOwners.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/os/FileSystem.h"

namespace fs = std::filesystem;

namespace
{
    std::wstring fileNameOf(const std::wstring& iPath)
    {
        return QVR::pathToWide(QVR::pathFromWide(iPath).filename());
    }

    // Resolves links so that one folder reached by two routes compares equal. When that fails, for
    // example because the path does not exist, the path is only tidied as text and no error is
    // raised.
    fs::path realPathOf(const std::wstring& iPath)
    {
        std::error_code failure;
        fs::path real = fs::canonical(QVR::pathFromWide(iPath), failure);
        return failure ? QVR::pathFromWide(iPath).lexically_normal() : real;
    }
}

bool cQZExternalResourceCatalog::cNoCaseLess::operator()(const std::wstring& iFirst, const std::wstring& iSecond) const
{
    return compareNoCaseWide(iFirst, iSecond) < 0;
}

cQZExternalResourceCatalog::cQZExternalResourceCatalog(const std::wstring& iFolder)
    : cQZExternalResourceCatalog(iFolder, nullptr)
{
}

// Puts this folder at the head of the parent's chain; the public constructor passes null and so
// starts a new chain. An error while listing leaves the constructor as an exception.
cQZExternalResourceCatalog::cQZExternalResourceCatalog(const std::wstring& iFolder,
                                                       std::shared_ptr<const cRealPathChain> iChain)
{
    fChain = std::make_shared<cRealPathChain>(cRealPathChain{realPathOf(iFolder), std::move(iChain)});
    list(iFolder);
    indexNames();
}

cQZExternalResourceCatalog::cQZExternalResourceCatalog(std::vector<std::wstring> iPaths,
                                                       std::vector<std::wstring> iNames)
    : fEntries(std::move(iPaths)), fNames(std::move(iNames))
{
    // Keeps both vectors the same length, since one index serves both: three paths with one name
    // give two empty names, and surplus names are dropped.
    fNames.resize(fEntries.size());
    indexNames();
}

void cQZExternalResourceCatalog::list(const std::wstring& iFolder)
{
    // Long paths need no prefix on this platform; "." and ".." are never listed.
    for (const fs::directory_entry& entry : fs::directory_iterator(QVR::pathFromWide(iFolder)))
    {
        fEntries.push_back(QVR::pathToWide(entry.path()));
        fNames.push_back(QVR::pathToWide(entry.path().filename()));
    }
}

void cQZExternalResourceCatalog::indexNames()
{
    // With "A.txt" at 0 and "a.txt" at 3, the second assignment overwrites the first and a lookup
    // of either spelling gives 3.
    for (size_t index = 0; index < fNames.size(); ++index)
        fIndexByName[fNames[index]] = static_cast<int>(index);
}

const std::wstring& cQZExternalResourceCatalog::pathAt(int iIndex) const
{
    if (iIndex < 0 || iIndex >= static_cast<int>(fEntries.size()))
        THROW(std::out_of_range("Resource catalog index out of range"));
    return fEntries[static_cast<size_t>(iIndex)];
}

void cQZExternalResourceCatalog::getName(int iIndex, wchar_t* oBuffer)
{
    // Called only for its range check, which must come before fNames is indexed.
    pathAt(iIndex);
    Kofra::copyWideName(fNames[static_cast<size_t>(iIndex)], kResourceNameBufferSize, oBuffer);
}

int64_t cQZExternalResourceCatalog::getDate(int iIndex)
{
    // The file status directly: the file information record refuses folders, which are entries too.
    const fs::path path = QVR::pathFromWide(pathAt(iIndex));
    QVR::OS::tFileStatus status;
    if (const int error = QVR::OS::getStatus(path.string(), status))
        THROW(fs::filesystem_error("getDate: cannot read the times of", path,
                                   std::error_code(error, std::generic_category())));
    return status.fLastWriteSeconds;
}

// Writes the entry's full path into the buffer; the returned location is 0 for every entry.
int64_t cQZExternalResourceCatalog::getLocation(int iIndex, int iMaximum, wchar_t* oBuffer)
{
    Kofra::copyWideName(pathAt(iIndex), iMaximum, oBuffer);
    return 0;
}

int cQZExternalResourceCatalog::indexOf(const wchar_t* iName)
{
    auto found = fIndexByName.find(iName);
    return found == fIndexByName.end() ? -1 : found->second;
}

bool cQZExternalResourceCatalog::isCatalog(int iIndex)
{
    const std::wstring& path = pathAt(iIndex);
    std::error_code failure;
    // With the error code form, a path that cannot be examined counts as no folder and the
    // extension decides.
    if (fs::is_directory(QVR::pathFromWide(path), failure))
        return true;
    const std::wstring name = fileNameOf(path);
    // The last dot counts: "a.b.KOFRA" is a catalog, "a.kofra.bak" is not.
    const size_t dot = name.rfind(L'.');
    return dot != std::wstring::npos && compareNoCaseWide(name.substr(dot), L".kofra") == 0;
}

// Returns null for a bad index, a folder loop, or a folder or archive that cannot be read, so
// callers must test the result.
std::unique_ptr<iQZResourceCatalog> cQZExternalResourceCatalog::openCatalog(int iIndex)
{
    try
    {
        const std::wstring& path = pathAt(iIndex);
        if (fs::is_directory(QVR::pathFromWide(path)))
        {
            const fs::path real = realPathOf(path);
            // Compares the real path with this folder and each one above it. A link in /a/b that
            // points to /a matches the parent link and is refused; a link to an unrelated folder
            // is followed.
            for (const cRealPathChain* link = fChain.get(); link != nullptr; link = link->fParent.get())
                if (link->fPath == real)
                {
                    LOG_INFO("Folder link loop not followed: %s", real.c_str());
                    return nullptr;
                }
            // The constructor that takes a chain is private, so make_unique could not call it.
            return std::unique_ptr<iQZResourceCatalog>(new cQZExternalResourceCatalog(path, fChain));
        }
        // The archive catalog keeps only a plain pointer to the stream, and the stream is built on
        // the file. The owners therefore go into the result together with the catalog, so that
        // file and stream live as long as it does.
        auto file = std::make_shared<QVR::cSharedReadOnlyFile>(path);
        auto fileOwner = std::make_shared<scQZResourceInputStreamFileParent>(file);
        auto stream = std::make_shared<cKofraFileInputStream>(path, *file);
        auto streamOwner = std::make_shared<scQZResourceInputStreamStreamParent>(fileOwner, stream);
        auto catalog = std::make_shared<cKofraCatalog>(*stream);
        return std::make_unique<cQZKofraResourceCatalog>(std::move(streamOwner), 0, std::move(catalog));
    }
    catch (const std::exception& failure)
    {
        LOG_INFO("Catalog not opened: %s", failure.what());
        return nullptr;
    }
}

// The index check is inside the try block too, so a bad index gives null here and not an
// exception.
std::unique_ptr<iQZResourceInputStream> cQZExternalResourceCatalog::openFile(int iIndex)
{
    try
    {
        return openPlainFile(pathAt(iIndex));
    }
    catch (const std::exception& failure)
    {
        LOG_INFO("File not opened: %s", failure.what());
        return nullptr;
    }
}
