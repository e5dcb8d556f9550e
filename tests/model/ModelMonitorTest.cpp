/*
 * Checks the model store's monitor, which logs and counts reads and writes of chosen objects. Each
 * test makes its own store, declares objects and switches the monitor on, then looks at
 * isMonitored, at captured log lines or at the store's counters. A write made before the switch is
 * neither logged nor counted and serves as the known old value in a later "was" text, so the order
 * of writing, switching on and starting the capture decides the expected numbers. The counters
 * keep their values when the monitor goes off.
 */
#include "ModelTestSupport.h"
#include "TestSupport.h"

#include "platform/common/Model.h"
#include "platform/common/ModelStoreImpl.h"
#include "platform/common/ModelHandles.h"

#include <gtest/gtest.h>

#include <regex>

namespace
{
    // Counts lines, not occurrences: a line that holds the part twice still adds 1.
    int countContaining(const std::vector<std::string>& iLines, const std::string& iPart)
    {
        int count = 0;
        for (const std::string& line : iLines)
            count += line.find(iPart) != std::string::npos ? 1 : 0;
        return count;
    }
}

TEST(ModelMonitor, FiltersSelectByCaseSensitiveSubstring)
{
    Model::tStore store = Model::makeStore(32);
    const int master = store->declare("MasterGain", Model::kKindFloat);
    const int meta = store->declare("Gain.meta", Model::kKindString);
    const int lower = store->declare("gain", Model::kKindFloat);

    EXPECT_FALSE(store->isMonitored(master)) << "off in a new store";
    const std::vector<std::string> gain = {"Gain"};
    store->setMonitorFilters(true, &gain);
    EXPECT_TRUE(store->isMonitored(master));
    EXPECT_TRUE(store->isMonitored(meta));
    EXPECT_FALSE(store->isMonitored(lower));
    EXPECT_TRUE(store->isMonitored(master)) << "the cached answer";

    const std::vector<std::string> none;
    // An empty list and a null list are opposites: an empty list selects nothing, while nullptr
    // further down means no filtering, so each object is monitored. The answer for master was true
    // just before, so it also has to be worked out anew after a filter change.
    store->setMonitorFilters(true, &none);
    EXPECT_FALSE(store->isMonitored(master));
    // The empty string is found at position 0 of any name, so this one filter also selects "gain".
    const std::vector<std::string> anything = {""};
    store->setMonitorFilters(true, &anything);
    EXPECT_TRUE(store->isMonitored(lower));
    store->setMonitorFilters(true, nullptr);
    EXPECT_TRUE(store->isMonitored(lower));
    EXPECT_TRUE(store->isMonitored(0));

    store->setMonitorFilters(true, &gain);
    // setMonitorEnabled returns the state before the call: true here because the monitor was on,
    // then false below because this call had switched it off.
    EXPECT_TRUE(store->setMonitorEnabled(false));
    EXPECT_FALSE(store->isMonitored(master));
    EXPECT_FALSE(store->setMonitorEnabled(true));
    EXPECT_TRUE(store->isMonitored(master)) << "the filters survive switching off and on";
    EXPECT_FALSE(store->isMonitored(lower));

    // Filters given while disabling are dropped.
    store->setMonitorFilters(false, &gain);
    EXPECT_FALSE(store->setMonitorEnabled(true));
    EXPECT_TRUE(store->isMonitored(lower));
}

