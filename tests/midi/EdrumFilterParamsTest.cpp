/*
 * Checks the parameter side of the drum mapping filter: names by index, kit-map loading, the
 * effect of setting a parameter, and the store objects the constructor creates. A CSV text is
 * parsed into a table and loaded as stroke types, which add parameters behind the 246 fixed ones.
 * Each case builds a fresh store and filter, so settings do not leak from one case to the next.
 */
#include "platform/audio/EdrumMappingFilter.h"
#include "platform/common/Model.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    // The parser is called repeatedly, each call continuing where the last one stopped. Its return
    // value is the progress made, so the loop relies on it being positive while text remains.
    // Empty text gives an empty table.
    cCsvTable parseKitMap(const std::string& iText)
    {
        cCsvTable table;
        int offset = 0;
        while (offset < static_cast<int>(iText.size()))
            offset += table.parse(iText.data() + offset, static_cast<int>(iText.size()) - offset, ',', '"', '\r', '\n');
        return table;
    }

    struct cFilterRig
    {
        // The store must stay declared before the owner: members are initialized in declaration
        // order, and the owner's initializer uses the store.
        Model::tStore store = Model::makeStore(2000);
        pQZMidiFilterEdrummingandCustomMapping owner{store, "D_"};
        float get(const char* iName) { return store->getFloat(store->find(iName)); }
    };
}

