#pragma once
// The window's named pipes and shared-memory blocks, by name. Pipes are reached from the message
// thread and from the send job, so their table has a recursive mutex; blocks are used on the message
// thread only.

#include "SharedMemoryData.h"
#include "TavrinInterprocessConnection.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class cWindowIpcData
{
public:
    explicit cWindowIpcData(Model::tStore iStore) : fStore(std::move(iStore)) {}
    // Removes nothing: the window removes its session blocks itself before it lets this go.
    ~cWindowIpcData();

    std::recursive_mutex& getConnectionsMutex() { return fConnectionsMutex; }
    // Hold getConnectionsMutex around every use.
    std::unordered_map<std::string, std::unique_ptr<cTavrinInterprocessConnection>>& getConnections()
    {
        return fConnections;
    }
    // The connection of the name, made when there is none (created in the main process, connected in
    // a helper); the table stays unchanged when that throws.
    cTavrinInterprocessConnection& getOrCreateConnection(const std::string& iName);

    // The mapped bytes of the named block (see cSharedMemoryData::getData), with the block object.
    uint8_t* getOrCreateSharedMemoryData(const std::string& iName, int32_t iSize, cSharedMemoryData** oBlock = nullptr);
    const std::map<std::string, std::unique_ptr<cSharedMemoryData>>& getSharedMemory() const { return fSharedMemory; }

    // Removes the system objects of the blocks whose names contain the session id (every block for an
    // empty id); the mappings stay until this object goes.
    void removeSessionBlocks(const std::string& iSessionId);

private:
    Model::tStore fStore;
    std::recursive_mutex fConnectionsMutex;
    std::unordered_map<std::string, std::unique_ptr<cTavrinInterprocessConnection>> fConnections;
    std::map<std::string, std::unique_ptr<cSharedMemoryData>> fSharedMemory;
};
