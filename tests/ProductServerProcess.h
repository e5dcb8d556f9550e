#pragma once
// tools/product-server as a child process on 127.0.0.1 (PRODUCT_SERVER_FILE and DEMO_PRODUCTS
// name the program and its default products): its standard output goes to a log file, its port
// and process id are read back from files.

#include "services/ServicesTestSupport.h"

#include <juce_core/juce_core.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace QVR::Test
{
    class cProductServer
    {
    public:
        // An empty iCaFile serves plain HTTP.
        cProductServer(const std::string& iLog, const std::string& iPortFile, const std::string& iCaFile)
            : fLog(iLog), fPortFile(iPortFile), fPidFile(iPortFile + ".pid"), fCaFile(iCaFile)
        {
        }
        // The products folder of the next start (the demo's by default).
        void setProducts(const std::string& iFolder) { fProducts = iFolder; }
        ~cProductServer() { stop(); }

        // Starts the server on iPort (0: any free port) with the extra options; true once it listens.
        bool start(const std::vector<std::string>& iOptions, int iPort = 0)
        {
            stop();
            std::filesystem::remove(fPortFile);
            std::string command = "echo $$ > '" + fPidFile + "'; exec '" + std::string(PRODUCT_SERVER_FILE) +
                                  "' --products '" + fProducts + "' --port " + std::to_string(iPort) +
                                  " --port-file '" + fPortFile + "' --archives '" + archiveFolder() + "'";
            if (!fCaFile.empty())
                command += " --ca-file '" + fCaFile + "'";
            for (const std::string& option : iOptions)
                command += " " + option;
            command += " >> '" + fLog + "' 2>&1";
            // UTF-8, as an account name beyond ASCII is.
            if (!fProcess.start(juce::StringArray{"/bin/sh", "-c", juce::String::fromUTF8(command.c_str())}, 0))
                return false;
            // Making the archives of large products takes as long as reading them once.
            if (!waitFor([&] { return std::filesystem::exists(fPortFile) || !fProcess.isRunning(); }, 180) ||
                !fProcess.isRunning())
                return false;
            fPort = std::stoi(readWholeFile(fPortFile));
            return true;
        }
        // The same port again, with other options.
        bool restart(const std::vector<std::string>& iOptions) { return start(iOptions, fPort); }

        void stop()
        {
            if (fProcess.isRunning())
            {
                fProcess.kill();
                fProcess.waitForProcessToFinish(5000);
            }
        }
        // Stops and continues the server's process: its connections stay open and bring no byte.
        void freeze() { signal(SIGSTOP); }
        void thaw() { signal(SIGCONT); }

        bool isRunning() { return fProcess.isRunning(); }
        int port() const { return fPort; }
        // The server's process id (the shell that started it became the server).
        std::string pid() const
        {
            const std::string text = readWholeFile(fPidFile);
            return text.substr(0, text.find('\n'));
        }
        std::string url() const
        {
            return std::string(fCaFile.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(fPort);
        }
        std::string log() const { return std::filesystem::exists(fLog) ? readWholeFile(fLog) : std::string(); }
        // Where the server keeps the archives it made, beside its log.
        std::string archiveFolder() const
        {
            return (std::filesystem::path(fLog).parent_path() / "server-archives").string();
        }

    private:
        void signal(int iSignal)
        {
            if (fProcess.isRunning())
                ::kill(pid_t(std::stol(pid())), iSignal);
        }

        std::string fLog, fPortFile, fPidFile, fCaFile;
        std::string fProducts = DEMO_PRODUCTS;
        juce::ChildProcess fProcess;
        int fPort = 0;
    };
}
