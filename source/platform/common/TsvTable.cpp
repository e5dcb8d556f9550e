#include "TsvTable.h"

#include "Exceptions.h"
#include "StringUtils.h"

namespace
{
    const char kCtrlZ = 26;

    bool isLineEnd(char iChar) { return iChar == '\r' || iChar == '\n' || iChar == kCtrlZ; }

    bool startsWith(const char* iText, const char* iEnd, const char* iMarker)
    {
        return iEnd - iText >= 2 && iText[0] == iMarker[0] && iText[1] == iMarker[1];
    }

    // The parameter names are those of the logged throw expression.
    [[noreturn]] void throwMissingCell(const std::string& errorMessage, int row, int column)
    {
        THROW(xQZFormatException(errorMessage + CalcRowColumnString(row, column)));
    }
}

void cTsvTable::Parse(const std::string& iText, cTsvTable& ioTable) { Parse(iText.data(), iText.size(), ioTable); }

void cTsvTable::Parse(const char* iText, size_t iLength, cTsvTable& ioTable)
{
    const char* p = iText;
    const char* const end = iText + iLength;
    int commentDepth = 0;
    while (p < end)
    {
        ioTable.fRows.emplace_back();
        std::vector<std::string>& row = ioTable.fRows.back();

        if (startsWith(p, end, "/*"))
            ++commentDepth;
        else if (commentDepth > 0)
        {
            if (startsWith(p, end, "*/"))
                --commentDepth;
        }
        else if (*p == ';' || startsWith(p, end, "//"))
        {
        }
        else
        {
            while (true)
            {
                const char* cellStart = p;
                while (p < end && *p != '\t' && !isLineEnd(*p))
                    ++p;
                row.emplace_back(cellStart, p);
                if (p == end || *p != '\t')
                    break;
                ++p;  // the TAB
                if (p == end || isLineEnd(*p))
                    break;
            }
        }

        while (p < end && !isLineEnd(*p))
            ++p;
        if (p < end)
        {
            const bool crLf = *p == '\r' && p + 1 < end && p[1] == '\n';
            p += crLf ? 2 : 1;
        }
    }
}

int cTsvTable::GetNumRows() const { return static_cast<int>(fRows.size()); }

int cTsvTable::GetNumColumns(int iRow) const
{
    if (iRow < 0 || iRow >= GetNumRows())
        return 0;
    return static_cast<int>(fRows[static_cast<size_t>(iRow)].size());
}

bool cTsvTable::HasCell(int iRow, int iColumn) const { return findCell(iRow, iColumn) != nullptr; }

bool cTsvTable::isEmptyRow(int iRow) const
{
    if (iRow < 0 || iRow >= GetNumRows())
        return true;
    const auto& row = fRows[static_cast<size_t>(iRow)];
    return row.empty() || (row.size() == 1 && row[0].empty());
}

const std::string* cTsvTable::findCell(int iRow, int iColumn) const
{
    if (iRow < 0 || iColumn < 0 || iRow >= GetNumRows())
        return nullptr;
    const auto& row = fRows[static_cast<size_t>(iRow)];
    if (iColumn >= static_cast<int>(row.size()))
        return nullptr;
    return &row[static_cast<size_t>(iColumn)];
}

std::string cTsvTable::GetString(int iRow, int iColumn, const std::string& iDefault) const
{
    const std::string* cell = findCell(iRow, iColumn);
    return cell && !cell->empty() ? *cell : iDefault;
}

int cTsvTable::GetInt(int iRow, int iColumn, int iDefault) const
{
    const std::string* cell = findCell(iRow, iColumn);
    int value = 0;
    return cell && parseInt(*cell, value) ? value : iDefault;
}

double cTsvTable::GetDouble(int iRow, int iColumn, double iDefault) const
{
    const std::string* cell = findCell(iRow, iColumn);
    double value = 0.0;
    return cell && parseDouble(*cell, value) ? value : iDefault;
}

std::string cTsvTable::GetRequiredString(int iRow, int iColumn, const std::string& iErrorMessage) const
{
    const std::string* cell = findCell(iRow, iColumn);
    if (!cell || cell->empty())
        throwMissingCell(iErrorMessage, iRow, iColumn);
    return *cell;
}

int cTsvTable::GetRequiredInt(int iRow, int iColumn, const std::string& iErrorMessage) const
{
    const std::string* cell = findCell(iRow, iColumn);
    int value = 0;
    if (!cell || !parseInt(*cell, value))
        throwMissingCell(iErrorMessage, iRow, iColumn);
    return value;
}

double cTsvTable::GetRequiredDouble(int iRow, int iColumn, const std::string& iErrorMessage) const
{
    const std::string* cell = findCell(iRow, iColumn);
    double value = 0.0;
    if (!cell || !parseDouble(*cell, value))
        throwMissingCell(iErrorMessage, iRow, iColumn);
    return value;
}

std::string CalcRowColumnString(int iRow, int iColumn)
{
    return " (row " + std::to_string(iRow + 1) + ", column " + std::to_string(iColumn + 1) + ")";
}
