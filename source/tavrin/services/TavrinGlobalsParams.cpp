// The Model of an engine instance from the parameter table "Params.csv" of "app": one object per
// row with its default, type and host text style as attribute objects "<name>.<attribute>", and one
// string object per set column ("Set_..." from the fourth column on) holding its members' ids as
// little-endian 32-bit integers.

#include "TavrinGlobals.h"

#include "platform/common/CsvTable.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "platform/os/ClassicLocale.h"

#include <cstring>

namespace
{
    // The numbers matter beyond this file's switches: createModelFromParams writes them as the
    // "Type" attribute, so renumbering changes what the Model holds.
    enum eParamType
    {
        eParamType_Float = 0,
        eParamType_String = 1,
        eParamType_Bool = 2,
        eParamType_Unknown = 3,
    };

    // The match is exact and case-sensitive; an empty or misspelt cell becomes Unknown, which is
    // later declared as a number and not rejected.
    eParamType classifyType(const std::string& iCell)
    {
        if (iCell == "float")
            return eParamType_Float;
        if (iCell == "string")
            return eParamType_String;
        if (iCell == "bool")
            return eParamType_Bool;
        return eParamType_Unknown;
    }

    // 0 for an empty cell or one that does not begin with a number.
    float defaultAsNumber(const char* iCell)
    {
        char* end = nullptr;
        const double value = QVR::OS::parseDoubleClassic(iCell, &end);
        return end == iCell ? 0.0f : static_cast<float>(value);
    }

    // Works on the unsigned value, so the shifts are well defined for a negative id too. Id 258
    // (0x102) appends the bytes 02 01 00 00.
    void appendLittleEndian(std::string& ioBytes, int32_t iValue)
    {
        const auto value = static_cast<uint32_t>(iValue);
        for (int shift = 0; shift < 32; shift += 8)
            ioBytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }

    // Collects one set while the rows are read; fMemberBytes grows by four bytes per member, in
    // row order.
    struct tSetColumn
    {
        int fColumn;
        std::string fName;
        std::string fMemberBytes;
    };
}

// Sets are declared only after the row loop, since their content is the ids that declaring the
// rows returned. Without the table the store gets just three fallback objects.
std::shared_ptr<Model::iStore> cTavrinGlobals::createModelFromParams(int iCapacity)
{
    Model::tStore store = Model::makeStore(iCapacity);
    if (!resourceExists("app", "Params.csv", true))
    {
        const int state = store->declare("Set_State", 1);
        store->setString(state, "", 0);
        store->setFloat(store->declare("PlugWidth", 0), 640.0f);
        store->setFloat(store->declare("PlugHeight", 0), 480.0f);
        return store;
    }

    std::vector<uint8_t> bytes;
    getRawResource("app", "Params.csv", true, bytes);
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    // The bytes need not end in a zero, so the search is bounded by their count.
    const int length = static_cast<int>(::strnlen(text, bytes.size()));  // the table ends at its first zero byte
    const cCsvTable table(text, length, ',', '"', '\r', '\n');
    // A table that is present but has no rows gives a store with nothing declared, not the
    // fallback objects.
    if (table.getNumRows() == 0)
        return store;

    const int nameColumn = table.findColumn(0, "SymbolName");
    const int defaultColumn = table.findColumn(0, "Default");
    const int typeColumn = table.findColumn(0, "Type");
    const int textStyleColumn = table.findColumn(0, "HostTextStyle");
    std::vector<tSetColumn> sets;
    for (int column = 3; column < table.getNumColumns(); ++column)
    {
        const std::string header = table.getCell(0, column);
        if (header.compare(0, 4, "Set_") == 0)
            sets.push_back({column, header, {}});
    }

    // Row 0 holds the headers.
    for (int row = 1; row < table.getNumRows(); ++row)
    {
        const eParamType type = classifyType(table.getCell(row, typeColumn));
        const char* defaultCell = table.getCell(row, defaultColumn);
        // Only "string" rows become string objects; bool and unknown types are stored as numbers.
        const int id = store->declare(table.getCell(row, nameColumn), type == eParamType_String ? 1 : 0);
        if (type == eParamType_String)
        {
            setParamAttributeString(store, id, "Default", defaultCell);
            store->setString(id, defaultCell, -1);
            setParamAttributeFloat(store, id, "Type", 1.0f);
        }
        else
        {
            const float value = defaultAsNumber(defaultCell);
            // A zero default gets no attribute, so readers must pass 0 as their fallback. A cell
            // "0.5" sets both attribute and value to 0.5; "0" or "abc" sets only the value, to 0.
            if (value != 0.0f)
                setParamAttributeFloat(store, id, "Default", value);
            store->setFloat(id, value);
            // A missing "Type" means float; bool rows get 2 and unknown ones 3.
            if (type != eParamType_Float)
                setParamAttributeFloat(store, id, "Type", static_cast<float>(type));
        }
        const char* textStyle = table.getCell(row, textStyleColumn);
        // The column index is tested first, so the cell is not read when the table lacks this
        // column.
        if (textStyleColumn >= 0 && *textStyle != '\0')
            setParamAttributeString(store, id, "HostTextStyle", textStyle);
        // Any text in the cell makes the row a member, even "0"; only an empty cell leaves it out.
        for (tSetColumn& set : sets)
            if (*table.getCell(row, set.fColumn) != '\0')
                appendLittleEndian(set.fMemberBytes, id);
    }

    for (const tSetColumn& set : sets)
    {
        const int id = store->declare(set.fName.c_str(), 1);
        // The byte count must be passed because ids contain zero bytes: id 5 is 05 00 00 00. A set
        // without members is still declared, with an empty string.
        store->setString(id, set.fMemberBytes.data(), static_cast<int>(set.fMemberBytes.size()));
    }
    return store;
}

void cTavrinGlobals::setParamAttributeFloat(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                            const char* iAttribute, float iValue)
{
    // The true asks for the attribute object to be created when missing; the last argument is its
    // kind, 0 for a number and 1 for a string, as with declare.
    const int id = Model::findSubParam(iStore, iId, iAttribute, true, 0);
    iStore->setFloat(id, iValue);
}

void cTavrinGlobals::setParamAttributeString(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                             const char* iAttribute, const char* iText)
{
    const int id = Model::findSubParam(iStore, iId, iAttribute, true, 1);
    iStore->setString(id, iText != nullptr ? iText : "", -1);
}

float cTavrinGlobals::getParamAttributeFloat(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                             const char* iAttribute, float iDefault)
{
    // Looks up without creating, so asking for an absent attribute yields iDefault and adds
    // nothing to the store.
    const int id = Model::findSubParam(iStore, iId, iAttribute, false, 0);
    return id < 0 ? iDefault : iStore->getFloat(id);
}

// The result refers to the caller's oText, which is overwritten in either case; a null iDefault
// counts as empty text.
std::string& cTavrinGlobals::getParamAttributeString(const std::shared_ptr<Model::iStore>& iStore, int iId,
                                                     const char* iAttribute, std::string& oText,
                                                     const char* iDefault)
{
    const int id = Model::findSubParam(iStore, iId, iAttribute, false, 1);
    if (id < 0)
        oText = iDefault != nullptr ? iDefault : "";
    else
        iStore->getString(id, oText);
    return oText;
}
