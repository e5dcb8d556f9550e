/*
 * Builds, runs and tears down the scripted GUI window. The constructor makes the helpers and
 * observer handles, then construct declares the Model values, starts Lua, loads a font and runs
 * the start files and "GUIBoot". After that, host events reach the scripts through runScript and
 * Model values, while scripts reach C++ through named procs kept in fProcs. open and close attach
 * and detach the host without ending the Lua state, and applySize rebuilds the canvas. The
 * destructor must stop the jobs before it releases the members they use.
 */
#include "LuaGGUIWindow.h"

#include "tavrin/gui/web/CloudTexts.h"
#include "DeepLink.h"
#include "MousePointer.h"
#include "PaintDrawer.h"
#include "RunProcJob.h"
#include "ScriptErrorReport.h"
#include "WindowMidiData.h"
#include "tavrin/gui/ipc/WindowIpcData.h"
#include "WebBrowserData.h"
#include "tavrin/gui/web/WebServiceSettingsFile.h"
#include "WindowMediaData.h"
#include "WindowModelCaches.h"
#include "platform/PlugWrap/JUCE/PopupTextEditorMode.h"
#include "platform/audio/BlockInterfaces.h"
#include "platform/common/DisplayScaling.h"
#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/JobPool.h"
#include "platform/common/ModelSecrets.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/QVRMicroprofile.h"
#include "platform/audio/BlockFactory.h"
#include "tavrin/analytics/Analytics.h"
#include "tavrin/audioengine/TavrinAudioEngine.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/interfaces/TavrinInstanceInterface.h"
#include "tavrin/sampledb/SampleDatabase.h"
#include "tavrin/sampledb/SampleMapGrid.h"
#include "tavrin/services/AppCommandLine.h"
#include "tavrin/websocket/Websocket.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace
{
    const char* const kErrorFunction = "luaErrorFunc";

    // The desktop's scale factor above 1, decided once.
    bool isRetinaDisplay()
    {
        // The static is set by the first call and shared by all windows; a window can still change
        // its own fRetina later through applySize.
        static const bool sRetina = QVR::getWindowsScalingFactor() > 1.0f;
        return sRetina;
    }
}

namespace QVR::GUI
{
    bool isModalTextEditor() { return PlugWrap::gPopupTextEditorOpenModalWindow.load(); }
    // The flag is global to the process, so the window that declares its values last decides for
    // all of them.
    void setModalTextEditor(bool iModal) { PlugWrap::gPopupTextEditorOpenModalWindow.store(iModal); }
}

// Only a failure before the guarded part, such as a null store, leaves the constructor as an
// exception. One inside construct is reported, and the window then exists half built, which is why
// other methods test fLua, the handles and value ids before using them.
cLuaGGUIWindow::cLuaGGUIWindow(iTavrinInstance* iInstance, const Model::tStore& iStore,
                               const Model::tObserverHandle& iHandleA, const Model::tObserverHandle& iHandleB,
                               const std::shared_ptr<Block::cDriveManager>& iDriveManager)
    : fStore(iStore), fInstance(iInstance),
      fJobPool(std::make_unique<cJobPool>(juce::SystemStats::getNumCpus())),
      fDrawer(makeBackgroundDrawer(*this)),
      fBlockObserverHandle(iHandleA), fBlockBindingHandle(iHandleB), fDriveManager(iDriveManager),
      fVerboseTracing(isTraceEnabled())
{
    if (!fStore)
        THROW(std::invalid_argument("cLuaGGUIWindow needs a Model store"));
    fMidiData = std::make_unique<cWindowMidiData>(fStore);
    fMediaData = std::make_unique<cWindowMediaData>();
    fModelCaches = std::make_unique<cWindowModelCaches>();
    fIpc = std::make_unique<cWindowIpcData>(fStore);
    fSampleDatabase = std::make_unique<cSampleDatabase>();
    fSampleMapGrid = std::make_unique<cSampleMapGrid>();
    fCloudTexts = std::make_unique<cCloudTexts>(fStore);
    fURLMessageId = Model::findOrCreateString(fStore, "URLMessage", "", false);
    // Both ids are needed at once: the entry scopes below write to the callback context, and
    // declareModelValues may store a link in "URLMessage".
    fCallbackContextId = Model::findOrCreateString(fStore, "TavrinCallbackContext", "", false);
    GUI_ENTRY_SCOPES(fStore, fCallbackContextId, "", nullptr, false, "cLuaGGUIWindow");
    fCompositeState = QVR::GUI::Composite::makeDrawState();
    // Milliseconds with a fraction, the unit mouseMove compares with its repaint interval.
    fMillisecondClock = [] { return juce::Time::getMillisecondCounterHiRes(); };
    std::shared_ptr<iTavrinGlobals> services;
    QVR::GUI::runGuarded("cLuaGGUIWindow cLuaGGUIWindow caught exception: ",
                         "cLuaGGUIWindow cLuaGGUIWindow caught unknown exception", [&] {
                             // Comes first because construct already calls procs by name, for the
                             // default font and the main background.
                             populateProcMapping();
                             // Two handles, so that they can be delivered separately: this one on
                             // each tick and in each flush pass, the feedback handle in the tick
                             // alone and just while "FlushIdleObserverEnable" is not 0.
                             fObserverHandle = fStore->createObserverHandle(this, false, -1);
                             fFeedbackHandle = fStore->createObserverHandle(this, false, -1);
                             services = getTavrinGlobals();
                             construct(services);
                         });
}

