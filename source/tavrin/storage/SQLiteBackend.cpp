#include "SQLiteBackend.h"

#include "IOBackendPaths.h"
#include "SQLDatabaseUtils.h"
#include "UtcTimeText.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/os/DiskSpace.h"
#include "platform/os/FileSystem.h"

#include <SQLiteCpp/Transaction.h>
#include <boost/format.hpp>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>

// One bind takes at most INT_MAX bytes of blob.
static_assert(cSQLiteBackend::kChunkSize <= static_cast<uint64_t>(INT_MAX), "chunk exceeds one blob bind");

namespace
{
    const char* const kStatementTexts[] = {
        "SELECT id FROM files WHERE filePath = ?",
        "SELECT id FROM files WHERE fileName = ?",
        // A file id is never given twice, not even the highest one after its item went (as SQLite
        // would): a stream bound to an id then never reads another version's chunks. The highest
        // id given is kept in the row (2, id) of `meta`, beside the schema steps of metaVersion 1.
        "INSERT INTO files(id,filePath,fileName,createdTime,modifiedTime) VALUES ("
        "max(ifnull((SELECT max(id) FROM files),0),ifnull((SELECT max(version) FROM meta WHERE metaVersion = 2),0))+1,"
        " ?, ?, ?, ?) RETURNING id;",
        "INSERT INTO chunks(fileId,chunkNumber,chunk) VALUES (?, ?, ?);",
        "DELETE FROM files WHERE filePath = ?;",
        "SELECT chunk FROM files JOIN chunks ON files.id = chunks.fileId WHERE files.filePath = ? "
        "ORDER BY chunkNumber;",
        "SELECT sum(length(chunk)) FROM files JOIN chunks ON files.id = chunks.fileId WHERE files.filePath = ?",
        "SELECT filePath FROM files WHERE filePath LIKE printf('%%.%s', ?);",
        "SELECT filePath FROM files;",
        "SELECT fileName FROM files WHERE fileName LIKE printf('%%.%s', ?);",
        "SELECT filePath FROM files WHERE fileName = ? LIMIT 1;",
        "SELECT ifnull(max(chunkNumber)+1,0) FROM chunks WHERE fileId = ?;",
        // Each chunk's start offset is the running total of the lengths before it, in chunk order;
        // the chunk kept is the one with the largest start not after the position, and only its
        // blob is read. No chunks give one row of NULLs.
        "SELECT (SELECT chunk FROM chunks WHERE fileId = ?1 AND chunkNumber = found.cn), found.start FROM ("
        "SELECT cn, max(start) AS start FROM ("
        "SELECT chunkNumber AS cn, ifnull(sum(length(chunk)) OVER "
        "(ORDER BY chunkNumber ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS start "
        "FROM chunks WHERE fileId = ?1) "
        "WHERE start <= ?2) AS found;",
        "UPDATE files SET filePath = ?, fileName = ? WHERE filepath = ?;",
        "SELECT createdTime FROM files WHERE filepath = ?;",
        "SELECT modifiedTime FROM files WHERE filepath = ?;",
        "UPDATE files SET modifiedTime = ? WHERE filepath = ?;",
        "DELETE FROM meta WHERE metaVersion = 2;",
        "INSERT INTO meta VALUES (2, ?);",
        "SELECT 1 FROM files WHERE id = ?;",
    };

    const char* const kMetaScript =
        "CREATE TABLE IF NOT EXISTS meta ("
        "metaVersion INTEGER,"
        "version INTEGER,"
        "UNIQUE(metaVersion, version));"
        "INSERT OR IGNORE INTO meta VALUES (1, 0);";

    const char* const kSchemaStep1 =
        "CREATE TABLE files ("
        "id INTEGER PRIMARY KEY,"
        "filePath TEXT UNIQUE,"
        "fileName TEXT);"
        "CREATE INDEX files_name ON files(fileName);"
        "CREATE TABLE chunks ("
        "fileId INTEGER,"
        "chunkNumber INTEGER,"
        "chunk BLOB,"
        "UNIQUE(fileId,chunkNumber),"
        "FOREIGN KEY(fileId) REFERENCES files(id) ON DELETE CASCADE);";

