#pragma once
// A thread of its own that wakes on every whole millisecond of the monotonic clock and runs one
// short callback. Absolute wake-up times keep the period from drifting with the callback's cost.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace QVR::OS
{
    class cMillisecondTicker
    {
    public:
        explicit cMillisecondTicker(std::function<void()> iCallback);
        // Stops the thread.
        ~cMillisecondTicker();
        cMillisecondTicker(const cMillisecondTicker&) = delete;
        cMillisecondTicker& operator=(const cMillisecondTicker&) = delete;

        // False when the thread could not be started.
        bool start();
        // Returns once the thread has ended; a callback in progress finishes first.
        void stop();
        bool isRunning() const { return fThread.joinable(); }

    private:
        void run();

        std::function<void()> fCallback;
        std::atomic<bool> fStopRequested{false};
        std::thread fThread;
    };
}
