/*
 * Cuts separated text into a grid of strings and answers lookups by row and column. The
 * constructor calls parse again and again, each call taking one record off the front and returning
 * how far it got, which is where the next one starts. parse appends the record to fRows and evens
 * out the widths, and getCell depends on that: it checks a column against the first row's width
 * before indexing the requested row. Both character types are instantiated at the end, matching
 * the extern declarations in the header.
 */
#include "CsvTable.h"

#include <cstdint>
#include <cwchar>
#include <cstdlib>
#include <string>

namespace
{
    size_t textLength(const char* iText) { return std::char_traits<char>::length(iText); }
    size_t textLength(const wchar_t* iText) { return std::char_traits<wchar_t>::length(iText); }

    long leadingNumber(const char* iText) { return std::strtol(iText, nullptr, 10); }
    long leadingNumber(const wchar_t* iText) { return std::wcstol(iText, nullptr, 10); }
}

template <typename tChar>
tCsvTableBase<tChar>::tCsvTableBase(const tChar* iText, int iLength, tChar iSeparator, tChar iQuote, tChar iCR,
                                    tChar iLF)
{
    if (!iText)
        return;
    const size_t length = iLength < 0 ? textLength(iText) : static_cast<size_t>(iLength);
    size_t position = 0;
    while (position < length)
    {
        const size_t rest = length - position;
        const int chunk = rest > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(rest);
        position += static_cast<size_t>(parse(iText + position, chunk, iSeparator, iQuote, iCR, iLF));
    }
}

template <typename tChar>
int tCsvTableBase<tChar>::parse(const tChar* iText, int iLength, tChar iSeparator, tChar iQuote, tChar iCR, tChar iLF)
{
    const int length = iLength < 0 ? 0 : iLength;
    std::vector<tString> row;
    if (!fRows.empty())
        row.reserve(fRows.front().size());

    const auto isRecordEnd = [&](tChar c) { return c == iCR || c == iLF; };
    const auto isCellEnd = [&](tChar c) { return c == iSeparator || isRecordEnd(c); };

    int position = 0;
    while (length > 0)
    {
        tString cell;
        if (iText[position] == iQuote)
        {
            ++position;
            while (position < length)
            {
                if (iText[position] == iQuote)
                {
                    // With the default quote, the cell "a""b" comes out as a"b: the pair adds one
                    // quote and the position moves past both. A single quote, or one at the end of
                    // the text, closes the cell.
                    if (position + 1 < length && iText[position + 1] == iQuote)
                    {
                        cell += iQuote;
                        position += 2;
                        continue;
                    }
                    break;  // the closing quote
                }
                cell += iText[position++];
            }
            // Skip the closing quote and whatever follows it up to the next delimiter.
            while (position < length && !isCellEnd(iText[position]))
                ++position;
        }
        else
        {
            const int start = position;
            while (position < length && !isCellEnd(iText[position]))
                ++position;
            cell.assign(iText + start, iText + position);
        }
        row.push_back(std::move(cell));

        if (position >= length)
            break;
        const tChar delimiter = iText[position++];
        if (delimiter == iSeparator)
        {
            // For "a,b," the text ends after the second comma, so the row is a and b; were a line
            // end to follow, the loop would go on and add an empty third cell.
            if (position >= length)
                break;  // a final separator adds no cell
            continue;
        }
        // A line end, and the one after it when there is one, ends the record.
        if (position < length && isRecordEnd(iText[position]))
            ++position;
        break;
    }

    if (!fRows.empty())
    {
        // Rows of 2, 3 and 1 cells: the second widens the first to 3 and sets the flag, the third
        // is padded to 3. The sizes are compared before resizing, as afterwards the difference is
        // gone.
        const size_t width = fRows.front().size();
        if (row.size() != width)
            fRagged = true;
        if (row.size() < width)
            row.resize(width);
        else if (row.size() > width)
            for (auto& earlier : fRows)
                earlier.resize(row.size());
    }
    fRows.push_back(std::move(row));
    return position;
}

template <typename tChar>
const tChar* tCsvTableBase<tChar>::getCell(int iRow, int iColumn) const
{
    if (iRow < 0 || iColumn < 0 || iRow >= getNumRows() || iColumn >= getNumColumns())
        return fEmptyCell.c_str();
    // The pointer belongs to the table and holds until the next parse or the table's end.
    return fRows[static_cast<size_t>(iRow)][static_cast<size_t>(iColumn)].c_str();
}

template <typename tChar>
int tCsvTableBase<tChar>::getCellAsInt(int iRow, int iColumn) const
{
    return static_cast<int>(leadingNumber(getCell(iRow, iColumn)));
}

template <typename tChar>
int tCsvTableBase<tChar>::findColumn(int iRow, const tString& iName, int iStartColumn) const
{
    if (iRow < 0 || iRow >= getNumRows() || iStartColumn < 0)
        return -1;
    // Short records were padded, so a search for an empty name can also match a cell the text
    // never had.
    const auto& row = fRows[static_cast<size_t>(iRow)];
    for (size_t column = static_cast<size_t>(iStartColumn); column < row.size(); ++column)
        if (row[column] == iName)
            return static_cast<int>(column);
    return -1;
}

template class tCsvTableBase<char>;
template class tCsvTableBase<wchar_t>;
