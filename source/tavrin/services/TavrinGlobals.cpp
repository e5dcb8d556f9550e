/*
 * Builds and tears down the services shared by the whole program: the HTTP state, resources,
 * databases, storage backends, downloads and websockets. The constructor sets up the long-lived
 * parts and scans the domains, while the download manager and the websocket event loop are made on
 * first use. Backends, download manager and event loop each have their own mutex, so work on one
 * does not block the others. The destructor releases the parts in a fixed order, users before what
 * they use.
 */
#include "TavrinGlobals.h"

#include "DownloadedProgramCheck.h"
#include "TavrinLogInitializer.h"
#include "UserResourceLoaders.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/archives/FileScanner.h"
#include "tavrin/net/TavrinDownload.h"
#include "tavrin/net/TavrinHTTP.h"
#include "tavrin/resources/TavrinResources.h"
#include "tavrin/storage/BufferedBackend.h"
#include "tavrin/storage/SQLiteBackend.h"
#include "tavrin/storage/TavrinDatabases.h"
#include "tavrin/websocket/Websocket.h"

#include <atomic>

std::shared_ptr<iTavrinGlobals> createTavrinGlobals()
{
    return std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
}

// The log initializer is moved into its member and the resource instance is then fetched through
// that member, so fLogInitializer must be declared before fResourceInstance. The HTTP state gets a
// log path only while tracing is on.
cTavrinGlobals::cTavrinGlobals(std::shared_ptr<cTavrinLogInitializer> iLogInitializer)
    : fHTTPGlobalState(
          createHTTPGlobalState(isTraceEnabled() ? getLogFilePath("Curl") : std::string(), "app", "cacert.pem")),
      fLogInitializer(std::move(iLogInitializer)), fResourceInstance(fLogInitializer->getResourceInstance())
{
    fInstallLock = std::make_unique<cInterProcessInstallScopedLock>();
    fDatabases = std::make_unique<cTavrinDatabases>(*fResourceInstance);
    cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
    traceScope.begin("%s", "cTavrinGlobals::cTavrinGlobals");
    QVR::ResourceCache::resetCounters();

    for (const char* domain : {"app", "luasystem", "user"})
    {
        // All three domains are scanned, but only "app" and "luasystem" collect a list of init
        // files; "user" passes a null scanner and gets no entry in fDomainFileLists.
        const bool listsInitFiles = std::string(domain) != "user";
        std::vector<std::string> initFiles;
        cFileScanner initFileScanner(initFiles, true);
        scanIntoMaps(domain, false, listsInitFiles ? &initFileScanner : nullptr, "luaInit");
        // The list is moved out only after the scan has filled it, and the entries keep the order
        // of the loop.
        if (listsInitFiles)
            fDomainFileLists.emplace_back(domain, std::move(initFiles));
    }

    installCrashHandler();
    // The cache is given a reference to this object, which is why the destructor drops it before
    // anything else.
    fUserResourceCache = std::make_shared<cUserResourceCache>(*this);
    registerUserResourceLoaders(QVR::ResourceCache::loaderTable(), QVR::ResourceCache::processorTable());
}

// The resets are written out so that the order does not depend on how the members are declared.
// Members that calls may share are released under their own mutex.
cTavrinGlobals::~cTavrinGlobals()
{
    cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
    traceScope.beginText("cTavrinGlobals::~cTavrinGlobals");
    fUserResourceCache.reset();
    {
        std::lock_guard<std::mutex> hold(fDownloadManagerMutex);
        fDownloadManager.reset();
    }
    fInstallLock.reset();
    {
        std::unique_lock<std::shared_mutex> hold(fBackendsMutex);
        // This drops only the registry's references; a backend that a caller still holds lives on
        // until that caller lets go.
        fBackends.clear();
    }
    // Waits for pooled connections still lent out.
    fDatabases.reset();
    // The databases were built on the resource instance, so it goes after them, and the log
    // initializer that supplied it goes next.
    fResourceInstance.reset();
    fLogInitializer.reset();
    fHTTPGlobalState.reset();
    {
        std::lock_guard<std::mutex> hold(fWebsocketEventLoopMutex);
        fWebsocketEventLoop.reset();
    }
}

const std::string& cTavrinGlobals::getLogTimestamp() { return fLogInitializer->getTimestamp(); }

// The result is -1 when there is no install lock, as after the destructor has released it.
int cTavrinGlobals::getInstallLockId() { return fInstallLock ? fInstallLock->getIndex() : -1; }

// ---- Backend registry

void cTavrinGlobals::createSQLiteDomain(const std::string& iDomain, const std::string& iDatabasePath)
{
    // Constructed before the lock is taken, so readers of the registry wait only for the table
    // update.
    std::shared_ptr<iIOBackend> backend = std::make_shared<cSQLiteBackend>(iDatabasePath);
    std::unique_lock<std::shared_mutex> hold(fBackendsMutex);
    // An existing backend of this domain is replaced, while callers that fetched the earlier one
    // keep it through their shared pointer.
    fBackends[iDomain] = std::move(backend);
}

