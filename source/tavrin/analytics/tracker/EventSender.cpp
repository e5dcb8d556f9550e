// The sending thread: oldest events first, one POST per batch over a pooled handle of the HTTP
// layer, removal only after a 2xx answer.

#include "EventSender.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/net/TavrinHTTP.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

const char* const QVR::Tracking::kCollectorPath = "/events";

namespace QVR::Tracking
{
    namespace
    {
        // Room for the batch's envelope around the events: {"sentAt":<ms>,"events":[...]}
        const size_t kEnvelopeBytes = 64;
        // The connect time counts towards the transfer limit: a connection made after 10 s leaves
        // 20 s for the rest.
        const long kConnectTimeoutSeconds = 10;
        const long kTransferTimeoutSeconds = 30;

        // The host is pasted between scheme and path by collectorUrl, so it may not bring a
        // scheme, path, user name or query of its own. Colon and brackets are allowed for ports
        // and IPv6 literals such as "[::1]:8080".
        void checkHost(const std::string& iHost)
        {
            if (iHost.empty())
                THROW(std::invalid_argument("analytics collector host is not set"));
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            if (iHost.rfind("http://", 0) == 0 || iHost.rfind("https://", 0) == 0)
            {
                const std::string text = "analytics collector host must be given without a scheme: " + iHost;
                THROW(std::invalid_argument(text));
            }
            // The parameter is unsigned char because isalnum is undefined for negative values,
            // which bytes above 127 would be where char is signed.
            const bool plain = std::all_of(iHost.begin(), iHost.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
            });
            if (!plain)
            {
                const std::string text = "analytics collector host is not a plain host name: " + iHost;
                THROW(std::invalid_argument(text));
            }
        }

        // Returns its argument so that it can run in the initializer list: bad settings throw
        // before the event store is opened.
        const tSenderSettings& checked(const tSenderSettings& iSettings)
        {
            checkHost(iSettings.fCollectorHost);
            if (iSettings.fMethod != eSendMethod_post)
                THROW(std::invalid_argument("analytics events are sent only with POST"));
            // run() subtracts kEnvelopeBytes from the byte limit, and an unsigned result below
            // zero would wrap to a huge limit. Exactly 64 is refused too, as it leaves 0 bytes.
            if (iSettings.fSendLimit == 0 || iSettings.fByteLimitPost <= kEnvelopeBytes)
                THROW(std::invalid_argument("analytics send limits leave no room for an event"));
            return iSettings;
        }

        // Reporting all bytes as taken keeps the transfer going; any smaller count makes libcurl
        // fail it. Without a write callback libcurl would print the answer to stdout.
        size_t discardBody(char*, size_t iSize, size_t iCount, void*) { return iSize * iCount; }

        // A batch the collector has already taken would be sent again next time if its answer were
        // cut off; a responsive collector answers well within this.
        const std::chrono::milliseconds kStopGrace(1000);

        int64_t steadyNanoseconds()
        {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        }

        // libcurl calls this during a transfer, and a non-zero result aborts it. Zero in the time
        // stamp means no stop was requested. With a stop at 5.0 s the transfer may run on until
        // 6.0 s. The stamp is atomic because stop() writes it from another thread.
        int abortAfterStopGrace(void* iStopRequestedAt, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
        {
            const int64_t requestedAt = static_cast<const std::atomic<int64_t>*>(iStopRequestedAt)->load();
            return requestedAt != 0 && steadyNanoseconds() - requestedAt >
                                           std::chrono::duration_cast<std::chrono::nanoseconds>(kStopGrace).count()
                       ? 1
                       : 0;
        }

        // Payloads are joined as they stand, so each must already be a complete JSON value. sentAt
        // is wall-clock time in milliseconds, taken anew for each attempt.
        std::string makeBody(const std::vector<tStoredEvent>& iBatch)
        {
            const long long sentAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            std::string body = "{\"sentAt\":" + std::to_string(sentAt) + ",\"events\":[";
            for (size_t i = 0; i < iBatch.size(); ++i)
            {
                if (i > 0)
                    body += ',';
                body += iBatch[i].fPayload;
            }
            body += "]}";
            return body;
        }
    }

    // fStore opens the path held in fSettings, so fSettings must stay declared before it. No
    // thread runs until start().
    cEventSender::cEventSender(tSenderSettings iSettings, std::shared_ptr<iTavrinHTTPGlobalState> iHttpState)
        : fSettings(checked(iSettings)), fHttpState(std::move(iHttpState)), fStore(fSettings.fEventStorePath)
    {
        if (!fHttpState)
            THROW(std::invalid_argument("analytics sender needs the HTTP state"));
    }

    // Destroying a std::thread that is still joinable would terminate the process, so it is joined
    // first.
    cEventSender::~cEventSender() { stop(); }

    std::string cEventSender::collectorUrl() const
    {
        return std::string(fSettings.fProtocol == eSendProtocol_https ? "https://" : "http://") +
               fSettings.fCollectorHost + kCollectorPath;
    }

