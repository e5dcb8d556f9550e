#pragma once
// The resource scan: walks a domain's folder, its sub-folders and the Kofra archives in them
// (20 levels at most) into results keyed by (folder prefix, file name), then hands the files
// to the scan actions registered for their extensions. Results are cached per domain for the
// process until a forced rescan of that domain or clearResourceScanCache.

#include "ResourceCatalog.h"
#include "ResourceScanService.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class iScanForResourcesAction
{
public:
    virtual ~iScanForResourcesAction() = default;
    // iFolderPrefix and iFileName are UTF-8; a sub-catalog comes with its own prefix and an empty
    // name. The reference may be copied to open the entry later.
    virtual void onResourceFound(const std::string& iFolderPrefix, const std::string& iFileName,
                                 const cResourceRef& iRef) = 0;
};

class iScanForResources
{
public:
    // iExtensions: extensions without dots separated by ";"; null or empty means every entry.
    virtual void addAction(iScanForResourcesAction* iAction, const char* iExtensions) = 0;
    // iUnused is accepted for callers that pass it and changes nothing.
    virtual void scan(iResourceScanService& iService, const char* iDomain, bool iForceRescan,
                      bool iUnused = false) = 0;

protected:
    ~iScanForResources() = default;
};

struct cScanResultEntry
{
    bool fIsCatalog = false;
    cResourceRef fRef;
};
// Ordered by the bytes of the folder prefix, then of the file name.
typedef std::map<std::pair<std::string, std::string>, cScanResultEntry> tScanResult;

class cScanForResources : public iScanForResources
{
public:
    static constexpr int kMaxDepth = 20;

    cScanForResources() = default;
    static std::shared_ptr<cScanForResources> create() { return std::make_shared<cScanForResources>(); }

    void addAction(iScanForResourcesAction* iAction, const char* iExtensions) override;
    void scan(iResourceScanService& iService, const char* iDomain, bool iForceRescan, bool iUnused = false) override;

private:
    std::vector<std::pair<iScanForResourcesAction*, std::string>> fActions;
};

// The recursive walk of one catalog level into ioResult.
void scanFolderForResources(cScanForResources* iScanner, const std::wstring& iPrefix,
                            const std::shared_ptr<iQZResourceCatalog>& iCatalog,
                            const std::vector<std::wstring>& iExclusions, tScanResult& ioResult, int iDepth);

// A catalog with one entry, the domain's path, named by the domain; none when nothing is there.
std::shared_ptr<iQZResourceCatalog> openResourceCatalogI(iResourceScanService& iService, const char* iDomain);
// The catalog of the domain itself (a folder, or a Kofra archive file); none when the domain's
// path does not exist. Throws xQZException "Could not open catalog (<domain>)" when it cannot be opened.
std::shared_ptr<iQZResourceCatalog> openResourceCatalog(iResourceScanService& iService, const char* iDomain);
// Forgets every cached scan result; the next scan of each domain reads its folders anew.
void clearResourceScanCache();
