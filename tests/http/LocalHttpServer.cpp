/*
 * Runs a small HTTP or HTTPS server on the loopback address whose path decides how it answers, or
 * misbehaves: echoes, redirects, bare status codes, endless bodies, and files sent whole, slowly,
 * cut short or stalled. Each accepted connection goes through serveConnection to serve, which
 * reads requests in a loop, records each one and hands it to respond; the bool that comes back
 * through the send functions says whether the connection may take another request. Connections and
 * the test share the files, the recorded requests and the failure counts under one mutex. Long
 * transfers poll the listener's stop flag, so that the server can be destroyed while they run.
 */
#include "LocalHttpServer.h"

#include "LoopbackListener.h"
#include "TestCertificates.h"
#include "platform/common/StringUtils.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace QVR::Test
{
    namespace
    {
        const uint64_t kPatternBytes = 1048573;  // prime, so the pattern never lines up with block sizes
        // The most that is written at once, and so the longest stretch between two looks at the
        // stop flag.
        const size_t kChunkBytes = 256 * 1024;

        // Built once, on first use; C++ makes the initialization of a local static safe for
        // several threads, so connections may call it at the same time. The generator starts from
        // a fixed state, so every run yields the same bytes.
        const std::vector<char>& pattern()
        {
            static const std::vector<char> sPattern = [] {
                std::vector<char> bytes(kPatternBytes);
                uint32_t state = 0x12345678u;
                for (char& byte : bytes)
                {
                    state = state * 1664525u + 1013904223u;
                    // Takes the top byte of the state, because the low bits of such a generator
                    // repeat after short periods.
                    byte = static_cast<char>(state >> 24);
                }
                return bytes;
            }();
            return sPattern;
        }

        // Writes the bytes that belong at iOffset of an endless repetition of the pattern, so a
        // part can be made without what comes before it.
        void fillGenerated(char* oData, uint64_t iOffset, size_t iCount)
        {
            const std::vector<char>& bytes = pattern();
            while (iCount > 0)
            {
                const uint64_t at = iOffset % kPatternBytes;
                // A run stops at the end of the pattern. Offset 1048570 with 10 bytes wanted gives
                // at = 1048570 and run = 3; the next round starts at 0 and copies the other 7.
                const size_t run = static_cast<size_t>(std::min<uint64_t>(iCount, kPatternBytes - at));
                std::memcpy(oData, bytes.data() + at, run);
                oData += run;
                iOffset += run;
                iCount -= run;
            }
        }

        std::string percentDecode(const std::string& iText)
        {
            std::string out;
            for (size_t i = 0; i < iText.size(); ++i)
            {
                // Decodes only when two characters follow the percent sign; a "%" nearer to the
                // end is copied as it is.
                if (iText[i] == '%' && i + 2 < iText.size())
                {
                    // The two characters are expected to be hex digits: std::stoi throws when it
                    // finds nothing to convert.
                    out += static_cast<char>(std::stoi(iText.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                }
                else
                    out += iText[i] == '+' ? ' ' : iText[i];
            }
            return out;
        }

        // Splits first and decodes afterwards, so an escaped separator stays inside its value:
        // "to=a%26b&x" gives to = "a&b" and x = "". Of a name given twice the later value wins.
        std::map<std::string, std::string> parseQuery(const std::string& iQuery)
        {
            std::map<std::string, std::string> values;
            size_t start = 0;
            while (start < iQuery.size())
            {
                size_t end = iQuery.find('&', start);
                if (end == std::string::npos)
                    end = iQuery.size();
                const std::string pair = iQuery.substr(start, end - start);
                // Only the first "=" divides, so "k=a=b" gives k the value "a=b".
                const size_t equals = pair.find('=');
                if (equals == std::string::npos)
                    values[percentDecode(pair)] = "";
                else
                    values[percentDecode(pair.substr(0, equals))] = percentDecode(pair.substr(equals + 1));
                start = end + 1;
            }
            return values;
        }

        struct tFile
        {
            std::shared_ptr<const std::string> fContent;  // null: generated
            // Kept apart from the content, because a generated file has a size but no stored
            // bytes.
            uint64_t fSize = 0;
            bool fPage = false;  // a name ending in ".html": served as a UTF-8 HTML page
        };

        // How sendFile delivers the body: at full speed, at a given rate, closing after a number
        // of bytes, or falling silent after them with the connection left open.
        enum ePacing
        {
            ePacing_full,
            ePacing_slow,
            ePacing_drop,
            ePacing_stall,
        };
    }

    // A url-encoded form body has the same syntax as a query, so one parser serves both.
    std::map<std::string, std::string> decodeForm(const std::string& iText) { return parseQuery(iText); }

    // Compares exactly and relies on serve having stored the names in lower case. The first of
    // several equal headers counts; a missing one gives the same empty string as an empty one,
    // which hasHeader can tell apart.
    std::string tRecordedRequest::header(const std::string& iLowerCaseName) const
    {
        for (const auto& header : fHeaders)
            if (header.first == iLowerCaseName)
                return header.second;
        return {};
    }

    bool tRecordedRequest::hasHeader(const std::string& iLowerCaseName) const
    {
        for (const auto& header : fHeaders)
            if (header.first == iLowerCaseName)
                return true;
        return false;
    }

    struct cLocalHttpServer::tImpl
    {
        bool fTls;
        std::unique_ptr<asio::ssl::context> fSslContext;

        // Guards the files, the requests and the failure counts. It is held for single lookups and
        // insertions, not while sending, so a slow transfer does not hold up other connections or
        // the test.
        mutable std::mutex fMutex;
        std::map<std::string, tFile> fFiles;
        std::vector<tRecordedRequest> fRequests;
        // Counted by path without the query, so each file under /flaky/ fails on its own account.
        std::map<std::string, int> fFlakyCounts;
        std::unique_ptr<cLoopbackListener> fListener;  // last: it goes first, joining the connections

        explicit tImpl(bool iTls) : fTls(iTls)
        {
            if (fTls)
            {
                const tTestCertificates& certificates = testCertificates();
                fSslContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
                fSslContext->use_certificate_chain(asio::buffer(certificates.fServerCertificatePem));
                fSslContext->use_private_key(asio::buffer(certificates.fServerKeyPem), asio::ssl::context::pem);
            }
            // Comes last in the constructor, as connections may be served from then on and need
            // the TLS context ready.
            fListener = std::make_unique<cLoopbackListener>(0, [this](tcp::socket& ioSocket) { serveConnection(ioSocket); });
        }

        // Stops while every member is still whole, because the loops of the running connections
        // ask fListener itself whether to end.
        ~tImpl() { fListener->stop(); }

        void serveConnection(tcp::socket& ioSocket)
        {
            boost::system::error_code error;
            // Without Nagle's algorithm the small pieces of a slow transfer leave at once and are
            // not gathered into larger ones, which would upset the pacing.
            ioSocket.set_option(tcp::no_delay(true), error);
            if (fTls)
            {
                asio::ssl::stream<tcp::socket&> stream(ioSocket, *fSslContext);
                // The overload with an error code does not throw: a client that rejects the
                // certificate ends only its own connection, and no request is recorded for it.
                stream.handshake(asio::ssl::stream_base::server, error);
                if (!error)
                    serve(stream);
            }
            else
            {
                serve(ioSocket);
            }
            ioSocket.shutdown(tcp::socket::shutdown_both, error);
        }

        template <class tStream>
        void serve(tStream& ioStream)
        {
            // Lives as long as the connection, because a read may already take in bytes of the
            // next request. The parser is made anew in the loop, since it holds a single message.
            beast::flat_buffer buffer;
            while (!fListener->isStopping())
            {
                http::request_parser<http::string_body> parser;
                // Raises the 1 MB that Beast allows a request body by default to 64 MB; a larger
                // one makes the read fail and ends the connection.
                parser.body_limit(64 * 1024 * 1024);
                boost::system::error_code error;
                http::read(ioStream, buffer, parser, error);
                // Also the normal end of a kept-alive connection, when the client closes it and no
                // further request comes.
                if (error)
                    return;
                const http::request<http::string_body>& request = parser.get();
                tRecordedRequest recorded;
                recorded.fMethod = std::string(request.method_string());
                recorded.fTarget = std::string(request.target());
                for (const auto& field : request)
                    recorded.fHeaders.emplace_back(toLowerAscii(std::string(field.name_string())),
                                                   std::string(field.value()));
                recorded.fBody = request.body();
                {
                    // Recorded before the answer is sent, so a client that has its answer will
                    // find the request in the list. The lock ends with this block because respond
                    // takes the same mutex, which one thread may not lock twice.
                    std::lock_guard<std::mutex> lock(fMutex);
                    fRequests.push_back(recorded);
                }
                if (!respond(ioStream, recorded, request.keep_alive()))
                    return;
            }
        }

        template <class tStream>
        bool sendAll(tStream& ioStream, const char* iData, size_t iCount)
        {
            boost::system::error_code error;
            // asio::write goes on until the whole buffer is out or an error occurs, so true means
            // that everything was handed over; a client that has gone away gives false.
            asio::write(ioStream, asio::buffer(iData, iCount), error);
            return !error;
        }

        template <class tStream>
        bool sendHead(tStream& ioStream, int iCode, uint64_t iContentLength, bool iKeepAlive,
                      const std::vector<std::string>& iHeaders)
        {
            std::string head = "HTTP/1.1 " + std::to_string(iCode) + " " +
                               std::string(http::obsolete_reason(static_cast<http::status>(iCode))) + "\r\n";
            // The length is what the caller announces and need not match what follows: the drop
            // and stall routes promise the whole file and send less.
            head += "Content-Length: " + std::to_string(iContentLength) + "\r\n";
            head += iKeepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
            for (const std::string& header : iHeaders)
                head += header + "\r\n";
            head += "\r\n";
            return sendAll(ioStream, head.data(), head.size());
        }

        template <class tStream>
        bool sendSimple(tStream& ioStream, int iCode, const std::string& iBody, bool iKeepAlive,
                        const std::vector<std::string>& iHeaders = {})
        {
            // True only when both parts went out and the connection is to stay open, so callers
            // can return it directly as the answer to whether another request may follow.
            return sendHead(ioStream, iCode, iBody.size(), iKeepAlive, iHeaders) &&
                   sendAll(ioStream, iBody.data(), iBody.size()) && iKeepAlive;
        }

        // Picks the answer by path, the first match winning, and returns whether the connection
        // may be used again. Only the query is decoded; the path is matched as it came.
        template <class tStream>
        bool respond(tStream& ioStream, const tRecordedRequest& iRequest, bool iKeepAlive)
        {
            const size_t questionMark = iRequest.fTarget.find('?');
            const std::string path = iRequest.fTarget.substr(0, questionMark);
            const std::map<std::string, std::string> query =
                parseQuery(questionMark == std::string::npos ? "" : iRequest.fTarget.substr(questionMark + 1));
            auto startsWith = [&path](const char* iPrefix) { return path.rfind(iPrefix, 0) == 0; };

            if (path == "/echo")
            {
                nlohmann::json picture;
                picture["method"] = iRequest.fMethod;
                picture["target"] = iRequest.fTarget;
                picture["body"] = iRequest.fBody;
                picture["headers"] = nlohmann::json::object();
                for (const auto& header : iRequest.fHeaders)
                    picture["headers"][header.first] = header.second;
                // A body need not be UTF-8, and dump would throw on bytes that are not. The
                // replace handler puts the Unicode replacement character there, so the echo of
                // binary data always arrives but is not exact.
                return sendSimple(ioStream, 200,
                                  picture.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), iKeepAlive,
                                  {"Content-Type: application/json"});
            }
            if (path == "/redirect-loop")
                return sendSimple(ioStream, 302, "", iKeepAlive, {"Location: /redirect-loop"});
            // The value of "to" comes out of parseQuery decoded and goes into the header as it is,
            // so callers encode it once.
            if (path == "/redirect")
                return sendSimple(ioStream, query.count("code") ? std::stoi(query.at("code")) : 302, "", iKeepAlive,
                                  {"Location: " + (query.count("to") ? query.at("to") : std::string("/"))});
            if (startsWith("/status/"))
            {
                // 8 is the length of "/status/", so "/status/404" leaves "404"; in the same way 14
                // is the length of "/empty-status/".
                const int code = std::stoi(path.substr(8));
                return sendSimple(ioStream, code,
                                  "<html><body><h1>" + std::to_string(code) + "</h1>Nothing here.</body></html>",
                                  iKeepAlive, {"Content-Type: text/html"});
            }
            if (startsWith("/empty-status/"))
                return sendSimple(ioStream, std::stoi(path.substr(14)), "", iKeepAlive);

            // Without "declare" the length is passed as -1, which means that no Content-Length is
            // sent.
            if (path == "/endless")
                return sendEndless(ioStream, query.count("chunked") != 0,
                                   query.count("declare") ? int64_t(std::stoll(query.at("declare"))) : int64_t(-1),
                                   query.count("upto") ? std::stoull(query.at("upto")) : UINT64_MAX);

            if (startsWith("/flaky/"))
            {
                const int failures = query.count("fail") ? std::stoi(query.at("fail")) : 1;
                std::lock_guard<std::mutex> lock(fMutex);
                // With fail=2 the counts 1 and 2 close the connection and the third request goes
                // on to the file routes below, where /flaky/ is served like /files/. The lock is
                // released at the end of this block, before the file lookup takes it again.
                if (++fFlakyCounts[path] <= failures)
                    return false;  // closes the connection without a word
            }

            static const std::pair<const char*, ePacing> kFileRoutes[] = {
                {"/files/", ePacing_full}, {"/slow/", ePacing_slow}, {"/drop/", ePacing_drop},
                {"/stall/", ePacing_stall}, {"/ignore-range/", ePacing_full}, {"/flaky/", ePacing_full}};
            for (const auto& route : kFileRoutes)
            {
                if (!startsWith(route.first))
                    continue;
                tFile file;
                {
                    std::lock_guard<std::mutex> lock(fMutex);
                    auto found = fFiles.find(path.substr(std::strlen(route.first)));
                    if (found == fFiles.end())
                        break;
                    // Copied under the lock, so the transfer can run without it; the shared
                    // pointer keeps the content alive even when the test replaces the file
                    // meanwhile.
                    file = found->second;
                }
                // This route sends at full speed like /files/ and differs only here: a range
                // request gets the whole file with a 200.
                const bool honourRange = std::string(route.first) != "/ignore-range/";
                const uint64_t after = query.count("after") ? std::stoull(query.at("after")) : 0;
                const uint64_t rate = query.count("rate") ? std::stoull(query.at("rate")) : 0;
                return sendFile(ioStream, iRequest, file, honourRange, route.second, after, rate, iKeepAlive);
            }
            return sendSimple(ioStream, 404, "<html><body>Not found</body></html>", iKeepAlive,
                              {"Content-Type: text/html"});
        }

        // A body without end, sent until the client stops reading or iUpTo bytes have gone; the
        // connection is closed after it.
        template <class tStream>
        bool sendEndless(tStream& ioStream, bool iChunked, int64_t iDeclared, uint64_t iUpTo)
        {
            // With neither a declared length nor chunks, the close of the connection is what marks
            // the end of the body, hence "Connection: close".
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
            if (iDeclared >= 0)
                head += "Content-Length: " + std::to_string(iDeclared) + "\r\n";
            if (iChunked)
                head += "Transfer-Encoding: chunked\r\n";
            head += "\r\n";
            if (!sendAll(ioStream, head.data(), head.size()))
                return false;
            std::vector<char> chunk(kChunkBytes);
            for (uint64_t at = 0; at < iUpTo && !fListener->isStopping();)
            {
                // With iUpTo = 33555432 there are 128 full chunks of 262144 bytes and a last one
                // of 1000.
                const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, iUpTo - at));
                fillGenerated(chunk.data(), at, count);
                if (iChunked)
                {
                    char size[32];
                    // The size of a chunk goes ahead of it in hex: 262144 bytes are announced as
                    // "40000", 1000 as "3e8".
                    std::snprintf(size, sizeof size, "%zx\r\n", count);
                    if (!sendAll(ioStream, size, std::strlen(size)))
                        return false;
                }
                if (!sendAll(ioStream, chunk.data(), count) || (iChunked && !sendAll(ioStream, "\r\n", 2)))
                    return false;
                at += count;
            }
            if (iChunked)
                sendAll(ioStream, "0\r\n\r\n", 5);
            return false;
        }

        template <class tStream>
        bool sendFile(tStream& ioStream, const tRecordedRequest& iRequest, const tFile& iFile, bool iHonourRange,
                      ePacing iPacing, uint64_t iAfter, uint64_t iRate, bool iKeepAlive)
        {
            uint64_t start = 0;
            uint64_t end = iFile.fSize;  // one past the last byte
            bool partial = false;
            const std::string range = iRequest.header("range");
            // A request without a "bytes=" range, or on a route that ignores ranges, keeps the
            // bounds of the whole file and gets a 200.
            if (iHonourRange && range.rfind("bytes=", 0) == 0)
            {
                const std::string bounds = range.substr(6);
                const size_t dash = bounds.find('-');
                start = std::stoull(bounds.substr(0, dash));
                // The last byte in the header is inclusive and end is not, hence the + 1. For a
                // file of 1000 bytes "bytes=100-199" gives 100 to 200, "bytes=900-" keeps 1000 as
                // its end, and "bytes=900-1999" is cut back to 1000.
                if (dash != std::string::npos && dash + 1 < bounds.size())
                    end = std::min<uint64_t>(end, std::stoull(bounds.substr(dash + 1)) + 1);
                // A start equal to the size is refused too, as no byte lies there; the 416 tells
                // the client the real size.
                if (start >= iFile.fSize)
                    return sendSimple(ioStream, 416, "", iKeepAlive,
                                      {"Content-Range: bytes */" + std::to_string(iFile.fSize)});
                partial = true;
            }
            std::vector<std::string> headers = {"Accept-Ranges: bytes", iFile.fPage
                                                                            ? "Content-Type: text/html; charset=utf-8"
                                                                            : "Content-Type: application/octet-stream"};
            if (partial)
                headers.push_back("Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                                  std::to_string(iFile.fSize));
            const bool keepAlive = iKeepAlive && iPacing != ePacing_drop;
            // Announces the full length even when the pacing will stop short of it; that gap is
            // what a client has to notice.
            if (!sendHead(ioStream, partial ? 206 : 200, end - start, keepAlive, headers))
                return false;

            uint64_t stopAt = end;
            // iAfter counts from the start of the range, not of the file: a range starting at 5000
            // with after=1000 stops at 6000. The minimum keeps it inside what was announced.
            if (iPacing == ePacing_drop || iPacing == ePacing_stall)
                stopAt = std::min(end, start + iAfter);
            const auto began = std::chrono::steady_clock::now();
            std::vector<char> chunk(kChunkBytes);
            uint64_t sent = 0;
            for (uint64_t at = start; at < stopAt && !fListener->isStopping();)
            {
                size_t count = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, stopAt - at));
                if (iPacing == ePacing_slow && iRate > 0)
                {
                    // A fiftieth of the rate makes a piece about every 20 ms: 60 bytes at a rate
                    // of 3000, 4 bytes at 200. At least one byte is sent, or a rate below 50 would
                    // never get on.
                    count = static_cast<size_t>(std::min<uint64_t>(count, std::max<uint64_t>(1, iRate / 50)));
                    // The time is worked out from the start and the bytes sent so far, so a late
                    // wake-up is caught up and does not add to the next. At a rate of 3000, 1500
                    // bytes sent make the next piece due after half a second.
                    const auto due = began + std::chrono::microseconds(sent * 1000000 / iRate);
                    std::this_thread::sleep_until(due);
                }
                if (iFile.fContent)
                    std::memcpy(chunk.data(), iFile.fContent->data() + at, count);
                else
                    fillGenerated(chunk.data(), at, count);
                if (!sendAll(ioStream, chunk.data(), count))
                    return false;
                at += count;
                sent += count;
            }
            if (iPacing == ePacing_drop)
                return false;
            if (iPacing == ePacing_stall)
            {
                // Holds the connection open and silent, so the client has to give up by itself.
                // The short sleeps let the thread notice within about 20 ms that the server is
                // stopping.
                while (!fListener->isStopping())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            }
            return keepAlive;
        }
    };

    cLocalHttpServer::cLocalHttpServer(bool iTls) : fImpl(std::make_unique<tImpl>(iTls)) {}

    // Defined here, where tImpl is complete, as deleting it through the smart pointer requires.
    cLocalHttpServer::~cLocalHttpServer() = default;

    uint16_t cLocalHttpServer::port() const { return fImpl->fListener->port(); }

    std::string cLocalHttpServer::url(const std::string& iPathAndQuery) const
    {
        return std::string(fImpl->fTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + iPathAndQuery;
    }

    // A second file of the same name replaces the first; transfers already running go on with the
    // content they started with.
    void cLocalHttpServer::addFile(const std::string& iName, std::string iContent)
    {
        tFile file;
        // Read before the content is moved away below.
        file.fSize = iContent.size();
        // Something has to stand before the ending: "a.html" is a page, ".html" alone is not.
        file.fPage = iName.size() > 5 && iName.compare(iName.size() - 5, 5, ".html") == 0;
        file.fContent = std::make_shared<const std::string>(std::move(iContent));
        std::lock_guard<std::mutex> lock(fImpl->fMutex);
        fImpl->fFiles[iName] = file;
    }

    void cLocalHttpServer::addGeneratedFile(const std::string& iName, uint64_t iSize)
    {
        // The content pointer stays null, which makes sendFile compute the bytes while sending, so
        // even a very large file takes no memory here.
        tFile file;
        file.fSize = iSize;
        std::lock_guard<std::mutex> lock(fImpl->fMutex);
        fImpl->fFiles[iName] = file;
    }

    // Gives a test the bytes that a generated file holds at that place, made by the same function
    // as the transfer, so it can compare a download or a part of one.
    std::string cLocalHttpServer::generatedContent(uint64_t iOffset, uint64_t iCount)
    {
        std::string content(static_cast<size_t>(iCount), '\0');
        fillGenerated(&content[0], iOffset, content.size());
        return content;
    }

    std::vector<tRecordedRequest> cLocalHttpServer::requests() const
    {
        // Returns a copy made under the lock, which the caller can read while connections go on
        // adding requests.
        std::lock_guard<std::mutex> lock(fImpl->fMutex);
        return fImpl->fRequests;
    }

    std::vector<tRecordedRequest> cLocalHttpServer::requestsTo(const std::string& iTargetPrefix) const
    {
        std::vector<tRecordedRequest> matching;
        // Goes over the copy from requests() and so needs no lock of its own. The prefix is
        // compared with the whole target including the query, so "/echo" also finds "/echo?same".
        for (const tRecordedRequest& request : requests())
            if (request.fTarget.rfind(iTargetPrefix, 0) == 0)
                matching.push_back(request);
        return matching;
    }
}
