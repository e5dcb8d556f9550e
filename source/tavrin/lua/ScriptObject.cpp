/*
 * Gives Lua scripts the methods of the connection behind one global object. Registration turns
 * each entry of a sorted static table into a Lua closure over the same trampoline. A call then
 * goes from the trampoline through an exception guard to runMethod, which finds self, converts the
 * arguments, runs the native function and pushes its results. Exceptions on that path come out as
 * Lua error text that starts with the called name. The connection lends argument and result lists
 * per nesting depth, so a call made inside a method does not overwrite the outer call's lists.
 */
#include "ScriptObject.h"

#include "LuaClassExport.h"
#include "LuaDebugHooks.h"
#include "LuaErrors.h"
#include "LuaStackValues.h"
#include "LuaState.h"
#include "LuaWithModelConnection.h"
#include "platform/common/Exceptions.h"

#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace ScriptObject
{
    const char* const kClassName = "cLuaWithModelConnection";

    namespace
    {
        // Filled once; the method closures of every state point to its elements.
        const std::vector<cMethod>& methodTable()
        {
            // A function-local static is built once, even with several threads, and nothing here
            // changes the vector afterwards. Element addresses therefore stay valid, which the
            // closures rely on; sorting has to finish before the first address is taken.
            static const std::vector<cMethod> sTable = [] {
                std::vector<cMethod> methods;
                appendModelMethods(methods);
                appendHookMethods(methods);
                appendDebugMethods(methods);
                appendProcMethods(methods);
                appendResourceMethods(methods);
                std::sort(methods.begin(), methods.end(),
                          [](const cMethod& iA, const cMethod& iB) { return std::strcmp(iA.fName, iB.fName) < 0; });
                return methods;
            }();
            return sTable;
        }

        // "Error found when calling '<name>': ", with the name under which Lua called the function,
        // or the registered name when Lua knows none.
        std::string errorPrefix(lua_State* iState, const char* iRegisteredName)
        {
            lua_Debug info;
            const char* name = nullptr;
            // Level 0 is the running C function itself, and "n" asks how its caller named it. The
            // name stays null when the call site offers none, for example when pcall calls the
            // function directly.
            if (lua_getstack(iState, 0, &info) && lua_getinfo(iState, "n", &info))
                name = info.name;
            return std::string("Error found when calling '") + (name != nullptr ? name : iRegisteredName) + "': ";
        }

        // The lists of one call: the connection's lists of the next nesting depth, or lists of its
        // own for an object that holds no connection.
        class cCallScope
        {
        public:
            explicit cCallScope(cLuaWithModelConnection* iConnection) : fConnection(iConnection)
            {
                if (fConnection != nullptr)
                    fLists = &fConnection->enterCall();
                else
                {
                    fOwn = std::make_unique<cLuaWithModelConnection::cCallLists>();
                    fLists = fOwn.get();
                }
            }
            ~cCallScope()
            {
                // Runs on return and on exceptions alike, so each enterCall is matched by one
                // leaveCall and the depth stays right after a failed method.
                if (fConnection != nullptr)
                    fConnection->leaveCall();
            }
            cCallScope(const cCallScope&) = delete;
            cCallScope& operator=(const cCallScope&) = delete;
            cLuaWithModelConnection::cCallLists& lists() { return *fLists; }

        private:
            cLuaWithModelConnection* fConnection;
            std::unique_ptr<cLuaWithModelConnection::cCallLists> fOwn;
            cLuaWithModelConnection::cCallLists* fLists = nullptr;
        };

        // iCount: the values of the call, which stay below the results (Lua returns the top ones).
        // Lua made LUA_MINSTACK free slots above them for the call; one stays for an error message.
        [[gnu::always_inline]] inline void pushResults(lua_State* iState, int iCount,
                                                       const Lua::LuaValueList& iResults)
        {
            // With 3 arguments and nothing else on the stack, used is 3 - 3 = 0. LUA_MINSTACK is
            // 20, so 19 results go straight in, while 20 ask lua_checkstack for 21 slots. The max
            // keeps a stack shorter than iCount from wrapping to a huge size_t.
            const size_t used = static_cast<size_t>(std::max(lua_gettop(iState) - iCount, 0));
            if (used + iResults.size() >= LUA_MINSTACK &&
                !lua_checkstack(iState, static_cast<int>(std::min<size_t>(iResults.size(), 8000)) + 1))
                throw std::runtime_error("Too many results for the Lua stack");
            Lua::pushLuaValuesInRoom(iState, iResults);
        }

        int runMethod(lua_State* iState, const cMethod& iMethod, const Lua::LuaMethodUpvalue& iUpvalue)
        {
            const int count = lua_gettop(iState);
            Lua::LuaObjectBox* box = Lua::toSelf(iState, lua_touserdata(iState, 1), iUpvalue);
            if (box == nullptr)
            {
                // A null box has two causes: the first value is no full userdata, as in
                // cpp.proc("x") with a dot, or it is userdata that is not accepted as self. A call
                // without any value is reported as nil, because luaL_typename would say "no
                // value".
                if (count < 1 || lua_type(iState, 1) != LUA_TUSERDATA)
                    throw Lua::TypeMismatchError("userdata", count < 1 ? "nil" : luaL_typename(iState, 1));
                throw Lua::TypeMismatchError(kClassName, "userdata");
            }
            auto* connection = static_cast<cLuaWithModelConnection*>(box->fObject);
            cCallScope scope(connection);
            // The list still holds the previous call's values at this depth: they are overwritten.
            Lua::LuaValueList& arguments = scope.lists().fArguments;
            // For cpp:proc("a", 1) count is 3: self at index 1, the arguments at 2 and 3. With
            // self alone the range is empty.
            Lua::assignLuaValues(iState, 2, count, arguments);
            // This test has to come before cCall is built, because cCall holds a reference made
            // from the pointer.
            if (connection == nullptr || !connection->isBound())
                throw std::runtime_error(std::string(iMethod.fName) + "() called on an object bound to no Model");

            const cCall call{*connection, iState, arguments};
            if (iMethod.fFilling != nullptr)
            {
                Lua::LuaValueList& results = scope.lists().fResults;
                iMethod.fFilling(call, results);
                // The results must reach the Lua stack while scope is alive; afterwards another
                // call at this depth may reuse the list.
                pushResults(iState, count, results);
                return static_cast<int>(results.size());
            }
            const Lua::LuaValueList results = iMethod.fFunction(call);
            pushResults(iState, count, results);
            return static_cast<int>(results.size());
        }

        int methodTrampoline(lua_State* iState)
        {
            // The closure's first upvalue leads to the record whose fMethod is the table entry
            // given at registration, so one C function serves every method.
            const auto* upvalue = static_cast<const Lua::LuaMethodUpvalue*>(lua_touserdata(iState, lua_upvalueindex(1)));
            const auto* method = static_cast<const cMethod*>(upvalue->fMethod);
            return Lua::callNativeGuarded(
                iState, [iState, method, upvalue] { return runMethod(iState, *method, *upvalue); },
                [iState, method](const char* iWhat) {
                    return errorPrefix(iState, method->fName) +
                           (iWhat != nullptr ? iWhat : "Unknown exception caught by wrapper.");
                });
        }

        void* createUnbound() { return new cLuaWithModelConnection(cLuaWithModelConnection::tUnbound{}); }
        void destroyUnbound(void* iObject) { delete static_cast<cLuaWithModelConnection*>(iObject); }
    }

    std::vector<std::string> getMethodNames()
    {
        std::vector<std::string> names;
        for (const cMethod& method : methodTable())
            names.emplace_back(method.fName);
        return names;
    }

    void registerScriptObject(cLuaWithModelConnection& iConnection)
    {
        lua_State* state = iConnection.getRawState();
        Lua::LuaClassDescription description;
        description.fClassName = kClassName;
        for (const cMethod& method : methodTable())
            description.fMethods.push_back(
                Lua::LuaClassMethod{method.fName, methodTrampoline, const_cast<cMethod*>(&method)});
        description.fCreate = createUnbound;
        description.fDestroy = destroyUnbound;
        // Lua gets the address of the existing connection and does not own it, so the connection
        // must outlive every script that can reach the global.
        description.fInstance = &iConnection;
        description.fInstanceGlobal = "cpp";
        Lua::registerClass(state, description);
    }

    void raiseArgumentError(const cCall& iCall, const std::string& iMessage)
    {
        // In a call from a coroutine this state differs from fCaller. The log is written before
        // the throw, while the call is still in progress.
        LuaDebugHooks::printLuaCallStack(iCall.fConnection.getRawState());
        THROW(Lua::LuaError(iMessage));
    }

    void requireArguments(const cCall& iCall, size_t iMinimum, size_t iMaximum, std::initializer_list<int> iTypes,
                          const char* iMessage)
    {
        const Lua::LuaValueList& arguments = iCall.fArguments;
        bool fits = arguments.size() >= iMinimum && arguments.size() <= iMaximum;
        size_t position = 0;
        for (const int type : iTypes)
        {
            if (!fits || position >= arguments.size())
                break;
            // A negative type accepts any value at that position. An explicit nil counts as given,
            // so nil where a boolean is listed is refused, while leaving the argument off passes
            // if the minimum allows it.
            if (type >= 0 && arguments[position].type() != type)
                fits = false;
            ++position;
        }
        if (!fits)
            raiseArgumentError(iCall, iMessage);
    }

    int callGuarded(lua_State* iState, tGlobalBody iBody, const char* iName)
    {
        return Lua::callNativeGuarded(
            iState, [iState, iBody] { return iBody(iState); },
            [iState, iName](const char* iWhat) {
                // For the name f and the exception text "bad" the log gets "f exception: bad", and
                // Lua gets "Error found when calling 'f': f exception: bad" when it knows no other
                // name.
                const std::string text = std::string(iName) + " exception: " + (iWhat != nullptr ? iWhat : "unknown");
                LOG_ERROR("%s", text.c_str());
                return errorPrefix(iState, iName) + text;
            });
    }
}
