// The weighted beat search over a small database: settings with their defaults, the hard rules,
// the ranking and the published one-line-per-group list.

#include "BeatsFixture.h"

#include "platform/common/ModelUtils.h"
#include "tavrin/beats/BeatSearch.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

namespace
{
    // Tests the search on a database and a store of its own, without a window. Settings are store
    // objects whose names begin with the prefix "B_"; a test writes them, doBeatsDBQuery reads
    // them, leaves the ranked ids in the database and publishes the list text and the count in the
    // store. Single scores come from a cDBQueryBeats built on the same settings. These last for
    // the whole test, so a later step still sees what an earlier one set unless it is overwritten.
    class BeatSearch : public ::testing::Test
    {
    protected:
        void setFloat(const std::string& iName, float iValue)
        {
            fStore->setFloat(Model::findOrCreateFloat(fStore, iName, 0.0f, false), iValue);
        }
        void setText(const std::string& iName, const std::string& iText)
        {
            fStore->setString(Model::findOrCreateString(fStore, iName, "", false), iText.c_str(), -1);
        }
        // Rebuilding from c_str() cuts the value at its first zero byte, so anything stored behind
        // it cannot disturb a comparison.
        std::string text(const std::string& iName)
        {
            std::string value;
            fStore->getString(fStore->find(iName.c_str()), value);
            return std::string(value.c_str());
        }
        float number(const std::string& iName) { return fStore->getFloat(fStore->find(iName.c_str())); }

        // Everything that is a groove, in every library.
        void wantAllBeats()
        {
            setText("B_Wanted_Library", "All");
            setText("B_Wanted_Category", "All");
            setText("B_Wanted_TimeSign", "All");
            // Only beats are wished for, so a record that is just a fill fails until
            // "B_Wanted_Fills" is set. The 0 below turns the tempo rule off; its default is 15.
            setFloat("B_Wanted_Beats", 1);
            setFloat("B_Wanted_NearHostTempo", 0);
        }

        std::vector<int32_t> run()
        {
            doBeatsDBQuery(fDb, fStore, "B_");
            return fDb.getResults();
        }

        Model::tStore fStore = Model::makeStore(500);
        cBeatsDB fDb{true};
    };
}

TEST_F(BeatSearch, DefaultsMatchNothingAndCreateEverySetting)
{
    // With a record present, the empty result must come from the default settings and not from an
    // empty database.
    fDb.addEntry(beat("Rock", "", "User"));
    EXPECT_TRUE(run().empty());
    EXPECT_EQ(text("B_List_Entries"), "{\n}");
    EXPECT_EQ(number("B_List_EntryCount"), 0.0f);
    const std::pair<const char*, float> floats[] = {
        {"B_kWeightTempo", 0.5f},       {"B_kWeightHH", 8},           {"B_kWeightSN", 12},
        {"B_kWeightKK", 12},            {"B_kManyResults", 25},       {"B_kTooFewResults", 8},
        {"HostTempo", 120},             {"B_Wanted_NearHostTempo", 15}, {"B_kMaxFromSameGroupWithManyResults", 3},
        {"B_Wanted_ComplexityAmount", 0.5f}, {"B_Wanted_IntensityAmount", 0.5f}, {"B_Wanted_GridKKEnable", 0}};
    for (const auto& value : floats)
    {
        ASSERT_GE(fStore->find(value.first), 0) << value.first;
        EXPECT_EQ(number(value.first), value.second) << value.first;
    }
    for (const char* name : {"B_Wanted_Library", "B_Wanted_GridHHType", "B_Wanted_Swing", "B_Wanted_Text"})
        EXPECT_GE(fStore->find(name), 0) << name;
    // The host tempo is shared by all searches, so it is created without the prefix.
    EXPECT_LT(fStore->find("B_HostTempo"), 0);
    EXPECT_LT(fStore->find("HostTempo.AudioToGui"), 0);
}

