#include "LuaClassExport.h"

#include <lua.hpp>

#include <mutex>

namespace Lua
{
    const char* const kClassMetatablesGlobal = "__Diluculum__Class_Metatables";

    namespace
    {
        struct cLifecycle
        {
            std::string fClassName;
            void* (*fCreate)();
            void (*fDestroy)(void*);
        };

        // One record per class, kept for the process: the closures of every state point to it.
        cLifecycle* lifecycleOf(const LuaClassDescription& iClass)
        {
            static std::mutex sLock;
            static std::vector<cLifecycle*> sRecords;
            std::lock_guard<std::mutex> hold(sLock);
            for (cLifecycle* record : sRecords)
                if (record->fClassName == iClass.fClassName && record->fCreate == iClass.fCreate &&
                    record->fDestroy == iClass.fDestroy)
                    return record;
            sRecords.push_back(new cLifecycle{iClass.fClassName, iClass.fCreate, iClass.fDestroy});
            return sRecords.back();
        }

        int createObject(lua_State* iState)
        {
            auto* lifecycle = static_cast<cLifecycle*>(lua_touserdata(iState, lua_upvalueindex(1)));
            lua_settop(iState, 0);
            void* object = lifecycle->fCreate ? lifecycle->fCreate() : nullptr;
            pushObject(iState, lifecycle->fClassName, object, object != nullptr);
            return 1;
        }

        int destroyObject(lua_State* iState)
        {
            auto* lifecycle = static_cast<cLifecycle*>(lua_touserdata(iState, lua_upvalueindex(1)));
            LuaObjectBox* box = toObject(iState, -1, lifecycle->fClassName);
            if (box != nullptr && box->fOwned)
            {
                box->fOwned = false;
                void* object = box->fObject;
                box->fObject = nullptr;
                if (lifecycle->fDestroy != nullptr && object != nullptr)
                    lifecycle->fDestroy(object);
            }
            return 0;
        }

        // The registry keeps each class table out of the scripts' reach, so a script that
        // replaces the globals cannot make a foreign userdata pass as an object of the class.
        std::string registryKey(const std::string& iClassName) { return "tavrin.class." + iClassName; }

        void pushClassTable(lua_State* iState, const std::string& iClassName)
        {
            lua_getfield(iState, LUA_REGISTRYINDEX, registryKey(iClassName).c_str());
        }

        // An object userdata without its metatable.
        LuaObjectBox* newBox(lua_State* iState, void* iObject, bool iOwned)
        {
            auto* box = static_cast<LuaObjectBox*>(lua_newuserdata(iState, sizeof(LuaObjectBox)));
            box->fObject = iObject;
            box->fOwned = iOwned;
            return box;
        }
    }

    void registerClass(lua_State* iState, const LuaClassDescription& iClass)
    {
        lua_getglobal(iState, kClassMetatablesGlobal);
        if (lua_isnil(iState, -1))
        {
            lua_pop(iState, 1);
            lua_newtable(iState);
            lua_pushvalue(iState, -1);
            lua_setglobal(iState, kClassMetatablesGlobal);
        }
        const int metatables = lua_gettop(iState);

        int instance = 0;
        LuaObjectBox* instanceBox = nullptr;
        if (iClass.fInstance != nullptr)
        {
            instanceBox = newBox(iState, iClass.fInstance, false);
            instance = lua_gettop(iState);
        }
        lua_newtable(iState);
        const int classTable = lua_gettop(iState);
        for (const LuaClassMethod& method : iClass.fMethods)
        {
            auto* upvalue = static_cast<LuaMethodUpvalue*>(lua_newuserdata(iState, sizeof(LuaMethodUpvalue)));
            upvalue->fMethod = method.fUpvalue;
            upvalue->fInstance = instanceBox;
            lua_pushvalue(iState, classTable);
            if (instance != 0)
                lua_pushvalue(iState, instance);
            lua_pushcclosure(iState, method.fFunction, instance != 0 ? 3 : 2);
            lua_setfield(iState, classTable, method.fName.c_str());
        }
        cLifecycle* lifecycle = lifecycleOf(iClass);
        lua_pushstring(iState, iClass.fClassName.c_str());
        lua_setfield(iState, classTable, "classname");
        lua_pushlightuserdata(iState, lifecycle);
        lua_pushcclosure(iState, createObject, 1);
        lua_setfield(iState, classTable, "new");
        lua_pushlightuserdata(iState, lifecycle);
        lua_pushcclosure(iState, destroyObject, 1);
        lua_pushvalue(iState, -1);
        lua_setfield(iState, classTable, "delete");
        lua_setfield(iState, classTable, "__gc");

        lua_newtable(iState);
        lua_pushnil(iState);
        while (lua_next(iState, classTable) != 0)
        {
            lua_pushvalue(iState, -2);
            lua_insert(iState, -2);
            lua_rawset(iState, -4);
        }
        lua_setfield(iState, classTable, "__index");

        lua_pushvalue(iState, classTable);
        lua_setfield(iState, LUA_REGISTRYINDEX, registryKey(iClass.fClassName).c_str());
        lua_pushvalue(iState, classTable);
        lua_setglobal(iState, iClass.fClassName.c_str());
        lua_pushvalue(iState, classTable);
        lua_setfield(iState, metatables, iClass.fClassName.c_str());
        if (instance != 0)
        {
            lua_pushvalue(iState, classTable);
            lua_setmetatable(iState, instance);
            lua_pushvalue(iState, instance);
            lua_setglobal(iState, iClass.fInstanceGlobal.c_str());
        }
        lua_settop(iState, metatables - 1);
    }

    void pushObject(lua_State* iState, const std::string& iClassName, void* iObject, bool iOwned)
    {
        newBox(iState, iObject, iOwned);
        pushClassTable(iState, iClassName);
        lua_setmetatable(iState, -2);
    }

    namespace
    {
        bool isObjectBox(lua_State* iState, int iIndex)
        {
            return lua_type(iState, iIndex) == LUA_TUSERDATA && lua_objlen(iState, iIndex) == sizeof(LuaObjectBox);
        }
    }

    LuaObjectBox* toOtherSelf(lua_State* iState, const LuaMethodUpvalue& iUpvalue)
    {
        if (!isObjectBox(iState, 1) || !lua_getmetatable(iState, 1))
            return nullptr;
        const bool ours = lua_rawequal(iState, -1, lua_upvalueindex(2)) != 0;
        lua_pop(iState, 1);
        return ours ? static_cast<LuaObjectBox*>(lua_touserdata(iState, 1)) : nullptr;
    }

    LuaObjectBox* toObject(lua_State* iState, int iIndex, const std::string& iClassName)
    {
        if (!isObjectBox(iState, iIndex))
            return nullptr;
        const int index = iIndex > 0 ? iIndex : lua_gettop(iState) + iIndex + 1;
        if (!lua_getmetatable(iState, index))
            return nullptr;
        pushClassTable(iState, iClassName);
        const bool ours = lua_rawequal(iState, -1, -2) != 0;
        lua_pop(iState, 2);
        return ours ? static_cast<LuaObjectBox*>(lua_touserdata(iState, index)) : nullptr;
    }
}
