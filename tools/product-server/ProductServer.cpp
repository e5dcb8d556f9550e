// A product server for the installer on 127.0.0.1: sign-in, the catalogue, the products' ZIP
// archives (with Range) and their single files for repairs, all served from disk: each archive is
// made once into the folder of archives (--archives, by default one in the system's temporary
// folder named after the products folder) and kept there for later starts. It can cut the first
// transfer of each archive, serve damaged archives and files, pace archive bodies (--rate) and
// every other answer (--answer-rate: the sign-in, the catalogue, the web services), so installs
// can be tried against the failures a real network gives, and it can list a file whose path leaves
// its product's folder, as a hostile catalogue would. It also answers the app domain's web
// services (preset upload, shared texts, analytics collector: WebServiceRoutes.h).
//
//   product-server --products DIR [--port N] [--port-file FILE] [--offer ID=VERSION]...
//                  [--drop-after BYTES] [--damage ID] [--rate BYTES_PER_SECOND]
//                  [--stray-file ID=PATH] [--user NAME] [--password TEXT] [--ca-file FILE]
//                  [--idle-time-out SECONDS] [--archives DIR] [--answer-rate BYTES_PER_SECOND]
//
// With --ca-file it speaks HTTPS with a certificate for 127.0.0.1 from a throw-away authority made
// at start, whose certificate it writes to FILE for the clients to trust (the installer sends its
// token only over HTTPS). It prints a line for each archive it makes or keeps, then, once it
// listens (and has written --port-file), "listening http(s)://127.0.0.1:<port>", and then one line per
// request on standard output (control characters written as "\xNN", so no text a client sends
// can make a line of its own). A connection that waits --idle-time-out seconds (30) for a request
// (its body included), or for a client to take an answer, is closed; of at most 64 open
// connections, the one idle longest makes room for a new one. A request body above 1 MB is
// answered with 413, and what follows of it is read and dropped for at most one more time-out.

#include "ConnectionWatch.h"
#include "ProductCatalogue.h"
#include "UrlText.h"
#include "WebServiceRoutes.h"

#include "platform/common/StringUtils.h"

#include "TestCertificates.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace QVR::ProductServer;

namespace
{
    struct tOptions
    {
        std::string fProducts;
        unsigned short fPort = 0;
        std::string fPortFile;
        std::map<std::string, int> fOffer;
        uint64_t fDropAfter = 0;
        std::set<std::string> fDamaged;
        std::vector<std::pair<std::string, std::string>> fStrayFiles;  // product id, path
        uint64_t fRate = 0;
        std::string fUser = "demo";
        std::string fPassword = "demo";
        std::string fCaFile;
        int fIdleTimeOutSeconds = 30;
        std::string fArchives;
        uint64_t fAnswerRate = 0;
    };

    const size_t kChunkBytes = 64 * 1024;
    const size_t kMaxConnections = 64;
    const uint64_t kMaxRequestBodyBytes = 1024 * 1024;
    // What is read and dropped of a refused body, so the client sees the answer before the close.
    const uint64_t kMaxDrainedBytes = 64 * 1024 * 1024;