TEST(EdrumFilterParams, ParameterNamesFollowTheirFormats)
{
    cFilterRig rig;
    ASSERT_TRUE(rig.owner->loadKitMap(parseKitMap("MasterMapNoteNr,KitPieceSlot\nunused\n36,KPS_Kick\n")));
    const struct
    {
        // Indices 0 to 127 are the key map, followed by four curve values for each of 18 kit
        // pieces, so 199 = 128 + 17 * 4 + 3 is the last value of KPS18. Modifier names run to 373
        // = 246 + 127 whatever the kit map holds, while getNumParams counts the loaded rows: 246 +
        // 1 = 247.
        int32_t fIndex;
        const char* fName;
    } cases[] = {
        {0, "MAP_KeyMap_000"},
        {127, "MAP_KeyMap_127"},
        {128, "MAP_KPS01_TransformX1"},
        {131, "MAP_KPS01_TransformY2"},
        {199, "MAP_KPS18_TransformY2"},
        {200, "MAP_CCHihat_ReverseInput"},
        {202, "MAP_CCHihat_PedalControllerNumber2"},
        {205, "MAP_CCHihat_TransformX1"},
        {214, "MAP_CCHihat_TransformY5"},
        {222, "MAP_PosRide1_ReverseInput"},
        {231, "MAP_PosRide2_VelComp"},
        {238, "MAP_ChokeStyle_Ride1"},
        {245, "MAP_Internal_BPM"},
        {246, "MAP_ST000_Vel_Modifier"},
        {373, "MAP_ST127_Vel_Modifier"},
        {374, ""},
        {-1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fName, rig.owner->getParamName(c.fIndex)) << c.fIndex;
    EXPECT_EQ(247, rig.owner->getNumParams());
}

TEST(EdrumFilterParams, KitMapRowsBecomeStrokeTypes)
{
    const struct
    {
        // Columns are found by header name, in any order, and the row below the header is skipped:
        // KPS_Bogus there does no harm. In the last case the unknown KPS_Nope stops loading, so
        // the kick before it is kept and the snare after it is not.
        const char* fText;
        bool fResult;
        size_t fCount;
    } cases[] = {
        {"", true, 0},
        {"MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n", true, 0},
        {"ChokeNoteNr,Other,KitPieceSlot,MasterMapNoteNr\nskipped,x,KPS_Bogus,1\n7,,KPS_None,200\n 9,,KPS_Ride,-3\n", true, 2},
        {"MasterMapNoteNr,KitPieceSlot\nnote,slot\n36,KPS_Kick\n38,KPS_Nope\n40,KPS_Snare\n", false, 1},
    };
    for (const auto& c : cases)
    {
        cFilterRig rig;
        EXPECT_EQ(c.fResult, rig.owner->loadKitMap(parseKitMap(c.fText))) << c.fText;
        EXPECT_EQ(c.fCount, rig.owner->getStrokeTypes().size()) << c.fText;
        EXPECT_EQ(246 + static_cast<int32_t>(c.fCount), rig.owner->getNumParams());
    }
    cFilterRig rig;
    rig.owner->loadKitMap(parseKitMap(cases[2].fText));
    const auto& types = rig.owner->getStrokeTypes();
    EXPECT_EQ(200, types[0].fMasterNote) << "stored although it plays nothing";
    EXPECT_EQ(2, types[0].fKitPieceSlot);
    EXPECT_EQ(7, types[0].fChokeNote);
    EXPECT_EQ(11, types[1].fKitPieceSlot);
    EXPECT_EQ(9, types[1].fChokeNote);
    // 0.5 is the starting modifier of a freshly loaded stroke type.
    EXPECT_EQ(0.5f, types[1].fVelocityModifier);
}

TEST(EdrumFilterParams, SetParamEffects)
{
    cFilterRig rig;
    auto& filter = *rig.owner.get();
    EXPECT_EQ(-1.0f, filter.getChickSensitivity()) << "no chick until it is set";
    filter.setParam(203, 0.5f);
    EXPECT_EQ(0.25f, filter.getChickSensitivity());
    // 130 is 128 + 0 * 4 + 2, the second input of kit piece 0: 0.5 * 126 = 63. Kit-piece curves
    // scale to 126, while the five-point curve at index 18 scales to 127.
    filter.setParam(130, 0.5f);
    EXPECT_EQ(63, filter.getCurve(0).fPoints[1].fIn);
    filter.setParam(199, 1.0f);
    EXPECT_EQ(126, filter.getCurve(17).fPoints[1].fOut);
    filter.setParam(214, 1.0f);
    EXPECT_EQ(127, filter.getCurve(18).fPoints[4].fOut);
    EXPECT_EQ(49920, filter.getState().fPedal.getWindow()) << "until the sample rate is set";
    const struct
    {
        // The window is 0.13 seconds in whole frames: 48000 * 0.13 = 6240, and 22050 gives 2866.5,
        // cut to 2866. Rate 0 acts like 44100, and everything from 384000 up is held at 49920.
        float fRate;
        int32_t fWindow;
    } rates[] = {{0.0f, 5733}, {44100.0f, 5733}, {48000.0f, 6240}, {22050.0f, 2866}, {384000.0f, 49920},
                 {768000.0f, 49920}};
    for (const auto& r : rates)
    {
        filter.setParam(244, r.fRate);
        EXPECT_EQ(r.fWindow, filter.getState().fPedal.getWindow()) << r.fRate;
    }
    // Stroke-type indices beyond the kit map and unnamed indices change nothing.
    filter.setParam(246, 0.9f);
    filter.setParam(232, 1.0f);
    filter.setParam(5000, 1.0f);
    filter.setParam(-4, 1.0f);
    EXPECT_TRUE(filter.getStrokeTypes().empty());
}

TEST(EdrumFilterParams, ConstructorMakesTheFeedbackObjects)
{
    Model::tStore store = Model::makeStore(2000);
    // Declared before the filter exists, so the constructor meets an object that already has a
    // value and must not reset it to -1.
    store->setFloat(store->declare("D_MAP_KPS03_PreVel", Model::kKindFloat), 0.25f);
    pQZMidiFilterEdrummingandCustomMapping owner(store, "D_");
    EXPECT_EQ(0.25f, store->getFloat(store->find("D_MAP_KPS03_PreVel"))) << "an existing object keeps its value";
    for (const char* name : {"D_MAP_KPS01_PreVel", "D_MAP_KPS18_PostVel"})
        EXPECT_EQ(-1.0f, store->getFloat(store->find(name))) << name;
    for (const char* name : {"D_MAP_KPS01_PreVel.AudioToGui", "D_MAP_CCHihat_CurrValOut.AudioToGui",
                             "D_MAP_CCRide2Fb.AudioToGui"})
        EXPECT_EQ(1.0f, store->getFloat(store->find(name))) << name;
    EXPECT_NE(-1, store->find("D_MAP_CCLearnKey"));
    EXPECT_NE(-1, store->find("D_MAP_CCLearnActive"));
}