TEST(ModelMonitor, WritesAreLoggedAndCounted)
{
    Model::tStore store = Model::makeStore(32);
    const int x = store->declare("X", Model::kKindFloat);
    const int other = store->declare("Other", Model::kKindFloat);
    store->setFloat(x, 1.0f);
    const std::vector<std::string> filters = {"X"};
    store->setMonitorFilters(true, &filters);

    QVR::Test::cCapturedLog log;
    store->setFloat(x, 2.0f);
    // Writing the value already stored is logged with its own "(no change)" text and still
    // counted, which makes the count below 2. The write to Other adds neither a line nor a count.
    store->setFloat(x, 2.0f);
    store->setFloat(other, 5.0f);
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(countContaining(lines, "Model Monitor set:  X = 2 (was 1)"), 1);
    EXPECT_EQ(countContaining(lines, "Model Monitor set:  (no change) X = 2"), 1);
    EXPECT_EQ(countContaining(lines, "Other"), 0);
    EXPECT_EQ(countContaining(lines, "[ERROR]"), 2) << "monitor lines are errors, so they always show";
    EXPECT_EQ(store->getMonitoredSetCount(), 2);

    store->resetMonitoredSetCount();
    EXPECT_EQ(store->getMonitoredSetCount(), 0);
    store->setFloat(x, 3.0f);
    EXPECT_EQ(store->getMonitoredSetCount(), 1);

    log.clear();
    // Of the three reads below only this one counts: Other does not pass the filter and the last
    // is a string read.
    EXPECT_EQ(store->getFloat(x), 3.0f);
    EXPECT_EQ(store->getFloat(other), 5.0f);
    std::string text;
    store->getString(x, text);  // string reads are not monitored
    EXPECT_EQ(store->getMonitoredGetCount(), 1);
    EXPECT_EQ(countContaining(log.lines(), "Model Monitor get:  X"), 1);
    store->resetMonitoredGetCount();
    EXPECT_EQ(store->getMonitoredGetCount(), 0);
}

// Wraps that read their record without calling the store are sent to the store while a monitor
// is on, also when they were bound before it was switched on, and read inline again after.
TEST(ModelMonitor, FloatWrapReadsAreLoggedWhileAMonitorIsOn)
{
    Model::tStore store = Model::makeStore(32);
    Model::tStore other = Model::makeStore(32);
    const int x = store->declare("X", Model::kKindFloat);
    store->setFloat(x, 1.5f);
    // Bound while no monitor is on, so the later switch has to redirect a wrap that already
    // exists. The second wrap is bound with the monitor already on and covers the other order.
    Model::cFloatWrap before;
    before.bind(store, x);
    EXPECT_EQ(before.get(), 1.5f);
    EXPECT_EQ(store->getMonitoredGetCount(), 0);

    // Another store's monitor sends the reads to the store too, which logs nothing for them.
    other->setMonitorEnabled(true);
    EXPECT_EQ(before.get(), 1.5f);
    EXPECT_EQ(store->getMonitoredGetCount(), 0);

    store->setMonitorFilters(true, nullptr);
    QVR::Test::cCapturedLog log;
    Model::cFloatWrap after;
    after.bind(store, x);
    EXPECT_EQ(before.get(), 1.5f);
    EXPECT_EQ(after.get(), 1.5f);
    EXPECT_EQ(store->getMonitoredGetCount(), 2);
    EXPECT_EQ(countContaining(log.lines(), "Model Monitor get:  X"), 2);

    // A wrap unbound while monitoring is no longer repointed when the monitors go off.
    after.unbind();
    other->setMonitorEnabled(false);
    EXPECT_EQ(before.get(), 1.5f);
    EXPECT_EQ(store->getMonitoredGetCount(), 3) << "one monitor is still on";
    store->setMonitorEnabled(false);
    // The new value shows that the wrap reads the live record again and not a copy kept from the
    // monitored time. The unbound wrap gives 0; had it been repointed with the other one it would
    // give 2.5.
    store->setFloat(x, 2.5f);
    EXPECT_EQ(before.get(), 2.5f);
    EXPECT_EQ(after.get(), 0.0f);
    EXPECT_EQ(store->getMonitoredGetCount(), 3);
}

