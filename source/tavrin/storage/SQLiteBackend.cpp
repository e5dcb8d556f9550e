#include "SQLiteBackend.h"

#include "IOBackendPaths.h"
#include "SQLDatabaseUtils.h"
#include "UtcTimeText.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/os/DiskSpace.h"
#include "platform/os/FileSystem.h"
#include "platform/os/SystemError.h"

#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>
#include <boost/format.hpp>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <type_traits>

// One bind takes at most INT_MAX bytes of blob.
static_assert(cSQLiteBackend::kChunkSize <= static_cast<uint64_t>(INT_MAX), "chunk exceeds one blob bind");

namespace
{
    const char* const kStatementTexts[] = {
        "SELECT id FROM files WHERE filePath = ?",
        "SELECT id FROM files WHERE fileName = ?",
        // The id comes from eStatement_nextFileId.
        "INSERT INTO files(id,filePath,fileName,createdTime,modifiedTime) VALUES (?, ?, ?, ?, ?) RETURNING id;",
        "INSERT INTO chunks(fileId,chunkNumber,chunk) VALUES (?, ?, ?);",
        "DELETE FROM files WHERE filePath = ?;",
        "SELECT chunk FROM files JOIN chunks ON files.id = chunks.fileId WHERE files.filePath = ? "
        "ORDER BY chunkNumber;",
        "SELECT sum(length(chunk)) FROM files JOIN chunks ON files.id = chunks.fileId WHERE files.filePath = ?",
        "SELECT filePath FROM files WHERE filePath LIKE printf('%%.%s', ?);",
        "SELECT filePath FROM files ORDER BY filePath LIMIT ?;",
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
        // A file id is never given twice, not even the highest one after its item went (as SQLite
        // would): a stream bound to an id then never reads another version's chunks. Once the item
        // with the highest id given goes, that id is kept in the row (2, id) of `meta`, beside the
        // schema steps of metaVersion 1.
        "SELECT max(ifnull((SELECT max(id) FROM files),0),"
        "ifnull((SELECT max(version) FROM meta WHERE metaVersion = 2),0))+1;",
        "SELECT filePath FROM files WHERE filePath > ? ORDER BY filePath LIMIT ?;",
        "PRAGMA data_version;",
        "PRAGMA page_count;",
        "BEGIN;",
        "COMMIT;",
        "ROLLBACK;",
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
        try
        {
            explainLocked(fDatabaseFile, e);
        }
        catch (const SQLite::Exception& explained)
        {
            THROW(SQLite::Exception(std::string(explained.what()) + " | item: " + iItem, explained.getErrorCode()));
        }
        THROW(SQLite::Exception(std::string(e.what()) + " | chunk store: " + fDatabaseFile + " | item: " + iItem,
                                e.getErrorCode()));
    }
}

void cSQLiteBackend::explainLocked(const std::string& iDatabaseFile, const SQLite::Exception& iError)
{
    // SQLite answers a file system without locks as a held database (ENOLCK) or a failed lock
    // (EOPNOTSUPP); a lock test beside the store tells which it is.
    const bool busy = (iError.getErrorCode() & 0xff) == SQLITE_BUSY;
    if (busy || iError.getExtendedErrorCode() == SQLITE_IOERR_LOCK)
        if (const int refused = QVR::testLocksIn(std::filesystem::path(iDatabaseFile).parent_path());
            QVR::OS::refusesLocks(refused))
            THROW(SQLite::Exception("the file system of the chunk store " + iDatabaseFile + " takes no locks (" +
                                        QVR::OS::errorText(refused) + "), which SQLite needs to use it; nothing holds it",
                                    iError.getErrorCode()));
    if (!busy || !cStoreRoomFile::isHeldAloneElsewhere(iDatabaseFile + "-room"))
        return;
    THROW(SQLite::Exception("database is locked: the chunk store " + iDatabaseFile +
                                " is held by another connection alone, which opened it when the disk was full, "
                                "until that one finds room on the disk again (" + iError.what() + ")",
                            iError.getErrorCode()));
}

const std::string& cSQLiteBackend::loadExtensionsFor(const std::string& iDatabaseFile)
{
    loadSQLiteExtensions();
    return iDatabaseFile;
}

