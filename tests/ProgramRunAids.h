#pragma once
// Aids for tests of programs that are waited for: the process ids their scripts write, whether a
// process still runs, and a job's stop request that comes once the program is under way.

#include "tavrin/globals/Progress.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace QVR::Test
{
    // The process id a script wrote into the file, 0 when there is none (yet).
    inline int processIdIn(const std::string& iFile)
    {
        int pid = 0;
        std::ifstream(iFile) >> pid;
        return pid;
    }

    // Whether the process still runs: gone, or ended and not yet collected (a zombie), is not.
    inline bool isProcessRunning(int iPid)
    {
        std::ifstream stat("/proc/" + std::to_string(iPid) + "/stat");
        std::string line;
        if (iPid <= 0 || !std::getline(stat, line) || line.rfind(')') == std::string::npos)
            return false;
        const size_t state = line.rfind(')') + 2;
        return state < line.size() && line[state] != 'Z' && line[state] != 'X';
    }

    // The process whose id the file holds has ended (at once, or within the bound).
    inline bool processInEnds(const std::string& iFile, std::chrono::seconds iBound = std::chrono::seconds(30))
    {
        const int pid = processIdIn(iFile);
        const auto until = std::chrono::steady_clock::now() + iBound;
        while (isProcessRunning(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !isProcessRunning(pid);
    }

    // The running processes that have iMarker as one of their arguments (a test's programs carry a
    // marker of the test, so that whatever they start is found wherever it went).
    inline std::vector<int> processesMarked(const std::string& iMarker)
    {
        std::vector<int> found;
        std::error_code error;
        for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
             entry.increment(error))
        {
            const std::string name = entry->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream file(entry->path() / "cmdline", std::ios::binary);
            std::string argument;
            bool marked = false;
            while (!marked && std::getline(file, argument, '\0'))
                marked = argument == iMarker;
            if (marked && isProcessRunning(std::stoi(name)))
                found.push_back(std::stoi(name));
        }
        return found;
    }

    // No process carries the marker any more (at once, or within the bound).
    inline bool markedProcessesEnd(const std::string& iMarker, std::chrono::seconds iBound = std::chrono::seconds(60))
    {
        const auto until = std::chrono::steady_clock::now() + iBound;
        while (!processesMarked(iMarker).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return processesMarked(iMarker).empty();
    }

    // The process ids a file holds, one a line.
    inline std::vector<int> processIdsIn(const std::string& iFile)
    {
        std::vector<int> pids;
        std::ifstream file(iFile);
        for (int pid = 0; file >> pid;)
            pids.push_back(pid);
        return pids;
    }

    // A job's stop request, made once the file exists (the program, or the prompt, runs).
    class cStopOnceThere : public Model::iCheckStop
    {
    public:
        explicit cStopOnceThere(std::string iFile) : fFile(std::move(iFile)) {}
        void checkStop() override
        {
            if (std::filesystem::exists(fFile))
                throw std::runtime_error("Stopped");
        }

    private:
        std::string fFile;
    };
}