    // The event is stored before the flag is set. run() clears the flag before it reads the store,
    // so an event arriving between its read and its wait leaves fPending true and the wait returns
    // at once.
    void cEventSender::add(const std::string& iPayload)
    {
        fStore.add(iPayload);
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fPending = true;
        }
        fWake.notify_one();
    }

    // Does nothing while a thread exists. Clearing both stop marks allows a new start after
    // stop().
    void cEventSender::start()
    {
        if (fThread.joinable())
            return;
        fStopping.store(false);
        fStopRequestedAt.store(0);
        fThread = std::thread([this] { run(); });
    }

    // Blocks until the thread has ended; a transfer under way gets kStopGrace first. Unsent events
    // stay in the store. A second call finds nothing to join.
    void cEventSender::stop()
    {
        {
            // Changing the marks under the mutex keeps the notification from falling between the
            // thread's check of its condition and its sleep.
            std::lock_guard<std::mutex> lock(fMutex);
            fStopRequestedAt.store(steadyNanoseconds());
            fStopping.store(true);
        }
        fWake.notify_all();
        if (fThread.joinable())
            fThread.join();
    }

    // Loops over three cases: an empty store waits without a time limit for add() or stop(), a
    // finished batch leads straight to the next, and a failure waits for the growing delay.
    void cEventSender::run()
    {
        cLogContext context("analytics sender");
        std::chrono::milliseconds delay = fSettings.fRetryDelay;
        while (!fStopping.load())
        {
            {
                std::lock_guard<std::mutex> lock(fMutex);
                fPending = false;
            }
            std::vector<tStoredEvent> batch;
            // Preset to retry, and an exception from the store likewise falls through to the delay
            // below instead of ending the thread.
            eOutcome outcome = eOutcome_retry;
            try
            {
                batch = fStore.oldest(fSettings.fSendLimit, fSettings.fByteLimitPost - kEnvelopeBytes);
                if (batch.empty())
                {
                    std::unique_lock<std::mutex> lock(fMutex);
                    fWake.wait(lock, [this] { return fPending || fStopping.load(); });
                    continue;
                }
                outcome = sendBatch(batch);
                // Sent and refused batches both leave the store and set the delay back to its
                // first value. Removing after the answer means that an interruption in between
                // repeats a batch rather than losing it.
                if (outcome != eOutcome_retry)
                {
                    fStore.remove(batch);
                    delay = fSettings.fRetryDelay;
                    continue;
                }
            }
            catch (const std::exception& e)
            {
                LOG_ERROR("analytics: event store %s failed: %s", fStore.path().c_str(), e.what());
            }
            if (fStopping.load())
                break;
            LOG_INFO("analytics: retrying in %lld ms", static_cast<long long>(delay.count()));
            std::unique_lock<std::mutex> lock(fMutex);
            // Only a stop ends this wait early; new events do not shorten it. They are not missed,
            // because the next round reads the store anyway.
            fWake.wait_for(lock, delay, [this] { return fStopping.load(); });
            // With the default settings the waits are 1, 2, 4 and so on up to 256 s, then 300 s
            // each time.
            delay = std::min(delay * 2, fSettings.fRetryDelayMax);
        }
    }

    cEventSender::eOutcome cEventSender::sendBatch(const std::vector<tStoredEvent>& iBatch)
    {
        std::string error;
        const long code = post(makeBody(iBatch), error);
        if (code >= 200 && code < 300)
        {
            LOG_DEBUG("analytics: %zu events sent", iBatch.size());
            return eOutcome_sent;
        }
        // A single event too large for the collector can never be sent; keeping it would block the rest.
        if (code == 413 && iBatch.size() == 1)
        {
            LOG_ERROR("analytics: collector %s refused an event of %zu bytes as too large; it is dropped",
                      collectorUrl().c_str(), iBatch.front().fPayload.size());
            return eOutcome_refused;
        }
        // During a stop a cut-off transfer is expected, so it is not reported.
        if (!fStopping.load())
            LOG_INFO("analytics: sending %zu events to %s failed: %s", iBatch.size(), collectorUrl().c_str(),
                     code == 0 ? error.c_str() : ("HTTP " + std::to_string(code)).c_str());
        return eOutcome_retry;
    }

    // Returns the HTTP status, or 0 with a text in oError when no complete answer came.
    long cEventSender::post(const std::string& iBody, std::string& oError)
    {
        CURL* handle = fHttpState->acquireHandle();
        if (!handle)
        {
            oError = "libcurl could not create a handle";
            return 0;
        }
        // Zeroed so that the first byte tells afterwards whether libcurl wrote a detail text.
        char errorBuffer[CURL_ERROR_SIZE] = {};
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
        const std::string url = collectorUrl();
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its timeouts, which does not work in a process with
        // several threads.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // With the size given, libcurl does not look for a terminating zero. It does not copy the
        // body either, so iBody must live until the transfer is over.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(iBody.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, iBody.data());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discardBody);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
        // Progress calls are off by default; without this line the stop callback would not run.
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &abortAfterStopGrace);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &fStopRequestedAt);
        if (fSettings.fProtocol == eSendProtocol_https)
        {
            curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        }
        // An HTTP error status still gives CURLE_OK, so a 500 is returned as code 500 with oError
        // left empty.
        const CURLcode result = curl_easy_perform(handle);
        long code = 0;
        if (result == CURLE_OK)
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        else
            oError = std::string(curl_easy_strerror(result)) + (errorBuffer[0] ? std::string(": ") + errorBuffer : "");
        curl_easy_reset(handle);  // drops the pointers into this call's buffers
        curl_slist_free_all(headers);
        // Given back only after the reset, so the next user of the pooled handle finds none of
        // these options.
        fHttpState->releaseHandle(handle);
        return code;
    }
}
