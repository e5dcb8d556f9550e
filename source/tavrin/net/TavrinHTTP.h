#pragma once
// All HTTP traffic of the engine runs through libcurl's easy interface: one process-wide state
// (libcurl's initialisation, a pool of reusable easy handles, the CA bundle, the curl log file),
// the request record the script procedures fill, and the executor that runs one request on a
// pooled handle.

#include "RedirectGuard.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum eHTTPMethod : int32_t
{
    eHTTPMethod_get = 0,
    eHTTPMethod_post = 1,
    eHTTPMethod_put = 2,
    // POST with the fields as one application/x-www-form-urlencoded body, every name and value
    // percent-encoded (for servers that read a plain form).
    eHTTPMethod_postUrlEncoded = 3,
};

// GET fields become query parameters, POST fields form parts (or one encoded form body), PUT fields
// members of the JSON body.
struct cHTTPRequest
{
    typedef std::vector<std::pair<std::string, std::string>> tFields;

    explicit cHTTPRequest(std::string iUrl, tFields iFields = {}, int32_t iMethod = eHTTPMethod_get,
                          std::string iBearerToken = {}, bool iAcceptJson = false)
        : fUrl(std::move(iUrl)), fFields(std::move(iFields)), fMethod(iMethod),
          fBearerToken(std::move(iBearerToken)), fAcceptJson(iAcceptJson)
    {
    }

    std::string fUrl;
    tFields fFields;
    int32_t fMethod;
    std::string fBearerToken;  // empty: no Authorization header
    bool fAcceptJson;          // true: "Accept: application/json"
};

class iCurlBridge;

class iTavrinHTTPGlobalState
{
public:
    virtual ~iTavrinHTTPGlobalState() = default;
    // Replaces the CA bundle's domain and file; the next acquired handle resolves it again.
    virtual void setCACertificate(const std::string& iDomain, const std::string& iFile) = 0;
    // Closes the curl log file and opens iPath for appending; a failed open leaves none.
    virtual void setLogFile(const std::string& iPath) = 0;
    // A handle ready for a new request, most recently released first; null when libcurl cannot make one.
    virtual CURL* acquireHandle() = 0;
    virtual void releaseHandle(CURL* iHandle) = 0;
    // A scripts' transfer on a newly acquired handle of this state (the bridge keeps the state alive).
    virtual std::shared_ptr<iCurlBridge> createCurlBridge() = 0;
    virtual FILE* getLogFile() = 0;
};

// The curl log is emptied on creation; an empty path means no curl log. Both CA texts non-empty
// means every handle is given that bundle (resolved through the services object, flat).
std::shared_ptr<iTavrinHTTPGlobalState> createHTTPGlobalState(const std::string& iCurlLogPath,
                                                              const std::string& iCADomain,
                                                              const std::string& iCAFile);

// The sink of a streamed transfer, called on the transferring thread.
class iTavrinHTTPWriter
{
public:
    virtual ~iTavrinHTTPWriter() = default;
    // Bytes accepted; fewer than iSize * iCount makes libcurl abort the transfer.
    virtual size_t write(const void* iData, size_t iSize, size_t iCount) = 0;
    // Non-zero makes libcurl abort the transfer.
    virtual int progress(uint64_t iTotalBytes, uint64_t iReceivedBytes) = 0;
};

class iTavrinHTTP
{
public:
    virtual ~iTavrinHTTP() = default;
    // Streams the body to the writer; returns the HTTP response code (0: no response). iTimeoutSeconds
    // bounds a silence and the connection's set-up; the transfer as a whole has no limit, the writer
    // watches its pace.
    virtual int32_t makeRequestWriter(iTavrinHTTPWriter* iWriter, const cHTTPRequest& iRequest,
                                      int32_t iTimeoutSeconds, uint64_t iResumeOffset) = 0;
    // Collects the body; returns the HTTP response code (0: no response, or a 2xx answer whose
    // transfer failed, such as a stall or a closed connection, with "ConnectionFailed: " in the text).
    // iTimeoutSeconds bounds a silence and the connection's set-up; an answer that keeps coming is
    // never cut, but one that brings too little for too long (cTransferLimits: fewer than 1024 bytes
    // a second for 30 seconds) ends as stalled, and one past QVR::kMaxBodyInMemoryBytes ends too.
    virtual int32_t makeRequestString(std::string& oResponse, const cHTTPRequest& iRequest,
                                      int32_t iTimeoutSeconds) = 0;
};

