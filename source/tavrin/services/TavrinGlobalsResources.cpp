// Resource access of the services object: a domain with a registered IO backend goes to the backend
// (flat = by file name), every other domain to the resource service's folder, with the folder that
// the domain's scans found a flat name in put before it.

#include "TavrinGlobals.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/archives/FileScanner.h"
#include "tavrin/resources/TavrinResources.h"
#include "tavrin/storage/IOBackend.h"

#include <juce_cryptography/juce_cryptography.h>

#include <chrono>
#include <climits>
#include <stdexcept>

namespace
{
    // The trace scope every resource operation opens, and its RESOURCETRACE line.
#define RESOURCE_TRACE(iName, iDomain, iSpec, iFlat)                                                                   \
    cTraceScope traceScope_(isTraceEnabled(), eLogLevel_Debug);                                                        \
    traceScope_.beginText("cTavrinGlobals::" iName);                                                                   \
    LOG_DEBUG("RESOURCETRACE: %s(%s, %s, %s)", "cTavrinGlobals::" iName, orEmpty(iDomain), orEmpty(iSpec),             \
              (iFlat) ? "flat" : "non-flat")

    // A backend item as a resource stream; the size is the one reported at open.
    class cIOBackendInputStream : public iQZResourceInputStream
    {
    public:
        cIOBackendInputStream(std::unique_ptr<iIOStream> iStream, int64_t iSize)
            : fStream(std::move(iStream)), fSize(iSize)
        {
        }
        int64_t getSize() override { return fSize; }
        void seek(int64_t iPosition) override { fStream->seek(static_cast<uint64_t>(iPosition)); }
        int64_t read(int64_t iCount, void* oBuffer) override
        {
            // Stops zero and negative counts before the cast below: -1 turned into uint64_t would
            // ask for 18446744073709551615 bytes.
            if (iCount <= 0)
                return 0;
            // The backend stream delivers into a vector, so the bytes pass through fScratch on
            // their way to the caller's buffer. It is emptied first so that bytes of the previous
            // read cannot be counted as delivered again.
            fScratch.clear();
            fStream->read(static_cast<uint64_t>(iCount), fScratch);
            // oBuffer has room for iCount bytes, so no more are copied even if the vector holds
            // more. If fewer arrive, the returned count tells the caller how many are valid.
            const size_t delivered = std::min(fScratch.size(), static_cast<size_t>(iCount));
            std::copy(fScratch.begin(), fScratch.begin() + delivered, static_cast<uint8_t*>(oBuffer));
            return static_cast<int64_t>(delivered);
        }
        int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override
        {
            // The position is noted and put back, so a readAt between two read calls does not
            // disturb them: with the stream at 100, readAt(500, 20, buffer) leaves it at 100
            // again.
            const uint64_t noted = fStream->getPosition();
            seek(iPosition);
            const int64_t delivered = read(iCount, oBuffer);
            fStream->seek(noted);
            return delivered;
        }
        int64_t getLocation(int, wchar_t*) override { THROW(std::runtime_error("Not implemented")); }

    private:
        std::unique_ptr<iIOStream> fStream;
        int64_t fSize;
        // Kept as a member so that its capacity serves the next read too. Because of it, two
        // threads must not read through one object at the same time.
        std::vector<uint8_t> fScratch;
    };

    // A resource stream as JUCE input, for the MD5 digest.
    class cJuceResourceInputStream : public juce::InputStream
    {
    public:
        // iStream has been moved from by the time the length is asked for, so the question goes to
        // fStream. This relies on fStream being declared before fLength, because members are
        // initialised in the order of declaration. The stream must not be null.
        explicit cJuceResourceInputStream(std::shared_ptr<iQZResourceInputStream> iStream)
            : fStream(std::move(iStream)), fLength(fStream->getSize())
        {
        }
        juce::int64 getTotalLength() override { return fLength; }
        bool isExhausted() override { return fPosition == fLength; }
        int read(void* oBuffer, int iCount) override
        {
            // Clips the request to what is left of the length taken at construction: with length
            // 1000 and position 990, a request for 64 bytes becomes 10. At the end nothing is left
            // and the call returns 0.
            const int64_t wanted = std::min<int64_t>(iCount, fLength - fPosition);
            if (wanted <= 0)
                return 0;
            // The position advances by the bytes that came, not by those asked for, so it still
            // matches the stream after a short read.
            const int64_t got = fStream->read(wanted, oBuffer);
            fPosition += got;
            return static_cast<int>(got);
        }
        juce::int64 getPosition() override { return fPosition; }
        bool setPosition(juce::int64 iPosition) override
        {
            // Stream and counter must move together, since read clips its requests by fPosition
            // and not by the stream's own position.
            fStream->seek(iPosition);
            fPosition = iPosition;
            return true;
        }

