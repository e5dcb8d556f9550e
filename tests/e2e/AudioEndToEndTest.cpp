// The demo's audio graph end to end: the program on a copy of the demo app domain that holds the
// drum kit tools/demo-kit writes. Rendered offline into a WAV file, the pattern's hits start at
// the pattern's frames, the peak meter reaches the Model and a second render gives the same bytes.

#include "../services/ServicesTestSupport.h"

#include "platform/common/StringUtils.h"
#include "platform/os/Environment.h"

#include <juce_core/juce_core.h>
#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

using namespace QVR::Test;

namespace
{
    constexpr double kRate = 44100.0;
    // 120 BPM, four sixteenths a beat.
    constexpr double kFramesPerStep = kRate * 60.0 / 120.0 / 4.0;
    constexpr int kStepsPerBar = 16;
    // The engine runs one 64-frame batch behind; the sequencer places a clock within its batch.
    constexpr int kOnsetTolerance = 192;

    struct tHit
    {
        int fStep;
        int fNote;
    };

    // "step,note,velocity" rows after the header.
    std::vector<tHit> readPattern()
    {
        std::vector<tHit> hits;
        std::istringstream text(readWholeFile(std::string(DEMO_DOMAIN) + "/DemoPattern.csv"));
        std::string line;
        std::getline(text, line);
        while (std::getline(text, line))
        {
            int step = 0, note = 0, velocity = 0;
            if (std::sscanf(line.c_str(), "%d,%d,%d", &step, &note, &velocity) == 3)
                hits.push_back({step, note});
        }
        return hits;
    }

    struct tWav
    {
        int fChannels = 0;
        int fRate = 0;
        std::vector<float> fSamples;  // interleaved
        int64_t frames() const { return fChannels > 0 ? int64_t(fSamples.size()) / fChannels : 0; }
    };

    tWav readWav(const std::string& iPath)
    {
        tWav wav;
        SF_INFO info{};
        SNDFILE* file = sf_open(iPath.c_str(), SFM_READ, &info);
        if (file == nullptr)
            return wav;
        wav.fChannels = info.channels;
        wav.fRate = info.samplerate;
        wav.fSamples.resize(size_t(info.frames) * size_t(info.channels));
        sf_readf_float(file, wav.fSamples.data(), info.frames);
        sf_close(file);
        return wav;
    }

    // Frames where the sound rises out of the tail before it: peaks of 64-frame windows, an onset
    // where a window's peak is several times that of the windows before it.
    std::vector<int64_t> findOnsets(const tWav& iWav)
    {
        constexpr int kWindow = 64;
        std::vector<float> peaks;
        for (int64_t at = 0; at + kWindow <= iWav.frames(); at += kWindow)
        {
            float peak = 0.0f;
            for (int64_t k = at; k < at + kWindow; ++k)
                for (int c = 0; c < iWav.fChannels; ++c)
                    peak = std::max(peak, std::fabs(iWav.fSamples[size_t(k * iWav.fChannels + c)]));
            peaks.push_back(peak);
        }
        std::vector<int64_t> onsets;
        for (size_t i = 0; i < peaks.size(); ++i)
        {
            float before = 0.0f;
            for (size_t j = i >= 8 ? i - 8 : 0; j < i; ++j)
                before = std::max(before, peaks[j]);
            if (peaks[i] > 0.02f && peaks[i] > 4.0f * before)
            {
                // The first frame of the window that rises above a tenth of its peak.
                int64_t frame = int64_t(i) * kWindow;
                for (int64_t k = frame; k < frame + kWindow; ++k)
                {
                    float value = 0.0f;
                    for (int c = 0; c < iWav.fChannels; ++c)
                        value = std::max(value, std::fabs(iWav.fSamples[size_t(k * iWav.fChannels + c)]));
                    if (value > 0.1f * peaks[i])
                    {
                        frame = k;
                        break;
                    }
                }
                onsets.push_back(frame);
            }
        }
        return onsets;
    }

