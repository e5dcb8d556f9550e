// Resource methods of cpp: each checks its arguments and asks the services object for the
// operation of the same name.

#include "LuaDebugHooks.h"
#include "LuaErrors.h"
#include "LuaState.h"
#include "LuaWithModelConnection.h"
#include "ScriptObject.h"
#include "platform/common/Exceptions.h"
#include "tavrin/globals/ModelDebugDump.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <lua.hpp>

#include <limits>

namespace ScriptObject
{
    namespace
    {
        using Lua::LuaValue;
        using Lua::LuaValueList;
        constexpr int kString = Lua::eLuaType_string;
        constexpr int kBoolean = Lua::eLuaType_boolean;
        // As a maximum this switches the upper limit off, since no argument count exceeds it.
        constexpr size_t kAny = std::numeric_limits<size_t>::max();

        // The resource arguments every method starts with.
        struct cResource
        {
            // fDomain and fSpec point into the argument strings of the call; they own nothing and
            // must not be kept after it.
            const char* fDomain;
            const char* fSpec;
            bool fFlat;
        };
        // Reads three arguments without a size check, so requireArguments with a minimum of at
        // least 3 has to run first. getFlatFileList, which may get only two, reads its arguments
        // itself.
        cResource resourceOf(const cCall& iCall)
        {
            return {iCall.fArguments[0].asString().c_str(), iCall.fArguments[1].asString().c_str(),
                    iCall.fArguments[2].asBoolean()};
        }
        // The default stands in only for an argument left off: with two arguments, index 2 gives
        // iDefault. The type of a given one has to be checked by requireArguments beforehand.
        bool optionalBoolean(const cCall& iCall, size_t iIndex, bool iDefault)
        {
            return iIndex < iCall.fArguments.size() ? iCall.fArguments[iIndex].asBoolean() : iDefault;
        }
        iTavrinGlobals& services(const cCall& iCall) { return *iCall.fConnection.getServices(); }

        // For getResourceSize, domain ui and spec a.txt the text is "getResourceSize() no such
        // resource: ui a.txt". Some methods throw it, others return it as a second result.
        std::string noSuchResource(const char* iMethod, const cResource& iResource)
        {
            return std::string(iMethod) + "() no such resource: " + iResource.fDomain + " " + iResource.fSpec;
        }

        // Sets a global of the calling state.
        void setGlobalOf(const cCall& iCall, const char* iName, const LuaValue& iValue)
        {
            // lua_setglobal pops the pushed value, so the stack height that runMethod measured is
            // unchanged when the results are pushed.
            Lua::pushLuaValue(iCall.fCaller, iValue);
            lua_setglobal(iCall.fCaller, iName);
        }

        // The list reaches the script through the global _getFlatFileListReturn, not as a return
        // value, and each successful call replaces the previous one.
        LuaValueList getFlatFileList(const cCall& iCall)
        {
            requireArguments(iCall, 2, 5, {kString, kString, kBoolean, kBoolean, kBoolean},
                             "getFlatFileList() Bad parameters!");
            std::vector<std::string> list;
            services(iCall).getFlatFileList(iCall.fArguments[0].asString().c_str(),
                                            iCall.fArguments[1].asString().c_str(), optionalBoolean(iCall, 2, true),
                                            optionalBoolean(iCall, 3, false), optionalBoolean(iCall, 4, false), list);
            Lua::LuaValueMap table;
            // Lua sequences start at 1 and their keys are numbers, hence the double counter: names
            // a and b become [1] = a and [2] = b. An empty list still gives a table, with no
            // entries.
            double index = 1.0;
            for (std::string& name : list)
            {
                table[LuaValue(index)] = LuaValue(std::move(name));
                index += 1.0;
            }
            setGlobalOf(iCall, "_getFlatFileListReturn", LuaValue(std::move(table)));
            return {};
        }

        LuaValueList getFullPath(const cCall& iCall)
        {
            requireArguments(iCall, 3, 5, {kString, kString, kBoolean, kBoolean, kBoolean},
                             "getFullPath() Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua getFullPath(%s,%s)", resource.fDomain, resource.fSpec);
            return {LuaValue(services(iCall).getFullPath(resource.fDomain, resource.fSpec, resource.fFlat))};
        }

