#pragma once
// What a resource scan needs of the resource service: the folder of a domain and the folder
// names that scans of the domain skip. cResourceScanServiceOf adapts any service object that
// offers these two operations under the same names (the resource-domain service does).

#include <string>
#include <vector>

class iResourceScanService
{
public:
    virtual ~iResourceScanService() = default;
    // The domain's full path (iResourceSpec null: the domain folder itself, ending in "/").
    virtual std::wstring getResourcePath(const char* iDomain, const char* iResourceSpec) = 0;
    virtual const std::vector<std::wstring>& getScanExclusions(const char* iDomain) = 0;
};

template <class tService>
class cResourceScanServiceOf : public iResourceScanService
{
public:
    explicit cResourceScanServiceOf(tService& iService) : fService(&iService) {}
    std::wstring getResourcePath(const char* iDomain, const char* iResourceSpec) override
    {
        return fService->getResourcePath(iDomain, iResourceSpec);
    }
    const std::vector<std::wstring>& getScanExclusions(const char* iDomain) override
    {
        return fService->getScanExclusions(iDomain);
    }

private:
    tService* fService;
};
