#pragma once
// The table of contents of a Kofra archive: entries sorted by name (letter case ignored), found
// by binary search and opened as layered streams or as nested archives.
//
// Layout: the magic 0x192CE3F7, entry data, the table of contents (a layered stream of records
// of 56 fixed bytes, the UTF-8 name and padding to a multiple of 4), and its byte length N.

#include "KofraCompositeInputStream.h"

#include <memory>
#include <string>
#include <vector>

struct cKofraCatalogEntry
{
    int64_t fOffset = 0;
    int64_t fSize = 0;
    uint32_t fAttributes = 0;
    uint32_t fReserved1 = 0;
    uint32_t fReserved2 = 0;
    int64_t fCreated = 0;   // 100-nanosecond units since 1970 UTC
    int64_t fModified = 0;  // same unit; the entry's date
    uint64_t fReserved3 = 0;
    std::wstring fName;     // one code point per unit

    bool isFolder() const { return (fAttributes & kAttribute_folder) != 0; }
    static constexpr uint32_t kAttribute_folder = 0x10;
    static constexpr int64_t kTicksPerSecond = 10000000;  // the unit of fCreated and fModified
};

class cKofraInternalSubCatalog;

class cKofraCatalog
{
public:
    static constexpr uint32_t kMagic = 0x192CE3F7u;
    static constexpr uint32_t kMaxTocSize = 10000000u;
    static constexpr uint32_t kMaxNameLength = 10000u;
    static constexpr int64_t kFixedRecordBytes = 56;

    // Reads the table of contents; the stream is not owned and must outlive the catalog and
    // everything opened from it. A damaged archive throws.
    explicit cKofraCatalog(iKofraInputStream& iStream);
    virtual ~cKofraCatalog();
    cKofraCatalog(const cKofraCatalog&) = delete;
    cKofraCatalog& operator=(const cKofraCatalog&) = delete;

    int getCount() const { return static_cast<int>(fEntries.size()); }
    cKofraCatalogEntry getEntry(int iIndex) const { return entryAt(iIndex); }
    // Index of the entry of that name (letter case ignored), or -1.
    int indexOf(const std::wstring& iName) const;

    // The entry's bytes; its range must lie inside the archive.
    std::unique_ptr<cKofraPartialInputStream> openWindow(int iIndex);
    // The entry as a layered stream; nothing is read until its first use.
    std::unique_ptr<cKofraInternalFileInputStream> openFile(int iIndex);
    // A folder entry's nested archive; its table of contents is read at once.
    std::unique_ptr<cKofraInternalSubCatalog> openSubCatalog(int iIndex);

protected:
    const cKofraCatalogEntry& entryAt(int iIndex) const;

    iKofraInputStream* fStream;
    std::vector<cKofraCatalogEntry> fEntries;

private:
    void readTableOfContents();
    void markOverlappingFolders();

    int64_t fTocStart = 0;
    // By entry index: a folder whose range overlaps another folder's or the table of contents.
    std::vector<bool> fUnopenableFolder;
};

// The catalog of a folder entry; it shares ownership of the window over the entry's data.
class cKofraInternalSubCatalog : public cKofraCatalog
{
public:
    explicit cKofraInternalSubCatalog(std::shared_ptr<cKofraPartialInputStream> iWindow);

private:
    std::shared_ptr<cKofraPartialInputStream> fWindow;
};