    const char* const kSchemaStep2 =
        "ALTER TABLE files ADD COLUMN createdTime DATETIME;"
        "ALTER TABLE files ADD COLUMN modifiedTime DATETIME;"
        "UPDATE files SET createdTime = CURRENT_TIMESTAMP, modifiedTime = CURRENT_TIMESTAMP;";

    std::string nowAsText() { return UtcTimeText::format(std::chrono::system_clock::now()); }

    std::string fileIdText(int64_t iFileId) { return boost::str(boost::format("File id %1%") % iFileId); }
}

static_assert(sizeof(kStatementTexts) / sizeof(kStatementTexts[0]) == cSQLiteBackend::kStatementCount,
              "one text per statement");

// Resets a prepared statement before its use and again after, so no statement keeps a read
// snapshot open or points at a caller's buffer between calls.
class cSQLiteBackend::cStatementUse
{
public:
    explicit cStatementUse(SQLite::Statement& iStatement) : fStatement(iStatement) { fStatement.reset(); }
    ~cStatementUse()
    {
        fStatement.tryReset();
        try
        {
            fStatement.clearBindings();
        }
        catch (const std::exception&)
        {
        }
    }
    cStatementUse(const cStatementUse&) = delete;
    cStatementUse& operator=(const cStatementUse&) = delete;

    SQLite::Statement* operator->() { return &fStatement; }

private:
    SQLite::Statement& fStatement;
};

// SQLite's own texts name neither the store nor the item; the failure passes on as SQLite's
// exception with its code, its text followed by both.
template <typename tWork>
auto cSQLiteBackend::naming(const char* iItem, tWork&& iWork) -> decltype(iWork())
{
    try
    {
        return iWork();
    }
    catch (const SQLite::Exception& e)
    {
        THROW(SQLite::Exception(std::string(e.what()) + " | chunk store: " + fDatabaseFile + " | item: " + iItem,
                                e.getErrorCode()));
    }
}

const std::string& cSQLiteBackend::loadExtensionsFor(const std::string& iDatabaseFile)
{
    loadSQLiteExtensions();
    return iDatabaseFile;
}

// SQLite's own messages do not name the file, so the log line does; the failure passes on as it is.
cSQLiteBackend::cSQLiteBackend(const std::string& iDatabaseFile) try
    : fDatabaseFile(iDatabaseFile),
      fDatabase(loadExtensionsFor(iDatabaseFile), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::cSQLiteBackend");
    // Another process's write lock is waited for, a bounded time, instead of failing at once.
    fDatabase.setBusyTimeout(kBusyTimeoutMs);
    // Chunks of 1 MiB as chains of 16 overflow pages rather than 256 of the default 4 KiB. SQLite
    // takes the page size only while the file has no content yet (before WAL mode and the schema
    // write the first page), so existing stores keep the pages they were made with.
    fDatabase.exec("PRAGMA page_size = 65536");
    fDatabase.exec("PRAGMA foreign_keys = ON");
    fDatabase.exec("PRAGMA journal_mode = WAL");
    // Where SQLite is built to overwrite freed pages, removing an item would write as many bytes
    // as it frees, and could never make room on a full disk; "fast" clears only what costs no
    // extra writes (freed chunk pages are reused, not cleared).
    fDatabase.exec("PRAGMA secure_delete = FAST");
    // The log is copied into the database file once it holds this many pages (4 MiB), so a disk
    // that fills holds the items in the database, where a removal frees their pages for reuse.
    fDatabase.exec("PRAGMA wal_autocheckpoint = 64");
    bringSchemaUpToDate();
    fStatements.reserve(eStatement_count);
    for (const char* text : kStatementTexts)
        fStatements.emplace_back(fDatabase, text);
}
catch (const std::exception& e)
{
    LOG_ERROR("cSQLiteBackend: cannot open the store %s: %s", iDatabaseFile.c_str(), e.what());
}

