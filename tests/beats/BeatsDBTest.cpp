// The beat database: its "MidiDb.csv" catalogue read and written through a real services object,
// groups, main variants and removal.

#include "BeatsFixture.h"

#include <gtest/gtest.h>

using namespace BeatsTest;

namespace
{
    // Two lines open each catalogue: 22 column names, then one type for each column in the same
    // order. The reader must take neither as a record.
    const char* const kHeader =
        "FileName,Group,Variant,IsMainVariant,Library,ProductId,Category,TimeSign,Tempo,IsBeat,IsFill,Swing,"
        "Complexity,Intensity,HH_Type,SN_Type,HH_Vel,SN_Vel,KK_Vel,IsWhitelisted,MidiMD5,MidiData\n"
        "string,string,string,bool,string,string,string,string,float,bool,bool,float,float,float,int,int,int,int,"
        "int,bool,string,string\n";

    // The same text is parsed into the fill record and spliced into the golden row, so it has to
    // be exactly what the writer prints for that file: uppercase digits without separators.
    const char* const kOneNoteHex = "4D546864000000060000000103C04D54726B0000001C00FF510307A12000FF58040402180800903C"
                                    "648740803C0000FF2F00";

    // Each record strains a different part of the format. The fill sets nearly every column, the
    // pack has cells with quotes, a comma or nothing in them, and the recording pairs the library
    // "Recording" with a product id, which still gets it written.
    cBeatsDB threeRecords()
    {
        cBeatsDB db(true);
        cBeatsDBEntry fill = beat("Rock", "Fill 2", "My Beats");
        fill.FileName = "Rock_V_Fill 2_C_Pop.mid";
        fill.IsBeat = false;
        fill.IsFill = true;
        fill.Swing = 0.5f;
        fill.Complexity = 0.25f;
        fill.Intensity = 0.75f;
        fill.SN_Type = 1;
        // A number far above a byte's range and a negative one below it show that these columns
        // keep whole signed integers.
        fill.HH_Vel = 8421504;
        fill.SN_Vel = -5;
        fill.KK_Vel = 7;
        fill.IsWhitelisted = true;
        fill.IsFavorite = true;  // never stored
        fill.MidiMD5 = "d41d8cd98f00b204e9800998ecf8427e";
        midiFileFromHex(kOneNoteHex, fill.MidiData);
        db.addEntry(fill);
        cBeatsDBEntry pack = beat("Funk", "", "Groove Pack", "PWMP042");
        pack.IsMainVariant = true;
        pack.Tempo = 97.125f;
        pack.TimeSign = "6/8";
        pack.Category = "Say \"Hi\", twice";
        // beat() had put "Funk" here. Clearing it gives an empty cell in an unquoted column, seen
        // as two commas in a row in the golden text.
        pack.MidiMD5 = "";
        db.addEntry(pack);
        cBeatsDBEntry recording = beat("Take", "1", "Recording", "PWMP007");
        recording.HH_Type = 3;
        recording.SN_Type = 2;
        db.addEntry(recording);
        return db;
    }

