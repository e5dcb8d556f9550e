// Saved waveform summaries from Lua: static ones from a resource or one silent frame, live ones
// from the Model, and their archives in files (bounded to 2000 bytes, damaged ones refused).

#include "MediaProcTestSupport.h"

#include "tavrin/gui/draw/CompositeDrawState.h"

#include "platform/os/Environment.h"
#include "platform/os/SharedMemory.h"

#include <juce_core/juce_core.h>

#include <cmath>

#include <unistd.h>

using namespace QVR::Test;

namespace
{
    class WaveformDataProcs : public cMediaProcTest
    {
    protected:
        const WaveformDrawing::cWaveformData* saved(int32_t iKey)
        {
            const tSavedWaves& waves = fWindow->getCompositeState().fSavedWaves;
            const auto found = waves.find(iKey);
            return found == waves.end() ? nullptr : &found->second;
        }
        bool exists(int iKey)
        {
            return luaValue("return cpp:proc('savedWaveformDataExists', " + std::to_string(iKey) + ")").asBoolean();
        }
    };
}

TEST_F(WaveformDataProcs, StaticSummariesRoundTripThroughFiles)
{
    std::vector<float> values(4000);
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = float(std::sin(double(k) / 50.0)) * (float(k) / 4000.0f);
    writeFloatWav("Tone.wav", 1, 44100, values);

    lua("cpp:proc('updateSavedStaticWaveformData', 3, 40, 'app', 'Tone.wav', false, 10)");
    ASSERT_NE(saved(3), nullptr);
    EXPECT_EQ(saved(3)->fValues[0].size(), 40u);
    EXPECT_TRUE(exists(3));

    lua("cpp:proc('saveWaveformDataToFile', 3, 'app', 'Waves/Tone.wave', false)");
    const std::string file = appFileBytes("Waves/Tone.wave");
    EXPECT_LE(file.size(), 2000u);
    EXPECT_NE(file.find("serialization::archive"), std::string::npos);

    EXPECT_TRUE(luaValue("return cpp:proc('loadWaveformDataFromFile', 8, 'app', 'Waves/Tone.wave', false)").asBoolean());
    ASSERT_NE(saved(8), nullptr);
    EXPECT_EQ(saved(8)->fValues, saved(3)->fValues);
    EXPECT_EQ(saved(8)->fHead, saved(3)->fHead);
    EXPECT_EQ(saved(8)->fOffset, saved(3)->fOffset);

    // One silent frame for an empty path.
    lua("cpp:proc('updateSavedStaticWaveformData', 4, 5, 'app', '', false, 10)");
    ASSERT_NE(saved(4), nullptr);
    EXPECT_EQ(saved(4)->fValues[0], std::vector<float>(5, 0.0f));
}

TEST_F(WaveformDataProcs, EntriesAreMadeBySavingAndNotByFailedLoads)
{
    EXPECT_FALSE(exists(5));
    lua("cpp:proc('saveWaveformDataToFile', 5, 'app', 'Empty.wave', false)");
    ASSERT_NE(saved(5), nullptr);
    for (const auto& series : saved(5)->fValues)
        EXPECT_TRUE(series.empty());
    EXPECT_EQ(saved(5)->fHead, 0);
    EXPECT_EQ(saved(5)->fOffset, 0.5f);
    EXPECT_TRUE(luaValue("return cpp:proc('loadWaveformDataFromFile', 6, 'app', 'Empty.wave', false)").asBoolean());
    EXPECT_EQ(saved(6)->fOffset, 0.5f);

    EXPECT_FALSE(luaValue("return cpp:proc('loadWaveformDataFromFile', 7, 'app', 'Gone.wave', false)").asBoolean());
    EXPECT_FALSE(exists(7));

    // Damaged archives: a cut one, one whose vector count claims more bytes than the file holds,
    // and foreign bytes. Each leaves the key without an entry.
    std::string archive = appFileBytes("Empty.wave");
    lua("cpp:proc('updateSavedStaticWaveformData', 9, 2, 'app', '', false, 10)");
    lua("cpp:proc('saveWaveformDataToFile', 9, 'app', 'Two.wave', false)");
    std::string two = appFileBytes("Two.wave");
    const size_t count = two.find(std::string("\x02\0\0\0\0\0\0\0", 8), 40);
    ASSERT_NE(count, std::string::npos);
    std::string huge = two;
    huge.replace(count, 8, std::string("\xff\xff\xff\xff\xff\xff\x0f\0", 8));
    for (const std::string& damaged : {archive.substr(0, archive.size() - 3), huge, std::string("not an archive")})
    {
        writeFile(fApp + "Bad.wave", damaged);
        EXPECT_FALSE(luaValue("return cpp:proc('loadWaveformDataFromFile', 9, 'app', 'Bad.wave', false)").asBoolean());
        EXPECT_FALSE(exists(9));
    }
}

TEST_F(WaveformDataProcs, ErrorsOfResourcesStylesAndOversizedArchives)
{
    EXPECT_NE(scriptError("cpp:proc('updateSavedStaticWaveformData', 1, 10, 'app', 'Gone.wav', false, 10)")
                  .find("updateSavedStaticWaveformData: Could not find resource: \"app\" \"Gone.wav\""),
              std::string::npos);
    EXPECT_NE(scriptError("cpp:proc('updateSavedStaticWaveformData', 1, 10, 'app', '', false, 11)")
                  .find("eWaveformStyle: No such style value!"),
              std::string::npos);
    EXPECT_NE(scriptError("cpp:proc('updateSavedStaticWaveformData', 1, 10, 'app', '', false, 0)")
                  .find("does not support the waveform style: mix"),
              std::string::npos);
    EXPECT_NE(scriptError("cpp:proc('updateSavedStaticWaveformData', 1, -10, 'app', '', false, 10)"), "");
    EXPECT_EQ(saved(1), nullptr);

    // 1000 points do not fit into a 2000-byte archive: nothing is saved.
    lua("cpp:proc('updateSavedStaticWaveformData', 2, 1000, 'app', '', false, 10)");
    EXPECT_NE(scriptError("cpp:proc('saveWaveformDataToFile', 2, 'app', 'Big.wave', false)"), "");
    EXPECT_FALSE(appFileExists("Big.wave"));
}

