/*
 * Keeps a deadline for each registered connection and shuts the sockets that overrun it. A
 * connection is registered by admit, gets new deadlines through arm and is removed by leave, while
 * one thread in watch sleeps until the earliest deadline. They share fEntries under fMutex. A shut
 * entry stays in the map, skipped by admit and watch, until leave erases it.
 */
#include "ConnectionWatch.h"

namespace QVR::ProductServer
{
    // fThread is the last member declared, so the mutex, the map and the flag exist before watch
    // starts to use them.
    cConnectionWatch::cConnectionWatch(std::chrono::milliseconds iTimeOut, size_t iMaxConnections)
        : fTimeOut(iTimeOut), fMaxConnections(iMaxConnections), fThread([this] { watch(); })
    {
    }

    cConnectionWatch::~cConnectionWatch()
    {
        {
            // Set under the mutex, so the change cannot fall between the thread's check of
            // fStopping and its wait, where the wake-up would be lost.
            std::lock_guard<std::mutex> hold(fMutex);
            fStopping = true;
        }
        fWake.notify_all();
        fThread.join();
    }

    void cConnectionWatch::shut(tEntry& ioEntry)
    {
        // Ends the connection's blocking read or write; its own thread then closes the socket.
        boost::system::error_code ignored;
        ioEntry.fSocket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        ioEntry.fShut = true;
    }

    std::optional<uint64_t> cConnectionWatch::admit(boost::asio::ip::tcp::socket& iSocket)
    {
        std::lock_guard<std::mutex> hold(fMutex);
        size_t open = 0;
        tEntry* longestIdle = nullptr;
        for (auto& [id, entry] : fEntries)
        {
            if (entry.fShut)
                continue;
            ++open;
            // Deadlines are all set with the same time-out, so the earliest one belongs to the
            // connection that has waited longest.
            if (entry.fWaitingForRequest && (!longestIdle || entry.fDeadline < longestIdle->fDeadline))
                longestIdle = &entry;
        }
        if (open >= fMaxConnections)
        {
            if (!longestIdle)
                return std::nullopt;
            shut(*longestIdle);
        }
        const uint64_t id = fNextId++;
        fEntries[id] = {&iSocket, tClock::now() + fTimeOut, true, false};
        fWake.notify_all();
        return id;
    }

    void cConnectionWatch::arm(uint64_t iId, bool iWaitingForRequest)
    {
        std::lock_guard<std::mutex> hold(fMutex);
        const auto found = fEntries.find(iId);
        if (found == fEntries.end())
            return;
        found->second.fDeadline = tClock::now() + fTimeOut;
        found->second.fWaitingForRequest = iWaitingForRequest;
    }

    void cConnectionWatch::leave(uint64_t iId)
    {
        std::lock_guard<std::mutex> hold(fMutex);
        fEntries.erase(iId);
    }

    size_t cConnectionWatch::openCount() const
    {
        std::lock_guard<std::mutex> hold(fMutex);
        return fEntries.size();
    }

    void cConnectionWatch::watch()
    {
        std::unique_lock<std::mutex> hold(fMutex);
        while (!fStopping)
        {
            // The longest sleep, used when no entry has an earlier deadline.
            tClock::time_point next = tClock::now() + fTimeOut;
            const tClock::time_point now = tClock::now();
            for (auto& [id, entry] : fEntries)
            {
                if (entry.fShut)
                    continue;
                if (entry.fDeadline <= now)
                    shut(entry);
                else
                    next = std::min(next, entry.fDeadline);
            }
            // Deadlines only move later, and a new connection's is a whole time-out away.
            fWake.wait_until(hold, next);
        }
    }
}