    // The line with its control characters (line ends above all) written as "\xNN".
    std::string loggable(const std::string& iLine)
    {
        std::string out;
        for (const unsigned char c : iLine)
        {
            if (c < 0x20 || c == 0x7f)
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                out += escaped;
            }
            else
                out += static_cast<char>(c);
        }
        return out;
    }

    class cServer
    {
    public:
        cServer(tOptions iOptions, std::vector<tProduct> iProducts, asio::ssl::context* iTls)
            : fOptions(std::move(iOptions)), fProducts(std::move(iProducts)), fTls(iTls),
              fWatch(std::chrono::seconds(fOptions.fIdleTimeOutSeconds), kMaxConnections)
        {
        }

        // Serves the connection on a thread of its own, or closes it when no room can be made.
        void start(std::unique_ptr<tcp::socket> iSocket)
        {
            const std::optional<uint64_t> id = fWatch.admit(*iSocket);
            if (!id)
            {
                say("refused a connection: " + std::to_string(kMaxConnections) + " connections are busy");
                return;
            }
            std::thread([this, id = *id, socket = std::move(iSocket)] {
                try
                {
                    serve(*socket, id);
                }
                catch (const std::exception& error)
                {
                    say(std::string("connection failed: ") + error.what());
                }
                fWatch.leave(id);
            }).detach();
        }

        // A token the server can check again after a restart without storing anything.
        std::string tokenFor(const std::string& iUser) const
        {
            return md5Hex("product-server:" + iUser + ":" + fOptions.fPassword);
        }

        void serve(tcp::socket& iSocket, uint64_t iId)
        {
            if (!fTls)
            {
                serveStream(iSocket, iId);
                boost::system::error_code error;
                iSocket.shutdown(tcp::socket::shutdown_both, error);
                return;
            }
            asio::ssl::stream<tcp::socket&> stream(iSocket, *fTls);
            boost::system::error_code error;
            stream.handshake(asio::ssl::stream_base::server, error);
            if (!error)
                serveStream(stream, iId);
            iSocket.shutdown(tcp::socket::shutdown_both, error);
        }

        template <class tStream>
        void serveStream(tStream& iSocket, uint64_t iId)
        {
            fConnection = iId;
            boost::beast::flat_buffer buffer;
            boost::system::error_code error;
            for (;;)
            {
                http::request_parser<http::string_body> parser;
                parser.body_limit(kMaxRequestBodyBytes);
                fWatch.waitForRequest(iId);
                http::read(iSocket, buffer, parser, error);
                if (error == http::error::body_limit)
                {
                    say("refused a request body above " + std::to_string(kMaxRequestBodyBytes) + " bytes");
                    refuseBody(iSocket, buffer, parser.content_length());
                    break;
                }
                if (error)
                    break;
                fWatch.waitForClient(iId);  // answering: no longer idle
                const http::request<http::string_body>& request = parser.get();
                const std::string target(request.target());
                const std::string range(request[http::field::range]);
                say(std::string(request.method_string()) + " " + target + (range.empty() ? "" : " range=" + range));
                if (!respond(iSocket, request, target, range) || !request.keep_alive())
                    break;
            }
        }

        void say(const std::string& iLine)
        {
            std::lock_guard<std::mutex> hold(fOutput);
            std::cout << loggable(iLine) << std::endl;
        }

    private:
        template <class tStream>
        bool sendAll(tStream& ioSocket, const char* iData, size_t iCount)
        {
            fWatch.waitForClient(fConnection);
            boost::system::error_code error;
            asio::write(ioSocket, asio::buffer(iData, iCount), error);
            return !error;
        }

        template <class tStream>
        bool sendSimple(tStream& ioSocket, int iStatus, const std::string& iBody, const char* iType,
                        bool iKeepAlive = true)
        {
            http::response<http::string_body> response{static_cast<http::status>(iStatus), 11};
            response.set(http::field::content_type, iType);
            response.keep_alive(iKeepAlive);
            response.body() = iBody;
            response.prepare_payload();
            if (fOptions.fAnswerRate > 0)
            {
                std::ostringstream text;
                text << response;
                return sendPaced(ioSocket, text.str(), fOptions.fAnswerRate);
            }
            fWatch.waitForClient(fConnection);
            boost::system::error_code error;
            http::write(ioSocket, response, error);
            return !error;
        }

        // The bytes at iRate a second, in pieces of an eighth of a second.
        template <class tStream>
        bool sendPaced(tStream& ioSocket, const std::string& iBytes, uint64_t iRate)
        {
            const auto began = std::chrono::steady_clock::now();
            const uint64_t piece = std::clamp<uint64_t>(iRate / 8, 1, kChunkBytes);
            for (uint64_t at = 0; at < iBytes.size();)
            {
                const size_t count = static_cast<size_t>(std::min<uint64_t>(piece, iBytes.size() - at));
                std::this_thread::sleep_until(began + std::chrono::microseconds(at * 1000000 / iRate));
                if (!sendAll(ioSocket, iBytes.data() + at, count))
                    return false;
                at += count;
            }
            return true;
        }

        template <class tStream>
        bool sendError(tStream& ioSocket, int iStatus, const std::string& iMessage)
        {
            return sendSimple(ioSocket, iStatus, errorBody(iMessage), "application/json");
        }

        // A 413 and the close; the rest of the body (what is left of its declared length, else up to
        // the end of the stream, within bounds) is read and dropped first, as a client still
        // sending would otherwise have its connection reset before it reads the answer.
        template <class tStream>
        void refuseBody(tStream& ioSocket, const boost::beast::flat_buffer& iRead,
                        boost::optional<std::uint64_t> iDeclaredLength)
        {
            uint64_t left = kMaxDrainedBytes;
            if (iDeclaredLength)
                left = std::min(left, *iDeclaredLength - std::min<uint64_t>(*iDeclaredLength, iRead.size()));
            if (!sendSimple(ioSocket, 413,
                            errorBody("the request body is larger than " + std::to_string(kMaxRequestBodyBytes) +
                                      " bytes"),
                            "application/json", false))
                return;
            char scratch[16384];
            boost::system::error_code error;
            // Armed once: the whole rest of the body has one time-out, however slowly it comes.
            fWatch.waitForUpload(fConnection);
            while (left > 0 && !error)
            {
                left -= std::min<uint64_t>(left, ioSocket.read_some(
                                                     asio::buffer(scratch, std::min<uint64_t>(left, sizeof scratch)), error));
            }
        }

        template <class tStream>
        bool respond(tStream& ioSocket, const http::request<http::string_body>& iRequest, const std::string& iTarget,
                     const std::string& iRange)
        {
            if (std::optional<tWebReply> reply = fWebServices.answer(std::string(iRequest.method_string()),
                                                                     iTarget.substr(0, iTarget.find('?')), iRequest.body()))
                return sendSimple(ioSocket, reply->fStatus, reply->fBody, reply->fType.c_str());
            const std::string path = percentDecoded(iTarget.substr(0, iTarget.find('?')));
            if (path == "/signin" && iRequest.method() == http::verb::post)
                return signIn(ioSocket, iRequest.body());
            if (path == "/catalogue.json")
            {
                const std::string authorization(iRequest[http::field::authorization]);
                if (authorization != "Bearer " + tokenFor(fOptions.fUser))
                    return sendError(ioSocket, 401, "sign in first");
                return sendSimple(ioSocket, 200, catalogueJson(fProducts, fOptions.fOffer), "application/json");
            }
            if (path.rfind("/archives/", 0) == 0)
            {
                const std::string name = path.substr(10);
                for (const tProduct& product : fProducts)
                    for (const tProductVersion& version : product.fVersions)
                        if (archiveName(product, version) == name)
                        {
                            const tBody body{version.fArchivePath, nullptr, version.fArchiveSize,
                                             fOptions.fDamaged.count(product.fId) > 0};
                            return sendBody(ioSocket, body, iRange, name, true);
                        }
            }
            if (path.rfind("/files/", 0) == 0)
            {
                // A path with ".." arrives as the client resolved it.
                for (const tProduct& product : fProducts)
                    for (const tProductVersion& version : product.fVersions)
                        for (const tProductFile& file : version.fFiles)
                            if (path == std::filesystem::path("/files/" + product.fId + "/" +
                                                              std::to_string(version.fVersion) + "/" + file.fPath)
                                            .lexically_normal()
                                            .generic_string())
                            {
                                const tBody body{file.fSource, file.fSource.empty() ? &file.fContent : nullptr,
                                                 file.fSize, fOptions.fDamaged.count(product.fId) > 0};
                                return sendBody(ioSocket, body, iRange, path, false);
                            }
            }
            return sendError(ioSocket, 404, "no such thing: " + path);
        }

        // A part of a multipart form body: the text between the part's blank line and its boundary.
        static bool formField(const std::string& iBody, const std::string& iName, std::string& oValue)
        {
            const size_t name = iBody.find("name=\"" + iName + "\"");
            const size_t start = name == std::string::npos ? name : iBody.find("\r\n\r\n", name);
            const size_t end = start == std::string::npos ? start : iBody.find("\r\n--", start + 4);
            if (end == std::string::npos)
                return false;
            oValue = iBody.substr(start + 4, end - start - 4);
            return true;
        }

        template <class tStream>
        bool signIn(tStream& ioSocket, const std::string& iBody)
        {
            std::string user, password;
            if (!formField(iBody, "user", user) || !formField(iBody, "password", password))
            {
                try
                {
                    const nlohmann::json request = nlohmann::json::parse(iBody);
                    user = request.at("user").get<std::string>();
                    password = request.at("password").get<std::string>();
                }
                catch (const nlohmann::json::exception&)
                {
                    return sendError(ioSocket, 400, "the sign-in needs a user and a password");
                }
            }
            if (user != fOptions.fUser || password != fOptions.fPassword)
                return sendError(ioSocket, 401, "wrong user name or password");
            say("signed in " + user);
            return sendSimple(ioSocket, 200,
                              nlohmann::json({{"userId", "1001"}, {"user", user}, {"token", tokenFor(user)}}).dump(),
                              "application/json");
        }

        // What an answer sends: a file on disk (read as it is sent, from the range's start) or a
        // text in memory, damaged on the way when asked.
        struct tBody
        {
            std::string fPath;
            const std::string* fMemory;
            uint64_t fSize;
            bool fDamaged;
        };

        // The bytes from the range's start (only "bytes=N-" and "bytes=N-M" are understood). Archive
        // bodies are paced and may be cut once.
        template <class tStream>
        bool sendBody(tStream& ioSocket, const tBody& iBody, const std::string& iRange, const std::string& iName,
                      bool iArchive)
        {
            const uint64_t size = iBody.fSize;
            uint64_t start = 0, end = size;
            bool partial = false;
            if (iRange.rfind("bytes=", 0) == 0)
            {
                const std::string bounds = iRange.substr(6);
                const size_t dash = bounds.find('-');
                try
                {
                    start = std::stoull(bounds.substr(0, dash));
                    // A last byte at or past the body's end (up to the largest number) means the end.
                    if (dash != std::string::npos && dash + 1 < bounds.size())
                    {
                        const uint64_t last = std::stoull(bounds.substr(dash + 1));
                        end = last < size ? last + 1 : size;
                    }
                }
                catch (const std::exception&)
                {
                    return sendError(ioSocket, 400, "bad range: " + iRange);
                }
                if (start >= size || start >= end)
                {
                    http::response<http::empty_body> response{http::status::range_not_satisfiable, 11};
                    response.set(http::field::content_range, "bytes */" + std::to_string(size));
                    response.keep_alive(true);
                    response.prepare_payload();
                    boost::system::error_code error;
                    http::write(ioSocket, response, error);
                    return !error;
                }
                partial = true;
            }
            std::ifstream file;
            if (!iBody.fMemory)
            {
                file.open(iBody.fPath, std::ios::binary);
                if (!file || !file.seekg(static_cast<std::streamoff>(start)))
                {
                    say("cannot read " + iBody.fPath);
                    return sendError(ioSocket, 500, "cannot read " + iName);
                }
            }
            bool cut = false;
            if (iArchive && fOptions.fDropAfter > 0)
            {
                std::lock_guard<std::mutex> hold(fOutput);
                cut = fCutOnce.insert(iName).second;
            }
            std::string head = std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") + "\r\n";
            head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
            head += "Content-Length: " + std::to_string(end - start) + "\r\n";
            if (partial)
                head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                        std::to_string(size) + "\r\n";
            head += cut ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
            if (!sendAll(ioSocket, head.data(), head.size()))
                return false;
            const uint64_t stopAt = cut ? std::min(end, start + fOptions.fDropAfter) : end;
            const auto began = std::chrono::steady_clock::now();
            const uint64_t rate = iArchive ? fOptions.fRate : 0;
            // A slow rate is kept in pieces of an eighth of a second, so it trickles rather than comes in bursts.
            const uint64_t piece = rate > 0 ? std::clamp<uint64_t>(rate / 8, 1, kChunkBytes) : kChunkBytes;
            std::vector<char> chunk(kChunkBytes);
            for (uint64_t at = start; at < stopAt;)
            {
                const size_t count = static_cast<size_t>(std::min<uint64_t>(piece, stopAt - at));
                if (rate > 0)
                    std::this_thread::sleep_until(began + std::chrono::microseconds((at - start) * 1000000 / rate));
                if (iBody.fMemory)
                    std::memcpy(chunk.data(), iBody.fMemory->data() + at, count);
                else if (!file.read(chunk.data(), static_cast<std::streamsize>(count)))
                {
                    say("cannot read " + iBody.fPath + " at " + std::to_string(at));
                    return false;
                }
                if (iBody.fDamaged)
                    damageRange(size, at, chunk.data(), count);
                if (!sendAll(ioSocket, chunk.data(), count))
                    return false;
                at += count;
            }
            if (cut)
            {
                say("dropped " + iName + " after " + std::to_string(stopAt - start) + " bytes");
                return false;
            }
            return true;
        }

        const tOptions fOptions;
        const std::vector<tProduct> fProducts;
        asio::ssl::context* const fTls;
        cConnectionWatch fWatch;
        // The connection the calling thread serves.
        static thread_local uint64_t fConnection;
        std::mutex fOutput;
        std::set<std::string> fCutOnce;
        cWebServiceRoutes fWebServices{[this](const std::string& iLine) { say(iLine); }};
    };

    thread_local uint64_t cServer::fConnection = 0;

    [[noreturn]] void usage(const std::string& iProblem)
    {
        std::cerr << "product-server: " << iProblem << "\n"
                  << "usage: product-server --products DIR [--port N] [--port-file FILE] [--offer ID=VERSION]...\n"
                     "                      [--drop-after BYTES] [--damage ID] [--rate BYTES_PER_SECOND]\n"
                     "                      [--stray-file ID=PATH] [--user NAME] [--password TEXT] [--ca-file FILE]\n"
                     "                      [--idle-time-out SECONDS] [--archives DIR]\n"
                     "                      [--answer-rate BYTES_PER_SECOND]\n";
        std::exit(2);
    }

    tOptions parseOptions(int argc, char** argv)
    {
        tOptions options;
        for (int i = 1; i < argc; ++i)
        {
            const std::string name = argv[i];
            if (i + 1 >= argc)
                usage(name + " needs a value");
            const std::string value = argv[++i];
            try
            {
                if (name == "--products")
                    options.fProducts = value;
                else if (name == "--port")
                    options.fPort = static_cast<unsigned short>(std::stoul(value));
                else if (name == "--port-file")
                    options.fPortFile = value;
                else if (name == "--offer")
                {
                    const size_t equals = value.find('=');
                    if (equals == std::string::npos)
                        usage("--offer takes ID=VERSION");
                    options.fOffer[value.substr(0, equals)] = std::stoi(value.substr(equals + 1));
                }
                else if (name == "--drop-after")
                    options.fDropAfter = std::stoull(value);
                else if (name == "--damage")
                    options.fDamaged.insert(value);
                else if (name == "--stray-file")
                {
                    const size_t equals = value.find('=');
                    if (equals == std::string::npos)
                        usage("--stray-file takes ID=PATH");
                    options.fStrayFiles.emplace_back(value.substr(0, equals), value.substr(equals + 1));
                }
                else if (name == "--rate")
                    options.fRate = std::stoull(value);
                else if (name == "--user")
                    options.fUser = value;
                else if (name == "--password")
                    options.fPassword = value;
                else if (name == "--ca-file")
                    options.fCaFile = value;
                else if (name == "--archives")
                    options.fArchives = value;
                else if (name == "--answer-rate")
                    options.fAnswerRate = std::stoull(value);
                else if (name == "--idle-time-out")
                {
                    options.fIdleTimeOutSeconds = std::stoi(value);
                    if (options.fIdleTimeOutSeconds <= 0)
                        usage("--idle-time-out takes a number of seconds above 0");
                }
                else
                    usage("unknown option " + name);
            }
            catch (const std::logic_error&)
            {
                usage("bad value for " + name + ": " + value);
            }
        }
        if (options.fProducts.empty())
            usage("--products is required");
        return options;
    }

    // The folder of archives by default: one per products folder in the system's temporary folder.
    std::string defaultArchives(const std::string& iProducts)
    {
        std::error_code error;
        std::filesystem::path products = std::filesystem::weakly_canonical(iProducts, error);
        if (error)
            products = iProducts;
        return (std::filesystem::temp_directory_path() /
                ("qvr-product-server-archives-" + md5Hex(products.string()).substr(0, 12)))
            .string();
    }
}

