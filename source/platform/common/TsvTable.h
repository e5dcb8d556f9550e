#pragma once
// In-memory reader of tab-separated text with comment lines. Every text line gives one row (also
// comment and block-comment lines, which get no cells, and blank lines, which get one empty cell),
// so row numbers are line numbers.
// Lines beginning ";" or "//" are comments; a line beginning "/*" opens a block comment (they
// nest) that a line beginning "*/" closes. Cells end at TAB, CR, LF or Ctrl-Z; a TAB at the end
// of a line adds no cell. A line ends at CR LF, CR, LF or Ctrl-Z.
//
// Rows and columns count from 0; a negative index is a missing cell. The GetRequired accessors
// throw xQZFormatException with the caller's message followed by the cell's position.

#include <string>
#include <vector>

class cTsvTable
{
public:
    // Appends one row per line of iText to ioTable.
    static void Parse(const std::string& iText, cTsvTable& ioTable);
    static void Parse(const char* iText, size_t iLength, cTsvTable& ioTable);

    int GetNumRows() const;
    // The cells of the row; 0 for a row that does not exist.
    int GetNumColumns(int iRow) const;
    bool HasCell(int iRow, int iColumn) const;
    // A row without text: a comment line's (no cells), a blank line's (one empty cell) or one that
    // does not exist.
    bool isEmptyRow(int iRow) const;

    // The cell, or the default when the cell is missing or empty.
    std::string GetString(int iRow, int iColumn, const std::string& iDefault) const;
    // The cell as a whole decimal number, or the default when it is missing or not a number.
    int GetInt(int iRow, int iColumn, int iDefault) const;
    double GetDouble(int iRow, int iColumn, double iDefault) const;

    std::string GetRequiredString(int iRow, int iColumn, const std::string& iErrorMessage) const;
    int GetRequiredInt(int iRow, int iColumn, const std::string& iErrorMessage) const;
    double GetRequiredDouble(int iRow, int iColumn, const std::string& iErrorMessage) const;

    std::vector<std::vector<std::string>> fRows;

private:
    const std::string* findCell(int iRow, int iColumn) const;
};

// The table reader's historical name.
using cQZTable = cTsvTable;

// " (row R, column C)" with the row and column counted from 1.
std::string CalcRowColumnString(int iRow, int iColumn);
