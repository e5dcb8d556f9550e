// Multi-sample stacks: the layouts of the file versions, keywords and transposition, layers with
// envelopes, slots resolved through sample-name templates into loops and splices, every format
// error with its exact text, and the layer and round-robin choice for a note.

#include "DrumFileTestSupport.h"
#include "RecordingSampleManager.h"

#include "platform/audio/drums/MultiSampleStack.h"
#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

using namespace QVR::Test;

namespace
{
    // The error messages and alert texts carry this name, and kPrefix and the cyclic and
    // missing-slot messages further down spell it out as a literal, so a new name here has to be
    // repeated there.
    const char* const kName = "TestStack";

    // 18 characters, the channel code at 11 (character 13 is "_").
    std::string sampleName(int iLayer, const std::string& iCode, int iSlot)
    {
        // Three letters, three digits, "S" and four digits fill characters 0 to 10, which is what
        // puts the code at 11: sampleName(1, "CL", 0) is "KiL001S0000CL_take". A layer above 999
        // or a slot above 9999 would widen the number and push the code off its place.
        char name[64];
        std::snprintf(name, sizeof name, "KiL%03dS%04d%s_take", iLayer, iSlot, iCode.c_str());
        return name;
    }

    std::string slotRow(int iSlot, int iJumpAt, int iJumpSlot, int iJumpTo, const std::string& iFile)
    {
        // -1 stands for an empty cell in the three jump columns, so slotRow(0, -1, -1, -1, "x") is
        // "0", four tabs and "x". The slot number itself does not go through this helper:
        // slotRow(-1, ...) really writes "-1", which the negative slot number case relies on.
        auto cell = [](int iValue) { return iValue == -1 ? std::string() : std::to_string(iValue); };
        return std::to_string(iSlot) + "\t" + cell(iJumpAt) + "\t" + cell(iJumpSlot) + "\t" + cell(iJumpTo) + "\t" +
               iFile;
    }

    // Version 1: layer count at row 1, group gains at row 4, slot rows from row 5 (row 6 counted from 1).
    std::string v1Stack(int iLayers, std::initializer_list<std::string> iSlotRows, const std::string& iRange = "40")
    {
        // The gain row holds a single "0", so the tests built on this text start from a neutral
        // group 0. The range goes in as text beside the count, where a version 1 stack expects it.
        std::string text = lines({"Old stack", std::to_string(iLayers) + "\t" + iRange, "", "", "0"});
        // An element may hold a whole block of rows, as layered() passes; such a block then ends
        // with one more, empty row, which the parser has to accept.
        for (const std::string& row : iSlotRows)
            text += row + "\n";
        return text;
    }

    // One layer whose only slot is slot 0 with a sample of layer 1.
    std::string layerWithSlot(int iLayer, int iSlot)
    {
        // The row carries iSlot and a sample named for iLayer. Slot numbers are shared by the
        // whole stack, so callers that chain several of these must pass different numbers: the
        // same number in two layers is rejected as a duplicate slot.
        return " --- Layer " + std::to_string(iLayer) + " ---\n" +
               slotRow(iSlot, -1, -1, -1, sampleName(iLayer, "CL", iSlot) + ".wav") + "\n";
    }

    // Stands in for the dialog: it keeps each text it is asked to show and replies at once with a
    // preset answer, so a test can count alerts and play a user who presses OK (true) or Cancel
    // (false).
    class cAnsweringAlerts : public QVR::iAlertBackend
    {
    public:
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            fTexts.push_back(iText);
            return fAnswer;
        }
        bool fAnswer = true;
        std::vector<std::string> fTexts;
    };

    // Every test gets its own sample manager and alert recorder. The alert backend, the mute state
    // and the missing-sample flag live outside the fixture, so they are set before each test and
    // put back after it; otherwise a test that cancels an alert would silence the ones run later.
    class MultiSampleStack : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fManager = std::make_shared<cRecordingSampleManager>();
            // The former backend is kept because TearDown has to reinstall it. fAlerts is a member
            // of the fixture, and the global pointer would dangle once the fixture is destroyed.
            fPrevious = QVR::setAlertBackend(&fAlerts);
            QVR::resetAlertMutedForTesting();
            scAEStack::setMissingSampleReports(true);
        }
        void TearDown() override
        {
            QVR::setAlertBackend(fPrevious);
            QVR::resetAlertMutedForTesting();
            scAEStack::setMissingSampleReports(true);
        }

        // Reads fManager at the moment of the call, so a test may swap the manager between two
        // stacks. Samples have to be registered before this call, since the slots are resolved to
        // suppliers while the stack is built.
        std::shared_ptr<scAEStack> make(const std::string& iText, int32_t iTransposition = 0, int32_t iFormat = 1)
        {
            return std::make_shared<scAEStack>(kName, iText, iFormat, 16.0, iTransposition, fManager);
        }

        // Turns the outcome of a build into a string that can be compared with the expected
        // message. Only the format exception is caught; any other exception escapes and fails the
        // test instead of passing for a format error.
        std::string errorOf(const std::string& iText, int32_t iTransposition = 0, int32_t iFormat = 1)
        {
            try
            {
                make(iText, iTransposition, iFormat);
            }
            catch (const xQZFormatException& error)
            {
                return error.what();
            }
            return "(no error)";
        }

        // A stack of the layers' slots, each slot with a CL sample.
        std::shared_ptr<scAEStack> layered(int iLayers, int iSlotsPerLayer, const std::string& iRange = "40")
        {
            // The slot counter runs on across the layers because slot numbers must be unique in
            // the stack: layered(4, 3) gives layer 1 the slots 0 to 2 and layer 2 the slots 3 to
            // 5. Within a layer the tests address them by position, from 0.
            std::string rows;
            int slot = 0;
            for (int layer = 1; layer <= iLayers; ++layer)
            {
                rows += " --- Layer " + std::to_string(layer) + " ---\n";
                for (int i = 0; i < iSlotsPerLayer; ++i, ++slot)
                {
                    fManager->add(sampleName(layer, "CL", slot));
                    rows += slotRow(slot, -1, -1, -1, sampleName(layer, "CL", slot)) + "\n";
                }
            }
            return make(v1Stack(iLayers, {rows}, iRange));
        }

        std::shared_ptr<cRecordingSampleManager> fManager;
        cAnsweringAlerts fAlerts;
        QVR::iAlertBackend* fPrevious = nullptr;
    };
}

