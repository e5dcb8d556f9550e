#include "ModelTestSupport.h"

#include "platform/common/Model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using ModelTest::cRecordingObserver;

namespace
{
    class ModelListeners : public ::testing::Test
    {
    protected:
        Model::tStore fStore = Model::makeStore(64);
        cRecordingObserver fObserver{fStore};
        int fId = fStore->declare("Value", Model::kKindFloat);
    };

    // One write step of a notification case: a float, or a text when fText is set.
    struct tWrite
    {
        float fValue;
        const char* fText;
    };
}

TEST_F(ModelListeners, OnlyRealChangesNotifyInBothModes)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct tCase
    {
        const char* fLabel;
        std::vector<tWrite> fSetup;   // written before the listener is added
        std::vector<tWrite> fWrites;  // each followed by a delivery
        int fExpected;
    };
    const tCase cases[] = {
        {"1.0 twice", {}, {{1.0f, nullptr}, {1.0f, nullptr}}, 1},
        {"NaN twice", {}, {{nan, nullptr}, {nan, nullptr}}, 2},
        {"-0.0 over 0.0", {}, {{-0.0f, nullptr}}, 0},
        {"0.0 over a string", {{0.0f, "text"}}, {{0.0f, nullptr}}, 1},
        {"a string over 0.0", {}, {{0.0f, ""}}, 1},
        {"the same text twice", {}, {{0.0f, "abc"}, {0.0f, "abc"}}, 1},
        {"two different texts", {}, {{0.0f, "abc"}, {0.0f, "abd"}}, 2},
        {"a longer text with the same start", {{0.0f, "abc"}}, {{0.0f, "abcd"}}, 1},
    };
    for (const bool direct : {true, false})
    {
        for (const tCase& c : cases)
        {
            SCOPED_TRACE(std::string(c.fLabel) + (direct ? " (direct)" : " (queued)"));
            Model::tStore store = Model::makeStore(8);
            const int id = store->declare("X", Model::kKindFloat);
            cRecordingObserver observer(store);
            const auto write = [&](const tWrite& iWrite) {
                if (iWrite.fText)
                    store->setString(id, iWrite.fText, -1);
                else
                    store->setFloat(id, iWrite.fValue);
            };
            for (const tWrite& w : c.fSetup)
                write(w);
            Model::tObserverHandle handle = store->createObserverHandle(&observer, direct, -1);
            store->addListener(handle, id, 5, nullptr, false);
            int delivered = 0;
            for (const tWrite& w : c.fWrites)
            {
                write(w);
                delivered += store->processNotifications(handle);
            }
            EXPECT_EQ(observer.fCalls.load(), c.fExpected);
            EXPECT_EQ(delivered, direct ? 0 : c.fExpected);
        }
    }
}

TEST_F(ModelListeners, DirectObserversRunInTheWritingThreadAndSeeTheNewValue)
{
    Model::tObserverHandle handle = fStore->createObserverHandle(&fObserver, true, -1);
    fStore->addListener(handle, fId, 42, nullptr, false);
    std::thread writer([&] { fStore->setFloat(fId, 2.5f); });
    const std::thread::id writerId = writer.get_id();
    writer.join();
    EXPECT_EQ(fObserver.fCalls.load(), 1);
    EXPECT_EQ(fObserver.fLastThread, writerId);
    EXPECT_EQ(fObserver.fLastId, fId);
    EXPECT_EQ(fObserver.fLastUserId, 42);
    EXPECT_FALSE(fObserver.fLastWasQueued);
    EXPECT_EQ(fObserver.fLastValue, 2.5f);
    EXPECT_EQ(fStore->processNotifications(handle), 0);
}

TEST_F(ModelListeners, QueuedDeliveryCoalescesAndShowsTheLastValue)
{
    Model::tObserverHandle handle = fStore->createObserverHandle(&fObserver, false, -1);
    fStore->addListener(handle, fId, 3, nullptr, false);
    for (int k = 1; k <= 5; ++k)
        fStore->setFloat(fId, static_cast<float>(k));
    EXPECT_EQ(fObserver.fCalls.load(), 0);
    EXPECT_EQ(fStore->processNotifications(handle), 1);
    EXPECT_EQ(fObserver.fCalls.load(), 1);
    EXPECT_TRUE(fObserver.fLastWasQueued);
    EXPECT_EQ(fObserver.fLastUserId, 3);
    EXPECT_EQ(fObserver.fLastValue, 5.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 0);

    // Several registrations are each delivered, and an explicit observer overrides the default.
    cRecordingObserver other(fStore);
    fStore->addListener(handle, fId, 3, &other, false);
    fStore->setFloat(fId, 6.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 2);
    EXPECT_EQ(fObserver.fCalls.load(), 2);
    EXPECT_EQ(other.fCalls.load(), 1);
}

