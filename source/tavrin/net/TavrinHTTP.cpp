// The request executor: prepares one request on a pooled handle and runs it.

#include "TavrinHTTP.h"

#include "DownloadPaceWatch.h"
#include "RedirectGuard.h"
#include "SecretMasking.h"
#include "TransferLimits.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace
{
    // Enough for any real redirect chain, few enough to end a loop quickly.
    const long kMaxRedirects = 20;
    const long kWriterReceiveBytes = 256 * 1024;
    const char* const kWebProtocols = "http,https";

    // The host part of a URL in lower case, "" when the URL does not parse.
    std::string hostOfUrl(const std::string& iUrl)
    {
        std::string host;
        if (CURLU* url = curl_url())
        {
            char* part = nullptr;
            if (curl_url_set(url, CURLUPART_URL, iUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK)
            {
                host = toLowerAscii(part);
                curl_free(part);
            }
            curl_url_cleanup(url);
        }
        return host;
    }

    std::string curlEscape(CURL* iHandle, const std::string& iText)
    {
        char* escaped = curl_easy_escape(iHandle, iText.data(), static_cast<int>(iText.size()));
        if (!escaped)
            return {};
        std::string result(escaped);
        curl_free(escaped);
        return result;
    }

    // A quoted JSON string; bytes that are not UTF-8 become U+FFFD rather than failing the request.
    std::string jsonString(const std::string& iText)
    {
        return nlohmann::json(iText).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // A field's value as the logs show it: a secret's value never appears.
    const char* shownFieldValue(const std::string& iName, const std::string& iValue)
    {
        if (iName == "password")
            return "";
        return QVR::isSecretFieldName(iName) ? "<removed>" : iValue.c_str();
    }

    // The "addPost" lines leave the password field out altogether.
    void logField(const std::string& iName, const std::string& iValue)
    {
        if (iName == "password")
            return;
        LOG_INFO("addPost: %s = %s", iName.c_str(), shownFieldValue(iName, iValue));
    }

    // A request's answer as it comes in: its text, and the pace it keeps.
    struct tCollectedAnswer
    {
        tCollectedAnswer(std::string& ioText, const QVR::cTransferLimits& iLimits)
            : fText(ioText), fPace(iLimits.fSlowBytesPerSecond, iLimits.fSlowSeconds)
        {
        }
        std::string& fText;
        cDownloadPaceWatch fPace;
        const std::function<void(int64_t)>* fOnReceived = nullptr;
        int64_t fToldReceived = 0;
        bool fStalled = false;
        bool fTooLarge = false;
    };

    size_t stringWriter(char* iData, size_t iSize, size_t iCount, void* iAnswer)
    {
        const size_t bytes = iSize * iCount;
        LOG_DEBUG("tavrinHTTPImplWriterString %d", static_cast<int>(bytes));
        tCollectedAnswer& answer = *static_cast<tCollectedAnswer*>(iAnswer);
        if (static_cast<int64_t>(answer.fText.size() + bytes) > QVR::kMaxBodyInMemoryBytes)
        {
            answer.fTooLarge = true;
            return 0;
        }
        answer.fText.append(iData, bytes);
        return bytes;
    }

    // Bytes either way count: a slow upload of a large body keeps its pace as an answer does.
    int stringPace(void* iAnswer, curl_off_t, curl_off_t iDownloaded, curl_off_t, curl_off_t iUploaded)
    {
        tCollectedAnswer& answer = *static_cast<tCollectedAnswer*>(iAnswer);
        if (answer.fOnReceived && *answer.fOnReceived && static_cast<int64_t>(iDownloaded) != answer.fToldReceived)
        {
            answer.fToldReceived = static_cast<int64_t>(iDownloaded);
            (*answer.fOnReceived)(answer.fToldReceived);
        }
        if (answer.fPace.isStalled(static_cast<int64_t>(iDownloaded + iUploaded)))
        {
            answer.fStalled = true;
            return 1;
        }
        return 0;
    }

    size_t writerAdapter(char* iData, size_t iSize, size_t iCount, void* iWriter)
    {
        LOG_DEBUG("tavrinHTTPImplWriter %d", static_cast<int>(iSize * iCount));
        return static_cast<iTavrinHTTPWriter*>(iWriter)->write(iData, iSize, iCount);
    }

    int progressAdapter(void* iWriter, curl_off_t iDownloadTotal, curl_off_t iDownloaded, curl_off_t, curl_off_t)
    {
        LOG_DEBUG("tavrinHTTPImplProgress %d / %d", static_cast<int>(iDownloaded), static_cast<int>(iDownloadTotal));
        return static_cast<iTavrinHTTPWriter*>(iWriter)->progress(static_cast<uint64_t>(iDownloadTotal),
                                                                  static_cast<uint64_t>(iDownloaded));
    }

    struct tEventLoggerSetting
    {
        std::mutex fMutex;
        std::string fHost;
        std::string fCredentials;
    };
    tEventLoggerSetting& eventLoggerSetting()
    {
        static tEventLoggerSetting sSetting;
        return sSetting;
    }

    // The event logger's credentials when iUrl is the configured event logger over https, else "".
    std::string eventLoggerCredentialsFor(const std::string& iUrl, bool iIsHttps)
    {
        if (iUrl.find("eventlogger") == std::string::npos)
            return {};
        tEventLoggerSetting& setting = eventLoggerSetting();
        std::lock_guard<std::mutex> lock(setting.fMutex);
        if (setting.fCredentials.empty())
            return {};
        if (!iIsHttps || setting.fHost.empty() || hostOfUrl(iUrl) != toLowerAscii(setting.fHost))
        {
            LOG_INFO("event logger credentials not sent to %s", QVR::maskSecrets(iUrl).c_str());
            return {};
        }
        return setting.fCredentials;
    }
}

namespace QVR
{
    void setEventLoggerCredentials(const std::string& iHost, const std::string& iUserColonPassword)
    {
        tEventLoggerSetting& setting = eventLoggerSetting();
        std::lock_guard<std::mutex> lock(setting.fMutex);
        setting.fHost = iHost;
        setting.fCredentials = iUserColonPassword;
    }
}

tavrinHTTPImpl::tavrinHTTPImpl()
{
    if (std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals())
        fState = globals->getHTTPGlobalState();
    if (fState)
        fHandle = fState->acquireHandle();
    if (!fHandle)
        return;
    setOption(CURLOPT_ERRORBUFFER, fErrorBuffer);
    setOption(CURLOPT_HEADER, 0L);
    setOption(CURLOPT_FOLLOWLOCATION, 1L);
    setOption(CURLOPT_MAXREDIRS, kMaxRedirects);
    setOption(CURLOPT_PROTOCOLS_STR, kWebProtocols);
}

tavrinHTTPImpl::~tavrinHTTPImpl()
{
    if (fForm)
        curl_mime_free(fForm);
    if (fHandle)
        fState->releaseHandle(fHandle);
}

template <typename T>
void tavrinHTTPImpl::setOption(CURLoption iOption, T iValue)
{
    const CURLcode result = curl_easy_setopt(fHandle, iOption, iValue);
    if (result != CURLE_OK)
        LOG_INFO("curl setopt error: %d: %d: %s", static_cast<int>(iOption), static_cast<int>(result), fErrorBuffer);
}

std::string tavrinHTTPImpl::getEffectiveUrl() const
{
    char* url = nullptr;
    if (!fHandle || curl_easy_getinfo(fHandle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr)
        return {};
    return url;
}

long tavrinHTTPImpl::getResponseCode() const
{
    long code = 0;
    if (!fHandle || curl_easy_getinfo(fHandle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return 0;
    return code;
}

int64_t tavrinHTTPImpl::getDeclaredLength() const
{
    curl_off_t length = -1;
    if (!fHandle || curl_easy_getinfo(fHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return -1;
    return static_cast<int64_t>(length);
}

std::string tavrinHTTPImpl::prepareRequest(const cHTTPRequest& iRequest, uint64_t iResumeOffset)
{
    if (iResumeOffset != 0 || fPreviousResumeOffset != 0)
    {
        LOG_INFO("resume: %ld (%ld)", static_cast<long>(iResumeOffset), static_cast<long>(fPreviousResumeOffset));
        setOption(CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(iResumeOffset));
        fPreviousResumeOffset = static_cast<int64_t>(iResumeOffset);
    }

    std::string url = escapeSpacesAndPlus(iRequest.fUrl);
    switch (iRequest.fMethod)
    {
    case eHTTPMethod_post:
        // An empty form still goes out as a POST.
        fForm = curl_mime_init(fHandle);
        for (const auto& field : iRequest.fFields)
        {
            logField(field.first, field.second);
            addFormPart(field.first, field.second);
        }
        break;
    case eHTTPMethod_postUrlEncoded:
        for (const auto& field : iRequest.fFields)
            LOG_INFO("addPost: %s (%d bytes)", field.first.c_str(), static_cast<int>(field.second.size()));
        fBody = formUrlEncode(iRequest.fFields);
        setOption(CURLOPT_POSTFIELDS, fBody.c_str());
        setOption(CURLOPT_POSTFIELDSIZE, static_cast<long>(fBody.size()));
        break;
    case eHTTPMethod_put:
        buildJsonBody(iRequest.fFields);
        setOption(CURLOPT_POSTFIELDS, fBody.c_str());
        setOption(CURLOPT_POSTFIELDSIZE, static_cast<long>(fBody.size()));
        break;
    default:
        if (url.find('?') == std::string::npos && !iRequest.fFields.empty())
            url += "?dummy=0";
        for (const auto& field : iRequest.fFields)
            url += "&" + curlEscape(fHandle, field.first) + "=" + curlEscape(fHandle, field.second);
        break;
    }
    LOG_DEBUG("makeRequest: %s", QVR::maskSecrets(url).c_str());
    return url;
}

void tavrinHTTPImpl::addFormPart(const std::string& iName, const std::string& iValue)
{
    curl_mimepart* part = fForm ? curl_mime_addpart(fForm) : nullptr;
    CURLcode result = part ? curl_mime_name(part, iName.c_str()) : CURLE_OUT_OF_MEMORY;
    if (result == CURLE_OK)
        result = curl_mime_data(part, iValue.data(), iValue.size());
    if (result != CURLE_OK)
    {
        LOG_INFO("curl formadd error: %d: %s: %s: %s", static_cast<int>(result), iName.c_str(),
                 shownFieldValue(iName, iValue), fErrorBuffer);
    }
}

void tavrinHTTPImpl::buildJsonBody(const cHTTPRequest::tFields& iFields)
{
    // Objects and the two booleans pass through as written; everything else is a JSON string, so
    // no value can change the body's structure.
    fBody = "{";
    bool first = true;
    for (const auto& field : iFields)
    {
        logField(field.first, field.second);
        const std::string& value = field.second;
        const bool raw = value == "true" || value == "false" ||
                         (!value.empty() && value[0] == '{' && nlohmann::json::accept(value));
        if (!first)
            fBody += ",";
        first = false;
        fBody += jsonString(field.first) + ":" + (raw ? value : jsonString(value));
    }
    fBody += "}";
}

void tavrinHTTPImpl::transfer(const cHTTPRequest& iRequest, const std::string& iUrl, int32_t iTimeoutSeconds,
                              curl_write_callback iWriteFunction, void* iWriteData,
                              const std::function<void()>& iWhyEnded)
{
    const bool isHttps = toLowerAscii(iUrl.substr(0, 8)) == "https://";
    if (iRequest.fMethod == eHTTPMethod_post)
        setOption(CURLOPT_MIMEPOST, fForm);
    else if (iRequest.fMethod == eHTTPMethod_put)
        setOption(CURLOPT_CUSTOMREQUEST, "PUT");
    setOption(CURLOPT_URL, iUrl.c_str());
    // A transfer that starts encrypted never follows a redirect to plain http, and a body never
    // follows a redirect to another origin.
    setOption(CURLOPT_REDIR_PROTOCOLS_STR, QVR::redirectProtocolsFor(iUrl));
    if (iRequest.fMethod != eHTTPMethod_get)
        fRedirectGuard.attach(fHandle);
    // The bound holds for a silent server at every stage: the low-speed limit covers the transfer
    // only, so the connection and its handshake get the same time.
    setOption(CURLOPT_CONNECTTIMEOUT, static_cast<long>(iTimeoutSeconds));
    setOption(CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(CURLOPT_LOW_SPEED_TIME, static_cast<long>(iTimeoutSeconds));
    setOption(CURLOPT_WRITEFUNCTION, iWriteFunction);
    setOption(CURLOPT_WRITEDATA, iWriteData);
    const std::string credentials = eventLoggerCredentialsFor(iUrl, isHttps);
    if (!credentials.empty())
        setOption(CURLOPT_USERPWD, credentials.c_str());
    if (isHttps)
    {
        setOption(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        setOption(CURLOPT_SSL_VERIFYPEER, 1L);
    }

    curl_slist* headers = nullptr;
    if (iRequest.fMethod == eHTTPMethod_put)
        headers = curl_slist_append(headers, "Content-type: application/json");
    if (iRequest.fAcceptJson)
        headers = curl_slist_append(headers, "Accept: application/json");
    if (!iRequest.fBearerToken.empty())
    {
        // A token only ever travels encrypted.
        if (isHttps)
            headers = curl_slist_append(headers, ("Authorization: Bearer " + iRequest.fBearerToken).c_str());
        else
            LOG_ERROR("bearer token not sent over plain http: %s", QVR::maskSecrets(iUrl).c_str());
    }
    if (headers)
        setOption(CURLOPT_HTTPHEADER, headers);

    fErrorBuffer[0] = 0;
    fTransferResult = curl_easy_perform(fHandle);
    if (iWhyEnded)
        iWhyEnded();
    if (fRedirectGuard.refusedRedirect())
        std::snprintf(fErrorBuffer, sizeof fErrorBuffer,
                      "redirect to %s not followed: the request's body is not sent to another host",
                      fRedirectGuard.refusedTarget().c_str());
    else if (isHttps && fTransferResult == CURLE_UNSUPPORTED_PROTOCOL)
    {
        const std::string curlText = fErrorBuffer;
        std::snprintf(fErrorBuffer, sizeof fErrorBuffer, "a redirect from https to plain http was refused (%s)",
                      curlText.c_str());
    }
    else if (fTransferResult == CURLE_TOO_MANY_REDIRECTS)
        // curl keeps the first failure of a transfer in the buffer, and that can be one it got over
        // (a dropped connection whose request went again on a new one), not the end of the transfer.
        std::snprintf(fErrorBuffer, sizeof fErrorBuffer, "Maximum (%ld) redirects followed", long(kMaxRedirects));
    // A request's failure is written by makeRequestString; a download's by its outcome, which knows a
    // stall or a stop from a lost connection.
    if (fTransferResult != CURLE_OK)
        LOG_INFO("ConnectionFailed: %d: %s", static_cast<int>(fTransferResult), QVR::maskSecrets(fErrorBuffer).c_str());

    if (fForm)
    {
        setOption(CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr));
        curl_mime_free(fForm);
        fForm = nullptr;
    }
    if (headers)
    {
        setOption(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(headers);
    }
}

int32_t tavrinHTTPImpl::makeRequestString(std::string& oResponse, const cHTTPRequest& iRequest,
                                          int32_t iTimeoutSeconds)
{
    LOG_INFO("makeRequestString %s", QVR::maskSecrets(iRequest.fUrl).c_str());
    oResponse.clear();  // the text is this request's answer alone
    if (!fHandle)
    {
        fTransferResult = CURLE_FAILED_INIT;
        oResponse = "ConnectionFailed: curl_easy_init failed";
        LOG_INFO("%s", oResponse.c_str());
        return 0;
    }
    const std::string url = prepareRequest(iRequest, 0);
    // A server that sends a little before each silence would hold the request for ever: the pace
    // downloads keep ends it, and no bound on the whole cuts an answer that keeps coming.
    tCollectedAnswer answer(oResponse, QVR::transferLimits());
    answer.fOnReceived = &fOnReceived;
    setOption(CURLOPT_XFERINFOFUNCTION, stringPace);
    setOption(CURLOPT_XFERINFODATA, static_cast<void*>(&answer));
    setOption(CURLOPT_NOPROGRESS, 0L);
    transfer(iRequest, url, iTimeoutSeconds, stringWriter, &answer, [&] {
        if (answer.fStalled)
        {
            // Told as a time-out, as libcurl tells a silent transfer.
            fTransferResult = CURLE_OPERATION_TIMEDOUT;
            std::snprintf(fErrorBuffer, sizeof fErrorBuffer, "the request stalled: %s", answer.fPace.describe().c_str());
        }
        else if (answer.fTooLarge)
            std::snprintf(fErrorBuffer, sizeof fErrorBuffer,
                          "the answer went past the %lld-byte limit of an answer in memory",
                          static_cast<long long>(QVR::kMaxBodyInMemoryBytes));
    });
    // The network's doing, not the program's: one warning with the cause, for the caller to tell.
    if (fTransferResult != CURLE_OK)
        logPrintf(eLogLevel_Info, "WARNING: ConnectionFailed: %d: %s: %s", static_cast<int>(fTransferResult),
                  QVR::maskSecrets(fErrorBuffer).c_str(), QVR::maskSecrets(iRequest.fUrl).c_str());
    const long code = getResponseCode();
    if (code >= 200 && code <= 299 && fTransferResult != CURLE_OK)
    {
        // A body cut by a stall or a closed connection is no answer: the caller would take the part for the whole.
        LOG_INFO("answer %ld cut after %d bytes", code, static_cast<int>(oResponse.size()));
        oResponse = std::string("ConnectionFailed: ") + fErrorBuffer;
        LOG_INFO("%s", QVR::maskSecrets(oResponse).c_str());
        return 0;
    }
    if (code < 200 || code > 299)
    {
        if (oResponse.empty() || fErrorBuffer[0] != 0)
        {
            oResponse = std::string("ConnectionFailed: ") + fErrorBuffer;
            LOG_INFO("%s", QVR::maskSecrets(oResponse).c_str());
        }
    }
    return static_cast<int32_t>(code);
}

size_t tavrinHTTPImpl::collectHeader(char* iData, size_t iSize, size_t iCount, void* iExecutor)
{
    tavrinHTTPImpl& executor = *static_cast<tavrinHTTPImpl*>(iExecutor);
    const size_t bytes = iSize * iCount;
    const std::string line = toLowerAscii(std::string(iData, bytes));
    // Each answer of a redirect chain starts with its status line and tells of itself alone.
    if (line.rfind("http/", 0) == 0)
        executor.fRangeTotal = -1;
    else if (line.rfind("content-range:", 0) == 0)
    {
        const size_t slash = line.rfind('/');
        long long total = -1;
        if (slash != std::string::npos && std::sscanf(line.c_str() + slash + 1, "%lld", &total) == 1 && total >= 0)
            executor.fRangeTotal = static_cast<int64_t>(total);
    }
    return bytes;
}

int32_t tavrinHTTPImpl::makeRequestWriter(iTavrinHTTPWriter* iWriter, const cHTTPRequest& iRequest,
                                          int32_t iTimeoutSeconds, uint64_t iResumeOffset)
{
    LOG_INFO("makeRequestWriter %s", QVR::maskSecrets(iRequest.fUrl).c_str());
    if (!fHandle)
    {
        fTransferResult = CURLE_FAILED_INIT;
        LOG_ERROR("ConnectionFailed: %d: %s", static_cast<int>(fTransferResult), "curl_easy_init failed");
        return 0;
    }
    setOption(CURLOPT_XFERINFOFUNCTION, progressAdapter);
    setOption(CURLOPT_XFERINFODATA, static_cast<void*>(iWriter));
    setOption(CURLOPT_NOPROGRESS, 0L);
    // Large downloads flow through here: bigger receives mean fewer system calls, writer calls
    // and reader wake-ups per byte than libcurl's 16 KiB default.
    setOption(CURLOPT_BUFFERSIZE, kWriterReceiveBytes);
    fRangeTotal = -1;
    setOption(CURLOPT_HEADERFUNCTION, collectHeader);
    setOption(CURLOPT_HEADERDATA, static_cast<void*>(this));
    const std::string url = prepareRequest(iRequest, iResumeOffset);
    transfer(iRequest, url, iTimeoutSeconds, writerAdapter, static_cast<void*>(iWriter));
    return static_cast<int32_t>(getResponseCode());
}

int32_t doHttpRequest(std::string& oResponse, const cHTTPRequest& iRequest, int32_t iTimeoutSeconds)
{
    tavrinHTTPImpl executor;
    return executor.makeRequestString(oResponse, iRequest, iTimeoutSeconds);
}

int32_t doHttpRequest(std::string& oResponse, const cHTTPRequest& iRequest, int32_t iTimeoutSeconds,
                      std::function<void(int64_t iReceived)> iOnReceived)
{
    tavrinHTTPImpl executor;
    executor.setReceivedListener(std::move(iOnReceived));
    return executor.makeRequestString(oResponse, iRequest, iTimeoutSeconds);
}

std::string percentEncode(const std::string& iText)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : iText)
    {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            encoded += static_cast<char>(c);
        else
        {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return encoded;
}

std::string formUrlEncode(const cHTTPRequest::tFields& iFields)
{
    std::string body;
    for (size_t i = 0; i < iFields.size(); ++i)
    {
        if (i > 0)
            body += '&';
        body += percentEncode(iFields[i].first) + "=" + percentEncode(iFields[i].second);
    }
    return body;
}

int32_t httpMethodFromString(const std::string& iText)
{
    const std::string method = toLowerAscii(iText);
    if (method == "post")
        return eHTTPMethod_post;
    if (method == "put")
        return eHTTPMethod_put;
    return eHTTPMethod_get;
}