TEST_F(MultiSampleStack, Version6StackWithKeywordsEnvelopesLoopsAndJumps)
{
    // Which names are registered decides which groups get a sample. Slot 0 has both "CL" and "00",
    // two candidates for group 0, while slot 5 has a group 4 sample that its jump target lacks.
    for (const std::string& name :
         {sampleName(1, "CL", 0), sampleName(1, "00", 0), sampleName(1, "OH", 0), sampleName(1, "02", 0),
          sampleName(1, "03", 0), sampleName(1, "CL", 1), sampleName(2, "CL", 5), sampleName(2, "OH", 5),
          sampleName(2, "04", 5)})
        fManager->add(name);
    // After "Layers" come the count row, two ignored rows and the layer rows, highest layer first.
    // A layer row is number, range in dB, point count, then time, level and curve for each point.
    // Slot 1 jumps at 1000 to itself at 200, which is a loop; slot 5 jumps at 5000 into slot 0 at
    // 100, which is a splice. The file names come with .wav, .tqac and no extension, and should
    // resolve alike.
    const std::string text = lines({
        "Version 6",
        "",
        "Product 1a",
        "",
        "Pitch 1.5",
        "Key2Pitch 1",
        "Key2Gain 2",
        "Layers",
        "2\t40",
        "not read",
        "not read",
        "2\t15\t2\t0.01\t900\t0.5\t0.2\t700\t0.3",
        "1\t25",
        "",
        "",
        "-6\t0\t3",
        " --- Layer 1 ---",
        slotRow(0, -1, -1, -1, sampleName(1, "CL", 0) + ".wav"),
        slotRow(1, 1000, 1, 200, sampleName(1, "CL", 1) + ".tqac"),
        " --- Layer 2 ---",
        slotRow(5, 5000, 0, 100, sampleName(2, "CL", 5)),
    });
    const std::shared_ptr<scAEStack> stack = make(text, 2);

    EXPECT_EQ(stack->fDynamicRange, 40.0f);
    // Key2Pitch 1 turns the transposition of 2 into two semitones on top of the pitch row: 1.5 x
    // 2^(2/12) is about 1.684.
    EXPECT_DOUBLE_EQ(stack->GetPitchRatio(), 1.5 * std::pow(2.0, 2.0 / 12.0));
    // The key-to-gain factor moves every group by transposition x 2 dB.
    const std::vector<float>& gains = stack->GetGroupGains();
    // There are nine groups whatever the gain row lists. The row gives -6, 0 and 3 dB, and 2 x 2 =
    // 4 dB is added, which makes -2, 4 and 7. Group 8 has no column, counts as 0 dB and ends at 4.
    ASSERT_EQ(gains.size(), 9u);
    EXPECT_FLOAT_EQ(gains[0], float(std::pow(10.0, -2.0 / 20.0)));
    EXPECT_FLOAT_EQ(gains[1], float(std::pow(10.0, 4.0 / 20.0)));
    EXPECT_FLOAT_EQ(gains[2], float(std::pow(10.0, 7.0 / 20.0)));
    EXPECT_FLOAT_EQ(gains[8], float(std::pow(10.0, 4.0 / 20.0)));

    ASSERT_EQ(stack->fLayers.size(), 2u);
    // The file lists layer 2 first, but fLayers is ordered by layer number, so index 0 is the
    // quietest layer.
    const cAEStackLayer& low = stack->fLayers[0];
    const cAEStackLayer& high = stack->fLayers[1];
    EXPECT_EQ(low.fVdr, 25.0f);
    EXPECT_EQ(high.fVdr, 15.0f);
    // The top velocities split 0 to 127 evenly by the number of layers and ignore the dB ranges:
    // 25 and 15 dB still give 63 and 127.
    EXPECT_EQ(low.fTopVelocity, 63);
    EXPECT_EQ(high.fTopVelocity, 127);
    EXPECT_EQ(low.fEnvPointCount, 0);
    // -999 marks a layer without envelope points, well below any level that a point can produce.
    EXPECT_EQ(low.fEnvPeakDb, -999.0f);
    ASSERT_EQ(high.fEnvPointCount, 2);
    EXPECT_EQ(high.fEnvPoints[1].fTime, 0.2f);
    EXPECT_EQ(high.fEnvPoints[1].fLevel, 700);
    // Curves are stored as whole thousandths, so 0.3 in the file becomes 300.
    EXPECT_EQ(high.fEnvPoints[1].fCurve, 300);
    // Levels count tenths of a dB above -90.28511. The highest point is 900, giving 90 - 90.28511,
    // or about -0.285 dB.
    EXPECT_FLOAT_EQ(high.fEnvPeakDb, 90.0f - 90.28511f);
    // Only layer 2 has points here and the answer is false; the single-layer stack with an
    // envelope in a later test answers true.
    EXPECT_FALSE(stack->HasAmpEnvelope());

    // CL, OH and RM first, then the numbered codes for the groups still empty.
    ASSERT_EQ(low.fSlotSamples.size(), 2u);
    // "CL" wins group 0 over "00" although both are registered. The numbered codes fill groups 2
    // and 3, and a group without any sample shows as "-".
    EXPECT_EQ(supplierNames(low.fSlotSamples[0]),
              (std::vector<std::string>{sampleName(1, "CL", 0), sampleName(1, "OH", 0), sampleName(1, "02", 0),
                                        sampleName(1, "03", 0), "-", "-", "-", "-", "-"}));
    // The loop lists its start before its end, the reverse of the row, which gives the jump
    // position 1000 first and the target 200 after it.
    EXPECT_EQ(supplierNames(low.fSlotSamples[1])[0], "loop(" + sampleName(1, "CL", 1) + ",200,1000)");
    ASSERT_EQ(high.fSlotSamples.size(), 1u);
    const std::vector<std::string> jumped = supplierNames(high.fSlotSamples[0]);
    // A jump is resolved group by group: the close sample continues in the target's close sample
    // and the overhead in the target's overhead.
    EXPECT_EQ(jumped[0], "splice(" + sampleName(2, "CL", 5) + ",5000," + sampleName(1, "CL", 0) + ",100)");
    EXPECT_EQ(jumped[1], "splice(" + sampleName(2, "OH", 5) + ",5000," + sampleName(1, "OH", 0) + ",100)");
    // The target has no group 4: that sample plays on without the jump.
    EXPECT_EQ(jumped[4], sampleName(2, "04", 5));
    // Slot 0 has a group 3 sample, but a jump does not lend it to slot 5: a group that is empty in
    // the jumping slot stays empty.
    EXPECT_EQ(jumped[3], "-");
    // Many codes were tried without finding a sample, yet nothing is reported: one sample is
    // enough for a slot.
    EXPECT_TRUE(fAlerts.fTexts.empty());
}