TEST_F(ModelListeners, RunningOutOfRecordsThrowsAndRemovalFreesOne)
{
    Model::tObserverHandle handle = fStore->createObserverHandle(&fObserver, false, 1);
    fStore->addListener(handle, fId, 0, nullptr, false);
    const int other = fStore->declare("Other", Model::kKindFloat);
    try
    {
        fStore->addListener(handle, other, 0, nullptr, false);
        FAIL() << "no error without a free record";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(),
                     "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners for this observer)");
    }
    // The failed registration left nothing behind.
    fStore->setFloat(other, 1.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 0);

    fStore->removeListener(handle, fId, 0, nullptr);
    fStore->addListener(handle, other, 0, nullptr, false);
    fStore->setFloat(other, 2.0f);
    fStore->setFloat(fId, 2.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 1);
    EXPECT_EQ(fObserver.fLastId, other);
}

// Many registrations on one object: every one is delivered once, removals from the middle leave
// the rest, and the freed places are reused.
TEST_F(ModelListeners, ManyRegistrationsOfOneObjectAreEachDeliveredOnce)
{
    struct cCountingByUser : Model::iObserver
    {
        std::vector<int> fCalls = std::vector<int>(100, 0);
        void objectChanged(int, int iUserId, Model::cNotificationItem*) override
        {
            ++fCalls[static_cast<size_t>(iUserId)];
        }
    } counting;
    Model::tObserverHandle queued = fStore->createObserverHandle(&counting, false, 100);
    Model::tObserverHandle direct = fStore->createObserverHandle(&counting, true, 100);
    for (int user = 0; user < 40; ++user)
        fStore->addListener(user % 2 == 0 ? queued : direct, fId, user, nullptr, false);
    for (int user = 0; user < 40; user += 3)
        fStore->removeListener(user % 2 == 0 ? queued : direct, fId, user, nullptr);
    for (int user = 40; user < 60; ++user)
        fStore->addListener(user % 2 == 0 ? queued : direct, fId, user, nullptr, false);
    fStore->setFloat(fId, 1.0f);
    fStore->processNotifications(queued);
    for (int user = 0; user < 60; ++user)
        EXPECT_EQ(counting.fCalls[static_cast<size_t>(user)], user < 40 && user % 3 == 0 ? 0 : 1) << "user " << user;
}

TEST_F(ModelListeners, DisabledRegistrationsAreSkippedUntilEnabledAgain)
{
    Model::tObserverHandle handle = fStore->createObserverHandle(&fObserver, false, -1);
    fStore->addListener(handle, fId, 1, nullptr, false);
    fStore->setFloat(fId, 1.0f);
    fStore->enableListener(handle, fId, 1, false, nullptr);
    EXPECT_EQ(fStore->processNotifications(handle), 0) << "queued before it was disabled: dropped";
    fStore->setFloat(fId, 2.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 0) << "not queued while disabled";
    EXPECT_EQ(fObserver.fCalls.load(), 0);

    fStore->enableListener(handle, fId, 1, true, nullptr);
    fStore->setFloat(fId, 3.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 1);

    // Direct registrations obey the flag too; an unknown registration is ignored.
    cRecordingObserver direct(fStore);
    Model::tObserverHandle directHandle = fStore->createObserverHandle(&direct, true, -1);
    fStore->addListener(directHandle, fId, 1, nullptr, false);
    fStore->enableListener(directHandle, fId, 1, false, nullptr);
    fStore->enableListener(directHandle, fId, 99, true, nullptr);
    fStore->setFloat(fId, 4.0f);
    EXPECT_EQ(direct.fCalls.load(), 0);
    fStore->enableListener(directHandle, fId, 1, true, nullptr);
    fStore->setFloat(fId, 5.0f);
    EXPECT_EQ(direct.fCalls.load(), 1);
}

TEST_F(ModelListeners, ARegistrationRemovedWhilePendingIsRecycledByTheNextDelivery)
{
    Model::tObserverHandle handle = fStore->createObserverHandle(&fObserver, false, 1);
    fStore->addListener(handle, fId, 0, nullptr, false);
    fStore->setFloat(fId, 1.0f);
    fStore->removeListener(handle, fId, 0, nullptr);

    const int other = fStore->declare("Other", Model::kKindFloat);
    EXPECT_THROW(fStore->addListener(handle, other, 0, nullptr, false), std::runtime_error)
        << "the record is still in the queue";
    EXPECT_EQ(fStore->processNotifications(handle), 0);
    EXPECT_EQ(fObserver.fCalls.load(), 0);

    fStore->addListener(handle, other, 0, nullptr, false);
    fStore->setFloat(other, 1.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 1);
    EXPECT_EQ(fObserver.fLastId, other);
}