    class DemoAudioEndToEnd : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            std::filesystem::create_directories(fRoot + "/home");
            QVR::OS::setEnvironmentVariable("HOME", fRoot + "/home");
            fDomain = fRoot + "/demo-domain";
            std::filesystem::copy(DEMO_DOMAIN, fDomain, std::filesystem::copy_options::recursive);
            writeFile(domainFolder("app") + "config.txt", "app," + fDomain + "\n");
            fUserDir = fRoot + "/user";
            std::filesystem::create_directories(fUserDir);
            writeFile(fUserDir + "/Settings/no_opengl.txt", "test");
            juce::ChildProcess kit;
            ASSERT_TRUE(kit.start(juce::StringArray{DEMO_KIT_FILE, fDomain.c_str()}, 0));
            ASSERT_TRUE(kit.waitForProcessToFinish(30000));
            ASSERT_EQ(kit.getExitCode(), 0u);
        }

        void TearDown() override
        {
            if (HasFailure())
            {
                const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
                std::ofstream(name + "-logs.txt") << programLog();
            }
            for (auto& program : fPrograms)
                if (program->isRunning())
                    program->kill();
            cHermeticFolders::TearDown();
        }

        juce::ChildProcess& startProgram(const std::vector<std::string>& iArguments)
        {
            const std::string logs = fRoot + "/logs" + std::to_string(fPrograms.size());
            std::filesystem::create_directories(logs);
            fLogFolders.push_back(logs);
            // No product server runs: the window's catalogue stays empty, which the graph does not mind.
            std::string command = std::string("exec '") + PROGRAM_FILE + "' 'userDir=" + fUserDir +
                                  "_!QVR!_' 'logsDir=" + logs + "_!QVR!_' 'server=https://127.0.0.1:9'";
            for (const std::string& argument : iArguments)
                command += " '" + argument + "'";
            command += " > '" + logs + "/output.txt' 2>&1";
            fPrograms.push_back(std::make_unique<juce::ChildProcess>());
            EXPECT_TRUE(fPrograms.back()->start(juce::StringArray{"/bin/sh", "-c", command.c_str()}, 0));
            return *fPrograms.back();
        }

        // Runs an offline render to its end; true when the program ended with 0.
        bool render(const std::string& iFile, const std::string& iSeconds = "10")
        {
            juce::ChildProcess& program = startProgram({"renderOffline=" + iSeconds, "renderFile=" + iFile + "_!QVR!_"});
            return program.waitForProcessToFinish(120000) && program.getExitCode() == 0;
        }

        std::string programLog(size_t iRun) const
        {
            std::string text;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(fLogFolders.at(iRun)))
                if (entry.path().filename().string().find(" Log.txt") != std::string::npos ||
                    entry.path().filename() == "output.txt")
                    text += readWholeFile(entry.path().string());
            return text;
        }
        std::string programLog() const
        {
            std::string text;
            for (size_t run = 0; run < fLogFolders.size(); ++run)
                text += programLog(run);
            return text;
        }

        std::string fDomain, fUserDir;
        std::vector<std::unique_ptr<juce::ChildProcess>> fPrograms;
        std::vector<std::string> fLogFolders;
    };
}

TEST_F(DemoAudioEndToEnd, OfflineRenderPlaysThePatternReachesTheMeterAndRepeatsItself)
{
    // A blank in the path: the marker ends it.
    const std::string first = fRoot + "/first render.wav";
    ASSERT_TRUE(render(first)) << programLog();
    const tWav wav = readWav(first);
    ASSERT_EQ(wav.fChannels, 2) << programLog();
    EXPECT_EQ(wav.fRate, 44100);
    ASSERT_EQ(wav.frames(), 441000);

    // Every hit of the pattern in each of the five bars, and nothing else.
    std::vector<double> expected;
    for (int bar = 0; bar * kStepsPerBar * kFramesPerStep < double(wav.frames()); ++bar)
        for (const tHit& hit : readPattern())
        {
            const double frame = (bar * kStepsPerBar + hit.fStep) * kFramesPerStep;
            if (frame + kOnsetTolerance < double(wav.frames()))
                expected.push_back(frame);
        }
    ASSERT_EQ(expected.size(), 40u);
    const std::vector<int64_t> onsets = findOnsets(wav);
    std::ostringstream found;
    for (const int64_t onset : onsets)
        found << onset << " ";
    ASSERT_EQ(onsets.size(), expected.size()) << found.str();
    for (size_t i = 0; i < onsets.size(); ++i)
        EXPECT_NEAR(double(onsets[i]), expected[i], kOnsetTolerance) << "hit " << i << " of " << found.str();

    // The meter's values reached the Model while it rendered.
    const std::string log = programLog(0);
    std::smatch left, right;
    ASSERT_TRUE(std::regex_search(log, left, std::regex("peak meter Meter_MeasuredPeakL reached ([0-9.]+)"))) << log;
    ASSERT_TRUE(std::regex_search(log, right, std::regex("peak meter Meter_MeasuredPeakR reached ([0-9.]+)"))) << log;
    float loudest = 0.0f;
    for (const float sample : wav.fSamples)
        loudest = std::max(loudest, std::fabs(sample));
    EXPECT_GT(std::stod(left[1]), 0.1);
    EXPECT_GT(std::stod(right[1]), 0.1);
    EXPECT_LE(std::stod(left[1]), loudest * 1.001 + 1e-6);

    // The same graph from the same start renders the same file.
    const std::string second = fRoot + "/second.wav";
    ASSERT_TRUE(render(second)) << programLog(1);
    EXPECT_EQ(md5Hex(readWholeFile(second)), md5Hex(readWholeFile(first)));
}

TEST_F(DemoAudioEndToEnd, BadRenderRequestsEndWithAClearErrorAndWriteNothing)
{
    struct tCase
    {
        std::vector<std::string> fArguments;
        const char* fError;
    };
    const std::string file = fRoot + "/never.wav";
    const std::vector<tCase> cases = {
        {{"renderOffline=ten", "renderFile=" + file}, "\"ten\" is no number of seconds"},
        {{"renderOffline=0", "renderFile=" + file}, "\"0\" is no number of seconds"},
        {{"renderOffline=5"}, "names no file to write"},
        {{"renderOffline=1", "renderFile=" + fRoot + "/missing/out.wav"}, "does not exist"},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(cases[i].fError);
        juce::ChildProcess& program = startProgram(cases[i].fArguments);
        ASSERT_TRUE(program.waitForProcessToFinish(60000));
        EXPECT_NE(program.getExitCode(), 0u);
        EXPECT_NE(programLog(i).find(cases[i].fError), std::string::npos) << programLog(i);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(fRoot + "/missing"));
}
