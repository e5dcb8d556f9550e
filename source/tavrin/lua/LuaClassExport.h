#pragma once
// Exporting a native class to Lua: a class table of native methods that serves as the metatable
// of the class's objects, stored in the global named after the class and in the global table of
// class tables. An object is a userdata holding the native pointer and whether the script owns it.

#include <string>
#include <vector>

struct lua_State;
typedef int (*lua_CFunction)(lua_State* L);

namespace Lua
{
    // The global table from class name to class table.
    extern const char* const kClassMetatablesGlobal;

    struct LuaObjectBox
    {
        void* fObject;
        bool fOwned;  // true: the script owns the object, and collecting or "delete" destroys it
    };

    struct LuaClassMethod
    {
        std::string fName;
        // Called as a closure whose upvalue 1 is a LuaMethodUpvalue userdata, upvalue 2 the class
        // table and, for a class with an instance, upvalue 3 that instance, which the closure so
        // keeps alive (see toSelf).
        lua_CFunction fFunction;
        void* fUpvalue;
    };

    // Upvalue 1 of a method closure.
    struct LuaMethodUpvalue
    {
        void* fMethod;  // the method's fUpvalue
        LuaObjectBox* fInstance;  // the box of the class's instance in this state, or null
    };

    struct LuaClassDescription
    {
        std::string fClassName;
        std::vector<LuaClassMethod> fMethods;
        // "new": makes an object the script owns. Its arguments are ignored.
        void* (*fCreate)() = nullptr;
        // "delete" and "__gc" destroy owned objects through it.
        void (*fDestroy)(void* iObject) = nullptr;
        // The program's own object of the class in this state, or null: an object (owned false)
        // stored in the global fInstanceGlobal, which the methods know by identity.
        void* fInstance = nullptr;
        std::string fInstanceGlobal;
    };

    // Builds the class table in the state: the methods, then "classname", "new", "delete", "__gc"
    // and "__index" (a copy of the table made at that moment); sets the global of the class name
    // and the entry of the class-tables global (created empty when nil) to it, then the instance's
    // global to the instance.
    void registerClass(lua_State* iState, const LuaClassDescription& iClass);

    // Pushes a new object userdata whose metatable is the registered class table.
    void pushObject(lua_State* iState, const std::string& iClassName, void* iObject, bool iOwned);

    // The box of the value at the index when it is a userdata whose metatable is the class table
    // of that class, else null.
    LuaObjectBox* toObject(lua_State* iState, int iIndex, const std::string& iClassName);

    // toSelf for a self that is not the class's instance.
    LuaObjectBox* toOtherSelf(lua_State* iState, const LuaMethodUpvalue& iUpvalue);
    // Inside a method of a registered class, with the method's upvalue 1 and iSelf, what
    // lua_touserdata gives for argument 1: the box of argument 1 when it is an object of the
    // method's class, else null. As toObject, without looking the class table up by name; the
    // class's instance is known by its address alone, inline, as nearly every call passes it.
    inline LuaObjectBox* toSelf(lua_State* iState, void* iSelf, const LuaMethodUpvalue& iUpvalue)
    {
        // The instance lives as long as the closures, so no other userdata can have its address,
        // and no light userdata is ever made of it.
        if (iSelf != nullptr && iSelf == iUpvalue.fInstance)
            return iUpvalue.fInstance;
        return toOtherSelf(iState, iUpvalue);
    }
}