cSQLiteBackend::~cSQLiteBackend() = default;

// The version of a store whose schema is current is read without a write lock, so opening does not
// block (or wait for) a process that writes into the store; only a store that needs a step takes one.
int cSQLiteBackend::readSchemaVersion()
{
    if (!fDatabase.tableExists("meta"))
        return -1;
    SQLite::Statement query(fDatabase, "SELECT max(version) FROM meta WHERE metaVersion = 1");
    if (!query.executeStep() || query.getColumn(0).isNull())
        return -1;
    return query.getColumn(0).getInt();
}

void cSQLiteBackend::bringSchemaUpToDate()
{
    if (readSchemaVersion() == kSchemaVersion)
        return;
    SQLite::Transaction transaction(fDatabase, SQLite::TransactionBehavior::IMMEDIATE);
    fDatabase.exec(kMetaScript);
    int version;
    {
        SQLite::Statement query(fDatabase, "SELECT max(version) FROM meta WHERE metaVersion = 1");
        query.executeStep();
        version = query.getColumn(0).getInt();
    }
    SQLite::Statement recordStep(fDatabase, "INSERT INTO meta VALUES (1, ?);");
    for (int step = version + 1; migrateToVersion(step); ++step)
    {
        recordStep.bind(1, step);
        recordStep.exec();
        recordStep.reset();
    }
    transaction.commit();
}

bool cSQLiteBackend::migrateToVersion(int iVersion)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::migrateToVersion");
    switch (iVersion)
    {
    case 1:
        fDatabase.exec(kSchemaStep1);
        return true;
    case 2:
        fDatabase.exec(kSchemaStep2);
        return true;
    case 3:
        return false;
    default:
        THROW(xIOBackendError(boost::str(boost::format("Unsupported version %1%") % iVersion)));
    }
}

bool cSQLiteBackend::findPathLocked(const std::string& iPath, int64_t& oFileId)
{
    auto cached = fPathCache.find(iPath);
    if (cached != fPathCache.end())
    {
        oFileId = cached->second.fFileId;
        return true;
    }
    cStatementUse query(fStatements[eStatement_idOfPath]);
    query->bind(1, iPath);
    if (!query->executeStep())
        return false;
    oFileId = query->getColumn(0).getInt64();
    return true;
}

bool cSQLiteBackend::findPathOfNameLocked(const char* iFileName, std::string& oPath)
{
    cStatementUse query(fStatements[eStatement_pathOfName]);
    query->bind(1, iFileName);
    if (!query->executeStep())
        return false;
    oPath = query->getColumn(0).getString();
    if (query->executeStep())
        return false;
    return true;
}

bool cSQLiteBackend::pathExists(const char* iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::pathExists");
    return naming(iPath, [&] {
        std::lock_guard<std::mutex> lock(fMutex);
        int64_t fileId;
        return findPathLocked(iPath, fileId);
    });
}

bool cSQLiteBackend::fileExists(const char* iFileName)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::fileExists");
    return naming(iFileName, [&] {
        std::lock_guard<std::mutex> lock(fMutex);
        cStatementUse query(fStatements[eStatement_idOfName]);
        query->bind(1, iFileName);
        return query->executeStep();
    });
}

std::string cSQLiteBackend::fileToPath(const char* iFileName)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::fileToPath");
    std::lock_guard<std::mutex> lock(fMutex);
    std::string path;
    if (!findPathOfNameLocked(iFileName, path))
        THROW(xReadError(iFileName));
    return path;
}

