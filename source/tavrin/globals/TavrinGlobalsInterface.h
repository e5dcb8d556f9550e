#pragma once
// The process-wide services object as the rest of the engine sees it: resource access by domain
// (folders, archives and IO backends), the backend registry, downloads, the Model from the parameter
// table, the install lock and the session facts. The concrete object lives in the services area;
// this header only names what callers rely on, and lets tests install a services object of their own.
//
// A resource is a domain, a resource spec (a "/"-separated path inside the domain) and a flat flag:
// a flat request names a file by its bare name anywhere in the domain (found through the scans of the
// domain; entries of Kofra archives are reachable only this way), or, in a domain with an IO backend,
// by the backend's file name. Texts are NUL-terminated UTF-8.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class iMultiSample;
class iResourceMonitor;
class iSharedUserResource;
class iTavrinHTTPGlobalState;
class iIOBackend;
class iIOResourceInstance;
class iQZResourceInputStream;
class iWebsocket;
class iAESampleManager;
class cResourceLock;
class cTavrinDatabases;
namespace Model
{
    class iCheckStop;
    class iProgress;
    class iStore;
}

// One entry per domain ("app", then "luasystem"): the file names of its "luaInit" files, in scan order.
typedef std::vector<std::pair<std::string, std::vector<std::string>>> tDomainFileLists;

class iTavrinGlobals
{
public:
    virtual ~iTavrinGlobals() = default;

    // ---- Model from the parameter table ("Params.csv" of "app")

    // A new store for at most iCapacity objects, with every parameter the table declares.
    virtual std::shared_ptr<Model::iStore> createModelFromParams(int iCapacity) = 0;
    // The attribute A of object N is the object "N.A"; setting declares it when absent.
    virtual void setParamAttributeFloat(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                        const char* iAttribute, float iValue) = 0;
    virtual void setParamAttributeString(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                         const char* iAttribute, const char* iText) = 0;
    // The attribute's value, or the default when there is no such object (nothing is declared).
    virtual float getParamAttributeFloat(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                         const char* iAttribute, float iDefault) = 0;
    // A null default gives the empty text.
    virtual std::string& getParamAttributeString(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                                 const char* iAttribute, std::string& oText,
                                                 const char* iDefault) = 0;

    // ---- User-resource cache: decoded bitmaps, fonts and samples shared under a text key

    // The entry of the key, made (unloaded) when absent; entries live as long as the services object.
    virtual std::shared_ptr<iSharedUserResource> getSharedUserResourceByKey(const std::string& iKey) = 0;
    virtual std::shared_ptr<iSharedUserResource> getSharedUserResource(int iKind, const char* iDomain,
                                                                       const char* iResourceSpec, bool iFlat,
                                                                       const char* iExtra) = 0;
    // "|||" + ('A' + kind) + extra + "@@@" + the resource key ("F" or "_", domain, ":", spec). Throws
    // std::invalid_argument for a kind outside 0..2, a domain over 127 characters or holding ":", and
    // an extra text holding "|||" or "@@@".
    virtual std::string makeUserResourceKey(int iKind, const char* iDomain, const char* iResourceSpec, bool iFlat,
                                            const char* iExtra) = 0;
    // The source key + "|||" + ('a' + processor) + the arguments (processor 0..5).
    virtual std::string makeProcessedUserResourceKey(int iProcessor, const std::string& iArguments,
                                                     const std::string& iSourceKey) = 0;
    virtual void setResourceCacheMax(int64_t iBytes) = 0;
    // Unloads the least recently used entries until usage is below (100 - percent) % of the budget.
    virtual void purgeResourceCache(int iPercent) = 0;
    virtual int64_t getResourceCacheUsage() = 0;
    virtual int32_t nextResourceAccessTick() = 0;

    // ---- Sample content: kit pieces, their multi-sample stacks and the sample manager

    // Once per services object; later calls return at once.
    virtual void scanAndManageSamples(const std::vector<std::string>& iDomains) = 0;
    // The sample manager through which players find samples by name; empty before the first scan
    // (players then have no sample).
    virtual std::shared_ptr<iAESampleManager> getSampleManager() = 0;
    virtual std::shared_ptr<iMultiSample> getStack(int32_t iKitPieceId, int32_t iStrokeTypeId) = 0;
    // -1 when the name is not known.
    virtual int strokeTypeNameToId(const std::string& iName) = 0;

