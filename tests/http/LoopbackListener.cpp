#include "LoopbackListener.h"

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace QVR::Test
{
    cLoopbackListener::cLoopbackListener(uint16_t iPort, tServe iServe) : fServe(std::move(iServe))
    {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), iPort);
        fAcceptor.open(endpoint.protocol());
        fAcceptor.set_option(tcp::acceptor::reuse_address(true));
        fAcceptor.bind(endpoint);
        fAcceptor.listen();
        accept();
        fAcceptThread = std::thread([this] { fIo.run(); });
    }

    void cLoopbackListener::stop()
    {
        if (fStopping.exchange(true))
            return;
        asio::post(fIo, [this] {
            boost::system::error_code ignored;
            fAcceptor.close(ignored);
        });
        fIo.stop();
        fAcceptThread.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard<std::mutex> lock(fMutex);
            for (const auto& socket : fSockets)
            {
                boost::system::error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
            }
            connections.swap(fConnections);
        }
        for (std::thread& connection : connections)
            connection.join();
    }

    void cLoopbackListener::accept()
    {
        auto socket = std::make_shared<tcp::socket>(fIo);
        fAcceptor.async_accept(*socket, [this, socket](const boost::system::error_code& iError) {
            if (iError || fStopping.load())
                return;
            std::lock_guard<std::mutex> lock(fMutex);
            fSockets.push_back(socket);
            fConnections.emplace_back([this, socket] { fServe(*socket); });
            accept();
        });
    }
}
