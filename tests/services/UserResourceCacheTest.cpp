// The user-resource cache of the services object: keys, one entry per key, loading once, unloading
// least recently used first past the budget, and the refusal of keys no loader can serve.

#include "MediaTestFiles.h"
#include "ServicesTestSupport.h"

#include "platform/common/LogUtils.h"
#include "tavrin/gui/draw/GUIBitmap.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <atomic>
#include <mutex>
#include <thread>

using namespace QVR::Test;

namespace
{
    // Guards gLines, since a log line may come from any thread. The log callback is a plain
    // function that captures nothing, so its lines are collected in globals.
    std::mutex gLinesMutex;
    std::vector<std::string> gLines;

    void collectLine(const char* iLine, void*)
    {
        std::lock_guard<std::mutex> hold(gLinesMutex);
        gLines.emplace_back(iLine);
    }

    // Fixture with a fresh services object per test, so each test starts with an empty cache and
    // its own budget. Bitmaps are real PNG files in the app domain, and their size in the cache is
    // width times height times 4 bytes.
    class UserResourceCache : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            fApp = domainFolder("app");
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
        }

        void TearDown() override
        {
            // Done here and not at the end of a test, so the callback and tracing are also
            // switched off after a failure and do not leak into later tests.
            setLogCallback(nullptr, nullptr);
            setInfoTraceEnabled(false);
            fGlobals.reset();
            cHermeticFolders::TearDown();
        }

        // A bitmap of iBytes / 4 pixels in "app".
        std::shared_ptr<iSharedUserResource> bitmapOf(const std::string& iName, int iWidth, int iHeight)
        {
            writeFile(fApp + iName, makePng(iWidth, iHeight));
            // Returns the entry without decoding the file. Cache usage grows only when getResource
            // is called on it.
            return fGlobals->getSharedUserResource(eUserResourceKind_bitmap, "app", iName.c_str(), false, "");
        }

        std::string fApp;
        std::shared_ptr<cTavrinGlobals> fGlobals;
    };
}

TEST_F(UserResourceCache, KeysAndTheirSeparators)
{
    // A key is "|||", a capital letter for the kind (0 gives A, 2 gives C), the caller's extra
    // text, "@@@", "F" for a flat name or "_" for a path, then domain, ":" and name.
    const std::string plain = fGlobals->makeUserResourceKey(0, "app", "Images/knob.png", false, "");
    EXPECT_EQ(plain, "|||A@@@_app:Images/knob.png");
    EXPECT_EQ(fGlobals->makeUserResourceKey(0, "app", "Images/knob.png", true, "x2"), "|||Ax2@@@Fapp:Images/knob.png");
    EXPECT_EQ(fGlobals->makeUserResourceKey(2, "user", "a.wav", false, ""), "|||C@@@_user:a.wav");

    // A processed key is the whole source key followed by "|||", a small letter for the operation
    // and its arguments. Parsing cuts at the last "|||" and splits the arguments at spaces; with
    // nothing after the letter the list is empty.
    const std::string processed = fGlobals->makeProcessedUserResourceKey(0, "20 30", plain);
    EXPECT_EQ(processed, "|||A@@@_app:Images/knob.png|||a20 30");
    const cProcessedUserResourceKey parsed = parseProcessedUserResourceKey(processed);
    EXPECT_EQ(parsed.sourceKey, plain);
    EXPECT_EQ(parsed.arguments, (std::vector<std::string>{"20", "30"}));
    EXPECT_EQ(parseProcessedUserResourceKey(plain + "|||c").arguments, std::vector<std::string>{});

    // The first number is where the last "|||" starts, the second the place just after the "@@@"
    // that follows it, or -1 when there is none. In the plain key "@@@" fills positions 4 to 6,
    // which gives 7. The plain key is 27 characters long, so the appended "|||" starts at 27.
    EXPECT_EQ(findUserResourceKeySeparators(plain), (std::pair<int64_t, int64_t>{0, 7}));
    EXPECT_EQ(findUserResourceKeySeparators(processed), (std::pair<int64_t, int64_t>{27, -1}));
    EXPECT_EQ(findUserResourceKeySeparators("no separators"), (std::pair<int64_t, int64_t>{-1, -1}));

    // What no key can carry is refused when the key is made.
    EXPECT_THROW(fGlobals->makeUserResourceKey(3, "app", "x.png", false, ""), std::invalid_argument);
    EXPECT_THROW(fGlobals->makeUserResourceKey(0, std::string(128, 'd').c_str(), "x.png", false, ""),
                 std::invalid_argument);
    // A ":" in the domain or "@@@" in the extra text would make the finished key split in the
    // wrong place.
    EXPECT_THROW(fGlobals->makeUserResourceKey(0, "a:b", "x.png", false, ""), std::invalid_argument);
    EXPECT_THROW(fGlobals->makeUserResourceKey(0, "app", "x.png", false, "@@@"), std::invalid_argument);
    EXPECT_THROW(fGlobals->makeProcessedUserResourceKey(6, "", plain), std::invalid_argument);
}

