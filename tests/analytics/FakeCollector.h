#pragma once
// An event collector of the test's own on 127.0.0.1 over TLS (the test CA's certificate): it
// records every batch posted to it and answers with a code the test chooses. It can go down
// (nothing listens) and come back on the same port.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QVR::Test
{
    struct tCollectedBatch
    {
        std::string fMethod;
        std::string fTarget;
        std::string fContentType;
        std::string fBody;
        int fAnswer = 0;  // the code the collector answered with
    };

    class cFakeCollector
    {
    public:
        cFakeCollector();
        ~cFakeCollector();
        cFakeCollector(const cFakeCollector&) = delete;
        cFakeCollector& operator=(const cFakeCollector&) = delete;

        // "127.0.0.1:<port>", the collector host setting.
        std::string host() const;
        void goDown();
        void comeBack();
        // The code for the next requests (200 at start). Bodies above iMaxBody bytes get 413.
        void answerWith(int iCode);
        void refuseBodiesAbove(size_t iMaxBody);

        std::vector<tCollectedBatch> batches() const;
        // The events of every batch answered with 2xx, in arrival order.
        std::vector<nlohmann::json> acceptedEvents() const;
        bool waitForAcceptedEvents(size_t iCount, std::chrono::milliseconds iTimeout) const;
        bool waitForBatches(size_t iCount, std::chrono::milliseconds iTimeout) const;

    private:
        struct tListener;
        struct tShared;
        std::shared_ptr<tShared> fShared;
        std::unique_ptr<tListener> fListener;
        uint16_t fPort = 0;
    };
}
