// Pending events in one SQLite table; the rowid order is the tracking order.

#include "EventStore.h"

#include "platform/common/Exceptions.h"
#include "platform/common/TraceScope.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <filesystem>
#include <stdexcept>

namespace QVR::Tracking
{
    namespace
    {
        // Opens or creates the database and its table. One try block covers the folder, the file
        // and the table, so a failure in any of them comes out as a runtime_error that names the
        // path.
        SQLite::Database openDatabase(const std::string& iPath)
        {
            try
            {
                // An in-memory database and a "file:" URI are not plain paths, so no folder is
                // derived from them.
                if (iPath != ":memory:" && iPath.rfind("file:", 0) != 0)
                {
                    const std::filesystem::path folder = std::filesystem::path(iPath).parent_path();
                    // A bare file name such as "events.db" has an empty parent path, and then
                    // there is no folder to create.
                    if (!folder.empty())
                        std::filesystem::create_directories(folder);
                }
                SQLite::Database database(iPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                // When another connection holds the lock, SQLite keeps trying for up to 5000 ms
                // before a statement fails as busy.
                database.setBusyTimeout(5000);
                // AUTOINCREMENT never hands out the id of a deleted row again, so ordering by id
                // stays insertion order and a late delete cannot hit a newer event.
                database.exec("CREATE TABLE IF NOT EXISTS events ("
                              "id INTEGER PRIMARY KEY AUTOINCREMENT, payload TEXT NOT NULL)");
                return database;
            }
            catch (const std::exception& e)
            {
                const std::string text = "analytics event store " + iPath + " could not be opened: " + e.what();
                THROW(std::runtime_error(text));
            }
        }
    }

    cEventStore::cEventStore(const std::string& iPath) : fPath(iPath), fDatabase(openDatabase(iPath)) {}

    void cEventStore::add(const std::string& iPayload)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        SQLite::Statement insert(fDatabase, "INSERT INTO events (payload) VALUES (?)");
        insert.bind(1, iPayload);
        insert.exec();
    }

    std::vector<tStoredEvent> cEventStore::oldest(size_t iMaxCount, size_t iMaxBytes) const
    {
        std::lock_guard<std::mutex> lock(fMutex);
        std::vector<tStoredEvent> events;
        if (iMaxCount == 0)
            return events;
        SQLite::Statement select(fDatabase, "SELECT id, payload FROM events ORDER BY id LIMIT ?");
        select.bind(1, static_cast<int64_t>(iMaxCount));
        size_t bytes = 0;
        while (select.executeStep())
        {
            tStoredEvent event;
            event.fId = select.getColumn(0).getInt64();
            event.fPayload = select.getColumn(1).getString();
            // The extra byte counts the separator. With payloads of 400, 500 and 200 bytes and a
            // limit of 1000, the sums are 401, 902 and 1103, so two events are returned.
            bytes += event.fPayload.size() + 1;
            if (bytes > iMaxBytes && !events.empty())
                break;
            events.push_back(std::move(event));
            // Reached over the limit only when the first event alone is too big: it is returned by
            // itself, so an oversized event cannot block the queue.
            if (bytes > iMaxBytes)
                break;
        }
        return events;
    }

    void cEventStore::remove(const std::vector<tStoredEvent>& iEvents)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // If a delete throws before commit(), the transaction rolls back as it is destroyed and
        // every event stays stored.
        SQLite::Transaction transaction(fDatabase);
        SQLite::Statement erase(fDatabase, "DELETE FROM events WHERE id = ?");
        for (const tStoredEvent& event : iEvents)
        {
            erase.bind(1, event.fId);
            erase.exec();
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            erase.reset();
        }
        transaction.commit();
    }

    size_t cEventStore::count() const
    {
        std::lock_guard<std::mutex> lock(fMutex);
        SQLite::Statement select(fDatabase, "SELECT COUNT(*) FROM events");
        // COUNT(*) yields exactly one row even for an empty table, so the result of the step needs
        // no check.
        select.executeStep();
        return static_cast<size_t>(select.getColumn(0).getInt64());
    }
}
