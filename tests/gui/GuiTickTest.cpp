// The tick: modifier keys and the tick counter, one command line per tick, the flush passes and
// their bound, the epilogue, and ticks while an alert is open.

#include "GuiTestSupport.h"

#include "tavrin/gui/window/DeepLink.h"
#include "tavrin/services/UserResourceCache.h"

using namespace GuiTest;

namespace
{
    class GuiTick : public cGuiWindowTest
    {
    protected:
        cLuaGGUIWindow& windowWith(const std::string& iGUIBoot)
        {
            writeApp("GUIBoot.lua", iGUIBoot);
            return makeWindow();
        }

        // Counts lines and not occurrences: a line that holds the text twice counts once.
        static int countLines(const QVR::Test::cCapturedLog& iLog, const std::string& iPart)
        {
            int count = 0;
            for (const std::string& line : iLog.lines())
                if (line.find(iPart) != std::string::npos)
                    ++count;
            return count;
        }
    };

    // Ticks the window from inside the alert, while it shows.
    class cTickingAlert : public QVR::iAlertBackend
    {
    public:
        explicit cTickingAlert(cLuaGGUIWindow& iWindow) : fWindow(iWindow) {}
        bool showOkCancel(const std::string&, const std::string&) override
        {
            // alert() has not returned yet when this runs, so the tick is nested inside it.
            fWindow.idle();
            return true;
        }
        cLuaGGUIWindow& fWindow;
    };
}

TEST_F(GuiTick, FlushLoopBounded)
{
    cLuaGGUIWindow& window = windowWith("hovers = 0\n"
                                        "function laterExecute() return 1 end\n"
                                        "function hoverUpdate() hovers = hovers + 1 end\n");
    QVR::Test::cCapturedLog log;
    window.idle();
    // laterExecute() reports work on each call, so the flush would not end by itself; the tick
    // gives up and logs it once. hoverUpdate() is not run after such a flush.
    EXPECT_EQ(countLines(log, "flush loop detected!!!"), 1);
    window.idle();
    EXPECT_EQ(countLines(log, "flush loop detected!!!"), 2);
    EXPECT_EQ(luaValue("return hovers").asNumber(), 0.0);
}

TEST_F(GuiTick, HoverUpdateFollowsOnlyAFlushThatHadWork)
{
    cLuaGGUIWindow& window = windowWith("hovers = 0\n"
                                        "later = 0\n"
                                        "function laterExecute() if later > 0 then later = later - 1 return 1 end "
                                        "return 0 end\n"
                                        "function hoverUpdate() hovers = hovers + 1 end\n");
    window.idle();
    EXPECT_EQ(luaValue("return hovers").asNumber(), 0.0);
    // With 3 the function returns 1 three times and then 0, all within the next tick, so
    // hoverUpdate() runs once for the whole flush and not once a pass.
    lua("later = 3");
    window.idle();
    EXPECT_EQ(luaValue("return hovers, later").asNumber(), 1.0);
    EXPECT_EQ(lua("return later").at(0).asNumber(), 0.0);
}

TEST_F(GuiTick, TickCounterKeepsTheHighBitsOthersWrote)
{
    cLuaGGUIWindow& window = windowWith("");
    for (int i = 0; i < 4096; ++i)
        window.idle();
    // 8191 is 4096 + 4095. After tick 4097 the store holds 4096 + 1: the 4095 has given way to the
    // counter's low part and the 4096 stays.
    fStore->setFloat(fStore->find("IdleTimerTick"), 8191.0f);
    window.idle();  // tick 4097
    EXPECT_FLOAT_EQ(floatOf("IdleTimerTick"), 4097.0f);
    EXPECT_FLOAT_EQ(floatOf("ShiftKeyDown"), 0.0f);  // headless: no key is down
}

