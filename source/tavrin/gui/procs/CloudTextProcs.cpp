// Shared text files for the scripts: the server's list of a sync name refreshed, a file read
// (fetched when the local copy is missing or out of date), a file uploaded with a local copy.

#include "tavrin/gui/web/CloudTexts.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"

using QVR::GUI::procArg;

namespace
{
    void procHaloshare(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        ioWindow.getCloudTexts().syncCloudText(ioWindow.getTickCount(), name, false, "", "");
    }

    void procGetTextResourceInCloud(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                    Lua::LuaValueList& oResults)
    {
        const std::string name = procArg(iArguments, 1).asString();
        const std::string file = procArg(iArguments, 2).asString();
        if (std::optional<std::string> text = ioWindow.getCloudTexts().getText(ioWindow.getTickCount(), name, file))
            oResults.push_back(Lua::LuaValue(std::move(*text)));
    }

    // Argument 3 is not used.
    void procSaveTextResourceInCloud(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                     Lua::LuaValueList&)
    {
        const std::string name = procArg(iArguments, 1).asString();
        const std::string file = procArg(iArguments, 2).asString();
        const std::string text = procArg(iArguments, 4).asString();
        ioWindow.getCloudTexts().saveText(ioWindow.getTickCount(), name, file, text);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addCloudTextProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bind = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("haloshare", bind(procHaloshare));
        ioHandlers.add("getTextResourceInCloud", bind(procGetTextResourceInCloud));
        ioHandlers.add("saveTextResourceInCloud", bind(procSaveTextResourceInCloud));
    }
}