// A holder of the concrete store reads inline through one bound that stands for the number of
// objects and the monitor's switch: ids out of range read 0, an object declared after the last
// switch reads at once, and every read is logged while the monitor is on (also of objects declared
// while it was on) and none after it is off; float writes check the same bound.
TEST(ModelMonitor, InlineReadsOfTheConcreteStoreFollowTheMonitorAndNewObjects)
{
    Model::tStore store = Model::makeStore(32);
    // The cast makes a temporary shared pointer that is gone after this statement; the reference
    // stays valid because store keeps owning the object for the whole test.
    Model::cStore& concrete = *std::static_pointer_cast<Model::cStore>(store);
    const int x = store->declare("X", Model::kKindFloat);
    store->setFloat(x, 1.5f);
    EXPECT_EQ(concrete.getFloat(x), 1.5f);
    EXPECT_EQ(concrete.getFloat(x + 1), 0.0f) << "not declared yet";
    EXPECT_EQ(concrete.getFloat(-1), 0.0f);
    // 31 would fit in a store made for 32 objects but is not declared, and 1 << 20 lies far past
    // the end, so the bound has to follow the number of objects, not the capacity.
    EXPECT_EQ(concrete.getFloat(31), 0.0f);
    EXPECT_EQ(concrete.getFloat(1 << 20), 0.0f);

    QVR::Test::cCapturedLog log;
    store->setMonitorFilters(true, nullptr);
    EXPECT_EQ(concrete.getFloat(x), 1.5f);
    const int y = store->declare("Y", Model::kKindFloat);
    store->setFloat(y, 2.5f);
    EXPECT_EQ(concrete.getFloat(y), 2.5f);
    EXPECT_EQ(store->getMonitoredGetCount(), 2);
    EXPECT_EQ(countContaining(log.lines(), "Model Monitor get:  Y"), 1);

    store->setMonitorEnabled(false);
    // Y was declared with the monitor on and Z with it off; both have to be readable inline now,
    // while the count stays at the 2 monitored reads.
    const int z = store->declare("Z", Model::kKindFloat);
    store->setFloat(z, 3.5f);
    EXPECT_EQ(concrete.getFloat(x), 1.5f);
    EXPECT_EQ(concrete.getFloat(y), 2.5f);
    EXPECT_EQ(concrete.getFloat(z), 3.5f);
    EXPECT_EQ(store->getMonitoredGetCount(), 2);

    // Writes follow the same bound: out of range they change nothing, and they are logged while
    // the monitor is on.
    const int setsBefore = store->getMonitoredSetCount();
    store->setFloat(-1, 9.0f);
    store->setFloat(store->getNumObjects(), 9.0f);
    store->setFloat(1 << 20, 9.0f);
    store->setMonitorEnabled(true);
    // Z still holding 3.5 shows that the stray writes, one of them to the first id past Z, did not
    // land in the last object. This read is counted, 2 to 3, as the monitor is on again.
    EXPECT_EQ(concrete.getFloat(z), 3.5f);
    EXPECT_EQ(store->getMonitoredGetCount(), 3);
    EXPECT_EQ(store->getMonitoredSetCount(), setsBefore);
    store->setFloat(z, 4.5f);
    EXPECT_EQ(store->getMonitoredSetCount(), setsBefore + 1);
    store->setMonitorEnabled(false);
    store->setFloat(z, 5.5f);
    EXPECT_EQ(store->getMonitoredSetCount(), setsBefore + 1);
    EXPECT_EQ(concrete.getFloat(z), 5.5f);
    EXPECT_EQ(store->getNumObjects(), 5) << "InstanceId, InstanceCount, X, Y and Z";
}

TEST(ModelMonitor, StringValuesShowTheirLengthAndAtMost63Characters)
{
    Model::tStore store = Model::makeStore(32);
    const int s = store->declare("S", Model::kKindString);
    store->setMonitorFilters(true, nullptr);
    QVR::Test::cCapturedLog log;
    store->setString(s, "abc", 3);
    EXPECT_TRUE(log.contains("Model Monitor set:  S = 3 abc (was 1 ")) << log.text();

    log.clear();
    const std::string longText(100, 'z');
    store->setString(s, longText.c_str(), -1);
    // A length of -1 stores the terminator too, so 100 letters are logged as 101. The 63
    // characters include that number and the space: "101 " takes 4, which leaves 59 letters. "
    // (was" has to follow directly, so a 60th letter would fail the check.
    const std::string shown = "S = 101 " + std::string(59, 'z') + " (was 3 abc)";
    EXPECT_TRUE(log.contains(shown)) << log.text();

    log.clear();
    store->setFloat(s, 0.25f);
    EXPECT_TRUE(log.contains("S = 0.25 (was 101 zzz")) << log.text();
}

