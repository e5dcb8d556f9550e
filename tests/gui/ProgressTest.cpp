// Progress values under a prefix, their meta texts, and the stop check.

#include "GuiTestSupport.h"

#include "platform/common/JobPool.h"
#include "platform/common/ModelMeta.h"
#include "tavrin/gui/window/ProgressHandler.h"

#include <juce_core/juce_core.h>

using namespace GuiTest;

namespace
{
    // Reports progress through a handler bound to a name prefix and reads the results back from a
    // real store. Each test builds its own handler on the fixture's store, observer handle and
    // stop check, calls setProgress() and looks the written entries up as prefix plus a fixed
    // suffix. The prefixes differ between handlers, so their entries stay apart in the one store.
    // The last test runs a report inside a pool job to see the stop check throw after the value
    // was written.
    class Progress : public ::testing::Test
    {
    protected:
        Model::tStore fStore = Model::makeStore(200);
        Model::tObserverHandle fHandle = fStore->createObserverHandle(nullptr, false, -1);
        cCheckStopExecutor fCheckStop;

        float value(const std::string& iName) { return fStore->getFloat(fStore->find(iName.c_str())); }
        std::string text(const std::string& iName)
        {
            std::string value;
            fStore->getString(fStore->find(iName.c_str()), value);
            // Going through c_str() ends the result at the first zero byte, so padding behind the
            // text would not spoil a comparison.
            return value.c_str();
        }
    };
}

TEST_F(Progress, ReportsWriteTheSixValues)
{
    const struct
    {
        float fItemProgress;
        uint64_t fItem, fItems;
        int32_t fPass, fPasses;
        // fCombined is (pass + (item + item progress) / items) / passes. The second row gives (0 +
        // 2.5 / 4) / 2 = 0.3125, the third (1 + 3 / 4) / 2 = 0.875.
        float fProgress, fPassProgress, fCombined;
    } cases[] = {
        {0.5f, 0, 1, 0, 1, 0.0f, 0.0f, 0.5f},
        {0.5f, 2, 4, 0, 2, 0.5f, 0.0f, 0.3125f},
        {0.0f, 3, 4, 1, 2, 0.75f, 0.5f, 0.875f},
        {0.5f, 1, 0, 0, 0, 0.0f, 0.0f, 0.0f},  // counts of 0 give the fraction 0
    };
    int n = 0;
    for (const auto& c : cases)
    {
        const std::string prefix = "Case" + std::to_string(n++);
        Model::cProgressHandler progress(fStore, prefix, fHandle, &fCheckStop);
        progress.setProgress(c.fItemProgress, c.fItem, c.fItems, "item", c.fPass, c.fPasses, "pass");
        EXPECT_FLOAT_EQ(value(prefix + "ItemProgress"), c.fItemProgress) << prefix;
        EXPECT_FLOAT_EQ(value(prefix + "Progress"), c.fProgress) << prefix;
        EXPECT_FLOAT_EQ(value(prefix + "PassProgress"), c.fPassProgress) << prefix;
        EXPECT_FLOAT_EQ(value(prefix + "CombinedProgress"), c.fCombined) << prefix;
        EXPECT_EQ(text(prefix + "ItemDescription"), "item");
        EXPECT_EQ(text(prefix + "PassDescription"), "pass");
        EXPECT_FLOAT_EQ(value(prefix + "Progress.AudioToGui"), 1.0f);
    }
    // A range that already ends at the count keeps its (empty) meta text.
    EXPECT_EQ(text("Case0Progress.meta"), "");
    EXPECT_EQ(text("Case0PassProgress.meta"), "");
}

TEST_F(Progress, MetaTextsFollowTheCountRoundedToSixDigits)
{
    Model::cProgressHandler progress(fStore, "Dl", fHandle, &fCheckStop);
    // The entry is created before the first report, so the recorder is already listening when the
    // handler first writes the text.
    cChangeRecorder metaWrites(fStore, Model::findOrCreateString(fStore, "DlProgress.meta", "", false));
    progress.setProgress(0.0f, 1, 4, "", 0, 1, "");
    progress.setProgress(0.0f, 2, 4, "", 0, 1, "");
    EXPECT_EQ(metaWrites.texts().size(), 1u);  // the same count does not rewrite it
    EXPECT_FLOAT_EQ(value("DlProgress"), 0.5f);

    progress.setProgress(0.0f, 12345678, 12345678, "", 0, 1, "");
    EXPECT_EQ(metaWrites.texts().size(), 2u);
    EXPECT_NE(text("DlProgress.meta").find("1.23457e+07"), std::string::npos) << text("DlProgress.meta");
    // The rounded range never equals the count, so every report writes the text again (the store
    // reports no change for the same text).
    fStore->setString(fStore->find("DlProgress.meta"), "", -1);
    progress.setProgress(0.0f, 12345678, 12345678, "", 0, 1, "");
    EXPECT_NE(text("DlProgress.meta").find("1.23457e+07"), std::string::npos);
    // The value is divided by the rounded range, 12345700, so a finished count ends just below 1,
    // at about 0.999998.
    EXPECT_FLOAT_EQ(value("DlProgress"), 12345678.0f / 12345700.0f);
}

TEST_F(Progress, TheStopCheckThrowsOnlyInAJobAskedToStop)
{
    EXPECT_NO_THROW(fCheckStop.checkStop());  // the test's own thread is no job

    struct cJob : juce::ThreadPoolJob
    {
        cJob(Model::iProgress& iProgress) : juce::ThreadPoolJob("job"), fProgress(iProgress) {}
        JobStatus runJob() override
        {
            // The job asks itself to stop before it reports, so the outcome doesn't depend on
            // timing between threads.
            signalJobShouldExit();
            try
            {
                fProgress.setProgress(0.25f, 0, 1, "last", 0, 1, "");
            }
            catch (const cCheckStopExecutor::xStopExecutor& stop)
            {
                // Without a throw fWhat stays empty and the comparison with "Stopped" fails.
                fWhat = stop.what();
            }
            return jobHasFinished;
        }
        Model::iProgress& fProgress;
        std::string fWhat;
    };
    Model::cProgressHandler progress(fStore, "Job", fHandle, &fCheckStop);
    cJob job(progress);
    cJobPool pool(1);
    // The job lives on the stack, so the pool is told not to delete it.
    pool.addJob(&job, false);
    // Waits without a time limit; fWhat may be read only after the job has ended.
    pool.waitForJobToFinish(&job, -1);
    EXPECT_EQ(job.fWhat, "Stopped");
    EXPECT_FLOAT_EQ(value("JobItemProgress"), 0.25f);  // written before the check
}
