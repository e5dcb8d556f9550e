// The scan of sample content: kit pieces from "kpinfo" files, stacks from stack files with pitched
// strokes spread over the notes around them, tuning files, and the sample manager's start.

#include "ServicesTestSupport.h"

#include "platform/audio/dsp/MultiSample.h"
#include "platform/audio/dsp/SampleDataSupplier.h"
#include "platform/common/Exceptions.h"
#include "tavrin/services/SampleScanning.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <cmath>

using namespace QVR::Test;

namespace
{
    // Runs the scan of sample content with fakes in place of the sample engine. The fixture
    // installs two factories, one for the manager and one for stacks, and the tests write small
    // files, scan through a services object and look stacks up by kit piece id and note. The fake
    // stacks remember the name, text and transposition they were made with, which shows the file
    // each note comes from. The fake manager counts its starts and collects the file names passed
    // to it. The factories must be in place before the scan and are cleared after each test.
    class cFakeStack : public iMultiSample
    {
    public:
        cFakeStack(std::string iName, std::string iText, int32_t iTransposition)
            : fName(std::move(iName)), fText(std::move(iText)), fTransposition(iTransposition)
        {
        }
        double GetPitchRatio() const override { return fRatio; }
        // Keeps the value so that the tuning test can read back what the scan has set.
        void SetPitchRatio(double iRatio) override { fRatio = iRatio; }
        // The scan uses only the pitch ratio.
        bool SelectLayer(float, iSampleDataLayer**, float*, float*) override { return false; }
        bool SelectLayerByVelocity(int32_t, bool, float*, iSampleDataLayer**) override { return false; }
        bool SelectLayerByTwoVelocities(int32_t, int32_t, bool, float, float*, iSampleDataLayer**) override
        {
            return false;
        }
        void AddUse(int32_t, const int32_t*) override {}
        void GetLoadState(int32_t*, int32_t*, int32_t*, const int32_t*, bool) override {}
        void RequestData(int32_t, int32_t, int32_t, const int32_t*) override {}
        const std::vector<float>& GetGroupGains() const override { return fGains; }
        bool HasAmpEnvelope() const override { return false; }
        float LowestLayerEnvelopeLevel() override { return 0.0f; }
        float HighestLayerEnvelopeLevel() override { return 0.0f; }

        std::string fName;
        std::string fText;
        int32_t fTransposition;
        // Stays at 1.0 unless the scan sets another ratio.
        double fRatio = 1.0;
        std::vector<float> fGains;
    };

    // Serves as its own scan action: GetScanAction() hands out this same object, so the files the
    // scan reports end up in fFiles, next to the start count.
    class cFakeManager : public iAESampleManager, public iScanForResourcesAction
    {
    public:
        iAESampleDataSupplier* FindSample(const std::string&) override { return nullptr; }
        iScanForResourcesAction* GetScanAction() override { return this; }
        iAESampleDataSupplier* GetSplicedSample(iAESampleDataSupplier*, int32_t, iAESampleDataSupplier*,
                                                int32_t) override
        {
            return nullptr;
        }
        iAESampleDataSupplier* GetLoopedSample(iAESampleDataSupplier*, int32_t, int32_t) override { return nullptr; }
        bool PushJobs(int32_t, const cAESampleJob*) override { return false; }
        bool ScheduleUnload(iAESampleDataSupplier*, int32_t*) override { return false; }
        void RequestYield() override {}
        void Start() override { ++fStarts; }
        bool Stop() override { return false; }
        bool IsIdle() override { return true; }
        void onResourceFound(const std::string&, const std::string& iFileName, const cResourceRef&) override
        {
            // Calls that carry no file name are not recorded.
            if (!iFileName.empty())
                fFiles.push_back(iFileName);
        }

        int fStarts = 0;
        std::vector<std::string> fFiles;
    };