    // Floats are compared with a small tolerance because they have passed through text with six
    // decimals. The MIDI data is compared by its hex form, and IsFavorite must come back false
    // whatever the written record held, since the catalogue has no column for it.
    void expectSameRecord(const cBeatsDBEntry& iRead, const cBeatsDBEntry& iWritten)
    {
        EXPECT_EQ(iRead.FileName, iWritten.FileName);
        EXPECT_EQ(iRead.Group, iWritten.Group);
        EXPECT_EQ(iRead.Variant, iWritten.Variant);
        EXPECT_EQ(iRead.IsMainVariant, iWritten.IsMainVariant);
        EXPECT_EQ(iRead.Library, iWritten.Library);
        EXPECT_EQ(iRead.ProductId, iWritten.ProductId);
        EXPECT_EQ(iRead.Category, iWritten.Category);
        EXPECT_EQ(iRead.TimeSign, iWritten.TimeSign);
        EXPECT_FLOAT_EQ(iRead.Tempo, iWritten.Tempo);
        EXPECT_EQ(iRead.IsBeat, iWritten.IsBeat);
        EXPECT_EQ(iRead.IsFill, iWritten.IsFill);
        EXPECT_FLOAT_EQ(iRead.Swing, iWritten.Swing);
        EXPECT_FLOAT_EQ(iRead.Complexity, iWritten.Complexity);
        EXPECT_FLOAT_EQ(iRead.Intensity, iWritten.Intensity);
        EXPECT_EQ(iRead.HH_Type, iWritten.HH_Type);
        EXPECT_EQ(iRead.SN_Type, iWritten.SN_Type);
        EXPECT_EQ(iRead.HH_Vel, iWritten.HH_Vel);
        EXPECT_EQ(iRead.SN_Vel, iWritten.SN_Vel);
        EXPECT_EQ(iRead.KK_Vel, iWritten.KK_Vel);
        EXPECT_FALSE(iRead.IsFavorite);
        EXPECT_EQ(iRead.IsWhitelisted, iWritten.IsWhitelisted);
        EXPECT_EQ(iRead.MidiMD5, iWritten.MidiMD5);
        EXPECT_EQ(midiFileToHex(iRead.MidiData), midiFileToHex(iWritten.MidiData));
    }
}

// The derived class only gives the suite its name, because TEST_F reports tests under the name of
// the fixture class.
class BeatsDB : public cBeatsFiles
{
};

TEST_F(BeatsDB, CsvGolden)
{
    const cBeatsDB db = threeRecords();
    db.writeMidiDbCsv("user", "MidiDb.csv", false);
    // Text and bool cells are quoted, while numbers, MidiMD5 and MidiData are not. The pack and
    // the recording were never given MIDI data, so their last cell is the hex of a default
    // cMidiFile and not an empty cell.
    const std::string golden =
        std::string(kHeader) +
        "\"Rock_V_Fill 2_C_Pop.mid\",\"Rock\",\"Fill 2\",\"false\",\"My Beats\",\"\",\"Pop\",\"4/4\",120.000000,"
        "\"false\",\"true\",0.500000,0.250000,0.750000,0,1,8421504,-5,7,\"true\",d41d8cd98f00b204e9800998ecf8427e," +
        kOneNoteHex +
        "\n"
        "\"Funk_V_.mid\",\"Funk\",\"\",\"true\",\"Groove Pack\",\"PWMP042\",\"Say \"\"Hi\"\", twice\",\"6/8\","
        "97.125000,\"true\",\"false\",0.000000,0.000000,0.000000,0,0,0,0,0,\"false\",," +
        midiFileToHex(cMidiFile()) +
        "\n"
        "\"Take_V_1.mid\",\"Take\",\"1\",\"false\",\"Recording\",\"PWMP007\",\"Pop\",\"4/4\",120.000000,\"true\","
        "\"false\",0.000000,0.000000,0.000000,3,2,0,0,0,\"false\",Take1," +
        midiFileToHex(cMidiFile()) + "\n";
    EXPECT_EQ(readFile(domainFolder("user") + "MidiDb.csv"), golden);

    cBeatsDB back(true);
    back.parseMidiDbCsvs("user");
    ASSERT_EQ(back.getCount(), 3);
    // Ids count from 0 in file order, so equal ids in both databases mean the same record.
    for (int32_t id = 0; id < 3; ++id)
        expectSameRecord(back.getEntry(id), db.getEntry(id));
    // Reading the same catalogue again appends its records again.
    back.parseMidiDbCsvs("user");
    EXPECT_EQ(back.getCount(), 6);
}