// A registration whose observer removes it during its own delivery is free again once that
// delivery is over, also when the removal comes from a delivery of it nested in another one (the
// observer writes its object and drains the handle first).
TEST_F(ModelListeners, ARegistrationRemovedFromWithinItsDeliveryIsFreeAfterwards)
{
    struct cSelfRemover : Model::iObserver
    {
        Model::tStore fStore;
        Model::tObserverHandle* fHandle = nullptr;
        bool fNested = false;
        int fDepth = 0;
        int fInnerDelivered = 0;
        void objectChanged(int iId, int, Model::cNotificationItem*) override
        {
            ++fDepth;
            if (fNested && fDepth == 1)
            {
                fStore->setFloat(iId, fStore->getFloat(iId) + 1.0f);
                fInnerDelivered += fStore->processNotifications(*fHandle);
            }
            else
                fStore->removeListener(*fHandle, iId, 0, this);
            --fDepth;
        }
    };
    for (const bool nested : {false, true})
    {
        SCOPED_TRACE(nested ? "removed in a nested delivery" : "removed in its delivery");
        cSelfRemover remover;
        remover.fStore = fStore;
        remover.fNested = nested;
        // One record: the next registration gets it only if it came back.
        Model::tObserverHandle handle = fStore->createObserverHandle(&remover, false, 1);
        remover.fHandle = &handle;
        fStore->addListener(handle, fId, 0, nullptr, false);
        fStore->setFloat(fId, fStore->getFloat(fId) + 1.0f);
        EXPECT_EQ(fStore->processNotifications(handle), 1);
        EXPECT_EQ(remover.fInnerDelivered, nested ? 1 : 0);

        const int other = fStore->declare("Other", Model::kKindFloat);
        ASSERT_NO_THROW(fStore->addListener(handle, other, 0, &fObserver, false));
        const int before = fObserver.fCalls.load();
        fStore->setFloat(other, fStore->getFloat(other) + 1.0f);
        EXPECT_EQ(fStore->processNotifications(handle), 1);
        EXPECT_EQ(fObserver.fCalls.load(), before + 1);
        fStore->removeListener(handle, other, 0, &fObserver);
    }
}

TEST_F(ModelListeners, ADirectRegistrationOnAQueuedHandleIsCalledByTheWriter)
{
    Model::tObserverHandle handle = fStore->createObserverHandle(&fObserver, false, -1);
    fStore->addListener(handle, fId, 0, nullptr, true);
    std::thread writer([&] { fStore->setFloat(fId, 1.0f); });
    const std::thread::id writerId = writer.get_id();
    writer.join();
    EXPECT_EQ(fObserver.fCalls.load(), 1);
    EXPECT_EQ(fObserver.fLastThread, writerId);
    EXPECT_EQ(fStore->processNotifications(handle), 0);
}

TEST_F(ModelListeners, RemovalWithoutAnObserverTakesTheQueuedRegistrationFirst)
{
    cRecordingObserver queued(fStore);
    cRecordingObserver direct(fStore);
    Model::tObserverHandle handle = fStore->createObserverHandle(&fObserver, false, -1);
    fStore->addListener(handle, fId, 7, &direct, true);
    fStore->addListener(handle, fId, 7, &queued, false);

    fStore->removeListener(handle, fId, 7, nullptr);
    fStore->setFloat(fId, 1.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 0);
    EXPECT_EQ(queued.fCalls.load(), 0);
    EXPECT_EQ(direct.fCalls.load(), 1);

    // A given observer must match; a wrong one removes nothing.
    fStore->removeListener(handle, fId, 7, &queued);
    fStore->setFloat(fId, 2.0f);
    EXPECT_EQ(direct.fCalls.load(), 2);
    fStore->removeListener(handle, fId, 7, &direct);
    fStore->setFloat(fId, 3.0f);
    EXPECT_EQ(direct.fCalls.load(), 2);
}

TEST_F(ModelListeners, DestroyingAHandleRemovesItsRegistrations)
{
    cRecordingObserver direct(fStore);
    Model::tObserverHandle directHandle = fStore->createObserverHandle(&direct, true, -1);
    Model::tObserverHandle queuedHandle = fStore->createObserverHandle(&fObserver, false, -1);
    fStore->addListener(directHandle, fId, 0, nullptr, false);
    fStore->addListener(queuedHandle, fId, 0, nullptr, false);
    fStore->setFloat(fId, 1.0f);  // leaves the queued one pending
    EXPECT_EQ(direct.fCalls.load(), 1);

    directHandle.reset();
    queuedHandle.reset();
    fStore->setFloat(fId, 2.0f);
    fStore->setFloat(fId, 3.0f);
    EXPECT_EQ(direct.fCalls.load(), 1);
    EXPECT_EQ(fObserver.fCalls.load(), 0);

    // A freed place in the object's list is reused.
    cRecordingObserver later(fStore);
    Model::tObserverHandle laterHandle = fStore->createObserverHandle(&later, true, -1);
    fStore->addListener(laterHandle, fId, 0, nullptr, false);
    fStore->setFloat(fId, 4.0f);
    EXPECT_EQ(later.fCalls.load(), 1);
}