namespace
{
    // What a full disk makes of an open or a write: no room for the log or its shared index.
    bool isDiskFailure(const SQLite::Exception& iError)
    {
        const int code = iError.getErrorCode() & 0xff;
        return code == SQLITE_FULL || code == SQLITE_IOERR;
    }

    std::string folderOf(const std::string& iFile)
    {
        // A bare file name is in the working folder.
        const std::string folder = std::filesystem::path(iFile).parent_path().string();
        return folder.empty() ? "." : folder;
    }
}

SQLite::Database cSQLiteBackend::openConnectionWith(const std::string& iDatabaseFile, bool iAlone)
{
    SQLite::Database database(iDatabaseFile, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Another process's write lock is waited for, a bounded time, instead of failing at once.
    database.setBusyTimeout(kBusyTimeoutMs);
    // Pages of 4 KiB: each write changes a leaf of each table and index, and larger pages would
    // make a small item's commit write many times its size. SQLite takes the page size only while
    // the file has no content yet (before WAL mode and the schema write the first page), so
    // existing stores keep the pages they were made with (64 KiB for a time).
    database.exec("PRAGMA page_size = 4096");
    database.exec("PRAGMA foreign_keys = ON");
    // Set before the database is first read, this keeps the log's index in this process's memory:
    // the shared index file needs bytes a full disk does not have.
    if (iAlone)
        database.exec("PRAGMA locking_mode = EXCLUSIVE");
    database.exec("PRAGMA journal_mode = WAL");
    // A log that a large write grew is cut back to this when it starts over.
    database.exec("PRAGMA journal_size_limit = " + std::to_string(kLogBytesKept));
    // Where SQLite is built to overwrite freed pages, removing an item would write as many bytes
    // as it frees, and could never make room on a full disk; "fast" clears only what costs no
    // extra writes (freed chunk pages are reused, not cleared).
    database.exec("PRAGMA secure_delete = FAST");
    database.execAndGet("PRAGMA schema_version");
    return database;
}

// A full disk fails the first read, where SQLite makes the log's shared index: the room file is
// given up for it, and when there was none (or it was not enough) the store is opened for this
// connection alone. Another connection's lock that outlasts the wait for it is explained when the
// lock is that of a connection alone.
SQLite::Database cSQLiteBackend::openConnection(const std::string& iDatabaseFile, cStoreRoomFile& ioRoom,
                                                bool& oAlone, bool& oGaveUpRoom)
{
    std::string failure;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        try
        {
            return openConnectionWith(iDatabaseFile, false);
        }
        catch (const SQLite::Exception& e)
        {
            explainLocked(iDatabaseFile, e);
            if (!isDiskFailure(e))
                throw;
            failure = e.what();
        }
        if (attempt > 0 || !ioRoom.giveUp())
            break;
        oGaveUpRoom = true;
        LOG_INFO("cSQLiteBackend: the disk of %s is full (%s); its room file is given up to open it",
                 iDatabaseFile.c_str(), failure.c_str());
    }
    LOG_INFO("cSQLiteBackend: the disk of %s is full (%s); it is opened for this connection alone until the disk has "
             "room again", iDatabaseFile.c_str(), failure.c_str());
    try
    {
        SQLite::Database database = openConnectionWith(iDatabaseFile, true);
        oAlone = true;
        return database;
    }
    catch (const SQLite::Exception& e)
    {
        explainLocked(iDatabaseFile, e);
        if (!isDiskFailure(e))
            throw;
        THROW(SQLite::Exception("database or disk is full: " + std::string(e.what()), SQLITE_FULL));
    }
}

bool cSQLiteBackend::makeRoomFileLocked(bool iTakeBack)
{
    const uint64_t size = fRoom.size();
    if (size >= kRoomFileBytes)
        return true;
    const int64_t available = QVR::OS::availableDiskBytes(folderOf(fDatabaseFile));
    const bool hasRoom = available < 0 || static_cast<uint64_t>(available) >=
                                              kRoomKeptForRemovals + kLogBytesKept + (kRoomFileBytes - size);
    if (!fRoom.isUsable())
        return hasRoom;
    if (!hasRoom && !iTakeBack)
        return false;
    return fRoom.growTo(kRoomFileBytes) && hasRoom;
}