TEST_F(WaveformDataProcs, LiveSummariesReadTheModel)
{
    declareFloat("Position");
    fStore->setFloat(fStore->find("Position"), 0.25f);
    lua("cpp:proc('updateSavedLiveWaveformData', 6, -1, -1, -1, -1, " + std::to_string(fStore->find("Position")) +
        ", false, -60, 0.5, 0, 12)");
    ASSERT_NE(saved(12), nullptr);
    EXPECT_EQ(saved(12)->fValues[0], std::vector<float>(6, 0.0f));
    EXPECT_TRUE(saved(12)->fValues[2].empty());
    EXPECT_EQ(saved(12)->fOffset, 0.25f);
    EXPECT_NE(scriptError("cpp:proc('updateSavedLiveWaveformData', 6, -1, -1, -1, -1, -1, false, -60, 0.5, 0)"), "");
}

namespace
{
    // The shared block has a fixed name: a prefix of this run keeps it apart from other runs.
    class WaveformDataSharedMemory : public WaveformDataProcs
    {
    protected:
        void SetUp() override
        {
            QVR::OS::setEnvironmentVariable("QVR_SHARED_MEMORY_PREFIX", "wave-" + std::to_string(::getpid()) + "-");
            WaveformDataProcs::SetUp();
        }
        void TearDown() override
        {
            WaveformDataProcs::TearDown();
            QVR::OS::cSharedMemoryObject::remove("SharedWaveformData");
            QVR::OS::setEnvironmentVariable("QVR_SHARED_MEMORY_PREFIX", "");
        }

        // The helper's answer line (log lines skipped).
        static std::string answer(juce::ChildProcess& ioChild)
        {
            for (;;)
            {
                const std::string line = QVR::Test::readChildLine(ioChild, 30);
                if (line.empty() || line.rfind("> ", 0) == 0)
                    return line.empty() ? line : line.substr(2);
            }
        }
    };
}

TEST_F(WaveformDataSharedMemory, OneProcessSavesAndAnotherLoads)
{
    std::vector<float> values(3000);
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = float(std::sin(double(k) / 30.0)) * (float(k) / 3000.0f);
    writeFloatWav("Wave.wav", 1, 44100, values);
    lua("cpp:proc('updateSavedStaticWaveformData', 3, 50, 'app', 'Wave.wav', false, 10)");
    lua("cpp:proc('saveWaveformDataToSharedMemory', 3)");
    EXPECT_EQ(std::filesystem::file_size(QVR::OS::cSharedMemoryObject::pathOf("SharedWaveformData")), 20000u);

    // The helper loads the block under another key and keeps that entry in a file for us to compare.
    juce::ChildProcess helper;
    QVR::Test::cKillOnExit guard{helper};
    ASSERT_TRUE(helper.start(juce::StringArray{IPC_CHILD, "lua",
                                               "cpp:proc('loadWaveformDataFromSharedMemory', 7) "
                                               "cpp:proc('saveWaveformDataToFile', 7, 'app', 'FromHelper.wave', false) "
                                               "return 'loaded'"}));
    EXPECT_EQ(answer(helper), "loaded");
    helper.waitForProcessToFinish(10000);
    ASSERT_TRUE(luaValue("return cpp:proc('loadWaveformDataFromFile', 8, 'app', 'FromHelper.wave', false)").asBoolean());
    ASSERT_NE(saved(8), nullptr);
    EXPECT_EQ(saved(8)->fValues, saved(3)->fValues);
    EXPECT_EQ(saved(8)->fHead, saved(3)->fHead);
    EXPECT_EQ(saved(8)->fOffset, saved(3)->fOffset);

    lua("cpp:proc('loadWaveformDataFromSharedMemory', 9)");
    ASSERT_NE(saved(9), nullptr);
    EXPECT_EQ(saved(9)->fValues, saved(3)->fValues);
}

TEST_F(WaveformDataSharedMemory, ABlockNobodyWroteIsAnErrorAndMakesNoEntry)
{
    EXPECT_NE(scriptError("cpp:proc('loadWaveformDataFromSharedMemory', 4)"), "");
    EXPECT_FALSE(exists(4));
}

TEST_F(WaveformDataSharedMemory, SavingAKeyWithoutAnEntryTakesNoLock)
{
    const std::string stop = fRoot + "/stop";
    juce::ChildProcess holder;
    QVR::Test::cKillOnExit guard{holder};
    ASSERT_TRUE(holder.start(juce::StringArray{PROCS_CHILD, "hold", "Haloshare/app", "SharedWaveformData", stop.c_str()}));
    ASSERT_EQ(QVR::Test::readChildLine(holder), "held");
    // With the lock held elsewhere this returns only because it does not wait for the lock.
    lua("cpp:proc('saveWaveformDataToSharedMemory', 5)");
    EXPECT_FALSE(exists(5));
    EXPECT_FALSE(std::filesystem::exists(QVR::OS::cSharedMemoryObject::pathOf("SharedWaveformData")));
    writeFile(stop, "");
    holder.waitForProcessToFinish(10000);
}