// The order matters: the values exist before Lua starts, and the font is loaded before the scripts
// so that it can take the first place in the table. An exception stops the remaining steps and is
// reported by the constructor.
void cLuaGGUIWindow::construct(const std::shared_ptr<iTavrinGlobals>& iServices)
{
    if (!iServices)
        THROW(std::runtime_error("cLuaGGUIWindow: no services object"));
    fRetina = isRetinaDisplay();
    // Before any script runs: the start files and "GUIBoot" may already save presets or texts.
    QVR::GUI::loadServiceSettings(*iServices);
    declareModelValues(iServices);
    fLua = std::make_shared<cLuaWithModelConnection>(fStore, iServices, this, true, true);
    if (fDrawer)
        fDrawer->attachLua(fLua->getRawState());
    loadDefaultFont();
    fCache = Model::makeCache(fStore, fObserverHandle, true);
    runStartFiles(iServices);
    runGUIBoot();
    // Bound after the scripts have run, so a width or height they declared themselves wins over
    // the 0 given here.
    bindFloat(fPlugWidth, "PlugWidth", 0.0f);
    bindFloat(fPlugHeight, "PlugHeight", 0.0f);
    // The scripts have had their chance to name a background; the stock one fills in when they
    // left the text empty.
    if (fMainBackground.get().c_str()[0] == '\0')
        fMainBackground.set("gen_back.tga");
    // Loads the bitmap right away instead of waiting for the first delivery. The id is not used by
    // this case, so -1 will do.
    objectChanged(-1, eListenerKind_mainBackground, nullptr);
    registerMicroprofileLuaFunctions(fLua->getRawState());
    if (iServices->resourceExists("user", "Settings/enable_microprofile.txt", false))
        QVRMicroprofile::enable();
}

int cLuaGGUIWindow::declareFloat(const char* iName, float iDefault)
{
    return Model::findOrCreateFloat(fStore, iName, iDefault, false);
}

int cLuaGGUIWindow::declareString(const char* iName, const char* iText)
{
    return Model::findOrCreateString(fStore, iName, iText, false);
}

// Declares the value, ties the wrapper to it and returns the id for callers that also need to
// address it directly. With a handle, the wrapper's changes arrive with that handle's deliveries.
int cLuaGGUIWindow::bindFloat(Model::cFloatWrap& oWrap, const char* iName, float iDefault,
                              const Model::tObserverHandle& iHandle)
{
    const int id = declareFloat(iName, iDefault);
    oWrap.bind(fStore, id, iHandle);
    return id;
}