TEST_F(BeatsDB, ReadingLenientCells)
{
    cBeatsDB db(false);
    // With the header alone, both of its lines must be skipped and no record may appear.
    db.appendMidiDbCsv(kHeader);
    EXPECT_EQ(db.getCount(), 0);

    // The first row stops after KK_Vel and ends in a carriage return and newline, the second has
    // just two cells, and the third is empty between Group and a MIDI cell that breaks off early.
    const std::string rows = std::string(kHeader) +
                             "\"a.mid\",\"G\",\"V\",\"TRUE\",\"Lib\",\"\",\"Cat\",\"4/4\",  +97.5xyz,\"1\",\"true\""
                             ",abc,,0.25,2,x,12345678901,-7,9\r\n"
                             "\"short.mid\",\"S\"\r\n"
                             "\"bad midi\",\"B\",,,,,,,,,,,,,,,,,,,,4D546864FF\n";
    db.appendMidiDbCsv(rows);
    ASSERT_EQ(db.getCount(), 3);
    const cBeatsDBEntry& first = db.getEntry(0);
    EXPECT_FALSE(first.IsMainVariant);  // only "true" is true
    EXPECT_FALSE(first.IsBeat);
    EXPECT_TRUE(first.IsFill);
    // Leading blanks and a plus sign are accepted, and reading stops at the first character that
    // is not part of the number.
    EXPECT_FLOAT_EQ(first.Tempo, 97.5f);
    EXPECT_FLOAT_EQ(first.Swing, 0.0f);
    EXPECT_FLOAT_EQ(first.Intensity, 0.25f);
    EXPECT_EQ(first.HH_Type, 2);
    EXPECT_EQ(first.SN_Type, 0);
    EXPECT_EQ(first.HH_Vel, 2147483647);  // saturated like the core's integer reader
    EXPECT_EQ(first.SN_Vel, -7);
    EXPECT_TRUE(first.MidiData.fTracks.empty());
    const cBeatsDBEntry& shortRow = db.getEntry(1);
    EXPECT_EQ(shortRow.Group, "S");
    // Cells missing at the end of a row leave their fields at empty text, false or zero; the row
    // itself is still accepted.
    EXPECT_EQ(shortRow.Variant, "");
    EXPECT_FALSE(shortRow.IsWhitelisted);
    EXPECT_EQ(shortRow.KK_Vel, 0);
    // A broken MIDI cell keeps the record with what the reader produced.
    EXPECT_EQ(db.getEntry(2).Group, "B");
    EXPECT_TRUE(db.getEntry(2).MidiData.fTracks.empty());
}

TEST_F(BeatsDB, AppendReplaceAndRecordings)
{
    cBeatsDB db(true);
    // Its product id is empty, unlike the "Take" recording of CsvGolden, which has the same
    // library and is written.
    db.addEntry(beat("Mine", "", "Recording"));  // never written
    db.addEntry(beat("One", "", "User"));
    db.writeMidiDbCsv("user", "Beats/MidiDb.csv", true);  // absent: header and rows
    const std::string path = domainFolder("user") + "Beats/MidiDb.csv";
    const std::string once = readFile(path);
    // rfind with start position 0 can match only at the beginning, so this checks that the file
    // starts with the header.
    EXPECT_EQ(once.rfind(kHeader, 0), 0u);
    EXPECT_EQ(once.find("Mine"), std::string::npos);
    db.writeMidiDbCsv("user", "Beats/MidiDb.csv", true);  // present: rows only
    const std::string twice = readFile(path);
    // The second write must add the same rows again without a second header, hence the first
    // content with its header cut off.
    EXPECT_EQ(twice, once + once.substr(std::string(kHeader).size()));
    db.writeMidiDbCsv("user", "Beats/MidiDb.csv", false);
    EXPECT_EQ(readFile(path), once);

    cBeatsDB fromFolder(true);
    // The catalogue is found in the Beats subfolder too, while CsvGolden reads one directly in the
    // domain folder. One record comes back, as "Mine" was left out.
    fromFolder.parseMidiDbCsvs("user");
    EXPECT_EQ(fromFolder.getCount(), 1);
    cBeatsDB nothing(true);
    nothing.parseMidiDbCsvs("app");
    EXPECT_EQ(nothing.getCount(), 0);
}

