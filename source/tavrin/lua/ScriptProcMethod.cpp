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

        // A table asks for runProc; it stays element 0 for the handler.
        const std::string kRunProc = "runProc";

        void proc(const cCall& iCall, LuaValueList& oResults)
        {
            iHardCodedLuaListener* listener = iCall.fConnection.getListener();
            if (listener == nullptr)
                raiseArgumentError(iCall, "Expected hardCodedListener!");
            const LuaValueList& arguments = iCall.fArguments;
            if (arguments.empty() ||
                (arguments[0].type() != Lua::eLuaType_string && arguments[0].type() != Lua::eLuaType_table))
                raiseArgumentError(iCall, "proc() Bad parameters!");
            const std::string& name = arguments[0].type() == Lua::eLuaType_string ? arguments[0].asString() : kRunProc;
            if (isTraceEnabled())
            {
                cTraceScope scope(true, eLogLevel_Debug);
                scope.begin("lua proc(%s)", name.c_str());
                listener->proc(name, arguments, oResults);
            }
            else
                listener->proc(name, arguments, oResults);
        }
    }

    void appendProcMethods(std::vector<cMethod>& ioMethods) { ioMethods.push_back({"proc", nullptr, proc}); }
}
