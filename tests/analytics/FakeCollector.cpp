#include "FakeCollector.h"

#include "LoopbackListener.h"
#include "TestCertificates.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace QVR::Test
{
    struct cFakeCollector::tShared
    {
        mutable std::mutex fMutex;
        mutable std::condition_variable fChanged;
        std::vector<tCollectedBatch> fBatches;
        int fAnswer = 200;
        size_t fMaxBody = SIZE_MAX;
    };

    // One listening life of the collector: accepts on its own thread, one thread per connection.
    struct cFakeCollector::tListener
    {
        std::shared_ptr<tShared> fShared;
        asio::ssl::context fSsl{asio::ssl::context::tls_server};
        std::unique_ptr<cLoopbackListener> fListener;

        tListener(std::shared_ptr<tShared> iShared, uint16_t iPort) : fShared(std::move(iShared))
        {
            const tTestCertificates& certificates = testCertificates();
            fSsl.use_certificate_chain(asio::buffer(certificates.fServerCertificatePem));
            fSsl.use_private_key(asio::buffer(certificates.fServerKeyPem), asio::ssl::context::pem);
            fListener = std::make_unique<cLoopbackListener>(iPort, [this](tcp::socket& ioSocket) { serve(ioSocket); });
        }

        ~tListener() { fListener->stop(); }  // joins the connections before the context goes

        uint16_t port() const { return fListener->port(); }

        void serve(tcp::socket& ioSocket)
        {
            boost::system::error_code error;
            asio::ssl::stream<tcp::socket&> stream(ioSocket, fSsl);
            stream.handshake(asio::ssl::stream_base::server, error);
            beast::flat_buffer buffer;
            while (!error && !fListener->isStopping())
            {
                http::request_parser<http::string_body> parser;
                parser.body_limit(16 * 1024 * 1024);
                http::read(stream, buffer, parser, error);
                if (error)
                    break;
                const http::request<http::string_body>& request = parser.get();
                tCollectedBatch batch;
                batch.fMethod = std::string(request.method_string());
                batch.fTarget = std::string(request.target());
                batch.fContentType = std::string(request[http::field::content_type]);
                batch.fBody = request.body();
                {
                    std::lock_guard<std::mutex> lock(fShared->fMutex);
                    batch.fAnswer = batch.fBody.size() > fShared->fMaxBody ? 413 : fShared->fAnswer;
                    fShared->fBatches.push_back(batch);
                }
                fShared->fChanged.notify_all();
                http::response<http::string_body> response{static_cast<http::status>(batch.fAnswer), request.version()};
                response.keep_alive(request.keep_alive());
                response.body() = "ok";
                response.prepare_payload();
                http::write(stream, response, error);
                if (!request.keep_alive())
                    break;
            }
            ioSocket.shutdown(tcp::socket::shutdown_both, error);
        }
    };

    cFakeCollector::cFakeCollector() : fShared(std::make_shared<tShared>())
    {
        fListener = std::make_unique<tListener>(fShared, 0);
        fPort = fListener->port();
    }

    cFakeCollector::~cFakeCollector() = default;

    std::string cFakeCollector::host() const { return "127.0.0.1:" + std::to_string(fPort); }

    void cFakeCollector::goDown() { fListener.reset(); }

    void cFakeCollector::comeBack()
    {
        if (!fListener)
            fListener = std::make_unique<tListener>(fShared, fPort);
    }

    void cFakeCollector::answerWith(int iCode)
    {
        std::lock_guard<std::mutex> lock(fShared->fMutex);
        fShared->fAnswer = iCode;
    }

    void cFakeCollector::refuseBodiesAbove(size_t iMaxBody)
    {
        std::lock_guard<std::mutex> lock(fShared->fMutex);
        fShared->fMaxBody = iMaxBody;
    }

    std::vector<tCollectedBatch> cFakeCollector::batches() const
    {
        std::lock_guard<std::mutex> lock(fShared->fMutex);
        return fShared->fBatches;
    }

    std::vector<nlohmann::json> cFakeCollector::acceptedEvents() const
    {
        std::vector<nlohmann::json> events;
        for (const tCollectedBatch& batch : batches())
        {
            if (batch.fAnswer < 200 || batch.fAnswer >= 300)
                continue;
            const nlohmann::json body = nlohmann::json::parse(batch.fBody);
            for (const nlohmann::json& event : body.at("events"))
                events.push_back(event);
        }
        return events;
    }

    bool cFakeCollector::waitForAcceptedEvents(size_t iCount, std::chrono::milliseconds iTimeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + iTimeout;
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (acceptedEvents().size() >= iCount)
                return true;
            std::unique_lock<std::mutex> lock(fShared->fMutex);
            fShared->fChanged.wait_for(lock, std::chrono::milliseconds(20));
        }
        return acceptedEvents().size() >= iCount;
    }

    bool cFakeCollector::waitForBatches(size_t iCount, std::chrono::milliseconds iTimeout) const
    {
        std::unique_lock<std::mutex> lock(fShared->fMutex);
        return fShared->fChanged.wait_for(lock, iTimeout, [this, iCount] { return fShared->fBatches.size() >= iCount; });
    }
}
