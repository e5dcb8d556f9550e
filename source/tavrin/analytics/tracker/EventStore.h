#pragma once
// The events waiting to be sent, oldest first, in an SQLite database (":memory:" keeps them in
// memory only). Safe to use from the tracking thread and the sending thread at once.

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace QVR::Tracking
{
    struct tStoredEvent
    {
        int64_t fId = 0;
        std::string fPayload;  // one event as JSON text
    };

    class cEventStore
    {
    public:
        // Creates the database and its folder when missing. Throws naming the path when it cannot.
        explicit cEventStore(const std::string& iPath);
        cEventStore(const cEventStore&) = delete;
        cEventStore& operator=(const cEventStore&) = delete;

        void add(const std::string& iPayload);
        // The oldest events, at most iMaxCount of them, whose payloads plus one separator byte each
        // fit in iMaxBytes; the oldest one alone when even it does not fit.
        std::vector<tStoredEvent> oldest(size_t iMaxCount, size_t iMaxBytes) const;
        void remove(const std::vector<tStoredEvent>& iEvents);
        size_t count() const;
        const std::string& path() const { return fPath; }

    private:
        std::string fPath;
        mutable std::mutex fMutex;
        SQLite::Database fDatabase;
    };
}
