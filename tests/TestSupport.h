#pragma once
// Small aids shared by the test programs: captured log lines, temporary folders, file contents.

#include "platform/common/LogUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace QVR::Test
{
    constexpr double kPi = 3.14159265358979323846;

    // Collects every log line written while it lives (through the line callback).
    class cCapturedLog
    {
    public:
        cCapturedLog()
        {
            logText(eLogLevel_Error, "");  // lets the once-per-process banner go out before capturing
            setLogCallback(&cCapturedLog::onLine, this);
        }
        ~cCapturedLog() { setLogCallback(nullptr, nullptr); }
        std::vector<std::string> lines() const
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fLines;
        }
        std::string text() const
        {
            std::string all;
            for (const std::string& line : lines())
                all += line;
            return all;
        }
        bool contains(const std::string& iPart) const { return text().find(iPart) != std::string::npos; }
        void clear()
        {
            std::lock_guard<std::mutex> hold(fLock);
            fLines.clear();
        }

    private:
        static void onLine(const char* iLine, void* iSelf)
        {
            auto* self = static_cast<cCapturedLog*>(iSelf);
            std::lock_guard<std::mutex> hold(self->fLock);
            self->fLines.emplace_back(iLine);
        }
        mutable std::mutex fLock;
        std::vector<std::string> fLines;
    };

    // A fresh folder under the system's temporary folder, removed at process exit.
    inline std::string makeTempDir()
    {
        static std::vector<std::filesystem::path>* sMade = [] {
            auto* made = new std::vector<std::filesystem::path>();
            std::atexit([] {
                std::error_code ignored;  // best effort: a test may leave read-only entries
                for (const auto& path : *sMade)
                    std::filesystem::remove_all(path, ignored);
            });
            return made;
        }();
        std::random_device random;
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("qvr-test-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(dir);
        sMade->push_back(dir);
        return dir.string();
    }

    inline std::string readWholeFile(const std::string& iPath)
    {
        std::ifstream in(iPath, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    inline void writeWholeFile(const std::string& iPath, const std::string& iContent)
    {
        std::filesystem::create_directories(std::filesystem::path(iPath).parent_path());
        std::ofstream out(iPath, std::ios::binary | std::ios::trunc);
        out << iContent;
    }

    // True when this test is the only one selected in the process (CTest runs each test that way).
    inline bool runningAlone() { return ::testing::UnitTest::GetInstance()->test_to_run_count() == 1; }

}
