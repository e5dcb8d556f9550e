#pragma once
// One named shared-memory block as a window sees it: opened or created on the first request, mapped
// once and kept mapped until the window goes. Blocks are shared with the other processes of the user
// (the helper process); callers serialise their accesses with a named inter-process lock.

#include "platform/os/SharedMemory.h"

#include <cstdint>
#include <string>

class cSharedMemoryData
{
public:
    // Opens or creates the block: read-only for iSize <= 0, read-write otherwise. Throws
    // boost::interprocess::interprocess_exception when it cannot.
    cSharedMemoryData(const std::string& iName, int32_t iSize);

    // The mapped bytes, mapping on first use and growing the block to iSize; null for an empty block
    // asked with iSize <= 0. A block mapped read-only or smaller than a later iSize > 0 is reopened
    // read-write, grown and mapped again, so the address may change between calls. Throws
    // boost::interprocess::interprocess_exception when the block cannot be opened, grown or mapped.
    uint8_t* getData(int32_t iSize);
    // How many bytes the current mapping covers (0 while unmapped).
    size_t getMappedSize() const { return fObject.getMappedSize(); }
    const std::string& getName() const { return fName; }
    bool isWritable() const { return fObject.isWritable(); }

    // The text at the start of the mapping: its bytes up to the first zero, at most the mapping.
    std::string readText() const;

private:
    void open(bool iWritable);

    std::string fName;
    QVR::OS::cSharedMemoryObject fObject;
};
