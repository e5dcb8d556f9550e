/*
 * Presents one archive level through the general resource interface, translating entry fields and
 * opening entries on demand. Opened files and nested levels each receive an owner built from this
 * level's parent and catalog, because their streams read through objects this level holds.
 * Failures reported as standard exceptions while opening are logged and become an empty result.
 */
#include "KofraResourceCatalog.h"

#include "KofraResourceFile.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"

void cQZKofraResourceCatalog::getName(int iIndex, wchar_t* oBuffer)
{
    // Names longer than 511 characters are cut to leave room for the closing 0.
    Kofra::copyWideName(fCatalog->getEntry(iIndex).fName, kResourceNameBufferSize, oBuffer);
}

int64_t cQZKofraResourceCatalog::getDate(int iIndex)
{
    // Integer division drops the fraction: 25,000,000 ticks give 2 seconds.
    return fCatalog->getEntry(iIndex).fModified / cKofraCatalogEntry::kTicksPerSecond;
}

int64_t cQZKofraResourceCatalog::getLocation(int iIndex, int, wchar_t*)
{
    return fBase + fCatalog->getEntry(iIndex).fOffset;
}

std::unique_ptr<iQZResourceCatalog> cQZKofraResourceCatalog::openCatalog(int iIndex)
{
    try
    {
        auto owner = std::make_shared<scQZResourceInputStreamKofraCatalogParent>(fParent, fCatalog);
        std::shared_ptr<cKofraCatalog> sub(fCatalog->openSubCatalog(iIndex));
        // The offset of the nested level in the file, so locations below it are file offsets too.
        int64_t base = fBase + fCatalog->getEntry(iIndex).fOffset;
        // Entry offsets count from the start of their own level: a folder at 1000 in a level based
        // at 200 gets base 1200, and its entry at offset 50 reports 1250.
        return std::make_unique<cQZKofraResourceCatalog>(std::move(owner), base, std::move(sub));
    }
    catch (const std::exception& failure)
    {
        LOG_INFO("Kofra folder entry %d not opened: %s", iIndex, failure.what());
        return nullptr;
    }
}

std::unique_ptr<iQZResourceInputStream> cQZKofraResourceCatalog::openFile(int iIndex)
{
    try
    {
        auto owner = std::make_shared<scQZResourceInputStreamKofraCatalogParent>(fParent, fCatalog);
        // The layer string is not read yet, so a malformed one is not caught here; it throws from
        // the returned stream's first operation.
        std::shared_ptr<iKofraInputStream> stream(fCatalog->openFile(iIndex));
        return std::make_unique<cQZKofraResourceFile>(std::move(owner), std::move(stream));
    }
    catch (const std::exception& failure)
    {
        LOG_INFO("Kofra entry %d not opened: %s", iIndex, failure.what());
        return nullptr;
    }
}