    class SampleScan : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            fApp = domainFolder("app");
            fSamples = domainFolder("user") + "Kits/";
            // Both factories capture the fixture, so they must not outlive it; TearDown() clears
            // them.
            setSampleEngineFactories(
                [this] {
                    // Kept in the fixture as well, so that the tests can inspect it and the stack
                    // factory can check that it is given this very manager.
                    fManager = std::make_shared<cFakeManager>();
                    return fManager;
                },
                [this](const std::string& iName, const std::string& iText, int32_t iFormat, double iMaxRatio,
                       int32_t iTransposition, const std::shared_ptr<iAESampleManager>& iManager) {
                    EXPECT_EQ(iFormat, 1);
                    EXPECT_EQ(iMaxRatio, 16.0);
                    EXPECT_EQ(iManager, fManager);
                    // Lets a test see whether a second scan has made any stacks.
                    ++fStacksMade;
                    return std::make_shared<cFakeStack>(iName, iText, iTransposition);
                });
        }

        void TearDown() override
        {
            setSampleEngineFactories({}, {});
            fGlobals.reset();
            cHermeticFolders::TearDown();
        }

        void scan()
        {
            // Each call makes a new services object, since one object scans successfully only
            // once. Tests that need a second scan on the same object call it directly.
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
            fGlobals->scanAndManageSamples({"user"});
        }

        cFakeStack* stack(int32_t iId, int32_t iNote)
        {
            // A note without a stack gives null, which dynamic_cast passes on, so callers can test
            // for both cases.
            return dynamic_cast<cFakeStack*>(fGlobals->getStack(iId, iNote).get());
        }

        // Every note 0..127 of the kit piece: the transposition and the source text, or none.
        void expectRange(int32_t iId, int32_t iFrom, int32_t iTo, const std::string& iSourceText, int32_t iSourceNote)
        {
            // Covers iFrom to iTo with both ends included, not the whole range of notes.
            for (int32_t note = iFrom; note <= iTo; ++note)
            {
                SCOPED_TRACE(note);
                cFakeStack* found = stack(iId, note);
                // Ends only this helper when a stack is missing; the calling test goes on with its
                // next check.
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(found->fText, iSourceText);
                // For example, note 12 played from a source at 36 has the transposition 12 - 36 =
                // -24.
                EXPECT_EQ(found->fTransposition, note - iSourceNote);
                // The source note keeps the plain file name. The other notes of its range get the
                // same text under a name with the suffix " Ranged generated".
                const bool own = note == iSourceNote;
                EXPECT_EQ(found->fName.find(" Ranged generated") != std::string::npos, !own);
            }
        }

        std::string fApp, fSamples;
        std::shared_ptr<cTavrinGlobals> fGlobals;
        std::shared_ptr<cFakeManager> fManager;
        int fStacksMade = 0;
    };
}

TEST_F(SampleScan, PitchedStacksSpreadOverTheNotesAroundThem)
{
    // The digits before the underscore are the kit piece id, so 000101 is piece 101. In the stack
    // files the part after it is the stroke, here notes 36 and 48.
    writeFile(fSamples + "000101_x.kpinfo", "");
    writeFile(fSamples + "Piece/000101_036.stackv3", "low");
    writeFile(fSamples + "Piece/000101_048.stackv3", "high");
    writeFile(fSamples + "000202_x.kpinfo", "");
    // A second piece with a single stroke, the other file extension, and the stack beside the info
    // file instead of in a subfolder.
    writeFile(fSamples + "000202_100.stackdata", "single");
    writeFile(fSamples + "Piece/kick.wav", "");
    scan();

    // The lowest source reaches down to note 12, the same lower end as for the single stroke at
    // 100 below.
    expectRange(101, 12, 35, "low", 36);
    expectRange(101, 36, 40, "low", 36);
    // The border is not halfway between the sources: note 41 is 5 above 36 and 7 below 48, yet it
    // already belongs to 48.
    expectRange(101, 41, 48, "high", 48);
    // Upwards the source at 48 ends at 93, which is 45 notes higher.
    expectRange(101, 49, 93, "high", 48);
    EXPECT_EQ(stack(101, 11), nullptr);
    EXPECT_EQ(stack(101, 94), nullptr);
    EXPECT_EQ(stack(101, 36)->fName, "000101_036.stackv3");
    EXPECT_EQ(stack(101, 40)->fName, "000101_036.stackv3 Ranged generated");

    // The source at 100 stops at 120, only 20 notes up, so the upper end is not a fixed distance
    // from the source.
    expectRange(202, 12, 120, "single", 100);
    EXPECT_EQ(stack(202, 121), nullptr);

    ASSERT_TRUE(fManager);
    EXPECT_EQ(fManager->fStarts, 1);
    // Plain sample files make no stack but still reach the manager through its scan action.
    EXPECT_NE(std::find(fManager->fFiles.begin(), fManager->fFiles.end(), "kick.wav"), fManager->fFiles.end());
    EXPECT_EQ(fGlobals->getSampleManager(), fManager);

    // Once per services object.
    const int made = fStacksMade;
    // The second call must do nothing: no new stacks and no second start of the manager.
    fGlobals->scanAndManageSamples({"user"});
    EXPECT_EQ(fStacksMade, made);
    EXPECT_EQ(fManager->fStarts, 1);
}