    private:
        std::shared_ptr<iQZResourceInputStream> fStream;
        int64_t fLength;
        int64_t fPosition = 0;
    };

    [[noreturn]] void throwNoSuchFile(const std::string& iDomain, const std::string& iSpec)
    {
        THROW(std::runtime_error("no such file " + iDomain + "," + iSpec + " (note CASE SENSITIVE!)"));
    }

    // The resource service takes int sizes: larger data goes in int-sized pieces.
    void saveInPieces(iIOResourceInstance& iService, const char* iDomain, const char* iSpec, const void* iData,
                      uint64_t iByteCount, bool iAppend)
    {
        const auto* bytes = static_cast<const uint8_t*>(iData);
        uint64_t done = 0;
        // The test comes last so that empty data still makes one saveFile call, with size 0.
        do
        {
            // INT_MAX is the largest size saveFile can take: 5000000000 bytes go as pieces of
            // 2147483647, 2147483647 and 705032706. The first piece follows iAppend; the later
            // ones must append, or each would replace the one before it.
            const uint64_t piece = std::min<uint64_t>(iByteCount - done, INT_MAX);
            iService.saveFile(iDomain, iSpec, bytes + done, static_cast<int>(piece), iAppend || done > 0);
            done += piece;
        } while (done < iByteCount);
    }
}

std::string cTavrinGlobals::makeResourceKey(const char* iDomain, bool iFlat, const char* iResourceSpec)
{
    // The flat file 12_mods.txt of domain app gets the key "Fapp:12_mods.txt"; the same spec as a
    // path gets "_app:12_mods.txt". onResourceFound builds its keys in the flat form by hand, so a
    // change here must be made there too.
    return std::string(iFlat ? "F" : "_") + orEmpty(iDomain) + ":" + orEmpty(iResourceSpec);
}

std::string cTavrinGlobals::lookupFolderPrefix(bool iFlat, const std::string& iKey)
{
    if (!iFlat)
        return {};
    // Takes fScanMapMutex, which is not recursive, so a caller that already holds it must search
    // the map itself, as resourceExists and openResource do. An unknown key gives an empty prefix,
    // and the name is then used as it stands.
    std::lock_guard<std::mutex> hold(fScanMapMutex);
    auto found = fScannedFolderPrefixes.find(iKey);
    return found == fScannedFolderPrefixes.end() ? std::string() : found->second;
}

std::string cTavrinGlobals::folderRouteSpec(const char* iDomain, const char* iResourceSpec, bool iFlat)
{
    if (!iFlat)
        return orEmpty(iResourceSpec);
    // Prefix and name are joined without a separator, so the prefix has to end with its own:
    // "kits/" and "a.txt" give "kits/a.txt". A flat name that no scan has found stays bare.
    return lookupFolderPrefix(true, makeResourceKey(iDomain, true, iResourceSpec)) + orEmpty(iResourceSpec);
}

void cTavrinGlobals::readResourceByKey(const std::string& iKey, std::vector<uint8_t>& oData)
{
    // Undoes makeResourceKey: in "Fapp:12_mods.txt" the colon is at 4, so the domain is the 3
    // characters from 1, "app", and the spec starts at 5. The first colon splits, so a spec may
    // contain colons but a domain may not. The key must have at least its flag character, since
    // substr(1) throws on an empty string.
    const bool flat = !iKey.empty() && iKey[0] == 'F';
    const size_t colon = iKey.find(':');
    const std::string domain = iKey.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
    const std::string spec = colon == std::string::npos ? std::string() : iKey.substr(colon + 1);
    std::shared_ptr<iQZResourceInputStream> stream = openResource(domain.c_str(), spec.c_str(), flat);
    // openResource reports a missing resource with null; readers by key get an exception instead,
    // so they need not check a result.
    if (!stream)
        throwNoSuchFile(domain, spec);
    readAll(*stream, oData);
}

std::vector<uint8_t>& cTavrinGlobals::getRawResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                                     std::vector<uint8_t>& oData)
{
    RESOURCE_TRACE("getRawResource", iDomain, iResourceSpec, iFlat);
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
    {
        oData.clear();
        if (iFlat)
            backend->readFile(orEmpty(iResourceSpec), oData);
        else
            backend->readPath(orEmpty(iResourceSpec), oData);
        return oData;
    }
    // Emptied before the read, so a missing resource leaves the caller with an empty vector and an
    // exception, not with old data.
    oData.clear();
    readResourceByKey(makeResourceKey(iDomain, iFlat, iResourceSpec), oData);
    return oData;
}

