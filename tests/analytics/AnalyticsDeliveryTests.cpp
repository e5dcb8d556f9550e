// Delivery of stored events: kept while the collector cannot take them, sent once it can, each
// exactly once, in batches within the request limits.

#include "AnalyticsTestSupport.h"

#include "tavrin/analytics/tracker/EventSender.h"

#include <set>
#include <thread>

using namespace QVR::Test;
using nlohmann::json;

namespace
{
    // An upper limit for a slow machine; the polling loops below stop as soon as their condition
    // holds.
    const std::chrono::seconds kDeliveryWait(20);

    class AnalyticsDelivery : public cAnalyticsFixture
    {
    };

    // Keeps the order of the events and skips other kinds, such as session start, so the result
    // can be compared directly with the list of tracked names.
    std::vector<std::string> parameterNames(const std::vector<json>& iEvents)
    {
        std::vector<std::string> names;
        for (const json& event : iEvents)
            if (eventSchema(event) == pluginSchema("parameter_change"))
                names.push_back(event.at("event").at("data").at("parameterName"));
        return names;
    }

    // Fails on an event id seen twice; returns the ids.
    std::set<std::string> uniqueIds(const std::vector<json>& iEvents)
    {
        std::set<std::string> ids;
        // A failed expectation does not stop the loop, so one run reports every repeated id. The
        // set keeps one copy, so a duplicate also shows in the size the caller checks.
        for (const json& event : iEvents)
            EXPECT_TRUE(ids.insert(event.at("eventId").get<std::string>()).second) << "sent twice: " << event.dump();
        return ids;
    }
}

// Runs the same story for both kinds of failure, each with its own collector and store file, so
// nothing carries over from the first round to the second.
TEST_F(AnalyticsDelivery, EventsKeptWhileCollectorDownAndSentWhenBack)
{
    enum eFailure
    {
        eFailure_notListening,
        eFailure_serviceUnavailable,
    };
    for (eFailure failure : {eFailure_notListening, eFailure_serviceUnavailable})
    {
        SCOPED_TRACE(failure == eFailure_notListening ? "not listening" : "answering 503");
        cFakeCollector collector;
        useCollector(collector.host());
        // The failure is in place before the client exists; otherwise the session start could be
        // delivered at once and the counts below would be off.
        if (failure == eFailure_notListening)
            collector.goDown();
        else
            collector.answerWith(503);

        const std::string path = fFolder + "/failure" + std::to_string(failure) + "/events.db";
        auto analytics = createAnalytics(path, fullContext());
        std::vector<std::string> tracked;
        for (int i = 0; i < 25; ++i)
        {
            tracked.push_back("p" + std::to_string(i));
            analytics->trackParameterChanged(tracked.back(), static_cast<double>(i));
        }
        // Refused batches can be counted, so this case waits for three. With nothing listening
        // there is no batch to wait for, and a fixed pause gives the client time to try.
        if (failure == eFailure_serviceUnavailable)
            ASSERT_TRUE(collector.waitForBatches(3, kDeliveryWait));  // tried and refused more than once
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(collector.acceptedEvents().empty());
        // The session start plus 25 parameter changes.
        EXPECT_EQ(26u, storedEvents(path).size());

        collector.comeBack();
        collector.answerWith(200);
        ASSERT_TRUE(collector.waitForAcceptedEvents(26, kDeliveryWait));
        std::vector<json> accepted = collector.acceptedEvents();
        EXPECT_EQ(pluginSchema("plugin_session_start"), eventSchema(accepted.front()));
        // Equal lists mean that nothing was lost, repeated or reordered by the failed attempts.
        EXPECT_EQ(tracked, parameterNames(accepted));

        // Destroying the client adds the session stop, the 27th event, which may be sent or may
        // stay in the store.
        analytics.reset();
        // Whatever the collector has not taken by now is still in the store: together, every event once.
        std::vector<json> all = collector.acceptedEvents();
        const std::vector<json> left = storedEvents(path);
        all.insert(all.end(), left.begin(), left.end());
        EXPECT_EQ(27u, uniqueIds(all).size());
        // The leftovers were appended after the accepted events, so the newest event is last
        // whichever side holds it.
        EXPECT_EQ(pluginSchema("plugin_session_stop"), eventSchema(all.back()));
    }
}