TEST_F(SampleScan, StrokeTypesIdsAndFileNames)
{
    writeFile(fSamples + "000007_x.kpinfo", "");
    writeFile(fSamples + "000007_rim.stackv3", "rim stack");
    // Carries the same id and stroke as the file before it, behind a longer prefix, so the two
    // compete for one place.
    writeFile(fSamples + "ab--whatever000007_rim.stackv3", "second rim");
    // Piece 9 has no info file, so its stack is not loaded and its stroke name "snr" gets no id,
    // as checked below.
    writeFile(fSamples + "000009_snr.stackv3", "never opened");
    writeFile(fSamples + "bad_id_x.stackv3", "bad");
    writeFile(fSamples + "000007_130.stackv3", "above");
    scan();

    const int rim = fGlobals->strokeTypeNameToId("rim");
    // The first named stroke gets 127, above note 120, where the spreading of pitched strokes
    // ends.
    EXPECT_EQ(rim, 127);
    ASSERT_NE(stack(7, rim), nullptr);
    // The first file met of a stroke type is the one kept.
    EXPECT_EQ(stack(7, rim)->fText, "rim stack");
    // A named stroke is played as it is, without transposition.
    EXPECT_EQ(stack(7, rim)->fTransposition, 0);
    // A numeric name is its own id, even though no file here uses that stroke.
    EXPECT_EQ(fGlobals->strokeTypeNameToId("060"), 60);
    EXPECT_EQ(fGlobals->strokeTypeNameToId("snr"), -1);
    EXPECT_EQ(fGlobals->strokeTypeNameToId("zzz"), -1);

    // A highest pitched note above the range still has its own stack.
    ASSERT_NE(stack(7, fGlobals->strokeTypeNameToId("130")), nullptr);
    EXPECT_EQ(stack(7, fGlobals->strokeTypeNameToId("130"))->fText, "above");
    // Note 120 is still filled from the source at 130, ten notes down.
    EXPECT_EQ(stack(7, 120)->fTransposition, 120 - 130);
    // The badly named file was skipped and the manager still started.
    EXPECT_EQ(fManager->fStarts, 1);

    EXPECT_EQ(QVR::SampleScan::parseKitPieceId("000101_036.stackv3"), 101);
    // Only the end of the long run of digits counts: 000042 gives 42.
    EXPECT_EQ(QVR::SampleScan::parseKitPieceId("ab--56789012000042_036.stackv3"), 42);
    EXPECT_EQ(QVR::SampleScan::getStrokeTypeText("ab--56789012000042_036.stackv3"), "036");
    // The parser throws on a name without an id; the scan above, which met such a name, went on.
    EXPECT_THROW(QVR::SampleScan::parseKitPieceId("kick.kpinfo"), xQZException);
}

TEST_F(SampleScan, TuningFilesScaleThePitchRatio)
{
    writeFile(fSamples + "000005_x.kpinfo", "");
    writeFile(fSamples + "000005_036.stackv3", "tom");
    // Each line is a note and a value in cents, for the kit piece named at the start of the file
    // name. It mixes a repeated note, a zero, notes out of range and lines with one half missing,
    // and none of these may stop the scan.
    writeFile(fApp + "Tuning/5_mods.txt", "36,50\n36,100\n37,0\n200,100\n-1,100\n38,\n,100\n");
    scan();
    // The later line for note 36 wins and is not added to the first: 100 cents give 2^(100/1200),
    // about 1.0595.
    EXPECT_DOUBLE_EQ(stack(5, 36)->fRatio, std::pow(2.0, 100.0 / 1200.0));
    // These notes are spread from the file at 36 but do not take over its tuning, and the
    // incomplete line for 38 changes nothing.
    for (int note : {37, 38, 39})
        EXPECT_EQ(stack(5, note)->fRatio, 1.0) << note;
}

TEST_F(SampleScan, WithoutTheDrumSamplerTheScanIsRefused)
{
    // Takes away the factories that SetUp() installed.
    setSampleEngineFactories({}, {});
    fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
    EXPECT_THROW(fGlobals->scanAndManageSamples({"user"}), std::runtime_error);
    EXPECT_EQ(fGlobals->getSampleManager(), nullptr);
}

