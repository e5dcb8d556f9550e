// runTsne and runTsneDump through a real window: the analyzer as a job of runProc handing its
// batches to the Model value that the script empties, the export run, and the refusal of calls that
// would wait on the message thread.

#include "AnalyzerTestSupport.h"
#include "GuiTestSupport.h"

#include "tavrin/gui/window/RunProcJob.h"

#include <gtest/gtest.h>

using namespace GuiTest;
using AnalyzerTest::evalBatch;
using Lua::LuaValue;

namespace
{
    // The user domain holds two short sounds, and the TsneBatch Model value is the one place where
    // a job leaves its batches. The tests play the script's part: they start a job through Lua,
    // then read and empty that value until the job ends.
    class RunTsneProcs : public cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("GUIBoot.lua", "");
            // 8 is nFFTBuckets and 4 is fftCropLength / fftHopSize = 4096 / 1024 from the settings
            // below, so these numbers have to change together.
            writeApp("tsne.bin", AnalyzerTest::tsneBlob(8 * 4 + 1, 2));
            writeApp("drum.txt", AnalyzerTest::kDrumNet);
            for (const char* name : {"a.wav", "b.wav"})
                writeFile(domainFolder("user") + name,
                          AnalyzerTest::wavFile(AnalyzerTest::noiseHit(44100, 0.3f, 0.02f), 1, 44100));
            fOutput = Model::findOrCreateString(fStore, "TsneBatch", "", false);
            // The files and the Model value exist before the window is made, and `settings` can be
            // assigned only once there is a Lua state to hold it.
            makeWindow();
            lua("settings = {nFFTBuckets = 8, fftCropLength = 4096, fftHopSize = 1024, "
                "tsneWeightsFilename = 'tsne.bin', drumWeightsFilename = 'drum.txt'}");
        }

        // The argument list starts with the procedure's own name, followed by the job id and the
        // question. A call that returns nothing makes at(0) throw.
        float status(int iId)
        {
            Lua::LuaValueList results;
            fWindow->proc("runProcHandle", {LuaValue("runProcHandle"), LuaValue(iId), LuaValue("status")}, results);
            return float(results.at(0).asNumber());
        }

        // Takes the batches as the script does until the job has ended.
        std::vector<std::string> takeBatches(int iId)
        {
            std::vector<std::string> batches;
            // 3000 rounds with a pause of 10 ms give a job about 30 seconds. One that hangs leaves
            // the loop and fails the check of its final state.
            for (int round = 0; round < 3000; ++round)
            {
                std::string text;
                fStore->getString(fOutput, text);
                if (!text.empty())
                {
                    batches.push_back(text);
                    // Emptying the value shows that the batch was taken and makes room for the
                    // next one.
                    fStore->setString(fOutput, "", 0);
                }
                const float s = status(iId);
                // A queued job counts as alive, since the first look may come before it has
                // started.
                if (s != cRunProcJob::kQueued && s != cRunProcJob::kRunning)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Tells a job that finished from one that ended in another way. It is an EXPECT
            // because ASSERT macros cannot be used in a function that returns a value.
            EXPECT_EQ(status(iId), cRunProcJob::kFinished);
            return batches;
        }

        // The list is passed on as it is, so the caller puts the procedure name or the options
        // table first. A call that succeeds returns "(no error)", which then fails the comparison
        // in the test.
        std::string errorOf(const std::string& iName, const Lua::LuaValueList& iArguments)
        {
            Lua::LuaValueList results;
            try
            {
                fWindow->proc(iName, iArguments, results);
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            return "(no error)";
        }

        int fOutput = -1;
    };
}

TEST_F(RunTsneProcs, TheAnalyzerRunsAsAJobAndHandsOverItsBatches)
{
    // With async = true the call returns the number of the job and not its result; takeBatches
    // follows the job by that number.
    const int id = int(luaValue("return cpp:proc({proc = 'runTsne', async = true, modelPrefix = 'T'}, {'user'}, {}, "
                                "settings, 'TsneBatch', 1)")
                           .asNumber());
    const std::vector<std::string> batches = takeBatches(id);
    // One batch holds the records of both sounds, and a second one without records reports that
    // the domain is done. ASSERT is needed because both are indexed below.
    ASSERT_EQ(batches.size(), 2u);
    const LuaValue full = evalBatch(batches[0]);
    EXPECT_EQ(full[LuaValue("sampleData")].asTable().size(), 2u);
    EXPECT_EQ(full[LuaValue("batchStatus")][LuaValue("endOfDomain")].asString(), "");
    const LuaValue end = evalBatch(batches[1]);
    EXPECT_TRUE(end[LuaValue("sampleData")].asTable().empty());
    EXPECT_EQ(end[LuaValue("batchStatus")][LuaValue("endOfDomain")].asString(), "user");
    // The modelPrefix 'T' stands before the name of the value, which still describes the last
    // sample handled.
    EXPECT_EQ(stringOf("TItemDescription"), "b.wav");
}

TEST_F(RunTsneProcs, TheExportRunWritesItsFiles)
{
    const int id = int(luaValue("return cpp:proc({proc = 'runTsneDump', async = true, modelPrefix = 'D'}, {'user'}, {}, settings, "
                                "'TsneBatch', 10)")
                           .asNumber());
    // Both samples are exported, so the batches hold no record.
    for (const std::string& batch : takeBatches(id))
        EXPECT_TRUE(evalBatch(batch)[LuaValue("sampleData")].asTable().empty());
    // takeBatches returns after the job has ended, so the file is complete. Its eight bytes are
    // two little-endian numbers: 32, equal to 8 buckets times 4 hops, and 2, as many as there are
    // sounds.
    EXPECT_EQ(QVR::Test::readWholeFile(domainFolder("user") + "spectrograms.info"),
              std::string("\x20\0\0\0\x02\0\0\0", 8));
}

TEST_F(RunTsneProcs, CallsThatWouldWaitOnTheMessageThreadAreRefused)
{
    const LuaValue settings = lua("return settings").at(0);
    Lua::LuaValueMap options;
    options[LuaValue("proc")] = LuaValue("runTsne");
    // Without a job the call would occupy the very thread that has to empty the batch value, so it
    // has to be refused before it starts.
    options[LuaValue("async")] = LuaValue(false);
    options[LuaValue("modelPrefix")] = LuaValue("T");
    const Lua::LuaValueList arguments = {LuaValue(options), LuaValue(), LuaValue(), settings, LuaValue("TsneBatch"),
                                         LuaValue(1)};
    EXPECT_EQ(errorOf("runProc", arguments), "runTsne runs only as a job: runProc with async = true");
    Lua::LuaValueList direct = arguments;
    // A plain name takes the place of the options table, as in a direct call. "(no error)" does
    // not contain "table", so a call that went through would fail here too.
    direct[0] = LuaValue("runTsneDump");
    EXPECT_NE(errorOf("runTsneDump", direct).find("table"), std::string::npos);
    std::string text;
    fStore->getString(fOutput, text);
    // The refused calls left no batch behind.
    EXPECT_EQ(text, "");
}
