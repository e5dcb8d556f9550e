// Kit-piece slot parameters: the published parameters with their sets and meta texts, the values
// converted for the voices, the channel mixer's routing, and the stacks' use counts and requests
// as kit pieces and routings change, also when two threads change them at once.

#include "SlotTestSupport.h"

#include "platform/audio/BlockInterfaces.h"
#include "platform/audio/PWSampler/KitPieceSlotParams.h"
#include "platform/audio/drums/KitDescription.h"
#include "platform/common/Exceptions.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

using namespace QVR::Test;
using Block::cAEKPSlotParams;

namespace
{
    // One number per microphone group, either a stack's use count or a used flag. With one routed
    // slot a count of 1 means the same as a set flag, so a stack's uses() can be compared directly
    // with the groups the routing needs.
    typedef std::array<int32_t, kMultiSampleGroups> tGroups;
    const tGroups kAllGroups{1, 1, 1, 1, 1, 1, 1, 1, 1};
    const tGroups kNoGroups{};

    // The tests write values to the Model under "D_Kick_" names and then read the converted fields
    // of the slot parameters. Most writes take effect before setFloat or setString returns, so no
    // waiting is needed. A changed kit piece is the exception, because its stacks move at the next
    // UpdateStacksPointer.
    class SlotParams : public ::testing::Test
    {
    protected:
        // Some tests call this again midway to get an empty Model and a fresh slot. fServices and
        // fOwner are not replaced, so whatever the owner has recorded, and its update rate, carry
        // over from one call to the next.
        void SetUp() override
        {
            fArgs.fModel = Model::makeStore(4000);
            fArgs.fObserverHandle = fArgs.fModel->createObserverHandle(nullptr, true, -1);
            fArgs.fParamPrefix = "D_";
            fArgs.fServices = fServices;
            fSlot = Block::makeKitPieceSlot(0, 0, "Kick");
            // The offset of 100 keeps channel numbers apart from column numbers. An output of 101
            // can then only be the channel that started at column 1, wherever the mixer has sent
            // it.
            for (int column = 0; column < Block::kKitMixerColumns; ++column)
                fSlot->fChannelMap[size_t(column)] = 100 + column;
            fSlot->fStrokeTypeIds = {1, 2};
            fSlot->fStrokeTypeCount = 2;
        }

        // Values to be found at construction, and changes to fArgs or fSlot, must be in place
        // before this call. The order of iPairs decides the order of the pair parameters, which
        // follow those of the slot.
        std::unique_ptr<cAEKPSlotParams> make(const std::vector<std::string>& iPairs = {"OH", "Room"})
        {
            return std::make_unique<cAEKPSlotParams>(*fSlot, fArgs, &fOwner, iPairs);
        }

        int id(const std::string& iName) { return fArgs.fModel->find(("D_Kick_" + iName).c_str()); }
        // The parameter must already exist, as there is no check for an id of -1. Before make()
        // use preset() instead.
        void set(const std::string& iName, float iValue) { fArgs.fModel->setFloat(id(iName), iValue); }
        void setText(const std::string& iName, const std::string& iText)
        {
            int param = id(iName);
            // Before construction the mixer text is not in the Model yet, so it is created here
            // and the slot parameters find it later. After construction the existing string is
            // written and its observers run.
            if (param < 0)
                param = Model::findOrCreateString(fArgs.fModel, "D_Kick_" + iName, "", false);
            fArgs.fModel->setString(param, iText.c_str(), -1);
        }
        // Before construction: a value the Model already holds, as a restored state does.
        void preset(const std::string& iName, float iValue)
        {
            Model::findOrCreateFloat(fArgs.fModel, "D_Kick_" + iName, iValue, false);
        }

