// The window's tick, its flush passes and the epilogue that ends every event.

#include "DeepLink.h"
#include "LuaGGUIWindow.h"
#include "ScriptErrorReport.h"
#include "tavrin/gui/trace/TraceTextRing.h"
#include "WindowMidiData.h"
#include "platform/common/Alert.h"
#include "platform/common/DebugAids.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/services/AppCommandLine.h"

namespace
{
    constexpr int kMaxFlushPasses = 200;
}

// The key states and the tick counter are stored first, so the listeners and the script's idle
// function that run later see this tick's values. finishEvent comes last and flushes what these
// steps changed.
void cLuaGGUIWindow::idle()
{
    GUI_ENTRY_SCOPES(fStore, fCallbackContextId, "cLuaGGUIWindow::idle", &fEventTiming, true, "idle");
    // While an alert is up the tick is skipped as a whole: no counter step, no delivery and no
    // script call.
    if (isAlertShowing())
        return;
    QVR::GUI::runGuarded("cLuaGGUIWindow idle caught exception: ", "cLuaGGUIWindow idle caught unknown exception",
                         [&] {
                             fControlKeyDown.set(isModifierKeyDown(2) ? 1.0f : 0.0f);
                             fShiftKeyDown.set(isModifierKeyDown(1) ? 1.0f : 0.0f);
                             fAltKeyDown.set(isModifierKeyDown(3) ? 1.0f : 0.0f);
                             fCmdWinKeyDown.set(isModifierKeyDown(4) ? 1.0f : 0.0f);

                             ++fTickCount;
                             const int32_t previous = static_cast<int32_t>(fIdleTimerTick.get());
                             // The low 12 bits come from the tick count, the bits above them from
                             // the value itself: 0x3005 with tick count 0x1006 becomes 0x3006. The
                             // result stays below 2^24, where a float still holds every integer
                             // exactly.
                             fIdleTimerTick.set(static_cast<float>((previous & 0xFFF000) | (fTickCount & 0xFFF)));

                             publishTraceTexts();
                             fMidiData->watchTransportAndRecord();
                             handleCommandLine();

                             if (fStore->getFloat(fFlushIdleObserverEnableId) != 0.0f)
                             {
                                 TRACE_SCOPE_DEBUG("idle flush feedbacks");
                                 if (fLua)
                                     fLua->sendCustomNotifications();
                                 deliver(fFeedbackHandle);
                             }
                             deliver(fObserverHandle);

                             applyResourceCacheBudget();

                             // The "idle and" guard makes the call a no-op when the scripts define
                             // no such function; the other script hooks use the same form.
                             runScript("return idle and idle()");
                             if (fStore->getFloat(fMeasurePerformanceId) != 0.0f)
                                 addDirtyRect(10, 5, 178, 30);
                             // The scope of this tick is still open, so its own time goes into the
                             // next sample. This one averages the events since the last sample,
                             // the previous tick included.
                             if (fEventTiming.isEnabled())
                                 fMouseTimeHistory.push(fEventTiming.takeSample());
                             fMidiData->deliverFilterMapNotifications();

                             if (!fUseStandardRGBColorSpace.isCacheCurrent())
                             {
                                 // The result is unused; the read is there to bring the cached
                                 // value up to date, without which this branch would run again
                                 // next tick. A new colour space affects all pixels, so one
                                 // full-window rectangle replaces the collected ones.
                                 fUseStandardRGBColorSpace.get();
                                 fDirtyRects.clear();
                                 fNewDirtyRects.clear();
                                 fNewDirtyRects.push_back({0, 0, fWidth, fHeight});
                             }
                             finishEvent(false);
                         });
}

// A window whose construction failed early may lack its handles.
int cLuaGGUIWindow::deliver(const Model::tObserverHandle& iHandle)
{
    return iHandle ? fStore->processNotifications(iHandle) : 0;
}

void cLuaGGUIWindow::publishTraceTexts()
{
    // The number is read once and remembered before publishing, so a text added meanwhile raises
    // the sequence past fTraceSeen and is picked up by the next tick.
    const uint32_t sequence = QVR::TraceText::gTraceTextSequence.load();
    if (sequence == fTraceSeen)
        return;
    fTraceSeen = sequence;
    QVR::TraceText::publish(fStore, sequence);
}

