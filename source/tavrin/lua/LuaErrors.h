#pragma once
// The binding's exceptions. Every one made from a text logs INFO "LuaError: <text>" and the stack.

#include <stdexcept>
#include <string>

namespace Lua
{
    class LuaError : public std::runtime_error
    {
    public:
        explicit LuaError(const std::string& iMessage);
        explicit LuaError(const char* iMessage) : LuaError(std::string(iMessage ? iMessage : "")) {}
    };

    // A failing run of Lua code (LUA_ERRRUN) and errors that script-facing code raises.
    class LuaRunTimeError : public LuaError
    {
    public:
        using LuaError::LuaError;
    };
    // Code that does not compile (LUA_ERRSYNTAX).
    class LuaSyntaxError : public LuaError
    {
    public:
        using LuaError::LuaError;
    };
    // Lua ran out of memory (LUA_ERRMEM).
    class LuaMemoryError : public LuaError
    {
    public:
        using LuaError::LuaError;
    };
    // The message handler failed while handling an error (LUA_ERRERR).
    class LuaErrorError : public LuaError
    {
    public:
        using LuaError::LuaError;
    };
    // A file that could not be opened or read (LUA_ERRFILE).
    class LuaFileError : public LuaError
    {
    public:
        using LuaError::LuaError;
    };

    // "Type mismatch: '<expected>' was expected but '<found>' was found."
    class TypeMismatchError : public LuaError
    {
    public:
        TypeMismatchError(const std::string& iExpectedType, const std::string& iFoundType);
        const std::string& getExpectedType() const { return fExpected; }
        const std::string& getFoundType() const { return fFound; }

    private:
        std::string fExpected;
        std::string fFound;
    };

    // Throws the error kind of a non-zero status of lua_load, lua_pcall or luaL_loadfile.
    [[noreturn]] void throwLuaStatusError(int iStatus, const std::string& iMessage);
}
