#pragma once
// A small HTTP/1.1 server of the test suite's own on 127.0.0.1 (plain or TLS with the test CA's
// certificate). It serves registered files with Range support and has a handful of misbehaving
// routes; every request it receives is recorded.
//
// Routes (the file routes take Range: bytes=N- and bytes=N-M; files named "*.html" are served as
// UTF-8 HTML pages, all others as application/octet-stream):
//   /files/<name>                 the file
//   /slow/<name>?rate=<bytes/s>   the file, paced
//   /drop/<name>?after=<bytes>    announces the whole length, closes the connection after that many bytes
//   /stall/<name>?after=<bytes>   sends that many bytes, then nothing until the server stops
//   /ignore-range/<name>          the whole file with 200, whatever range was asked for
//   /redirect-loop                302 to itself
//   /redirect?to=<escaped URL>    302 to that URL (&code=<n>: that redirect code instead)
//   /status/<code>                that code with a small HTML page
//   /empty-status/<code>          that code with no body
//   /echo                         200 with a JSON picture of the request (method, target, headers, body)
//   /flaky/<name>?fail=<n>        the first n requests of that path end without an answer, then the file

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace QVR::Test
{
    struct tRecordedRequest
    {
        std::string fMethod;
        std::string fTarget;
        std::vector<std::pair<std::string, std::string>> fHeaders;  // names in lower case
        std::string fBody;

        // The value of a header ("" when absent).
        std::string header(const std::string& iLowerCaseName) const;
        bool hasHeader(const std::string& iLowerCaseName) const;
    };

    // The fields of an application/x-www-form-urlencoded text ('+' is a space), as a server reads them.
    std::map<std::string, std::string> decodeForm(const std::string& iText);

    class cLocalHttpServer
    {
    public:
        explicit cLocalHttpServer(bool iTls = false);
        ~cLocalHttpServer();
        cLocalHttpServer(const cLocalHttpServer&) = delete;
        cLocalHttpServer& operator=(const cLocalHttpServer&) = delete;

        uint16_t port() const;
        // "http://127.0.0.1:<port>" (or https) followed by iPathAndQuery.
        std::string url(const std::string& iPathAndQuery) const;

        void addFile(const std::string& iName, std::string iContent);
        // Deterministic content of any size, made while it is sent (see generatedContent).
        void addGeneratedFile(const std::string& iName, uint64_t iSize);
        static std::string generatedContent(uint64_t iOffset, uint64_t iCount);

        std::vector<tRecordedRequest> requests() const;
        // Requests whose target begins with iTargetPrefix.
        std::vector<tRecordedRequest> requestsTo(const std::string& iTargetPrefix) const;

    private:
        struct tImpl;
        std::unique_ptr<tImpl> fImpl;
    };
}
