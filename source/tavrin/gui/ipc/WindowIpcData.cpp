/*
 * Makes named pipes and shared-memory blocks on first request and afterwards hands out the same
 * object for the same name. The two tables own these objects, so the references and pointers
 * returned last no longer than their entries. The connection table is touched here only under its
 * recursive mutex, while the block table is used without a lock.
 */
#include "WindowIpcData.h"

#include "platform/common/LogUtils.h"
#include "tavrin/services/AppCommandLine.h"

cWindowIpcData::~cWindowIpcData()
{
    std::lock_guard<std::recursive_mutex> hold(fConnectionsMutex);
    fConnections.clear();
}

cTavrinInterprocessConnection& cWindowIpcData::getOrCreateConnection(const std::string& iName)
{
    // The mutex is recursive, so a caller that already holds getConnectionsMutex can call this
    // without blocking itself.
    std::lock_guard<std::recursive_mutex> hold(fConnectionsMutex);
    auto found = fConnections.find(iName);
    if (found != fConnections.end())
        return *found->second;
    const bool helper = isHelperProcess();
    if (helper)
        LOG_INFO("Connecting to named pipe %s", iName.c_str());
    else
        LOG_INFO("Creating named pipe %s in getOrCreateConnection", iName.c_str());
    // Constructed before the table is indexed, so a throwing constructor leaves no null entry
    // under the name.
    auto connection = std::make_unique<cTavrinInterprocessConnection>(fStore, !helper, iName);
    return *(fConnections[iName] = std::move(connection));
}

uint8_t* cWindowIpcData::getOrCreateSharedMemoryData(const std::string& iName, int32_t iSize,
                                                     cSharedMemoryData** oBlock)
{
    auto found = fSharedMemory.find(iName);
    if (found == fSharedMemory.end())
        found = fSharedMemory.emplace(iName, std::make_unique<cSharedMemoryData>(iName, iSize)).first;
    if (oBlock != nullptr)
        *oBlock = found->second.get();
    return found->second->getData(iSize);
}

void cWindowIpcData::removeSessionBlocks(const std::string& iSessionId)
{
    for (const auto& block : fSharedMemory)
    {
        LOG_DEBUG("removing shared memory: %s", block.first.c_str());
        if (block.first.find(iSessionId) != std::string::npos)
            QVR::OS::cSharedMemoryObject::remove(block.first);
    }
}
