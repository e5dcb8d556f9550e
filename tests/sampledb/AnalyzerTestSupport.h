/*
 * Builds the input for a sample analysis, runs the analysis on it and hands back what it wrote.
 * The free functions produce bytes and values: planar noise, a WAV image of such data, and two
 * network files that the fixture's set-up writes to the app domain. A test writes its WAV files,
 * composes settings and arguments and calls run(), which collects batch texts from one string in
 * the store while a second thread analyses. evalBatch() turns such a text into a table. The
 * progress object is shared by both threads, hence its atomic stop flag and report count.
 */
#pragma once
// Material for the sample analyzer's tests: WAV files written byte by byte (any channel count),
// drum-like noise hits, a projection network blob, a DrumFactor network text, batches evaluated by
// Lua 5.1, and an analyzer run on a job thread while the test thread takes the batches.

#include "ServicesTestSupport.h"

#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/globals/Progress.h"
#include "tavrin/lua/LuaState.h"
#include "tavrin/lua/LuaValue.h"
#include "tavrin/sampleanalyzer/SampleDomainAnalyzer.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace AnalyzerTest
{
    using Lua::LuaValue;
    using Lua::LuaValueMap;

    // Planar values (channel after channel) as a 16-bit PCM WAV file.
    inline std::string wavFile(const std::vector<float>& iPlanar, int iChannels, int iRate)
    {
        // Values that do not fill a whole frame are dropped: 7 values in 2 channels give 3 frames.
        // The same count is the stride between channels below, so the channels must be equally
        // long.
        const uint32_t frames = uint32_t(iPlanar.size() / size_t(iChannels));
        std::string bytes;
        // WAV numbers go low byte first; char() keeps the lowest 8 bits of each shift.
        auto u32 = [&bytes](uint32_t v) { for (int s = 0; s < 32; s += 8) bytes += char(v >> s); };
        auto u16 = [&bytes](uint32_t v) { bytes += char(v); bytes += char(v >> 8); };
        const uint32_t dataSize = frames * uint32_t(iChannels) * 2;
        bytes += "RIFF";
        // The RIFF size counts what follows the field itself: the 44 header bytes less the first
        // 8, plus the samples.
        u32(36 + dataSize);
        bytes += "WAVEfmt ";
        u32(16);
        u16(1);
        u16(uint32_t(iChannels));
        u32(uint32_t(iRate));
        u32(uint32_t(iRate) * uint32_t(iChannels) * 2);
        u16(uint32_t(iChannels) * 2);
        u16(16);
        bytes += "data";
        u32(dataSize);
        for (uint32_t f = 0; f < frames; ++f)
            for (int c = 0; c < iChannels; ++c)
            {
                // Planar in, interleaved out: 2 channels of 3 frames are read at indices 0, 3, 1,
                // 4, 2, 5. Without the clamp, 1.2 would scale to 39320 and wrap to a negative
                // sample.
                const float v = std::max(-1.0f, std::min(1.0f, iPlanar[size_t(c) * frames + f]));
                u16(uint32_t(int32_t(std::lround(v * 32767.0f))) & 0xFFFF);
            }
        return bytes;
    }

    // A decaying noise burst starting at iStart seconds, repeated on every channel.
    inline std::vector<float> noiseHit(int iRate, float iSeconds, float iStart, int iChannels = 1, uint32_t iSeed = 7)
    {
        const size_t frames = size_t(iSeconds * float(iRate));
        std::vector<float> x(frames * size_t(iChannels), 0.0f);
        uint32_t s = iSeed;
        // Samples before the start stay zero, and a start at or past the end leaves silence.
        for (size_t t = size_t(iStart * float(iRate)); t < frames; ++t)
        {
            // Unsigned overflow wraps, so a seed gives the same noise on each run. The upper 24
            // bits fit a float exactly and map 0..16777215 onto -1 to just below 1.
            s = s * 1664525u + 1013904223u;
            const float noise = float(s >> 8) / 8388608.0f - 1.0f;
            // Counted from the hit, not from the file's start: the level begins at 0.8 and is
            // about 0.29 after 0.08 s.
            const float age = float(t) / float(iRate) - iStart;
            for (int c = 0; c < iChannels; ++c)
                x[size_t(c) * frames + t] = 0.8f * noise * std::exp(-age / 0.08f);
        }
        return x;
    }

    // One identity layer: output o is the sum of the inputs i with i % outputs == o, times 0.5.
    inline std::string tsneBlob(int32_t iInputs, int32_t iOutputs)
    {
        std::string bytes;
        auto i32 = [&bytes](int32_t v) { for (int s = 0; s < 32; s += 8) bytes += char(uint32_t(v) >> s); };
        auto f32 = [&bytes](float v) { char b[4]; std::memcpy(b, &v, 4); bytes.append(b, 4); };
        i32(iInputs);
        i32(1);
        i32(iOutputs);
        i32(0);
        // Weights go output by output. With the fixture's 33 inputs and 2 outputs, output 0 takes
        // the 17 even inputs and output 1 the 16 odd ones.
        for (int32_t o = 0; o < iOutputs; ++o)
            for (int32_t i = 0; i < iInputs; ++i)
                f32(i % iOutputs == o ? 0.5f : 0.0f);
        // One more value per output follows the weights: 0.1 and 0.2 for two outputs.
        for (int32_t o = 0; o < iOutputs; ++o)
            f32(0.1f * float(o + 1));
        return bytes;
    }

    // Two inputs (salience, decay) straight into a softmax.
    constexpr const char* kDrumNet = "2\n2\n2\nsoftmax\n1\n0\n0\n2\n0\n0\n";

    // Evaluates a batch text with Lua 5.1 (luaL_loadstring + lua_pcall) and answers the table.
    inline LuaValue evalBatch(const std::string& iText)
    {
        Lua::LuaState state;
        lua_State* L = state.getState();
        const std::string chunk = "return " + iText;
        // When loading fails, the stack's top is the message and not a function, so the call must
        // be skipped. A failed call leaves its message in the same place.
        if (luaL_loadstring(L, chunk.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
            throw std::runtime_error("batch is no Lua: " + std::string(lua_tostring(L, -1)) + "\n" + iText);
        LuaValue value = Lua::toLuaValue(L, -1);
        lua_pop(L, 1);
        // Nothing in this function sets this global, so a value here means that text meant as a
        // string was executed while the batch was evaluated.
        lua_getglobal(L, "pwned");
        if (!lua_isnil(L, -1))
            throw std::runtime_error("a name in the batch ran as code");
        lua_pop(L, 1);
        return value;
    }

    // Stops when asked: checkStop throws the job's stop text.
    class cTestProgress : public Model::iProgress
    {
    public:
        // Derives from std::exception so that the catch in run() can pick it up and pass its text
        // on.
        struct xStopped : std::exception
        {
            const char* what() const noexcept override { return "Stopped"; }
        };
        void setProgress(float, uint64_t iDone, uint64_t iTotal, const std::string& iItem, int32_t, int32_t,
                         const std::string& iPass) override
        {
            // The report is stored before the stop check, so the one that ends the job is still in
            // the list.
            fReports.push_back(std::to_string(iDone) + "/" + std::to_string(iTotal) + " " + iItem + " " + iPass);
            ++fReportCount;
            checkStop();
        }
        void checkStop() override
        {
            if (fStop.load())
                throw xStopped();
        }
        std::vector<std::string> fReports;  // read once the run has ended
        // Atomic, so a test can wait for a number of reports while the job runs and then set
        // fStop.
        std::atomic<int> fReportCount{0};
        std::atomic<bool> fStop{false};
    };

    class cAnalyzerTest : public QVR::Test::cHermeticFolders
    {
    protected:
        static constexpr int32_t kBuckets = 8;
        static constexpr int32_t kFrames = 4;

        void SetUp() override
        {
            cHermeticFolders::SetUp();
            QVR::OS::setEnvironmentVariable("QVR_ALERT", "log");
            setInfoTraceEnabled(true);
            setTavrinGlobalsFactory([] { return std::make_shared<cTavrinGlobals>(getTavrinLogInitializer()); });
            fStore = Model::makeStore(2000);
            fOutput = Model::findOrCreateString(fStore, "TsneBatch", "", false);
            // 8 * 4 + 1 = 33 inputs and two outputs. The size follows the two constants, which
            // must agree with settings().
            writeFile(domainFolder("app") + "tsne.bin", tsneBlob(kBuckets * kFrames + 1, 2));
            writeFile(domainFolder("app") + "drum.txt", kDrumNet);
        }
        void TearDown() override
        {
            setTavrinGlobalsFactory(nullptr);
            setInfoTraceEnabled(false);
            cHermeticFolders::TearDown();
        }

        // 8 bands, 4 frames of 1024 at 44100 Hz, two coordinates.
        static LuaValueMap settings()
        {
            LuaValueMap s;
            s[LuaValue("nFFTBuckets")] = LuaValue(kBuckets);
            // 4096 / 1024 gives the 4 of kFrames. Nothing in the code ties them together, so
            // change them as a pair.
            s[LuaValue("fftCropLength")] = LuaValue(4096);
            s[LuaValue("fftHopSize")] = LuaValue(1024);
            s[LuaValue("tsneWeightsFilename")] = LuaValue("tsne.bin");
            s[LuaValue("drumWeightsFilename")] = LuaValue("drum.txt");
            return s;
        }
        static LuaValue list(const std::vector<LuaValue>& iValues)
        {
            LuaValueMap table;
            // Lua lists count from 1, so element 0 goes under key 1.
            for (size_t i = 0; i < iValues.size(); ++i)
                table[LuaValue(int(i + 1))] = iValues[i];
            return LuaValue(std::move(table));
        }
        static Lua::LuaValueList arguments(const LuaValue& iDomains, const LuaValue& iEntries,
                                           const LuaValueMap& iSettings, int iBatchSize,
                                           const char* iOutput = "TsneBatch")
        {
            return {LuaValue(LuaValueMap()), iDomains, iEntries, LuaValue(iSettings), LuaValue(iOutput),
                    LuaValue(iBatchSize)};
        }

        void writeWav(const char* iDomain, const std::string& iPath, const std::vector<float>& iPlanar, int iChannels,
                      int iRate)
        {
            writeFile(domainFolder(iDomain) + iPath, wavFile(iPlanar, iChannels, iRate));
        }

        // Runs the analysis on a thread and takes each batch as the script would; the batches in order.
        std::vector<std::string> run(const Lua::LuaValueList& iArguments, bool iDump = false)
        {
            // Constructed on the calling thread: an exception from the constructor leaves run()
            // directly and does not pass through the error text.
            QVR::SampleAnalysis::cSampleDomainAnalyzer analyzer(iArguments, fProgress, fStore);
            std::atomic<bool> done{false};
            std::string error;
            std::thread job([&] {
                try
                {
                    analyzer.analyze(iDump);
                }
                catch (const std::exception& e)
                {
                    error = e.what();
                }
                // Set after the catch, so the polling loop also ends when the analysis fails.
                done = true;
            });
            std::vector<std::string> batches;
            auto take = [&] {
                std::string text;
                // A non-empty text counts as a waiting batch; it is copied before the string is
                // overwritten.
                fStore->getString(fOutput, text);
                if (!text.empty())
                {
                    batches.push_back(text);
                    fStore->setString(fOutput, "", 0);
                }
            };
            while (!done)
            {
                take();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // The join comes before the last take, which fetches a batch written after the final
            // poll, and before error is read, which the job thread writes without a lock.
            job.join();
            take();
            // The job's failure is raised again on the test thread; the batches taken so far are
            // then lost to the caller.
            if (!error.empty())
                throw std::runtime_error(error);
            return batches;
        }

        Model::tStore fStore;
        int fOutput = -1;
        cTestProgress fProgress;
    };
}