TEST_F(GuiTick, OneCommandLinePerTickAndDeepLinksGoToURLMessage)
{
    const std::string link = std::string(QVR::GUI::kDeepLinkPrefix) + "open?product=7";
    cLuaGGUIWindow& window = windowWith("");
    // The recorders come after the window, so that both objects can be found in the store, and
    // before the first tick, so that no write is missed.
    cChangeRecorder urls(fStore, fStore->find("URLMessage"));
    cChangeRecorder lines(fStore, fStore->find("CommandLine"));
    pendingCommandLines.push_back("first run");
    pendingCommandLines.push_back("second");
    // The quote in front and the words behind must be cut away, so that this line and the next
    // give the same link.
    pendingCommandLines.push_back("\"" + link + " more words");
    pendingCommandLines.push_back(link);

    window.idle();
    EXPECT_EQ(stringOf("CommandLine"), "first run");
    window.idle();
    EXPECT_EQ(stringOf("CommandLine"), "second");
    // The two link lines go to URLMessage alone, so CommandLine keeps "second" and records no
    // further change.
    window.idle();
    window.idle();
    window.idle();  // nothing queued any more
    // The store reports real changes only, so the first empty text of each is not heard.
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{"first run", "", "second"}));
    // The same link twice is written twice, the second time after the empty text.
    EXPECT_EQ(urls.texts(), (std::vector<std::string>{link, "", link}));
}

