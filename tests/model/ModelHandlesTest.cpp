/*
 * Tests handle types that bind to one store object, and the caching that some of them do. The
 * central path is this: a write to the store raises a notification, the notification clears the
 * cache, and the next read fetches the value or meta text again. With a queued observer handle the
 * middle step waits for processNotifications, so old values stay visible until then; with a direct
 * handle it happens during the write. Later tests add smoothing, a binding that fails midway, and
 * the cache that shares params by id.
 */
#include "ModelTestSupport.h"

#include "platform/common/Model.h"
#include "platform/common/ModelHandles.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

using ModelTest::readString;

namespace
{
    // Member order matters: the two handles are created from fStore and fOwner, so both must be
    // declared, and thus constructed, before them.
    class ModelHandles : public ::testing::Test
    {
    protected:
        struct cNoOp : Model::iObserver
        {
            void objectChanged(int, int, Model::cNotificationItem*) override {}
        } fOwner;
        Model::tStore fStore = Model::makeStore(128);
        Model::tObserverHandle fQueued = fStore->createObserverHandle(&fOwner, false, -1);
        Model::tObserverHandle fDirect = fStore->createObserverHandle(&fOwner, true, -1);
    };
}

TEST_F(ModelHandles, StringWrapReadsAndWritesItsObject)
{
    const int id = fStore->declare("Title", Model::kKindString);
    Model::cStringWrap wrap;
    wrap.bindByName(fStore, "Title");
    EXPECT_EQ(wrap.getId(), id);
    wrap.set("hello");
    EXPECT_EQ(readString(fStore, id), "hello");
    // The stored length includes the terminator: five letters give 6.
    EXPECT_EQ(fStore->getStringLength(id), 6);
    fStore->setString(id, "changed", -1);
    EXPECT_EQ(wrap.get(), "changed");
    EXPECT_STREQ(wrap.getCString(), "changed");

    Model::cStringWrap missing;
    missing.bindByName(fStore, "NoSuchName");
    EXPECT_EQ(missing.getId(), -1);
    EXPECT_EQ(missing.get(), "");
    missing.set("ignored");
    wrap.unbind();
    EXPECT_EQ(wrap.get(), "");
}

TEST_F(ModelHandles, FloatWrapCachesOnlyWhileItListens)
{
    const int id = fStore->declare("Level", Model::kKindFloat);
    Model::cFloatWrap plain;
    plain.bind(fStore, id);
    fStore->setFloat(id, 1.0f);
    EXPECT_EQ(plain.get(), 1.0f);
    fStore->setFloat(id, 2.0f);
    EXPECT_EQ(plain.get(), 2.0f) << "without a handle every read goes to the store";

    Model::cFloatWrap cached;
    cached.bind(fStore, id, fQueued);
    // Binding doesn't read the value; the first get fills the cache.
    EXPECT_FALSE(cached.isCacheCurrent());
    EXPECT_EQ(cached.get(), 2.0f);
    EXPECT_TRUE(cached.isCacheCurrent());
    fStore->setFloat(id, 3.0f);
    EXPECT_EQ(cached.get(), 2.0f) << "stable until the owner drains its handle";
    EXPECT_EQ(fStore->processNotifications(fQueued), 1);
    EXPECT_FALSE(cached.isCacheCurrent());
    EXPECT_EQ(cached.get(), 3.0f);

    cached.set(4.0f);
    EXPECT_EQ(fStore->getFloat(id), 4.0f);
    // The wrap's own write is visible at once, without draining the handle.
    EXPECT_EQ(cached.get(), 4.0f);
    EXPECT_TRUE(cached.invalidateCache());
    // The result tells whether there was a current cache to drop, so a second call returns false.
    EXPECT_FALSE(cached.invalidateCache());

    // Unbinding removes the listener.
    cached.unbind();
    fStore->setFloat(id, 5.0f);
    EXPECT_EQ(fStore->processNotifications(fQueued), 0);
    EXPECT_EQ(cached.get(), 0.0f);
}