TEST_F(MultiSampleStack, OlderVersionsPlaceTheirRowsAsDocumented)
{
    // Version 1: every layer gets the range divided by the count.
    std::string rows;
    // The slots are numbered 1 to 4 here, so numbering need not begin at 0.
    for (int layer = 1; layer <= 4; ++layer)
    {
        fManager->add(sampleName(layer, "CL", layer));
        rows += " --- Layer " + std::to_string(layer) + " ---\n" +
                slotRow(layer, -1, -1, -1, sampleName(layer, "CL", layer)) + "\n";
    }
    std::string v1 = lines({"Old stack", "4\t40", "", "", "6\t-6"}) + rows;
    const std::shared_ptr<scAEStack> first = make(v1);
    ASSERT_EQ(first->fLayers.size(), 4u);
    std::vector<int32_t> tops;
    for (const cAEStackLayer& layer : first->fLayers)
    {
        tops.push_back(layer.fTopVelocity);
        // 40 dB over four layers. Version 1 has no layer rows that could say otherwise.
        EXPECT_EQ(layer.fVdr, 10.0f);
    }
    EXPECT_EQ(tops, (std::vector<int32_t>{31, 63, 95, 127}));
    EXPECT_FLOAT_EQ(first->GetGroupGains()[0], float(std::pow(10.0, 6.0 / 20.0)));
    EXPECT_FLOAT_EQ(first->GetGroupGains()[1], float(std::pow(10.0, -6.0 / 20.0)));

    // Version 3: product at row 2, layer count at row 5, layer rows from row 8 in descending order.
    std::string v3 = lines({"Version 3", "", "Product ff", "", "", "3\t30", "", "", "3\t12", "2\t10", "1\t8", "", "",
                            "0"});
    for (int layer = 1; layer <= 3; ++layer)
        v3 += " --- Layer " + std::to_string(layer) + " ---\n" +
              slotRow(layer, -1, -1, -1, sampleName(layer, "CL", layer)) + "\n";
    const std::shared_ptr<scAEStack> third = make(v3);
    ASSERT_EQ(third->fLayers.size(), 3u);
    EXPECT_EQ(third->fLayers[0].fVdr, 8.0f);
    EXPECT_EQ(third->fLayers[2].fVdr, 12.0f);
    // 128 does not divide by 3, so the tops are rounded down: 128 / 3 - 1 gives 41, 256 / 3 - 1
    // gives 84, and the last layer still reaches 127.
    EXPECT_EQ((std::vector<int32_t>{third->fLayers[0].fTopVelocity, third->fLayers[1].fTopVelocity,
                                    third->fLayers[2].fTopVelocity}),
              (std::vector<int32_t>{41, 84, 127}));
    // Version 3 reads no keywords: a "Pitch" row would be the layer-count row.
    EXPECT_EQ(third->GetPitchRatio(), 1.0);
}

TEST_F(MultiSampleStack, SampleNameTemplatesFindTheChannelCode)
{
    struct cCase
    {
        std::string file;
        std::string clName;
    };
    // The code at 11 when character 13 is "_", else at 17 when character 2 is "-", else at 24.
    const std::vector<cCase> cases = {
        {"KickHitV1L1CL_S01_a.wav", "KickHitV1L1CL_S01_a"},
        {"Sn-areHitV1Layer1OH.wav", "Sn-areHitV1Layer1CL"},
        {"Sn--reHitV1Layer1CLx.x.wav", "Sn--reHitV1Layer1CLx.x"},
        {"TomHitVelocity01Layer01xRM", "TomHitVelocity01Layer01xCL"},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.file);
        // A new manager for each case keeps the samples of earlier cases out of reach, so a match
        // can only come from the name under test.
        fManager = std::make_shared<cRecordingSampleManager>();
        fManager->add(test.clName);
        const std::shared_ptr<scAEStack> stack = make(v1Stack(1, {" --- Layer 1 ---", slotRow(0, -1, -1, -1, test.file)}));
        EXPECT_EQ(supplierNames(stack->fLayers[0].fSlotSamples[0])[0], test.clName);
    }
}

