#pragma once
// The system's quit request by signal: SIGTERM (a session that ends, a shutdown) and SIGHUP (the
// terminal that started the program closed). The first such signal is handed to a callback on a
// thread of this object's (the signal handler itself only writes a byte to a pipe, which is all a
// handler may safely do); the callback asks for the program's normal shutdown. Another one after
// it ends the process at once, as the signal would have without this object: a shutdown that
// hangs can still be ended. A signal that was ignored when the object started (a start through
// nohup ignores SIGHUP) stays ignored.
//
// One object at a time in a process; it puts the signals' former handling back when it goes.

#include <functional>
#include <string>
#include <thread>

namespace QVR::OS
{
    class cQuitSignals
    {
    public:
        typedef std::function<void(int iSignal)> tHandler;

        explicit cQuitSignals(tHandler iHandler);
        ~cQuitSignals();
        cQuitSignals(const cQuitSignals&) = delete;
        cQuitSignals& operator=(const cQuitSignals&) = delete;

        // False with the reason when the signals cannot be caught.
        bool start(std::string& oError);

        // The name of a signal this object catches ("SIGTERM"), for the log.
        static std::string signalName(int iSignal);

    private:
        void serve();

        tHandler fHandler;
        int fSignalPipe[2] = {-1, -1};
        int fWakePipe[2] = {-1, -1};
        bool fInstalled = false;
        std::thread fThread;
    };
}
