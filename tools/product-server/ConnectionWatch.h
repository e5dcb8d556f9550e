#pragma once
// The time limits of the server's connections, kept by one thread for all of them: a connection
// that waits longer than the time-out for a request (its body included), or for a client that
// stopped reading, is shut, and when the open connections reach their bound, the one that has
// waited longest for a request makes room for a new one. So idle clients cannot hold a thread each
// for ever.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace QVR::ProductServer
{
    class cConnectionWatch
    {
    public:
        using tClock = std::chrono::steady_clock;

        cConnectionWatch(std::chrono::milliseconds iTimeOut, size_t iMaxConnections);
        ~cConnectionWatch();
        cConnectionWatch(const cConnectionWatch&) = delete;
        cConnectionWatch& operator=(const cConnectionWatch&) = delete;

        // Registers a connection (the socket must stay open until leave); nothing when the bound is
        // reached and every open connection is busy answering.
        std::optional<uint64_t> admit(boost::asio::ip::tcp::socket& iSocket);
        // The connection now waits for the client: for (the rest of) a request, or, while sending,
        // for the client to take the next part. Only a connection waiting for a request is reclaimed.
        void waitForRequest(uint64_t iId) { arm(iId, true); }
        void waitForClient(uint64_t iId) { arm(iId, false); }
        // The connection reads (and drops) the rest of a refused body: one time-out for all of it, not
        // one per read, and it makes room as an idle one does, so a body trickled byte by byte
        // holds no connection for long.
        void waitForUpload(uint64_t iId) { arm(iId, true); }
        void leave(uint64_t iId);

        size_t openCount() const;

    private:
        struct tEntry
        {
            boost::asio::ip::tcp::socket* fSocket = nullptr;
            tClock::time_point fDeadline;
            bool fWaitingForRequest = true;
            bool fShut = false;
        };
        void arm(uint64_t iId, bool iWaitingForRequest);
        void watch();
        static void shut(tEntry& ioEntry);

        const std::chrono::milliseconds fTimeOut;
        const size_t fMaxConnections;
        mutable std::mutex fMutex;
        std::condition_variable fWake;
        std::map<uint64_t, tEntry> fEntries;
        uint64_t fNextId = 1;
        bool fStopping = false;
        std::thread fThread;
    };
}
