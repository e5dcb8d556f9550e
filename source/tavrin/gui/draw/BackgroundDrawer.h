#pragma once
// Rasterizing beside the GUI script: the script's draw pushes its primitive records in batches
// through four Lua functions, paint queues the background, debug fill, overlay text and alpha
// fill of each pass, and the drawer's thread works through the queue in order on the window's
// canvas while the script produces the next batch. Paint waits for the end of the cycle.
// One per window; the window's canvas is shared with the message thread only inside a cycle.

#include "tavrin/graphics/Canvas.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct lua_State;

// What a batch is run by: the window's drawing-opcode interpreter.
class iFloatSpecInterpreter
{
public:
    virtual ~iFloatSpecInterpreter() = default;
    virtual void drawFromFloatSpec(sdCanvas& ioCanvas, size_t iCount, const float* iFloats,
                                   const std::vector<std::string>& iStrings) = 0;
};

struct cDrawCommand
{
    enum eKind : int32_t
    {
        eKind_batch = 0,
        eKind_background = 1,
        eKind_fill = 2,
        eKind_text = 3,
        eKind_alpha = 4
    };

    int32_t fKind = eKind_batch;
    sdRect fClip;
    // Batch: ranges in the committed floats and strings.
    uint64_t fFirstFloat = 0, fEndFloat = 0, fFirstString = 0, fEndString = 0;
    // Background: the source canvas and rectangles. Text: the font canvas.
    const sdCanvas* fSource = nullptr;
    sdRect fSourceRect, fDestRect;
    // Fill.
    sdRect fRect;
    uint32_t fColour = 0;
    int32_t fBlendKind = 0;
    // Text.
    std::string fText;
    int32_t fX = 0, fY = 0;
    uint32_t fFlags = 0;
    // Alpha.
    int64_t fPixelRatio = 1;
    // Whatever the source or font canvas belongs to, held until the cycle is drained.
    std::shared_ptr<const void> fKeepAlive;
};

class cBackgroundDrawer
{
public:
    // Takes the next process-wide id, enters the registry and starts the thread.
    cBackgroundDrawer();
    // Stops and joins the thread and leaves the registry.
    ~cBackgroundDrawer();
    cBackgroundDrawer(const cBackgroundDrawer&) = delete;
    cBackgroundDrawer& operator=(const cBackgroundDrawer&) = delete;

    uint64_t getId() const { return fId; }
    // Sets "pushFloatC", "push9FloatsC", "pushStringC" and "endDrawBatchC" in the state, each
    // finding this drawer by its id.
    void registerLuaFunctions(lua_State* iState);

    // ---- Message thread, one paint cycle
    // Empties the cycle, binds the interpreter and canvas. A thread that ended after a failure is
    // started again; a failure nobody took (a paint that stopped half-way) is dropped.
    void beginFrame(iFloatSpecInterpreter* iWindow, sdCanvas* iCanvas);
    // The clip every later command carries (logical units of the canvas).
    void setClip(const sdRect& iRect) { fClip = iRect; }
    // Commands; they do not wake the thread (the next batch or the end of the cycle does).
    void drawBackground(const sdCanvas* iSource, const sdRect& iDest, const sdRect& iSourceRect,
                        std::shared_ptr<const void> iKeepAlive = nullptr);
    void fillRect(const sdRect& iRect, uint32_t iColour, int32_t iBlendKind);
    void drawText(const std::string& iText, const sdCanvas* iFont, int32_t iX, int32_t iY, uint32_t iColour,
                  uint32_t iFlags, std::shared_ptr<const void> iKeepAlive = nullptr);
    void fillAlpha(int64_t iPixelRatio);
    // Waits until the thread has executed the whole cycle, then unbinds. Rethrows a failure of a
    // command here; when the thread has ended it does not wait.
    void endDrawCycle();

    // ---- Script side (the Lua functions call these on the message thread)
    void pushFloat(float iValue) { fPendingFloats.push_back(iValue); }
    void pushString(std::string iText) { fPendingStrings.push_back(std::move(iText)); }
    // Commits the pending floats and strings as one batch with the current clip and wakes the thread.
    void endDrawBatch();

    bool isRunning() const { return fRunning.load(); }

    // The registry entry; std::out_of_range "invalid unordered_map<K, T> key" for an absent id.
    static cBackgroundDrawer& find(uint64_t iId);

private:
    void startThread();
    void run();
    void appendCommand(cDrawCommand&& iCommand);
    void resetCycleLocked();
    void execute(const cDrawCommand& iCommand, iFloatSpecInterpreter* iWindow, sdCanvas& ioCanvas,
                 const std::vector<float>& iFloats, const std::vector<std::string>& iStrings);

    const uint64_t fId;
    std::mutex fMutex;
    std::condition_variable fCondition;
    std::thread fThread;

    std::vector<float> fCommittedFloats;
    std::vector<std::string> fCommittedStrings;
    std::vector<float> fPendingFloats;
    std::vector<std::string> fPendingStrings;
    std::vector<cDrawCommand> fCommands;
    std::atomic<uint64_t> fCommittedFloatCount{0};
    std::atomic<uint64_t> fCommittedStringCount{0};
    // The thread's position in the commands; under the mutex so a new cycle can reset it.
    size_t fNext = 0;
    // Counts the cycles begun: a failure of a command of a cycle that was given up is not this cycle's.
    uint64_t fGeneration = 0;

    std::atomic<bool> fRunning{false};
    std::atomic<bool> fCycleComplete{false};
    bool fStopping = false;
    std::exception_ptr fFailure;

    iFloatSpecInterpreter* fWindow = nullptr;
    sdCanvas* fCanvas = nullptr;
    sdRect fClip;
};