TEST_F(BeatSearch, FiveRecordsListExactly)
{
    cBeatsDBEntry rock = beat("Rock", "", "User");
    rock.Tempo = 121.9f;
    fDb.addEntry(rock);                                     // 0
    cBeatsDBEntry rockFill = beat("Rock", "Fill", "User");  // 1
    rockFill.IsBeat = false;
    rockFill.IsFill = true;
    fDb.addEntry(rockFill);
    cBeatsDBEntry ballad = beat("Ballad", "A", "User");     // 2
    ballad.Category = "Soft \"quiet\"\n";
    fDb.addEntry(ballad);
    fDb.addEntry(beat("Ballad", "", "User"));               // 3
    fDb.addEntry(beat("Air", "", "Pack", "PWMP5"));         // 4
    wantAllBeats();

    // Every term off: all scores 0, so Group, then Variant, then id.
    EXPECT_EQ(run(), (std::vector<int32_t>{4, 3, 2, 0}));
    // Ballad's line shows the ranked record's category with the main variant's id (the first in
    // Variant order, "" before "A"); the quote and the line end stay text for the script.
    EXPECT_EQ(text("B_List_Entries"), "{\n"
                                      "{ \"Air\", \"4\", \"Pop\", \"120\" },\n"
                                      "{ \"Ballad\", \"3\", \"Pop\", \"120\" },\n"
                                      "{ \"Rock\", \"0\", \"Pop\", \"121\" },\n"
                                      "}");
    // The count is that of the matching records, not of the lines: Ballad has two records but one
    // line.
    EXPECT_EQ(number("B_List_EntryCount"), 4.0f);

    // With the grid on the listed id is the ranked record itself.
    setFloat("B_Wanted_Fills", 1);
    setFloat("B_Wanted_GridEnable", 1);
    setText("B_Wanted_Category", "Soft \"quiet\"\n");
    EXPECT_EQ(run(), (std::vector<int32_t>{2}));
    EXPECT_EQ(text("B_List_Entries"), "{\n{ \"Ballad\", \"2\", \"Soft \\\"quiet\\\"\\n\", \"120\" },\n}");
}

TEST_F(BeatSearch, LibraryKindWordsAndTempoRules)
{
    const struct
    {
        const char* fGroup;
        const char* fVariant;
        const char* fLibrary;
        const char* fProduct;
        float fTempo;
        bool fFavorite;
    } records[] = {
        {"Rock Steady", "Groove 1", "User", "", 120, false},  // 0
        {"Rock", "Fill", "My Beats", "", 105, false},         // 1
        {"Funk", "Groove", "Pack", "PWMP042", 135, true},     // 2
        {"Take", "", "Recording", "", 134.9f, false},         // 3
    };
    for (const auto& record : records)
    {
        cBeatsDBEntry entry = beat(record.fGroup, record.fVariant, record.fLibrary, record.fProduct);
        entry.Tempo = record.fTempo;
        entry.IsFavorite = record.fFavorite;
        fDb.addEntry(entry);
    }
    wantAllBeats();
    // Only the set of ids matters here, as both sides are sorted before comparing. "User" covers
    // records without a product, except recordings. The tempo distance must be below the limit:
    // 134.9 is 14.9 away and passes, 135 is exactly 15 away and fails. Words ignore case, and all
    // of them must occur, whether in the group or in the variant.
    const struct
    {
        const char* fLibrary;
        float fNear;
        const char* fText;
        std::vector<int32_t> fIds;
    } cases[] = {
        {"All", 0, "", {2, 1, 0, 3}},
        {"All", 15, "", {0, 3}},  // 105 and 135 are outside 120 +- 15, 134.9 inside
        {"User", 0, "", {1, 0}},
        {"My Beats", 0, "", {1}},
        {"PWMP042", 0, "", {2}},
        {"QVR", 0, "", {2}},
        {"Favorites", 0, "", {2}},
        {"Recording", 0, "", {3}},
        {"Pack", 0, "", {}},  // a product's library name is no user library
        {"All", 0, "ROCK groove", {0}},
        {"All", 0, "rock  fill", {1}},  // two blanks: an empty word, which always occurs
        {"All", 0, "roll", {}},
    };
    for (const auto& test : cases)
    {
        setText("B_Wanted_Library", test.fLibrary);
        setFloat("B_Wanted_NearHostTempo", test.fNear);
        setText("B_Wanted_Text", test.fText);
        std::vector<int32_t> ids = run();
        std::sort(ids.begin(), ids.end());
        std::vector<int32_t> expected = test.fIds;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ids, expected) << test.fLibrary << " " << test.fNear << " '" << test.fText << "'";
    }
    // Near the host tempo the closer record ranks first: 120 gets the full weight.
    setText("B_Wanted_Library", "All");
    setText("B_Wanted_Text", "");
    setFloat("B_Wanted_NearHostTempo", 15);
    EXPECT_EQ(run(), (std::vector<int32_t>{0, 3}));
    EXPECT_FLOAT_EQ(cDBQueryBeats(fStore, "B_").score(fDb.getEntry(0)), 0.5f);
    // The score falls with the distance: 14.9 beats away leaves 2 * 0.5 / 14.9, about 0.067. The
    // tolerance allows for float rounding in 134.9 - 120.
    EXPECT_NEAR(cDBQueryBeats(fStore, "B_").score(fDb.getEntry(3)), 2 * 0.5f / 14.9f, 1e-6f);
}

