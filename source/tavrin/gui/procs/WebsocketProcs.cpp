// Websocket connections of the scripts: opened through the services object's event loop, kept
// under ids from the window's handle counter, polled for their events. Nothing here waits for the
// network; outcomes arrive as events.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "tavrin/websocket/Websocket.h"

#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    iWebsocket& findWebsocket(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments)
    {
        const int64_t id = procArg(iArguments, 1).asInteger();
        const auto found = ioWindow.getWebsockets().find(id);
        if (found == ioWindow.getWebsockets().end())
            throw std::out_of_range("invalid unordered_map<K, T> key");
        return *found->second;
    }

    void procWebsocketConnect(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                              Lua::LuaValueList& oResults)
    {
        // All three are read before an id is taken, so a bad call uses none.
        const std::string host = procArg(iArguments, 1).asString();
        const std::string port = procArg(iArguments, 2).asString();
        const std::string target = procArg(iArguments, 3).asString();
        const int64_t id = ioWindow.takeNextHandleId();
        std::shared_ptr<iWebsocket> connection = QVR::GUI::requireServices()->openWebsocket(host, port, target);
        ioWindow.getWebsockets()[id] = std::move(connection);
        oResults.push_back(Lua::LuaValue(static_cast<double>(id)));
    }

    void procWebsocketDisconnect(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        findWebsocket(ioWindow, iArguments).close();
        // The loop keeps the connection alive until its close has run.
        ioWindow.getWebsockets().erase(procArg(iArguments, 1).asInteger());
    }

    void procWebsocketSend(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        iWebsocket& connection = findWebsocket(ioWindow, iArguments);
        connection.send(procArg(iArguments, 2).asString());
    }

    void procWebsocketGetEvent(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                               Lua::LuaValueList& oResults)
    {
        std::optional<cWebsocketEvent> event = findWebsocket(ioWindow, iArguments).getEvent();
        if (!event)
        {
            oResults.push_back(Lua::LuaValue());
            return;
        }
        Lua::LuaValueMap table;
        table[Lua::LuaValue("type")] = Lua::LuaValue(websocketEventTypeToString(event->fType));
        table[Lua::LuaValue("payload")] = Lua::LuaValue(std::move(event->fPayload));
        oResults.push_back(Lua::LuaValue(std::move(table)));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addWebsocketProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("websocketConnect", bound(&procWebsocketConnect));
        ioHandlers.add("websocketDisconnect", bound(&procWebsocketDisconnect));
        ioHandlers.add("websocketSend", bound(&procWebsocketSend));
        ioHandlers.add("websocketGetEvent", bound(&procWebsocketGetEvent));
    }
}
