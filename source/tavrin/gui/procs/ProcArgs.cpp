/*
 * Reads typed values out of a procedure's argument list and out of Lua tables. clampedIntArg and
 * progressPrefix go through procArg, which turns a position past the end into nil, so they never
 * index beyond the list. The table readers that take a default share findKey, which looks a key up
 * without inserting it; the string and number readers throw when a value is present but has
 * another type.
 */
#include "ProcArgs.h"

#include "platform/common/Exceptions.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace QVR::GUI
{
    int32_t clampedIntArg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        // Values outside the range stop at its ends: 3000000000 becomes 2147483647 instead of
        // wrapping to a negative number.
        const int64_t value = procArg(iArguments, iPosition).asInteger();
        return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
    }

    std::string progressPrefix(const Lua::LuaValueList& iArguments)
    {
        const Lua::LuaValue& prefix = procArg(iArguments, 0)[Lua::LuaValue("modelPrefix")];
        return prefix.type() == Lua::eLuaType_string ? prefix.asString() : std::string();
    }

    const Lua::LuaValue& procArg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        return iPosition < iArguments.size() ? iArguments[iPosition] : Lua::LuaValue::kNil;
    }

    void requireProcArgs(const Lua::LuaValueList& iArguments, size_t iCount)
    {
        if (iArguments.size() < iCount)
            throw std::out_of_range("invalid vector subscript");
    }
}

namespace
{
    const Lua::LuaValue* findKey(const Lua::LuaValueMap& iTable, const char* iKey)
    {
        const auto found = iTable.find(Lua::LuaValue(iKey));
        return found == iTable.end() ? nullptr : &found->second;
    }
}

std::string getLuaTableString(const Lua::LuaValueMap& iTable, const char* iKey, std::string iDefault)
{
    const Lua::LuaValue* value = findKey(iTable, iKey);
    if (value == nullptr)
        return iDefault;
    // The default covers only an absent key; an entry that holds nil fails here.
    if (value->type() != Lua::eLuaType_string)
        THROW(std::runtime_error("Wrong type!"));
    return value->asString();
}

std::string getLuaTableStringOrEmpty(Lua::LuaValueMap& ioTable, const char* iKey)
{
    // Indexing enters a value for an absent key, and a nil is then replaced by the empty string,
    // so the caller's table changes. A key that already holds nil is treated the same way.
    Lua::LuaValue& value = ioTable[Lua::LuaValue(iKey)];
    if (value.isNil())
        value = Lua::LuaValue(std::string());
    return value.asString();
}

double getLuaTableNumber(const Lua::LuaValueMap& iTable, const char* iKey, double iDefault)
{
    const Lua::LuaValue* value = findKey(iTable, iKey);
    if (value == nullptr)
        return iDefault;
    if (value->type() != Lua::eLuaType_number)
        THROW(std::runtime_error("Wrong type!"));
    return value->asNumber();
}

Lua::LuaValue getLuaTableValue(const Lua::LuaValueMap& iTable, const char* iKey, Lua::LuaValue iDefault)
{
    const Lua::LuaValue* value = findKey(iTable, iKey);
    return value == nullptr ? std::move(iDefault) : *value;
}
