#pragma once
// Progress reports and stop requests of asynchronous procedures (jobs).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Model
{
    // Asked by long work whether it must give up; throws the job's stop exception when it must.
    class iCheckStop
    {
    public:
        virtual ~iCheckStop() = default;
        virtual void checkStop() = 0;
    };

    class iProgress
    {
    public:
        virtual ~iProgress() = default;
        // Writes the running procedure's progress values and texts. A report is also a stop point:
        // the GUI window's handler ends every report with its stop check, which throws the job's
        // stop exception when the job was asked to stop.
        virtual void setProgress(float iFraction, uint64_t iDone, uint64_t iTotal, const std::string& iItemDescription,
                                 int32_t iPass, int32_t iPassCount, const std::string& iPassDescription) = 0;
        // Throws the job's stop exception when the job was asked to stop; by default it never is.
        virtual void checkStop() {}
    };

    // Told that the job running the code which registered it is asked to stop. Runs on the thread
    // that asks, so it must only flag work to end, never wait for it.
    class iJobExitListener
    {
    public:
        virtual ~iJobExitListener() = default;
        virtual void exitSignalSent() = 0;
    };

    // Jobs run on JUCE threads, whose exit signal reaches the listeners registered on the thread.
    // Code that runs a job on any other thread makes one of these on that thread while the job runs:
    // code inside the job finds it with forCurrentThread() and hears stop requests the same way.
    class cJobStopSource
    {
    public:
        cJobStopSource();   // becomes the calling thread's source
        ~cJobStopSource();  // restores the source the thread had before; same thread as the constructor
        cJobStopSource(const cJobStopSource&) = delete;
        cJobStopSource& operator=(const cJobStopSource&) = delete;

        // Any thread: marks the job stopped and tells every registered listener.
        void signalStop();
        bool isStopRequested() const { return fStopRequested.load(); }

        // A listener removed here is no longer running once this returns.
        void addListener(iJobExitListener* iListener);
        void removeListener(iJobExitListener* iListener);

        // The source made on the calling thread, or null.
        static cJobStopSource* forCurrentThread();

    private:
        std::atomic<bool> fStopRequested{false};
        std::recursive_mutex fListenersMutex;
        std::vector<iJobExitListener*> fListeners;
        cJobStopSource* fPrevious;
    };
}
