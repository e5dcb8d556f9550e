#pragma once
// An IO backend that keeps every item of a domain in one SQLite database file: one `files` row per
// item, its bytes in `chunks` rows of at most 1 MiB in chunk-number order. Every operation commits
// before it returns, so what a call stored survives a killed process. SQLite's failures pass on as
// its own exception, with the store and the item named after SQLite's text. Writes leave
// kRoomKeptForRemovals of the disk free, and the store keeps a file of kRoomFileBytes beside
// itself ("<database>-room"), so that opening the store, reading and removing items work on a
// disk that something else filled: the room file is given up for them when nothing else is left,
// and what a removal gave back to the disk is taken back into it at once, so that a removal finds
// room again however often the disk fills. The room file is only ever this user's own regular
// file (StoreRoomFile.h).
// The write-ahead log goes back to kLogBytesKept after a write that made it much larger.
// What it remembers of items (a bounded cache) is checked against SQLite's data version in every
// call, so a commit through another connection, in another process too, counts at the next call.

#include "IOBackend.h"
#include "PathInfoCache.h"
#include "SQLiteStoreRoom.h"
#include "StoreRoomFile.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <mutex>

class cSQLiteBackend : public iIOBackend
{
public:
    class cSQLiteStream;

    static inline constexpr uint64_t kChunkSize = 1048576;

    // Opens or creates the database and brings its schema up to date; fails with SQLite's own
    // error, "Unsupported version <n>" or "Failed to load SQLite extensions". A write lock that
    // another connection holds is waited for up to kBusyTimeoutMs, at opening and in every operation.
    // On a full disk, where the log's shared index cannot be made, the store is opened for this
    // connection alone (the index in memory): it reads, and removes as far as the room file allows;
    // when even that fails the error says "database or disk is full". It is shared again at the
    // first call that finds the room file back; until then another connection's open fails with
    // "database is locked" and the reason.
    explicit cSQLiteBackend(const std::string& iDatabaseFile);
    ~cSQLiteBackend() override;
    cSQLiteBackend(const cSQLiteBackend&) = delete;
    cSQLiteBackend& operator=(const cSQLiteBackend&) = delete;

    using iIOBackend::appendPath;
    using iIOBackend::readFile;
    using iIOBackend::readPath;
    using iIOBackend::writePath;

    bool fileExists(const char* iFileName) override;
    bool pathExists(const char* iPath) override;
    void readFile(const char* iFileName, std::vector<uint8_t>& ioBytes) override;
    void readPath(const char* iPath, std::vector<uint8_t>& ioBytes) override;
    void writePath(const char* iPath, const uint8_t* iData, uint64_t iCount) override;
    void removePath(const char* iPath) override;
    void appendPath(const char* iPath, const uint8_t* iData, uint64_t iCount) override;
    // One transaction: an item already at the new path is replaced, or nothing changes.
    void movePath(const char* iOldPath, const char* iNewPath) override;
    // Walks the paths in order, kPathsPerWalkStep at a time, the callback called without the lock:
    // a path that stays in the store meanwhile is passed once, one added or removed meanwhile may
    // or may not be.
    void forEachPath(tPathCallback iCallback) override;
    // The extension is part of a LIKE pattern: ASCII case is ignored, "%" and "_" are wildcards.
    void listFiles(std::vector<std::string>& ioNames, const char* iExtension) override;
    void listPaths(std::vector<std::string>& ioPaths, const char* iExtension) override;
    uint64_t getPathSize(const char* iPath) override;
    uint64_t getFileSize(const char* iFileName) override;
    std::unique_ptr<iIOStream> streamFromFile(const char* iFileName) override;
    std::unique_ptr<iIOStream> streamFromPath(const char* iPath) override;
    tTime getCreatedTime(const char* iPath) override;
    tTime getModifiedTime(const char* iPath) override;
    uint32_t getCapabilities() override;
    void flush() override;

    // One stored path that carries the file name; xReadError when none does.
    std::string fileToPath(const char* iFileName);

private:
    enum eStatement
    {
        eStatement_idOfPath,
        eStatement_idOfName,
        eStatement_insertFile,
        eStatement_insertChunk,
        eStatement_deletePath,
        eStatement_chunksOfPath,
        eStatement_sizeOfPath,
        eStatement_pathsLike,
        eStatement_firstPaths,
        eStatement_namesLike,
        eStatement_pathOfName,
        eStatement_nextChunkNumber,
        eStatement_chunkAtPosition,
        eStatement_movePath,
        eStatement_createdTime,
        eStatement_modifiedTime,
        eStatement_setModifiedTime,
        eStatement_forgetHighestId,
        eStatement_keepHighestId,
        eStatement_idExists,
        eStatement_nextFileId,
        eStatement_pathsAfter,
        eStatement_dataVersion,
        eStatement_pageCount,
        eStatement_begin,
        eStatement_commit,
        eStatement_rollback,
        eStatement_count
    };

public:
    static inline constexpr size_t kStatementCount = eStatement_count;

private:

    class cStatementUse;
    class cReadTransaction;

    // The last schema step; a store at it needs none.
    static inline constexpr int kSchemaVersion = 2;
    static inline constexpr int kBusyTimeoutMs = 10000;
    // Free disk space that writes leave for removals (their log pages) and the log's copy into the database.
    static inline constexpr uint64_t kRoomKeptForRemovals = 1048576;
    // The log is copied into the database once it holds this much.
    static inline constexpr uint64_t kLogBytesBeforeCopy = 4 * 1048576;
    static inline constexpr int64_t kPathsPerWalkStep = 256;

