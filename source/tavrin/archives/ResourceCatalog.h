#pragma once
// One level of a resource tree (a folder, or a level of a Kofra archive), the readable stream of
// one of its files, and a reference to one entry. Names cross as wide characters (32 bits here)
// ended by a 0; callers pass name buffers of kResourceNameBufferSize elements.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class iQZResourceInputStream
{
public:
    virtual ~iQZResourceInputStream() = default;
    virtual int64_t getSize() = 0;
    virtual void seek(int64_t iPosition) = 0;
    // Reads iCount bytes at the position and advances it; answers the count read.
    virtual int64_t read(int64_t iCount, void* oBuffer) = 0;
    // Reads without moving the position; safe from several threads on plain files and windows.
    virtual int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) = 0;
    // Writes the path of the file underneath into oBuffer (iMaximum elements, the 0 included)
    // and answers the stream's position in that file.
    virtual int64_t getLocation(int iMaximum, wchar_t* oBuffer) = 0;
};

class iQZResourceCatalog
{
public:
    virtual ~iQZResourceCatalog() = default;
    virtual int getCount() = 0;
    // At most kResourceNameMaxLength characters and a 0.
    virtual void getName(int iIndex, wchar_t* oBuffer) = 0;
    // Modification time in seconds since 1970 UTC.
    virtual int64_t getDate(int iIndex) = 0;
    // A folder's entry writes its full path (iMaximum elements, the 0 included) and answers 0;
    // an archive's entry answers the byte offset of its data in the archive file.
    virtual int64_t getLocation(int iIndex, int iMaximum, wchar_t* oBuffer) = 0;
    virtual int indexOf(const wchar_t* iName) = 0;
    virtual bool isCatalog(int iIndex) = 0;
    // None (empty) when the entry cannot be opened; never throws.
    virtual std::unique_ptr<iQZResourceCatalog> openCatalog(int iIndex) = 0;
    virtual std::unique_ptr<iQZResourceInputStream> openFile(int iIndex) = 0;
};

constexpr int kResourceNameBufferSize = 512;
constexpr int kResourceNameMaxLength = kResourceNameBufferSize - 1;

// One entry of one catalog; it keeps the catalog, and the chain of owners below it, alive.
class cResourceRef
{
public:
    cResourceRef() = default;
    cResourceRef(std::shared_ptr<iQZResourceCatalog> iCatalog, int iIndex)
        : fCatalog(std::move(iCatalog)), fIndex(iIndex)
    {
    }
    std::wstring getName() const;
    // Throws xQZException "Could not open file (<name>)" when the entry cannot be opened.
    std::shared_ptr<iQZResourceInputStream> open() const;

    std::shared_ptr<iQZResourceCatalog> fCatalog;
    int fIndex = -1;
};

// A plain file as a resource stream; a missing or unreadable file throws.
std::shared_ptr<iQZResourceInputStream> openFileResource(const std::wstring& iFullPath);
// The whole stream from position 0.
void readAll(iQZResourceInputStream& iStream, std::vector<uint8_t>& oBytes);
std::string readAllAsString(iQZResourceInputStream& iStream);

namespace Kofra
{
    // Copies at most iMaximum - 1 characters and a 0 (nothing when iMaximum is not positive).
    void copyWideName(const std::wstring& iText, int iMaximum, wchar_t* oBuffer);
}