std::string& cTavrinGlobals::getTextResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                             std::string& oText)
{
    RESOURCE_TRACE("getTextResource", iDomain, iResourceSpec, iFlat);
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
    {
        oText = iFlat ? backend->readFile(orEmpty(iResourceSpec)) : backend->readPath(orEmpty(iResourceSpec));
        return oText;
    }
    std::vector<uint8_t> bytes;
    readResourceByKey(makeResourceKey(iDomain, iFlat, iResourceSpec), bytes);
    // The bytes become the text as they are, without any conversion. The assignment follows the
    // read, so when the resource is missing and the read throws, oText keeps its former content.
    oText.assign(bytes.begin(), bytes.end());
    return oText;
}

bool cTavrinGlobals::resourceExists(const char* iDomain, const char* iResourceSpec, bool iFlat)
{
    RESOURCE_TRACE("resourceExists", iDomain, iResourceSpec, iFlat);
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
        return iFlat ? backend->fileExists(orEmpty(iResourceSpec)) : backend->pathExists(orEmpty(iResourceSpec));
    const std::string key = makeResourceKey(iDomain, iFlat, iResourceSpec);
    // Held to the end of the method, so a scan on another thread cannot change the maps while an
    // entry from them is in use.
    std::lock_guard<std::mutex> hold(fScanMapMutex);
    auto entry = fScannedArchiveEntries.find(key);
    // An archive entry counts as existing when it can be opened now; having been seen by a scan is
    // not enough. The stream opened for this test is dropped at once.
    if (entry != fScannedArchiveEntries.end())
        return entry->second.open() != nullptr;
    std::string spec = orEmpty(iResourceSpec);
    if (iFlat)
    {
        auto prefix = fScannedFolderPrefixes.find(key);
        // Searched here and not through folderRouteSpec, which would lock fScanMapMutex a second
        // time on this thread.
        if (prefix != fScannedFolderPrefixes.end())
            spec = prefix->second + spec;
    }
    return fResourceInstance->exists(iDomain, spec.c_str());
}

std::shared_ptr<cResourceLock> cTavrinGlobals::lockResource(const char* iDomain, const char* iResourceSpec,
                                                            bool iFlat, int32_t iTimeOutMs)
{
    RESOURCE_TRACE("lockResource", iDomain, iResourceSpec, iFlat);
    // The spec goes on as given, without a scanned folder prefix. isResourceLocked passes it in
    // the same form, so both ask the service about the same name.
    return fResourceInstance->lockResource(iDomain, iResourceSpec, iTimeOutMs);
}

bool cTavrinGlobals::isResourceLocked(const char* iDomain, const char* iResourceSpec, bool iFlat)
{
    RESOURCE_TRACE("isResourceLocked", iDomain, iResourceSpec, iFlat);
    return fResourceInstance->isResourceLocked(iDomain, iResourceSpec);
}

void cTavrinGlobals::saveTextResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                      const std::string& iText, bool iAppend)
{
    RESOURCE_TRACE("saveTextResource", iDomain, iResourceSpec, iFlat);
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
    {
        // A backend is written by path, whatever the flat flag; saveRawResource and removeResource
        // do the same.
        if (iAppend)
            backend->appendPath(orEmpty(iResourceSpec), iText);
        else
            backend->writePath(orEmpty(iResourceSpec), iText);
        return;
    }
    // A flat name that a scan has found is written back into the folder it was found in; an
    // unknown one goes to the domain's top folder.
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    saveInPieces(*fResourceInstance, iDomain, spec.c_str(), iText.data(), iText.size(), iAppend);
}

void cTavrinGlobals::saveRawResource(const char* iDomain, const char* iResourceSpec, bool iFlat, const void* iData,
                                     uint64_t iByteCount, bool iAppend)
{
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
    {
        if (iAppend)
            backend->appendPath(orEmpty(iResourceSpec), static_cast<const uint8_t*>(iData), iByteCount);
        else
            backend->writePath(orEmpty(iResourceSpec), static_cast<const uint8_t*>(iData), iByteCount);
        return;
    }
    RESOURCE_TRACE("saveRawResource", iDomain, iResourceSpec, iFlat);
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    saveInPieces(*fResourceInstance, iDomain, spec.c_str(), iData, iByteCount, iAppend);
}