namespace
{
    // Selects records by id although matches() is not told the id. It counts its calls instead,
    // which works only if the search asks once for each record in ascending id order. The counter
    // is never reset, so an object serves a single search.
    class cSelectIds : public iDBQuery
    {
    public:
        explicit cSelectIds(std::vector<int32_t> iIds) : fIds(std::move(iIds)) {}
        bool matches(const cBeatsDBEntry& iEntry) override
        {
            const bool selected = std::find(fIds.begin(), fIds.end(), fNext) != fIds.end();
            ++fNext;
            return selected;
        }
        bool isBetter(const cBeatsDBEntry&, int32_t a, const cBeatsDBEntry&, int32_t b) override { return a < b; }

    private:
        std::vector<int32_t> fIds;
        int32_t fNext = 0;
    };
}

TEST_F(BeatsDB, GroupsAndMainVariant)
{
    cBeatsDB db(true);
    db.addEntry(beat("Rock", "B", "User"));          // 0
    db.addEntry(beat("Rock", "", "Pack", "PWMP1"));  // 1: another product, another group
    cBeatsDBEntry flagged = beat("Rock", "C", "User");
    flagged.IsMainVariant = true;
    db.addEntry(flagged);                            // 2
    db.addEntry(beat("Rock", "A", "User"));          // 3
    db.addEntry(beat("Jazz", "", "User"));           // 4

    std::vector<int32_t> members;
    // The members come in id order, not in Variant order, which would be 3, 0, 2 for A, B, C.
    // Record 1 stays out although its Group is also "Rock".
    db.getGroupMembers(members, 3);
    EXPECT_EQ(members, (std::vector<int32_t>{0, 2, 3}));
    members.clear();
    db.getGroupMembers(members, 99);
    EXPECT_TRUE(members.empty());

    // Each case is a selection and the main variant expected for the Rock group. With 0 and 3
    // selected the answer is 3, because "A" sorts before "B" although 0 is the lower id. With only
    // 4 selected, the flag on record 2 does not count and the answer is again 3.
    const struct
    {
        std::vector<int32_t> fSelected;
        int32_t fMain;
    } cases[] = {
        {{0, 2, 3}, 2},  // the flagged member when selected
        {{0, 3}, 3},     // else the first selected in Variant order
        {{0}, 0},
        {{4}, 3},  // none selected: the first in Variant order
    };
    for (const auto& test : cases)
    {
        // A new query for each case, since its call counter must start at 0.
        cSelectIds query(test.fSelected);
        db.runQuery(query);
        EXPECT_EQ(db.getMainVariant(0), test.fMain);
        EXPECT_EQ(db.getMainVariant(3), test.fMain);
    }
    // Record 1 is alone in its group, so it is the main variant even though the last search did
    // not select it.
    EXPECT_EQ(db.getMainVariant(1), 1);
    EXPECT_EQ(db.getMainVariant(-1), -1);
    // Five records have the ids 0 to 4, so 5 is just past the end and gives -1 like a negative id.
    EXPECT_EQ(db.getMainVariant(5), -1);

    std::vector<std::pair<int32_t, bool>> variants;
    db.getGroupVariants(0, variants);
    EXPECT_EQ(variants, (std::vector<std::pair<int32_t, bool>>{{0, false}, {2, false}, {3, false}}));

    // Removal shifts ids; the index is right again after the rebuild.
    db.removeEntry(0);
    db.rebuildGroupIndex();
    members.clear();
    // The old ids 1 to 4 are now 0 to 3: the two remaining User records of Rock moved from 2 and 3
    // to 1 and 2, and Jazz from 4 to 3.
    db.getGroupMembers(members, 2);
    EXPECT_EQ(members, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(db.getEntry(3).Group, "Jazz");
    // Unlike getMainVariant, which answers -1, getEntry throws for an id out of range.
    EXPECT_THROW(db.getEntry(4), std::out_of_range);

    // A record added after the last search counts as not selected.
    cBeatsDB small(true);
    small.addEntry(beat("Jazz", "", "User"));
    // Id 1 is listed on purpose: the search runs while only record 0 exists, so the later record
    // must stay unselected even though its id would have matched.
    cSelectIds all({0, 1});
    small.runQuery(all);
    const int32_t added = small.addEntry(beat("Jazz", "X", "User"));
    EXPECT_TRUE(small.isSelected(0));
    EXPECT_FALSE(small.isSelected(added));
}
