#pragma once
// The Lua-scripted GUI window of an engine instance: its Lua state bound to the Model, the
// procedure table through which the scripts call the engine, the thread pool of procedure jobs,
// the canvas and the Model values through which the host editor, the tick and the scripts meet.
// It lives from the instance's boot to its end; opening an editor only attaches a host GUI.
// Everything here runs on the message thread unless a comment says otherwise.

#include "tavrin/gui/draw/CompositePrimitives.h"
#include "DoubleBufferedObject.h"
#include "EntryScopes.h"
#include "tavrin/gui/draw/GUIBitmap.h"
#include "ProcTable.h"
#include "ProgressHandler.h"
#include "platform/PlugWrap/JUCE/iGUI.h"
#include "platform/common/Model.h"
#include "platform/common/ModelHandles.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/graphics/Canvas.h"
#include "tavrin/lua/LuaWithModelConnection.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class cJobPool;
namespace Block
{
    class iBlock;
    class cDriveManager;
}
namespace PlugWrap
{
    class iHost;
}
class iTavrinGlobals;
class cWindowMidiData;
class cWindowMediaData;
class cWindowModelCaches;
class cWindowIpcData;
class cSampleDatabase;
class cSampleMapGrid;
class cCloudTexts;
class iTavrinInstance;
class cRunProcJob;
class cResourceLock;
class iResourceMonitor;
class iCurlBridge;
class iPaintDrawer;
class iWebsocket;
class iAnalytics;
class cWebBrowserData;

// Wave data handed to the audio side: the list that names its channels (sample-source tokens and
// channel indices, 8 bytes each).
class iWaveDataRanges
{
public:
    virtual ~iWaveDataRanges() = default;
    virtual bool hasSampleData() const = 0;
    virtual std::string getRangeTable() const = 0;
};

// A rectangle in logical pixels.
struct cGUIRect
{
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    bool operator==(const cGUIRect& iOther) const
    {
        return x == iOther.x && y == iOther.y && w == iOther.w && h == iOther.h;
    }
};

// Keeps a bitmap, bitmap buffer or font taken from one of the window's tables loaded while it is
// drawn: the cache entry and the loaded object.
struct cGUIResourceHolder
{
    std::shared_ptr<iSharedUserResource> fEntry;
    std::shared_ptr<iUserResourceBase> fObject;
};

class cLuaGGUIWindow : public PlugWrap::iGUI, public iHardCodedLuaListener, public Model::iObserver
{
public:
    // Listener kinds of the window's registrations on its observer handle.
    enum eListenerKind
    {
        eListenerKind_waveData = 0,
        eListenerKind_audioRoot = 1,
        eListenerKind_mainBackground = 2,
        eListenerKind_measurePerformance = 3,
    };

    cLuaGGUIWindow(iTavrinInstance* iInstance, const Model::tStore& iStore, const Model::tObserverHandle& iHandleA,
                   const Model::tObserverHandle& iHandleB, const std::shared_ptr<Block::cDriveManager>& iDriveManager);
    ~cLuaGGUIWindow() override;
    cLuaGGUIWindow(const cLuaGGUIWindow&) = delete;
    cLuaGGUIWindow& operator=(const cLuaGGUIWindow&) = delete;

