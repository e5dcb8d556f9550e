#pragma once
// The services object's SQLite connections and named mutexes. Named connections are opened or
// created once by name and shared by everybody who asks for the name; pooled connections serve code
// that works on one database file from several threads, each caller borrowing a connection for as
// long as it holds the handle. Every connection gets compress() and uncompress().
//
// Paths are resource specs inside a domain of the resource service, which refuses specs that leave
// the domain's folder.

#include "platform/common/TeqThreads.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace SQLite
{
    class Database;
}
class iIOResourceInstance;

// One database file's connections; they only grow and keep their index for the life of the pool.
class cDatabasePool
{
public:
    typedef std::unique_ptr<SQLite::Database, std::function<void(SQLite::Database*)>> tHandle;

    explicit cDatabasePool(std::string iFullPath);
    // Waits until every lent connection is back, then closes them all.
    ~cDatabasePool();
    cDatabasePool(const cDatabasePool&) = delete;
    cDatabasePool& operator=(const cDatabasePool&) = delete;

    // The first available connection, or a new one (read-write, busy time-out 2000 ms). An open
    // failure leaves the pool as it was and reaches the caller.
    tHandle acquire();
    size_t getConnectionCount();
    // The index of a lent connection (tests and diagnostics), -1 for none of this pool.
    int indexOf(const SQLite::Database* iConnection);

private:
    void release(size_t iIndex);

    std::mutex fMutex;
    std::deque<std::unique_ptr<SQLite::Database>> fConnections;
    std::deque<bool> fAvailable;
    std::condition_variable fReturned;
    unsigned fLentCount = 0;
    std::string fFullPath;
};

class cTavrinDatabases
{
public:
    static constexpr int kBusyTimeOutMs = 2000;

    // The resource service must outlive this object.
    explicit cTavrinDatabases(iIOResourceInstance& iResources);
    ~cTavrinDatabases();
    cTavrinDatabases(const cTavrinDatabases&) = delete;
    cTavrinDatabases& operator=(const cTavrinDatabases&) = delete;

    // False when the file exists already or the creation SQL fails (the new file is deleted then).
    bool createDatabase(const std::string& iDomain, const std::string& iPath, const std::string& iName,
                        const std::string& iCreationSQL);
    // True when the name has a connection afterwards (also when it had one); false for a missing file.
    bool connectDatabase(const std::string& iDomain, const std::string& iPath, const std::string& iName);
    void disconnectDatabase(const std::string& iName);
    // Empty for an unknown name.
    std::shared_ptr<SQLite::Database> getDatabase(const std::string& iName);

    cDatabasePool::tHandle acquirePooledDatabase(const std::string& iDomain, const std::string& iPath);
    // Destroys every pool, each waiting for its lent connections.
    void clearDatabasePools();

    // A re-entrant named mutex, held until the last copy of the result goes; empty when a try failed.
    std::shared_ptr<TeqThreads::MutexLock> lockMutex(const std::string& iName, bool iTry);

    std::string getFullPath(const std::string& iDomain, const std::string& iPath);

private:
    iIOResourceInstance& fResources;

    TeqThreads::Mutex fDatabaseMutex;
    std::unordered_map<std::string, std::shared_ptr<SQLite::Database>> fDatabases;

    // Pools are made and cleared from different threads; a pool is destroyed outside this mutex,
    // since its destruction waits for handles that other threads return.
    std::mutex fPoolsMutex;
    std::map<std::string, std::unique_ptr<cDatabasePool>> fPools;

    TeqThreads::Mutex fMutexRegistryMutex;
    std::map<std::string, std::shared_ptr<TeqThreads::Mutex>> fMutexes;
};