std::unique_lock<std::mutex> cSQLiteBackend::lockStore()
{
    std::unique_lock<std::mutex> lock(fMutex);
    if (fAlone)
        shareAgainWhenRoomLocked();
    return lock;
}

// A connection that entered the log's mode alone keeps its lock for as long as it stays in that
// mode, so it leaves the mode (the log goes into the database) and enters it again as others do,
// with the shared index the room on the disk now allows. Should that fail, it goes on alone.
void cSQLiteBackend::shareAgainWhenRoomLocked()
{
    if (!makeRoomFileLocked(false))
        return;
    try
    {
        if (fDatabase.execAndGet("PRAGMA journal_mode = DELETE").getString() != "delete")
            return;
        fDatabase.exec("PRAGMA locking_mode = NORMAL");
        const std::string mode = fDatabase.execAndGet("PRAGMA journal_mode = WAL").getString();
        if (mode != "wal")
            THROW(SQLite::Exception("the log's mode came back as " + mode, SQLITE_ERROR));
        fAlone = false;
        fRoom.releaseAlone();
        LOG_INFO("cSQLiteBackend: the disk of %s has room again; the store is shared again", fDatabaseFile.c_str());
    }
    catch (const SQLite::Exception& e)
    {
        LOG_ERROR("cSQLiteBackend: %s stays held by this connection alone: %s", fDatabaseFile.c_str(), e.what());
        try
        {
            fDatabase.exec("PRAGMA locking_mode = EXCLUSIVE");
            fDatabase.execAndGet("PRAGMA journal_mode = WAL");
        }
        catch (const SQLite::Exception& again)
        {
            LOG_ERROR("cSQLiteBackend: %s keeps its log in the database's folder: %s", fDatabaseFile.c_str(),
                      again.what());
        }
    }
}

// SQLite's own messages do not name the file, so the log line does; the failure passes on as it is.
cSQLiteBackend::cSQLiteBackend(const std::string& iDatabaseFile) try
    : fDatabaseFile(iDatabaseFile),
      fRoom(iDatabaseFile + "-room"),
      fDatabase(openConnection(loadExtensionsFor(iDatabaseFile), fRoom, fAlone, fGaveUpRoomToOpen))
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::cSQLiteBackend");
    bringSchemaUpToDate();
    fPageSize = static_cast<uint64_t>(fDatabase.execAndGet("PRAGMA page_size").getInt64());
    // The log is copied into the database file once it holds kLogBytesBeforeCopy, so a disk that
    // fills holds the items in the database, where a removal frees their pages for reuse.
    fDatabase.exec("PRAGMA wal_autocheckpoint = " + std::to_string(std::max<uint64_t>(1, kLogBytesBeforeCopy / fPageSize)));
    fStatements.reserve(eStatement_count);
    for (const char* text : kStatementTexts)
        fStatements.emplace_back(fDatabase, text);
    if (fAlone)
        fRoom.holdAlone();
    // What opening took of the room file given up for it is for good (the shared index); the rest
    // is taken back at once.
    makeRoomFileLocked(fGaveUpRoomToOpen);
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

// The snapshot of the read transaction is the one the data version is read in, so what the
// cache answers afterwards holds for every statement of the work.
// Its statements are prepared once, as reads are the store's most frequent calls.
class cSQLiteBackend::cReadTransaction
{
public:
    explicit cReadTransaction(cSQLiteBackend& iBackend) : fBackend(iBackend)
    {
        cStatementUse begin(fBackend.fStatements[eStatement_begin]);
        begin->exec();
    }
    ~cReadTransaction()
    {
        if (!fOpen)
            return;
        SQLite::Statement& rollback = fBackend.fStatements[eStatement_rollback];
        rollback.tryReset();
        rollback.tryExecuteStep();
        rollback.tryReset();
    }
    cReadTransaction(const cReadTransaction&) = delete;
    cReadTransaction& operator=(const cReadTransaction&) = delete;

    void commit()
    {
        cStatementUse commit(fBackend.fStatements[eStatement_commit]);
        commit->exec();
        fOpen = false;
    }

private:
    cSQLiteBackend& fBackend;
    bool fOpen = true;
};

