// Child program of the cross-process services tests. Modes:
//   instance <app name> <lock name> <received file> <command line...>
//       holds the single-instance lock and appends every forwarded text to the file, or, when another
//       process holds it, forwards its command line and ends ("holder" / "forwarded" on stdout);
//   globals <stop file> <arguments...>
//       builds the services object with these program arguments, says "lock <index>" and keeps it
//       until the stop file appears;
//   crash <arguments...>
//       builds the services object, says "report <path>" and crashes.
// Every holder gives up after 30 s.

#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/services/AppCommandLine.h"
#include "tavrin/services/InstanceLock.h"
#include "tavrin/services/TavrinGlobals.h"
#include "platform/os/CrashReport.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    void say(const std::string& iLine)
    {
        std::printf("%s\n", iLine.c_str());
        std::fflush(stdout);
    }

    void waitForFile(const std::string& iPath)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(iPath) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::string joined(const std::vector<std::string>& iWords)
    {
        std::string text;
        for (size_t i = 0; i < iWords.size(); ++i)
            text += (i ? " " : "") + iWords[i];
        return text;
    }

    int runInstance(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() < 3)
            return 2;
        const std::string appName = iArgs[0], lockName = iArgs[1], received = iArgs[2];
        const std::string commandLine = joined({iArgs.begin() + 3, iArgs.end()});
        std::mutex fileMutex;
        cInstanceLock lock(lockName, appName, [](std::function<void()> iTask) { iTask(); });
        if (!lock.take(0))
        {
            say(forwardCommandLine(lockName, appName, commandLine) ? "forwarded" : "not forwarded");
            return 0;
        }
        lock.setReceiver([&](const std::string& iText) {
            std::lock_guard<std::mutex> hold(fileMutex);
            std::ofstream(received, std::ios::app | std::ios::binary) << iText << "\n";
        });
        say("holder");
        waitForFile(received + ".stop");
        return 0;
    }

    std::shared_ptr<iTavrinGlobals> makeGlobals(const std::vector<std::string>& iArguments)
    {
        setProcessArguments(iArguments);
        setTavrinGlobalsFactory(&createTavrinGlobals);
        return getTavrinGlobals();
    }
}

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return 2;
    const std::string mode = args[0];
    args.erase(args.begin());
    if (mode == "instance")
        return runInstance(args);
    if (mode == "globals" && !args.empty())
    {
        const std::string stopFile = args[0];
        std::shared_ptr<iTavrinGlobals> globals = makeGlobals({args.begin() + 1, args.end()});
        say("lock " + std::to_string(globals->getInstallLockId()));
        waitForFile(stopFile);
        return 0;
    }
    if (mode == "crash")
    {
        std::shared_ptr<iTavrinGlobals> globals = makeGlobals(args);
        say("report " + QVR::OS::getCrashReportPath());
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 0;
    }
    return 2;
}
