// Child program of the procedure tests. Modes:
//   hold <domain> <path> <stop file>   takes the resource lock through the services object, says
//                                      "held" (or "busy"), keeps it until the stop file appears;
//   try <domain> <path>                says "free" when it could take the resource lock at once, else "busy";
//   spew <stdout bytes> <stderr bytes> writes that many bytes to each stream, alternating in 4 KiB pieces;
//   exit <code> <stdout text> <stderr text>
//   args                               writes each argument on a line of its own;
//   cat                                copies standard input to standard output;
//   fds [<file>]                       lists its open descriptors above 2 ("<n> <target>" lines) on
//                                      standard output, or into the file (whole once it is there);
//   linger <stop file>                 runs until the stop file appears (or its folder goes), then
//                                      leaves "left-<pid>" beside it;
//   after <running file> <go file> <text>
//                                      makes the running file, waits for the go file, reads its
//                                      standard input to the end, writes the text.
// Every holder gives up after 30 s; linger and after give up after 5 minutes.

#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/resources/ResourceLock.h"
#include "tavrin/services/AppCommandLine.h"
#include "tavrin/services/TavrinGlobals.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

    // Waits for the file to appear; false when it has not within the bound.
    bool awaitFile(const std::string& iPath, std::chrono::seconds iBound)
    {
        const auto end = std::chrono::steady_clock::now() + iBound;
        while (!std::filesystem::exists(iPath))
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void writeWhole(const std::string& iPath, const std::string& iText)
    {
        const std::string part = iPath + ".part";
        std::ofstream(part, std::ios::binary) << iText;
        std::filesystem::rename(part, iPath);
    }

    // The descriptors above 2, but for the one that reads the listing.
    std::string openDescriptors()
    {
        std::vector<int> numbers;
        DIR* listing = ::opendir("/proc/self/fd");
        if (listing == nullptr)
            return "cannot list /proc/self/fd\n";
        while (const dirent* entry = ::readdir(listing))
        {
            const int number = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && number > 2 && number != ::dirfd(listing))
                numbers.push_back(number);
        }
        ::closedir(listing);
        std::sort(numbers.begin(), numbers.end());
        std::string text;
        for (int number : numbers)
        {
            char target[512] = {};
            const ssize_t length =
                ::readlink(("/proc/self/fd/" + std::to_string(number)).c_str(), target, sizeof target - 1);
            text += std::to_string(number) + " " + (length > 0 ? std::string(target, static_cast<size_t>(length)) : "?") + "\n";
        }
        return text;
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
    if (mode == "fds" && args.size() <= 1)
    {
        const std::string listing = openDescriptors();
        if (args.empty())
            std::fwrite(listing.data(), 1, listing.size(), stdout);
        else
            writeWhole(args[0], listing);
        return 0;
    }
    if (mode == "linger" && args.size() == 1)
    {
        const std::filesystem::path folder = std::filesystem::path(args[0]).parent_path();
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!std::filesystem::exists(args[0]) && std::filesystem::exists(folder) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::filesystem::exists(folder))
            writeWhole((folder / ("left-" + std::to_string(::getpid()))).string(), "");
        return 0;
    }
    if (mode == "after" && args.size() == 3)
    {
        writeWhole(args[0], "");
        if (!awaitFile(args[1], std::chrono::minutes(5)))
            return 1;
        const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::fputs(args[2].c_str(), stdout);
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