template <typename tWork>
auto cSQLiteBackend::readingLocked(tWork&& iWork) -> decltype(iWork())
{
    cReadTransaction transaction(*this);
    forgetWhatOthersChangedLocked();
    if constexpr (std::is_void_v<decltype(iWork())>)
    {
        iWork();
        transaction.commit();
    }
    else
    {
        auto result = iWork();
        transaction.commit();
        return result;
    }
}

// SQLite's data version changes with every commit through another connection, never with this
// one's own, so an unchanged version means the cache still describes the file.
bool cSQLiteBackend::forgetWhatOthersChangedLocked()
{
    cStatementUse query(fStatements[eStatement_dataVersion]);
    if (!query->executeStep())
        THROW(xIOBackendError("Data version statement failed"));
    const int64_t version = query->getColumn(0).getInt64();
    if (version == fDataVersion)
        return false;
    fPathCache.clear();
    fDataVersion = version;
    return true;
}

bool cSQLiteBackend::findPathLocked(const std::string& iPath, int64_t& oFileId)
{
    if (const cPathInfoCache::tPathInfo* cached = fPathCache.find(iPath))
    {
        oFileId = cached->fFileId;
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
        const std::unique_lock<std::mutex> lock = lockStore();
        return readingLocked([&] {
            int64_t fileId;
            return findPathLocked(iPath, fileId);
        });
    });
}

bool cSQLiteBackend::fileExists(const char* iFileName)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::fileExists");
    return naming(iFileName, [&] {
        const std::unique_lock<std::mutex> lock = lockStore();
        cStatementUse query(fStatements[eStatement_idOfName]);
        query->bind(1, iFileName);
        return query->executeStep();
    });
}

std::string cSQLiteBackend::fileToPath(const char* iFileName)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::fileToPath");
    const std::unique_lock<std::mutex> lock = lockStore();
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

int64_t cSQLiteBackend::nextFileIdLocked()
{
    cStatementUse query(fStatements[eStatement_nextFileId]);
    if (!query->executeStep())
        THROW(xIOBackendError("Next file id statement failed"));
    return query->getColumn(0).getInt64();
}

uint64_t cSQLiteBackend::pageCountLocked()
{
    cStatementUse query(fStatements[eStatement_pageCount]);
    if (!query->executeStep())
        THROW(xIOBackendError("Page count statement failed"));
    return static_cast<uint64_t>(query->getColumn(0).getInt64());
}

SQLiteStoreRoom::tFigures cSQLiteBackend::roomFiguresLocked(bool iLogStartsOver)
{
    SQLiteStoreRoom::tFigures figures;
    figures.fAvailable = QVR::OS::availableDiskBytes(folderOf(fDatabaseFile));
    figures.fPageSize = fPageSize;
    QVR::OS::tFileStatus status;
    figures.fDatabaseBytes = QVR::OS::getStatus(fDatabaseFile, status) == 0 ? status.fSize : 0;
    figures.fLogBytes = QVR::OS::getStatus(fDatabaseFile + "-wal", status) == 0 ? status.fSize : 0;
    figures.fLogIndexBytes = QVR::OS::getStatus(fDatabaseFile + "-shm", status) == 0 ? status.fSize : 0;
    figures.fLogStartsOver = iLogStartsOver;
    return figures;
}

bool cSQLiteBackend::copyLogIntoDatabaseLocked(int iMode)
{
    int logFrames = 0, copiedFrames = 0;
    const int result = sqlite3_wal_checkpoint_v2(fDatabase.getHandle(), nullptr, iMode, &logFrames, &copiedFrames);
    return result == SQLITE_OK && logFrames == copiedFrames;
}

// SQLite cuts the log back to its size limit only in the first write after the log starts over,
// which may never come; a write that changes nothing (the page of the first meta row) is that
// write. The log keeps kLogBytesKept, which removals on a full disk use again, and the writes'
// own growth stays what they count on.
void cSQLiteBackend::keepLogSmallLocked()
{
    QVR::OS::tFileStatus status;
    if (QVR::OS::getStatus(fDatabaseFile + "-wal", status) != 0 || status.fSize <= 2 * kLogBytesKept)
        return;
    sqlite3_busy_timeout(fDatabase.getHandle(), 0);
    if (copyLogIntoDatabaseLocked(SQLITE_CHECKPOINT_PASSIVE))
    {
        try
        {
            SQLite::Transaction transaction(fDatabase, SQLite::TransactionBehavior::IMMEDIATE);
            fDatabase.exec("UPDATE meta SET version = version WHERE metaVersion = 1 AND version = 0");
            transaction.commit();
        }
        catch (const SQLite::Exception& e)
        {
            // Another connection's write or reader: the log is cut at a later write.
            LOG_INFO("cSQLiteBackend: the log of %s stays as it is for now: %s", fDatabaseFile.c_str(), e.what());
        }
    }
    sqlite3_busy_timeout(fDatabase.getHandle(), kBusyTimeoutMs);
}