TEST_F(GuiTick, DeepLinkExtraction)
{
    const std::string prefix = QVR::GUI::kDeepLinkPrefix;
    // A link may start anywhere in the line and runs to the next space, quote or the end. A prefix
    // cut to 17 characters is incomplete and gives no link.
    const struct
    {
        std::string fLine;
        std::string fLink;
    } cases[] = {
        {"", ""},
        {prefix.substr(0, 17), ""},
        {prefix, prefix},
        {"x " + prefix + "a b", prefix + "a"},
        {"\"" + prefix + "a\"b", prefix + "a"},
        {"no link here at all, not one", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QVR::GUI::extractDeepLink(c.fLine), c.fLink) << c.fLine;
}

TEST_F(GuiTick, TicksDoNothingWhileAnAlertIsOpen)
{
    cLuaGGUIWindow& window = windowWith("ticks = 0\nfunction idle() ticks = ticks + 1 end");
    window.idle();
    cTickingAlert ticking(window);
    // The ticking alert is a local object, so the previous backend is put back as soon as alert()
    // returns.
    QVR::iAlertBackend* previous = QVR::setAlertBackend(&ticking);
    alert("an alert is open");
    QVR::setAlertBackend(previous);
    // Still 1: the tick made inside the alert ran neither the script's idle() nor the counter, and
    // the next one goes on with 2.
    EXPECT_EQ(luaValue("return ticks").asNumber(), 1.0);
    EXPECT_FLOAT_EQ(floatOf("IdleTimerTick"), 1.0f);
    window.idle();
    EXPECT_FLOAT_EQ(floatOf("IdleTimerTick"), 2.0f);
}

TEST_F(GuiTick, AScriptErrorInIdleIsReportedAndTheNextTickRuns)
{
    cLuaGGUIWindow& window = windowWith("ticks = 0\nfunction idle() ticks = ticks + 1 error('idle broken') end");
    QVR::Test::cCapturedLog log;
    window.idle();
    window.idle();
    EXPECT_EQ(countLines(log, "cLuaGGUIWindow idle caught exception: "), 2);
    // The count rises before error() is raised, so 2 shows that the second tick called idle()
    // again after the first failure.
    EXPECT_EQ(luaValue("return ticks").asNumber(), 2.0);
    EXPECT_EQ(stringOf("TavrinCallbackContext"), "");
}

TEST_F(GuiTick, MeasurePerformanceSwitchesBothCountersAndMarksTheOverlay)
{
    cLuaGGUIWindow& window = windowWith("GUIPrimitivesN = 0; GUIPrimitives = {}; GUIStringPrimitivesN = 0;"
                                        " GUIStringPrimitives = {}");
    window.setSize(400, 300);
    window.applySize(false, false);
    cRecordingHostGUI host;
    window.open(nullptr, &host);
    window.idle();
    std::vector<PlugWrap::PixelRefRect> painted;
    bool retina = false;
    window.paint(0, 0, 400, 300, painted, 1.0f, retina);  // nothing waits after this
    // The first paint has used up the waiting areas; clearing the record leaves what the switch
    // itself causes.
    host.fRepaints.clear();
    fStore->setFloat(fStore->find("MeasurePerformance"), 2.0f);
    window.idle();  // the change is delivered during this tick
    EXPECT_TRUE(window.getDrawTiming().isEnabled());
    EXPECT_TRUE(window.getEventTiming().isEnabled());
    // The overlay's rectangle reaches the host at the end of the tick.
    const std::vector<cGUIRect>& rects = host.fRepaints;
    EXPECT_NE(std::find(rects.begin(), rects.end(), cGUIRect{10, 5, 178, 30}), rects.end());
    // The host is local to the test, so the window is closed first. The tick after it shows that
    // the counters also switch off on a closed window.
    window.close();
    fStore->setFloat(fStore->find("MeasurePerformance"), 0.0f);
    window.idle();
    EXPECT_FALSE(window.getDrawTiming().isEnabled());
    EXPECT_FALSE(window.getEventTiming().isEnabled());
}

// The budget is given in gibibytes; it reaches the services object at construction and, through the
// feedback handle, on later ticks, where a budget of 2 GiB or more is clamped, not wrapped.
TEST_F(GuiTick, CacheBudgetAndUsageFollowTheModel)
{
    // The cache counters outlive a window, so they are reset before this one sets its budget and
    // again at the end.
    QVR::ResourceCache::resetCounters();
    cLuaGGUIWindow& window = windowWith("");
    // Computed from 0.2f because the float lies slightly above 0.2: it gives 214748368 bytes,
    // where 0.2 as a double would give 214748364.
    EXPECT_EQ(QVR::ResourceCache::getBudget(), static_cast<int64_t>(0.2f * 1073741824.0));

    fStore->setFloat(fStore->find("FlushIdleObserverEnable"), 0.0f);
    fStore->setFloat(fStore->find("ResourceCacheMaxUsage"), 0.5f);
    window.idle();
    EXPECT_EQ(QVR::ResourceCache::getBudget(), static_cast<int64_t>(0.2f * 1073741824.0))
        << "without FlushIdleObserverEnable the change stays unseen";

    fStore->setFloat(fStore->find("FlushIdleObserverEnable"), 1.0f);
    fStore->setFloat(fStore->find("ResourceCacheMaxUsage"), 0.25f);
    window.idle();
    EXPECT_EQ(QVR::ResourceCache::getBudget(), 268435456);
    // 4 GiB is 4294967296 bytes, which would wrap to 0 in 32 bits; the budget stops at the largest
    // signed 32-bit value.
    fStore->setFloat(fStore->find("ResourceCacheMaxUsage"), 4.0f);
    window.idle();
    EXPECT_EQ(QVR::ResourceCache::getBudget(), 2147483647);

    QVR::ResourceCache::addUsage(536870912);
    window.idle();
    EXPECT_FLOAT_EQ(floatOf("ResourceCacheUsage"), 0.0f) << "usage is shown only in big-debug mode";
    fStore->setFloat(fStore->find("BigDebug_Enable"), 1.0f);
    window.idle();
    window.idle();
    EXPECT_FLOAT_EQ(floatOf("ResourceCacheUsage"), 0.5f);
    QVR::ResourceCache::resetCounters();
}

TEST(GuiTiming, CountsOutermostScopesAndIgnoresUnbalancedLeaves)
{
    cTimingStats stats;
    stats.leave();
    stats.enter();  // disabled: nothing counted
    stats.leave();
    EXPECT_EQ(stats.getCount(), 0);
    stats.setEnabled(true);
    // A leave without an enter must keep the depth at 0. At -1 the next outermost enter would only
    // bring it back to 0, and the scopes would be miscounted.
    stats.leave();
    EXPECT_EQ(stats.getDepth(), 0);
    stats.enter();
    // The depth goes 1, 2, 1, 0, and the count rises just on the return to 0, so a nested scope is
    // not counted twice.
    stats.enter();
    stats.leave();
    EXPECT_EQ(stats.getCount(), 0);
    stats.leave();
    EXPECT_EQ(stats.getCount(), 1);
    // A scope this short may measure as 0, so the check rules out a negative time and no more.
    EXPECT_GE(stats.getMaximum(), 0);
    stats.takeSample();
    EXPECT_EQ(stats.getCount(), 0);
    EXPECT_EQ(stats.getTotal(), 0);
}
