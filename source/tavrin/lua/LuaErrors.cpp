/*
 * Builds the binding's exceptions and turns a Lua status code into the matching one, with the
 * tracing placed in the base constructor so that each derived kind gets it.
 */
#include "LuaErrors.h"

#include "platform/common/DebugAids.h"
#include "platform/common/LogUtils.h"

#include <lua.hpp>

namespace Lua
{
    LuaError::LuaError(const std::string& iMessage) : std::runtime_error(iMessage)
    {
        if (isAnyTraceEnabled())
        {
            logPrintf(eLogLevel_Info, "LuaError: %s", iMessage.c_str());
            traceStack();
        }
    }

    // The text is built from the parameters because the base is constructed before fExpected and
    // fFound.
    TypeMismatchError::TypeMismatchError(const std::string& iExpectedType, const std::string& iFoundType)
        : LuaError("Type mismatch: '" + iExpectedType + "' was expected but '" + iFoundType + "' was found."),
          fExpected(iExpectedType), fFound(iFoundType)
    {
    }

    void throwLuaStatusError(int iStatus, const std::string& iMessage)
    {
        switch (iStatus)
        {
        case LUA_ERRSYNTAX:
            throw LuaSyntaxError(iMessage);
        case LUA_ERRMEM:
            throw LuaMemoryError(iMessage);
        case LUA_ERRERR:
            throw LuaErrorError(iMessage);
        case LUA_ERRFILE:
            throw LuaFileError(iMessage);
        // LUA_ERRRUN ends here, along with any status not listed above.
        default:
            throw LuaRunTimeError(iMessage);
        }
    }
}