void cSQLiteBackend::appendChunksLocked(int64_t iFileId, const uint8_t* iData, uint64_t iCount)
{
    int64_t chunkNumber;
    {
        cStatementUse query(fStatements[eStatement_nextChunkNumber]);
        query->bind(1, iFileId);
        if (!query->executeStep())
            THROW(xReadError(fileIdText(iFileId)));
        chunkNumber = query->getColumn(0).getInt64();
        if (query->executeStep())
            THROW(xReadError(fileIdText(iFileId)));
    }
    cStatementUse insert(fStatements[eStatement_insertChunk]);
    for (uint64_t done = 0; done < iCount; ++chunkNumber)
    {
        const uint64_t piece = std::min(iCount - done, kChunkSize);
        insert->reset();
        insert->bind(1, iFileId);
        insert->bind(2, chunkNumber);
        insert->bindNoCopy(3, iData + done, static_cast<int>(piece));
        if (insert->executeStep())
            THROW(xWriteError(fileIdText(iFileId)));
        done += piece;
    }
}

// A write that would take the disk's last free bytes is refused before it starts: on a disk filled
// to the end a write-ahead log can no longer be copied into the database, and then even a removal,
// the one way to make room, would find none. The estimate counts the log frames past the log's
// present size and the growth of the database beyond its free pages.
void cSQLiteBackend::ensureRoomForLocked(uint64_t iCount)
{
    const std::filesystem::path file(fDatabaseFile);
    const int64_t available = QVR::OS::availableDiskBytes(file.parent_path().string());
    if (available < 0)
        return;
    QVR::OS::tFileStatus log;
    const uint64_t logBytes = QVR::OS::getStatus(fDatabaseFile + "-wal", log) == 0 ? log.fSize : 0;
    const int64_t pageSize = fDatabase.execAndGet("PRAGMA page_size").getInt64();
    const uint64_t freePageBytes =
        static_cast<uint64_t>(fDatabase.execAndGet("PRAGMA freelist_count").getInt64() * pageSize);
    // Pages hold a little less than their size of chunk bytes, and the rows and indexes need some.
    const uint64_t pages = iCount + iCount / 16 + 4 * static_cast<uint64_t>(pageSize);
    const uint64_t needed = (pages > logBytes ? pages - logBytes : 0) +
                            (pages > freePageBytes ? pages - freePageBytes : 0) + kRoomKeptForRemovals;
    if (static_cast<uint64_t>(available) < needed)
        THROW(SQLite::Exception(boost::str(boost::format("database or disk is full: %1% bytes would leave less than "
                                                         "the %2% bytes kept free for removals (%3% bytes free)") %
                                           iCount % kRoomKeptForRemovals % available),
                                SQLITE_FULL));
}

void cSQLiteBackend::writePathLocked(const std::string& iPath, const uint8_t* iData, uint64_t iCount)
{
    ensureRoomForLocked(iCount);
    const std::string fileName = IOBackendPaths::textAfterLastSlash(iPath);
    SQLite::Transaction transaction(fDatabase, SQLite::TransactionBehavior::IMMEDIATE);
    {
        cStatementUse remove(fStatements[eStatement_deletePath]);
        remove->bind(1, iPath);
        remove->exec();
    }
    int64_t fileId;
    {
        const std::string now = nowAsText();
        cStatementUse insert(fStatements[eStatement_insertFile]);
        insert->bind(1, iPath);
        insert->bind(2, fileName);
        insert->bind(3, now);
        insert->bind(4, now);
        if (!insert->executeStep())
            THROW(xWriteError(iPath));
        fileId = insert->getColumn(0).getInt64();
        if (insert->executeStep())
            THROW(xWriteError(iPath));
    }
    {
        cStatementUse forget(fStatements[eStatement_forgetHighestId]);
        forget->exec();
        cStatementUse keep(fStatements[eStatement_keepHighestId]);
        keep->bind(1, fileId);
        keep->exec();
    }
    appendChunksLocked(fileId, iData, iCount);
    transaction.commit();
    fPathCache.erase(iPath);
}

void cSQLiteBackend::writePath(const char* iPath, const uint8_t* iData, uint64_t iCount)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::writePath");
    return naming(iPath, [&] {
        std::lock_guard<std::mutex> lock(fMutex);
        writePathLocked(iPath, iData, iCount);
    });
}

