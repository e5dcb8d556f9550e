#pragma once
// The process-wide services object: routing of resource requests over folders, archives and IO
// backends, the backend registry, the scanned maps of flat names, the Model from the parameter table,
// the install lock, downloads and websockets. Reached through getTavrinGlobals (a weak singleton: it
// lives while somebody holds it; the next request after that builds a new one).

#include "InstallScopedLock.h"
#include "SampleScanning.h"
#include "UserResourceCache.h"
#include "tavrin/archives/ScanForResources.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

class cResourceMonitor;
class cTavrinDatabases;
class cTavrinLogInitializer;
class iDownloadManager;
class iWebsocketEventLoop;

class cTavrinGlobals : public iTavrinGlobals, public iScanForResourcesAction
{
public:
    static constexpr uint64_t kBufferedDomainBytes = 1048576;

    explicit cTavrinGlobals(std::shared_ptr<cTavrinLogInitializer> iLogInitializer);
    ~cTavrinGlobals() override;
    cTavrinGlobals(const cTavrinGlobals&) = delete;
    cTavrinGlobals& operator=(const cTavrinGlobals&) = delete;

    std::shared_ptr<Model::iStore> createModelFromParams(int iCapacity) override;
    void setParamAttributeFloat(const std::shared_ptr<Model::iStore>& iStore, int iId, const char* iAttribute,
                                float iValue) override;
    void setParamAttributeString(const std::shared_ptr<Model::iStore>& iStore, int iId, const char* iAttribute,
                                 const char* iText) override;
    float getParamAttributeFloat(const std::shared_ptr<Model::iStore>& iStore, int iId, const char* iAttribute,
                                 float iDefault) override;
    std::string& getParamAttributeString(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                         const char* iAttribute, std::string& oText, const char* iDefault) override;

    std::shared_ptr<iSharedUserResource> getSharedUserResourceByKey(const std::string& iKey) override;
    std::shared_ptr<iSharedUserResource> getSharedUserResource(int iKind, const char* iDomain, const char* iResourceSpec,
                                                               bool iFlat, const char* iExtra) override;
    std::string makeUserResourceKey(int iKind, const char* iDomain, const char* iResourceSpec, bool iFlat,
                                    const char* iExtra) override;
    std::string makeProcessedUserResourceKey(int iProcessor, const std::string& iArguments,
                                             const std::string& iSourceKey) override;
    void setResourceCacheMax(int64_t iBytes) override;
    void purgeResourceCache(int iPercent) override;
    int64_t getResourceCacheUsage() override;
    int32_t nextResourceAccessTick() override;

    void scanAndManageSamples(const std::vector<std::string>& iDomains) override;
    std::shared_ptr<iAESampleManager> getSampleManager() override;
    std::shared_ptr<iMultiSample> getStack(int32_t iKitPieceId, int32_t iStrokeTypeId) override;
    int strokeTypeNameToId(const std::string& iName) override;

    std::shared_ptr<iResourceMonitor> getResourceMonitor(const std::string& iName,
                                                         const std::shared_ptr<Model::iStore>& iStore,
                                                         const std::string& iPrefix,
                                                         std::vector<std::string> iExtensions) override;

    void createSQLiteDomain(const std::string& iDomain, const std::string& iDatabasePath) override;
    void makeDomainBuffered(const std::string& iDomain) override;
    std::shared_ptr<iIOBackend> getIOBackend(const std::string& iDomain) override;