TEST_F(ModelListeners, HandlesOfAnotherStoreAndUnknownIdsAreRefused)
{
    Model::tStore other = Model::makeStore(8);
    Model::tObserverHandle foreign = other->createObserverHandle(&fObserver, false, -1);
    EXPECT_THROW(fStore->addListener(foreign, fId, 0, nullptr, false), std::invalid_argument);
    EXPECT_EQ(fStore->processNotifications(foreign), 0);
    Model::tObserverHandle handle = fStore->createObserverHandle(&fObserver, false, -1);
    EXPECT_THROW(fStore->addListener(handle, -1, 0, nullptr, false), std::invalid_argument);
    EXPECT_THROW(fStore->addListener(handle, 1000, 0, nullptr, false), std::invalid_argument);
    EXPECT_THROW(fStore->addListener(Model::tObserverHandle(), fId, 0, nullptr, false), std::invalid_argument);
    fStore->removeListener(handle, -1, 0, nullptr);
    fStore->enableListener(handle, 1000, 0, true, nullptr);
}

TEST_F(ModelListeners, QueuedObserversMayChangeTheStoreDuringDelivery)
{
    // An observer that writes another object and registers a listener while it is delivered.
    struct cReacting : Model::iObserver
    {
        Model::tStore fStore;
        Model::tObserverHandle* fHandle = nullptr;
        int fTarget = -1;
        int fCalls = 0;
        void objectChanged(int iId, int, Model::cNotificationItem*) override
        {
            ++fCalls;
            fStore->setFloat(fTarget, fStore->getFloat(iId) * 2.0f);
            fStore->addListener(*fHandle, fTarget, 9, nullptr, false);
        }
    } reacting;
    reacting.fStore = fStore;
    reacting.fTarget = fStore->declare("Target", Model::kKindFloat);
    Model::tObserverHandle handle = fStore->createObserverHandle(&reacting, false, -1);
    reacting.fHandle = &handle;
    fStore->addListener(handle, fId, 0, nullptr, false);
    fStore->setFloat(fId, 4.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 1);
    EXPECT_EQ(fStore->getFloat(reacting.fTarget), 8.0f);
}

// A drain called from within a delivery takes the records queued then, in order: each record
// is delivered once, and none stays pending for ever.
TEST_F(ModelListeners, ADrainFromWithinADeliveryLeavesTheOuterBatchWhole)
{
    struct cCounting : Model::iObserver
    {
        Model::tStore fStore;
        Model::tObserverHandle* fHandle = nullptr;
        int fTrigger = -1;
        std::vector<int> fTargets;
        std::vector<int> fCalls;  // ids, in call order
        void objectChanged(int iId, int, Model::cNotificationItem*) override
        {
            fCalls.push_back(iId);
            if (iId != fTrigger)
                return;
            for (int target : fTargets)
                fStore->setFloat(target, fStore->getFloat(target) + 1.0f);
            fStore->processNotifications(*fHandle);
        }
    } counting;
    counting.fStore = fStore;
    counting.fTrigger = fId;
    const int later = fStore->declare("Later", Model::kKindFloat);
    counting.fTargets = {fStore->declare("Inner1", Model::kKindFloat), fStore->declare("Inner2", Model::kKindFloat)};
    Model::tObserverHandle handle = fStore->createObserverHandle(&counting, false, -1);
    counting.fHandle = &handle;
    for (int id : {fId, later, counting.fTargets[0], counting.fTargets[1]})
        fStore->addListener(handle, id, 0, nullptr, false);

    fStore->setFloat(fId, 1.0f);
    fStore->setFloat(later, 1.0f);
    // The inner drain takes what is queued in order, the outer one's second record first.
    EXPECT_EQ(fStore->processNotifications(handle), 1);
    EXPECT_EQ(counting.fCalls, (std::vector<int>{fId, later, counting.fTargets[0], counting.fTargets[1]}));

    counting.fCalls.clear();
    fStore->setFloat(later, 2.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 1);
    EXPECT_EQ(counting.fCalls, std::vector<int>{later});
}

namespace
{
    // A queued observer that, when told of its trigger object, does one thing to another
    // registration of the same handle before that one's turn in the batch comes.
    struct cBatchActor : Model::iObserver
    {
        Model::tStore fStore;
        Model::tObserverHandle* fHandle = nullptr;
        int fTrigger = -1;
        int fTarget = -1;
        enum eAction { eWriteTarget, eReRegisterTarget, eDisableTarget } fAction = eWriteTarget;
        std::vector<int> fCalls;  // ids, in call order

        void objectChanged(int iId, int, Model::cNotificationItem*) override
        {
            fCalls.push_back(iId);
            if (iId != fTrigger)
                return;
            switch (fAction)
            {
            case eWriteTarget:
                fStore->setFloat(fTarget, fStore->getFloat(fTarget) + 1.0f);
                break;
            case eReRegisterTarget:
                fStore->removeListener(*fHandle, fTarget, 0, nullptr);
                fStore->addListener(*fHandle, fTarget, 0, nullptr, false);
                break;
            case eDisableTarget:
                fStore->enableListener(*fHandle, fTarget, 0, false, nullptr);
                break;
            }
        }
    };
}

