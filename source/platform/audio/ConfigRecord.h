#pragma once
// The cells of the first record of a block's comma-separated, double-quoted configuration text.

#include "platform/common/CsvTable.h"

#include <string>

namespace Block
{
    class cConfigRecord
    {
    public:
        explicit cConfigRecord(const std::string& iText)
        {
            fTable.parse(iText.data(), static_cast<int>(iText.size()), ',', '"', '\r', '\n');
        }
        int size() const { return fTable.getNumRows() > 0 ? fTable.getNumColumns() : 0; }
        // Empty beyond the record.
        std::string text(int iCell) const { return fTable.getCell(0, iCell); }
        // The decimal number the cell begins with; 0 when it has none.
        int number(int iCell) const { return fTable.getCellAsInt(0, iCell); }

    private:
        cCsvTable fTable;
    };
}