int main(int argc, char** argv)
{
    tOptions options = parseOptions(argc, argv);
    if (options.fArchives.empty())
        options.fArchives = defaultArchives(options.fProducts);
    std::vector<tProduct> products;
    try
    {
        products = loadProducts(options.fProducts, options.fArchives,
                                [](const std::string& iLine) { std::cout << loggable(iLine) << std::endl; });
        for (const auto& [id, path] : options.fStrayFiles)
            addStrayFile(products, id, path);
    }
    catch (const std::exception& error)
    {
        std::cerr << "product-server: " << error.what() << "\n";
        return 1;
    }
    asio::io_context context;
    tcp::acceptor acceptor(context);
    try
    {
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), options.fPort);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }
    catch (const boost::system::system_error& error)
    {
        std::cerr << "product-server: cannot listen on 127.0.0.1:" << options.fPort << ": " << error.what() << "\n";
        return 1;
    }
    const unsigned short port = acceptor.local_endpoint().port();
    std::unique_ptr<asio::ssl::context> tls;
    if (!options.fCaFile.empty())
    {
        const QVR::Test::tTestCertificates& certificates = QVR::Test::testCertificates();
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->use_certificate_chain(asio::buffer(certificates.fServerCertificatePem));
        tls->use_private_key(asio::buffer(certificates.fServerKeyPem), asio::ssl::context::pem);
        const std::string aside = options.fCaFile + ".part";
        std::ofstream(aside, std::ios::binary) << certificates.fCaCertificatePem;
        std::rename(aside.c_str(), options.fCaFile.c_str());
    }
    if (!options.fPortFile.empty())
    {
        // Written aside and renamed, so a reader never sees half a number.
        const std::string aside = options.fPortFile + ".part";
        std::ofstream(aside) << port << "\n";
        std::rename(aside.c_str(), options.fPortFile.c_str());
    }
    cServer server(options, std::move(products), tls.get());
    server.say(std::string("listening ") + (tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port));
    for (;;)
    {
        auto socket = std::make_unique<tcp::socket>(context);
        boost::system::error_code error;
        acceptor.accept(*socket, error);
        if (error)
            continue;
        server.start(std::move(socket));
    }
}
