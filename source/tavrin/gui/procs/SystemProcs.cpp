// Facts about the machine for the scripts, file drags out of the window to other applications, and
// the pointer locked (hidden, moving without bounds) while a control is dragged.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "tavrin/gui/window/MousePointer.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "SystemFacts.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/PlugWrap/JUCE/iGUI.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"

using QVR::GUI::procArg;

namespace
{
    // Reads no arguments and gathers the facts anew at each call, since nothing is cached here.
    void procGetSystemStats(cLuaGGUIWindow&, const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        oResults.push_back(Lua::LuaValue(QVR::GUI::systemStatsTable(QVR::GUI::gatherSystemFacts())));
    }

    // Argument 1 is a table of paths. Argument 2 is a domain name for all of them, a table with
    // one domain for each path, or nil for "user". The single result tells whether the drag
    // started.
    void procPerformExternalDragDropOfFiles(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                            Lua::LuaValueList& oResults)
    {
        const Lua::LuaValue paths = procArg(iArguments, 1);
        // The loop below reads the keys 1 to count, so the paths must form a list without gaps.
        const size_t count = paths.asTable().size();
        const Lua::LuaValue* domains = nullptr;
        std::string domain = "user";
        const Lua::LuaValue& second = procArg(iArguments, 2);
        if (second.type() == Lua::eLuaType_table)
            domains = &second;
        else if (!second.isNil())
            domain = second.asString();

        const std::shared_ptr<iTavrinGlobals> services = QVR::GUI::requireServices();
        std::vector<std::wstring> files;
        for (size_t i = 1; i <= count; ++i)
        {
            // Lua lists start at 1 and the key is built as a double. The same key picks the path
            // and, when a table was given, its domain.
            const Lua::LuaValue key(static_cast<double>(i));
            const std::string& path = paths[key].asString();
            const std::string& fileDomain = domains ? (*domains)[key].asString() : domain;
            files.push_back(utf8ToWide(services->getFullPath(fileDomain.c_str(), path.c_str(), false)));
        }

        PlugWrap::iHostGUI* host = ioWindow.getHostGUI();
        if (!host)
        {
            // Without a host editor no drag can start; the script gets false and "DragDropActive"
            // stays as it was.
            oResults.push_back(Lua::LuaValue(false));
            return;
        }
        // The drag ends after this handler, perhaps after the window: the completion keeps the store.
        const Model::tStore store = ioWindow.getStore();
        // A negative id means that the store has no such parameter; the drag then runs without the
        // flag.
        const int activeId = store->find("DragDropActive");
        const bool started = host->performExternalDragDropOfFiles(files, false, [store, activeId] {
            LOG_DEBUG("drag drop ended");
            if (activeId >= 0)
                store->setFloat(activeId, 0.0f);
        });
        if (started && activeId >= 0)
            store->setFloat(activeId, 1.0f);
        oResults.push_back(Lua::LuaValue(started));
    }

    // The position is saved before the movement becomes unbounded, because unlockCursor falls back
    // on it.
    void procLockCursor(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        QVR::GUI::iMousePointer& pointer = QVR::GUI::mousePointer();
        ioWindow.setSavedCursorPosition(pointer.getScreenPosition());
        pointer.setUnboundedMovement(true);
    }

    // Back to the given GUI position, or to where lockCursor found the pointer (also when no editor
    // is there to place the given position).
    void procUnlockCursor(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        PlugWrap::cPoint target = ioWindow.getSavedCursorPosition();
        // A list of two entries or fewer keeps the saved position as the target.
        if (iArguments.size() > 2)
        {
            const float x = static_cast<float>(procArg(iArguments, 1).asNumber());
            const float y = static_cast<float>(procArg(iArguments, 2).asNumber());
            // The script's point is in GUI coordinates but the pointer is placed in screen
            // coordinates, and only the host can convert between them.
            if (PlugWrap::iHostGUI* host = ioWindow.getHostGUI())
                target = host->localToScreen(x, y);
        }
        QVR::GUI::iMousePointer& pointer = QVR::GUI::mousePointer();
        // The movement is bounded again before the pointer is placed, so the position set last is
        // the one that stands.
        pointer.setUnboundedMovement(false);
        pointer.setScreenPosition(target);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addSystemProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // Ties a handler that expects a window to this one, so the set deals only in names and
        // handlers.
        auto bind = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("getSystemStats", bind(procGetSystemStats));
        ioHandlers.add("performExternalDragDropOfFiles", bind(procPerformExternalDragDropOfFiles));
        ioHandlers.add("lockCursor", bind(procLockCursor));
        ioHandlers.add("unlockCursor", bind(procUnlockCursor));
    }
}