        // A missing resource is an error here and in getTextResource, so a script has to catch it
        // or test resourceExists first; the hash, time and size queries return a message instead.
        LuaValueList getRawResource(const cCall& iCall)
        {
            requireArguments(iCall, 3, 4, {kString, kString, kBoolean, kBoolean}, "getRawResource() Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua getRawResource(%s,%s)", resource.fDomain, resource.fSpec);
            if (!services(iCall).resourceExists(resource.fDomain, resource.fSpec, resource.fFlat))
                raiseArgumentError(iCall, noSuchResource("getRawResource", resource));
            std::vector<uint8_t> bytes;
            services(iCall).getRawResource(resource.fDomain, resource.fSpec, resource.fFlat, bytes);
            // Built from the iterator range, the string keeps its full length: bytes 65, 0, 66
            // give a string of length 3, where a zero-terminated conversion would stop after the
            // first.
            return {LuaValue(std::string(bytes.begin(), bytes.end()))};
        }

        LuaValueList getTextResource(const cCall& iCall)
        {
            requireArguments(iCall, 3, 4, {kString, kString, kBoolean, kBoolean}, "getTextResource() Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua getTextResource(%s,%s)", resource.fDomain, resource.fSpec);
            if (!services(iCall).resourceExists(resource.fDomain, resource.fSpec, resource.fFlat))
                raiseArgumentError(iCall, noSuchResource("getTextResource", resource));
            std::string text;
            services(iCall).getTextResource(resource.fDomain, resource.fSpec, resource.fFlat, text);
            return {LuaValue(std::move(text))};
        }

        LuaValueList getResourceHash(const cCall& iCall)
        {
            requireArguments(iCall, 3, 3, {kString, kString, kBoolean}, "getResourceHash() Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua getResourceHash(%s,%s)", resource.fDomain, resource.fSpec);
            // Failure is told by two results, nil and a message, without an error, so a script can
            // write local hash, problem = cpp:getResourceHash(...). Success gives one result, and
            // the second variable stays nil.
            if (!services(iCall).resourceExists(resource.fDomain, resource.fSpec, resource.fFlat))
                return {LuaValue(), LuaValue(noSuchResource("getResourceHash", resource))};
            return {LuaValue(services(iCall).getResourceHash(resource.fDomain, resource.fSpec, resource.fFlat))};
        }

        LuaValueList getResourceModifiedTime(const cCall& iCall)
        {
            requireArguments(iCall, 3, 3, {kString, kString, kBoolean}, "getResourceModifiedTime() Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua getResourceModifiedTime(%s,%s)", resource.fDomain, resource.fSpec);
            if (!services(iCall).resourceExists(resource.fDomain, resource.fSpec, resource.fFlat))
                return {LuaValue(""), LuaValue(noSuchResource("getResourceModifiedTime", resource))};
            return {LuaValue(
                services(iCall).getResourceModifiedTime(resource.fDomain, resource.fSpec, resource.fFlat))};
        }

        LuaValueList getResourceSize(const cCall& iCall)
        {
            requireArguments(iCall, 3, 3, {kString, kString, kBoolean}, "getResourceSize() Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua getResourceSize(%s,%s)", resource.fDomain, resource.fSpec);
            // Zero alone does not prove that the resource is missing, as an empty one may report
            // it too; the message in the second result does.
            if (!services(iCall).resourceExists(resource.fDomain, resource.fSpec, resource.fFlat))
                return {LuaValue(0), LuaValue(noSuchResource("getResourceSize", resource))};
            return {LuaValue(static_cast<double>(
                services(iCall).getResourceSize(resource.fDomain, resource.fSpec, resource.fFlat)))};
        }

        // No existence test and no result: a script that needs to know the outcome asks
        // resourceExists afterwards.
        LuaValueList removeResource(const cCall& iCall)
        {
            requireArguments(iCall, 3, 3, {kString, kString, kBoolean}, "removeResource() Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua removeResource(%s,%s)", resource.fDomain, resource.fSpec);
            services(iCall).removeResource(resource.fDomain, resource.fSpec, resource.fFlat);
            return {};
        }

        LuaValueList resourceExists(const cCall& iCall)
        {
            requireArguments(iCall, 3, 3, {kString, kString, kBoolean}, "resourceExists() Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua resourceExists(%s,%s)", resource.fDomain, resource.fSpec);
            const bool exists = services(iCall).resourceExists(resource.fDomain, resource.fSpec, resource.fFlat);
            LOG_DEBUG("lua resourceExists(%s,%s): %s", resource.fDomain, resource.fSpec, exists ? "true" : "false");
            return {LuaValue(exists)};
        }