TEST(ModelMonitor, ListenerCallsAreLogged)
{
    Model::tStore store = Model::makeStore(32);
    const int x = store->declare("X", Model::kKindFloat);
    store->setFloat(x, 1.5f);
    ModelTest::cRecordingObserver observer(store);
    Model::tObserverHandle queued = store->createObserverHandle(&observer, false, -1);
    Model::tObserverHandle direct = store->createObserverHandle(&observer, true, -1);
    store->setMonitorFilters(true, nullptr);

    QVR::Test::cCapturedLog log;
    // A registration is direct when either its handle or the last argument says so: user id 8 is
    // direct on the queued handle, 9 is direct although false is passed, and only 7 is queued.
    store->addListener(queued, x, 7, nullptr, false);
    store->addListener(queued, x, 8, nullptr, true);
    store->addListener(direct, x, 9, nullptr, false);
    store->enableListener(queued, x, 7, false, nullptr);
    store->removeListener(queued, x, 7, nullptr);
    const std::string text = log.text();
    // The handle's address differs from run to run, so these lines are matched by pattern and not
    // as fixed text.
    const std::string pointer = "0x[0-9a-f]+";
    EXPECT_TRUE(std::regex_search(
        text, std::regex("Model Monitor:  X   addListener\\(\\) h = " + pointer + "  userId = 7 \\(value : 1.5\\) queued")))
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("userId = 8 \\(value : 1.5\\) direct")));
    EXPECT_TRUE(std::regex_search(text, std::regex("userId = 9 \\(value : 1.5\\) direct")));
    EXPECT_TRUE(std::regex_search(
        text, std::regex("Model Monitor:  X   enableListener\\(false\\) h = " + pointer + " \\(value : 1.5\\)")));
    EXPECT_TRUE(
        std::regex_search(text, std::regex("Model Monitor:  X   removeListener\\(\\) h = " + pointer + " \\(value : 1.5\\)")));
    EXPECT_EQ(store->getMonitoredSetCount(), 0) << "listener calls are not counted";
}

TEST(ModelMonitor, DestroyingAHandleLogsTheRemovalOfEachRegistration)
{
    Model::tStore store = Model::makeStore(32);
    const int x = store->declare("X", Model::kKindFloat);
    const int y = store->declare("Y", Model::kKindFloat);
    store->setFloat(y, 2.5f);
    ModelTest::cRecordingObserver observer(store);
    std::vector<std::string> filters{"Y"};
    store->setMonitorFilters(true, &filters);
    for (const bool direct : {false, true})
    {
        SCOPED_TRACE(direct ? "direct" : "queued");
        Model::tObserverHandle handle = store->createObserverHandle(&observer, direct, -1);
        store->addListener(handle, x, 1, nullptr, false);
        store->addListener(handle, y, 2, nullptr, false);
        store->addListener(handle, y, 3, nullptr, false);
        store->setFloat(y, direct ? 4.0f : 3.0f);  // the queued one stays pending

        QVR::Test::cCapturedLog log;
        // Dropping the handle removes its registrations with no removeListener call in the test.
        // Two lines are expected, for user ids 2 and 3 on Y; the filter keeps X out of the log.
        handle.reset();
        EXPECT_EQ(countContaining(log.lines(), "Model Monitor:  Y   removeListener() h = "), 2) << log.text();
        EXPECT_EQ(countContaining(log.lines(), "removeListener()"), 2) << "X is not monitored";
    }
}