TEST_F(MultiSampleStack, EnvelopesKeepTheFirstElevenAndTheLastPoint)
{
    // Writes 14 points where a layer stores at most 12. Point n has time n and level 100 x n, so
    // each stored value tells which point it came from.
    std::string row = "1\t20\t14";
    for (int point = 1; point <= 14; ++point)
        row += "\t" + std::to_string(point) + "\t" + std::to_string(100 * point) + "\t0.5";
    fManager->add(sampleName(1, "CL", 0));
    const std::string text = lines({"Version 6", "", "Product 1", "", "Layers", "1\t20", "", "", row, "", "", "0"}) +
                             layerWithSlot(1, 0);
    const std::shared_ptr<scAEStack> stack = make(text);
    const cAEStackLayer& layer = stack->fLayers[0];
    // Points 1 to 11 stay at indices 0 to 10 and point 14 takes index 11; points 12 and 13 are
    // dropped. Keeping the last point preserves the end of the envelope.
    ASSERT_EQ(layer.fEnvPointCount, 12);
    EXPECT_EQ(layer.fEnvPoints[10].fLevel, 1100);
    EXPECT_EQ(layer.fEnvPoints[11].fLevel, 1400);
    EXPECT_EQ(layer.fEnvPoints[11].fTime, 14.0f);
    EXPECT_EQ(layer.fEnvPoints[11].fCurve, 500);
    // The peak comes from the kept last point: level 1400 is 140 dB above the floor, about 49.7
    // dB.
    EXPECT_FLOAT_EQ(layer.fEnvPeakDb, 140.0f - 90.28511f);
    EXPECT_TRUE(stack->HasAmpEnvelope());
}

TEST_F(MultiSampleStack, EnvelopeLevelsFollowTheCurves)
{
    // The layer is filled by hand, so this test depends on neither the parser nor a sample
    // manager.
    cAEStackLayer layer;
    // Points (time s, level, curve): linear into the first, then curves 250 and 750 and a step.
    const cAEEnvPoint points[] = {{0.1f, 800, 500}, {0.3f, 400, 250}, {0.5f, 800, 750}, {0.7f, 0, 0}};
    std::copy(std::begin(points), std::end(points), layer.fEnvPoints);
    layer.fEnvPointCount = 4;
    // Converts the level units of the points into the dB that EnvelopeLevelAt returns; level 0 is
    // the floor of -90.28511 dB.
    auto db = [](float iLevel) { return iLevel * 0.1f - 90.28511f; };
    struct cCase
    {
        float seconds;
        float level;
    };
    // Curve 250 is at 0.75 of its way halfway through, 750 at 0.25; curve 0 jumps at once.
    const std::vector<cCase> cases = {
        {-0.1f, 0.0f}, {0.0f, 0.0f},  {0.05f, 400.0f}, {0.1f, 800.0f}, {0.2f, 500.0f}, {0.3f, 400.0f},
        {0.4f, 500.0f}, {0.5f, 800.0f}, {0.6f, 0.0f},   {0.7f, 0.0f},   {0.2f, 500.0f}, {0.05f, 400.0f},
    };
    for (const cCase& test : cases)
        EXPECT_NEAR(layer.EnvelopeLevelAt(test.seconds), db(test.level), 1e-3) << test.seconds;

    // After the last point the level falls linearly to 0 at twice its time.
    layer.fEnvPoints[3] = {0.7f, 600, 0};
    // 1.05 s is halfway from 0.7 to 1.4, so half of 600 remains.
    EXPECT_NEAR(layer.EnvelopeLevelAt(1.05f), db(300.0f), 1e-3);
    EXPECT_NEAR(layer.EnvelopeLevelAt(1.4f), db(0.0f), 1e-3);

    // Two points at one time end their segment at once instead of dividing by zero.
    cAEStackLayer equalTimes;
    // The first two points share the time 0.2, and the third lies before them at 0. Only the
    // absence of NaN is checked, so the level in such a layout is left open.
    equalTimes.fEnvPoints[0] = {0.2f, 500, 500};
    equalTimes.fEnvPoints[1] = {0.2f, 900, 500};
    equalTimes.fEnvPoints[2] = {0.0f, 900, 500};
    equalTimes.fEnvPointCount = 3;
    for (float seconds : {0.2f, 0.25f, 1.0f})
        EXPECT_FALSE(std::isnan(equalTimes.EnvelopeLevelAt(seconds))) << seconds;
    // A layer without points answers with the floor itself, exactly, hence the strict comparison.
    EXPECT_EQ(cAEStackLayer().EnvelopeLevelAt(0.5f), -90.28511f);
}

TEST_F(MultiSampleStack, SelectLayerWalksTheDynamicRangeDownwards)
{
    // The layers get 30, 20 and 10 dB from the top down, 60 dB in all. Unequal ranges make a walk
    // through the ranges distinguishable from an even split.
    fManager->add(sampleName(1, "CL", 0));
    fManager->add(sampleName(2, "CL", 1));
    fManager->add(sampleName(3, "CL", 2));
    const std::string text = lines({"Version 2", "", "", "3\t60", "", "", "3\t30", "2\t20", "1\t10", "", "", "0"}) +
                             layerWithSlot(1, 0) + layerWithSlot(2, 1) + layerWithSlot(3, 2);
    const std::shared_ptr<scAEStack> stack = make(text);
    struct cCase
    {
        float velocity;
        size_t layer;
        float top;
        float within;
    };
    // Velocity maps linearly to (velocity - 1) x 60 dB. 0.75 is -15, inside layer 3. 0.5 is -30,
    // exactly on the border, and belongs to the lower layer with 0 dB inside it. 0.25 is -45:
    // layer 2 starts at -30, leaving -15. 0 is -60: layer 1 starts at -50, leaving -10.
    const std::vector<cCase> cases = {{1.0f, 2, 0.0f, 0.0f},   {0.75f, 2, 0.0f, -15.0f}, {0.5f, 1, -30.0f, 0.0f},
                                      {0.25f, 1, -30.0f, -15.0f}, {0.0f, 0, -50.0f, -10.0f}};
    for (const cCase& test : cases)
    {
        iSampleDataLayer* layer = nullptr;
        // Preset to a value that no case expects, so an output that is not written fails the
        // comparison.
        float top = 1.0f, within = 1.0f;
        ASSERT_TRUE(stack->SelectLayer(test.velocity, &layer, &top, &within));
        EXPECT_EQ(layer, &stack->fLayers[test.layer]) << test.velocity;
        EXPECT_FLOAT_EQ(top, test.top) << test.velocity;
        EXPECT_FLOAT_EQ(within, test.within) << test.velocity;
    }
    // Each output pointer may be null; the layer is still selected.
    EXPECT_TRUE(stack->SelectLayer(0.5f, nullptr, nullptr, nullptr));
}

