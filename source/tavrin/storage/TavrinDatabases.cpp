#include "TavrinDatabases.h"

#include "SQLDatabaseUtils.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/resources/IOResourceInstance.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <sstream>
#include <thread>

namespace
{
    std::unique_ptr<SQLite::Database> openConnection(const std::string& iFullPath, int iFlags)
    {
        return std::make_unique<SQLite::Database>(iFullPath, iFlags, cTavrinDatabases::kBusyTimeOutMs);
    }
}

cDatabasePool::cDatabasePool(std::string iFullPath) : fFullPath(std::move(iFullPath)) {}

cDatabasePool::~cDatabasePool()
{
    std::unique_lock<std::mutex> hold(fMutex);
    fReturned.wait(hold, [this] { return fLentCount == 0; });
    fConnections.clear();
}

cDatabasePool::tHandle cDatabasePool::acquire()
{
    std::lock_guard<std::mutex> hold(fMutex);
    size_t index = 0;
    while (index < fAvailable.size() && !fAvailable[index])
        ++index;
    if (index == fAvailable.size())
    {
        fConnections.push_back(openConnection(fFullPath, SQLite::OPEN_READWRITE));
        fAvailable.push_back(false);
    }
    else
        fAvailable[index] = false;
    ++fLentCount;
    return tHandle(fConnections[index].get(), [this, index](SQLite::Database*) { release(index); });
}

void cDatabasePool::release(size_t iIndex)
{
    {
        std::lock_guard<std::mutex> hold(fMutex);
        fAvailable[iIndex] = true;
        --fLentCount;
    }
    fReturned.notify_one();
}

size_t cDatabasePool::getConnectionCount()
{
    std::lock_guard<std::mutex> hold(fMutex);
    return fConnections.size();
}

int cDatabasePool::indexOf(const SQLite::Database* iConnection)
{
    std::lock_guard<std::mutex> hold(fMutex);
    for (size_t i = 0; i < fConnections.size(); ++i)
        if (fConnections[i].get() == iConnection)
            return static_cast<int>(i);
    return -1;
}

cTavrinDatabases::cTavrinDatabases(iIOResourceInstance& iResources) : fResources(iResources) {}

cTavrinDatabases::~cTavrinDatabases() { clearDatabasePools(); }

std::string cTavrinDatabases::getFullPath(const std::string& iDomain, const std::string& iPath)
{
    return wideToUtf8(fResources.getResourcePath(iDomain.c_str(), iPath.c_str()));
}

bool cTavrinDatabases::createDatabase(const std::string& iDomain, const std::string& iPath,
                                      const std::string& iName, const std::string& iCreationSQL)
{
    loadSQLiteExtensions();
    TeqThreads::MutexLock hold(fDatabaseMutex);
    const std::string fullPath = getFullPath(iDomain, iPath);
    if (fResources.exists(iDomain.c_str(), iPath.c_str()))
    {
        LOG_INFO("Attempt to create database at location: %s. File already exists", fullPath.c_str());
        return false;
    }
    fResources.createFolder(iDomain.c_str(), iPath.c_str(), true);
    try
    {
        auto database = std::make_shared<SQLite::Database>(fullPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                           kBusyTimeOutMs);
        SQLite::Transaction transaction(*database);
        database->exec(iCreationSQL);
        transaction.commit();
        fDatabases[iName] = std::move(database);
        return true;
    }
    catch (const std::exception& error)
    {
        LOG_INFO("Database creation at location %s failed with the following error: %s", fullPath.c_str(),
                 error.what());
    }
    fResources.moveRenameFile(iDomain.c_str(), iPath.c_str(), nullptr, nullptr, true);
    if (fResources.exists(iDomain.c_str(), iPath.c_str()))
        LOG_INFO("Could not delete newly created database file at location %s. Something is wrong.",
                 fullPath.c_str());
    return false;
}

bool cTavrinDatabases::connectDatabase(const std::string& iDomain, const std::string& iPath,
                                       const std::string& iName)
{
    loadSQLiteExtensions();
    TeqThreads::MutexLock hold(fDatabaseMutex);
    if (fDatabases.count(iName) != 0)
    {
        LOG_INFO("Attempting to connect to database %s. A connection with the same name already exists. Not "
                 "creating a new connection.",
                 iName.c_str());
        return true;
    }
    const std::string fullPath = getFullPath(iDomain, iPath);
    if (!fResources.exists(iDomain.c_str(), iPath.c_str()))
    {
        LOG_INFO("Attempting to connect to database %s with path %s failed. File doesn't seem to exist.",
                 iName.c_str(), fullPath.c_str());
        return false;
    }
    fDatabases[iName] = openConnection(fullPath, SQLite::OPEN_READWRITE);
    return true;
}

void cTavrinDatabases::disconnectDatabase(const std::string& iName)
{
    std::shared_ptr<SQLite::Database> closing;  // closed outside the mutex when this was the last holder
    TeqThreads::MutexLock hold(fDatabaseMutex);
    auto found = fDatabases.find(iName);
    if (found == fDatabases.end())
        return;
    closing = std::move(found->second);
    fDatabases.erase(found);
}

std::shared_ptr<SQLite::Database> cTavrinDatabases::getDatabase(const std::string& iName)
{
    TeqThreads::MutexLock hold(fDatabaseMutex);
    auto found = fDatabases.find(iName);
    return found == fDatabases.end() ? nullptr : found->second;
}

cDatabasePool::tHandle cTavrinDatabases::acquirePooledDatabase(const std::string& iDomain, const std::string& iPath)
{
    loadSQLiteExtensions();
    const std::string fullPath = getFullPath(iDomain, iPath);
    cDatabasePool* pool = nullptr;
    {
        std::lock_guard<std::mutex> hold(fPoolsMutex);
        auto& entry = fPools[fullPath];
        if (!entry)
            entry = std::make_unique<cDatabasePool>(fullPath);
        pool = entry.get();
    }
    // A pool lives until clearDatabasePools, which must not run while a caller still acquires.
    return pool->acquire();
}

void cTavrinDatabases::clearDatabasePools()
{
    std::map<std::string, std::unique_ptr<cDatabasePool>> pools;
    {
        std::lock_guard<std::mutex> hold(fPoolsMutex);
        pools.swap(fPools);
    }
    pools.clear();
}

std::shared_ptr<TeqThreads::MutexLock> cTavrinDatabases::lockMutex(const std::string& iName, bool iTry)
{
    cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
    traceScope.beginText("cTavrinGlobals::lockMutex");
    LOG_INFO("locking global mutex %s", iName.c_str());
    std::shared_ptr<TeqThreads::Mutex> mutex;
    {
        TeqThreads::MutexLock hold(fMutexRegistryMutex);
        auto& entry = fMutexes[iName];
        if (!entry)
            entry = std::make_shared<TeqThreads::Mutex>();
        mutex = entry;
        if (iTry)
        {
            std::ostringstream threadId;
            threadId << std::this_thread::get_id();
            if (!mutex->tryLock())
            {
                LOG_INFO("lock: try fail, thread %s", threadId.str().c_str());
                return nullptr;
            }
            LOG_INFO("lock: try success, thread %s", threadId.str().c_str());
            // The holder takes a lock of its own (the mutex is re-entrant) and the try's lock goes.
            auto lock = std::make_shared<TeqThreads::MutexLock>(mutex);
            mutex->unlock();
            return lock;
        }
    }
    return std::make_shared<TeqThreads::MutexLock>(mutex);
}