        std::vector<int32_t> outChannels(const cAEKPSlotParams& iParams)
        {
            return std::vector<int32_t>(std::begin(iParams.fOutChannel), std::end(iParams.fOutChannel));
        }
        // Collects the groups that the current routing needs, in the form in which the stacks
        // report their uses.
        tGroups usedGroups(const cAEKPSlotParams& iParams)
        {
            tGroups groups{};
            for (int group = 0; group < kMultiSampleGroups; ++group)
                groups[size_t(group)] = iParams.isGroupUsed(group) ? 1 : 0;
            return groups;
        }

        std::shared_ptr<cStackServices> fServices = std::make_shared<cStackServices>();
        cRecordingOwner fOwner;
        Block::cBlockConstructArgs fArgs;
        std::shared_ptr<Block::cAEKPSlot> fSlot;
    };

    // Each pair is a mixer column and the channel feeding it. Columns that are not named hold -1,
    // meaning that nothing feeds them, so a stray route left in another column makes the
    // comparison fail.
    std::vector<int32_t> unfedExcept(std::initializer_list<std::pair<int, int32_t>> iFed)
    {
        std::vector<int32_t> channels(Block::kKitMixerColumns, -1);
        for (const auto& fed : iFed)
            channels[size_t(fed.first)] = fed.second;
        return channels;
    }
}

TEST_F(SlotParams, PublishesEveryParameterWithItsDefaultSetAndMeta)
{
    // Both flags must be set before make(), since the sets are filled while the parameters are
    // being created.
    fArgs.fDeclareInSet = true;
    fArgs.fDeclareInState = true;
    const auto params = make();
    // The slot has 127 parameters of its own, and each of the two pairs adds Level, Pan, Width and
    // Invert.
    ASSERT_EQ(params->getParamCount(), 127 + 8);

    const Model::tStore& model = fArgs.fModel;
    std::vector<int32_t> slotSet, ohSet, state;
    Model::readIntArray(model, model->find("Set_D_Kick"), slotSet);
    Model::readIntArray(model, model->find("Set_D_Kick_OH"), ohSet);
    Model::readIntArray(model, model->find("Set_State"), state);
    // The slot's set leaves out the pair parameters, which have a set for each pair. The state set
    // holds both kinds, 127 + 8 = 135.
    EXPECT_EQ(slotSet.size(), 127u);
    EXPECT_EQ(ohSet, (std::vector<int32_t>{id("OH_Level"), id("OH_Pan"), id("OH_Width"), id("OH_Invert")}));
    EXPECT_EQ(state.size(), 135u);

    struct cCase
    {
        const char* fName;
        float fDefault;
    };
    for (const cCase& row : {cCase{"KPSelection", 0.0f}, cCase{"Level", 0.7579823f}, cCase{"PitchEnv_Enable", 1.0f},
                             cCase{"PitchEnv_Curve", 0.0311228f}, cCase{"FilterEnv_Decay", 0.5f},
                             cCase{"DisableReleaseFromKey", 128.0f}, cCase{"NoteRangeHigh", 127.0f},
                             cCase{"EQ_Band1_Freq", 0.0f}, cCase{"EQ_Band7_Gain", 0.5f}, cCase{"EQ_Band12_Q", 0.7f},
                             cCase{"EQ_Env_Curve", 0.5f}, cCase{"EQ_Env_ReleaseLevel", 0.6666667f},
                             cCase{"Room_Width", 1.0f}, cCase{"Room_Invert", 0.0f}})
    {
        SCOPED_TRACE(row.fName);
        ASSERT_GE(id(row.fName), 0);
        EXPECT_EQ(model->getKind(id(row.fName)), Model::kKindFloat);
        EXPECT_FLOAT_EQ(model->getFloat(id(row.fName)), row.fDefault);
        EXPECT_GE(model->find(("D_Kick_" + std::string(row.fName) + ".meta").c_str()), 0);
    }
    EXPECT_EQ(model->getKind(id("ChannelMixer")), Model::kKindString);
    EXPECT_GE(model->find("D_Kick_ChannelMixer.meta"), 0);
    // Indices run through the slot's parameters first, 0 to 126, then through four for each pair.
    // Index 127 + 4 + 1 = 132 is therefore the second parameter of the second pair. Inserting a
    // parameter shifts the indices after it.
    EXPECT_EQ(params->getParamId(76), id("ChannelMixer"));
    EXPECT_EQ(params->getParamId(127 + 4 + 1), id("Room_Pan"));
}