    // ---- Resource monitors, shared by name while somebody holds them

    // A living monitor of that name is returned as it is (the other arguments are then ignored).
    // The monitor writes "<prefix>LastError" and "<prefix>NotifyCount" of the store while it lives.
    virtual std::shared_ptr<iResourceMonitor> getResourceMonitor(const std::string& iName,
                                                                 const std::shared_ptr<Model::iStore>& iStore,
                                                                 const std::string& iPrefix,
                                                                 std::vector<std::string> iExtensions) = 0;

    // ---- Backend registry: one IO backend per domain name; registering a name replaces its entry.

    virtual void createSQLiteDomain(const std::string& iDomain, const std::string& iDatabasePath) = 0;
    // Wraps the registered backend in a 1 MiB write-back buffer; throws when the domain has none.
    virtual void makeDomainBuffered(const std::string& iDomain) = 0;
    // Empty when the domain has no backend (it is a folder of the resource service).
    virtual std::shared_ptr<iIOBackend> getIOBackend(const std::string& iDomain) = 0;

    // ---- Resource access

    // A missing folder resource throws "no such file <domain>,<spec> (note CASE SENSITIVE!)".
    virtual std::vector<uint8_t>& getRawResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                                 std::vector<uint8_t>& oData) = 0;
    virtual std::string& getTextResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                         std::string& oText) = 0;
    virtual bool resourceExists(const char* iDomain, const char* iResourceSpec, bool iFlat) = 0;
    // Empty when the lock could not be taken within the time-out (0 = one try, negative = wait).
    virtual std::shared_ptr<cResourceLock> lockResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                                        int32_t iTimeOutMs) = 0;
    virtual bool isResourceLocked(const char* iDomain, const char* iResourceSpec, bool iFlat) = 0;
    virtual void saveTextResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                  const std::string& iText, bool iAppend) = 0;
    virtual void saveRawResource(const char* iDomain, const char* iResourceSpec, bool iFlat, const void* iData,
                                 uint64_t iByteCount, bool iAppend) = 0;
    virtual std::string getFullPath(const char* iDomain, const char* iResourceSpec, bool iFlat) = 0;
    // Deletes a file or a folder with everything below it; a missing resource is no error.
    virtual void removeResource(const char* iDomain, const char* iResourceSpec, bool iFlat) = 0;
    virtual void checkPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                           bool iFullAccess, bool iUnused) = 0;
    virtual void setPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                         bool iFullAccess) = 0;
    virtual int64_t getResourceSize(const char* iDomain, const char* iResourceSpec, bool iFlat) = 0;
    // Local time "%Y-%m-%d - %H-%M-%S".
    virtual std::string getResourceModifiedTime(const char* iDomain, const char* iResourceSpec, bool iFlat) = 0;
    // MD5 of the content as 32 lowercase hex digits; a missing resource throws like getRawResource.
    virtual std::string getResourceHash(const char* iDomain, const char* iResourceSpec, bool iFlat) = 0;

    // ---- Execution and copies

    // Runs a program ("exe", "exe_bg"), opens a document ("file"), a web page ("web") or shows a file
    // ("showfile") through the resource service. A program this process downloaded runs only while
    // its content matches the download (and never when it came without TLS).
    virtual bool execute(const char* iAction, const char* iDomain, const char* iResourceSpec, bool iFlat,
                         const char* iArguments, bool iElevate, const char* iFurtherText) = 0;
    // A missing source throws "could not load file to copy:<spec>, domain:<domain>"; with skip set an
    // existing destination is left alone (the source is not read). Copies of any size stream.
    virtual void copyResource(const char* iDestinationDomain, const char* iDestinationResourceSpec,
                              const char* iSourceDomain, const char* iSourceResourceSpec, bool iSkipIfExists,
                              bool iFlat) = 0;

    // ---- Downloads (always into a folder on disk, never through a backend)

    // Downloads into the resource's file and returns the MD5 text of the whole file.
    virtual std::string downloadResource(Model::iProgress* iProgress, const char* iDomain, const char* iResourceSpec,
                                         const char* iUrl, bool iResume) = 0;
    // (body text, MD5 text)
    virtual std::pair<std::string, std::string> downloadResourceToText(Model::iProgress* iProgress,
                                                                       const char* iUrl) = 0;
    virtual std::string getResourceFileHash(const char* iDomain, const char* iResourceSpec) = 0;
    virtual void resetDownloadStats() = 0;
    virtual void getDownloadStats(uint64_t& oTotalBytes, uint32_t& oBytesPerSecond) = 0;
    // The newest transfer's pace over its last two seconds, as its stall watch measures it; -1
    // while it is not known.
    virtual int64_t getRecentDownloadBytesPerSecond() = 0;

    // ---- Installing: the install program ("executeInstallScript"), the maker's folder icon
    // ("qvrfolder"/"setFolderIcon"), zip extraction, or a move or copy that replaces the destination
    // only once the new content is complete. Every failure throws std::runtime_error with the
    // disk-space message and "install: <what failed>". The install program is waited for, at most
    // the time limit of the elevated run (ProgramExecution.h); a stop that iCheckStop reports
    // (the procedure's job was asked to stop) ends it and fails the install, saying so.
    virtual void installResource(const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                 const char* iSourceDomain, const char* iSourceResourceSpec, bool iCopy,
                                 bool iSkipIfExists, bool iUnzip, Model::iCheckStop* iCheckStop = nullptr) = 0;
    // Whether another process holds one of the install locks other than this process's own.
    virtual bool isAnyInstallProductRunning() = 0;
    // Whether the lock "QVR_Process/<number>" cannot be entered at once.
    virtual bool isInstallLockHeld(int32_t iLockNumber) = 0;

    // ---- Install lock: the index of this process's lock "QVR_Process/%02d", -1 for none.
    virtual int getInstallLockId() = 0;

    // ---- Streams, scans and listings

    // Empty when the resource does not exist.
    virtual std::shared_ptr<iQZResourceInputStream> openResource(const char* iDomain, const char* iResourceSpec,
                                                                 bool iFlat) = 0;
    // Rescans a domain into the lookup maps of flat names (the scan result is cached per domain for
    // the process unless iForceRescan).
    virtual void scanDomain(const char* iDomain, bool iForceRescan, bool iUnused) = 0;
    // iExtensions: one extension or several separated by ";", any letter case; empty lists every file.
    // Flat lists file names, otherwise folder prefix and name.
    virtual void getFlatFileList(const char* iDomain, const char* iExtensions, bool iFlat, bool iForceRescan,
                                 bool iUnused, std::vector<std::string>& oList) = 0;

    virtual std::shared_ptr<iWebsocket> openWebsocket(const std::string& iHost, const std::string& iPort,
                                                      const std::string& iTarget) = 0;

    // ---- Session facts, fixed at construction

    virtual const tDomainFileLists& getDomainFileLists() = 0;
    // Lives at least as long as the services object.
    virtual iIOResourceInstance* getIOResourceInstance() = 0;
    // The text that starts the session's log file name ("%Y-%m-%d - %H-%M-%S").
    virtual const std::string& getLogTimestamp() = 0;
    virtual void setHasRestarted(bool iRestarted) = 0;
    virtual bool hasRestarted() = 0;

    // The HTTP state made once by the services object's constructor and kept until its destructor.
    virtual std::shared_ptr<iTavrinHTTPGlobalState> getHTTPGlobalState() = 0;

    // ---- Named and pooled SQLite connections and named mutexes, living as long as the services object.
    virtual cTavrinDatabases& getDatabases() = 0;
};

// Makes the services object when none is alive.
typedef std::function<std::shared_ptr<iTavrinGlobals>()> tTavrinGlobalsFactory;

// The living services object, or a new one from the installed factory (under a global mutex, held
// while the object is built; the object is held only through a weak reference here). Empty when no
// factory is installed. Errors of the factory reach the caller and leave nothing behind.
std::shared_ptr<iTavrinGlobals> getTavrinGlobals();

// Forgets the living object, so the next getTavrinGlobals builds a new one even while the old one
// is still held.
void resetTavrinGlobals();

// Installs the factory getTavrinGlobals uses and forgets the object it handed out before, so the
// next call makes a fresh one. Returns the previous factory. An empty factory uninstalls.
tTavrinGlobalsFactory setTavrinGlobalsFactory(tTavrinGlobalsFactory iFactory);