// One request on one pooled handle: created, used once, destroyed (which returns the handle).
class tavrinHTTPImpl : public iTavrinHTTP
{
public:
    tavrinHTTPImpl();
    ~tavrinHTTPImpl() override;
    tavrinHTTPImpl(const tavrinHTTPImpl&) = delete;
    tavrinHTTPImpl& operator=(const tavrinHTTPImpl&) = delete;

    int32_t makeRequestWriter(iTavrinHTTPWriter* iWriter, const cHTTPRequest& iRequest, int32_t iTimeoutSeconds,
                              uint64_t iResumeOffset) override;
    int32_t makeRequestString(std::string& oResponse, const cHTTPRequest& iRequest, int32_t iTimeoutSeconds) override;
    // Told the bytes of the answer received so far while makeRequestString collects it, on its thread.
    void setReceivedListener(std::function<void(int64_t iReceived)> iListener) { fOnReceived = std::move(iListener); }

    // libcurl's result of the last transfer (CURLE_FAILED_INIT when there was no handle) and its error text.
    CURLcode getTransferResult() const { return fTransferResult; }
    std::string getErrorText() const { return fErrorBuffer; }
    // The response code received so far; valid inside the writer's callbacks too.
    long getResponseCode() const;
    // The body length the answer declared (of the rest, for a resumed transfer); -1 when it declared none.
    int64_t getDeclaredLength() const;
    // The URL the last transfer ended at, after the redirects it followed ("" before any).
    std::string getEffectiveUrl() const;
    // The whole length a streamed answer's Content-Range gave ("bytes */N" of a refused range
    // included); -1 when it gave none.
    int64_t getRangeTotal() const { return fRangeTotal; }

private:
    // Checked setter: a refused option is logged, never raised.
    template <typename T>
    void setOption(CURLoption iOption, T iValue);
    std::string prepareRequest(const cHTTPRequest& iRequest, uint64_t iResumeOffset);
    void addFormPart(const std::string& iName, const std::string& iValue);
    void buildJsonBody(const cHTTPRequest::tFields& iFields);
    // iTimeoutSeconds bounds a silence (and the connection's set-up). iWhyEnded (may be empty) says,
    // right after the transfer, why the caller's own callbacks ended it: it may replace the result
    // and the error text before they are logged.
    void transfer(const cHTTPRequest& iRequest, const std::string& iUrl, int32_t iTimeoutSeconds,
                  curl_write_callback iWriteFunction, void* iWriteData,
                  const std::function<void()>& iWhyEnded = {});

    std::shared_ptr<iTavrinHTTPGlobalState> fState;  // keeps the handle's owner alive
    CURL* fHandle = nullptr;
    curl_mime* fForm = nullptr;
    char fErrorBuffer[CURL_ERROR_SIZE] = {};
    int64_t fPreviousResumeOffset = 0;
    std::string fBody;  // the PUT and encoded POST bodies, kept while libcurl sends them
    CURLcode fTransferResult = CURLE_OK;
    int64_t fRangeTotal = -1;
    QVR::cRedirectGuard fRedirectGuard;
    std::function<void(int64_t)> fOnReceived;

    static size_t collectHeader(char* iData, size_t iSize, size_t iCount, void* iExecutor);
};

// Runs one request on a fresh executor (within the limits of makeRequestString); 0 means no whole
// HTTP response was received, none at all or a 2xx body cut short (the text then holds "ConnectionFailed: " and libcurl's message).
int32_t doHttpRequest(std::string& oResponse, const cHTTPRequest& iRequest, int32_t iTimeoutSeconds);
// The same, telling iOnReceived the bytes of the answer received so far as they come.
int32_t doHttpRequest(std::string& oResponse, const cHTTPRequest& iRequest, int32_t iTimeoutSeconds,
                      std::function<void(int64_t iReceived)> iOnReceived);

// Every byte but the RFC 3986 unreserved characters as "%XX" (so also usable as one path segment).
std::string percentEncode(const std::string& iText);
// "name=value&..." with names and values percent-encoded.
std::string formUrlEncode(const cHTTPRequest::tFields& iFields);

// "post" gives 1 and "put" gives 2 (whole text, any case); anything else 0 (GET).
int32_t httpMethodFromString(const std::string& iText);

namespace QVR
{
    // The event logger's "user:password", sent only to iHost over https. Empty: never sent.
    void setEventLoggerCredentials(const std::string& iHost, const std::string& iUserColonPassword);
}
