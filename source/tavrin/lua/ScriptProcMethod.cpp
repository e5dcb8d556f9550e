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

        // The argument errors in their order, out of the path of calls that pass.
        [[noreturn, gnu::noinline]] void refuseProc(const cCall& iCall)
        {
            if (iCall.fConnection.getListener() == nullptr)
                raiseArgumentError(iCall, "Expected hardCodedListener!");
            raiseArgumentError(iCall, "proc() Bad parameters!");
        }

        // The "lua proc(%s)" scope, only while the verbose trace is on.
        [[gnu::noinline]] void procTraced(iHardCodedLuaListener& iListener, const std::string& iName,
                                          const LuaValueList& iArguments, LuaValueList& oResults)
        {
            cTraceScope scope(true, eLogLevel_Debug);
            scope.begin("lua proc(%s)", iName.c_str());
            iListener.proc(iName, iArguments, oResults);
        }

        void proc(const cCall& iCall, LuaValueList& oResults)
        {
            iHardCodedLuaListener* listener = iCall.fConnection.getListener();
            const LuaValueList& arguments = iCall.fArguments;
            const int kind = arguments.empty() ? Lua::eLuaType_nil : arguments[0].type();
            if (listener == nullptr || (kind != Lua::eLuaType_string && kind != Lua::eLuaType_table))
                refuseProc(iCall);
            const std::string& name = kind == Lua::eLuaType_string ? arguments[0].asString() : kRunProc;
            if (isTraceEnabled())
                procTraced(*listener, name, arguments, oResults);
            else
                listener->proc(name, arguments, oResults);
        }
    }

    void appendProcMethods(std::vector<cMethod>& ioMethods) { ioMethods.push_back({"proc", nullptr, proc}); }
}
