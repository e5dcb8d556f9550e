#pragma once
// In-memory reader of comma-separated text with quoted cells, as bytes (cCsvTable) and as wide
// text (cCsvTableW, for "config.txt" converted from UTF-8).
//
// A cell that starts with the quote character runs to the first quote not doubled; each doubled
// quote stands for one; separators and line ends inside are content; anything after the closing
// quote up to the next separator or line end is skipped. Any one or two of CR and LF end a record
// (so an empty line right after a line end is swallowed). A separator at the very end of the text
// adds no cell. Nothing is trimmed and no row is treated as a header. After parsing, every row
// has the cell count of the longest row; shorter rows are padded with empty cells.

#include <string>
#include <vector>

template <typename tChar>
class tCsvTableBase
{
public:
    using tString = std::basic_string<tChar>;

    tCsvTableBase() = default;
    // iLength -1: the text ends with a NUL. Parses record after record until the text is used up.
    tCsvTableBase(const tChar* iText, int iLength, tChar iSeparator = ',', tChar iQuote = '"', tChar iCR = '\r',
                  tChar iLF = '\n');

    // Parses one record from the start of the text and appends it as a row; returns the count of
    // characters consumed (at least 1 when iLength is at least 1; 0, after an empty row, when it is 0).
    int parse(const tChar* iText, int iLength, tChar iSeparator = ',', tChar iQuote = '"', tChar iCR = '\r',
              tChar iLF = '\n');

    // The cell's text; empty for a negative index, a missing row or a column beyond the row width.
    const tChar* getCell(int iRow, int iColumn) const;
    // The decimal number the cell's text begins with; 0 when it has none or the cell is missing.
    int getCellAsInt(int iRow, int iColumn) const;
    // The first column from iStartColumn on whose text equals iName exactly, or -1.
    int findColumn(int iRow, const tString& iName, int iStartColumn = 0) const;

    int getNumRows() const { return static_cast<int>(fRows.size()); }
    int getNumColumns() const { return fRows.empty() ? 0 : static_cast<int>(fRows.front().size()); }
    // True when some record had a different cell count than the first one.
    bool isRagged() const { return fRagged; }

private:
    std::vector<std::vector<tString>> fRows;
    bool fRagged = false;
    tString fEmptyCell;
};

class cCsvTable : public tCsvTableBase<char>
{
public:
    using tCsvTableBase<char>::tCsvTableBase;
};

class cCsvTableW : public tCsvTableBase<wchar_t>
{
public:
    using tCsvTableBase<wchar_t>::tCsvTableBase;
};

extern template class tCsvTableBase<char>;
extern template class tCsvTableBase<wchar_t>;