TEST_F(SlotParams, ConvertsValuesForTheVoices)
{
    struct cCase
    {
        const char* fName;
        float fValue;
        // Integer fields are cast to float in the rows, so that one function type reads fields of
        // either kind.
        std::function<float(const cAEKPSlotParams&)> fField;
        double fExpected;
    };
    const double twoPi = 6.283185307179586;
    // Envelope rates are 1 / (seconds * updates per second). At 44100 Hz the amp envelope is
    // updated 22050 times a second, the filter envelope 11025 times, and the pitch and EQ
    // envelopes 5512.5 times. PitchEnv_Hold at 1.0 lasts 0.5 s, or 2756.25 updates; at 0 the rate
    // is 100 instead of a division by zero. RateShift rounds to whole semitones: (0.54 - 0.5) * 24
    // = 0.96 gives 1. TrigStyle and NoteTranspose drop the fraction towards zero, so -2.7 gives
    // -2. EQ frequencies follow 20 * 1000^value, so 0.5 gives about 632 Hz.
    const std::vector<cCase> cases = {
        {"Level", 0.7579823f, [](auto& p) { return p.fLevelGain; }, 1.0},
        {"Level", 0.005f, [](auto& p) { return p.fLevelGain; }, 0.0},
        {"Level", 0.5f, [](auto& p) { return p.fLevelGain; }, std::pow(10.0, -11.0 / 20.0)},
        {"ReleaseKPGain", 0.5f, [](auto& p) { return p.fReleaseKPGain; }, 1.0},
        {"NoisesKPGain", 0.004f, [](auto& p) { return p.fNoisesKPGain; }, 0.0},
        {"PedalDownKPGain", 1.0f, [](auto& p) { return p.fPedalDownKPGain; }, std::pow(10.0, 10.0 / 20.0)},
        {"RateShift", 0.5f, [](auto& p) { return float(p.fRateShift); }, 0.0},
        {"RateShift", 1.0f, [](auto& p) { return float(p.fRateShift); }, 12.0},
        {"RateShift", 1.0f, [](auto& p) { return p.fRateShiftRatio; }, 2.0},
        {"RateShift", 0.0f, [](auto& p) { return float(p.fRateShift); }, -12.0},
        {"RateShift", 0.0f, [](auto& p) { return p.fRateShiftRatio; }, 0.5},
        {"RateShift", 0.54f, [](auto& p) { return float(p.fRateShift); }, 1.0},
        {"PitchEnv_Hold", 1.0f, [](auto& p) { return p.fPitchEnvDef.fRates[0]; }, 1.0 / (0.5 * 5512.5)},
        {"PitchEnv_Release", 1.0f, [](auto& p) { return p.fPitchEnvDef.fRates[1]; }, 1.0 / (10.0 * 5512.5)},
        {"PitchEnv_Hold", 0.0f, [](auto& p) { return p.fPitchEnvDef.fRates[0]; }, 100.0},
        {"AmpEnv_Attack", 1.0f, [](auto& p) { return p.fAmpEnvDef.fRates[0]; }, 1.0 / (7.0 * 22050.0)},
        {"AmpEnv_Release", 0.0f, [](auto& p) { return p.fAmpEnvDef.fRates[3]; }, 1.0 / (0.005 * 22050.0)},
        {"FilterEnv_Decay", 1.0f, [](auto& p) { return p.fFilterEnvDef.fRates[1]; }, 1.0 / (7.0 * 11025.0)},
        {"EQ_Env_ReleaseTime", 1.0f, [](auto& p) { return p.fEQEnvDef.fRates[0]; }, 1.0 / (5.0 * 5512.5)},
        {"PitchEnv_OffsetLevel", 1.0f, [](auto& p) { return p.fPitchEnvDef.fLevels[1]; }, 2.0},
        {"PitchEnv_Curve", 0.0f, [](auto& p) { return p.fPitchEnvDef.fCurves[1]; }, 0.00001},
        {"AmpEnv_DecayCurve", 1.0f, [](auto& p) { return p.fAmpEnvDef.fCurves[1]; }, 0.99999},
        {"AmpEnv_SustainLevel", 0.5f, [](auto& p) { return p.fAmpEnvDef.fLevels[3]; }, std::pow(10.0, -13.5 / 20.0)},
        {"AmpEnv_AttackLevel", 0.01f, [](auto& p) { return p.fAmpEnvDef.fLevels[1]; }, 0.0},
        {"AmpEnv_ReleaseLevel", 0.25f, [](auto& p) { return p.fAmpEnvDef.fLevels[4]; }, 0.25},
        {"AmpEnv_ReleaseLevel", 0.25f, [](auto& p) { return float(p.fAmpEnvDirty); }, -1.0},
        {"FilterEnv_StartLevel", 0.3f, [](auto& p) { return p.fFilterEnvDef.fLevels[0]; }, 0.3},
        {"FilterEnv_ReleaseLevel", 0.3f, [](auto& p) { return p.fFilterEnvDef.fLevels[4]; }, 0.3},
        {"NoteOffMode", 1.0f, [](auto& p) { return float(p.fAmpEnvDef.fLoopStart); }, 3.0},
        {"NoteOffMode", 0.4f, [](auto& p) { return float(p.fFilterEnvDef.fLoopEnd); }, 4.0},
        {"MuteTime", 0.0f, [](auto& p) { return p.fMuteRate; }, 2.0 / (0.000001 * 44100.0)},
        {"HalfMuteTime", 0.5f, [](auto& p) { return p.fHalfMuteRate; }, 2.0 / (0.5 * 44100.0)},
        {"EQ_Band3_Freq", 0.5f, [](auto& p) { return p.fEQFreq[2]; }, 20.0 * std::sqrt(1000.0)},
        {"EQ_Band3_Freq", -0.1f, [](auto& p) { return p.fEQFreq[2]; }, 0.0},
        {"EQ_Band12_Gain", 0.25f, [](auto& p) { return p.fEQGain[11]; }, 0.25},
        {"EQ_Band5_Q", 0.9f, [](auto& p) { return p.fEQQ[4]; }, 0.9},
        {"EQ_Env_Enable", 0.5f, [](auto& p) { return p.fEQEnvEnable; }, 1.0},
        {"EQ_Env_InitialLevel", 0.0f, [](auto& p) { return p.fEQEnvDef.fLevels[0]; }, -1.0},
        {"EQ_Env_ReleaseLevel", 1.0f, [](auto& p) { return p.fEQEnvReleaseLevel; }, 0.5},
        {"TrigStyle", 1.9f, [](auto& p) { return float(p.fTrigStyle); }, 1.0},
        {"NoteTranspose", -2.7f, [](auto& p) { return float(p.fNoteTranspose); }, -2.0},
        {"UseAlts", 0.5f, [](auto& p) { return float(p.fUseAlts); }, 0.0},
        {"Mute", 0.5f, [](auto& p) { return float(p.fMute); }, 1.0},
        {"Pitch_Semitones", 12.0f, [](auto& p) { return p.fPitchRatioClose; }, 2.0},
        {"Pitch_Course", 1.0f, [](auto& p) { return p.fPitchRatioClose; }, 1.0},
        {"FilterHiLo_HiFreq", 0.0f, [](auto& p) { return p.fFilterHiFreq; }, 20.0},
        {"FilterHiLo_LoFreq", 1.0f, [](auto& p) { return p.fUpperCornerCoef; }, 1.0},
        {"Room_Level", 1.0f, [](auto& p) { return p.fPairMixers[4].fGain; }, std::pow(10.0, 10.0 / 20.0)},
        {"OH_Invert", 1.0f, [](auto& p) { return p.fPairMixers[0].fRightFromRight; }, -1.0},
        {"OH_Width", 0.5f, [](auto& p) { return p.fPairMixers[0].fLeftFromLeft; }, 0.75},
        {"OH_Width", 0.5f, [](auto& p) { return p.fPairMixers[0].fRightFromRight; }, 0.75},
        {"OH_Pan", 1.0f, [](auto& p) { return p.fPairMixers[0].fRightFromLeft; }, 1.0},
        {"OH_Pan", 1.0f, [](auto& p) { return p.fPairMixers[0].fLeftFromLeft; }, 0.0},
    };
    for (const cCase& row : cases)
    {
        SCOPED_TRACE(std::string(row.fName) + " = " + std::to_string(row.fValue));
        // Every row starts from the defaults, so a value set by one row cannot affect the next.
        // The parameters of the previous row are already destroyed when the Model and the slot are
        // replaced.
        SetUp();
        const auto params = make();
        set(row.fName, row.fValue);
        // The tolerance is absolute for expected values up to 1 and relative above that: at 632 Hz
        // it is about 0.006, which leaves room for float rounding.
        EXPECT_NEAR(row.fField(*params), row.fExpected, 1e-5 * std::max(1.0, std::fabs(row.fExpected)));
    }

    // Switches that only count together, and the sample rate.
    SetUp();
    // The rate is put in the Model before construction, and its id is kept for the change to 96000
    // below.
    const int rate = Model::findOrCreateFloat(fArgs.fModel, "SampleRate", 44100.0f, false);
    auto params = make();
    set("Pitch_Course", 1.0f);
    set("Pitch_OHRoomOffset", 0.25f);
    set("Pitch_Enable", 1.0f);
    // Pitch_Enable alone leaves the ratio at 1. EnvFiltersEnable must be on as well before
    // Pitch_Course at 1.0 raises the pitch by an octave, to a ratio of 2.
    EXPECT_FLOAT_EQ(params->fPitchRatioClose, 1.0f);
    set("EnvFiltersEnable", 1.0f);
    EXPECT_FLOAT_EQ(params->fPitchRatioClose, 2.0f);
    // The offset of 0.25 puts the ambient microphones six semitones below the close ones: 12 - 6 =
    // 6 semitones up, a ratio of 2^(6/12).
    EXPECT_NEAR(params->fPitchRatioAmbient, std::pow(2.0, 0.5), 1e-6);
    set("FilterHiLo_Enable", 1.0f);
    set("FilterHiLo_LoFreq", 0.5f);
    set("FilterHiLo_HiFreq", 0.0f);
    const double lo = 20.0 * std::sqrt(1000.0);
    EXPECT_NEAR(params->fLowerCornerCoef, 1.0 - std::exp(-twoPi * lo / 44100.0), 1e-6);
    // The high corner is set to 20 Hz, below the low corner of about 632 Hz. The upper coefficient
    // is held at the lower one, so the two corners never cross.
    EXPECT_NEAR(params->fUpperCornerCoef, params->fLowerCornerCoef, 1e-7);
    // A change of the rate must reach every value derived from it, including those whose own
    // parameters were not touched. The default mute time of 0.06 s, for instance, now spans 5760
    // frames.
    fArgs.fModel->setFloat(rate, 96000.0f);
    EXPECT_NEAR(params->fSmoothCoef40Hz, 1.0 - std::exp(-twoPi * 40.0 / 96000.0), 1e-7);
    EXPECT_NEAR(params->fLowerCornerCoef, 1.0 - std::exp(-twoPi * lo / 96000.0), 1e-6);
    EXPECT_NEAR(params->fMuteRate, 2.0 / (0.06 * 96000.0), 1e-6);
    EXPECT_NEAR(params->fAmpEnvDef.fRates[3], 1.0 / (15.0 * 48000.0), 1e-10);
    // The filter envelope is now updated every 8 frames, 96000 / 8 = 12000 times a second. The
    // owner's field is no Model value, so changing it recomputes nothing by itself. The rate
    // follows when the release is written, and going through 0.99 makes the write of 1.0 a real
    // change.
    fOwner.fFilterEnvUpdateRate = 8;
    set("FilterEnv_Release", 0.99f);
    set("FilterEnv_Release", 1.0f);
    EXPECT_NEAR(params->fFilterEnvDef.fRates[3], 1.0 / (15.0 * 12000.0), 1e-10);

    set("Solo", 1.0f);
    EXPECT_EQ(params->fSolo, 1);
    // The owner outlives the repeated SetUp() calls and may have counted updates from earlier
    // rows, hence a lower bound and not an exact count.
    EXPECT_GE(fOwner.fActivityUpdates, 1);
}