// Each record's pending flag is cleared just before its own delivery: what an earlier observer of
// the batch does to a later record's object or registration is seen when that record's turn comes.
TEST_F(ModelListeners, AnEarlierObserverOfTheBatchAffectsALaterRecordBeforeItsDelivery)
{
    struct tCase
    {
        cBatchActor::eAction fAction;
        std::vector<int> fFirstBatch;  // 0: trigger, 1: target
        int fSecondCount;
    };
    const tCase cases[] = {
        // The write lands while the target is still pending: covered by its coming delivery.
        {cBatchActor::eWriteTarget, {0, 1}, 0},
        // The old registration is gone and the new one has not changed since it was made.
        {cBatchActor::eReRegisterTarget, {0}, 0},
        {cBatchActor::eDisableTarget, {0}, 0},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.fAction));
        Model::tStore store = Model::makeStore(16);
        cBatchActor actor;
        actor.fStore = store;
        actor.fTrigger = store->declare("Trigger", Model::kKindFloat);
        actor.fTarget = store->declare("Target", Model::kKindFloat);
        actor.fAction = c.fAction;
        Model::tObserverHandle handle = store->createObserverHandle(&actor, false, 4);
        actor.fHandle = &handle;
        store->addListener(handle, actor.fTrigger, 0, nullptr, false);
        store->addListener(handle, actor.fTarget, 0, nullptr, false);
        store->setFloat(actor.fTrigger, 1.0f);
        store->setFloat(actor.fTarget, 1.0f);

        std::vector<int> expected;
        for (int which : c.fFirstBatch)
            expected.push_back(which == 0 ? actor.fTrigger : actor.fTarget);
        EXPECT_EQ(store->processNotifications(handle), static_cast<int>(expected.size()));
        EXPECT_EQ(actor.fCalls, expected);
        EXPECT_EQ(store->processNotifications(handle), c.fSecondCount);

        if (c.fAction == cBatchActor::eReRegisterTarget)
        {
            // The new registration works, and the old record went back to the free ones: with
            // four records, two registered, two more can be added.
            actor.fCalls.clear();
            store->setFloat(actor.fTarget, 5.0f);
            EXPECT_EQ(store->processNotifications(handle), 1);
            EXPECT_EQ(actor.fCalls, std::vector<int>{actor.fTarget});
            const int extra = store->declare("Extra", Model::kKindFloat);
            store->addListener(handle, extra, 1, nullptr, false);
            EXPECT_NO_THROW(store->addListener(handle, extra, 2, nullptr, false));
        }
    }
}

// The thread that drains queues its own writes apart from those of other threads while none of
// theirs waits: the records still arrive in the order of the writes that queued them, also when
// another thread takes the draining over.
TEST_F(ModelListeners, WritesOfTheDrainerAndOfOtherThreadsArriveInWriteOrder)
{
    struct cOrder : Model::iObserver
    {
        std::vector<int> fIds;
        void objectChanged(int iId, int, Model::cNotificationItem*) override { fIds.push_back(iId); }
    };
    struct tCase
    {
        const char* fLabel;
        std::vector<bool> fByOther;  // one write per object, in this order: by another thread or by the drainer
        bool fDrainOnOther;          // the drain that delivers them takes over on another thread
    };
    const tCase cases[] = {
        {"own only", {false, false, false}, false},
        {"own, other, own", {false, true, false}, false},
        {"other, own, other", {true, false, true}, false},
        {"other, other, own, own", {true, true, false, false}, false},
        {"own, own, other", {false, false, true}, false},
        {"own only, taken over", {false, false}, true},
        {"own, other, own, taken over", {false, true, false}, true},
    };
    std::vector<int> ids;
    for (int k = 0; k < 4; ++k)
        ids.push_back(fStore->declare(("Order" + std::to_string(k)).c_str(), Model::kKindFloat));
    float value = 0.0f;
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fLabel);
        cOrder order;
        const Model::tObserverHandle handle = fStore->createObserverHandle(&order, false, -1);
        for (int id : ids)
            fStore->addListener(handle, id, 0, nullptr, false);
        // A drain that takes a record makes this thread the drainer.
        value += 1.0f;
        fStore->setFloat(ids[0], value);
        ASSERT_EQ(fStore->processNotifications(handle), 1);
        order.fIds.clear();
        value += 1.0f;
        std::vector<int> expected;
        for (size_t k = 0; k < c.fByOther.size(); ++k)
        {
            if (c.fByOther[k])
                std::thread([&] { fStore->setFloat(ids[k], value); }).join();
            else
                fStore->setFloat(ids[k], value);
            expected.push_back(ids[k]);
        }
        int delivered = 0;
        if (c.fDrainOnOther)
            std::thread([&] { delivered = fStore->processNotifications(handle); }).join();
        else
            delivered = fStore->processNotifications(handle);
        EXPECT_EQ(delivered, static_cast<int>(expected.size()));
        EXPECT_EQ(order.fIds, expected);
    }
}

