/*
 * Queues drawing commands on the message thread and executes them in order on a worker thread. A
 * paint calls beginFrame, then the drawing functions and endDrawBatch, then endDrawCycle, which
 * waits for the worker to drain the queue and passes on its failure. The mutex guards the
 * commands, the committed data, the bound window and canvas and the failure; the clip and the
 * pending values belong to the queueing side and are not read by the worker. A generation number
 * separates a late failure of an abandoned cycle from the current one.
 */
#include "BackgroundDrawer.h"

#include "platform/common/LogUtils.h"
#include "platform/common/QVRMicroprofile.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace
{
    // Ids count up and are not handed out again, so an outdated id fails in find instead of
    // reaching a newer drawer.
    std::atomic<uint64_t> gNextDrawerId{0};

    // Function-local statics are built on first use, so the mutex and the map are ready even for a
    // drawer made during static initialization.
    std::mutex& registryMutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    std::map<uint64_t, cBackgroundDrawer*>& registry()
    {
        static std::map<uint64_t, cBackgroundDrawer*> drawers;
        return drawers;
    }
}

cBackgroundDrawer::cBackgroundDrawer() : fId(gNextDrawerId.fetch_add(1))
{
    LOG_INFO("Creating background drawer");
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        registry()[fId] = this;
    }
    startThread();
}

cBackgroundDrawer::~cBackgroundDrawer()
{
    {
        // The flags change under the mutex so that the worker cannot miss the wake-up between
        // testing its condition and going to sleep. fStopping also keeps beginFrame from starting
        // a new thread.
        std::lock_guard<std::mutex> lock(fMutex);
        fStopping = true;
        fRunning = false;
    }
    fCondition.notify_all();
    if (fThread.joinable())
        fThread.join();
    std::lock_guard<std::mutex> lock(registryMutex());
    registry().erase(fId);
}

cBackgroundDrawer& cBackgroundDrawer::find(uint64_t iId)
{
    // The lock covers the lookup only; the caller must make sure the drawer outlives the returned
    // reference.
    std::lock_guard<std::mutex> lock(registryMutex());
    const auto found = registry().find(iId);
    if (found == registry().end())
        throw std::out_of_range("invalid unordered_map<K, T> key");
    return *found->second;
}

void cBackgroundDrawer::startThread()
{
    // Set before the thread exists: run tests the flag first and would return at once if it were
    // still false.
    fRunning = true;
    fThread = std::thread([this] { run(); });
}

// The caller must hold fMutex. Commands, committed data and fNext are reset together, because
// batches hold offsets into that data and fNext is an index into the commands. Clearing the
// commands also releases their fKeepAlive pointers.
void cBackgroundDrawer::resetCycleLocked()
{
    fCommands.clear();
    fCommittedFloats.clear();
    fCommittedStrings.clear();
    fCommittedFloatCount = 0;
    fCommittedStringCount = 0;
    fNext = 0;
}

void cBackgroundDrawer::beginFrame(iFloatSpecInterpreter* iWindow, sdCanvas* iCanvas)
{
    bool restart = false;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        resetCycleLocked();
        // The worker may still be drawing a command of the previous cycle without the lock; the
        // new number lets it recognize that afterwards.
        ++fGeneration;
        fPendingFloats.clear();
        fPendingStrings.clear();
        fCycleComplete = false;
        if (fFailure)
        {
            LOG_INFO("Background drawer: dropping the failure of an unfinished cycle");
            fFailure = nullptr;
        }
        fWindow = iWindow;
        fCanvas = iCanvas;
        restart = !fRunning && !fStopping;
    }
    // The join has to come first, since assigning to a joinable std::thread calls std::terminate.
    if (restart)
    {
        // The thread ended after a failure; the next cycle gets a new one.
        if (fThread.joinable())
            fThread.join();
        startThread();
    }
}

void cBackgroundDrawer::appendCommand(cDrawCommand&& iCommand)
{
    // The clip is copied when the command is queued, so a later setClip does not affect commands
    // already waiting.
    iCommand.fClip = fClip;
    std::lock_guard<std::mutex> lock(fMutex);
    fCommands.push_back(std::move(iCommand));
}

void cBackgroundDrawer::drawBackground(const sdCanvas* iSource, const sdRect& iDest, const sdRect& iSourceRect,
                                       std::shared_ptr<const void> iKeepAlive)
{
    cDrawCommand command;
    command.fKind = cDrawCommand::eKind_background;
    command.fSource = iSource;
    command.fDestRect = iDest;
    command.fSourceRect = iSourceRect;
    command.fKeepAlive = std::move(iKeepAlive);
    appendCommand(std::move(command));
}