TEST(ModelMonitor, MonitoredObjectsMakeDeliveryTracesVisible)
{
    Model::tStore store = Model::makeStore(32);
    const int x = store->declare("X", Model::kKindFloat);
    const int quiet = store->declare("Quiet", Model::kKindFloat);
    ModelTest::cRecordingObserver observer(store);
    Model::tObserverHandle direct = store->createObserverHandle(&observer, true, -1);
    store->addListener(direct, x, 0, nullptr, false);
    store->addListener(direct, quiet, 0, nullptr, false);
    const std::vector<std::string> filters = {"X"};
    store->setMonitorFilters(true, &filters);

    QVR::Test::cCapturedLog log;
    // A delivery trace needs both the trace flags and a monitored object. The flags are on for
    // both writes, so any difference between them in the log comes from the filter alone.
    setTraceEnabled(true);
    store->setFloat(x, 1.0f);
    store->setFloat(quiet, 1.0f);
    setTraceEnabled(false);
    EXPECT_EQ(countContaining(log.lines(), "Model set direct notification nr 0"), 1);
    EXPECT_EQ(countContaining(log.lines(), "Model set queued notifications (0)"), 1);
    // Both callbacks ran, so the missing trace for Quiet is a matter of logging and not of
    // delivery.
    EXPECT_EQ(observer.fCalls.load(), 2);

    // With the trace flags off the scope writes nothing.
    log.clear();
    store->setFloat(x, 2.0f);
    EXPECT_EQ(countContaining(log.lines(), "Model set direct notification"), 0);
}

// With the monitor on for every object, the values of secret objects (as the debug dump knows them)
// and of the key-event object appear only as the placeholder, in set lines and listener lines.
TEST(ModelMonitor, SecretsAndKeyEventsAreLoggedRedacted)
{
    Model::tStore store = Model::makeStore(32);
    ModelTest::cRecordingObserver observer(store);
    Model::tObserverHandle handle = store->createObserverHandle(&observer, false, -1);
    const char* const names[] = {"TextEditorText", "UserAuthToken", "LoginPassword", "KeyEventData"};
    // These values are stored while the monitor is off, so "hunter2" could reach the log only as
    // the old value of the next write.
    for (const char* name : names)
        store->setString(store->declare(name, Model::kKindString), "hunter2", -1);
    const int gain = store->declare("Gain", Model::kKindFloat);
    store->setMonitorFilters(true, nullptr);

    QVR::Test::cCapturedLog log;
    for (const char* name : names)
    {
        const int id = store->find(name);
        // Two equal writes cover both set formats: the changed line, which also prints the old
        // value, and the "(no change)" line. The listener calls cover three more places that print
        // a value.
        store->setString(id, "s3cret-typed", -1);
        store->setString(id, "s3cret-typed", -1);
        store->addListener(handle, id, 1, nullptr, false);
        store->enableListener(handle, id, 1, false, nullptr);
        store->removeListener(handle, id, 1, nullptr);
    }
    store->setFloat(gain, 0.5f);
    const std::string text = log.text();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        const std::string n = name;
        EXPECT_NE(text.find("Model Monitor set:  " + n + " = <redacted> (was <redacted>)"), std::string::npos);
        EXPECT_NE(text.find("Model Monitor set:  (no change) " + n + " = <redacted>"), std::string::npos);
        // In these patterns .* does not cross a line break, so the placeholder has to stand on the
        // same line as the name.
        EXPECT_TRUE(std::regex_search(text, std::regex("Model Monitor:  " + n + "   addListener\\(\\) .*\\(value : <redacted>\\)")));
        EXPECT_TRUE(std::regex_search(text, std::regex("Model Monitor:  " + n + "   enableListener.*\\(value : <redacted>\\)")));
        EXPECT_TRUE(std::regex_search(text, std::regex("Model Monitor:  " + n + "   removeListener.*\\(value : <redacted>\\)")));
    }
    // Other objects keep their values in the log.
    EXPECT_NE(text.find("Model Monitor set:  Gain = 0.5 (was 0)"), std::string::npos) << text;
    // Four names with two writes each and one write of Gain make 9: redacted and unchanged writes
    // count, listener calls do not.
    EXPECT_EQ(store->getMonitoredSetCount(), 9);
}
