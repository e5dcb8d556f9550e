/*
 * Keeps a value as a type code plus the field that belongs to it, with tables, functions and
 * userdata in heap objects owned by that value alone, so a copy duplicates everything below it.
 * Accessors check the code before they touch a pointer, which relies on code and pointer being set
 * together. LuaValueLess orders the table maps and also defines equality, so a change to it
 * affects lookup, iteration and comparison at once.
 */
#include "LuaValue.h"

#include "LuaErrors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace Lua
{
    // The const operator[] returns a reference to this object for absent keys, so it has to
    // outlive the values that are read.
    const LuaValue LuaValue::kNil;

    // A null pointer gives an empty string, not nil. The text ends at its first zero byte; the
    // std::string forms keep such bytes.
    LuaValue::LuaValue(const char* iText) : fType(eLuaType_string), fBytes(iText ? iText : "") {}
    LuaValue::LuaValue(const std::string& iBytes) : fType(eLuaType_string), fBytes(iBytes) {}
    LuaValue::LuaValue(const LuaValueMap& iTable)
        : fType(eLuaType_table), fTable(new LuaValueMap(iTable))
    {
    }
    // Takes over the entries of the given map, so a large table just built is not copied again.
    LuaValue::LuaValue(LuaValueMap&& iTable)
        : fType(eLuaType_table), fTable(new LuaValueMap(std::move(iTable)))
    {
    }
    LuaValue::LuaValue(const LuaFunction& iFunction)
        : fType(eLuaType_function), fFunction(new LuaFunction(iFunction))
    {
    }
    LuaValue::LuaValue(const LuaUserData& iUserData)
        : fType(iUserData.isLight() ? eLuaType_lightUserData : eLuaType_userData),
          fUserData(new LuaUserData(iUserData))
    {
    }

    // The old content is cleared only after the copy succeeded, so an exception while copying
    // leaves this value as it was.
    LuaValue& LuaValue::operator=(const LuaValue& iOther)
    {
        if (this != &iOther)
        {
            LuaValue copy(iOther);  // the source may live inside this value's own table
            clear();
            moveFrom(copy);
        }
        return *this;
    }
    LuaValue& LuaValue::operator=(LuaValue&& iOther) noexcept
    {
        if (this != &iOther)
        {
            // The source may be an entry of this value's own table, as in v = std::move(v["a"]).
            // Its content is taken out first, because clear() then destroys that entry together
            // with the table.
            LuaValue taken;
            taken.moveFrom(iOther);
            clear();
            moveFrom(taken);
        }
        return *this;
    }

    LuaValue LuaValue::newTable() { return LuaValue(LuaValueMap()); }

    void LuaValue::clear()
    {
        fType = eLuaType_nil;
        fBoolean = false;
        fNumber = 0.0;
        fBytes.clear();
        resetObjects();
    }

    // Deleting a table destroys its keys and values, so nested tables come back through here level
    // by level.
    void LuaObjectDelete::operator()(LuaValueMap* iTable) const { delete iTable; }
    void LuaObjectDelete::operator()(LuaFunction* iFunction) const { delete iFunction; }
    void LuaObjectDelete::operator()(LuaUserData* iUserData) const { delete iUserData; }

    // Leaves fType alone, so the caller must set a new type before the value is read again.
    void LuaValue::resetObjects()
    {
        fTable.reset();
        fFunction.reset();
        fUserData.reset();
    }

    // Expects the pointers of this value to be empty, as they are in the copy constructor. Copying
    // the map copies every key and value in turn, so the two tables share nothing.
    void LuaValue::copyObjectsFrom(const LuaValue& iOther)
    {
        if (iOther.fTable)
            fTable.reset(new LuaValueMap(*iOther.fTable));
        if (iOther.fFunction)
            fFunction.reset(new LuaFunction(*iOther.fFunction));
        if (iOther.fUserData)
            fUserData.reset(new LuaUserData(*iOther.fUserData));
    }

    const char* LuaValue::typeName(int iType)
    {
        switch (iType)
        {
        case eLuaType_nil:
            return "nil";
        case eLuaType_boolean:
            return "boolean";
        // Both kinds share one name, so LuaValueLess finds them equal by name and has to tell them
        // apart itself.
        case eLuaType_lightUserData:
        case eLuaType_userData:
            return "userdata";
        case eLuaType_number:
            return "number";
        case eLuaType_string:
            return "string";
        case eLuaType_table:
            return "table";
        case eLuaType_function:
            return "function";
        // Codes outside the enum end here, such as Lua's -1 for an index that holds nothing.
        default:
            return "no value";
        }
    }

    std::string LuaValue::typeName() const { return typeName(fType); }



    int64_t LuaValue::asInteger() const
    {
        const double number = asNumber();
        // NaN fails both comparisons below and would reach the cast, whose result is undefined for
        // it.
        if (std::isnan(number))
            return 0;
        // As a double this limit rounds up to 2^63, one more than int64_t can hold, so equality
        // must saturate too. The lower limit is exact. Between them the cast drops the fraction:
        // -2.7 gives -2.
        if (number >= 9223372036854775807.0)
            return std::numeric_limits<int64_t>::max();
        if (number <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(number);
    }

    void LuaValue::throwTypeMismatch(const char* iExpected) const { throw TypeMismatchError(iExpected, typeName()); }


    const LuaValueMap& LuaValue::asTable() const
    {
        if (fType != eLuaType_table)
            throw TypeMismatchError("table", typeName());
        // The table type is set only together with fTable, and a value that was moved from becomes
        // nil, so the pointer is not null here.
        return *fTable;
    }

    LuaValueMap& LuaValue::asTable()
    {
        if (fType != eLuaType_table)
            throw TypeMismatchError("table", typeName());
        return *fTable;
    }

    const LuaFunction& LuaValue::asFunction() const
    {
        if (fType != eLuaType_function)
            throw TypeMismatchError("function", typeName());
        return *fFunction;
    }

    const LuaUserData& LuaValue::asUserData() const
    {
        if (fType != eLuaType_userData && fType != eLuaType_lightUserData)
            throw TypeMismatchError("userdata", typeName());
        return *fUserData;
    }

    const LuaValue& LuaValue::operator[](const LuaValue& iKey) const
    {
        const LuaValueMap& table = asTable();
        const auto found = table.find(iKey);
        // An absent key and a key stored with nil look the same to the caller.
        return found == table.end() ? kNil : found->second;
    }

    // On a non-const value this form is chosen even for a plain read, and a missing key then stays
    // in the map with a nil value, which counts when tables are compared.
    LuaValue& LuaValue::operator[](const LuaValue& iKey) { return asTable()[iKey]; }

    bool LuaValue::operator==(const LuaValue& iOther) const
    {
        // Equal means that neither sorts before the other, so tables are compared by content and
        // not by identity.
        return !LuaValueLess()(*this, iOther) && !LuaValueLess()(iOther, *this);
    }

    bool LuaValueLess::operator()(const LuaValue& iFirst, const LuaValue& iSecond) const
    {
        // Values of different types are settled by name alone: true sorts before 5 because
        // "boolean" comes before "number".
        const int byName = std::strcmp(LuaValue::typeName(iFirst.type()), LuaValue::typeName(iSecond.type()));
        if (byName != 0)
            return byName < 0;
        switch (iFirst.type())
        {
        case eLuaType_nil:
            return false;
        case eLuaType_boolean:
            return iFirst.asBoolean() < iSecond.asBoolean();
        case eLuaType_number:
            return iFirst.asNumber() < iSecond.asNumber();
        case eLuaType_string:
            return iFirst.asString() < iSecond.asString();
        case eLuaType_table:
        {
            const LuaValueMap& first = iFirst.asTable();
            const LuaValueMap& second = iSecond.asTable();
            // The first differing entry decides, and a table that is a prefix of the other is
            // less. {[1]=1,[2]=2} sorts before {[1]=1,[3]=0}, since key 2 is below key 3 and the
            // values are not reached.
            return std::lexicographical_compare(
                first.begin(), first.end(), second.begin(), second.end(),
                [](const LuaValueMap::value_type& iA, const LuaValueMap::value_type& iB) {
                    const LuaValueLess less;
                    if (less(iA.first, iB.first))
                        return true;
                    // Values count only between equal keys, so a greater key must end the
                    // comparison here.
                    if (less(iB.first, iA.first))
                        return false;
                    return less(iA.second, iB.second);
                });
        }
        case eLuaType_function:
        {
            const LuaFunction& first = iFirst.asFunction();
            const LuaFunction& second = iSecond.asFunction();
            // Native functions sort before chunks, so the comparisons below always have two of one
            // kind.
            if (first.isNative() != second.isNative())
                return first.isNative();
            if (first.isNative())
                return std::less<const void*>()(reinterpret_cast<const void*>(first.getNative()),
                                                reinterpret_cast<const void*>(second.getNative()));
            return first.getChunk() < second.getChunk();
        }
        default:
        {
            const LuaUserData& first = iFirst.asUserData();
            const LuaUserData& second = iSecond.asUserData();
            // Light and full userdata both arrive here; light ones sort first, then by address,
            // and full ones by their bytes.
            if (first.isLight() != second.isLight())
                return first.isLight();
            if (first.isLight())
                return std::less<void*>()(first.getLightPointer(), second.getLightPointer());
            return first.getBytes() < second.getBytes();
        }
        }
    }
}
