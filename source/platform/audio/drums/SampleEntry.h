#pragma once
// What a resource scan found for one sample file: its name, its resource, the ".pre" companion
// that holds the first part of a TQAC file's compressed data (when there is one), and the
// location keys that order load jobs by where their bytes lie.

#include "tavrin/archives/ResourceCatalog.h"

#include <cstdint>
#include <string>

struct cAESampleEntry
{
    std::string fName;  // the file name without its extension
    cResourceRef fRef;
    cResourceRef fPreRef;  // fCatalog empty when there is no companion
    uint64_t fLocationKey = 0;
    uint64_t fPreLocationKey = 0;

    bool hasPre() const { return fPreRef.fCatalog != nullptr; }
};

// High 32 bits: the hash of the widened folder prefix; low 32 bits: the catalog location (a byte
// offset in an archive, 0 for a plain file) in units of 1024 bytes.
uint64_t makeSampleLocationKey(const std::string& iFolderPrefix, int64_t iLocation);
// The location key of a catalog entry.
uint64_t makeSampleLocationKey(const std::string& iFolderPrefix, const cResourceRef& iRef);