// The existence test and the append share one critical section, so a removal by another thread
// cannot slip in between.
void cSQLiteBackend::appendPath(const char* iPath, const uint8_t* iData, uint64_t iCount)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::appendPath");
    return naming(iPath, [&] {
        std::lock_guard<std::mutex> lock(fMutex);
        const std::string path(iPath);
        int64_t fileId;
        if (!findPathLocked(path, fileId))
        {
            writePathLocked(path, iData, iCount);
            return;
        }
        ensureRoomForLocked(iCount);
        SQLite::Transaction transaction(fDatabase, SQLite::TransactionBehavior::IMMEDIATE);
        appendChunksLocked(fileId, iData, iCount);
        {
            const std::string now = nowAsText();
            cStatementUse update(fStatements[eStatement_setModifiedTime]);
            update->bind(1, now);
            update->bind(2, path);
            update->exec();
        }
        transaction.commit();
        fPathCache.erase(path);
    });
}

void cSQLiteBackend::removePathLocked(const char* iPath)
{
    cStatementUse remove(fStatements[eStatement_deletePath]);
    remove->bind(1, iPath);
    remove->exec();
    fPathCache.erase(iPath);
}

// A removal is how room is made on a full disk, so it must not need room itself: when the disk is
// too full even for its few log pages, the log is copied into the database file and cut to
// nothing, which gives its space back, and the removal is tried once more.
void cSQLiteBackend::removePath(const char* iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::removePath");
    std::lock_guard<std::mutex> lock(fMutex);
    naming(iPath, [&] {
        try
        {
            removePathLocked(iPath);
        }
        catch (const SQLite::Exception& e)
        {
            if (e.getErrorCode() != SQLITE_FULL)
                throw;
            LOG_INFO("cSQLiteBackend: the disk of %s is full; its log goes into the database before %s is removed",
                     fDatabaseFile.c_str(), iPath);
            fDatabase.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            removePathLocked(iPath);
        }
    });
}

// The removal of the item at the new path and the rename commit together or not at all.
void cSQLiteBackend::movePath(const char* iOldPath, const char* iNewPath)
{
    const std::string oldPath(iOldPath), newPath(iNewPath);
    if (oldPath == newPath)
        return;
    std::lock_guard<std::mutex> lock(fMutex);
    naming(iOldPath, [&] { moveLocked(oldPath, newPath); });
}

void cSQLiteBackend::moveLocked(const std::string& oldPath, const std::string& newPath)
{
    int64_t fileId;
    if (!findPathLocked(oldPath, fileId))
        THROW(xFileNotFound(oldPath));
    SQLite::Transaction transaction(fDatabase, SQLite::TransactionBehavior::IMMEDIATE);
    {
        cStatementUse remove(fStatements[eStatement_deletePath]);
        remove->bind(1, newPath);
        remove->exec();
    }
    {
        cStatementUse rename(fStatements[eStatement_movePath]);
        rename->bind(1, newPath);
        rename->bind(2, IOBackendPaths::fileNameOf(newPath));
        rename->bind(3, oldPath);
        rename->exec();
    }
    transaction.commit();
    fPathCache.erase(oldPath);
    fPathCache.erase(newPath);
}

void cSQLiteBackend::readPathLocked(const std::string& iPath, std::vector<uint8_t>& ioBytes)
{
    // The size is cached or cheap (chunk lengths come from the row headers), and one reservation
    // spares the regrowth of a large item's bytes.
    ioBytes.reserve(ioBytes.size() + getPathSizeLocked(iPath));
    cStatementUse query(fStatements[eStatement_chunksOfPath]);
    query->bind(1, iPath);
    while (query->executeStep())
    {
        const SQLite::Column chunk = query->getColumn(0);
        const uint8_t* bytes = static_cast<const uint8_t*>(chunk.getBlob());
        ioBytes.insert(ioBytes.end(), bytes, bytes + chunk.getBytes());
    }
}