TEST_F(MultiSampleStack, RandomRoundRobinNeverRepeatsTheCommittedSlot)
{
    const std::shared_ptr<scAEStack> two = layered(1, 2);
    cAEStackLayer& pair = two->fLayers[0];
    // Selecting sets the current slot, and CommitRoundRobin makes that slot the one to avoid next.
    // With two slots the only choice is the other one, so the expected value is 1 - committed and
    // the slots alternate.
    for (int round = 0; round < 20; ++round)
    {
        const int32_t committed = pair.fCommittedSlot;
        two->SelectLayer(1.0f, nullptr, nullptr, nullptr);
        EXPECT_EQ(pair.fCurrentSlot.load(), 1 - committed);
        EXPECT_EQ(pair.CurrentSlot()[0]->GetName(), sampleName(1, "CL", 1 - committed));
        pair.CommitRoundRobin();
    }

    // Nothing is committed in this loop, so the committed slot stays at 0 and each draw has to
    // pick 1 or 2. The 200 rounds make it practically certain that both turn up.
    const std::shared_ptr<scAEStack> three = layered(1, 3);
    std::set<int32_t> seen;
    for (int round = 0; round < 200; ++round)
    {
        three->SelectLayer(1.0f, nullptr, nullptr, nullptr);
        seen.insert(three->fLayers[0].fCurrentSlot.load());
    }
    EXPECT_EQ(seen, (std::set<int32_t>{1, 2}));

    // One slot: no step, the generator is left alone.
    const std::shared_ptr<scAEStack> one = layered(1, 1);
    // The generator state is compared because a needless draw would change the sequence of later
    // choices without showing in the selected slot.
    const uint32_t state = one->fRoundRobinState;
    one->SelectLayer(0.3f, nullptr, nullptr, nullptr);
    one->SelectLayerByVelocity(90, false, nullptr, nullptr);
    EXPECT_EQ(one->fRoundRobinState, state);
}

TEST_F(MultiSampleStack, SelectLayerByVelocityUsesTheTopVelocities)
{
    // Four layers of 10 dB each: tops 31, 63, 95, 127.
    const std::shared_ptr<scAEStack> stack = layered(4, 1);
    struct cCase
    {
        int32_t velocity;
        bool topOnly;
        size_t layer;
        float db;
    };
    // Inside a layer the level runs from -10 dB at its lowest velocity to 0 at its top, so 31 is 0
    // dB in layer 0 and 32 is -10 dB in layer 1. 200 and -5 are clamped to 127 and 0. With topOnly
    // the top layer spans the full 40 dB, so velocity 0 gives -40.
    const std::vector<cCase> cases = {
        {0, false, 0, -10.0f},  {31, false, 0, 0.0f},  {32, false, 1, -10.0f}, {63, false, 1, 0.0f},
        {127, false, 3, 0.0f},  {200, false, 3, 0.0f}, {-5, false, 0, -10.0f}, {0, true, 3, -40.0f},
        {127, true, 3, 0.0f},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.velocity);
        float gain = 0.0f;
        iSampleDataLayer* layer = nullptr;
        EXPECT_TRUE(stack->SelectLayerByVelocity(test.velocity, test.topOnly, &gain, &layer));
        EXPECT_EQ(layer, &stack->fLayers[test.layer]);
        EXPECT_NEAR(gain, std::pow(10.0, test.db / 20.0), 1e-6);
    }

    // 128 layers of one velocity each: the whole layer is at its top level.
    const std::shared_ptr<scAEStack> fine = layered(128, 1, "128");
    for (int32_t velocity : {0, 5, 127})
    {
        float gain = 0.0f;
        iSampleDataLayer* layer = nullptr;
        ASSERT_TRUE(fine->SelectLayerByVelocity(velocity, false, &gain, &layer));
        EXPECT_EQ(layer, &fine->fLayers[size_t(velocity)]);
        EXPECT_EQ(gain, 1.0f) << velocity;
    }
}

