#pragma once
// Accepts TCP connections on 127.0.0.1 for the test servers and serves each on a thread of its own.
// stop() (and the destructor) ends accepting, shuts every open connection down and joins their threads.

#include <boost/asio.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace QVR::Test
{
    class cLoopbackListener
    {
    public:
        typedef std::function<void(boost::asio::ip::tcp::socket&)> tServe;

        // Port 0 takes any free port.
        cLoopbackListener(uint16_t iPort, tServe iServe);
        ~cLoopbackListener() { stop(); }
        // What the destructor does; owners call it first while their serve functions still use them.
        void stop();
        cLoopbackListener(const cLoopbackListener&) = delete;
        cLoopbackListener& operator=(const cLoopbackListener&) = delete;

        uint16_t port() const { return fAcceptor.local_endpoint().port(); }
        // True once the destructor has begun: long-running serve loops end on it.
        bool isStopping() const { return fStopping.load(); }

    private:
        void accept();

        tServe fServe;
        boost::asio::io_context fIo;
        boost::asio::ip::tcp::acceptor fAcceptor{fIo};
        std::thread fAcceptThread;
        std::atomic<bool> fStopping{false};
        std::mutex fMutex;
        std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> fSockets;
        std::vector<std::thread> fConnections;
    };
}