void cSQLiteBackend::readPath(const char* iPath, std::vector<uint8_t>& ioBytes)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::readPath");
    return naming(iPath, [&] {
        std::lock_guard<std::mutex> lock(fMutex);
        readPathLocked(iPath, ioBytes);
    });
}

void cSQLiteBackend::readFile(const char* iFileName, std::vector<uint8_t>& ioBytes)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::readFile");
    return naming(iFileName, [&] {
        std::lock_guard<std::mutex> lock(fMutex);
        std::string path;
        if (!findPathOfNameLocked(iFileName, path))
            THROW(xFileNotFound(iFileName));
        readPathLocked(path, ioBytes);
    });
}

uint64_t cSQLiteBackend::getPathSizeLocked(const std::string& iPath)
{
    auto cached = fPathCache.find(iPath);
    if (cached != fPathCache.end())
        return cached->second.fSize;
    int64_t fileId;
    if (!findPathLocked(iPath, fileId))
        THROW(xFileNotFound(iPath));
    uint64_t size;
    {
        cStatementUse query(fStatements[eStatement_sizeOfPath]);
        query->bind(1, iPath);
        if (!query->executeStep())
            THROW(xIOBackendError("Path size statement failed"));
        size = static_cast<uint64_t>(query->getColumn(0).getInt64());
    }
    fPathCache[iPath] = tPathInfo{size, fileId};
    return size;
}

uint64_t cSQLiteBackend::getPathSize(const char* iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::getPathSize");
    return naming(iPath, [&] {
        std::lock_guard<std::mutex> lock(fMutex);
        return getPathSizeLocked(iPath);
    });
}

uint64_t cSQLiteBackend::getFileSize(const char* iFileName)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::getFileSize");
    return naming(iFileName, [&] {
        std::lock_guard<std::mutex> lock(fMutex);
        std::string path;
        if (!findPathOfNameLocked(iFileName, path))
            THROW(xFileNotFound(iFileName));
        return getPathSizeLocked(path);
    });
}

void cSQLiteBackend::listLocked(eStatement iStatement, std::vector<std::string>& ioTexts, const char* iExtension)
{
    cStatementUse query(fStatements[iStatement]);
    query->bind(1, iExtension);
    while (query->executeStep())
        ioTexts.push_back(query->getColumn(0).getString());
}

void cSQLiteBackend::listFiles(std::vector<std::string>& ioNames, const char* iExtension)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::listFiles");
    std::lock_guard<std::mutex> lock(fMutex);
    listLocked(eStatement_namesLike, ioNames, iExtension);
}

void cSQLiteBackend::listPaths(std::vector<std::string>& ioPaths, const char* iExtension)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::listPaths");
    std::lock_guard<std::mutex> lock(fMutex);
    listLocked(eStatement_pathsLike, ioPaths, iExtension);
}

void cSQLiteBackend::forEachPath(tPathCallback iCallback)
{
    std::set<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        cStatementUse query(fStatements[eStatement_allPaths]);
        while (query->executeStep())
            paths.insert(query->getColumn(0).getString());
    }
    for (const std::string& path : paths)
        iCallback(path.c_str());
}

iIOBackend::tTime cSQLiteBackend::readTimestampLocked(eStatement iStatement, const char* iPath)
{
    int64_t fileId;
    if (!findPathLocked(iPath, fileId))
        THROW(xFileNotFound(iPath));
    cStatementUse query(fStatements[iStatement]);
    query->bind(1, iPath);
    if (!query->executeStep())
        THROW(xIOBackendError("Unable to get created time"));
    tTime time;
    if (!UtcTimeText::parse(query->getColumn(0).getString(), time))
        THROW(xIOBackendError("Timestamp parse error"));
    return time;
}