TEST_F(SampleScan, ADamagedStackFileIsSkippedAndTheOthersStay)
{
    writeFile(fSamples + "000011_x.kpinfo", "");
    writeFile(fSamples + "Piece/000011_rim.stackv3", "good rim");
    writeFile(fSamples + "Piece/000011_snr.stackv3", "damaged");
    writeFile(fSamples + "Piece/000011_036.stackv3", "damaged");
    writeFile(fSamples + "Piece/000011_048.stackv3", "good high");
    // Replaces the factories from SetUp() with a pair whose stack factory refuses the text
    // "damaged".
    setSampleEngineFactories(
        [this] {
            fManager = std::make_shared<cFakeManager>();
            return fManager;
        },
        [this](const std::string& iName, const std::string& iText, int32_t, double, int32_t iTransposition,
               const std::shared_ptr<iAESampleManager>&) -> std::shared_ptr<iMultiSample> {
            ++fStacksMade;
            if (iText == "damaged")
                THROW(xQZFormatException("Invalid stack file (" + iName + ")"));
            return std::make_shared<cFakeStack>(iName, iText, iTransposition);
        });
    // Must exist before the scan, whose messages it collects.
    cCapturedLog log;
    scan();

    EXPECT_EQ(stack(11, fGlobals->strokeTypeNameToId("rim"))->fText, "good rim");
    EXPECT_EQ(stack(11, fGlobals->strokeTypeNameToId("snr")), nullptr);
    // The notes the damaged pitched file would have given stay empty; the good one still spreads.
    EXPECT_EQ(stack(11, 36), nullptr);
    // The range of 48 still begins at 41, as it does beside an intact file at 36; it does not grow
    // into the gap.
    expectRange(11, 41, 93, "good high", 48);
    EXPECT_EQ(fManager->fStarts, 1);
    EXPECT_TRUE(log.contains("Skipping stack file Kits/Piece/000011_snr.stackv3: Invalid stack file (000011_snr.stackv3)"))
        << log.text();
    // Reported once, not once per note spread from it.
    size_t reports = 0;
    // Each matching line adds 1. An intact file at 36 would serve the 29 notes from 12 to 40, so
    // reporting per note would show up here.
    for (const std::string& line : log.lines())
        reports += line.find("Skipping stack file Kits/Piece/000011_036.stackv3") != std::string::npos;
    EXPECT_EQ(reports, 1u);
}

TEST_F(SampleScan, AScanThatFailedRunsAgainOnTheNextCall)
{
    writeFile(fSamples + "000012_x.kpinfo", "");
    writeFile(fSamples + "000012_rim.stackv3", "rim");
    // The stack factory captures this by reference, so the test can switch the failure off between
    // two scans.
    bool fail = true;
    setSampleEngineFactories(
        [this] {
            fManager = std::make_shared<cFakeManager>();
            return fManager;
        },
        [&fail](const std::string& iName, const std::string& iText, int32_t, double, int32_t iTransposition,
                const std::shared_ptr<iAESampleManager>&) -> std::shared_ptr<iMultiSample> {
            if (fail)
                THROW(std::runtime_error("out of sample memory"));
            return std::make_shared<cFakeStack>(iName, iText, iTransposition);
        });
    fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
    // Unlike the format error of a damaged file, this error is not skipped: it ends the scan and
    // reaches the caller.
    EXPECT_THROW(fGlobals->scanAndManageSamples({"user"}), std::runtime_error);
    // A failed scan leaves nothing to be seen: no manager, no stacks, and the manager that was
    // made is not started.
    EXPECT_EQ(fGlobals->getSampleManager(), nullptr);
    EXPECT_EQ(fGlobals->getStack(12, 127), nullptr);
    EXPECT_EQ(fManager->fStarts, 0);

    fail = false;
    // The same services object scans again, because only a successful scan counts as done.
    fGlobals->scanAndManageSamples({"user"});
    ASSERT_NE(fGlobals->getSampleManager(), nullptr);
    EXPECT_EQ(fGlobals->getSampleManager(), fManager);
    EXPECT_EQ(fManager->fStarts, 1);
    const int rim = fGlobals->strokeTypeNameToId("rim");
    // Still 127, so the failed attempt has not used up an id.
    EXPECT_EQ(rim, 127);
    ASSERT_NE(stack(12, rim), nullptr);
    EXPECT_EQ(stack(12, rim)->fText, "rim");
}