void cTavrinGlobals::makeDomainBuffered(const std::string& iDomain)
{
    std::unique_lock<std::shared_mutex> hold(fBackendsMutex);
    auto found = fBackends.find(iDomain);
    if (found == fBackends.end() || !found->second)
        THROW(std::runtime_error("No backend exists for domain: " + iDomain));
    // The buffer wraps the existing backend and takes its place. Pointers handed out earlier still
    // lead to the unbuffered one, so a domain should be made buffered before its users fetch it.
    found->second = std::make_shared<cBufferedBackend>(found->second, kBufferedDomainBytes);
}

// Lookups share the lock and can run side by side. An unknown domain gives null, which callers
// have to check.
std::shared_ptr<iIOBackend> cTavrinGlobals::getIOBackend(const std::string& iDomain)
{
    std::shared_lock<std::shared_mutex> hold(fBackendsMutex);
    auto found = fBackends.find(iDomain);
    return found == fBackends.end() ? nullptr : found->second;
}

// ---- Downloads

std::shared_ptr<iDownloadManager> cTavrinGlobals::getDownloadManager()
{
    std::lock_guard<std::mutex> hold(fDownloadManagerMutex);
    // Made on the first request, under the mutex, so that two threads asking at once get the same
    // manager.
    if (!fDownloadManager)
        fDownloadManager = createDownloadManager(getFullPath("app", "cacert.pem", true));
    return fDownloadManager;
}

// Downloads to the resource's own path and returns the MD5 text. The record of the file is written
// only after the download has succeeded.
std::string cTavrinGlobals::downloadResource(Model::iProgress* iProgress, const char* iDomain,
                                             const char* iResourceSpec, const char* iUrl, bool iResume)
{
    cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
    traceScope.beginText("cTavrinGlobals::downloadResource");
    LOG_DEBUG("RESOURCETRACE: %s(%s, %s, %s)", "cTavrinGlobals::downloadResource", iDomain, iResourceSpec,
              "non-flat");
    fResourceInstance->createFolder(iDomain, iResourceSpec, true);
    std::shared_ptr<iDownloadManager> manager = getDownloadManager();
    const std::string path = wideToUtf8(fResourceInstance->getResourcePath(iDomain, iResourceSpec));
    // A std::string can't be built from a null pointer, so a null URL is passed on as an empty
    // one.
    const std::string url = iUrl != nullptr ? iUrl : "";
    try
    {
        std::string finalUrl;
        std::string md5 = manager->StartDownload(iProgress, url, path, iResume, &finalUrl);
        QVR::DownloadedFiles::record(path, md5, url, finalUrl);
        return md5;
    }
    catch (...)
    {
        // Whatever went wrong, an older record of this path must not vouch for a file that the
        // failed attempt may have changed. The exception then goes on to the caller.
        QVR::DownloadedFiles::forget(path);
        throw;
    }
}

// The result goes back to the caller as text, so nothing is entered in the record of downloaded
// files.
std::pair<std::string, std::string> cTavrinGlobals::downloadResourceToText(Model::iProgress* iProgress,
                                                                           const char* iUrl)
{
    return getDownloadManager()->StartDownload(iProgress, iUrl != nullptr ? iUrl : "");
}

std::string cTavrinGlobals::getResourceFileHash(const char* iDomain, const char* iResourceSpec)
{
    cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
    traceScope.beginText("cTavrinGlobals::getResourceFileHash");
    LOG_DEBUG("RESOURCETRACE: %s(%s, %s, %s)", "cTavrinGlobals::getResourceFileHash", iDomain, iResourceSpec,
              "non-flat");
    const std::string path = wideToUtf8(fResourceInstance->getResourcePath(iDomain, iResourceSpec));
    return getDownloadManager()->GetFileHash(path);
}

// Like the other calls on statistics and hashes, this goes through getDownloadManager() and so
// creates the manager if none exists yet.
void cTavrinGlobals::resetDownloadStats() { getDownloadManager()->resetDownloadStats(); }

void cTavrinGlobals::getDownloadStats(uint64_t& oTotalBytes, uint32_t& oBytesPerSecond)
{
    getDownloadManager()->getDownloadStats(oTotalBytes, oBytesPerSecond);
}

int64_t cTavrinGlobals::getRecentDownloadBytesPerSecond() { return getDownloadManager()->getRecentBytesPerSecond(); }

std::shared_ptr<iWebsocket> cTavrinGlobals::openWebsocket(const std::string& iHost, const std::string& iPort,
                                                          const std::string& iTarget)
{
    iWebsocketEventLoop* loop;
    {
        std::lock_guard<std::mutex> hold(fWebsocketEventLoopMutex);
        if (!fWebsocketEventLoop)
            fWebsocketEventLoop = createWebsocketEventLoop();
        // Only the pointer is taken under the lock; the connection is made after it is released,
        // so a slow one doesn't hold up other callers. The raw pointer relies on the loop staying
        // in place until the destructor resets it.
        loop = fWebsocketEventLoop.get();
    }
    return loop->createConnection(iHost, iPort, iTarget);
}