TEST_F(UserResourceCache, OneEntryPerKeyLoadedOnceUntilUnloaded)
{
    auto entry = bitmapOf("a.png", 10, 5);
    EXPECT_EQ(entry, fGlobals->getSharedUserResource(0, "app", "a.png", false, ""));
    // Nothing is loaded yet. The first getResource adds 10 * 5 * 4 = 200 bytes, and the second
    // returns the same object without counting it again.
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 0);
    const auto first = entry->getResource(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 200);
    EXPECT_EQ(entry->getResource(false), first);
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 200);

    // A reload decodes anew; the holder of the old object keeps it.
    const auto second = entry->getResource(true);
    EXPECT_NE(second, first);
    EXPECT_EQ(dynamic_cast<cTavrinGUIBitmap&>(*first).fCanvas.getPixelWidth(), 10);
    // Still 200 and not 400: the new object takes the old one's place in the count, even though
    // the test keeps the old one alive.
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 200);

    entry->unload();
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 0);
    // Holding second keeps its address from being reused, so a different pointer proves a new
    // load.
    EXPECT_NE(entry->getResource(false), second);
}

TEST_F(UserResourceCache, PurgeUnloadsOldestAccessFirst)
{
    fGlobals->setResourceCacheMax(1000);
    auto big = bitmapOf("big.png", 15, 10);      // 600 bytes
    auto middle = bitmapOf("middle.png", 15, 5);  // 300 bytes
    auto small = bitmapOf("small.png", 10, 5);    // 200 bytes
    // The clock moves only when told to. One tick before each load gives the entries distinct
    // ages, with big the oldest and middle the newest, which differs from the order they were
    // created in.
    fGlobals->nextResourceAccessTick();
    big->getResource(false);
    fGlobals->nextResourceAccessTick();
    small->getResource(false);
    fGlobals->nextResourceAccessTick();
    middle->getResource(false);
    // 600 + 200 + 300. Loading middle purged nothing, because usage was 800 before it and the
    // budget is compared before a load, not after.
    ASSERT_EQ(fGlobals->getResourceCacheUsage(), 1100);

    // The argument is the percentage to free below the maximum: 1000 less 10% is 900. Unloading
    // big alone brings 1100 down to 500, so the purge stops there and the other two stay.
    fGlobals->purgeResourceCache(10);  // target 900
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 500);
    auto& entry = dynamic_cast<cTavrinGlobalsCachedUserResource&>(*big);
    EXPECT_EQ(entry.getSize(), 0);
    // The largest 32-bit int, so an unloaded entry never looks like the oldest one.
    EXPECT_EQ(entry.getLastAccessTick(), 2147483647);
    EXPECT_EQ(dynamic_cast<cTavrinGlobalsCachedUserResource&>(*middle).getSize(), 300);
    EXPECT_EQ(dynamic_cast<cTavrinGlobalsCachedUserResource&>(*small).getSize(), 200);

    setLogCallback(&collectLine, nullptr);
    setInfoTraceEnabled(true);
    // 100 percent makes the target 0, so every entry goes. The log line is matched only up to
    // "(max:0) ", leaving the rest of it open.
    fGlobals->purgeResourceCache(100);
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 0);
    std::lock_guard<std::mutex> hold(gLinesMutex);
    bool complete2 = false;
    for (const std::string& line : gLines)
        complete2 = complete2 || line.find("resource purge complete2 0 (max:0) ") != std::string::npos;
    EXPECT_TRUE(complete2);
}