// A write that an observer makes while the drainer's own records before it still wait comes
// after them: this drain delivers those, the next one the write.
TEST_F(ModelListeners, AWriteDuringADrainComesAfterTheRecordsStillWaiting)
{
    struct cWriting : Model::iObserver
    {
        Model::tStore fStore;
        int fTrigger = -1;
        int fWritten = -1;
        std::vector<int> fIds;  // in call order
        void objectChanged(int iId, int, Model::cNotificationItem*) override
        {
            fIds.push_back(iId);
            if (iId == fTrigger)
                fStore->setFloat(fWritten, fStore->getFloat(fWritten) + 1.0f);
        }
    } writing;
    writing.fStore = fStore;
    writing.fTrigger = fStore->declare("Trigger", Model::kKindFloat);
    writing.fWritten = fStore->declare("Written", Model::kKindFloat);
    const int first = fStore->declare("First", Model::kKindFloat);
    const int second = fStore->declare("Second", Model::kKindFloat);
    const Model::tObserverHandle handle = fStore->createObserverHandle(&writing, false, -1);
    for (int id : {writing.fTrigger, writing.fWritten, first, second})
        fStore->addListener(handle, id, 0, nullptr, false);
    // A drain that takes a record makes this thread the drainer.
    fStore->setFloat(first, 1.0f);
    ASSERT_EQ(fStore->processNotifications(handle), 1);
    writing.fIds.clear();

    for (int id : {writing.fTrigger, first, second})
        fStore->setFloat(id, 2.0f);
    EXPECT_EQ(fStore->processNotifications(handle), 3);
    EXPECT_EQ(writing.fIds, (std::vector<int>{writing.fTrigger, first, second}));
    EXPECT_EQ(fStore->processNotifications(handle), 1);
    EXPECT_EQ(writing.fIds, (std::vector<int>{writing.fTrigger, first, second, writing.fWritten}));
}

TEST(ModelListenersConcurrency, QueuedDeliveryFollowsAWriterOnAnotherThread)
{
    Model::tStore store = Model::makeStore(16);
    const int id = store->declare("Counter", Model::kKindFloat);
    cRecordingObserver observer(store);
    Model::tObserverHandle handle = store->createObserverHandle(&observer, false, -1);
    store->addListener(handle, id, 0, nullptr, false);
    constexpr int kWrites = 20000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 1; k <= kWrites; ++k)
            store->setFloat(id, static_cast<float>(k));
        done.store(true);
    });
    float lastSeen = 0.0f;
    while (!done.load())
    {
        if (store->processNotifications(handle) > 0)
        {
            EXPECT_GE(observer.fLastValue, lastSeen) << "values seen by the owner only grow";
            lastSeen = observer.fLastValue;
        }
    }
    writer.join();
    store->processNotifications(handle);
    EXPECT_EQ(observer.fLastValue, static_cast<float>(kWrites));
    EXPECT_LE(observer.fCalls.load(), kWrites);
}

// A removal returns only after a delivery of that registration that another thread has under way
// has ended, so the observer may be destroyed right after it. An observer may remove itself.
TEST(ModelListenersConcurrency, RemovalWaitsForADeliveryUnderWay)
{
    const Model::tStore store = Model::makeStore(16);
    const int id = store->declare("Value", Model::kKindFloat);
    const Model::tObserverHandle handle = store->createObserverHandle(nullptr, false, -1);

    struct cSlowObserver : Model::iObserver
    {
        std::atomic<bool> fInside{false};
        std::atomic<bool> fDone{false};
        void objectChanged(int, int, Model::cNotificationItem*) override
        {
            fInside.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fDone.store(true);
        }
    } slow;
    store->addListener(handle, id, 0, &slow, false);
    store->setFloat(id, 1.0f);
    std::thread render([&] { store->processNotifications(handle); });
    while (!slow.fInside.load())
        std::this_thread::yield();
    store->removeListener(handle, id, 0, &slow);
    EXPECT_TRUE(slow.fDone.load()) << "the removal returned while the observer still ran";
    render.join();

    struct cSelfRemover : Model::iObserver
    {
        Model::tStore fStore;
        Model::tObserverHandle fHandle;
        int fCalls = 0;
        void objectChanged(int iId, int, Model::cNotificationItem*) override
        {
            ++fCalls;
            fStore->removeListener(fHandle, iId, 0, this);
        }
    } self;
    self.fStore = store;
    self.fHandle = handle;
    store->addListener(handle, id, 0, &self, false);
    store->setFloat(id, 2.0f);
    EXPECT_EQ(store->processNotifications(handle), 1);
    store->setFloat(id, 3.0f);
    EXPECT_EQ(store->processNotifications(handle), 0);
    EXPECT_EQ(self.fCalls, 1);

    // Draining from within an observer and then removing it: the inner drain must leave the
    // outer one's mark, or the removal would wait for its own delivery.
    struct cNestedRemover : Model::iObserver
    {
        Model::tStore fStore;
        Model::tObserverHandle fHandle;
        int fOther = -1;
        int fInner = 0;
        void objectChanged(int iId, int, Model::cNotificationItem*) override
        {
            if (iId == fOther)
                return;
            fStore->setFloat(fOther, fStore->getFloat(fOther) + 1.0f);
            fInner += fStore->processNotifications(fHandle);
            fStore->removeListener(fHandle, iId, 0, this);
        }
    } nested;
    nested.fStore = store;
    nested.fHandle = handle;
    nested.fOther = store->declare("Other", Model::kKindFloat);
    store->addListener(handle, id, 0, &nested, false);
    store->addListener(handle, nested.fOther, 0, &nested, false);
    store->setFloat(id, 4.0f);
    EXPECT_EQ(store->processNotifications(handle), 1);
    EXPECT_EQ(nested.fInner, 1);
    store->setFloat(id, 5.0f);
    EXPECT_EQ(store->processNotifications(handle), 0);
}

