/*
 * Checks how CSV and TSV text becomes rows of cells, and how those cells are read back. The
 * cellsOf overloads turn either kind of table into nested vectors, so that most parsing cases are
 * a text beside the rows it should give. Both parsers append to the table they are given. The CSV
 * getters answer a bad position with an empty text, 0 or -1, while the TSV ones return the
 * caller's default or, for required cells, throw with the position. That last path also writes to
 * the log, which its test captures through a callback and has to release again.
 */
#include "platform/common/CsvTable.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TsvTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    using tRows = std::vector<std::vector<std::string>>;

    // Every row is read up to the common column count, so the cells that pad short rows show up as
    // empty texts.
    tRows cellsOf(const cCsvTable& iTable)
    {
        tRows rows;
        for (int r = 0; r < iTable.getNumRows(); ++r)
        {
            rows.emplace_back();
            for (int c = 0; c < iTable.getNumColumns(); ++c)
                rows.back().emplace_back(iTable.getCell(r, c));
        }
        return rows;
    }
}

TEST(CsvTable, RecordsAndCells)
{
    // Line-end bytes are taken in pairs, whichever two they are: "\n\n" ends one record and leaves
    // no blank row, while a third "\n" ends a record with one empty cell. Padding makes all rows
    // equally wide, and the ragged flag keeps the fact that their cell counts differed.
    const struct
    {
        const char* name;
        std::string text;
        tRows rows;
        bool ragged;
    } cases[] = {
        {"final separator adds no cell", "a,b,", {{"a", "b"}}, false},
        {"empty cell between separators", "a,b,,c", {{"a", "b", "", "c"}}, false},
        {"shorter later row is padded", "a,b,c\nx", {{"a", "b", "c"}, {"x", "", ""}}, true},
        {"longer later row widens earlier ones", "x\na,b,c", {{"x", "", ""}, {"a", "b", "c"}}, true},
        {"doubled quotes, separators and line ends inside quotes",
         "\"say \"\"hi\"\", then go\",\"two\r\nlines\"\n",
         {{"say \"hi\", then go", "two\r\nlines"}},
         false},
        {"text after the closing quote is skipped", "\"ab\"cd,e", {{"ab", "e"}}, false},
        {"a quote as the last byte closes the cell", "x,\"abc\"", {{"x", "abc"}}, false},
        {"unclosed quote runs to the end", "\"abc,d\ne", {{"abc,d\ne"}}, false},
        {"quote inside an unquoted cell is content", "a\"b,c", {{"a\"b", "c"}}, false},
        {"each pair of line-end bytes ends one record", "a\r\nb\n\rc\r\rd\n\ne", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}},
         false},
        {"a third line end gives a row with one empty cell", "a\n\n\nb", {{"a"}, {""}, {"b"}}, false},
        {"nothing is trimmed", " a , b ", {{" a ", " b "}}, false},
        {"empty text gives no rows", "", {}, false},
    };
    for (const auto& c : cases)
    {
        // A length of -1 means the text runs to its NUL.
        const cCsvTable table(c.text.c_str(), -1, ',', '"', '\r', '\n');
        EXPECT_EQ(cellsOf(table), c.rows) << c.name;
        EXPECT_EQ(table.isRagged(), c.ragged) << c.name;
    }
}