void cBackgroundDrawer::fillRect(const sdRect& iRect, uint32_t iColour, int32_t iBlendKind)
{
    cDrawCommand command;
    command.fKind = cDrawCommand::eKind_fill;
    command.fRect = iRect;
    command.fColour = iColour;
    command.fBlendKind = iBlendKind;
    appendCommand(std::move(command));
}

void cBackgroundDrawer::drawText(const std::string& iText, const sdCanvas* iFont, int32_t iX, int32_t iY,
                                 uint32_t iColour, uint32_t iFlags, std::shared_ptr<const void> iKeepAlive)
{
    cDrawCommand command;
    command.fKind = cDrawCommand::eKind_text;
    command.fText = iText;
    command.fSource = iFont;
    command.fX = iX;
    command.fY = iY;
    command.fColour = iColour;
    command.fFlags = iFlags;
    command.fKeepAlive = std::move(iKeepAlive);
    appendCommand(std::move(command));
}

void cBackgroundDrawer::fillAlpha(int64_t iPixelRatio)
{
    cDrawCommand command;
    command.fKind = cDrawCommand::eKind_alpha;
    command.fPixelRatio = iPixelRatio;
    appendCommand(std::move(command));
}

void cBackgroundDrawer::endDrawBatch()
{
    {
        std::lock_guard<std::mutex> lock(fMutex);
        cDrawCommand command;
        command.fKind = cDrawCommand::eKind_batch;
        command.fClip = fClip;
        // The batch records half-open ranges: with 12 floats committed and 5 pending it gets 12 to
        // 17, and the next batch starts at 17. Offsets stay valid when a later batch makes the
        // vectors reallocate; pointers would not.
        command.fFirstFloat = fCommittedFloatCount;
        command.fFirstString = fCommittedStringCount;
        fCommittedFloats.insert(fCommittedFloats.end(), fPendingFloats.begin(), fPendingFloats.end());
        std::move(fPendingStrings.begin(), fPendingStrings.end(), std::back_inserter(fCommittedStrings));
        fPendingFloats.clear();
        fPendingStrings.clear();
        command.fEndFloat = fCommittedFloats.size();
        command.fEndString = fCommittedStrings.size();
        fCommittedFloatCount = command.fEndFloat;
        fCommittedStringCount = command.fEndString;
        fCommands.push_back(std::move(command));
    }
    fCondition.notify_all();
}