// Two threads write the same objects and then drain one handle at once, round after round, so
// that the draining passes between them with records of the last drainer's own still queued,
// while one of them also writes another object as they drain. Every record queued in a round is
// delivered in it exactly once, with the round's value, and the last write of the other object
// is heard.
TEST(ModelListenersConcurrency, TwoThreadsThatWriteAndDrainLoseAndRepeatNoRecord)
{
    constexpr int kObjects = 6;
    constexpr int kRounds = 2000;
    const Model::tStore store = Model::makeStore(16);
    std::vector<int> ids;
    for (int k = 0; k < kObjects; ++k)
        ids.push_back(store->declare(("Shared" + std::to_string(k)).c_str(), Model::kKindFloat));
    const int extra = store->declare("Extra", Model::kKindFloat);

    struct cCounting : Model::iObserver
    {
        Model::tStore fStore;
        std::atomic<int> fCalls{0};             // deliveries of the shared objects
        std::atomic<int> fWrongValues{0};       // of a shared object, not the round's value
        std::atomic<float> fRound{0.0f};
        std::atomic<float> fLastExtra{0.0f};
        void objectChanged(int iId, int iUserId, Model::cNotificationItem*) override
        {
            if (iUserId < 0)
            {
                fLastExtra.store(fStore->getFloat(iId));
                return;
            }
            ++fCalls;
            if (fStore->getFloat(iId) != fRound.load())
                ++fWrongValues;
        }
    } counting;
    counting.fStore = store;
    const Model::tObserverHandle handle = store->createObserverHandle(&counting, false, -1);
    for (int k = 0; k < kObjects; ++k)
        store->addListener(handle, ids[static_cast<size_t>(k)], k, nullptr, false);
    store->addListener(handle, extra, -1, nullptr, false);

    // Both threads meet here twice a round: after the writes and after the drains.
    std::atomic<int> arrived{0};
    auto meet = [&arrived](int iTimes) {
        arrived.fetch_add(1);
        while (arrived.load() < 2 * iTimes)
            std::this_thread::yield();
    };
    std::atomic<int> roundCalls[kRounds] = {};
    auto run = [&](bool iWritesExtra) {
        for (int round = 0; round < kRounds; ++round)
        {
            const float value = static_cast<float>(round + 1);
            counting.fRound.store(value);
            for (int id : ids)
                store->setFloat(id, value);
            meet(2 * round + 1);
            if (iWritesExtra)
                store->setFloat(extra, value);
            store->processNotifications(handle);
            meet(2 * round + 2);
            roundCalls[round].store(counting.fCalls.load());
        }
    };
    std::thread other(run, true);
    run(false);
    other.join();
    store->processNotifications(handle);

    int wrongRounds = 0;
    for (int round = 0; round < kRounds; ++round)
        wrongRounds += roundCalls[round].load() != kObjects * (round + 1);
    EXPECT_EQ(wrongRounds, 0) << "rounds whose records were not each delivered once";
    EXPECT_EQ(counting.fWrongValues.load(), 0);
    EXPECT_EQ(counting.fLastExtra.load(), static_cast<float>(kRounds));
}