// The return value is the number of bytes used, so a caller can go on from there: 3 for "ab,", 5
// for the quoted cell and 2 for the line end make 10. The second call adds its record to the same
// table, where it is padded to two columns.
TEST(CsvTable, ParseReportsWhatItConsumed)
{
    cCsvTable table;
    const std::string text = "ab,\"c,d\"\r\nnext";
    const int first = table.parse(text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(first, 10);
    EXPECT_EQ(table.parse(text.data() + first, static_cast<int>(text.size()) - first), 4);
    EXPECT_EQ(cellsOf(table), (tRows{{"ab", "c,d"}, {"next", ""}}));

    // An explicit length ends the text, even before a NUL.
    const cCsvTable part("a,b,c", 3);
    EXPECT_EQ(cellsOf(part), (tRows{{"a", "b"}}));
}

TEST(CsvTable, OutOfRangeCellsReadEmptyAndFindColumn)
{
    const cCsvTable table("id,name,name\n7x,x", -1);
    for (const auto& index : {std::pair<int, int>{-1, 0}, {0, -1}, {2, 0}, {0, 3}, {1, 99}})
        EXPECT_STREQ(table.getCell(index.first, index.second), "") << index.first << "," << index.second;

    // The last argument is the first column to look at, so a search from 2 passes over the match
    // at 1. A missing text or row gives -1.
    EXPECT_EQ(table.findColumn(0, "name", 0), 1);
    EXPECT_EQ(table.findColumn(0, "name", 2), 2);
    EXPECT_EQ(table.findColumn(0, "nam", 0), -1) << "whole text only";
    EXPECT_EQ(table.findColumn(0, "id", 3), -1);
    EXPECT_EQ(table.findColumn(5, "id", 0), -1);

    // Leading digits are enough here: "7x" reads as 7, where the TSV GetInt falls back to its
    // default for such text.
    EXPECT_EQ(table.getCellAsInt(1, 0), 7);
    EXPECT_EQ(table.getCellAsInt(1, 1), 0);
    EXPECT_EQ(table.getCellAsInt(9, 9), 0);
}

TEST(CsvTable, WideTextFollowsTheSameRules)
{
    const std::wstring text = L"domain,\"C:\\Caf\u00e9 \"\"x\"\"\"\r\n\u4e2d,";
    // Of the three quotes that end the first record, two give a quote in the cell and the third
    // closes it.
    const cCsvTableW table(text.c_str(), -1);
    ASSERT_EQ(table.getNumRows(), 2);
    EXPECT_EQ(std::wstring(table.getCell(0, 1)), L"C:\\Caf\u00e9 \"x\"");
    EXPECT_EQ(std::wstring(table.getCell(1, 0)), L"\u4e2d");
    EXPECT_EQ(std::wstring(table.getCell(1, 1)), L"");
    EXPECT_EQ(std::wstring(table.getCell(-1, 0)), L"");
    EXPECT_TRUE(table.isRagged()) << "the final separator added no cell to the second record";
}

namespace
{
    // TSV rows are compared as stored, without padding, so a row without cells stays distinct from
    // one that holds a single empty cell.
    tRows cellsOf(const cTsvTable& iTable) { return iTable.fRows; }

    cTsvTable parseTsv(const std::string& iText)
    {
        cTsvTable table;
        cTsvTable::Parse(iText, table);
        return table;
    }
}

// Each comment line still takes up a row, an empty one, so row numbers keep matching the lines of
// the text; a blank line instead gives one empty cell. Block comments count their depth: in the
// nested case the first close marker only returns to the outer block, so x is still skipped and y
// is the first cell read.
TEST(TsvTable, LinesCommentsAndCells)
{
    const struct
    {
        const char* name;
        std::string text;
        tRows rows;
    } cases[] = {
        {"comment lines and a block give empty rows", ";comment\n/*\nx\ty\n*/\na\tb", {{}, {}, {}, {}, {"a", "b"}}},
        {"block comments nest", "/*\n/*\n*/\nx\n*/\ny", {{}, {}, {}, {}, {}, {"y"}}},
        {"double slash comment", "//c\tc\n\tlead", {{}, {"", "lead"}}},
        {"two TABs give an empty cell", "a\t\tb", {{"a", "", "b"}}},
        {"a trailing TAB adds no cell", "a\t\nb\t", {{"a"}, {"b"}}},
        {"a blank line reads one empty cell", "a\n\n\r\nb", {{"a"}, {""}, {""}, {"b"}}},
        {"a blank line before a Ctrl-Z too", std::string("\x1a" "a"), {{""}, {"a"}}},
        {"CR LF is one line end, LF CR two", "a\r\nb\n\rc\rd", {{"a"}, {"b"}, {""}, {"c"}, {"d"}}},
        {"Ctrl-Z ends a line, not the text", std::string("a\tb\x1a" "c"), {{"a", "b"}, {"c"}}},
        {"a final line end adds no row", "a\n", {{"a"}}},
        {"a close marker outside a block is a cell", "*/\tz", {{"*/", "z"}}},
        {"markers count only at the line start", " ;x\ta/*", {{" ;x", "a/*"}}},
        {"a lone slash is a cell", "/", {{"/"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cellsOf(parseTsv(c.text)), c.rows) << c.name;

    // The final line end opens no row of its own, so the second text starts at row 1.
    cTsvTable table = parseTsv("a\n");
    cTsvTable::Parse("b\tc", table);
    EXPECT_EQ(cellsOf(table), (tRows{{"a"}, {"b", "c"}})) << "Parse appends";
}

TEST(TsvTable, GettersFallBackToTheirDefaults)
{
    // Row 2 is the comment line and has no cells, which puts "x" in row 3.
    const cQZTable table = parseTsv("name\t\t12\n\t 7\t2.5e1\n;\nx\t12abc\t-3");
    EXPECT_EQ(table.GetNumRows(), 4);
    EXPECT_EQ(table.GetNumColumns(0), 3);
    EXPECT_EQ(table.GetNumColumns(2), 0);
    EXPECT_EQ(table.GetNumColumns(9), 0);
    // The cell exists though it is empty; GetString below still returns the default for it.
    EXPECT_TRUE(table.HasCell(0, 1));
    EXPECT_FALSE(table.HasCell(0, 3));
    EXPECT_FALSE(table.HasCell(-1, 0));
    EXPECT_FALSE(table.HasCell(0, -1));

    EXPECT_EQ(table.GetString(0, 0, "d"), "name");
    EXPECT_EQ(table.GetString(0, 1, "d"), "d") << "empty cell";
    EXPECT_EQ(table.GetString(7, 0, "d"), "d");
    EXPECT_EQ(table.GetInt(0, 2, -1), 12);
    EXPECT_EQ(table.GetInt(1, 1, -1), 7) << "leading blank";
    // A number must fill the cell, so "12abc" gives the default and not 12.
    EXPECT_EQ(table.GetInt(3, 1, -1), -1) << "12abc";
    EXPECT_EQ(table.GetInt(1, 0, -1), -1) << "empty cell";
    EXPECT_EQ(table.GetInt(3, 2, 0), -3);
    EXPECT_DOUBLE_EQ(table.GetDouble(1, 2, 0.0), 25.0);
    EXPECT_DOUBLE_EQ(table.GetDouble(0, 0, 1.5), 1.5);
    EXPECT_DOUBLE_EQ(table.GetDouble(-2, 0, 1.5), 1.5);
}

TEST(TsvTable, EmptyRowsHoldNoText)
{
    // Comment lines, blank lines (and a lone TAB, which reads the same) and rows past the end.
    const cTsvTable table = parseTsv(";c\n\n\t\n\t\tx\na");
    EXPECT_EQ(cellsOf(table), (tRows{{}, {""}, {""}, {"", "", "x"}, {"a"}}));
    // Rows -1 and 5 lie outside the table and count as empty. Row 3 starts with two empty cells,
    // but its x makes it non-empty.
    for (const auto& c : {std::make_pair(-1, true), std::make_pair(0, true), std::make_pair(1, true),
                          std::make_pair(2, true), std::make_pair(3, false), std::make_pair(4, false),
                          std::make_pair(5, true)})
        EXPECT_EQ(table.isEmptyRow(c.first), c.second) << "row " << c.first;
}

TEST(TsvTable, RequiredCellsThrowWithTheirPosition)
{
    std::vector<std::string> lines;
    // The vector's address comes back to the callback as its second argument, since a lambda
    // passed as a plain function cannot capture it.
    setLogCallback([](const char* iLine, void* iLines) { static_cast<std::vector<std::string>*>(iLines)->push_back(iLine); },
                   &lines);
    const cTsvTable table = parseTsv("a\tb\n\n7\t12abc\t\t2.5");
    EXPECT_EQ(table.GetRequiredString(0, 1, "x"), "b");
    EXPECT_EQ(table.GetRequiredInt(2, 0, "x"), 7);
    EXPECT_DOUBLE_EQ(table.GetRequiredDouble(2, 3, "x"), 2.5);

    // Turns the outcome into text, so a call that fails to throw shows up as an ordinary mismatch.
    const auto messageOf = [](auto&& iCall) -> std::string {
        try
        {
            iCall();
        }
        catch (const xQZFormatException& e)
        {
            return e.what();
        }
        return "(nothing thrown)";
    };
    // Indexes count from 0 but messages count from 1: cell (2, 1) is reported as row 3, column 2.
    // Text that is no number, an empty cell and a row past the end all fail in the same way.
    EXPECT_EQ(messageOf([&] { table.GetRequiredInt(2, 1, "Bad count"); }), "Bad count (row 3, column 2)");
    EXPECT_EQ(messageOf([&] { table.GetRequiredString(2, 2, "No name"); }), "No name (row 3, column 3)");
    EXPECT_EQ(messageOf([&] { table.GetRequiredString(1, 0, "No name"); }), "No name (row 2, column 1)");
    EXPECT_EQ(messageOf([&] { table.GetRequiredDouble(0, 0, "Bad gain"); }), "Bad gain (row 1, column 1)");
    EXPECT_EQ(messageOf([&] { table.GetRequiredDouble(5, 0, "Bad gain"); }), "Bad gain (row 6, column 1)");
    // The callback holds a pointer to the local vector, so it must be removed before the test
    // returns.
    setLogCallback(nullptr, nullptr);

    bool throwLineLogged = false;
    for (const auto& line : lines)
        throwLineLogged =
            throwLineLogged ||
            line.find("Exception xQZFormatException(errorMessage + CalcRowColumnString(row, column)) thrown at ") !=
                std::string::npos;
    EXPECT_TRUE(throwLineLogged);
    EXPECT_EQ(CalcRowColumnString(0, 0), " (row 1, column 1)");
    EXPECT_EQ(CalcRowColumnString(2, 1), " (row 3, column 2)");
}
