#pragma once
// A websocket echo server of the test's own on 127.0.0.1 (Boost.Beast).

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QVR::Test::EchoServerDetail
{
    namespace net = boost::asio;
    namespace beast = boost::beast;
    using tcp = boost::asio::ip::tcp;

    // Echoes every message; the text "close-please" makes the server close the connection.
    // Runs on its own context and thread, stopped by the destructor. Keeps the upgrade requests it
    // was sent.
    class cEchoServer
    {
    public:
        cEchoServer() : fAcceptor(fContext, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0))
        {
            accept();
            fThread = std::thread([this] { fContext.run(); });
        }
        ~cEchoServer()
        {
            fContext.stop();
            fThread.join();
        }
        std::string port() const { return std::to_string(fAcceptor.local_endpoint().port()); }
        // Floods whose closing handshake has completed.
        int floodsDone() const { return fFloodsDone.load(); }
        struct tUpgrade
        {
            std::string fTarget;
            std::vector<std::string> fFieldNames;
        };
        std::vector<tUpgrade> upgrades() const
        {
            std::lock_guard<std::mutex> hold(fRequests->fLock);
            return fRequests->fUpgrades;
        }

    private:
        struct tRequests
        {
            mutable std::mutex fLock;
            std::vector<tUpgrade> fUpgrades;
        };

        struct tSession : std::enable_shared_from_this<tSession>
        {
            tSession(tcp::socket iSocket, std::atomic<int>& ioFloodsDone, std::shared_ptr<tRequests> iRequests)
                : fStream(std::move(iSocket)), fFloodsDone(ioFloodsDone), fRequests(std::move(iRequests))
            {
            }
            void start()
            {
                auto self = shared_from_this();
                beast::http::async_read(fStream.next_layer(), fBuffer, fUpgrade, [self](boost::system::error_code iError, size_t) {
                    if (iError)
                        return;
                    self->fBuffer.consume(self->fBuffer.size());
                    {
                        tUpgrade seen;
                        seen.fTarget = std::string(self->fUpgrade.target());
                        for (const auto& field : self->fUpgrade)
                            seen.fFieldNames.emplace_back(field.name_string());
                        std::lock_guard<std::mutex> hold(self->fRequests->fLock);
                        self->fRequests->fUpgrades.push_back(std::move(seen));
                    }
                    self->fStream.async_accept(self->fUpgrade, [self](boost::system::error_code iAcceptError) {
                        if (!iAcceptError)
                            self->read();
                    });
                });
            }
            void read()
            {
                auto self = shared_from_this();
                fStream.async_read(fBuffer, [self](boost::system::error_code iError, size_t) {
                    if (iError)
                        return;
                    const std::string text = beast::buffers_to_string(self->fBuffer.data());
                    if (text.rfind("flood ", 0) == 0)
                    {
                        // "flood <count> <size>": that many messages "m<i>" padded to the size, then a close.
                        self->fFloodLeft = std::stoul(text.substr(6));
                        self->fFloodSize = std::stoul(text.substr(text.rfind(' ') + 1));
                        self->fBuffer.consume(self->fBuffer.size());
                        self->flood();
                        return;
                    }
                    if (text == "close-please")
                    {
                        self->fStream.async_close(beast::websocket::close_code::normal, [self](boost::system::error_code) {
                            self->fBuffer.consume(self->fBuffer.size());
                            self->fStream.async_read(self->fBuffer, [self](boost::system::error_code, size_t) {});
                        });
                        return;
                    }
                    self->fStream.text(self->fStream.got_text());
                    self->fStream.async_write(self->fBuffer.data(), [self](boost::system::error_code iWriteError, size_t) {
                        if (iWriteError)
                            return;
                        self->fBuffer.consume(self->fBuffer.size());
                        self->read();
                    });
                });
            }
            void flood()
            {
                auto self = shared_from_this();
                if (fFloodLeft == 0)
                {
                    // The client answers the close after it has read every message before it.
                    fStream.async_close(beast::websocket::close_code::normal, [self](boost::system::error_code) {
                        ++self->fFloodsDone;
                        self->fStream.async_read(self->fBuffer, [self](boost::system::error_code, size_t) {});
                    });
                    return;
                }
                fFloodMessage = "m" + std::to_string(fFloodSent++);
                if (fFloodMessage.size() < fFloodSize)
                    fFloodMessage.resize(fFloodSize, 'x');
                --fFloodLeft;
                fStream.text(true);
                fStream.async_write(net::buffer(fFloodMessage), [self](boost::system::error_code iError, size_t) {
                    if (!iError)
                        self->flood();
                });
            }
            beast::websocket::stream<tcp::socket> fStream;
            beast::flat_buffer fBuffer;
            size_t fFloodLeft = 0, fFloodSize = 0, fFloodSent = 0;
            std::string fFloodMessage;
            std::atomic<int>& fFloodsDone;
            std::shared_ptr<tRequests> fRequests;
            beast::http::request<beast::http::empty_body> fUpgrade;
        };

        void accept()
        {
            fAcceptor.async_accept([this](boost::system::error_code iError, tcp::socket iSocket) {
                if (iError)
                    return;
                std::make_shared<tSession>(std::move(iSocket), fFloodsDone, fRequests)->start();
                accept();
            });
        }
        std::atomic<int> fFloodsDone{0};
        std::shared_ptr<tRequests> fRequests = std::make_shared<tRequests>();
        net::io_context fContext;
        tcp::acceptor fAcceptor;
        std::thread fThread;
    };
}

namespace QVR::Test
{
    using EchoServerDetail::cEchoServer;
}
