#pragma once
// Procedure handlers written as free functions of the window they serve, bound to one window.

#include "ProcTable.h"
#include "platform/common/Exceptions.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <stdexcept>

class cLuaGGUIWindow;

namespace QVR::GUI
{
    typedef void (*tWindowProc)(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                Lua::LuaValueList& oResults);

    inline tProcHandler bindWindowProc(cLuaGGUIWindow& ioWindow, tWindowProc iHandler)
    {
        cLuaGGUIWindow* window = &ioWindow;
        return [window, iHandler](const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
            iHandler(*window, iArguments, oResults);
        };
    }

    // The services object; a clear error when the process has none.
    inline std::shared_ptr<iTavrinGlobals> requireServices()
    {
        std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
        if (!globals)
            THROW(std::runtime_error("no services object"));
        return globals;
    }
}
