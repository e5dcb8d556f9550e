#pragma once
// Sends stored events to the collector on a thread of its own: batches of the oldest events as one
// JSON POST each, removed from the store only once the collector has taken them, retried with a
// growing delay while it cannot be reached.

#include "EventStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class iTavrinHTTPGlobalState;

namespace QVR::Tracking
{
    enum eSendMethod
    {
        eSendMethod_get,
        eSendMethod_post,
    };

    enum eSendProtocol
    {
        eSendProtocol_http,
        eSendProtocol_https,
    };

    struct tSenderSettings
    {
        std::string fCollectorHost;  // a bare host name, optionally with ":port"
        eSendMethod fMethod = eSendMethod_post;
        eSendProtocol fProtocol = eSendProtocol_https;
        size_t fSendLimit = 200;       // events per request
        size_t fByteLimitPost = 50000;  // bytes of one POST body
        size_t fByteLimitGet = 1000;    // bytes of one GET request (GET is not sent by this layer)
        std::string fEventStorePath;
        std::chrono::milliseconds fRetryDelay{1000};      // after the first failure, doubled after each further one
        std::chrono::milliseconds fRetryDelayMax{300000};
    };

    // The path every batch is posted to, after the collector host.
    extern const char* const kCollectorPath;

    class cEventSender
    {
    public:
        // Refuses an empty host, one with a scheme or one that is not a plain host name, and any
        // method but POST. Opens the event store; sending starts with start().
        cEventSender(tSenderSettings iSettings, std::shared_ptr<iTavrinHTTPGlobalState> iHttpState);
        ~cEventSender();
        cEventSender(const cEventSender&) = delete;
        cEventSender& operator=(const cEventSender&) = delete;

        // Stores the event and wakes the sending thread; returns without waiting for the network.
        void add(const std::string& iPayload);

        void start();
        // Lets the transfer in flight finish within a short grace time, then ends it, and joins
        // the thread; unsent events stay in the store.
        void stop();

        std::string collectorUrl() const;
        const cEventStore& store() const { return fStore; }

    private:
        enum eOutcome
        {
            eOutcome_sent,
            eOutcome_refused,  // the collector will never take it
            eOutcome_retry,
        };

        void run();
        eOutcome sendBatch(const std::vector<tStoredEvent>& iBatch);
        long post(const std::string& iBody, std::string& oError);

        const tSenderSettings fSettings;
        std::shared_ptr<iTavrinHTTPGlobalState> fHttpState;
        cEventStore fStore;

        std::mutex fMutex;
        std::condition_variable fWake;
        bool fPending = false;
        std::atomic<bool> fStopping{false};
        std::atomic<int64_t> fStopRequestedAt{0};  // steady-clock nanoseconds
        std::thread fThread;
    };
}