TEST_F(ModelHandles, FloatParamBindingCreatesTheValueWithTheSpecDefault)
{
    Model::cFloatParam param;
    param.bind(fStore, "Cutoff", -1, fQueued, "{ 0.25, 1, 20, 20000 }", true, true);
    const int id = fStore->find("Cutoff");
    ASSERT_GE(id, 0);
    EXPECT_EQ(param.getId(), id);
    // The default is a raw value: 0.25 is stored, not the roughly 112.5 it scales to.
    EXPECT_EQ(fStore->getFloat(id), 0.25f);
    EXPECT_EQ(fStore->getFloat(fStore->find("Cutoff.AudioToGui")), 1.0f);
    EXPECT_EQ(readString(fStore, fStore->find("Cutoff.meta")), "{ 0.25, 1, 20, 20000 }");
    EXPECT_EQ(param.get(), 0.25f);
    EXPECT_NEAR(param.getScaled(), 20.0f * std::pow(1000.0f, 0.25f), 0.01f);

    // A second binding with another meta text keeps and parses the stored one.
    Model::cFloatParam again;
    again.bind(fStore, "Cutoff", -1, fQueued, "{ 0, 0, 0, 1 }", true, false);
    EXPECT_EQ(readString(fStore, fStore->find("Cutoff.meta")), "{ 0.25, 1, 20, 20000 }");
    EXPECT_EQ(again.getMeta().fScale.fType, 1);

    // Binding by id needs no name.
    Model::cFloatParam byId;
    byId.bind(fStore, nullptr, id, fQueued, "{ 0 }", true, false);
    EXPECT_EQ(byId.get(), 0.25f);

    // A param needs a valid observer handle, and either a name or an id; the bind throws without
    // them.
    EXPECT_THROW(byId.bind(fStore, "X", -1, Model::tObserverHandle(), "{ 0 }", true, false), std::invalid_argument);
    EXPECT_THROW(byId.bind(fStore, nullptr, -1, fQueued, "{ 0 }", true, false), std::invalid_argument);
}

TEST_F(ModelHandles, FloatParamRefreshesValueAndMetaAfterTheirNotifications)
{
    Model::cFloatParam param;
    param.bind(fStore, "Gain", -1, fQueued, "{ 0.5, 0, 0, 10 }", true, false);
    const int id = param.getId();
    const int metaId = param.getMetaId();
    EXPECT_EQ(param.getScaled(), 5.0f);

    fStore->setFloat(id, 0.2f);
    EXPECT_EQ(param.getScaled(), 5.0f);
    fStore->processNotifications(fQueued);
    EXPECT_FALSE(param.isRawCurrent());
    EXPECT_FLOAT_EQ(param.getScaled(), 2.0f);
    EXPECT_EQ(param.getMeta().fScale.fMax, 10.0f);

    fStore->setString(metaId, "{ 0.5, 0, 0, 100 }", -1);
    fStore->processNotifications(fQueued);
    EXPECT_FLOAT_EQ(param.getScaled(), 20.0f) << "the changed meta text is parsed on the next read";

    // Callers that must see a change at once drop the caches themselves.
    fStore->setFloat(id, 1.0f);
    // The write still waits in the queue, so this read gives the old 0.2 * 100 = 20.
    EXPECT_FLOAT_EQ(param.getScaled(), 20.0f);
    EXPECT_TRUE(param.invalidate());
    EXPECT_FLOAT_EQ(param.getScaled(), 100.0f);

    param.set(0.5f);
    EXPECT_EQ(fStore->getFloat(id), 0.5f);
    EXPECT_EQ(param.get(), 0.5f);
}

TEST_F(ModelHandles, DisplayScaleIsUsedOnlyWhenAsked)
{
    Model::cFloatParam plain;
    plain.bind(fStore, "Plain", -1, fDirect, "{ 0.5, 0, 0, 10 }", true, false);
    EXPECT_EQ(plain.getScaled(true), plain.getScaled(false));

    Model::cFloatParam shown;
    shown.bind(fStore, "Shown", -1, fDirect, R"({ 0.5, 0, 0, 10, "@displayScale,\"{ 0, 0, 0, 100 }\"" })", true,
               false);
    EXPECT_FLOAT_EQ(shown.getScaled(false), 5.0f);
    // Both scales start from the raw 0.5, giving 0.5 * 10 = 5 and 0.5 * 100 = 50; the display
    // scale isn't applied to the already scaled 5.
    EXPECT_FLOAT_EQ(shown.getScaled(true), 50.0f);
    // A direct handle clears the caches in the writing thread.
    fStore->setFloat(shown.getId(), 0.1f);
    EXPECT_FLOAT_EQ(shown.getScaled(false), 1.0f);
    EXPECT_FLOAT_EQ(shown.getScaled(true), 10.0f);
}