std::string cTavrinGlobals::getFullPath(const char* iDomain, const char* iResourceSpec, bool iFlat)
{
    RESOURCE_TRACE("getFullPath", iDomain, iResourceSpec, iFlat);
    // The path comes from the resource service for every domain, with no question to a backend.
    // The service answers in wide characters, callers get UTF-8.
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    return wideToUtf8(fResourceInstance->getResourcePath(iDomain, spec.c_str()));
}

void cTavrinGlobals::removeResource(const char* iDomain, const char* iResourceSpec, bool iFlat)
{
    RESOURCE_TRACE("removeResource", iDomain, iResourceSpec, iFlat);
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
    {
        backend->removePath(orEmpty(iResourceSpec));
        return;
    }
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    // The removal is a move without a target domain or name. The scan maps are left alone, so a
    // later save under the same flat name goes to the same folder again.
    fResourceInstance->moveRenameFile(iDomain, spec.c_str(), nullptr, nullptr, false);
}

void cTavrinGlobals::checkPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                               bool iFullAccess, bool iUnused)
{
    RESOURCE_TRACE("checkPermissionsRecursive", iDomain, iResourceSpec, iFlat);
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    fResourceInstance->checkPermissionsRecursive(iDomain, spec.c_str(), iFullAccess, iUnused);
}

void cTavrinGlobals::setPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                             bool iFullAccess)
{
    RESOURCE_TRACE("setPermissionsRecursive", iDomain, iResourceSpec, iFlat);
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    fResourceInstance->setPermissionsRecursive(iDomain, spec.c_str(), iFullAccess);
}

int64_t cTavrinGlobals::getResourceSize(const char* iDomain, const char* iResourceSpec, bool iFlat)
{
    RESOURCE_TRACE("getResourceSize", iDomain, iResourceSpec, iFlat);
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
        return static_cast<int64_t>(iFlat ? backend->getFileSize(orEmpty(iResourceSpec))
                                          : backend->getPathSize(orEmpty(iResourceSpec)));
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    return fResourceInstance->getFileSize(iDomain, spec.c_str());
}

std::string cTavrinGlobals::getResourceModifiedTime(const char* iDomain, const char* iResourceSpec, bool iFlat)
{
    RESOURCE_TRACE("getResourceModifiedTime", iDomain, iResourceSpec, iFlat);
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
    {
        // Backends keep the path's time whatever the flat flag.
        const iIOBackend::tTime time = backend->getModifiedTime(orEmpty(iResourceSpec));
        return formatTimestamp(std::chrono::system_clock::to_time_t(time));
    }
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    return fResourceInstance->getModifiedTimeString(iDomain, spec.c_str());
}

std::string cTavrinGlobals::getResourceHash(const char* iDomain, const char* iResourceSpec, bool iFlat)
{
    RESOURCE_TRACE("getResourceHash", iDomain, iResourceSpec, iFlat);
    std::shared_ptr<iQZResourceInputStream> stream = openResource(iDomain, iResourceSpec, iFlat);
    // Checked before the adapter is built, because its constructor asks the stream for its length.
    if (!stream)
        throwNoSuchFile(orEmpty(iDomain), orEmpty(iResourceSpec));
    // Hashing through openResource makes one digest routine serve backends, archive entries and
    // plain files. The result is the MD5 of the whole content as 32 hex digits.
    cJuceResourceInputStream input(std::move(stream));
    return juce::MD5(input).toHexString().toStdString();
}

