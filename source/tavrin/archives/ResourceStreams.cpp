/*
 * Opens plain files and catalog entries as resource streams, and copies a whole stream or a wide
 * name into memory. openPlainFile builds the file, its owner and the stream over it, and
 * openFileResource returns the same object under the stream interface. The read helpers rewind
 * before reading, so they work wherever the stream stands.
 */
#include "KofraFileInputStream.h"
#include "KofraResourceFile.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/StringUtils.h"

#include <algorithm>

std::unique_ptr<cQZKofraResourceFile> openPlainFile(const std::wstring& iFullPath)
{
    auto file = std::make_shared<QVR::cSharedReadOnlyFile>(iFullPath);
    // The stream is given the file by reference; the owner holds a share of it past the end of
    // this function.
    auto owner = std::make_shared<scQZResourceInputStreamFileParent>(file);
    auto stream = std::make_shared<cKofraFileInputStream>(iFullPath, *file);
    return std::make_unique<cQZKofraResourceFile>(std::move(owner), std::move(stream));
}

std::shared_ptr<iQZResourceInputStream> openFileResource(const std::wstring& iFullPath)
{
    return openPlainFile(iFullPath);
}

void readAll(iQZResourceInputStream& iStream, std::vector<uint8_t>& oBytes)
{
    const int64_t size = iStream.getSize();
    // The spare byte of capacity lets a caller append a terminator without a reallocation.
    oBytes.reserve(static_cast<size_t>(size) + 1);
    oBytes.resize(static_cast<size_t>(size));
    if (size == 0)
        return;
    iStream.seek(0);
    iStream.read(size, oBytes.data());
}

std::string readAllAsString(iQZResourceInputStream& iStream)
{
    const int64_t size = iStream.getSize();
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size == 0)
        return bytes;
    iStream.seek(0);
    iStream.read(size, bytes.data());
    return bytes;
}

std::wstring cResourceRef::getName() const
{
    wchar_t name[kResourceNameBufferSize];
    fCatalog->getName(fIndex, name);
    return name;
}

std::shared_ptr<iQZResourceInputStream> cResourceRef::open() const
{
    std::shared_ptr<iQZResourceInputStream> stream = fCatalog->openFile(fIndex);
    // A null stream becomes an exception here, so callers need no null check.
    if (!stream)
        THROW(xQZException("Could not open file (" + ConvertToUTF8(getName()) + ")"));
    return stream;
}

namespace Kofra
{
    void copyWideName(const std::wstring& iText, int iMaximum, wchar_t* oBuffer)
    {
        if (iMaximum <= 0 || oBuffer == nullptr)
            return;
        // One place is kept for the terminator: with iMaximum 4, "abcdef" becomes "abc" plus the
        // 0.
        const size_t count = std::min(iText.size(), static_cast<size_t>(iMaximum) - 1);
        std::copy(iText.begin(), iText.begin() + static_cast<std::ptrdiff_t>(count), oBuffer);
        oBuffer[count] = 0;
    }
}
