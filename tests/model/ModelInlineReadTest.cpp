// Reads by id through the store's interface: the store's own records are read in place below the
// interface's bound, everything else goes to the implementation's checked read.

#include "TestSupport.h"

#include "platform/common/Model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // A store of another kind: its values live in a map, and it offers no inline reads.
    class cMapStore final : public Model::iStore
    {
    public:
        std::map<int, float> fValues;
        int fCheckedReads = 0;

        int declare(const char*, int) override { return -1; }
        int find(const char*) override { return -1; }
        int getMaxObjects() override { return 64; }
        int getNumObjects() override { return static_cast<int>(fValues.size()); }
        const char* getName(int) override { return ""; }
        int getKind(int) override { return Model::kKindFloat; }
        void setFloat(int iId, float iValue) override { fValues[iId] = iValue; }
        void setString(int, const void*, int) override {}
        void getString(int, std::string& oText) override { oText.clear(); }
        int getStringBytes(int, void*, int) override { return 0; }
        int getStringLength(int) override { return 0; }
        void addListener(const Model::tObserverHandle&, int, int, Model::iObserver*, bool) override {}
        void removeListener(const Model::tObserverHandle&, int, int, Model::iObserver*) override {}
        void enableListener(const Model::tObserverHandle&, int, int, bool, Model::iObserver*) override {}
        int processNotifications(const Model::tObserverHandle&) override { return 0; }
        Model::tObserverHandle createObserverHandle(Model::iObserver*, bool, int) override { return {}; }
        int getNumStores() override { return 1; }
        int getInstanceId() override { return 0; }
        void getFloatInAllStores(int, std::vector<float>&) override {}
        void getStringInAllStores(int, std::vector<std::string>&) override {}
        void setFloatInAllStores(int, float) override {}
        void setStringInAllStores(int, const char*) override {}
        void setMonitorFilters(bool, const std::vector<std::string>*) override {}
        bool setMonitorEnabled(bool) override { return false; }
        bool isMonitored(int) override { return false; }
        int getMonitoredSetCount() override { return 0; }
        int getMonitoredGetCount() override { return 0; }
        void resetMonitoredSetCount() override {}
        void resetMonitoredGetCount() override {}
        std::shared_ptr<Model::iMidiScratchPad> getMidiScratchPad() override { return {}; }
        Model::tNamedValue getNamedValue(const std::string&) override { return nullptr; }
        void setNamedValue(const std::string&, Model::tNamedValue) override {}

    protected:
        float getFloatChecked(int iId) override
        {
            ++fCheckedReads;
            const auto found = fValues.find(iId);
            return found == fValues.end() ? -1.0f : found->second;
        }
    };
}

TEST(ModelInlineRead, AnotherImplementationAnswersEveryReadItself)
{
    auto map = std::make_shared<cMapStore>();
    map->setFloat(0, 4.5f);
    map->setFloat(3, -2.0f);
    const Model::tStore store = map;
    struct cCase
    {
        int fId;
        float fValue;
    };
    for (const cCase& c : {cCase{0, 4.5f}, cCase{3, -2.0f}, cCase{1, -1.0f}, cCase{-1, -1.0f}, cCase{1 << 20, -1.0f}})
    {
        SCOPED_TRACE(c.fId);
        EXPECT_EQ(store->getFloat(c.fId), c.fValue);
    }
    EXPECT_EQ(map->fCheckedReads, 5);
}

// Each store reads its own records, also while others live beside it and after one of them went.
TEST(ModelInlineRead, EachStoreReadsItsOwnObjects)
{
    Model::tStore first = Model::makeStore(8);
    Model::tStore second = Model::makeStore(300);
    Model::tStore third = Model::makeStore(8);
    const int a = first->declare("Same", Model::kKindFloat);
    const int b = second->declare("Same", Model::kKindFloat);
    const int c = third->declare("Same", Model::kKindFloat);
    ASSERT_EQ(a, b);
    ASSERT_EQ(b, c);
    first->setFloat(a, 1.0f);
    second->setFloat(b, 2.0f);
    third->setFloat(c, 3.0f);
    second.reset();
    EXPECT_EQ(first->getFloat(a), 1.0f);
    EXPECT_EQ(third->getFloat(c), 3.0f);
    EXPECT_EQ(first->getFloat(1), 2.0f) << "InstanceCount after the second store went";
}

// Through the interface: ids out of range (below the capacity, at it and far past it) read 0, an
// object declared later reads at once, a string object reads 0, and every read is counted and
// logged while the monitor is on and none after it is off.
TEST(ModelInlineRead, InterfaceReadsFollowTheCountAndTheMonitor)
{
    Model::tStore store = Model::makeStore(32);
    const int x = store->declare("X", Model::kKindFloat);
    const int text = store->declare("Text", Model::kKindString);
    store->setFloat(x, 1.5f);
    for (const int bad : {-1, INT_MIN, text + 1, 31, 32, 1 << 20, INT_MAX})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(store->getFloat(bad), 0.0f);
    }
    EXPECT_EQ(store->getFloat(text), 0.0f);
    EXPECT_EQ(store->getFloat(x), 1.5f);

    QVR::Test::cCapturedLog log;
    store->setMonitorFilters(true, nullptr);
    EXPECT_EQ(store->getFloat(x), 1.5f);
    const int y = store->declare("Y", Model::kKindFloat);
    store->setFloat(y, 2.5f);
    EXPECT_EQ(store->getFloat(y), 2.5f);
    EXPECT_EQ(store->getFloat(y + 1), 0.0f) << "not declared: not logged";
    EXPECT_EQ(store->getMonitoredGetCount(), 2);
    int logged = 0;
    for (const std::string& line : log.lines())
        logged += line.find("Model Monitor get:  ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(logged, 2);

    store->setMonitorEnabled(false);
    const int z = store->declare("Z", Model::kKindFloat);
    store->setFloat(z, 3.5f);
    EXPECT_EQ(store->getFloat(x), 1.5f);
    EXPECT_EQ(store->getFloat(y), 2.5f);
    EXPECT_EQ(store->getFloat(z), 3.5f);
    EXPECT_EQ(store->getMonitoredGetCount(), 2);
}

// An object another thread declares and writes is read by id here once its id is handed over.
TEST(ModelInlineRead, AnObjectDeclaredOnAnotherThreadReadsItsValue)
{
    Model::tStore store = Model::makeStore(128);
    std::atomic<int> handedOver{-1};
    std::thread writer([&] {
        for (int k = 0; k < 100; ++k)
        {
            const int id = store->declare(("Late" + std::to_string(k)).c_str(), Model::kKindFloat);
            store->setFloat(id, static_cast<float>(k) + 0.5f);
            handedOver.store(id, std::memory_order_release);
        }
    });
    int seen = 0;
    float last = -1.0f;
    while (seen < 100)
    {
        const int id = handedOver.load(std::memory_order_acquire);
        if (id < 0)
        {
            std::this_thread::yield();
            continue;
        }
        const float value = store->getFloat(id);
        EXPECT_GE(value, last) << "values only grow";
        EXPECT_EQ(value, static_cast<float>(id - 2) + 0.5f);
        last = value;
        seen = id - 1;
    }
    writer.join();
}
