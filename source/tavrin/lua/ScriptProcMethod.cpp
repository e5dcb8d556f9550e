// cpp:proc, the one door from scripts to the engine's procedures: the connection's owner answers
// through its iHardCodedLuaListener.

#include "LuaWithModelConnection.h"
#include "ScriptObject.h"
#include "platform/common/Exceptions.h"

namespace ScriptObject
{
    namespace
    {
        using Lua::LuaValueList;

        LuaValueList proc(const cCall& iCall)
        {
            iHardCodedLuaListener* listener = iCall.fConnection.getListener();
            if (listener == nullptr)
                raiseArgumentError(iCall, "Expected hardCodedListener!");
            const LuaValueList& arguments = iCall.fArguments;
            if (arguments.empty() ||
                (arguments[0].type() != Lua::eLuaType_string && arguments[0].type() != Lua::eLuaType_table))
                raiseArgumentError(iCall, "proc() Bad parameters!");
            // A table asks for runProc; it stays element 0 for the handler.
            static const std::string kRunProc = "runProc";
            const std::string& name = arguments[0].type() == Lua::eLuaType_string ? arguments[0].asString() : kRunProc;
            const bool tracing = isTraceEnabled();
            cTraceScope scope(tracing, eLogLevel_Debug);
            if (tracing)
                scope.begin("lua proc(%s)", name.c_str());
            LuaValueList results = takeSpareList(iCall.fConnection);
            listener->proc(name, arguments, results);
            return results;
        }
    }

    void appendProcMethods(std::vector<cMethod>& ioMethods) { ioMethods.push_back({"proc", proc}); }
}