    std::vector<uint8_t>& getRawResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                         std::vector<uint8_t>& oData) override;
    std::string& getTextResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                 std::string& oText) override;
    bool resourceExists(const char* iDomain, const char* iResourceSpec, bool iFlat) override;
    std::shared_ptr<cResourceLock> lockResource(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                                int32_t iTimeOutMs) override;
    bool isResourceLocked(const char* iDomain, const char* iResourceSpec, bool iFlat) override;
    void saveTextResource(const char* iDomain, const char* iResourceSpec, bool iFlat, const std::string& iText,
                          bool iAppend) override;
    void saveRawResource(const char* iDomain, const char* iResourceSpec, bool iFlat, const void* iData,
                         uint64_t iByteCount, bool iAppend) override;
    std::string getFullPath(const char* iDomain, const char* iResourceSpec, bool iFlat) override;
    void removeResource(const char* iDomain, const char* iResourceSpec, bool iFlat) override;
    void checkPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFlat, bool iFullAccess,
                                   bool iUnused) override;
    void setPermissionsRecursive(const char* iDomain, const char* iResourceSpec, bool iFlat,
                                 bool iFullAccess) override;
    int64_t getResourceSize(const char* iDomain, const char* iResourceSpec, bool iFlat) override;
    std::string getResourceModifiedTime(const char* iDomain, const char* iResourceSpec, bool iFlat) override;
    std::string getResourceHash(const char* iDomain, const char* iResourceSpec, bool iFlat) override;

    bool execute(const char* iAction, const char* iDomain, const char* iResourceSpec, bool iFlat,
                 const char* iArguments, bool iElevate, const char* iFurtherText) override;
    void copyResource(const char* iDestinationDomain, const char* iDestinationResourceSpec, const char* iSourceDomain,
                      const char* iSourceResourceSpec, bool iSkipIfExists, bool iFlat) override;

    std::string downloadResource(Model::iProgress* iProgress, const char* iDomain, const char* iResourceSpec,
                                 const char* iUrl, bool iResume) override;
    std::pair<std::string, std::string> downloadResourceToText(Model::iProgress* iProgress,
                                                               const char* iUrl) override;
    std::string getResourceFileHash(const char* iDomain, const char* iResourceSpec) override;
    void resetDownloadStats() override;
    void getDownloadStats(uint64_t& oTotalBytes, uint32_t& oBytesPerSecond) override;
    int64_t getRecentDownloadBytesPerSecond() override;

    void installResource(const char* iDestinationDomain, const char* iDestinationResourceSpec,
                         const char* iSourceDomain, const char* iSourceResourceSpec, bool iCopy, bool iSkipIfExists,
                         bool iUnzip, Model::iCheckStop* iCheckStop = nullptr) override;
    bool isAnyInstallProductRunning() override;
    bool isInstallLockHeld(int32_t iLockNumber) override;
    int getInstallLockId() override;

    std::shared_ptr<iQZResourceInputStream> openResource(const char* iDomain, const char* iResourceSpec,
                                                         bool iFlat) override;
    void scanDomain(const char* iDomain, bool iForceRescan, bool iUnused) override;
    void getFlatFileList(const char* iDomain, const char* iExtensions, bool iFlat, bool iForceRescan, bool iUnused,
                         std::vector<std::string>& oList) override;

    std::shared_ptr<iWebsocket> openWebsocket(const std::string& iHost, const std::string& iPort,
                                              const std::string& iTarget) override;

    const tDomainFileLists& getDomainFileLists() override { return fDomainFileLists; }
    iIOResourceInstance* getIOResourceInstance() override { return fResourceInstance.get(); }
    const std::string& getLogTimestamp() override;
    void setHasRestarted(bool iRestarted) override { fHasRestarted = iRestarted; }
    bool hasRestarted() override { return fHasRestarted; }

    std::shared_ptr<iTavrinHTTPGlobalState> getHTTPGlobalState() override { return fHTTPGlobalState; }
    cTavrinDatabases& getDatabases() override { return *fDatabases; }

    // Files what a scan of fScanDomain reports into the maps of flat names.
    void onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                         const cResourceRef& iRef) override;

    // The download manager, made on first use with the CA bundle "cacert.pem" of "app" (flat).
    std::shared_ptr<iDownloadManager> getDownloadManager();

    // installResource without the wrapping of its errors.
    void installResourceImpl(const char* iDestinationDomain, const char* iDestinationResourceSpec,
                             const char* iSourceDomain, const char* iSourceResourceSpec, bool iCopy,
                             bool iSkipIfExists, bool iUnzip, Model::iCheckStop* iCheckStop = nullptr);

    // "F" (flat) or "_", the domain, ":" and the resource spec.
    static std::string makeResourceKey(const char* iDomain, bool iFlat, const char* iResourceSpec);

private:
    // The folder a scan found a flat name in ("" when not flat or never reported).
    std::string lookupFolderPrefix(bool iFlat, const std::string& iKey);
    // The resource path the folder route uses: the scanned folder prefix before a flat name.
    std::string folderRouteSpec(const char* iDomain, const char* iResourceSpec, bool iFlat);
    // Throws when the file is a download of this process that changed since (or came without TLS);
    // with iRequireRecord also when it is no such download.
    void checkDownloadedProgram(const char* iDomain, const char* iResourceSpec, bool iRequireRecord);
    // Moves or copies the source into the destination by way of a sibling, so a failure leaves the
    // old destination as it was.
    void replaceByMoveOrCopy(const char* iDestinationDomain, const std::string& iDestinationSpec,
                             const char* iSourceDomain, const char* iSourceResourceSpec, bool iCopy,
                             Model::iCheckStop* iCheckStop);
    void readResourceByKey(const std::string& iKey, std::vector<uint8_t>& oData);
    // One scan of the domain into the maps, plus the extra action when given.
    void scanIntoMaps(const char* iDomain, bool iForceRescan, iScanForResourcesAction* iExtraAction,
                      const char* iExtraExtensions);

    // The sample-scan tables; filled once, read without a lock afterwards.
    std::set<int32_t> fKitPieceIds;
    tStackTable fStacks;
    tStrokeTypeTable fStrokeTypes;
    std::mutex fSampleScanMutex;
    std::shared_ptr<iAESampleManager> fSampleManager;

    std::mutex fScanMapMutex;
    std::map<std::string, cResourceRef> fScannedArchiveEntries;
    std::map<std::string, std::string> fScannedFolderPrefixes;
    tDomainFileLists fDomainFileLists;
    std::mutex fWebsocketEventLoopMutex;
    std::unique_ptr<iWebsocketEventLoop> fWebsocketEventLoop;
    std::shared_ptr<iTavrinHTTPGlobalState> fHTTPGlobalState;
    std::shared_ptr<cTavrinLogInitializer> fLogInitializer;
    std::shared_ptr<iIOResourceInstance> fResourceInstance;
    // Uses the resource service, so it goes before it.
    std::unique_ptr<cTavrinDatabases> fDatabases;
    // Scripts register domains from job threads while every thread looks them up.
    std::shared_mutex fBackendsMutex;
    std::unordered_map<std::string, std::shared_ptr<iIOBackend>> fBackends;
    // Domain scans share fScanDomain with the scan action, so they run one at a time.
    std::mutex fScanMutex;
    std::string fScanDomain;
    std::unique_ptr<cInterProcessInstallScopedLock> fInstallLock;
    std::mutex fDownloadManagerMutex;
    std::shared_ptr<iDownloadManager> fDownloadManager;
    std::mutex fMonitorsMutex;
    std::unordered_map<std::string, std::weak_ptr<cResourceMonitor>> fMonitors;
    bool fHasRestarted = false;
    // Entries hold it weakly; they refuse to load once the services object is gone.
    std::shared_ptr<cUserResourceCache> fUserResourceCache;
};

// The factory the program installs (setTavrinGlobalsFactory): a new services object from the log
// initialiser of the process.
std::shared_ptr<iTavrinGlobals> createTavrinGlobals();