TEST_F(AnalyticsDelivery, UnsentEventsSurviveTheClient)
{
    // Down for the whole life of the first client, so all it records has to come from the store
    // later.
    fCollector.goDown();
    {
        auto analytics = createAnalytics(storePath(), fullContext());
        for (int i = 0; i < 5; ++i)
            analytics->trackParameterChanged("before" + std::to_string(i), true);
    }
    const std::vector<json> left = storedEvents(storePath());
    // Session start, five changes and the session stop written when the client was destroyed.
    ASSERT_EQ(7u, left.size());

    fCollector.comeBack();
    auto analytics = createAnalytics(storePath(), fullContext());
    // The seven stored events plus the session start of the second client, which therefore sits at
    // index 7.
    ASSERT_TRUE(fCollector.waitForAcceptedEvents(8, kDeliveryWait));
    const std::vector<json> accepted = fCollector.acceptedEvents();
    ASSERT_EQ(8u, accepted.size());
    for (size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(left[i], accepted[i]) << i;  // the earlier run's events first, as they were stored
    EXPECT_EQ(pluginSchema("plugin_session_start"), eventSchema(accepted[7]));
    // The stored events keep the session context of the run that recorded them and do not take on
    // that of the client that sends them.
    EXPECT_NE(contextData(accepted[0], pluginSchema("plugin_session", "1-0-1")),
              contextData(accepted[7], pluginSchema("plugin_session", "1-0-1")));
    uniqueIds(accepted);
    // Removed from the store once their answer is in, which is just after the collector counts them.
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
    while (!storedEvents(storePath()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(storedEvents(storePath()).empty());
}

// Mixes events that reach the count limit first (450 small ones against 200 per batch) with events
// that reach the size limit first: 40 names of over 3000 characters make more than 120000 bytes
// against 50000.
TEST_F(AnalyticsDelivery, BatchesStayWithinLimits)
{
    fCollector.goDown();
    fCollector.refuseBodiesAbove(50000);  // as a collector would
    auto analytics = createAnalytics(storePath(), fullContext());
    std::vector<std::string> tracked;
    for (int i = 0; i < 450; ++i)
    {
        tracked.push_back("small" + std::to_string(i));
        analytics->trackParameterChanged(tracked.back(), std::string("v"));
    }
    for (int i = 0; i < 40; ++i)
    {
        tracked.push_back("large" + std::to_string(i) + std::string(3000, 'x'));
        analytics->trackParameterChanged(tracked.back(), std::string("v"));
    }
    // Too large even alone, and deliberately not in the tracked list. The event after it shows
    // that the queue moves on once this one is refused.
    analytics->trackParameterChanged("huge" + std::string(60000, 'x'), std::string("v"));
    tracked.push_back("last");
    analytics->trackParameterChanged("last", std::string("v"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    fCollector.comeBack();
    // The session start plus 491 tracked names: 450 small, 40 large and the last one.
    ASSERT_TRUE(fCollector.waitForAcceptedEvents(1 + tracked.size(), kDeliveryWait));
    const std::vector<json> accepted = fCollector.acceptedEvents();
    EXPECT_EQ(tracked, parameterNames(accepted));
    uniqueIds(accepted);

    int refused = 0;
    size_t largestBody = 0;
    for (const tCollectedBatch& batch : fCollector.batches())
    {
        const size_t events = json::parse(batch.fBody).at("events").size();
        EXPECT_LE(events, 200u);
        // 413 is the HTTP answer for a body that is too large.
        if (batch.fAnswer == 413)
        {
            ++refused;
            EXPECT_EQ(1u, events) << "only an event too large on its own goes out alone above the limit";
        }
        else
        {
            EXPECT_LE(batch.fBody.size(), 50000u);
            largestBody = std::max(largestBody, batch.fBody.size());
        }
    }
    EXPECT_EQ(1, refused) << "the event the collector can never take is dropped, not retried";
    // No accepted event comes near this size alone, so a body this large must hold several.
    EXPECT_GT(largestBody, 45000u) << "stored events go out together, not one by one";
}

// Small events fill a batch up to the count limit.
TEST_F(AnalyticsDelivery, SenderBatchesAtMostTheSendLimit)
{
    // Uses the sender directly, without a client, so no session events mix into the counts. All
    // 450 events are added before start() and the collector is still down then, so the batches
    // form from a full store: 200, 200 and the remaining 50.
    fCollector.goDown();
    QVR::Tracking::tSenderSettings settings;
    settings.fCollectorHost = fCollector.host();
    settings.fEventStorePath = ":memory:";
    // Short delays let the sender retry soon after the collector returns.
    settings.fRetryDelay = std::chrono::milliseconds(20);
    settings.fRetryDelayMax = std::chrono::milliseconds(50);
    QVR::Tracking::cEventSender sender(settings, getTavrinGlobals()->getHTTPGlobalState());
    for (int i = 0; i < 450; ++i)
        sender.add(json{{"eventId", std::to_string(i)}}.dump());
    sender.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fCollector.comeBack();
    ASSERT_TRUE(fCollector.waitForAcceptedEvents(450, kDeliveryWait));
    std::vector<size_t> sizes;
    // Batches with another answer are left out, so a retried batch would not be counted twice.
    for (const tCollectedBatch& batch : fCollector.batches())
        if (batch.fAnswer == 200)
            sizes.push_back(json::parse(batch.fBody).at("events").size());
    EXPECT_EQ((std::vector<size_t>{200, 200, 50}), sizes);
    const std::vector<json> accepted = fCollector.acceptedEvents();
    // The ids are the numbers 0 to 449 as text, so position and id must agree across batch borders
    // too.
    for (size_t i = 0; i < accepted.size(); ++i)
        EXPECT_EQ(std::to_string(i), accepted[i].at("eventId")) << "oldest first";
    // The collector counts a batch when it answers; the sender removes it once the answer is read.
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
    // The deadline ends the loop if the store never empties, and the expectation after it then
    // reports the failure.
    while (sender.store().count() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0u, sender.store().count());
}