TEST_F(UserResourceCache, LoadingPastTheBudgetUnloadsTheLeastRecentlyUsed)
{
    fGlobals->setResourceCacheMax(1000);
    auto old = bitmapOf("old.png", 20, 10);     // 800 bytes
    auto recent = bitmapOf("recent.png", 5, 5);  // 100 bytes
    auto next = bitmapOf("next.png", 10, 10);    // 400 bytes
    auto last = bitmapOf("last.png", 5, 5);
    fGlobals->nextResourceAccessTick();
    // The object is kept past its entry's unloading, to show at the end that unloading drops the
    // cache's share and not the caller's.
    const auto oldObject = old->getResource(false);
    fGlobals->nextResourceAccessTick();
    recent->getResource(false);
    next->getResource(false);  // usage 900 < 1000: nothing unloaded
    ASSERT_EQ(fGlobals->getResourceCacheUsage(), 1300);
    fGlobals->nextResourceAccessTick();
    last->getResource(false);  // 1300 >= 1000: down below 900 first, oldest first
    EXPECT_EQ(dynamic_cast<cTavrinGlobalsCachedUserResource&>(*old).getSize(), 0);
    EXPECT_EQ(dynamic_cast<cTavrinGlobalsCachedUserResource&>(*recent).getSize(), 100);
    // 1300 - 800 = 500 is already below 900, so recent survives; last then adds its 100 bytes.
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 600);
    // The caller that still holds the unloaded object can use it.
    EXPECT_EQ(dynamic_cast<cTavrinGUIBitmap&>(*oldObject).fCanvas.getPixelWidth(), 20);
}

TEST_F(UserResourceCache, RacingThreadsLoadAnEntryOnce)
{
    auto entry = bitmapOf("shared.png", 64, 64);
    // Sized before the threads start. Each thread writes only its own element, so the vector needs
    // no lock, and it is read after all have been joined.
    std::vector<std::shared_ptr<iUserResourceBase>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = entry->getResource(false); });
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& object : seen)
        EXPECT_EQ(object, seen.front());
    // The size of one bitmap, so the eight threads together caused a single counted load.
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 64 * 64 * 4);
}

TEST_F(UserResourceCache, FailedLoadsAndMalformedKeys)
{
    // A missing bitmap: the loader gets no bytes and the entry stays unloaded.
    auto missing = fGlobals->getSharedUserResource(0, "app", "none.png", false, "");
    EXPECT_THROW(missing->getResource(false), std::runtime_error);
    EXPECT_EQ(fGlobals->getResourceCacheUsage(), 0);
    // The attempt counts as an access even though the load failed.
    EXPECT_EQ(dynamic_cast<cTavrinGlobalsCachedUserResource&>(*missing).getAccessCount(), 1);

    // A processed bitmap whose source cannot load is refused, not made from nothing.
    auto processed = fGlobals->getSharedUserResourceByKey(missing->getKey() + "|||a20");
    EXPECT_THROW(processed->getResource(false), std::runtime_error);
    // Nothing stands before the separator, so the source key is empty.
    auto sourceless = fGlobals->getSharedUserResourceByKey("|||a20");
    EXPECT_THROW(sourceless->getResource(false), std::runtime_error);

    // In turn: a kind past C, an operation letter past f, no "@@@", no ":" after the domain, no
    // separators at all, and two keys cut short. The expected type is invalid_argument, which sets
    // a malformed key apart from the runtime_error of a failed load.
    for (const char* key : {"|||D@@@_app:x.png", "|||g@@@_app:x.png", "|||A_app:x.png", "|||A@@@_app", "plain",
                            "|||", "|||A@@@"})
    {
        SCOPED_TRACE(key);
        EXPECT_THROW(fGlobals->getSharedUserResourceByKey(key)->getResource(false), std::invalid_argument);
    }
    // The domain length limit also applies to keys that arrive as text and did not pass through
    // makeUserResourceKey.
    const std::string longDomain = "|||A@@@_" + std::string(128, 'd') + ":x.png";
    EXPECT_THROW(fGlobals->getSharedUserResourceByKey(longDomain)->getResource(false), std::invalid_argument);
}

TEST_F(UserResourceCache, EntriesOutlivingTheServicesObjectRefuseToLoad)
{
    auto entry = bitmapOf("late.png", 4, 4);
    // The entry is still held here while the services object is given up. It must notice this and
    // throw rather than use an object that is gone.
    fGlobals.reset();
    EXPECT_THROW(entry->getResource(false), std::runtime_error);
}
