#pragma once
// What a followed redirect may take along. A transfer that starts on https stays on https, and a
// request body (a form with its password, a JSON document, a file) is never resent to another
// origin (scheme, host and port): libcurl resends it on 307 and 308 (on 301 to 303 it turns the
// request into a GET without it; neither caller asks it to keep the POST), so the guard stops the
// transfer at such an answer before libcurl follows it. The request then ends with that redirect's
// status code. Credentials libcurl already keeps to their
// origin (its user and password, an "Authorization" header).

#include <curl/curl.h>

#include <string>

namespace QVR
{
    // "scheme://host:port" in lower case with the scheme's default port filled in; "" when the URL
    // does not parse.
    std::string originOfUrl(const std::string& iUrl);

    // The protocols redirects of a transfer that starts at iUrl may reach: "https" alone for an https
    // URL, else "http,https".
    const char* redirectProtocolsFor(const std::string& iUrl);

    class cRedirectGuard
    {
    public:
        // Installs the guard as the handle's header function for the next transfer (the guard must
        // outlive it).
        void attach(CURL* iHandle);

        // After the transfer: whether a redirect was refused, and where it pointed.
        bool refusedRedirect() const { return fRefused; }
        const std::string& refusedTarget() const { return fTarget; }

    private:
        static size_t onHeader(char* iData, size_t iSize, size_t iCount, void* iGuard);
        // False stops the transfer at the end of a redirect's headers.
        bool endOfHeaders();

        CURL* fHandle = nullptr;
        long fStatus = 0;
        std::string fLocation;
        bool fRefused = false;
        std::string fTarget;
    };
}
