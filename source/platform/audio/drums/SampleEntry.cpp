/*
 * Builds the 64-bit keys that sort load jobs by folder first and then by place in the archive.
 */
#include "SampleEntry.h"

#include "platform/common/StringUtils.h"

uint64_t makeSampleLocationKey(const std::string& iFolderPrefix, int64_t iLocation)
{
    const uint32_t folder = static_cast<uint32_t>(hashWideString(widenString(iFolderPrefix)));
    // Location 5000 becomes unit 4, so entries within the same 1024 bytes share a key.
    const uint32_t offset = static_cast<uint32_t>(static_cast<uint64_t>(iLocation) >> 10);
    return (static_cast<uint64_t>(folder) << 32) | offset;
}

uint64_t makeSampleLocationKey(const std::string& iFolderPrefix, const cResourceRef& iRef)
{
    // An entry without a catalog keeps location 0.
    int64_t location = 0;
    if (iRef.fCatalog)
    {
        wchar_t path[kResourceNameBufferSize] = {};
        location = iRef.fCatalog->getLocation(iRef.fIndex, kResourceNameBufferSize, path);
    }
    return makeSampleLocationKey(iFolderPrefix, location);
}
