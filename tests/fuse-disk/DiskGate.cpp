/*
 * Holds, fails or slows the operations of the test disk through one process-wide gate. Operations
 * enter passGate() on their own threads, while obeyCommand() changes the gate's state from the
 * control side under the same mutex and wakes the waiting ones. An operation meets the hold first,
 * then the failure, then the delay. openGate() clears all three, so that nothing is stuck when the
 * disk is unmounted.
 */
#include "DiskGate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace QVR::Test::FuseDisk
{
    namespace
    {
        struct tGate
        {
            // Guards every other field here; fReleased is waited on with it.
            std::mutex fLock;
            std::condition_variable fReleased;
            bool fHeld = false;
            bool fHoldsLooksToo = false;
            // Operations blocked right now. A test can ask for it to learn that its operation has
            // reached the hold.
            int fWaiting = 0;
            int fErrno = 0;
            bool fFailsLooksToo = false;
            tGateSettings fSettings;
        };
        tGate gGate;

        // Changes meet a hold or a failure in either case, looks just when the command's second
        // word asked for them too.
        bool meets(eKind iKind, bool iLooksToo) { return iKind == eKind::kChanges || iLooksToo; }
    }

    void setUpGate(const tGateSettings& iSettings)
    {
        std::lock_guard<std::mutex> hold(gGate.fLock);
        gGate.fSettings = iSettings;
    }

    int passGate(eKind iKind, eDelay iDelay)
    {
        std::unique_lock<std::mutex> hold(gGate.fLock);
        if (gGate.fHeld && meets(iKind, gGate.fHoldsLooksToo))
        {
            ++gGate.fWaiting;
            // The condition is checked again after each wake-up, so a "hold 0" that replaces a
            // "hold 1" frees the looks and leaves the changes waiting.
            gGate.fReleased.wait(hold, [&] { return !gGate.fHeld || !meets(iKind, gGate.fHoldsLooksToo); });
            --gGate.fWaiting;
        }
        // Read after the wait: a failure set during a hold strikes the operations once they are
        // released. With "fail 5 0" a change answers -5 at once, without its delay.
        if (gGate.fErrno != 0 && meets(iKind, gGate.fFailsLooksToo))
            return -gGate.fErrno;
        const int delayMs = iDelay == eDelay::kFsync      ? gGate.fSettings.fFsyncDelayMs
                            : iDelay == eDelay::kMetadata ? gGate.fSettings.fMetadataDelayMs
                                                          : 0;
        // The sleep must not keep the mutex, or one slow fsync would stall the other operations
        // and the control commands.
        hold.unlock();
        if (delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        return 0;
    }

    std::string obeyCommand(const std::string& iCommand)
    {
        std::istringstream words(iCommand);
        std::string verb;
        words >> verb;
        std::lock_guard<std::mutex> hold(gGate.fLock);
        if (verb == "hold")
        {
            int looksToo = 0;
            words >> looksToo;
            gGate.fHeld = true;
            gGate.fHoldsLooksToo = looksToo != 0;
            gGate.fReleased.notify_all();  // a hold of fewer operations lets the others go
        }
        else if (verb == "release")
        {
            gGate.fHeld = false;
            gGate.fReleased.notify_all();
        }
        else if (verb == "waiting")
            return std::to_string(gGate.fWaiting);
        else if (verb == "fail")
        {
            int looksToo = 0;
            // An errno of 0 means no failure, so "fail 0 0" ends one.
            words >> gGate.fErrno >> looksToo;
            gGate.fFailsLooksToo = looksToo != 0;
        }
        else if (verb == "delays")
            words >> gGate.fSettings.fFsyncDelayMs >> gGate.fSettings.fMetadataDelayMs;
        else
            return "unknown command: " + iCommand;
        return "ok";
    }

    void openGate()
    {
        std::lock_guard<std::mutex> hold(gGate.fLock);
        gGate.fHeld = false;
        gGate.fErrno = 0;
        gGate.fSettings = {};
        gGate.fReleased.notify_all();
    }
}