TEST_F(MultiSampleStack, SelectLayerByTwoVelocitiesBlendsTheLevel)
{
    // Three slots for each layer, so the slot can follow the velocity: of 32 to 63, 32 picks slot
    // 0, 48 the middle one and 63 slot 2.
    const std::shared_ptr<scAEStack> stack = layered(4, 3);
    struct cCase
    {
        int32_t layerVelocity, levelVelocity;
        float amount;
        size_t layer;
        int32_t slot;
        float db;
    };
    // Layer 1 (velocities 32..63) sits at -20 dB; its slot follows the velocity's place in it.
    const std::vector<cCase> cases = {
        {63, 63, 0.0f, 1, 2, 0.0f},   {63, 32, 0.0f, 1, 2, -10.0f}, {32, 32, 0.0f, 1, 0, -10.0f},
        {48, 48, 0.0f, 1, 1, -4.83871f}, {63, 32, 0.5f, 1, 2, 5.0f},  {127, 0, 0.0f, 3, 2, -40.0f},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(std::to_string(test.layerVelocity) + "/" + std::to_string(test.levelVelocity));
        float gain = 0.0f;
        iSampleDataLayer* layer = nullptr;
        EXPECT_TRUE(stack->SelectLayerByTwoVelocities(test.layerVelocity, test.levelVelocity, false, test.amount, &gain,
                                                      &layer));
        EXPECT_EQ(layer, &stack->fLayers[test.layer]);
        EXPECT_EQ(stack->fLayers[test.layer].fCurrentSlot.load(), test.slot);
        EXPECT_NEAR(20.0 * std::log10(gain), test.db, 1e-3);
    }
    // With the flag set, the slot comes from the round robin instead of the velocity, so the slot
    // committed by hand has to be avoided. The outputs are null here too.
    stack->fLayers[1].fCommittedSlot = 2;
    stack->SelectLayerByTwoVelocities(40, 40, true, 0.0f, nullptr, nullptr);
    EXPECT_NE(stack->fLayers[1].fCurrentSlot.load(), 2);
}

TEST_F(MultiSampleStack, UsesLoadStateAndRequestsReachTheMaskedGroups)
{
    // Five layers of three slots, each slot with a CL (group 0) and an OH (group 1) sample.
    std::string rows;
    int slot = 0;
    for (int layer = 1; layer <= 5; ++layer)
    {
        rows += " --- Layer " + std::to_string(layer) + " ---\n";
        for (int i = 0; i < 3; ++i, ++slot)
        {
            // The close samples of each layer have, in order, nothing loaded, 40000 frames and
            // 100000 frames; the overhead samples have 100000 throughout. That gives one sample
            // that is not ready, one with its start loaded and one loaded whole.
            fManager->add(sampleName(layer, "CL", slot))->fReadyFrames = slot % 3 == 0 ? 0 : slot % 3 == 1 ? 40000 : 100000;
            fManager->add(sampleName(layer, "OH", slot))->fReadyFrames = 100000;
            rows += slotRow(slot, -1, -1, -1, sampleName(layer, "CL", slot)) + "\n";
        }
    }
    const std::shared_ptr<scAEStack> stack = make(v1Stack(5, {rows}));
    // One entry for each of the nine groups; a nonzero entry includes the group, and a null mask
    // means every group.
    const int32_t closeOnly[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};

    // The close sample is reached by both calls, 2 + 1 = 3, the overhead only by the unmasked one.
    stack->AddUse(2, closeOnly);
    stack->AddUse(1, nullptr);
    EXPECT_EQ(fManager->get(sampleName(3, "CL", 7))->fUses, 3);
    EXPECT_EQ(fManager->get(sampleName(3, "OH", 7))->fUses, 1);

    int32_t starts = -1, whole = -1, total = -1;
    // Of 15 close samples, the 40000 and 100000 ones have their start, 2 x 5 = 10, and only the
    // 100000 ones are whole, 5. Without the mask the 15 overhead samples, loaded whole, raise the
    // total to 30 and the whole ones to 20.
    stack->GetLoadState(&starts, &whole, &total, closeOnly, false);
    EXPECT_EQ(total, 15);
    EXPECT_EQ(starts, 10);
    EXPECT_EQ(whole, 5);
    stack->GetLoadState(&starts, &whole, &total, nullptr, false);
    EXPECT_EQ(total, 30);
    EXPECT_EQ(whole, 20);
    // Sparse: layers 1 and 5, their slots 0 and 2.
    stack->GetLoadState(&starts, &whole, &total, closeOnly, true);
    // Slot 0 of each of the two layers has nothing loaded and slot 2 is complete, so 2 of the 4
    // count both as started and as whole.
    EXPECT_EQ(total, 4);
    EXPECT_EQ(whole, 2);
    EXPECT_EQ(starts, 2);
    // The load state takes and returns one use per supplier it asks.
    EXPECT_EQ(fManager->get(sampleName(1, "CL", 0))->fUses, 3);

    // The three numbers reach the sample unchanged and in order, and the mask keeps the request
    // away from the overhead sample.
    stack->RequestData(2, 0, -1, closeOnly);
    EXPECT_EQ(fManager->get(sampleName(2, "CL", 4))->fRequests, (std::vector<std::vector<int32_t>>{{2, 0, -1}}));
    EXPECT_TRUE(fManager->get(sampleName(2, "OH", 4))->fRequests.empty());
}

TEST_F(MultiSampleStack, SlotsWithoutSamplesAlertUntilCancelled)
{
    // No sample is registered, so both slots come up empty.
    const std::string text = v1Stack(1, {" --- Layer 1 ---", slotRow(0, -1, -1, -1, sampleName(1, "CL", 0)),
                                         slotRow(1, -1, -1, -1, sampleName(1, "CL", 1))});
    fAlerts.fAnswer = true;
    const std::shared_ptr<scAEStack> built = make(text);
    // One alert for each empty slot, since OK lets the reports go on.
    EXPECT_EQ(fAlerts.fTexts, (std::vector<std::string>(2, "Error in stack (no sample found) TestStack")));
    // The stack is built; its slots hold no suppliers and are safe to ask.
    EXPECT_EQ(supplierNames(built->fLayers[0].CurrentSlot())[0], "-");

    fAlerts.fTexts.clear();
    // Cancel on the first slot of the first build switches the reports off, so its second slot and
    // the whole second build stay silent: one alert instead of four. The flag is shared by all
    // stacks, and TearDown turns it on again.
    fAlerts.fAnswer = false;
    make(text);
    make(text);
    EXPECT_EQ(fAlerts.fTexts.size(), 1u);
    EXPECT_FALSE(scAEStack::getMissingSampleReports());
}

