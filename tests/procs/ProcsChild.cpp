// Child program of the procedure tests. Modes:
//   hold <domain> <path> <stop file>   takes the resource lock through the services object, says
//                                      "held" (or "busy"), keeps it until the stop file appears;
//   try <domain> <path>                says "free" when it could take the resource lock at once, else "busy";
//   spew <stdout bytes> <stderr bytes> writes that many bytes to each stream, alternating in 4 KiB pieces;
//   exit <code> <stdout text> <stderr text>
//   args                               writes each argument on a line of its own;
//   cat                                copies standard input to standard output.
// Every holder gives up after 30 s.

#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/resources/ResourceLock.h"
#include "tavrin/services/AppCommandLine.h"
#include "tavrin/services/TavrinGlobals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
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

    std::shared_ptr<iTavrinGlobals> makeGlobals()
    {
        setProcessArguments({});
        setTavrinGlobalsFactory(&createTavrinGlobals);
        return getTavrinGlobals();
    }

    int hold(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() != 3)
            return 2;
        std::shared_ptr<iTavrinGlobals> globals = makeGlobals();
        std::shared_ptr<cResourceLock> lock = globals->lockResource(iArgs[0].c_str(), iArgs[1].c_str(), false, 0);
        say(lock ? "held" : "busy");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(iArgs[2]) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    }

    int tryLock(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() != 2)
            return 2;
        std::shared_ptr<iTavrinGlobals> globals = makeGlobals();
        say(globals->lockResource(iArgs[0].c_str(), iArgs[1].c_str(), false, 0) ? "free" : "busy");
        return 0;
    }

    int spew(const std::vector<std::string>& iArgs)
    {
        if (iArgs.size() != 2)
            return 2;
        size_t outLeft = std::stoull(iArgs[0]);
        size_t errLeft = std::stoull(iArgs[1]);
        const std::string outPiece(4096, 'o');
        const std::string errPiece(4096, 'e');
        while (outLeft > 0 || errLeft > 0)
        {
            // stderr first: a reader that waits for stdout's end before it reads stderr blocks here.
            const size_t errCount = std::min(errLeft, errPiece.size());
            std::fwrite(errPiece.data(), 1, errCount, stderr);
            errLeft -= errCount;
            const size_t outCount = std::min(outLeft, outPiece.size());
            std::fwrite(outPiece.data(), 1, outCount, stdout);
            outLeft -= outCount;
        }
        return 0;
    }
}

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return 2;
    const std::string mode = args[0];
    args.erase(args.begin());
    if (mode == "hold")
        return hold(args);
    if (mode == "try")
        return tryLock(args);
    if (mode == "spew")
        return spew(args);
    if (mode == "exit" && args.size() == 3)
    {
        std::fputs(args[1].c_str(), stdout);
        std::fputs(args[2].c_str(), stderr);
        return std::stoi(args[0]);
    }
    if (mode == "args")
    {
        for (const std::string& arg : args)
            say(arg);
        return 0;
    }
    if (mode == "cat")
    {
        const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::fwrite(input.data(), 1, input.size(), stdout);
        return 0;
    }
    return 2;
}