std::shared_ptr<iQZResourceInputStream> cTavrinGlobals::openResource(const char* iDomain, const char* iResourceSpec,
                                                                     bool iFlat)
{
    RESOURCE_TRACE("openResource", iDomain, iResourceSpec, iFlat);
    // A domain with a backend is settled here: if the backend lacks the item, the answer is null
    // and the folders are not tried.
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
    {
        const char* spec = orEmpty(iResourceSpec);
        if (iFlat ? backend->fileExists(spec) : backend->pathExists(spec))
        {
            // The size is asked for separately because cIOBackendInputStream only repeats the
            // number it was given.
            const int64_t size = static_cast<int64_t>(iFlat ? backend->getFileSize(spec) : backend->getPathSize(spec));
            return std::make_shared<cIOBackendInputStream>(
                iFlat ? backend->streamFromFile(spec) : backend->streamFromPath(spec), size);
        }
        LOG_INFO("IO backend resource missing");
        return nullptr;
    }
    const std::string key = makeResourceKey(iDomain, iFlat, iResourceSpec);
    // Covers the lookups and the opening itself. Code called from here must not come back into a
    // method that takes fScanMapMutex, or the thread would block itself.
    std::lock_guard<std::mutex> hold(fScanMapMutex);
    // Archive entries come before folders, so a flat name known to both maps is served from the
    // archive. resourceExists must keep the same order to agree with this method.
    auto entry = fScannedArchiveEntries.find(key);
    if (entry != fScannedArchiveEntries.end())
        return entry->second.open();
    std::string spec = orEmpty(iResourceSpec);
    if (iFlat)
    {
        auto prefix = fScannedFolderPrefixes.find(key);
        if (prefix != fScannedFolderPrefixes.end())
            spec = prefix->second + spec;
    }
    // A folder is refused as well, since it cannot be read as a stream; callers get the same null
    // as for a missing file.
    if (fResourceInstance->exists(iDomain, spec.c_str()) && !fResourceInstance->isFolder(iDomain, spec.c_str()))
        return openFileResource(fResourceInstance->getResourcePath(iDomain, spec.c_str()));
    LOG_DEBUG("_openResource: Resource missing %s", key.c_str());
    return nullptr;
}

// ---- Scans

void cTavrinGlobals::onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                                     const cResourceRef& iRef)
{
    if (iFileName.empty())
        return;
    // The length test keeps the start position from wrapping below zero for names shorter than the
    // 6 characters of ".kofra". The comparison is case-sensitive.
    if (iFileName.size() >= 6 && iFileName.compare(iFileName.size() - 6, 6, ".kofra") == 0)
        return;  // the archive is no resource; its entries come separately
    std::lock_guard<std::mutex> hold(fScanMapMutex);
    // The key holds the bare file name without its folder. If two folders of a domain contain the
    // same name, the one reported last replaces the other.
    const std::string key = "F" + fScanDomain + ":" + iFileName;
    LOG_DEBUG("%s", key.c_str());
    // A prefix with ".kofra" in it means the file lies inside an archive and has no path of its
    // own on disk, so its reference is kept for opening it later.
    if (iFolderPrefix.find(".kofra") != std::string::npos)
        fScannedArchiveEntries[key] = iRef;
    fScannedFolderPrefixes[key] = iFolderPrefix;
}

void cTavrinGlobals::scanIntoMaps(const char* iDomain, bool iForceRescan, iScanForResourcesAction* iExtraAction,
                                  const char* iExtraExtensions)
{
    // Held for the whole scan, because onResourceFound takes the domain for its keys from
    // fScanDomain, and a second scan would change it midway. The callback then takes
    // fScanMapMutex, so the order is fScanMutex first; taking them the other way round could
    // deadlock.
    std::lock_guard<std::mutex> hold(fScanMutex);
    cScanForResources scanner;
    fScanDomain = orEmpty(iDomain);
    // This object fills the maps while the caller's extra action sees the same pass, so one scan
    // serves both. Nothing is erased first: names from other domains and earlier scans stay.
    scanner.addAction(this, nullptr);
    if (iExtraAction != nullptr)
        scanner.addAction(iExtraAction, iExtraExtensions);
    cResourceScanServiceOf<iIOResourceInstance> service(*fResourceInstance);
    scanner.scan(service, iDomain, iForceRescan);
}

void cTavrinGlobals::scanDomain(const char* iDomain, bool iForceRescan, bool iUnused)
{
    scanIntoMaps(iDomain, iForceRescan, nullptr, nullptr);
}

void cTavrinGlobals::getFlatFileList(const char* iDomain, const char* iExtensions, bool iFlat, bool iForceRescan,
                                     bool iUnused, std::vector<std::string>& oList)
{
    RESOURCE_TRACE("getFlatFileList", iDomain, iExtensions, iFlat);
    LOG_DEBUG("iForceRescan: %s", iForceRescan ? "true" : "false");
    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDomain)))
    {
        if (iFlat)
            backend->listFiles(oList, orEmpty(iExtensions));
        else
            backend->listPaths(oList, orEmpty(iExtensions));
        return;
    }
    // This scan has its own action and leaves the maps alone. Listing a domain therefore does not
    // make its flat names resolvable; that takes scanDomain or scanAndManageSamples.
    cFileScanner lister(oList, iFlat);
    cScanForResources scanner;
    scanner.addAction(&lister, iExtensions);
    cResourceScanServiceOf<iIOResourceInstance> service(*fResourceInstance);
    scanner.scan(service, iDomain, iForceRescan);
}