iIOBackend::tTime cSQLiteBackend::getCreatedTime(const char* iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::getCreatedTime");
    std::lock_guard<std::mutex> lock(fMutex);
    return readTimestampLocked(eStatement_createdTime, iPath);
}

iIOBackend::tTime cSQLiteBackend::getModifiedTime(const char* iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::getModifiedTime");
    std::lock_guard<std::mutex> lock(fMutex);
    return readTimestampLocked(eStatement_modifiedTime, iPath);
}

uint32_t cSQLiteBackend::getCapabilities() { return kCapability_Read | kCapability_Write; }

void cSQLiteBackend::flush() {}

std::unique_ptr<iIOStream> cSQLiteBackend::streamFromPath(const char* iPath)
{
    return std::make_unique<cSQLiteStream>(*this, iPath);
}

std::unique_ptr<iIOStream> cSQLiteBackend::streamFromFile(const char* iFileName)
{
    return std::make_unique<cSQLiteStream>(*this, fileToPath(iFileName).c_str());
}

cSQLiteBackend::cSQLiteStream::cSQLiteStream(cSQLiteBackend& iBackend, const char* iPath)
    : fBackend(iBackend), fPath(iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::cSQLiteStream::cSQLiteStream");
    std::lock_guard<std::mutex> lock(fBackend.fMutex);
    if (!fBackend.findPathLocked(iPath, fFileId))
        THROW(xFileNotFound(iPath));
}

bool cSQLiteBackend::cSQLiteStream::fetchChunkAtPosition()
{
    std::lock_guard<std::mutex> lock(fBackend.fMutex);
    return fBackend.naming(fPath.c_str(), [&] { return fetchChunkLocked(); });
}

bool cSQLiteBackend::cSQLiteStream::fetchChunkLocked()
{
    cStatementUse query(fBackend.fStatements[eStatement_chunkAtPosition]);
    query->bind(1, fFileId);
    query->bind(2, static_cast<int64_t>(fPosition));
    if (!query->executeStep())
        THROW(xIOBackendError("Get chunk for position statement failed"));
    const SQLite::Column chunk = query->getColumn(0);
    const uint8_t* bytes = static_cast<const uint8_t*>(chunk.getBlob());
    fChunk.assign(bytes, bytes + chunk.getBytes());
    fChunkStart = query->getColumn(1).getInt64();  // NULL, for an item without chunks, reads as 0
    // Asked after the fetch: chunks found while the id lived belong to the version the stream
    // began on (ids are never given again); once it is gone the rest of that version is too.
    cStatementUse alive(fBackend.fStatements[eStatement_idExists]);
    alive->bind(1, fFileId);
    if (!alive->executeStep())
    {
        fChunkStart = -1;
        fChunk.clear();
        THROW(xReadError(fPath + ": the item was rewritten or removed while a stream read it"));
    }
    return fPosition < static_cast<uint64_t>(fChunkStart) + fChunk.size();
}

uint64_t cSQLiteBackend::cSQLiteStream::read(uint64_t iCount, std::vector<uint8_t>& ioBytes)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::cSQLiteStream::read");
    uint64_t total = 0;
    while (iCount > 0)
    {
        const bool inChunk = fChunkStart >= 0 && fPosition >= static_cast<uint64_t>(fChunkStart) &&
                             fPosition < static_cast<uint64_t>(fChunkStart) + fChunk.size();
        if (!inChunk && !fetchChunkAtPosition())
            break;
        const uint64_t offset = fPosition - static_cast<uint64_t>(fChunkStart);
        const uint64_t n = std::min<uint64_t>(fChunk.size() - offset, iCount);
        if (offset + n > fChunk.size())
            THROW(xIOBackendError(boost::str(boost::format("End iterator %1% exceeds chunk buffer size %2%") %
                                             (offset + n) % fChunk.size())));
        ioBytes.insert(ioBytes.end(), fChunk.begin() + offset, fChunk.begin() + offset + n);
        fPosition += n;
        total += n;
        iCount -= n;
    }
    return total;
}
