#pragma once
// One level of a Kofra archive as a resource catalog: the archive itself or a folder entry.

#include "KofraCatalog.h"
#include "ResourceCatalog.h"
#include "ResourceOwners.h"

class cQZKofraResourceCatalog : public iQZResourceCatalog
{
public:
    // iBase is the byte offset of this level's data in the archive file (0 for the archive itself).
    cQZKofraResourceCatalog(std::shared_ptr<scQZResourceInputStreamParent> iParent, int64_t iBase,
                            std::shared_ptr<cKofraCatalog> iCatalog)
        : fParent(std::move(iParent)), fBase(iBase), fCatalog(std::move(iCatalog))
    {
    }

    int getCount() override { return fCatalog->getCount(); }
    void getName(int iIndex, wchar_t* oBuffer) override;
    int64_t getDate(int iIndex) override;
    int64_t getLocation(int iIndex, int iMaximum, wchar_t* oBuffer) override;
    int indexOf(const wchar_t* iName) override { return fCatalog->indexOf(iName); }
    // A folder entry; a ".kofra" file stored inside an archive is not entered.
    bool isCatalog(int iIndex) override { return fCatalog->getEntry(iIndex).isFolder(); }
    std::unique_ptr<iQZResourceCatalog> openCatalog(int iIndex) override;
    std::unique_ptr<iQZResourceInputStream> openFile(int iIndex) override;

private:
    std::shared_ptr<scQZResourceInputStreamParent> fParent;
    int64_t fBase;
    std::shared_ptr<cKofraCatalog> fCatalog;
};
