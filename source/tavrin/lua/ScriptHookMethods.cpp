// Change hooks of cpp: registering the connection's observer for one object under a user id of
// the script's choosing, removing such a registration, and delivering the custom handle's queue.

#include "LuaWithModelConnection.h"
#include "ScriptObject.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ModelUtils.h"

#include <cmath>
#include <limits>

namespace ScriptObject
{
    namespace
    {
        using Lua::LuaValueList;

        // The number truncated toward zero into 32 bits (saturated; NaN gives 0).
        int32_t userIdOf(double iNumber)
        {
            if (std::isnan(iNumber))
                return 0;
            if (iNumber >= 2147483647.0)
                return std::numeric_limits<int32_t>::max();
            if (iNumber <= -2147483648.0)
                return std::numeric_limits<int32_t>::min();
            return static_cast<int32_t>(iNumber);
        }

        // Values written by the audio thread wait on the custom handle: those whose
        // "<name>.AudioToGui" companion exists and is not 0 (NaN is not 0).
        const Model::tObserverHandle& handleFor(cLuaWithModelConnection& iConnection, int iId)
        {
            const Model::tObserverHandle& custom = iConnection.getCustomHandle();
            if (custom)
            {
                const Model::tStore& store = iConnection.getStore();
                const int companion = Model::findSubParam(store, iId, "AudioToGui", false, Model::kKindFloat);
                if (companion >= 0 && !(store->getFloat(companion) == 0.0f))
                    return custom;
            }
            return iConnection.getMainHandle();
        }

        int idOrNoSuchParam(const cCall& iCall, const char* iMethod)
        {
            const std::string& name = iCall.fArguments[0].asString();
            const int id = iCall.fConnection.getStore()->find(name.c_str());
            if (id < 0)
                raiseArgumentError(iCall, std::string(iMethod) + "() no such param " + name);
            return id;
        }

        LuaValueList onChangeHook(const cCall& iCall)
        {
            requireArguments(iCall, 3, 3, {Lua::eLuaType_string, Lua::eLuaType_number, Lua::eLuaType_boolean},
                             "onChangeHook() Bad parameters!");
            LOG_DEBUG("lua onChange(%s)", iCall.fArguments[0].asString().c_str());
            const int id = idOrNoSuchParam(iCall, "onChangeHook");
            const int32_t userId = userIdOf(iCall.fArguments[1].asNumber());
            LOG_DEBUG("onChangeHook: %d, %d", id, userId);
            iCall.fConnection.getStore()->addListener(handleFor(iCall.fConnection, id), id, userId, nullptr,
                                                      iCall.fArguments[2].asBoolean());
            return {};
        }

        LuaValueList onChangeUnhook(const cCall& iCall)
        {
            requireArguments(iCall, 2, 2, {Lua::eLuaType_string, Lua::eLuaType_number},
                             "onChangeUnhook() Bad parameters!");
            const int id = idOrNoSuchParam(iCall, "onChangeUnhook");
            const int32_t userId = userIdOf(iCall.fArguments[1].asNumber());
            LOG_DEBUG("onChangeUnhook: %d, %d", id, userId);
            iCall.fConnection.getStore()->removeListener(handleFor(iCall.fConnection, id), id, userId, nullptr);
            return {};
        }

        // Without a custom handle there is no queue to deliver.
        LuaValueList flushCustomObserver(const cCall& iCall)
        {
            if (iCall.fConnection.getCustomHandle())
                iCall.fConnection.getStore()->processNotifications(iCall.fConnection.getCustomHandle());
            return {};
        }
    }

    void appendHookMethods(std::vector<cMethod>& ioMethods)
    {
        ioMethods.insert(ioMethods.end(), {{"onChangeHook", onChangeHook},
                                           {"onChangeUnhook", onChangeUnhook},
                                           {"flushCustomObserver", flushCustomObserver}});
    }
}