TEST_F(SlotParams, StoredValuesApplyAtConstruction)
{
    preset("Level", 0.5f);
    preset("EQ_Band2_Gain", 0.9f);
    preset("EQ_Band2_Freq", 1.0f);
    setText("ChannelMixer", "1 0 ");
    const auto params = make();
    // A level of 0.5 stands for -11 dB, a gain of about 0.28. Nothing is written after make(), so
    // these values can only come from the construction itself.
    EXPECT_NEAR(params->fLevelGain, std::pow(10.0, -11.0 / 20.0), 1e-6);
    EXPECT_FLOAT_EQ(params->fEQGain[1], 0.9f);
    EXPECT_NEAR(params->fEQFreq[1], 20000.0, 0.01);
    EXPECT_EQ(outChannels(*params), unfedExcept({{0, 101}, {1, 100}}));
    // Column 0 is a group of its own, and the columns after it share groups in pairs: 1 and 2 are
    // group 1, and 15 and 16 are group 8. Feeding columns 0 and 1 thus uses groups 0 and 1.
    EXPECT_EQ(usedGroups(*params), (tGroups{1, 1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SlotParams, ChannelMixerRoutesColumns)
{
    // Entry n of the text names the column that receives channel 100 + n, and -1 leaves that
    // channel unrouted. A space ends an entry, so in "1 0" the last number is not taken. An entry
    // without a number counts as 0: "3  " sends channel 100 to column 3 and channel 101 to column
    // 0.
    struct cCase
    {
        const char* fText;
        std::vector<int32_t> fOut;
        tGroups fGroups;
        // When several channels share a column, the last one is its output and the earlier ones
        // are listed as extras. "0 0 0 " gives output 102 with extras 100 and 101.
        std::vector<int32_t> fExtraOfColumn0;
    };
    // An empty text is no empty routing: every column keeps its own channel.
    std::vector<int32_t> identity;
    for (int column = 0; column < Block::kKitMixerColumns; ++column)
        identity.push_back(100 + column);
    const std::vector<cCase> cases = {
        {"", identity, kAllGroups, {}},
        {"1 0 ", unfedExcept({{0, 101}, {1, 100}}), {1, 1, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"1 0", unfedExcept({{1, 100}}), {0, 1, 0, 0, 0, 0, 0, 0, 0}, {}},
        {"0 0 0 ", unfedExcept({{0, 102}}), {1, 0, 0, 0, 0, 0, 0, 0, 0}, {100, 101}},
        {"-1 16 x ", unfedExcept({{16, 101}, {0, 102}}), {1, 0, 0, 0, 0, 0, 0, 0, 1}, {}},
        {"3  ", unfedExcept({{3, 100}, {0, 101}}), {1, 0, 1, 0, 0, 0, 0, 0, 0}, {}},
    };
    // All rows use the same object, so each text must replace the routing completely, extras
    // included.
    const auto params = make();
    for (const cCase& row : cases)
    {
        SCOPED_TRACE(std::string("\"") + row.fText + "\"");
        setText("ChannelMixer", row.fText);
        EXPECT_EQ(outChannels(*params), row.fOut);
        EXPECT_EQ(usedGroups(*params), row.fGroups);
        std::vector<int32_t> extra;
        // The list of extra channels ends at the first -1, and an empty list starts with it.
        for (int place = 0; params->fExtraChannels[0][place] != -1; ++place)
            extra.push_back(params->fExtraChannels[0][place]);
        EXPECT_EQ(extra, row.fExtraOfColumn0);
    }

    // An entry beyond the 17 columns: thrown by the update itself, caught where the Model delivers it.
    const int mixer = id("ChannelMixer");
    for (const char* bad : {"17 ", "0 -2 "})
    {
        SCOPED_TRACE(bad);
        // A valid routing is restored first. Without it the second bad text would start from
        // columns that the first one had already cleared, and the check below would prove nothing.
        setText("ChannelMixer", "1 0 ");
        fArgs.fModel->setString(mixer, bad, -1);
        // One bad entry drops the whole routing: in "0 -2 " the first entry is valid, yet column 0
        // ends up unfed too.
        EXPECT_EQ(outChannels(*params), unfedExcept({}));
        try
        {
            params->UpdateChannelMixer(mixer);
            ADD_FAILURE() << "no error";
        }
        catch (const xQZFormatException& error)
        {
            EXPECT_STREQ(error.what(), "Invalid Channel-Mixer");
        }
    }
}

TEST_F(SlotParams, UseCountBalance)
{
    auto kick5Hit = fServices->add(5, 1);
    auto kick5Rim = fServices->add(5, 2);
    auto kick7Hit = fServices->add(7, 1);
    auto release9 = fServices->add(9, 2);
    // Stroke type 3 is not among the slot's types 1 and 2, so this stack must stay unused although
    // its kit piece is selected.
    auto unrelated = fServices->add(5, 3);
    preset("KPSelection", 5.0f);
    preset("ReleaseKPSelection", 9.0f);
    setText("ChannelMixer", "1 2 ");
    // The text "1 2 " feeds columns 1 and 2, which belong to the same group. That group is counted
    // once, not once for each column.
    const tGroups pairOne{0, 1, 0, 0, 0, 0, 0, 0, 0};
    {
        auto params = make();
        // The stored kit pieces load with the stored routing's groups.
        EXPECT_EQ(kick5Hit->uses(), pairOne);
        EXPECT_EQ(kick5Rim->uses(), pairOne);
        EXPECT_EQ(release9->uses(), pairOne);
        EXPECT_EQ(unrelated->uses(), kNoGroups);
        // Each of the two requests for a stack carries the groups in use, so microphones without a
        // route are not asked for.
        EXPECT_EQ(kick5Hit->fRequests,
                  (std::vector<cStackRequest>{{3, 0, 32768, pairOne}, {4, 32768, -1, pairOne}}));

        // A new selection waits for the next stack update, which moves the uses.
        set("KPSelection", 7.0f);
        // The selection and the loaded kit piece are kept apart. Until the update runs, the old
        // stacks keep their uses and the new ones have none.
        EXPECT_EQ(params->askedKitPiece(0), 7);
        EXPECT_EQ(params->loadedKitPiece(0), 5);
        EXPECT_EQ(kick7Hit->uses(), kNoGroups);
        // Loads started during construction are dropped from the record. What remains after the
        // loop shows that updating all roles starts a load just for the one whose selection
        // changed.
        fOwner.fLoadStarts.clear();
        for (int role = 0; role < cAEKPSlotParams::kRoles; ++role)
            params->UpdateStacksPointer(role, nullptr);
        EXPECT_EQ(fOwner.fLoadStarts, std::vector<int32_t>{7});
        EXPECT_EQ(kick5Hit->uses(), kNoGroups);
        EXPECT_EQ(kick5Rim->uses(), kNoGroups);
        EXPECT_EQ(kick7Hit->uses(), pairOne);

        // A wider routing moves the uses to the new groups.
        setText("ChannelMixer", "");
        // A routing change needs no call of UpdateStacksPointer. It adjusts the uses of the stacks
        // already held, in every role, and asks them for the newly needed groups.
        EXPECT_EQ(kick7Hit->uses(), kAllGroups);
        EXPECT_EQ(release9->uses(), kAllGroups);
        EXPECT_EQ(kick7Hit->fRequests.back(), (cStackRequest{4, 32768, -1, kAllGroups}));
        setText("ChannelMixer", "0 ");
        EXPECT_EQ(kick7Hit->uses(), (tGroups{1, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    // The destructor has run by now and must have given back every use, whatever routing and kit
    // piece were current last. A count left over would keep a stack marked as used with no slot
    // playing it.
    for (const auto& stack : {kick5Hit, kick5Rim, kick7Hit, release9, unrelated})
        EXPECT_EQ(stack->uses(), kNoGroups);
}

TEST_F(SlotParams, StackChangesFromTwoThreadsStayBalanced)
{
    auto first = fServices->add(1, 1);
    auto second = fServices->add(2, 1);
    {
        // The inner scope destroys the parameters before the final counts are read. The mixer
        // thread is joined inside it, so it cannot touch a destroyed object.
        auto params = make();
        // The mixer's updates arrive on another thread, as from the render thread's delivery.
        const int narrow = Model::findOrCreateString(fArgs.fModel, "Narrow", "1 2 ", false);
        const int wide = Model::findOrCreateString(fArgs.fModel, "Wide", "", false);
        std::atomic<bool> go{false};
        std::thread mixer([&] {
            // The thread waits for the flag so that both loops run at the same time and not one
            // after the other.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < 3000; ++i)
                params->UpdateChannelMixer(i % 2 ? narrow : wide);
        });
        go = true;
        for (int i = 0; i < 3000; ++i)
        {
            set("KPSelection", float(1 + i % 2));
            params->UpdateStacksPointer(0, nullptr);
        }
        mixer.join();
        // With the other thread finished, this brings the stacks to the last selection, 1 + 2999 %
        // 2 = 2. The uses must then match the final routing exactly: an update lost or applied
        // twice would show as a wrong count.
        params->UpdateStacksPointer(0, nullptr);
        const tGroups used = usedGroups(*params);
        EXPECT_EQ(params->loadedKitPiece(0), 2);
        EXPECT_EQ(second->uses(), used);
        EXPECT_EQ(first->uses(), kNoGroups);
    }
    EXPECT_EQ(first->uses(), kNoGroups);
    EXPECT_EQ(second->uses(), kNoGroups);
}

TEST_F(SlotParams, LoadingStatsCountReadyStacksWithinTheBudget)
{
    auto a = fServices->add(4, 1);
    auto b = fServices->add(4, 2);
    auto c = fServices->add(6, 1);
    fServices->add(8, 1);  // of a role left at 0
    preset("KPSelection", 4.0f);
    preset("NoisesKPSelection", 6.0f);
    const auto params = make();
    // Of the three stacks that count, two for kit piece 4 and one for kit piece 6, this one is not
    // loaded yet.
    b->fReady = false;

    params->resetLoadingStats();
    int32_t done = -1, total = -1;
    // The budget of 2 limits how many stacks are asked for their state in one call. Here a is done
    // and b is not, so c is left for the next call, while the total already includes it.
    params->countLoadedStacks(done, total, 2);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(c->fLoadStateCalls, 0);
    // Since a is remembered as done, the budget now goes to b and c, and c raises the count to 2.
    params->countLoadedStacks(done, total, 2);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(a->fLoadStateCalls, 1);  // done stacks are not asked again
    b->fReady = true;
    params->countLoadedStacks(done, total, 2);
    EXPECT_EQ(done, 3);
    params->countLoadedStacks(done, total, 2);
    // The first three calls each asked b once. The fourth found everything done and asked nothing.
    EXPECT_EQ(b->fLoadStateCalls, 3);

    // The reset forgets which stacks were done. With a budget of 0 none can be asked again, so the
    // count is 0, while the total needs no budget and is still 3.
    params->resetLoadingStats();
    params->countLoadedStacks(done, total, 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(total, 3);
}