TEST_F(BeatSearch, SwingIntensityAndGridTerms)
{
    const struct
    {
        float fSwing, fIntensity;
        int32_t fHHType, fHHVel;
    } records[] = {{0.55f, 0.5f, 0, 0}, {0.6f, 0.9f, 1, 0x00F00F}, {0.5f, 0.52f, 1, 0}};
    for (const auto& record : records)
    {
        cBeatsDBEntry entry = beat("G" + std::to_string(fDb.getCount()), "", "User");
        entry.Swing = record.fSwing;
        entry.Intensity = record.fIntensity;
        entry.HH_Type = record.fHHType;
        entry.HH_Vel = record.fHHVel;
        fDb.addEntry(entry);
    }
    wantAllBeats();
    // Builds a new query for each call, so that a setting changed just before takes effect.
    auto scoreOf = [&](int32_t iId) { return cDBQueryBeats(fStore, "B_").score(fDb.getEntry(iId)); };
    setText("B_Wanted_Swing", "Straight");
    EXPECT_FLOAT_EQ(scoreOf(0), 0.5f);
    EXPECT_FLOAT_EQ(scoreOf(1), 0.0f);
    setText("B_Wanted_Swing", "Swing");
    EXPECT_FLOAT_EQ(scoreOf(0), 0.0f);
    EXPECT_FLOAT_EQ(scoreOf(1), 0.5f);
    // Id 1 alone scores; 0 and 2 tie at zero and follow in group order, "G0" before "G2".
    EXPECT_EQ(run(), (std::vector<int32_t>{1, 0, 2}));
    setText("B_Wanted_Swing", "swing");  // no mode: no term
    EXPECT_FLOAT_EQ(scoreOf(1), 0.0f);

    setFloat("B_Wanted_IntensityEnable", 1);
    EXPECT_FLOAT_EQ(scoreOf(0), 0.5f);
    EXPECT_FLOAT_EQ(scoreOf(2), 0.5f);  // within 0.05 of the wish
    // Beyond 0.05 the weight shrinks with the distance: 0.9 is 0.4 from the wish, so 0.5 * 0.05 /
    // 0.4 = 0.0625.
    EXPECT_FLOAT_EQ(scoreOf(1), 0.5f * 0.05f / 0.4f);
    // Switched off again so that the scores below consist of the hi-hat term alone, whose default
    // weight is 8.
    setFloat("B_Wanted_IntensityEnable", 0);

    // Hi-hat grid with an empty wanted pattern: the type filter is off (NoData) and only records
    // without hi-hat pattern get the weight.
    setFloat("B_Wanted_GridEnable", 1);
    setFloat("B_Wanted_GridHHEnable", 1);
    setText("B_Wanted_GridHHType", "OpenHH");
    setFloat("B_Wanted_GridHHVel", 0);
    EXPECT_EQ(run().size(), 3u);
    EXPECT_FLOAT_EQ(scoreOf(0), 8.0f);
    EXPECT_FLOAT_EQ(scoreOf(1), 0.0f);
    // A wanted pattern and type: a record of another type with a pattern fails.
    setText("B_Wanted_GridHHType", "HH");
    // Settings are floats, which hold any 24-bit mask exactly, so no step is lost in the cast.
    setFloat("B_Wanted_GridHHVel", static_cast<float>(0x00F000));
    std::vector<int32_t> ids = run();
    std::sort(ids.begin(), ids.end());
    // Ids 1 and 2 both have the other type, but 2 has no hi-hat pattern, so the type filter lets
    // it pass.
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 2}));

    EXPECT_FLOAT_EQ(patternSimilarity(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(patternSimilarity(5, 0), 0.0f);
    EXPECT_FLOAT_EQ(patternSimilarity(0x0F, 0x0F), 1.0f);
    // Two of four bits differ, which leaves 0.5. In the next line -1 counts as 32 set bits, 31 of
    // them missing from the other mask, so 1/32 remains. Two empty masks count as equal.
    EXPECT_FLOAT_EQ(patternSimilarity(0x03, 0x0F), 0.5f);
    EXPECT_FLOAT_EQ(patternSimilarity(-1, 1), 1.0f - 31.0f / 32.0f);
}

TEST_F(BeatSearch, TwoRecordsOfOneGroupMakeOneLine)
{
    cBeatsDBEntry plain = beat("Rock", "", "User");
    plain.Tempo = 90;
    plain.Category = "Slow";
    fDb.addEntry(plain);
    cBeatsDBEntry close = beat("Rock", "B", "User");
    close.Tempo = 119;
    close.Category = "Near";
    fDb.addEntry(close);
    wantAllBeats();
    // Wide enough for both records, 30 and 1 beats from the default host tempo of 120, so that
    // they differ in score and not in whether they match.
    setFloat("B_Wanted_NearHostTempo", 40);
    EXPECT_EQ(run(), (std::vector<int32_t>{1, 0}));
    // The better record's category and tempo, the main variant's id (the empty Variant first).
    EXPECT_EQ(text("B_List_Entries"), "{\n{ \"Rock\", \"0\", \"Near\", \"119\" },\n}");
    // Two records match although one line is listed.
    EXPECT_EQ(number("B_List_EntryCount"), 2.0f);
}