        // lua_dump hands over the chunk in pieces and calls this writer for each one, so it
        // appends. Returning 0 tells Lua to go on; any other value would report an error and end
        // the dump.
        int appendDump(lua_State*, const void* iBytes, size_t iSize, void* ioOut)
        {
            static_cast<std::string*>(ioOut)->append(static_cast<const char*>(iBytes), iSize);
            return 0;
        }

        // The expression compiled, not run, as "return <expression>" and stored as a Lua binary
        // chunk, so running the resource gives the value back.
        LuaValueList saveTableResource(const cCall& iCall)
        {
            requireArguments(iCall, 4, 4, {kString, kString, kBoolean, kString}, "Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua saveTableResource(%s,%s)", resource.fDomain, resource.fSpec);
            // An expression alone is no valid chunk: {1, 2} becomes return {1, 2}. Global names in
            // it are looked up when the stored chunk runs, not when it is saved.
            const std::string source = "return " + iCall.fArguments[3].asString();
            lua_State* state = iCall.fCaller;
            // Both the failure path and the normal one restore this height, so neither the
            // compiled function nor an error message is left on the caller's stack.
            const int top = lua_gettop(state);
            const int loaded = luaL_loadbuffer(state, source.data(), source.size(), "Diluculum Lua chunk");
            if (loaded != 0)
            {
                // The message is taken into a std::string first, since lua_settop removes the
                // stack slot it was read from.
                const std::string message = Lua::errorText(state, -1);
                lua_settop(state, top);
                Lua::throwLuaStatusError(loaded, message);
            }
            // Precompiled chunks load only in a Lua of matching version and number layout, so a
            // saved resource is tied to the kind of build that wrote it.
            std::string chunk;
            // lua_dump works on the function at the top and leaves it there, so lua_settop has to
            // come after it. The chunk can contain zero bytes, which is why its size goes along to
            // saveRawResource.
            lua_dump(state, appendDump, &chunk);
            lua_settop(state, top);
            services(iCall).saveRawResource(resource.fDomain, resource.fSpec, resource.fFlat, chunk.data(),
                                            chunk.size(), false);
            return {};
        }

        LuaValueList saveTextResource(const cCall& iCall)
        {
            // With kAny any number of extra arguments passes; from the sixth on they have no entry
            // in the type list and are not checked.
            requireArguments(iCall, 4, kAny, {kString, kString, kBoolean, kString, kBoolean}, "Bad parameters!");
            const cResource resource = resourceOf(iCall);
            LOG_DEBUG("lua saveTextResource(%s,%s)", resource.fDomain, resource.fSpec);
            services(iCall).saveTextResource(resource.fDomain, resource.fSpec, resource.fFlat,
                                             iCall.fArguments[3].asString(), optionalBoolean(iCall, 4, false));
            return {};
        }

        // Only the domain is required: cpp:scanDomain("d", true) gives the services object d, true
        // and false.
        LuaValueList scanDomain(const cCall& iCall)
        {
            requireArguments(iCall, 1, 3, {kString, kBoolean, kBoolean}, "scanDomain() Bad parameters!");
            services(iCall).scanDomain(iCall.fArguments[0].asString().c_str(), optionalBoolean(iCall, 1, false),
                                       optionalBoolean(iCall, 2, false));
            return {};
        }

        // Does not check the argument count, so extra arguments are ignored; modelDebugDump does
        // the same.
        LuaValueList hasRestarted(const cCall& iCall) { return {LuaValue(services(iCall).hasRestarted())}; }

        LuaValueList modelDebugDump(const cCall& iCall)
        {
            writeModelDebugDump(services(iCall), iCall.fConnection.getStore(), false, nullptr);
            return {};
        }
    }

    void appendResourceMethods(std::vector<cMethod>& ioMethods)
    {
        // Each pair leaves fFilling at its null default, so runMethod takes the branch that pushes
        // the returned list. The order is free because methodTable sorts; the text is the name
        // scripts write after cpp: and need not match the function.
        ioMethods.insert(ioMethods.end(), {{"getFlatFileList", getFlatFileList},
                                           {"getFullPath", getFullPath},
                                           {"getRawResource", getRawResource},
                                           {"getResourceHash", getResourceHash},
                                           {"getResourceModifiedTime", getResourceModifiedTime},
                                           {"getResourceSize", getResourceSize},
                                           {"getTextResource", getTextResource},
                                           {"removeResource", removeResource},
                                           {"resourceExists", resourceExists},
                                           {"saveTableResource", saveTableResource},
                                           {"saveTextResource", saveTextResource},
                                           {"scanDomain", scanDomain},
                                           {"hasRestarted", hasRestarted},
                                           {"modelDebugDump", modelDebugDump}});
    }
}
