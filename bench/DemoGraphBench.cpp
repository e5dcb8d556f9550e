// Real-time capacity of the demo app domain's audio graph (drum pattern, plug chain, compressor,
// width control, peak meter): the program renders it offline on one core (taskset -c 0) and reports
// how long the processing took; the row's time is that processing time per rendered second and
// "realtime_factor" the seconds of audio rendered per second of processing (above 1 keeps up).

#include "../tests/services/ServicesTestSupport.h"

#include "platform/os/Environment.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace
{
    // The hermetic folders of the tests, with a copy of the demo domain holding the demo kit.
    class cDemoDomain : public QVR::Test::cHermeticFolders
    {
    public:
        cDemoDomain()
        {
            SetUp();
            std::filesystem::create_directories(fRoot + "/home");
            QVR::OS::setEnvironmentVariable("HOME", fRoot + "/home");
            fDomain = fRoot + "/demo-domain";
            std::filesystem::copy(DEMO_DOMAIN, fDomain, std::filesystem::copy_options::recursive);
            writeFile(domainFolder("app") + "config.txt", "app," + fDomain + "\n");
            fUserDir = fRoot + "/user";
            std::filesystem::create_directories(fUserDir);
            fReady = std::system(("'" + std::string(DEMO_KIT_FILE) + "' '" + fDomain + "' > /dev/null").c_str()) == 0;
        }
        ~cDemoDomain() override
        {
            TearDown();
            std::error_code ignored;
            std::filesystem::remove_all(fRoot, ignored);
        }
        cDemoDomain(const cDemoDomain&) = delete;
        cDemoDomain& operator=(const cDemoDomain&) = delete;

        // Renders iSeconds; the processing time from the program's report, or a negative value.
        double renderSeconds(int iSeconds, std::string& oLog)
        {
            const std::string logs = fRoot + "/logs";
            std::filesystem::remove_all(logs);
            std::filesystem::create_directories(logs);
            const std::string output = logs + "/output.txt";
            const std::string pin = std::system("command -v taskset > /dev/null") == 0 ? "taskset -c 0 " : "";
            const std::string command = pin + "'" + PROGRAM_FILE + "' 'userDir=" + fUserDir + "_!QVR!_' 'logsDir=" +
                                        logs + "_!QVR!_' renderOffline=" + std::to_string(iSeconds) + " 'renderFile=" +
                                        fRoot + "/render.wav_!QVR!_' > '" + output + "' 2>&1";
            const int status = std::system(command.c_str());
            std::ifstream in(output);
            std::stringstream text;
            text << in.rdbuf();
            oLog = text.str();
            std::smatch took;
            if (status != 0 || !std::regex_search(oLog, took, std::regex("rendered in ([0-9.]+) s")))
                return -1.0;
            return std::stod(took[1]);
        }

        bool fReady = false;

    private:
        void TestBody() override {}
        std::string fDomain, fUserDir;
    };

    void BM_DemoGraphOfflineRender(benchmark::State& iState)
    {
        const int seconds = static_cast<int>(iState.range(0));
        cDemoDomain demo;
        if (!demo.fReady)
        {
            iState.SkipWithError("tools/demo-kit could not write the kit");
            return;
        }
        double rendered = 0.0, spent = 0.0;
        for (auto _ : iState)
        {
            std::string log;
            const double took = demo.renderSeconds(seconds, log);
            if (took <= 0.0)
            {
                iState.SkipWithError(("the render failed: " + log.substr(0, 400)).c_str());
                return;
            }
            iState.SetIterationTime(took / seconds);
            rendered += seconds;
            spent += took;
        }
        iState.counters["realtime_factor"] = spent > 0.0 ? rendered / spent : 0.0;
    }
    BENCHMARK(BM_DemoGraphOfflineRender)->Arg(30)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
}