// A write is refused before it starts when it would take the disk's last free bytes: on a disk
// filled to the end a write-ahead log can no longer be copied into the database, and then even a
// removal, the one way to make room, would find none. The first try counts the log frames as
// going after all the log holds, which suffices while the disk has room; when it has not, the log
// is copied into the database first (which also makes the database's pending growth real) and
// the write's frames go over the old ones, so only what the store really needs counts: room that
// removals made, in the database's free pages and the log, is used again. The database's growth
// is read from its page count after the rows went in, before the commit.
void cSQLiteBackend::storeLocked(const std::string& iPath, const uint8_t* iData, uint64_t iCount, bool iAppend)
{
    const uint64_t frames = SQLiteStoreRoom::logFramesFor(iCount, fPageSize, kChunkSize);
    for (bool nearlyFull = false;; nearlyFull = true)
    {
        bool logStartsOver = false;
        if (nearlyFull)
        {
            logStartsOver = copyLogIntoDatabaseLocked(SQLITE_CHECKPOINT_RESTART);
            forgetWhatOthersChangedLocked();
        }
        SQLiteStoreRoom::tFigures figures = roomFiguresLocked(logStartsOver);
        auto refuse = [&](uint64_t iTaken) {
            THROW(SQLite::Exception(
                boost::str(boost::format("database or disk is full: %1% bytes would leave less than the %2% bytes kept "
                                         "free for removals (%3% bytes free, %4% of them needed)") %
                           iCount % kRoomKeptForRemovals % figures.fAvailable % iTaken),
                SQLITE_FULL));
        };
        uint64_t taken = SQLiteStoreRoom::bytesTaken(figures, frames, pageCountLocked());
        if (!SQLiteStoreRoom::leavesFree(figures, taken, kRoomKeptForRemovals))
        {
            if (!nearlyFull)
                continue;
            refuse(taken);
        }
        {
            SQLite::Transaction transaction(fDatabase, SQLite::TransactionBehavior::IMMEDIATE);
            // Another connection that wrote since the log was copied has its frames first.
            if (forgetWhatOthersChangedLocked() && figures.fLogStartsOver)
                figures.fLogStartsOver = false;
            writeRowsLocked(iPath, iData, iCount, iAppend);
            taken = SQLiteStoreRoom::bytesTaken(figures, frames, pageCountLocked());
            if (!SQLiteStoreRoom::leavesFree(figures, taken, kRoomKeptForRemovals))
            {
                if (!nearlyFull)
                    continue;  // rolled back
                refuse(taken);
            }
            transaction.commit();
        }
        fPathCache.erase(iPath);
        // Near a full disk the log goes into the database at once, so no growth of it waits for
        // room that another program may take meanwhile.
        if (nearlyFull)
            copyLogIntoDatabaseLocked(SQLITE_CHECKPOINT_PASSIVE);
        keepLogSmallLocked();
        return;
    }
}

void cSQLiteBackend::writeRowsLocked(const std::string& iPath, const uint8_t* iData, uint64_t iCount, bool iAppend)
{
    int64_t fileId;
    if (iAppend && findPathLocked(iPath, fileId))
    {
        appendChunksLocked(fileId, iData, iCount);
        const std::string now = nowAsText();
        cStatementUse update(fStatements[eStatement_setModifiedTime]);
        update->bind(1, now);
        update->bind(2, iPath);
        update->exec();
        return;
    }
    // The new id is above every id given, the old item's too, so removing the old row needs no
    // record of it.
    fileId = nextFileIdLocked();
    {
        cStatementUse remove(fStatements[eStatement_deletePath]);
        remove->bind(1, iPath);
        remove->exec();
    }
    {
        const std::string now = nowAsText();
        cStatementUse insert(fStatements[eStatement_insertFile]);
        insert->bind(1, fileId);
        insert->bind(2, iPath);
        insert->bind(3, IOBackendPaths::textAfterLastSlash(iPath));
        insert->bind(4, now);
        insert->bind(5, now);
        if (!insert->executeStep())
            THROW(xWriteError(iPath));
        if (insert->executeStep())
            THROW(xWriteError(iPath));
    }
    appendChunksLocked(fileId, iData, iCount);
}