void cBackgroundDrawer::endDrawCycle()
{
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(fMutex);
        // The flag works in both directions: it is set here, and the worker clears it once the
        // queue is drained, which ends the wait below.
        fCycleComplete = true;
        fCondition.notify_all();
        // A thread that ended after a failure never drains the cycle: do not wait for it.
        fCondition.wait(lock, [this] { return !fCycleComplete || !fRunning; });
        // Still set means that the worker ended early, so the commands it left are discarded here
        // in its place.
        if (fCycleComplete)
        {
            resetCycleLocked();
            fCycleComplete = false;
        }
        fWindow = nullptr;
        fCanvas = nullptr;
        // Swapping with a null pointer clears the stored failure, so it is reported once, and the
        // rethrow happens after the lock is released.
        std::swap(failure, fFailure);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void cBackgroundDrawer::execute(const cDrawCommand& iCommand, iFloatSpecInterpreter* iWindow, sdCanvas& ioCanvas,
                                const std::vector<float>& iFloats, const std::vector<std::string>& iStrings)
{
    ioCanvas.setClipRect(iCommand.fClip);
    switch (iCommand.fKind)
    {
    case cDrawCommand::eKind_batch:
    {
        QVRMicroprofile zone("drawThread", "draw");
        // A batch holding only strings draws nothing, because the floats are what the interpreter
        // is run on.
        if (!iFloats.empty() && iWindow)
            iWindow->drawFromFloatSpec(ioCanvas, iFloats.size(), iFloats.data(), iStrings);
        break;
    }
    case cDrawCommand::eKind_background:
    {
        QVRMicroprofile zone("drawThread", "drawBackground");
        if (iCommand.fSource)
            ioCanvas.blit(*iCommand.fSource, iCommand.fDestRect, iCommand.fSourceRect, eBlendKind_auto, 255, kTintNone);
        break;
    }
    case cDrawCommand::eKind_fill:
    {
        QVRMicroprofile zone("drawThread", "drawFilledRect");
        ioCanvas.fillRect(iCommand.fRect, iCommand.fColour, iCommand.fBlendKind, 255);
        break;
    }
    case cDrawCommand::eKind_text:
    {
        QVRMicroprofile zone("drawThread", "drawText");
        if (iCommand.fSource)
            ioCanvas.drawText(iCommand.fText.c_str(), *iCommand.fSource, iCommand.fX, iCommand.fY, iCommand.fColour,
                              iCommand.fFlags, 0, eBlendKind_mask, 255);
        break;
    }
    case cDrawCommand::eKind_alpha:
    {
        QVRMicroprofile zone("drawThread", "fillAlpha");
        sdBitmap* bitmap = ioCanvas.getBitmap();
        if (!bitmap || !bitmap->pixels)
            break;
        // The clip is in logical units and the bitmap in pixels. A clip at x 10 with width 50 and
        // ratio 2 covers columns 20 to 119; a bitmap 100 wide cuts that to 20 to 99. The 64-bit
        // products cannot overflow as 32-bit ones might.
        const int64_t ratio = iCommand.fPixelRatio;
        const sdRect& clip = iCommand.fClip;
        const int64_t top = std::max<int64_t>(int64_t(clip.y) * ratio, 0);
        const int64_t bottom = std::min<int64_t>((int64_t(clip.y) + clip.h) * ratio, bitmap->height);
        const int64_t left = std::max<int64_t>(int64_t(clip.x) * ratio, 0);
        const int64_t right = std::min<int64_t>((int64_t(clip.x) + clip.w) * ratio, bitmap->width);
        for (int64_t y = top; y < bottom; ++y)
        {
            uint32_t* row = bitmap->row(int32_t(y));
            for (int64_t x = left; x < right; ++x)
                row[x] |= 0xFF000000u;
        }
        break;
    }
    default:
        break;
    }
}

void cBackgroundDrawer::run()
{
    // Starts unlocked, and ownership carries over from one pass of the loop to the next: a pass
    // that still holds the lock skips the wait and goes straight to the next command.
    std::unique_lock<std::mutex> lock(fMutex, std::defer_lock);
    std::vector<float> floats;
    std::vector<std::string> strings;
    while (fRunning)
    {
        if (!lock.owns_lock())
        {
            lock.lock();
            // A finished cycle must wake the thread even with no command left, otherwise
            // endDrawCycle would wait for a flag that nobody clears.
            fCondition.wait(lock, [this] { return !fRunning || fCycleComplete || fNext < fCommands.size(); });
        }
        if (!fRunning)
            break;
        const size_t count = fCommands.size();
        const bool complete = fCycleComplete;
        const uint64_t generation = fGeneration;
        cDrawCommand command;
        bool have = false;
        iFloatSpecInterpreter* window = fWindow;
        sdCanvas* canvas = fCanvas;
        if (fFailure)
            fNext = count;
        else if (fNext < count)
        {
            // The command and its slice of the data are copied, because the message thread may
            // grow or clear the shared vectors while this one draws unlocked.
            command = fCommands[fNext];
            if (command.fKind == cDrawCommand::eKind_batch)
            {
                const size_t endFloat = std::min<size_t>(command.fEndFloat, fCommittedFloats.size());
                const size_t endString = std::min<size_t>(command.fEndString, fCommittedStrings.size());
                floats.assign(fCommittedFloats.begin() + std::min<size_t>(command.fFirstFloat, endFloat),
                              fCommittedFloats.begin() + endFloat);
                strings.assign(fCommittedStrings.begin() + std::min<size_t>(command.fFirstString, endString),
                               fCommittedStrings.begin() + endString);
            }
            // Advanced before drawing and under the lock; afterwards a new cycle may already have
            // set fNext back to 0. Without a canvas the command is used up but not drawn.
            ++fNext;
            have = canvas != nullptr;
        }
        // While the cycle is open the script goes on queueing: draw without the lock. Once it is
        // complete nothing else arrives and the rest is drawn holding it.
        if (!complete)
            lock.unlock();
        try
        {
            if (have)
                execute(command, window, *canvas, floats, strings);
        }
        catch (...)
        {
            // The lock is already held if the cycle was complete, and locking it twice would
            // throw.
            if (!lock.owns_lock())
                lock.lock();
            if (generation != fGeneration)
            {
                // The paint of that cycle gave up on it; the thread goes on with the new one.
                LOG_INFO("Background drawer: a command of an abandoned cycle failed");
                lock.unlock();
                continue;
            }
            // The failure is stored and fRunning cleared under one lock, so endDrawCycle finds the
            // exception when it sees that the thread has stopped.
            fFailure = std::current_exception();
            fRunning = false;
            lock.unlock();
            fCondition.notify_all();
            return;
        }
        // The count is still exact because the lock was held since it was read. If the last
        // command was drawn before the cycle was closed, a further pass with nothing to draw
        // arrives here and ends the cycle.
        if (complete && fNext >= count)
        {
            resetCycleLocked();
            fCycleComplete = false;
            lock.unlock();
            fCondition.notify_all();
        }
    }
    if (lock.owns_lock())
        lock.unlock();
}