    // ---- PlugWrap::iGUI
    void mouseMove(float iX, float iY) override;
    void mouseDown(int32_t iButton) override;
    void mouseUp(int32_t iButton) override;
    void mouseWheelMove(float iDeltaX, float iDeltaY, bool iReversed) override;
    bool keyEvent(int32_t iKind, const std::string& iKey) override;
    void paint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
               std::vector<PlugWrap::PixelRefRect>& oDirtyRects, float iScale, bool& oRetina) override;
    void filesDropped(const std::vector<std::wstring>& iPaths) override;
    void textEditorResult(const std::wstring& iText, bool iFinished) override;
    // Keeps the size asked for; applySize takes it at the next paint.
    void setSize(int32_t iWidth, int32_t iHeight) override;
    void setOpenGLEnabled(bool iEnabled) override;

    // ---- The window's own operations
    // Rebuilds the canvas at the pending size (twice that with iRetina) unless nothing changed.
    virtual void applySize(bool iRetina, bool iForce);
    // One flush pass; the number of things it did (0: nothing left).
    virtual int32_t flush();
    // One tick.
    virtual void idle();
    virtual void open(PlugWrap::iHost* iHost, PlugWrap::iHostGUI* iHostGUI);
    virtual void close();

    // Flush passes until nothing is left (at most 200), then the script's hoverUpdate when any pass had work.
    void GUIFlush();
    // The end of every event: flush, release the locks taken for the event, ask for a repaint.
    void finishEvent(bool iSkipRepaint);
    // Marks a rectangle (clipped to the window) dirty, merging it with the marked ones it overlaps.
    void addDirtyRect(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight);
    // Hands the marked rectangles to the host GUI as repaint requests (nothing without one); more
    // than "NumDrawingPasses" of them become their bounding box.
    void requestRepaint();
    // The passes of a paint of the region: the waiting dirty rectangles (or the whole window, or
    // the region with "ForceOsClipRect") clipped to the region.
    std::vector<cGUIRect> preparePaintPasses(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight);
    // Reads the primitive arrays the script's draw filled: the floats padded by 20 zeros, the
    // strings by 20 empty ones.
    void getGUIPrimitives(int32_t& oCount, std::vector<float>& oFloats, std::vector<std::string>& oStrings);
    // The millisecond clock of the frame-rate meter and of the mouse repaint throttle.
    void setMillisecondClock(std::function<double()> iClock) { fMillisecondClock = std::move(iClock); }

    // ---- Procedures
    // iHardCodedLuaListener: looks the name up; "No such proc: <name>" when it is not in the table.
    void proc(const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) override;
    typedef void (cLuaGGUIWindow::*tProcMember)(const Lua::LuaValueList&, Lua::LuaValueList&);
    typedef void (cLuaGGUIWindow::*tProcMemberWithText)(const Lua::LuaValueList&, Lua::LuaValueList&, std::string);
    // The member function bound to this window.
    tProcHandler makeHandler(tProcMember iHandler);
    void registerProc(const std::string& iName, tProcMember iHandler, int32_t iAsync);
    void registerProc(const std::string& iName, tProcMemberWithText iHandler, const std::string& iText,
                      int32_t iAsync);
    void registerProc(const std::string& iName, tProcHandler iHandler, int32_t iAsync);

    void procRunProc(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procRunProcHandle(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procIdle(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procTestProc(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    void procTestStoppingProc(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    // Accepts anything, does nothing, returns nothing.
    void procDoNothing(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);
    // Kinds 0 and 1: sRGB (0..255) to Okhsl or Okhsv; 2 and 3 back to sRGB, scaled to 0..255 and
    // clamped, not rounded. Appends three numbers.
    void convertColor(int iKind, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults);

    // ---- Model listener
    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    // ---- For the procedures and the instance
    const Model::tStore& getStore() const { return fStore; }
    iTavrinInstance* getInstance() const { return fInstance; }
    cLuaWithModelConnection* getLua() const { return fLua.get(); }
    const std::shared_ptr<cLuaWithModelConnection>& getLuaShared() const { return fLua; }
    // The browsers the scripts asked for; an id is a position. Open and close attach and detach them.
    std::vector<std::shared_ptr<cWebBrowserData>>& getWebBrowsers() { return fWebBrowsers; }
    const Model::tObserverHandle& getObserverHandle() const { return fObserverHandle; }
    const Model::tObserverHandle& getFeedbackHandle() const { return fFeedbackHandle; }
    cCheckStopExecutor& getCheckStop() { return fCheckStop; }
    cJobPool& getJobPool() { return *fJobPool; }
    const tProcMap& getProcs() const { return fProcs; }
    // The beat database, the MIDI filter maps and the MIDI recording.
    cWindowMidiData& getMidiData() { return *fMidiData; }
    // The sample slots and the loop splicer's transient analysis.
    cWindowMediaData& getMediaData() { return *fMediaData; }
    // The trained models of the beat-variation and smart sample procedures, with their locks.
    cWindowModelCaches& getModelCaches() { return *fModelCaches; }
    // The named pipes and shared-memory blocks.
    cWindowIpcData& getIpc() { return *fIpc; }
    const std::vector<std::string>& getProcRegistrationOrder() const { return fProcOrder; }
    std::map<int, cDoubleBufferedObject<Block::iBlock>>& getAudioRoots() { return fAudioRoots; }
    // The root container the scripts are building for the next hand-over to the audio engine
    // (empty without an instance that has a block factory).
    const std::shared_ptr<Block::iBlock>& getNextAudioRoot() const { return fNextAudioRoot; }
    void setNextAudioRoot(std::shared_ptr<Block::iBlock> iRoot) { fNextAudioRoot = std::move(iRoot); }
    // The block-construction context the instance also gives its audio engine.
    const Model::tObserverHandle& getBlockObserverHandle() const { return fBlockObserverHandle; }
    const Model::tObserverHandle& getBlockBindingHandle() const { return fBlockBindingHandle; }
    const std::shared_ptr<Block::cDriveManager>& getDriveManager() const { return fDriveManager; }
    std::map<int, cDoubleBufferedObject<iWaveDataRanges>>& getWaveData() { return fWaveData; }
    // Global in-process locks held for the current event, by name (released by finishEvent).
    std::map<std::string, std::shared_ptr<void>>& getGlobalLocks() { return fGlobalLocks; }
    std::unordered_set<std::string>& getEventLocks() { return fEventLocks; }
    // Resource locks the scripts hold, by domain + "__" + path.
    std::map<std::string, std::shared_ptr<cResourceLock>>& getResourceLocks() { return fResourceLocks; }
    // Resource monitors the scripts made, by name. Also read by notification jobs: scripts do not
    // make or drop monitors while one runs.
    std::map<std::string, std::shared_ptr<iResourceMonitor>>& getResourceMonitors() { return fResourceMonitors; }
    // Curl handles made and not yet performed; every access holds getCurlMutex().
    std::mutex& getCurlMutex() { return fCurlMutex; }
    std::unordered_map<int64_t, std::shared_ptr<iCurlBridge>>& getCurlHandles() { return fCurlHandles; }
    // Curl handles and websocket connections share one sequence of ids, never reused; the first is 1.
    int64_t takeNextHandleId() { return ++fNextHandleId; }
    // The scripts' websocket connections by id; message thread only.
    std::unordered_map<int64_t, std::shared_ptr<iWebsocket>>& getWebsockets() { return fWebsockets; }
    // The window's usage-reporting client, empty while there is none; message thread only.
    std::unique_ptr<iAnalytics>& getAnalytics() { return fAnalytics; }

    bool isGUIBootFound() const { return fGUIBootFound; }
    // The overlay text painted while verbose tracing is on; empty otherwise.
    std::string getVerboseTracingText() const
    {
        return fVerboseTracing ? "VERBOSE TRACING IS ON !    <#>    " : std::string();
    }
    bool isRetina() const { return fRetina; }
    int32_t getWidth() const { return fWidth; }
    int32_t getHeight() const { return fHeight; }
    const sdCanvas& getCanvas() const { return fCanvas; }
    const std::vector<cGUIRect>& getNewDirtyRects() const { return fNewDirtyRects; }
    std::vector<cGUIRect>& getNewDirtyRects() { return fNewDirtyRects; }
    // The host editor while the window is open, else null.
    PlugWrap::iHostGUI* getHostGUI() const { return fHostGUI; }
    // Where lockCursor found the pointer, in screen pixels; until then where it was when the window opened.
    PlugWrap::cPoint getSavedCursorPosition() const { return fSavedCursorPosition; }
    void setSavedCursorPosition(PlugWrap::cPoint iPosition) { fSavedCursorPosition = iPosition; }
    const std::vector<cGUIRect>& getDirtyRects() const { return fDirtyRects; }
    int getMainBackgroundBitmap() const { return fMainBackgroundBitmap; }
    int getTickCount() const { return fTickCount; }
    cTimingStats& getDrawTiming() { return fDrawTiming; }
    cTimingStats& getEventTiming() { return fEventTiming; }
    size_t getJobCount() const { return fJobs.size(); }
    // The window's parameter cache; it has no lock of its own.
    const Model::tCache& getCache() const { return fCache; }

    // ---- Drawing
    // Runs the records of the stream that start below iCount on the canvas. Only iReadable floats
    // are read: a record reaching past them fails with "record exceeds stream" (paint pads its
    // array, background batches are exact). Throws for unknown opcodes and missing fonts; what was
    // drawn before stays.
    void drawFromFloatSpec(sdCanvas& ioCanvas, int32_t iCount, const float* iFloats, size_t iReadable,
                           const std::vector<std::string>& iStrings);
    void drawFromFloatSpec(sdCanvas& ioCanvas, int32_t iCount, const std::vector<float>& iFloats,
                           const std::vector<std::string>& iStrings);

    // The drawer that paints off the message thread; null while none is built.
    iPaintDrawer* getPaintDrawer() const { return fDrawer.get(); }

    // ---- Bitmaps, bitmap buffers and fonts
    // Tables in pairs: entry 2k is the normal image or font, 2k + 1 its retina partner (the same
    // entry when there is no 2x file); ids are the even positions. Guarded by their mutexes.
    std::vector<std::shared_ptr<iSharedUserResource>>& getBitmaps() { return fBitmaps; }
    std::vector<std::shared_ptr<iSharedUserResource>>& getFonts() { return fFonts; }
    // Buffer id kBitmapBufferIdBase + i is slot i; an empty slot is a deleted buffer.
    std::vector<std::shared_ptr<cTavrinGUIBitmap>>& getBitmapBuffers() { return fBitmapBuffers; }
    std::recursive_mutex& getBitmapMutex() { return fBitmapMutex; }
    std::recursive_mutex& getFontMutex() { return fFontMutex; }
    std::recursive_mutex& getSampleMapMutex() { return fSampleMapMutex; }
    // The sample catalogue (it locks itself) and the sample map's grid (hold getSampleMapMutex
    // around every use, before the catalogue's lock).
    cSampleDatabase& getSampleDatabase() { return *fSampleDatabase; }
    cSampleMapGrid& getSampleMapGrid() { return *fSampleMapGrid; }
    // The shared text files mirrored from the cloud-text server, by sync name.
    cCloudTexts& getCloudTexts() { return *fCloudTexts; }
    // The bitmap of a drawing id at the window's resolution (a bitmap buffer from
    // kBitmapBufferIdBase on), null when there is none; oHolder keeps it loaded. Takes fBitmapMutex.
    // Throws for an odd bitmap id.
    cTavrinGUIBitmap* getBitmapForDrawing(int32_t iId, cGUIResourceHolder& oHolder);
    // The font of a font id (-1 = font 0) at the window's resolution, null when the entry holds
    // nothing. Takes fFontMutex. Throws for an id outside the table and for an odd id.
    cTavrinGUIFont* getFontForDrawing(int32_t iId, cGUIResourceHolder& oHolder);
    // State the composite views keep between frames and the procedures fill.
    QVR::GUI::Composite::cDrawState& getCompositeState() { return *fCompositeState; }
    // The clip rectangles saved by the streams' pushClipRect records.
    const std::vector<sdRect>& getClipStack() const { return fClipStack; }

    // The resource-cache budget in bytes for a budget in gibibytes: clamped to 0..INT32_MAX.
    static int32_t cacheBudgetBytes(float iGibibytes);

private:
    struct cDrawRate
    {
        double fTotal = 0.0;
        int32_t fCount = 0;
        double fFirst = 0.0;
        double fPrevious = 0.0;
    };

    void paintFrame(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight,
                    std::vector<PlugWrap::PixelRefRect>& oDirtyRects, float iScale, bool& oRetina);
    void paintPasses(const std::vector<cGUIRect>& iPasses, bool iAsync, bool iReport,
                     std::vector<PlugWrap::PixelRefRect>& oDirtyRects,
                     const std::function<PlugWrap::PixelRefRect(const cGUIRect&)>& iPaintRect);
    void drawMainBackground();
    void makeOpaque(const cGUIRect& iPass, int32_t iRatio);
    void mouseButton(int32_t iButton, float iValue, const char* iName);
    void drawRecord(sdCanvas& ioCanvas, int32_t iOpcode, const float* iOperands, int32_t iOperandCount,
                    const std::vector<std::string>& iStrings, size_t& ioStringIndex);
    void drawTextRecord(sdCanvas& ioCanvas, int32_t iOpcode, const float* iOperands,
                        const std::vector<std::string>& iStrings, size_t& ioStringIndex);
    void drawCompositeRecord(sdCanvas& ioCanvas, int32_t iOpcode, const float* iOperands, int32_t iOperandCount);
    void construct(const std::shared_ptr<iTavrinGlobals>& iServices);
    void declareModelValues(const std::shared_ptr<iTavrinGlobals>& iServices);
    // Defined beside the procedure groups (procs/ProcGroups.cpp): the window names none of them.
    void populateProcMapping();
    void runStartFiles(const std::shared_ptr<iTavrinGlobals>& iServices);
    void runGUIBoot();
    void loadDefaultFont();
    // Runs a script text on the window's state with the error function "luaErrorFunc".
    Lua::LuaValueList runScript(const char* iCode);
    // A bitmap or font procedure's last result as an integer; -1 while the procedure is not built.
    int callLoadProc(const char* iProcName, const char* iDomain, const std::string& iName);
    void stopAllJobs();
    void removeSessionBlocks();
    cRunProcJob& findJob(int32_t iId);
    void publishTraceTexts();
    int deliver(const Model::tObserverHandle& iHandle);
    void handleCommandLine();
    void applyResourceCacheBudget();
    int bindFloat(Model::cFloatWrap& oWrap, const char* iName, float iDefault,
                  const Model::tObserverHandle& iHandle = Model::tObserverHandle());
    int declareFloat(const char* iName, float iDefault);
    int declareString(const char* iName, const char* iText);

    Model::tStore fStore;
    std::shared_ptr<cLuaWithModelConnection> fLua;
    PlugWrap::iHostGUI* fHostGUI = nullptr;
    PlugWrap::cPoint fSavedCursorPosition;
    iTavrinInstance* fInstance;
    bool fRetina = false;

    // Model handles.
    Model::cFloatWrap fTavrinRetina, fTavrinRetinaOverride, fTavrinDrawPerf, fUseStandardRGBColorSpace;
    Model::cFloatWrap fDragDropActive, fTavrinZoom, fMouseX, fMouseY, fMouseDown[3], fMousePosChange;
    Model::cFloatWrap fMouseWheelX, fMouseWheelY, fMouseWheelReverse;
    Model::cFloatWrap fShiftKeyDown, fControlKeyDown, fAltKeyDown, fCmdWinKeyDown, fGuiWindowIsOpen;
    Model::cStringWrap fKeyEventData;
    Model::cFloatWrap fTavrinIdleFps, fTavrinDrawFps, fVerboseTrace, fDebugRenderArea, fDrawBackground;
    Model::cFloatWrap fNumDrawingPasses, fForceDoOneLuaPass, fUseAsyncDrawer, fOpenGLEnabledForWindow;
    Model::cFloatWrap fForceOsClipRect, fResourceCacheMaxUsage, fResourceCacheUsage, fBigDebugEnable;
    Model::cStringWrap fMainBackground;
    Model::cFloatWrap fIdleTimerTick;
    Model::cStringWrap fTextEditorText;
    Model::cFloatWrap fTextEditorIsEditing, fPlugWidth, fPlugHeight;

    int fMainBackgroundBitmap = -1;
    std::map<int, cDoubleBufferedObject<iWaveDataRanges>> fWaveData;
    std::shared_ptr<Block::iBlock> fNextAudioRoot;
    std::map<int, cDoubleBufferedObject<Block::iBlock>> fAudioRoots;
    std::unordered_map<int32_t, std::unique_ptr<cRunProcJob>> fJobs;
    std::unique_ptr<cJobPool> fJobPool;
    std::unique_ptr<iPaintDrawer> fDrawer;
    int32_t fNextJobId = 0;
    cCheckStopExecutor fCheckStop;

    // Ids kept for direct store calls.
    int fURLMessageId = -1;
    int fCommandLineId = -1;
    int fCallbackContextId = -1;
    int fSharedPresetsListId = -1;
    int fMeasurePerformanceId = -1;
    int fFlushIdleObserverEnableId = -1;
    int fTotalBytesDownloadedId = -1;
    int fCurrentDownloadSpeedId = -1;
    int fDownloadItemProgressId = -1;
    std::vector<int> fTransportIds;
    std::vector<int> fRecordingIds;

    bool fGUIBootFound = false;
    sdCanvas fCanvas;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fPendingWidth = 0;
    int32_t fPendingHeight = 0;
    Model::tObserverHandle fObserverHandle;
    Model::tObserverHandle fFeedbackHandle;
    std::vector<cGUIRect> fNewDirtyRects;
    std::vector<cGUIRect> fDirtyRects;
    int fTickCount = 0;
    uint32_t fTraceSeen = 0;
    cTimingStats fDrawTiming;
    cTimingStats fEventTiming;
    cParamArray fDrawTimeHistory;
    cParamArray fMouseTimeHistory;
    cParamArray fProcessTimeHistory;
    Model::tObserverHandle fBlockObserverHandle;
    Model::tObserverHandle fBlockBindingHandle;
    std::shared_ptr<Block::cDriveManager> fDriveManager;
    bool fVerboseTracing = false;
    std::unordered_set<std::string> fEventLocks;
    std::map<std::string, std::shared_ptr<void>> fGlobalLocks;
    std::map<std::string, std::shared_ptr<cResourceLock>> fResourceLocks;
    std::map<std::string, std::shared_ptr<iResourceMonitor>> fResourceMonitors;
    std::atomic<int64_t> fNextHandleId{0};
    std::mutex fCurlMutex;
    std::unordered_map<int64_t, std::shared_ptr<iCurlBridge>> fCurlHandles;
    std::unordered_map<int64_t, std::shared_ptr<iWebsocket>> fWebsockets;
    std::unique_ptr<iAnalytics> fAnalytics;
    Model::tCache fCache;
    std::vector<std::shared_ptr<cTavrinGUIBitmap>> fBitmapBuffers;
    std::vector<std::shared_ptr<iSharedUserResource>> fBitmaps;
    std::vector<std::shared_ptr<iSharedUserResource>> fFonts;
    std::recursive_mutex fBitmapMutex;
    std::recursive_mutex fFontMutex;
    std::recursive_mutex fSampleMapMutex;
    std::vector<sdRect> fClipStack;
    cDrawRate fDrawRate;
    double fLastMouseRepaintTime = 0.0;
    std::function<double()> fMillisecondClock;
    std::shared_ptr<QVR::GUI::Composite::cDrawState> fCompositeState;
    tProcMap fProcs;
    std::unique_ptr<cWindowMidiData> fMidiData;
    std::unique_ptr<cWindowMediaData> fMediaData;
    std::unique_ptr<cWindowModelCaches> fModelCaches;
    std::unique_ptr<cWindowIpcData> fIpc;
    std::unique_ptr<cSampleDatabase> fSampleDatabase;
    std::unique_ptr<cSampleMapGrid> fSampleMapGrid;
    std::unique_ptr<cCloudTexts> fCloudTexts;
    std::vector<std::string> fProcOrder;
    std::vector<std::shared_ptr<cWebBrowserData>> fWebBrowsers;
};

namespace QVR::GUI
{
    // The process-wide switch that makes the host's pop-up text editor a window of its own.
    bool isModalTextEditor();
    void setModalTextEditor(bool iModal);
}