// Two threads write objects of their own and drain one handle right after, round after round and
// without waiting for each other, so that the draining passes from one to the other while the one
// it leaves queues records of its own: the last write of every object is heard.
TEST(ModelListenersConcurrency, AThreadThatTakesOverTheDrainingLosesNoRecordOfTheOneItReplaces)
{
    constexpr int kPerThread = 3;
    constexpr int kRounds = 20000;
    const Model::tStore store = Model::makeStore(16);
    std::vector<int> ids;
    for (int k = 0; k < 2 * kPerThread; ++k)
        ids.push_back(store->declare(("Own" + std::to_string(k)).c_str(), Model::kKindFloat));

    // Both threads deliver, one registration possibly on both at once: each keeps the highest value.
    struct cHighest : Model::iObserver
    {
        Model::tStore fStore;
        std::atomic<float> fHighest[2 * kPerThread] = {};
        void objectChanged(int iId, int iUserId, Model::cNotificationItem*) override
        {
            const float value = fStore->getFloat(iId);
            std::atomic<float>& highest = fHighest[iUserId];
            float seen = highest.load();
            while (seen < value && !highest.compare_exchange_weak(seen, value))
            {
            }
        }
    } highest;
    highest.fStore = store;
    const Model::tObserverHandle handle = store->createObserverHandle(&highest, false, -1);
    for (int k = 0; k < 2 * kPerThread; ++k)
        store->addListener(handle, ids[static_cast<size_t>(k)], k, nullptr, false);

    std::atomic<int> started{0};
    auto run = [&](int iFirst) {
        started.fetch_add(1);
        while (started.load() < 2)
            std::this_thread::yield();
        for (int round = 1; round <= kRounds; ++round)
        {
            for (int k = iFirst; k < iFirst + kPerThread; ++k)
                store->setFloat(ids[static_cast<size_t>(k)], static_cast<float>(round));
            store->processNotifications(handle);
        }
    };
    std::thread other(run, kPerThread);
    run(0);
    other.join();
    store->processNotifications(handle);
    for (int k = 0; k < 2 * kPerThread; ++k)
        EXPECT_EQ(highest.fHighest[k].load(), static_cast<float>(kRounds)) << "object " << k;
}

// Registrations and handles come and go while another thread writes their object and two threads
// drain the queued handle at once (against the one-drainer rule): no observer is called once its
// removal (or its handle's end) has returned, and the registrations that stay see the last value.
TEST(ModelListenersConcurrency, RegistrationsComeAndGoUnderWritesAndTwoDrainers)
{
    const Model::tStore store = Model::makeStore(16);
    const int id = store->declare("Value", Model::kKindFloat);
    // Records removed while queued come back when a drain takes them, which two competing
    // drainers do slowly: room for all of them.
    constexpr int kRecords = 1024;
    const Model::tObserverHandle queued = store->createObserverHandle(nullptr, false, kRecords);
    const Model::tObserverHandle direct = store->createObserverHandle(nullptr, true, 64);

    struct cGuardedObserver : Model::iObserver
    {
        std::atomic<bool> fRemoved{false};
        std::atomic<int> fLateCalls{0};
        void objectChanged(int, int, Model::cNotificationItem*) override
        {
            if (fRemoved.load())
                ++fLateCalls;
        }
    };
    constexpr int kRounds = 300;
    std::vector<std::unique_ptr<cGuardedObserver>> observers;
    for (int k = 0; k < 3 * kRounds; ++k)
        observers.push_back(std::make_unique<cGuardedObserver>());
    // Two drainers may deliver one registration at the same time.
    struct cLastValue : Model::iObserver
    {
        Model::tStore fStore;
        std::atomic<float> fLast{0.0f};
        void objectChanged(int iId, int, Model::cNotificationItem*) override { fLast.store(fStore->getFloat(iId)); }
    } staying;
    staying.fStore = store;
    store->addListener(queued, id, 1000, &staying, false);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int k = 1; !stop.load(); ++k)
            store->setFloat(id, static_cast<float>(k % 100000));
    });
    auto drain = [&] {
        while (!stop.load())
            store->processNotifications(queued);
    };
    std::thread drainer1(drain);
    std::thread drainer2(drain);
    for (int round = 0; round < kRounds; ++round)
    {
        cGuardedObserver& viaQueue = *observers[static_cast<size_t>(3 * round)];
        cGuardedObserver& viaWriter = *observers[static_cast<size_t>(3 * round + 1)];
        cGuardedObserver& viaGoneHandle = *observers[static_cast<size_t>(3 * round + 2)];
        // A handle that goes away removes its registrations as a removal does.
        Model::tObserverHandle shortLived = store->createObserverHandle(&viaGoneHandle, true, 4);
        store->addListener(shortLived, id, 0, nullptr, false);
        std::this_thread::yield();
        shortLived.reset();
        viaGoneHandle.fRemoved.store(true);
        store->addListener(queued, id, round, &viaQueue, false);
        store->addListener(direct, id, round, &viaWriter, false);
        std::this_thread::yield();
        store->removeListener(queued, id, round, &viaQueue);
        viaQueue.fRemoved.store(true);
        store->removeListener(direct, id, round, &viaWriter);
        viaWriter.fRemoved.store(true);
    }
    stop.store(true);
    writer.join();
    drainer1.join();
    drainer2.join();
    store->setFloat(id, -1.0f);
    store->processNotifications(queued);
    EXPECT_EQ(staying.fLast.load(), -1.0f);
    int late = 0;
    for (const auto& observer : observers)
        late += observer->fLateCalls.load();
    EXPECT_EQ(late, 0) << "observers called after their removal returned";
    // Every record came back: the handle can hold its full number of registrations again.
    for (int k = 1; k < kRecords; ++k)
        ASSERT_NO_THROW(store->addListener(queued, id, 2000 + k, &staying, false));
}
