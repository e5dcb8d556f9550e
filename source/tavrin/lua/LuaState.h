#pragma once
// An owned Lua 5.1 state with raw access, running code and converting values between the state's
// stack and LuaValue.
//
// Lua reports errors with longjmp, which skips C++ destructors: native functions registered in a
// state must keep their C++ objects in an inner scope and raise the Lua error after it closes
// (see raiseLuaError).

#include "LuaFailure.h"
#include "LuaValue.h"

#include <string>

namespace Lua
{
    // The chunk name of a script read from a file. Lua cuts a plain chunk name after its first
    // characters ("[string "/home/..."]"), so a file deep in its folders would go unnamed in its
    // errors; a name beginning with "@" is a file's, of which Lua keeps the end.
    inline std::string fileChunkName(const std::string& iPath) { return "@" + iPath; }

    class LuaState
    {
    public:
        // Throws LuaError "Error opening Lua state." when Lua cannot make a state.
        explicit LuaState(bool iOpenStandardLibraries = true);
        ~LuaState();
        LuaState(const LuaState&) = delete;
        LuaState& operator=(const LuaState&) = delete;

        lua_State* getState() const { return fState; }
        // base, package, table, io, os, string, math and debug.
        void openStandardLibraries();

        // Runs the code as a chunk named by iChunkName (the code itself when empty) in protected
        // mode; a non-empty iErrorFunction names the global used as message handler. Load and run
        // failures throw the error kind of Lua's status with Lua's message. Returns all results.
        LuaValueList doString(const std::string& iCode, const std::string& iChunkName = std::string(),
                              const std::string& iErrorFunction = std::string());
        LuaValueList doFile(const std::string& iPath);

        LuaValue getGlobal(const std::string& iName) const;
        void setGlobal(const std::string& iName, const LuaValue& iValue);

    private:
        lua_State* fState = nullptr;
    };

    // The value at the stack index, copied out of the state. Tables are copied deeply, keys and
    // values converted alike; a table that contains itself throws LuaRunTimeError. Lua functions
    // become their binary chunk, full userdata a copy of their bytes. The stack is left unchanged.
    LuaValue toLuaValue(lua_State* iState, int iIndex);
    // Pushes a copy of the value; a Lua function is loaded from its chunk. (The list conversions
    // of script calls, assignLuaValues and pushLuaValuesInRoom, are in LuaStackValues.h.)
    void pushLuaValue(lua_State* iState, const LuaValue& iValue);

    // Calls the function below iArgumentCount arguments on top of the stack in protected mode, with
    // the message handler at iHandlerIndex (0 = none), and turns a failing status into the binding's
    // exception. The results stay on the stack.
    void protectedCall(lua_State* iState, int iArgumentCount, int iResultCount, int iHandlerIndex);

    // The error object at the index as text (a string, a number, a failure's message, or a
    // description of its type).
    std::string errorText(lua_State* iState, int iIndex);

    void pushErrorMessage(lua_State* iState, const std::string& iMessage);
    // lua_error: raises the value on top of the stack.
    int raiseError(lua_State* iState);

    // The body of a native function: runs iBody() and returns its result count. An exception
    // that leaves it becomes a Lua error whose message is iMessage(what), with what null for an
    // exception that is no std::exception; one of a known kind is raised as the table of its kind
    // (LuaFailure.h). The Lua error is raised after every C++ object of the
    // body and of the message is gone, so pass lambdas that capture only pointers and references.
    template <class tBody, class tMessage>
    int callNativeGuarded(lua_State* iState, tBody&& iBody, tMessage&& iMessage)
    {
        {
            std::string message;
            tNativeFailure failure;
            try
            {
                return iBody();
            }
            catch (const std::exception& caught)
            {
                message = iMessage(caught.what());
                failure = nativeFailureOf(caught);
            }
            catch (...)
            {
                message = iMessage(static_cast<const char*>(nullptr));
            }
            pushFailure(iState, message, failure);
        }
        return raiseError(iState);
    }

    // A Lua string literal (in double quotes) that reads back as exactly these bytes whatever they
    // hold, for code that builds Lua source from values.
    std::string quoteLuaString(const std::string& iBytes);
    // Lua source of an expression that evaluates to the value: nil, booleans, numbers (exact),
    // strings through quoteLuaString and tables as constructors with bracketed keys. Functions and
    // userdata throw LuaRunTimeError.
    std::string toLuaSource(const LuaValue& iValue);
}
