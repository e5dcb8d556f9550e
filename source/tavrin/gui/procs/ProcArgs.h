#pragma once
// Argument readers shared by the procedure handlers.

#include "tavrin/lua/LuaValue.h"

#include <cstdint>
#include <string>

namespace QVR::GUI
{
    // The argument at a position; nil past the end of the list, so a typed read of a missing
    // argument fails with the type-mismatch error instead of reading beyond the list.
    const Lua::LuaValue& procArg(const Lua::LuaValueList& iArguments, size_t iPosition);
    // Handlers that read their arguments with a checked index: fewer than iCount values throw
    // std::out_of_range "invalid vector subscript", the text scripts know from that read.
    void requireProcArgs(const Lua::LuaValueList& iArguments, size_t iCount);
    // The string argument at a position ("Wrong type!" for another type).
    inline const std::string& textArg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        return procArg(iArguments, iPosition).asString();
    }
    // The progress prefix of a table-form call (the option table's "modelPrefix"); position 0 must be
    // the option table.
    std::string progressPrefix(const Lua::LuaValueList& iArguments);
    // The integer argument at a position, limited to the int32 range.
    int32_t clampedIntArg(const Lua::LuaValueList& iArguments, size_t iPosition);
}

// The string under the key, or the default when absent; "Wrong type!" for another type.
std::string getLuaTableString(const Lua::LuaValueMap& iTable, const char* iKey, std::string iDefault);
// The string under the key; an absent key is entered with the empty string.
std::string getLuaTableStringOrEmpty(Lua::LuaValueMap& ioTable, const char* iKey);
double getLuaTableNumber(const Lua::LuaValueMap& iTable, const char* iKey, double iDefault);
Lua::LuaValue getLuaTableValue(const Lua::LuaValueMap& iTable, const char* iKey, Lua::LuaValue iDefault);