TEST_F(ModelHandles, SmoothedReadsRampToTheTargetAndSnapExactly)
{
    Model::cFloatParam param;
    param.bindWithSmoothing(fStore, "Smooth", -1, fDirect, 0.0f, 0.01f, 0.2f, true, 24, 0.0f, 1.0f, 0.5f, nullptr);
    EXPECT_EQ(param.getSmoothedScaled(1000.0f), 0.0f) << "the first read after binding is the target";
    // The state is shared, so this pointer still sees the new ramp time after the meta text is
    // parsed again below.
    const std::shared_ptr<Model::cParamSmoothing> smoothing = param.getMeta().fSmoothing;
    ASSERT_TRUE(smoothing);
    EXPECT_FLOAT_EQ(smoothing->fMaxStep, 1638.4f);
    EXPECT_EQ(smoothing->fCoefficient, 1.0f);

    param.set(1.0f);
    // A ramp of 0.01 s at 1000 reads per second takes 10 reads, each moving by 0.1.
    for (int k = 1; k <= 9; ++k)
        EXPECT_NEAR(param.getSmoothedScaled(1000.0f), 0.1f * k, 1e-5f) << k;
    // The tenth read is compared exactly: it must land on the target, not on a sum of rounded
    // steps.
    EXPECT_EQ(param.getSmoothedScaled(1000.0f), 1.0f);
    EXPECT_EQ(param.getSmoothedScaled(1000.0f), 1.0f);

    param.set(0.0f);
    EXPECT_NEAR(param.getSmoothedScaled(1000.0f), 0.9f, 1e-5f);
    // Dropping the ramp makes the next read jump to the target 0 instead of going on to 0.8.
    param.resetSmoothing();
    EXPECT_EQ(param.getSmoothedScaled(1000.0f), 0.0f);

    // A meta text's own smoothing times reach the state, and a new rate recomputes the step.
    fStore->setString(param.getMetaId(), "{ 0, 24, 0, 1, 0.5, \"@@S0.05\" }", -1);
    param.set(1.0f);
    // 0.05 s at 1000 reads per second is 50 steps, so one step is 1 / 50 = 0.02.
    EXPECT_NEAR(param.getSmoothedScaled(1000.0f), 0.02f, 1e-5f);
    EXPECT_FLOAT_EQ(smoothing->fRampTime, 0.05f);
    // At 500 the ramp has 25 steps of 0.04, added to the 0.02 already reached.
    EXPECT_NEAR(param.getSmoothedScaled(500.0f), 0.06f, 1e-5f);

    // Without smoothing the smoothed read is the scaled value.
    Model::cFloatParam unsmoothed;
    unsmoothed.bind(fStore, "Unsmoothed", -1, fDirect, "{ 0.3, 0, 0, 2 }", true, false);
    EXPECT_FLOAT_EQ(unsmoothed.getSmoothedScaled(1000.0f), 0.6f);
}

TEST_F(ModelHandles, AParamWhoseBindingFailedHalfWayLeavesNoRegistration)
{
    Model::tStore small = Model::makeStore(3);  // room for the meta object, none for the value
    // The handle gets two listener records, so one kept by the failed binding would be missing for
    // the two registrations at the end.
    Model::tObserverHandle handle = small->createObserverHandle(&fOwner, true, 2);
    {
        Model::cFloatParam param;
        EXPECT_THROW(param.bind(small, "Value", -1, handle, "{ 0 }", true, false), std::runtime_error);
    }
    // Both records are free again, and writing the meta object calls nobody.
    const int metaId = small->find("Value.meta");
    ASSERT_GE(metaId, 0);
    // The handle is direct, so a registration left behind would call into the destroyed param
    // during this write.
    small->setString(metaId, "{ 1 }", -1);
    ModelTest::cRecordingObserver observer(small);
    small->addListener(handle, metaId, 0, &observer, false);
    small->addListener(handle, 0, 0, &observer, false);
}

TEST_F(ModelHandles, CacheHandsOutOneParamPerId)
{
    Model::tCache cache = Model::makeCache(fStore, fQueued, true);
    try
    {
        // A try block instead of EXPECT_THROW, because the message text is checked too.
        cache->get(-1);
        FAIL() << "no error for id -1";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "cCache::get: invalid id");
    }
    EXPECT_THROW(cache->getByName("Missing"), std::runtime_error);
    EXPECT_THROW(cache->get(100000), std::runtime_error);

    const int id = fStore->declare("Volume", Model::kKindFloat);
    fStore->setFloat(id, 0.4f);
    Model::cFloatParam* first = cache->get(id);
    EXPECT_EQ(cache->get(id), first);
    // Lookups by id and by name give the same pointer, so callers share one cached value and meta.
    EXPECT_EQ(cache->getByName("Volume"), first);
    EXPECT_FLOAT_EQ(first->getScaled(), 0.4f);
    // The object had no spec, so the cache gave it a default one; the 0 in that text didn't
    // replace the stored 0.4.
    EXPECT_EQ(readString(fStore, fStore->find("Volume.meta")), "{ 0, 24, 0, 1, 0.5, \"@format,%f\" }");
}