    // The file given up for opening and removals on a full disk.
    static inline constexpr uint64_t kRoomFileBytes = 1048576;
    // After a write the log is cut back to this when it holds more than twice as much.
    static inline constexpr uint64_t kLogBytesKept = kLogBytesBeforeCopy;

    static const std::string& loadExtensionsFor(const std::string& iDatabaseFile);
    // A connection that has read the database once: shared where the disk allows (oGaveUpRoom
    // when the room file was given up for it), else for this connection alone (oAlone).
    static SQLite::Database openConnection(const std::string& iDatabaseFile, cStoreRoomFile& ioRoom, bool& oAlone,
                                           bool& oGaveUpRoom);
    static SQLite::Database openConnectionWith(const std::string& iDatabaseFile, bool iAlone);
    // SQLite's "database is locked" with the reason when a connection holds the store alone.
    static void explainLocked(const std::string& iDatabaseFile, const SQLite::Exception& iError);
    // Grows the room file back to kRoomFileBytes from room that neither the room kept for
    // removals nor the log's regrowth needs, or, with iTakeBack (what the store just gave back to
    // a full disk), as far as the disk allows. True when the disk has room: the room file is
    // whole, or, left alone, the disk has what it would take.
    bool makeRoomFileLocked(bool iTakeBack);
    // The store's lock, after a store held alone is shared again once its room is back.
    std::unique_lock<std::mutex> lockStore();
    void shareAgainWhenRoomLocked();
    int readSchemaVersion();
    void bringSchemaUpToDate();
    bool migrateToVersion(int iVersion);

    // Runs the work; SQLite's exception leaves it with the store and the item added to its text.
    template <typename tWork>
    auto naming(const char* iItem, tWork&& iWork) -> decltype(iWork());

    // All of these expect fMutex to be held.
    // Runs the work in a read transaction that first forgets what other connections changed.
    template <typename tWork>
    auto readingLocked(tWork&& iWork) -> decltype(iWork());
    // Drops the remembered items when another connection committed since the last look, in the
    // snapshot of the transaction that is open; true when it did.
    bool forgetWhatOthersChangedLocked();
    void removeInTransactionLocked(const std::string& iPath);
    // Deletes the item (none is no error), keeping its id from being given again.
    void removeRowLocked(const std::string& iPath);
    void moveLocked(const std::string& iOldPath, const std::string& iNewPath);
    bool findPathLocked(const std::string& iPath, int64_t& oFileId);
    bool findPathOfNameLocked(const char* iFileName, std::string& oPath);
    // Writes the item anew, or appends to it when asked and it exists, in one transaction; a
    // write that would leave less than kRoomKeptForRemovals of the disk free is refused as a full disk.
    void storeLocked(const std::string& iPath, const uint8_t* iData, uint64_t iCount, bool iAppend);
    void writeRowsLocked(const std::string& iPath, const uint8_t* iData, uint64_t iCount, bool iAppend);
    SQLiteStoreRoom::tFigures roomFiguresLocked(bool iLogStartsOver);
    // Copies the log into the database with the SQLite checkpoint mode; true when all of it went
    // (after SQLITE_CHECKPOINT_RESTART the next write then starts the log over).
    bool copyLogIntoDatabaseLocked(int iMode);
    // Cuts a log larger than twice kLogBytesKept back to kLogBytesKept once all of it is in the
    // database, without waiting for other connections (it is left for a later write then).
    void keepLogSmallLocked();
    int64_t nextFileIdLocked();
    uint64_t pageCountLocked();
    void appendChunksLocked(int64_t iFileId, const uint8_t* iData, uint64_t iCount);
    void readPathLocked(const std::string& iPath, std::vector<uint8_t>& ioBytes);
    uint64_t getPathSizeLocked(const std::string& iPath);
    tTime readTimestampLocked(eStatement iStatement, const char* iPath);
    void listLocked(eStatement iStatement, std::vector<std::string>& ioTexts, const char* iExtension);

    std::mutex fMutex;
    std::string fDatabaseFile;
    cStoreRoomFile fRoom;
    // Held by this connection alone (a full disk left no room for the log's shared index).
    bool fAlone = false;
    bool fGaveUpRoomToOpen = false;
    SQLite::Database fDatabase;
    std::vector<SQLite::Statement> fStatements;
    cPathInfoCache fPathCache;
    // SQLite's data version when the cache was last checked against it.
    int64_t fDataVersion = -1;
    uint64_t fPageSize = 0;
};

// Reads one item a chunk at a time; bound to the file id found when it was made, so it reads the
// version it began on (and what is appended to it) or, once that version is rewritten or removed,
// fails with xReadError instead of reading on into another. The store must outlive it.
class cSQLiteBackend::cSQLiteStream : public iIOStream
{
public:
    cSQLiteStream(cSQLiteBackend& iBackend, const char* iPath);

    void seek(uint64_t iPosition) override { fPosition = iPosition; }
    uint64_t getPosition() override { return fPosition; }
    uint64_t read(uint64_t iCount, std::vector<uint8_t>& ioBytes) override;

private:
    // False at the end of the item.
    bool fetchChunkAtPosition();
    bool fetchChunkLocked();

    int64_t fFileId = 0;
    uint64_t fPosition = 0;
    cSQLiteBackend& fBackend;
    std::string fPath;
    std::vector<uint8_t> fChunk;
    int64_t fChunkStart = -1;
};