void cSQLiteBackend::writePath(const char* iPath, const uint8_t* iData, uint64_t iCount)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::writePath");
    return naming(iPath, [&] {
        const std::unique_lock<std::mutex> lock = lockStore();
        storeLocked(iPath, iData, iCount, false);
    });
}

// The existence test and the append share one transaction, so a removal by another thread or
// process cannot slip in between.
void cSQLiteBackend::appendPath(const char* iPath, const uint8_t* iData, uint64_t iCount)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::appendPath");
    return naming(iPath, [&] {
        const std::unique_lock<std::mutex> lock = lockStore();
        storeLocked(iPath, iData, iCount, true);
    });
}

void cSQLiteBackend::removeRowLocked(const std::string& iPath)
{
    int64_t fileId;
    if (!findPathLocked(iPath, fileId))
        return;
    const int64_t highestGiven = nextFileIdLocked() - 1;
    {
        cStatementUse remove(fStatements[eStatement_deletePath]);
        remove->bind(1, iPath);
        remove->exec();
    }
    fPathCache.erase(iPath);
    if (fileId == highestGiven)
    {
        cStatementUse forget(fStatements[eStatement_forgetHighestId]);
        forget->exec();
        cStatementUse keep(fStatements[eStatement_keepHighestId]);
        keep->bind(1, highestGiven);
        keep->exec();
    }
}

void cSQLiteBackend::removeInTransactionLocked(const std::string& iPath)
{
    SQLite::Transaction transaction(fDatabase, SQLite::TransactionBehavior::IMMEDIATE);
    forgetWhatOthersChangedLocked();
    removeRowLocked(iPath);
    transaction.commit();
}

// A removal is how room is made on a full disk, so it must not need room itself: when the disk is
// too full even for its few log pages, the log is copied into the database file and cut to
// nothing, which gives its space back, and the removal is tried once more; then the room file is
// given up for it. Once through, the log that holds the removal is cut again and the room file
// takes back what it gave, so the next full disk finds it too.
void cSQLiteBackend::removePath(const char* iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::removePath");
    const std::unique_lock<std::mutex> lock = lockStore();
    naming(iPath, [&] {
        bool metFullDisk = false;
        for (int attempt = 0;; ++attempt)
        {
            try
            {
                removeInTransactionLocked(iPath);
                break;
            }
            catch (const SQLite::Exception& e)
            {
                if ((e.getErrorCode() & 0xff) != SQLITE_FULL || attempt == 2)
                    throw;
                if (attempt == 1 && !fRoom.giveUp())
                    throw;
                metFullDisk = true;
                LOG_INFO("cSQLiteBackend: the disk of %s is full; %s before %s is removed", fDatabaseFile.c_str(),
                         attempt == 0 ? "its log goes into the database" : "its room file is given up", iPath);
                fDatabase.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            }
        }
        if (metFullDisk)
            copyLogIntoDatabaseLocked(SQLITE_CHECKPOINT_TRUNCATE);
        makeRoomFileLocked(metFullDisk);
    });
}

// The removal of the item at the new path and the rename commit together or not at all.
void cSQLiteBackend::movePath(const char* iOldPath, const char* iNewPath)
{
    const std::string oldPath(iOldPath), newPath(iNewPath);
    if (oldPath == newPath)
        return;
    const std::unique_lock<std::mutex> lock = lockStore();
    naming(iOldPath, [&] { moveLocked(oldPath, newPath); });
}

