// Developer aids of cpp: the debug hooks, log lines from scripts, verbose tracing, script
// errors, assertion hooks and the alert box.

#include "LuaDebugHooks.h"
#include "LuaErrors.h"
#include "LuaWithModelConnection.h"
#include "ScriptObject.h"
#include "platform/common/Alert.h"
#include "platform/common/DebugAids.h"
#include "platform/common/Exceptions.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <cmath>

namespace ScriptObject
{
    namespace
    {
        using Lua::LuaValue;
        using Lua::LuaValueList;

        // Each report goes to this same path, once per call that switches kind 3 off.
        const char* const kProfileReportPath = "Settings/lua_profile_report.txt";

        // Kind 1 is the call trace, 2 the call stack and 3 the profiler. The number is truncated
        // toward zero, so 2.9 selects 2. Another number changes no flag, yet the hook is still
        // installed again from the flags the connection holds.
        LuaValueList luaDebugHookEnable(const cCall& iCall)
        {
            requireArguments(iCall, 2, 2, {Lua::eLuaType_number, Lua::eLuaType_boolean},
                             "luaDebugHookEnable() Bad parameters!");
            const double kind = std::trunc(iCall.fArguments[0].asNumber());
            const bool on = iCall.fArguments[1].asBoolean();
            cLuaWithModelConnection& connection = iCall.fConnection;
            if (kind == 1.0)
                connection.fCallTraceHook = on;
            else if (kind == 2.0)
                connection.fCallStackHook = on;
            else if (kind == 3.0)
                connection.fProfilerHook = on;
            lua_State* state = connection.getRawState();
            // This tests the request, not the earlier flag, so switching kind 3 off writes a
            // report even if it was not on. The report is made before the hook is installed again
            // without the profiler.
            if (kind == 3.0 && !on)
            {
                const std::string report = LuaDebugHooks::makeLuaProfileReport(state);
                connection.getServices()->saveTextResource("user", kProfileReportPath, false, report, false);
            }
            // Passing all three flags lets a change of one kind leave the other two in force.
            LuaDebugHooks::installHook(state, connection.fCallTraceHook, connection.fCallStackHook,
                                       connection.fProfilerHook);
            return {};
        }

        // The check comes first because fArguments[0] is read without a further test. The result
        // refers to the call's own argument, so it must not be used after iCall is gone.
        const std::string& callTextArgument(const cCall& iCall, const char* iMessage)
        {
            requireArguments(iCall, 1, 1, {Lua::eLuaType_string}, iMessage);
            return iCall.fArguments[0].asString();
        }

        LuaValueList trace(const cCall& iCall)
        {
            const std::string& text = callTextArgument(iCall, "trace() Bad parameters!");
            // The text is an argument of "%s" and not the format itself, so a percent sign in a
            // script's text is printed as it stands.
            LOG_INFO("[lua] %s", text.c_str());
            return {};
        }

        // What the user was told belongs in every log, also the default one without traces.
        LuaValueList traceAlways(const cCall& iCall)
        {
            const std::string& text = callTextArgument(iCall, "traceAlways() Bad parameters!");
            logPrintf(eLogLevel_Info, "[lua] %s", text.c_str());
            return {};
        }

        LuaValueList traceV(const cCall& iCall)
        {
            const std::string& text = callTextArgument(iCall, "traceV() Bad parameters!");
            LOG_DEBUG("%s", text.c_str());
            return {};
        }

        // Logs at error level and returns normally, so the script runs on; luaThrow is the method
        // that ends the call with an exception.
        LuaValueList traceE(const cCall& iCall)
        {
            const std::string& text = callTextArgument(iCall, "traceE() Bad parameters!");
            LOG_ERROR("%s", text.c_str());
            return {};
        }

        LuaValueList traceEnable(const cCall& iCall)
        {
            requireArguments(iCall, 1, 1, {Lua::eLuaType_boolean}, "traceEnable() Bad parameters!");
            const bool on = iCall.fArguments[0].asBoolean();
            // One line goes before the switch and one after it, so where debug lines follow this
            // setting, one of the two is logged in either direction.
            LOG_DEBUG("lua traceEnable(%d) pre", on ? 1 : 0);
            setTraceEnabled(on, false);
            LOG_DEBUG("lua traceEnable(%d) post", on ? 1 : 0);
            return {};
        }

        // Takes any arguments and does nothing, so a script may call it without effect.
        LuaValueList debug(const cCall&) { return {}; }

        // Hands the result of alert() back to the script as the single return value.
        LuaValueList alertMethod(const cCall& iCall)
        {
            const std::string& text = callTextArgument(iCall, "alert() Bad parameters!");
            return {LuaValue(alert(text))};
        }

        LuaValueList luaThrow(const cCall& iCall)
        {
            const std::string& message = callTextArgument(iCall, "luaThrow() Bad parameters!");
            // The stack is printed before the throw, while the script's calls are still active.
            LuaDebugHooks::printLuaCallStack(iCall.fConnection.getRawState());
            THROW(Lua::LuaRunTimeError(message));
        }

        // A null text becomes an empty message, since a std::runtime_error must not be built from
        // a null pointer.
        void throwFailedCondition(const char* iConditionText)
        {
            THROW(std::runtime_error(iConditionText != nullptr ? iConditionText : ""));
        }

        LuaValueList setAssertThrows(const cCall& iCall)
        {
            requireArguments(iCall, 1, 1, {Lua::eLuaType_boolean}, "setAssertThrows() Bad parameters!");
            // With false the hook is set to nullptr, which takes throwFailedCondition out again.
            setThreadDebugHook(iCall.fArguments[0].asBoolean() ? throwFailedCondition : nullptr);
            return {};
        }
    }

    // Adds to the methods already in the list. The quoted names are what scripts call; alertMethod
    // differs from its script name because alert() is the function it calls.
    void appendDebugMethods(std::vector<cMethod>& ioMethods)
    {
        ioMethods.insert(ioMethods.end(), {{"luaDebugHookEnable", luaDebugHookEnable},
                                           {"trace", trace},
                                           {"traceAlways", traceAlways},
                                           {"traceV", traceV},
                                           {"traceE", traceE},
                                           {"traceEnable", traceEnable},
                                           {"debug", debug},
                                           {"alert", alertMethod},
                                           {"luaThrow", luaThrow},
                                           {"setAssertThrows", setAssertThrows}});
    }
}