TEST_F(MultiSampleStack, LayersWithoutSlotsAnswerEmptySlots)
{
    // Layer 1 has its header but no slot rows. That is accepted; only a layer whose header does
    // not appear counts as missing.
    fManager->add(sampleName(2, "CL", 0));
    const std::shared_ptr<scAEStack> stack = make(v1Stack(2, {" --- Layer 1 ---", " --- Layer 2 ---",
                                                              slotRow(0, -1, -1, -1, sampleName(2, "CL", 0))}));
    cAEStackLayer& empty = stack->fLayers[0];
    EXPECT_TRUE(empty.CurrentSlot().empty());
    EXPECT_TRUE(empty.SlotAt(7).empty());
    // Velocity 10 falls in the empty layer, whose top is 63, so there is nothing to play and the
    // answer is false.
    EXPECT_FALSE(stack->SelectLayerByVelocity(10, false, nullptr, nullptr));
    // The layer has one slot, yet index 9 still yields a full slot of nine groups rather than
    // reading past the end.
    EXPECT_EQ(stack->fLayers[1].SlotAt(9).size(), 9u);
}

namespace
{
    // One row of the error table: the text to build and the exact message it has to cause. The two
    // trailing fields have defaults, so only the format and transposition cases spell them out.
    struct cStackError
    {
        const char* name;
        std::string text;
        std::string message;
        int32_t transposition = 0;
        int32_t format = 1;
    };

    // The bracket stays open because each message continues with its own detail and closes it.
    const std::string kPrefix = "Invalid stack file (TestStack";
    const std::string kGood = sampleName(1, "CL", 0);

    std::string v2Layers(std::initializer_list<std::string> iLayerRows)
    {
        // Promises two layers but leaves the layer rows to the caller. They start at index 6,
        // which the messages count as row 7, so a missing second row is reported at row 8.
        std::string text = lines({"Version 2", "", "", "2\t40", "", ""});
        for (const std::string& row : iLayerRows)
            text += row + "\n";
        return text;
    }

    // The layer row is the last one, at row 9 counted from 1. The text stops there, so the error
    // has to come from that row.
    std::string v6Layer(const std::string& iRow) { return lines({"Version 6", "", "Product 1", "", "Layers", "1\t20", "", "", iRow}); }

    // A complete, valid stack around one keyword row, so a failure can only come from the keyword
    // and the transposition.
    std::string v4Keywords(const std::string& iKeyword)
    {
        return lines({"Version 4", "", "Product 1", "", iKeyword, "Layers", "1\t20", "", "", "1\t20", "", "", "0",
                      " --- Layer 1 ---", slotRow(0, -1, -1, -1, kGood)});
    }