int32_t cLuaGGUIWindow::cacheBudgetBytes(float iGibibytes)
{
    const double bytes = static_cast<double>(iGibibytes) * 1073741824.0;
    // Written as a negation so that NaN, for which each comparison is false, also ends up as 0 and
    // never reaches the cast.
    if (!(bytes > 0.0))
        return 0;
    if (bytes >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(bytes);
}

// Every value is declared with its default only when absent, so what "Params.csv" or the instance
// declared before keeps its value.
void cLuaGGUIWindow::declareModelValues(const std::shared_ptr<iTavrinGlobals>& iServices)
{
    bindFloat(fTavrinRetina, "TavrinRetina", fRetina ? 1.0f : 0.0f);
    bindFloat(fTavrinRetinaOverride, "TavrinRetinaOverride", -1.0f);
    bindFloat(fTavrinDrawPerf, "TavrinDrawPerf", 0.0f);
    // The file's presence decides just the default; a value declared earlier is kept.
    const bool noncorrected = iServices->resourceExists("user", "Settings/noncorrected_colorspace.txt", false);
    // Bound to the observer handle because idle delivers that handle and then asks whether the
    // cached value is still current, to repaint all when it is not.
    bindFloat(fUseStandardRGBColorSpace, "UseStandardRGBColorSpace", noncorrected ? 0.0f : 1.0f, fObserverHandle);
    const bool modalEditor =
        iServices->resourceExists("user", "Settings/popuptexteditor_openmodelwindow.txt", false) ||
        (Model::readTextByName(fStore, "Platform") == "osx" &&
         Model::readTextByName(fStore, "HostDescription").find("Reaper") != std::string::npos);
    QVR::GUI::setModalTextEditor(modalEditor);
    fSharedPresetsListId = declareString("SharedPresetsList", "");
    bindFloat(fDragDropActive, "DragDropActive", 0.0f);
    bindFloat(fTavrinZoom, "TavrinZoom", 1.0f);
    bindFloat(fMouseX, "MouseX", 0.0f);
    bindFloat(fMouseY, "MouseY", 0.0f);
    bindFloat(fMouseDown[0], "MouseDown", 0.0f);
    bindFloat(fMouseDown[1], "RMouseDown", 0.0f);
    bindFloat(fMouseDown[2], "MMouseDown", 0.0f);
    bindFloat(fMousePosChange, "MousePosChange", 0.0f);
    bindFloat(fMouseWheelX, "MouseWheelX", 0.0f);
    bindFloat(fMouseWheelY, "MouseWheelY", 0.0f);
    bindFloat(fMouseWheelReverse, "MouseWheelReverse", 1.0f);
    bindFloat(fShiftKeyDown, "ShiftKeyDown", 0.0f);
    bindFloat(fControlKeyDown, "ControlKeyDown", 0.0f);
    bindFloat(fAltKeyDown, "AltKeyDown", 0.0f);
    bindFloat(fCmdWinKeyDown, "CmdWinKeyDown", 0.0f);
    bindFloat(fGuiWindowIsOpen, "GuiWindowIsOpen", 0.0f);
    fKeyEventData.bind(fStore, declareString(Model::kKeyEventObjectName, ""));
    // These have no wrapper here; declaring them gives the scripts a value to read and listen to.
    for (const char* name : {"EscapeKeyDown", "UpKeyDown", "DownKeyDown", "LeftKeyDown", "RightKeyDown"})
        declareFloat(name, 0.0f);
    bindFloat(fTavrinIdleFps, "TavrinIdleFps", 0.0f);
    bindFloat(fTavrinDrawFps, "TavrinDrawFps", 0.0f);
    bindFloat(fVerboseTrace, "verboseTrace", isTraceEnabled() ? 1.0f : 0.0f);
    bindFloat(fDebugRenderArea, "DebugRenderArea", 0.0f);
    bindFloat(fDrawBackground, "DrawBackground", 1.0f);
    bindFloat(fNumDrawingPasses, "NumDrawingPasses", 20.0f);
    bindFloat(fForceDoOneLuaPass, "ForceDoOneLuaPass", 0.0f);
    const bool asyncDrawer = iServices->resourceExists("user", "Settings/use_async_drawer.txt", false);
    bindFloat(fUseAsyncDrawer, "UseAsyncDrawer", asyncDrawer ? 1.0f : 0.0f);
    bindFloat(fOpenGLEnabledForWindow, "OpenGLEnabledForWindow", 0.0f);
    bindFloat(fForceOsClipRect, "ForceOsClipRect", 0.0f);
    bindFloat(fResourceCacheMaxUsage, "ResourceCacheMaxUsage", 0.2f, fFeedbackHandle);
    // Applied at once, since applyResourceCacheBudget acts on later changes and would not pass on
    // the starting value.
    iServices->setResourceCacheMax(cacheBudgetBytes(fResourceCacheMaxUsage.get()));
    bindFloat(fResourceCacheUsage, "ResourceCacheUsage", 0.0f);
    bindFloat(fBigDebugEnable, "BigDebug_Enable", 0.0f, fFeedbackHandle);
    declareFloat("BigDebug_MinWidth", 1400.0f);
    declareFloat("BigDebug_MinHeight", 800.0f);
    declareFloat("BigDebug_ExtraWidth", 400.0f);
    declareFloat("BigDebug_ExtraHeight", 200.0f);
    const int mainBackgroundId = declareString("MainBackground", "");
    fMainBackground.bind(fStore, mainBackgroundId);
    // The listener kind passed here comes back as iUserId in objectChanged and selects the case
    // there.
    fStore->addListener(fObserverHandle, mainBackgroundId, eListenerKind_mainBackground, this, false);
    bindFloat(fIdleTimerTick, "IdleTimerTick", 0.0f);
    fTextEditorText.bind(fStore, declareString("TextEditorText", ""));
    bindFloat(fTextEditorIsEditing, "TextEditorIsEditing", 0.0f);
    // Without an instance or a block factory fNextAudioRoot stays null.
    if (fInstance)
        if (const std::shared_ptr<Block::iBlockFactory> factory = fInstance->getBlockFactory())
            fNextAudioRoot = createRootContainerBlock(factory, fStore);
    fFlushIdleObserverEnableId = declareFloat("FlushIdleObserverEnable", 1.0f);
    fMeasurePerformanceId = declareFloat("MeasurePerformance", 0.0f);
    fStore->addListener(fObserverHandle, fMeasurePerformanceId, eListenerKind_measurePerformance, this, false);
    fDrawTimeHistory.declare(fStore, "MeasuredDrawTimeHistory", 128, 0.0f, false);
    fMouseTimeHistory.declare(fStore, "MeasuredMouseTimeHistory", 128, 0.0f, false);
    fProcessTimeHistory.declare(fStore, "MeasuredProcessTimeHistory", 128, 0.0f, false);
    const std::pair<const char*, float> transport[] = {{"TimeStamp", 0.0f},   {"OfflineTimeStamp", 0.0f},
                                                       {"SampleRate", 44100}, {"HostTempo", 120.0f},
                                                       {"HostPosition", 0.0f}, {"HostIsPlaying", 0.0f},
                                                       {"HostIsDriving", 1.0f}};
    // The ids are appended in table order, so a new row in the middle shifts the index of those
    // after it.
    for (const auto& value : transport)
        fTransportIds.push_back(declareFloat(value.first, value.second));
    fRecordingIds.push_back(declareFloat("RecordingMidi", 0.0f));
    fRecordingIds.push_back(declareString("RecordedMidiText", ""));
    fRecordingIds.push_back(declareFloat("HostTimeSignRatio", 1.0f));
    fRecordingIds.push_back(declareString("RecordedMidiEvents", ""));
    fRecordingIds.push_back(declareFloat("RecordedMidiBeatLength", 1.0f));
    fRecordingIds.push_back(declareFloat("RecordedMidiPosition", 0.0f));
    fRecordingIds.push_back(declareFloat("RecordedMidiTrimBegSecs", -1.0f));
    fRecordingIds.push_back(declareFloat("RecordedMidiTrimEnd", 1.0f));
    fRecordingIds.push_back(declareFloat("RecordingMidiStopOnRewind", 1.0f));
    fRecordingIds.push_back(declareFloat("RecordingMidiStopOnHostStop", 0.0f));
    fCommandLineId = declareString("CommandLine", "");
    // A link may already be in "CommandLine" before the window exists; handleCommandLine sees just
    // the lines queued for a tick.
    const std::string link = QVR::GUI::extractDeepLink(Model::readTextByName(fStore, "CommandLine"));
    if (!link.empty())
        fStore->setString(fURLMessageId, link.c_str(), -1);
    fTotalBytesDownloadedId = declareFloat("TotalBytesDownloaded", 0.0f);
    fCurrentDownloadSpeedId = declareFloat("CurrentDownloadSpeed", 0.0f);
    fDownloadItemProgressId = declareFloat("DownloadResource_ItemProgress", 0.0f);
}

// Returns what the code returned, or an empty list when there is no Lua state, so callers must
// test for empty before reading the first result. Errors raised by the script are left to the
// caller's guard.
Lua::LuaValueList cLuaGGUIWindow::runScript(const char* iCode)
{
    Lua::LuaValueList results;
    if (fLua)
        fLua->doString(results, iCode, std::string(), true, kErrorFunction);
    return results;
}

// Returns the id the load proc answered, or -1 when it is not built or its last result is no
// number. Other exceptions pass through to the caller.
int cLuaGGUIWindow::callLoadProc(const char* iProcName, const char* iDomain, const std::string& iName)
{
    const Lua::LuaValueList arguments = {Lua::LuaValue(std::string()), Lua::LuaValue(iDomain), Lua::LuaValue(iName),
                                         Lua::LuaValue(true)};
    Lua::LuaValueList results;
    try
    {
        proc(iProcName, arguments, results);
    }
    catch (const QVR::GUI::xProcNotBuilt&)
    {
        LOG_INFO("%s is not available, %s stays unloaded", iProcName, iName.c_str());
        return -1;
    }
    if (results.empty() || results.back().type() != Lua::eLuaType_number)
        return -1;
    return static_cast<int>(results.back().asInteger());
}

// Tries the named font in the "app" domain, then in "luasystem"; the second call is made only when
// the first gave -1. If both fail, a cache entry is put into the table directly.
void cLuaGGUIWindow::loadDefaultFont()
{
    declareString("DefaultFont", "gen_font9");
    const std::string font = Model::readTextByName(fStore, "DefaultFont");
    if (callLoadProc("loadFont", "app", font) != -1 || callLoadProc("loadFont", "luasystem", font) != -1)
        return;
    // Font 0 must exist for the text records: the cache entry of the luasystem font, which falls
    // back to the built-in font when the file is missing, as both partners.
    std::lock_guard<std::recursive_mutex> hold(fFontMutex);
    // A table that already has entries is left as it is, since adding the pair would not give it
    // index 0.
    if (!fFonts.empty())
        return;
    if (const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals())
    {
        std::shared_ptr<iSharedUserResource> entry =
            services->getSharedUserResource(eUserResourceKind_font, "luasystem", font.c_str(), false, "");
        fFonts.push_back(entry);
        fFonts.push_back(entry);
    }
}

void cLuaGGUIWindow::runStartFiles(const std::shared_ptr<iTavrinGlobals>& iServices)
{
    for (const auto& domain : iServices->getDomainFileLists())
    {
        for (const std::string& path : domain.second)
        {
            // The guard is inside the loop, so a file that fails is reported by its path and the
            // files after it still run.
            try
            {
                fLua->doResourceFile(domain.first.c_str(), path, true, true, kErrorFunction);
            }
            catch (const std::exception& error)
            {
                reportScriptError(
                    QVR::GUI::composeReport(error, "cLuaGGUIWindow init caught exception: " + path + "  "));
            }
            catch (...)
            {
                QVR::GUI::reportUnknown("cLuaGGUIWindow init caught unknown exception: " + path);
            }
        }
    }
}

void cLuaGGUIWindow::runGUIBoot()
{
    // The mode text goes in the middle of the name, so an empty mode gives "GUIBoot.lua".
    const std::string name = "GUIBoot" + getAppMode() + ".lua";
    // Stays false when the script is found but throws, so the alert below is shown for an absent
    // file and not for a faulty one, which the guard reports.
    bool missing = false;
    QVR::GUI::runGuarded("cLuaGGUIWindow GUIBoot.lua init caught exception: ",
                         "cLuaGGUIWindow GUIBoot.lua init caught unknown exception", [&] {
                             missing = !fLua->doResourceFile("app", name, true, true, kErrorFunction);
                             fGUIBootFound = !missing;
                         });
    if (missing)
    {
        LOG_INFO("%s", name.c_str());
        alert("No GUIBoot found!\nIf downloaded, make sure the zip was extracted correctly.\nOtherwise check your "
              "installation.");
    }
}

// Works in two stages: first the scripts say goodbye and the jobs stop while all members are still
// there, then the members are released in a fixed order. Moving a release above stopAllJobs would
// take it away from running jobs.
cLuaGGUIWindow::~cLuaGGUIWindow()
{
    cTraceScope destructorTrace(true, eLogLevel_Info);
    destructorTrace.beginText("cLuaGGUIWindow::~cLuaGGUIWindow");
    {
        GUI_ENTRY_SCOPES(fStore, fCallbackContextId, "", nullptr, false, "~cLuaGGUIWindow");
        // An exception that left a destructor would end the process, so errors of the closing
        // script are reported here instead.
        QVR::GUI::runGuarded("cLuaGGUIWindow ~cLuaGGUIWindow caught exception: ",
                             "cLuaGGUIWindow ~cLuaGGUIWindow caught unknown exception", [&] {
                                 runScript("return closeApp and closeApp()");
                                 finishEvent(false);
                             });
        fWaveData.clear();
        // Jobs reach the window's members from their threads, so none may run past this point.
        stopAllJobs();
        // Needs both the store and fIpc, so it must come before fIpc is reset below.
        removeSessionBlocks();
    }
    // The rest goes in the reverse of the declaration order; the jobs before the handles they listen on.
    fProcs.clear();
    fIpc.reset();
    fCache.reset();
    {
        // The tables that have a mutex are cleared under it, in small blocks that hold one lock at
        // a time.
        std::lock_guard<std::mutex> hold(fCurlMutex);
        fCurlHandles.clear();
    }
    // Its destructor records the end of the usage session.
    fAnalytics.reset();
    fWebsockets.clear();
    fResourceMonitors.clear();
    fResourceLocks.clear();
    fClipStack.clear();
    {
        std::lock_guard<std::recursive_mutex> hold(fFontMutex);
        fFonts.clear();
    }
    {
        std::lock_guard<std::recursive_mutex> hold(fBitmapMutex);
        fBitmaps.clear();
        fBitmapBuffers.clear();
    }
    fGlobalLocks.clear();
    fJobs.clear();
    fObserverHandle.reset();
    fFeedbackHandle.reset();
    fCanvas.release();
    // The drawer's thread stops before the pool's.
    fDrawer.reset();
    fJobPool.reset();
    fAudioRoots.clear();
    fNextAudioRoot.reset();
    // The records hold the Lua state.
    fWebBrowsers.clear();
    // Last of the explicit releases, after the procs, jobs, drawer and browser records.
    fLua.reset();
}

void cLuaGGUIWindow::removeSessionBlocks()
{
    // Blocks named for this session end with it; the others outlive the window.
    const int sessionId = fStore->find("SessionUUID");
    if (sessionId < 0)
    {
        LOG_INFO("no SessionUUID: shared memory blocks kept");
        return;
    }
    std::string session;
    fStore->getString(sessionId, session);
    // The round trip through c_str() drops the NUL that stored texts carry; with it, the session
    // name would not compare equal to one without.
    fIpc->removeSessionBlocks(std::string(session.c_str()));
}

// All jobs are told to exit before the pool is stopped, so they can wind down side by side instead
// of one after the other.
void cLuaGGUIWindow::stopAllJobs()
{
    for (auto& job : fJobs)
        job.second->signalJobShouldExit();
    fJobPool->stopAllJobs();
}

// The host pointer, the browsers and "GuiWindowIsOpen" are set before the script call, so
// openWindow in the scripts already finds an open window. An error in it is reported and the
// repaint is still requested.
void cLuaGGUIWindow::open(PlugWrap::iHost*, PlugWrap::iHostGUI* iHostGUI)
{
    fHostGUI = iHostGUI;
    fSavedCursorPosition = QVR::GUI::mousePointer().getScreenPosition();
    for (const std::shared_ptr<cWebBrowserData>& browser : fWebBrowsers)
        browser->attach(fHostGUI);
    fGuiWindowIsOpen.set(1.0f);
    QVR::GUI::runGuarded("cLuaGGUIWindow openWindow caught exception: ",
                         "cLuaGGUIWindow openWindow caught unknown exception",
                         [&] { runScript("return openWindow and openWindow()"); });
    requestRepaint();
}

// The flag falls and the host pointer goes before the script call, while the browsers stay
// attached until it has returned. The Lua state, fonts and bitmaps are kept for the next open.
void cLuaGGUIWindow::close()
{
    fHostGUI = nullptr;
    fGuiWindowIsOpen.set(0.0f);
    QVR::GUI::runGuarded("cLuaGGUIWindow closeWindow caught exception: ",
                         "cLuaGGUIWindow closeWindow caught unknown exception",
                         [&] { runScript("return closeWindow and closeWindow()"); });
    for (const std::shared_ptr<cWebBrowserData>& browser : fWebBrowsers)
        browser->detach();
    fCanvas.release();
    // With the size at 0, the next applySize sees a difference from a non-zero pending size and
    // creates the released canvas again.
    fWidth = 0;
    fHeight = 0;
}

// Takes over the size stored by setSize. Without a change of size or mode it returns early, unless
// iForce asks for a new canvas anyway.
void cLuaGGUIWindow::applySize(bool iRetina, bool iForce)
{
    if (iRetina == fRetina && fWidth == fPendingWidth && fHeight == fPendingHeight && !iForce)
        return;
    fWidth = fPendingWidth;
    fHeight = fPendingHeight;
    fRetina = iRetina;
    fTavrinRetina.set(fRetina ? 1.0f : 0.0f);
    // The canvas is in pixels, the window and its dirty rectangles in logical units: 800 by 600 in
    // retina mode gives a canvas of 1600 by 1200 with scale 2 and a dirty rectangle of 800 by 600.
    const int32_t scale = fRetina ? 2 : 1;
    fCanvas.create(scale * fWidth, scale * fHeight, 0);
    fCanvas.setScale(static_cast<float>(scale));
    // Old rectangles refer to the former canvas; the new one has no content yet and needs one full
    // repaint.
    fDirtyRects.clear();
    fNewDirtyRects.clear();
    fNewDirtyRects.push_back({0, 0, fWidth, fHeight});
}

// Runs the handler registered under exactly this name on the caller's thread. An unknown name
// throws, which callLoadProc does not catch.
void cLuaGGUIWindow::proc(const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
{
    const auto entry = fProcs.find(iName);
    if (entry == fProcs.end())
        THROW(std::runtime_error("No such proc: " + iName));
    entry->second.fHandler(iArguments, oResults);
}

tProcHandler cLuaGGUIWindow::makeHandler(tProcMember iHandler)
{
    // The handler holds a plain pointer to the window, so it must not be called after the window
    // is gone.
    return [this, iHandler](const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
        (this->*iHandler)(iArguments, oResults);
    };
}

void cLuaGGUIWindow::registerProc(const std::string& iName, tProcMember iHandler, int32_t iAsync)
{
    registerProc(iName, makeHandler(iHandler), iAsync);
}

// The text is copied into the handler, so one member function can serve several names, each with a
// text of its own.
void cLuaGGUIWindow::registerProc(const std::string& iName, tProcMemberWithText iHandler, const std::string& iText,
                                  int32_t iAsync)
{
    registerProc(
        iName, [this, iHandler, iText](const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
            (this->*iHandler)(iArguments, oResults, iText);
        },
        iAsync);
}

void cLuaGGUIWindow::registerProc(const std::string& iName, tProcHandler iHandler, int32_t iAsync)
{
    // Registering a name again replaces its handler and async value instead of adding a second
    // entry.
    cProcEntry& entry = fProcs[iName];
    entry.fHandler = std::move(iHandler);
    entry.fAsync = iAsync;
}