void cSQLiteBackend::moveLocked(const std::string& oldPath, const std::string& newPath)
{
    SQLite::Transaction transaction(fDatabase, SQLite::TransactionBehavior::IMMEDIATE);
    forgetWhatOthersChangedLocked();
    int64_t fileId;
    if (!findPathLocked(oldPath, fileId))
        THROW(xFileNotFound(oldPath));
    removeRowLocked(newPath);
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
    // spares the regrowth of a large item's bytes; into a vector that already holds items, it
    // grows by at least half as a vector does, or reading many items one after the other into it
    // would copy all it holds each time.
    const size_t needed = ioBytes.size() + getPathSizeLocked(iPath);
    if (needed > ioBytes.capacity())
        ioBytes.reserve(std::max(needed, ioBytes.capacity() + ioBytes.capacity() / 2));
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
        const std::unique_lock<std::mutex> lock = lockStore();
        readingLocked([&] { readPathLocked(iPath, ioBytes); });
    });
}

void cSQLiteBackend::readFile(const char* iFileName, std::vector<uint8_t>& ioBytes)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::readFile");
    return naming(iFileName, [&] {
        const std::unique_lock<std::mutex> lock = lockStore();
        readingLocked([&] {
            std::string path;
            if (!findPathOfNameLocked(iFileName, path))
                THROW(xFileNotFound(iFileName));
            readPathLocked(path, ioBytes);
        });
    });
}

uint64_t cSQLiteBackend::getPathSizeLocked(const std::string& iPath)
{
    if (const cPathInfoCache::tPathInfo* cached = fPathCache.find(iPath))
        return cached->fSize;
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
    fPathCache.put(iPath, cPathInfoCache::tPathInfo{size, fileId});
    return size;
}

uint64_t cSQLiteBackend::getPathSize(const char* iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::getPathSize");
    return naming(iPath, [&] {
        const std::unique_lock<std::mutex> lock = lockStore();
        return readingLocked([&] { return getPathSizeLocked(iPath); });
    });
}

uint64_t cSQLiteBackend::getFileSize(const char* iFileName)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::getFileSize");
    return naming(iFileName, [&] {
        const std::unique_lock<std::mutex> lock = lockStore();
        return readingLocked([&] {
            std::string path;
            if (!findPathOfNameLocked(iFileName, path))
                THROW(xFileNotFound(iFileName));
            return getPathSizeLocked(path);
        });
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
    const std::unique_lock<std::mutex> lock = lockStore();
    listLocked(eStatement_namesLike, ioNames, iExtension);
}

void cSQLiteBackend::listPaths(std::vector<std::string>& ioPaths, const char* iExtension)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::listPaths");
    const std::unique_lock<std::mutex> lock = lockStore();
    listLocked(eStatement_pathsLike, ioPaths, iExtension);
}

// Each step goes on after the last path of the one before (in the order of the paths' index), so
// the walk holds one step's paths at a time, however many the store has.
void cSQLiteBackend::forEachPath(tPathCallback iCallback)
{
    std::vector<std::string> paths;
    for (;;)
    {
        const bool first = paths.empty();
        const std::string after = first ? std::string() : paths.back();
        paths.clear();
        {
            const std::unique_lock<std::mutex> lock = lockStore();
            cStatementUse query(fStatements[first ? eStatement_firstPaths : eStatement_pathsAfter]);
            if (!first)
                query->bind(1, after);
            query->bind(first ? 1 : 2, kPathsPerWalkStep);
            while (query->executeStep())
                paths.push_back(query->getColumn(0).getString());
        }
        for (const std::string& path : paths)
            iCallback(path.c_str());
        if (paths.size() < static_cast<size_t>(kPathsPerWalkStep))
            return;
    }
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
    const std::unique_lock<std::mutex> lock = lockStore();
    return readingLocked([&] { return readTimestampLocked(eStatement_createdTime, iPath); });
}

iIOBackend::tTime cSQLiteBackend::getModifiedTime(const char* iPath)
{
    TRACE_SCOPE_DEBUG("cSQLiteBackend::getModifiedTime");
    const std::unique_lock<std::mutex> lock = lockStore();
    return readingLocked([&] { return readTimestampLocked(eStatement_modifiedTime, iPath); });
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
    const std::unique_lock<std::mutex> lock = fBackend.lockStore();
    if (!fBackend.readingLocked([&] { return fBackend.findPathLocked(iPath, fFileId); }))
        THROW(xFileNotFound(iPath));
}

bool cSQLiteBackend::cSQLiteStream::fetchChunkAtPosition()
{
    const std::unique_lock<std::mutex> lock = fBackend.lockStore();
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