    // Shared by the test that triggers each error and the one that compares the table with the
    // parser's source, so a case added here serves both. Rows and columns in the messages are
    // counted from 1.
    std::vector<cStackError> stackErrors()
    {
        // Used twice in one text for the duplicate layer case. With a count of 2 and this header
        // alone, layer 2 is reported missing; with a count of 129 it is also layer 2, because the
        // lowest missing layer is named first.
        const std::string layer1 = " --- Layer 1 ---";
        // The transposed cases reach the rejected ratio through the keys: 48 semitones are
        // 2^(48/12) = 16, and 96 at half a semitone each give the same. Name lengths follow the
        // place of the code: 17 characters are too few where 18 pass, a dashed name needs 19 to
        // hold a code at 17, and the long form needs 26 for one at 24. A loop target equal to its
        // end is an invalid loop point, but a jump from 0 to 0 is reported as a cycle.
        return {
            {"other format", v1Stack(1, {layer1, slotRow(0, -1, -1, -1, kGood)}), "Invalid stack file", 0, 2},
            {"unknown version", lines({"Version 7"}), kPrefix + ", unknown version 7)"},
            {"pitch too high", v4Keywords("Pitch 16"), kPrefix + ", invalid pitch adjustment 16.000000)"},
            {"pitch zero", v4Keywords("Pitch 0"), kPrefix + ", invalid pitch adjustment 0.000000)"},
            {"transposed too high", v4Keywords("Key2Pitch 1"), kPrefix + ", invalid pitch adjustment 16.000000)", 48},
            {"transposed by half", v4Keywords("Key2Pitch 0.5"), kPrefix + ", invalid pitch adjustment 16.000000)", 96},
            {"no layer count", lines({"Old", "", "", "", ""}),
             kPrefix + ", invalid / missing layer count column) (row 2, column 1)"},
            {"layer count not a number", lines({"Old", "two\t40"}),
             kPrefix + ", invalid / missing layer count column) (row 2, column 1)"},
            {"no dynamic range", lines({"Old", "2"}), kPrefix + ", invalid / missing dynamic range column) (row 2, column 2)"},
            {"no layers", lines({"Old", "0\t40"}), kPrefix + ", no layers defined)"},
            {"no layer number", v2Layers({"\t10"}), kPrefix + ", invalid / missing layer number column) (row 7, column 1)"},
            {"layer rows ascending", v2Layers({"1\t10", "2\t10"}), kPrefix + ", invalid layer 1)"},
            {"no VDR", v2Layers({"2"}), kPrefix + ", invalid / missing VDR column) (row 7, column 2)"},
            {"layer rows end early", v2Layers({"2\t10"}), kPrefix + ", invalid / missing layer number column) (row 8, column 1)"},
            {"envelope without time", v6Layer("1\t20\t1"), kPrefix + ", missing AmpEnv time) (row 9, column 4)"},
            {"envelope without level", v6Layer("1\t20\t1\t0.1"), kPrefix + ", Missing AmpEnv value) (row 9, column 5)"},
            {"envelope level not whole", v6Layer("1\t20\t1\t0.1\t1.5\t0.5"),
             kPrefix + ", Missing AmpEnv value) (row 9, column 5)"},
            {"envelope without curve", v6Layer("1\t20\t2\t0.1\t100\t0.5\t0.2\t200"),
             kPrefix + ", missing AmpEnv curve) (row 9, column 9)"},
            {"layer 0", v1Stack(2, {" --- Layer 0 ---"}), kPrefix + ", invalid layer 0)"},
            {"layer above the count", v1Stack(2, {" --- Layer 3 ---"}), kPrefix + ", invalid layer 3)"},
            {"layer above 128", v1Stack(200, {" --- Layer 129 ---"}), kPrefix + ", invalid layer 129)"},
            {"layer twice", v1Stack(2, {layer1, slotRow(0, -1, -1, -1, kGood), layer1}), kPrefix + ", duplicate layer 1)"},
            {"slot without number", v1Stack(1, {layer1, "\t1"}), kPrefix + ", invalid / missing slot column) (row 7, column 1)"},
            {"slot number above 2000", v1Stack(1, {layer1, slotRow(2001, -1, -1, -1, kGood)}), kPrefix + ", invalid slot 2001)"},
            {"negative slot number", v1Stack(1, {layer1, slotRow(-1, -1, -1, -1, kGood)}), kPrefix + ", invalid slot -1)"},
            {"slot twice", v1Stack(2, {layer1, slotRow(3, -1, -1, -1, kGood), " --- Layer 2 ---", slotRow(3, -1, -1, -1, kGood)}),
             kPrefix + ", duplicate slot 3)"},
            {"jump without target", v1Stack(1, {layer1, slotRow(1, 1000, -1, 0, kGood)}),
             kPrefix + ", slot 1 has invalid jump definition)"},
            {"jump without position", v1Stack(1, {layer1, "1\t1000\t1\tx\t" + kGood}),
             kPrefix + ", slot 1 has invalid jump definition)"},
            {"loop point at the loop end", v1Stack(1, {layer1, slotRow(1, 1000, 1, 1000, kGood)}),
             kPrefix + ", slot 1, invalid loop point)"},
            {"no sample name", v1Stack(1, {layer1, slotRow(1, -1, -1, -1, "")}),
             kPrefix + ", invalid / missing sample file name) (row 7, column 5)"},
            {"name of 17 characters", v1Stack(1, {layer1, slotRow(1, -1, -1, -1, "KickHitV1L1CL_S01.wav")}),
             kPrefix + ", sample name too short: KickHitV1L1CL_S01)"},
            {"dashed name of 18 characters", v1Stack(1, {layer1, slotRow(1, -1, -1, -1, "Ab--cdefghijklmnCL")}),
             kPrefix + ", sample name too short: Ab--cdefghijklmnCL)"},
            {"name ending inside its code", v1Stack(1, {layer1, slotRow(1, -1, -1, -1, "TomHitVelocity01Layer01xR")}),
             kPrefix + ", sample name too short: TomHitVelocity01Layer01xR)"},
            {"layer never started", v1Stack(2, {layer1, slotRow(0, -1, -1, -1, kGood)}), kPrefix + ", missing layer 2)"},
            {"more layers than can be started", v1Stack(129, {layer1, slotRow(0, -1, -1, -1, kGood)}),
             kPrefix + ", missing layer 2)"},
            {"jumps in a circle", v1Stack(1, {layer1, slotRow(1, 10, 2, 0, kGood), slotRow(2, 10, 1, 0, kGood)}),
             "Invalid stack file format (TestStack, contains cyclic jump references)"},
            {"jump to itself at 0", v1Stack(1, {layer1, slotRow(1, 0, 1, 0, kGood)}),
             "Invalid stack file format (TestStack, contains cyclic jump references)"},
            {"jump to a slot not defined", v1Stack(1, {layer1, slotRow(1, 10, 7, 0, kGood)}),
             "Invalid stack file format (TestStack, missing slot 7)"},
        };
    }
}

TEST_F(MultiSampleStack, FormatErrorsCarryTheirExactMessages)
{
    // The cases that should fail on a later check need a sample that can be found.
    fManager->add(kGood);
    scAEStack::setMissingSampleReports(false);
    for (const cStackError& error : stackErrors())
        EXPECT_EQ(errorOf(error.text, error.transposition, error.format), error.message) << error.name;
    // A valid base of the keyword cases.
    EXPECT_EQ(errorOf(v4Keywords("Pitch 15.9")), "(no error)");
}

TEST_F(MultiSampleStack, ErrorTableCoversEveryParserMessage)
{
    // Reads the parser's source through a path that the build has to define, so the check follows
    // the code and not a copied list of messages.
    std::ifstream source(std::string(DRUMS_SOURCE_DIR) + "/MultiSampleStackParser.cpp");
    ASSERT_TRUE(source.good());
    std::stringstream content;
    content << source.rdbuf();
    const std::vector<std::string> messages = messageLiterals(content.str(), {", ", "Invalid stack"});
    // Without a lower bound, a search that found nothing would leave the loop below empty and the
    // test would pass without checking anything.
    EXPECT_GE(messages.size(), 20u);
    const std::vector<cStackError> cases = stackErrors();
    for (const std::string& message : messages)
    {
        bool covered = false;
        // A substring match is enough because a literal is often only a piece of the final
        // message, with numbers and names joined to it. A new message in the parser therefore
        // needs a case in stackErrors() before this test passes.
        for (const cStackError& error : cases)
            covered = covered || error.message.find(message) != std::string::npos;
        EXPECT_TRUE(covered) << "no error case for: " << message;
    }
}
