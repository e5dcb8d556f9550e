// Child program of the broadcast tests. Modes:
//   listen  listens on the user's broadcast channel; the first text it hears it broadcasts back as
//           "echo:" and the text, then ends (exit 0; 2 when nothing came within 60 s);
//   vanish  listens, then ends without closing its socket, as a process that crashed does.

#include "platform/os/LocalBroadcast.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

int main(int iArgc, char** iArgv)
{
    const std::string mode = iArgc > 1 ? iArgv[1] : "";
    std::mutex mutex;
    std::condition_variable heard;
    std::string text;
    bool got = false;
    QVR::OS::cLocalBroadcastListener listener([&](const std::string& iText) {
        std::lock_guard<std::mutex> guard(mutex);
        if (!got)
            text = iText;
        got = true;
        heard.notify_all();
    });
    std::string error;
    if (!listener.start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (mode == "vanish")
        std::_Exit(0);
    std::unique_lock<std::mutex> lock(mutex);
    if (!heard.wait_for(lock, std::chrono::seconds(60), [&] { return got; }))
        return 2;
    const int reached = QVR::OS::broadcastToOtherProcesses("echo:" + text, &error);
    std::printf("reached %d %s\n", reached, error.c_str());
    return reached > 0 ? 0 : 3;
}