// Both values listen on the feedback handle, so with "FlushIdleObserverEnable" at 0 their changes
// stay unseen here.
void cLuaGGUIWindow::applyResourceCacheBudget()
{
    if (fResourceCacheMaxUsage.getId() < 0)
        return;  // construction failed before the values were declared
    // Asked before the value is read below, since reading it would make the cache current and hide
    // the change.
    const bool budgetChanged = !fResourceCacheMaxUsage.isCacheCurrent();
    const bool showUsage = fBigDebugEnable.get() != 0.0f;
    if (!budgetChanged && !showUsage)
        return;
    const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();
    if (!services)
        return;
    if (budgetChanged)
    {
        services->setResourceCacheMax(cacheBudgetBytes(fResourceCacheMaxUsage.get()));
        services->purgeResourceCache(0);
    }
    // Bytes over 2^30, so 536870912 bytes show as 0.5.
    if (showUsage)
        fResourceCacheUsage.set(static_cast<float>(static_cast<double>(services->getResourceCacheUsage()) /
                                                   1073741824.0));
}

void cLuaGGUIWindow::handleCommandLine()
{
    if (pendingCommandLines.empty())
        return;
    LOG_INFO("CommandLines: %d", static_cast<int>(pendingCommandLines.size()));
    // Copied, because pop_front destroys the element. One line is handled per tick; the others
    // wait in the queue, so each gets a delivery of its own.
    const std::string line = pendingCommandLines.front();
    pendingCommandLines.pop_front();
    const std::string link = QVR::GUI::extractDeepLink(line);
    // A line containing a deep link goes to "URLMessage" as the bare link, any other to
    // "CommandLine" unchanged.
    const int target = link.empty() ? fCommandLineId : fURLMessageId;
    const std::string& text = link.empty() ? line : link;
    // The empty text first, so that the same text twice is still a change.
    fStore->setString(target, "", -1);
    fStore->setString(target, text.c_str(), -1);
}

// One delivery pass. The result is the number of notifications delivered or, when there were none,
// the answer of laterExecute; non-zero asks GUIFlush for another pass.
int32_t cLuaGGUIWindow::flush()
{
    TRACE_SCOPE_DEBUG("cLuaGGUIWindow::flush");
    QVRMicroprofile zone("GUIFlush", "flush");
    if (!fLua)
        return 0;
    int32_t count = fLua->sendNotifications(0.0f, true);
    LOG_DEBUG("flush notifications lua %d", count);
    count += deliver(fObserverHandle);
    LOG_DEBUG("flush notifications all %d", count);
    // Deferred script work has to wait until no notification is left, so it sees settled values.
    if (count != 0)
        return count;
    const Lua::LuaValueList results = runScript("return laterExecute and laterExecute() or 0");
    // An answer that is no number counts as 0 and so ends the flush loop.
    const int32_t more =
        !results.empty() && results[0].type() == Lua::eLuaType_number ? static_cast<int32_t>(results[0].asInteger()) : 0;
    LOG_DEBUG("flush laterExecute %d", more);
    return more;
}

// Repeats flush until it reports nothing: results of 3, 1 and 0 leave passes at 2. Scripts that
// keep triggering each other are cut off at the 200th non-zero pass, and hoverUpdate is then
// skipped.
void cLuaGGUIWindow::GUIFlush()
{
    TRACE_SCOPE_DEBUG("cLuaGGUIWindow::GUIFlush");
    QVRMicroprofile zone("GUIFlush", "GUIFlush");
    int passes = 0;
    while (flush() != 0)
    {
        if (++passes == kMaxFlushPasses)
        {
            LOG_ERROR("flush loop detected!!!");
            return;
        }
    }
    LOG_DEBUG("flush finished: %d", passes);
    if (passes != 0)
        runScript("return hoverUpdate and hoverUpdate()");
}

// The flush comes before the unlocking, so scripts run by it still find the event's locks held. A
// lock already released by other means is passed over silently, and clearing the list lets the
// next event start without any.
void cLuaGGUIWindow::finishEvent(bool iSkipRepaint)
{
    GUIFlush();
    for (const std::string& name : fEventLocks)
        if (fGlobalLocks.erase(name) != 0)
            LOG_INFO("cLuaGGUIWindow unlocking global lock %s ...", name.c_str());
    fEventLocks.clear();
    if (!iSkipRepaint)
        requestRepaint();
}
