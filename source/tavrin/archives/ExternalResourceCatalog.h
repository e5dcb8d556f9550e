#pragma once
// A folder as a resource catalog: one level, in the file system's listing order, with a name
// index that ignores letter case (of two names that compare equal the later one wins).
// Sub-folders open as folder catalogs and every other entry as a Kofra archive.

#include "ResourceCatalog.h"

#include <filesystem>
#include <map>

class cQZExternalResourceCatalog : public iQZResourceCatalog
{
public:
    // Lists the folder; a folder that cannot be listed throws the filesystem library's error.
    explicit cQZExternalResourceCatalog(const std::wstring& iFolder);
    // A catalog of the given paths under the given names, without listing anything.
    cQZExternalResourceCatalog(std::vector<std::wstring> iPaths, std::vector<std::wstring> iNames);

    int getCount() override { return static_cast<int>(fEntries.size()); }
    void getName(int iIndex, wchar_t* oBuffer) override;
    int64_t getDate(int iIndex) override;
    int64_t getLocation(int iIndex, int iMaximum, wchar_t* oBuffer) override;
    int indexOf(const wchar_t* iName) override;
    // A folder, or a name whose extension is ".kofra" (letter case ignored).
    bool isCatalog(int iIndex) override;
    std::unique_ptr<iQZResourceCatalog> openCatalog(int iIndex) override;
    std::unique_ptr<iQZResourceInputStream> openFile(int iIndex) override;

private:
    struct cNoCaseLess
    {
        bool operator()(const std::wstring& iFirst, const std::wstring& iSecond) const;
    };
    // The real folders from the scan's root down to this one: a folder link that leads back
    // into one of them is not followed, so links cannot make the walk go round.
    struct cRealPathChain
    {
        std::filesystem::path fPath;
        std::shared_ptr<const cRealPathChain> fParent;
    };

    cQZExternalResourceCatalog(const std::wstring& iFolder, std::shared_ptr<const cRealPathChain> iChain);
    void list(const std::wstring& iFolder);
    void indexNames();
    const std::wstring& pathAt(int iIndex) const;

    std::vector<std::wstring> fEntries;
    std::vector<std::wstring> fNames;
    std::map<std::wstring, int, cNoCaseLess> fIndexByName;
    std::shared_ptr<const cRealPathChain> fChain;
};
