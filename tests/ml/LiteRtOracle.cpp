#include "LiteRtOracle.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

extern char** environ;

namespace QVR::Test
{
    namespace
    {
        namespace fs = std::filesystem;

        constexpr int kRunBoundSeconds = 600;

        std::string packageFolder()
        {
            if (const char* dir = std::getenv("TAVRIN_LITERT_DIR"); dir && *dir)
                return dir;
            if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
                return std::string(cache) + "/tavrin/litert";
            const char* home = std::getenv("HOME");
            return std::string(home ? home : "") + "/.cache/tavrin/litert";
        }

        std::string nodeProgram()
        {
            const char* path = std::getenv("PATH");
            std::stringstream folders(path ? path : "/usr/bin");
            std::string folder;
            while (std::getline(folders, folder, ':'))
                for (const char* name : {"node", "nodejs"})
                {
                    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
                    std::error_code error;
                    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
                        return candidate.string();
                }
            return "";
        }

        std::string readText(const fs::path& iPath)
        {
            std::ifstream in(iPath, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }

        void writeBytes(const fs::path& iPath, const std::vector<uint8_t>& iBytes)
        {
            std::ofstream out(iPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(iBytes.data()), std::streamsize(iBytes.size()));
        }

        std::string dimsText(const std::vector<int32_t>& iDims)
        {
            if (iDims.empty())
                return "-";
            std::string text;
            for (size_t i = 0; i < iDims.size(); ++i)
                text += (i ? "," : "") + std::to_string(iDims[i]);
            return text;
        }

        std::vector<int32_t> parseDims(const std::string& iText)
        {
            std::vector<int32_t> dims;
            if (iText == "-")
                return dims;
            std::stringstream in(iText);
            std::string part;
            while (std::getline(in, part, ','))
                dims.push_back(std::stoi(part));
            return dims;
        }

        // Runs the program with its arguments; its standard error goes to iErrorFile. The exit
        // status, or -1 when it could not start.
        int runProgram(const std::vector<std::string>& iArguments, const fs::path& iErrorFile)
        {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, iErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::vector<char*> argv;
            for (const std::string& argument : iArguments)
                argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            pid_t child = 0;
            const int started = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            if (started != 0)
                return -1;
            // A runtime that never returns on some model must not hold the test: it is ended after a
            // bound far beyond any batch's run, and the models it did not reach say so.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunBoundSeconds);
            int status = 0;
            for (;;)
            {
                const pid_t ended = waitpid(child, &status, WNOHANG);
                if (ended == child)
                    break;
                if (ended < 0 && errno != EINTR)
                    return -1;
                if (std::chrono::steady_clock::now() > deadline)
                {
                    kill(child, SIGKILL);
                    waitpid(child, &status, 0);
                    return 124;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }

        std::string coreWrapper() { return packageFolder() + "/node_modules/@litertjs/core/dist/index.js"; }

        // The options Node needs for relaxed SIMD: none where it has shipped, the experimental flag
        // on Node 20; whether this Node offers it at all (the package's own test of the feature).
        struct cRelaxedSimd
        {
            bool fOffered = false;
            std::vector<std::string> fOptions;
        };

        const cRelaxedSimd& relaxedSimd()
        {
            static const cRelaxedSimd sFound = [] {
                const std::string probe = "const core = await import('file://" + coreWrapper() +
                                          "'); process.exit(await core.supportsFeature('relaxedSimd') ? 0 : 3)";
                const fs::path errors = fs::temp_directory_path() / ("qvr-node-simd-" + std::to_string(::getpid()));
                cRelaxedSimd found;
                for (const std::vector<std::string>& options :
                     {std::vector<std::string>{}, std::vector<std::string>{"--experimental-wasm-relaxed-simd"}})
                {
                    std::vector<std::string> arguments{nodeProgram()};
                    arguments.insert(arguments.end(), options.begin(), options.end());
                    arguments.insert(arguments.end(), {"--input-type=module", "-e", probe});
                    if (runProgram(arguments, errors) == 0)
                    {
                        found = {true, options};
                        break;
                    }
                }
                std::error_code ignored;
                fs::remove(errors, ignored);
                return found;
            }();
            return sFound;
        }
    }

    std::string cLiteRtOracle::absence(eLiteRtBuild iBuild)
    {
        const std::string node = nodeProgram();
        if (node.empty())
            return "Node is not installed (the Debian packages nodejs and npm; scripts/setup installs them)";
        const fs::path folder = fs::temp_directory_path() / ("qvr-node-version-" + std::to_string(::getpid()));
        const int status = runProgram({node, "-e",
                                       "process.exit(Number(process.versions.node.split('.')[0]) >= 18 ? 0 : 3)"},
                                      folder);
        std::error_code ignored;
        fs::remove(folder, ignored);
        if (status != 0)
            return "Node 18 or later is needed to run TensorFlow Lite's WebAssembly build (" + node + " is older)";
        const fs::path wrapper = coreWrapper();
        if (!fs::exists(wrapper))
            return "the npm package @litertjs/core is not installed in " + packageFolder() + " (scripts/setup installs it)";
        if (readText(wrapper).find("LiteRtBoolArray") == std::string::npos)
            return "the tensor types of @litertjs/core in " + packageFolder() +
                   " lack int8, int16, int64 and bool (scripts/setup adds them)";
        if (iBuild == eLiteRtBuild::Fused && !relaxedSimd().fOffered)
            return node + " offers no relaxed SIMD (Node 20 with --experimental-wasm-relaxed-simd, or later), which "
                          "TensorFlow Lite's fused WebAssembly build needs";
        return "";
    }

    std::vector<cLiteRtRun> cLiteRtOracle::run(const std::vector<cLiteRtCase>& iCases, const std::string& iFolder,
                                               eLiteRtBuild iBuild)
    {
        std::vector<cLiteRtRun> runs(iCases.size());
        const fs::path folder(iFolder);
        std::ofstream manifest(folder / "manifest.txt", std::ios::trunc);
        for (size_t i = 0; i < iCases.size(); ++i)
        {
            const std::string stem = "case" + std::to_string(i);
            writeBytes(folder / (stem + ".tflite"), iCases[i].fModel);
            manifest << "model " << (folder / (stem + ".tflite")).string() << " " << (folder / (stem + ".result")).string()
                     << "\n";
            for (size_t k = 0; k < iCases[i].fInputs.size(); ++k)
            {
                const cLiteRtTensor& input = iCases[i].fInputs[k];
                const fs::path file = folder / (stem + ".in" + std::to_string(k) + ".bin");
                writeBytes(file, input.fBytes);
                manifest << "input " << input.fType << " " << dimsText(input.fDims) << " " << file.string() << "\n";
            }
        }
        manifest.close();
        const fs::path errors = folder / "node-errors.txt";
        const bool fused = iBuild == eLiteRtBuild::Fused;
        std::vector<std::string> arguments{nodeProgram()};
        if (fused)
            arguments.insert(arguments.end(), relaxedSimd().fOptions.begin(), relaxedSimd().fOptions.end());
        arguments.insert(arguments.end(), {std::string(TAVRIN_LITERT_SCRIPT_DIR) + "/run-models.mjs", packageFolder(),
                                           (folder / "manifest.txt").string(), fused ? "fused" : "separate"});
        const int status = runProgram(arguments, errors);
        for (size_t i = 0; i < iCases.size(); ++i)
        {
            cLiteRtRun& run = runs[i];
            const fs::path result = folder / ("case" + std::to_string(i) + ".result");
            if (!fs::exists(result))
            {
                run.fError = "Node ended (status " + std::to_string(status) + ") before this model: " +
                             readText(errors).substr(0, 600);
                continue;
            }
            std::istringstream lines(readText(result));
            std::string line;
            while (std::getline(lines, line))
            {
                std::istringstream words(line);
                std::string word;
                words >> word;
                if (word == "ok")
                    run.fRan = true;
                else if (word == "error")
                    std::getline(words >> std::ws, run.fError);
                else if (word == "output")
                {
                    cLiteRtTensor output;
                    std::string dims, file;
                    words >> output.fType >> dims >> file;
                    output.fDims = parseDims(dims);
                    const std::string bytes = readText(folder / file);
                    output.fBytes.assign(bytes.begin(), bytes.end());
                    run.fOutputs.push_back(std::move(output));
                }
            }
        }
        return runs;
    }
}
