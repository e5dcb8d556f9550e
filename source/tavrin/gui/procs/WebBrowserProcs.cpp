// Web browsers over the window and the pop-up text editor. A browser id is the position of its
// record in the window's list; records stay for the window's life, so a closed browser can be
// opened again with its rectangle and URL. Without a host editor the procedures only update the
// records; the browsers appear when the editor opens.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WebBrowserData.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/StringUtils.h"

#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    // Narrows without a range check, so the arguments read through it are expected to fit in 32
    // bits.
    int32_t int32Arg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        return static_cast<int32_t>(procArg(iArguments, iPosition).asInteger());
    }

    // Absent and nil arguments take the default.
    bool optionalBoolean(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        const Lua::LuaValue& value = procArg(iArguments, iPosition);
        return value.isNil() ? false : value.asBoolean();
    }

    // Finds the record for the id in argument 1. The comparison is made on the signed 64-bit
    // value, so a negative id is caught before it is turned into an index: with two records, 0 and
    // 1 pass while -1 and 2 throw.
    cWebBrowserData& browserOf(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments)
    {
        const int64_t id = procArg(iArguments, 1).asInteger();
        auto& browsers = ioWindow.getWebBrowsers();
        if (id < 0 || id >= static_cast<int64_t>(browsers.size()))
            THROW(std::out_of_range("web browser id out of range"));
        return *browsers[static_cast<size_t>(id)];
    }

    // The first UTF-16 unit of the text; 0 for an empty text.
    wchar_t firstUtf16Unit(const std::string& iUtf8)
    {
        const std::wstring wide = utf8ToWide(iUtf8);
        if (wide.empty())
            return 0;
        const uint32_t code = static_cast<uint32_t>(wide[0]);
        // Only possible where wchar_t has 32 bits, as on macOS and Linux; on Windows the first
        // element already is a UTF-16 unit. A code point beyond 0xFFFF is reduced to its high
        // surrogate: 0x1F600 less 0x10000 is 0xF600, shifted right by 10 it is 0x3D, and the
        // result is 0xD83D.
        if (code > 0xFFFF)
            return static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
        return static_cast<wchar_t>(code);
    }

    // Takes x, y, width, height and an optional callback name, where nil becomes an empty name,
    // and pushes the id of the new browser.
    void procCreateWebBrowser(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                              Lua::LuaValueList& oResults)
    {
        const int32_t x = int32Arg(iArguments, 1), y = int32Arg(iArguments, 2);
        const int32_t width = int32Arg(iArguments, 3), height = int32Arg(iArguments, 4);
        const Lua::LuaValue& callback = procArg(iArguments, 5);
        auto record = std::make_shared<cWebBrowserData>(ioWindow.getLuaShared(),
                                                        callback.isNil() ? std::string() : callback.asString(), x, y,
                                                        width, height);
        auto& browsers = ioWindow.getWebBrowsers();
        // Appending leaves the positions of the earlier records, and so their ids, unchanged.
        browsers.push_back(record);
        record->attach(ioWindow.getHostGUI());
        // The record is already in the list, hence the - 1: the first browser gets id 0 and the
        // third gets 2.
        oResults.push_back(Lua::LuaValue(static_cast<double>(browsers.size() - 1)));
    }

    void procOpenWebBrowser(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        browserOf(ioWindow, iArguments).attach(ioWindow.getHostGUI());
    }

    void procCloseWebBrowser(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        browserOf(ioWindow, iArguments).detach();
    }

    // The URL is stored before the attach, so the record already holds the new address when it
    // meets the host. Since attaching is also what openWebBrowser does, this call serves a closed
    // browser too.
    void procGoToURL(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        cWebBrowserData& record = browserOf(ioWindow, iArguments);
        record.setURL(procArg(iArguments, 2).asString());
        record.attach(ioWindow.getHostGUI());
    }

    void procGetWebBrowserContent(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments,
                                  Lua::LuaValueList& oResults)
    {
        // A text that could not be read is nil and why, never an empty page.
        std::string whyNot;
        // whyNot matters only when no text comes back. An empty page is still a present value, so
        // the script receives it as an empty string and not as nil.
        const std::optional<std::string> content = browserOf(ioWindow, iArguments).getContent(whyNot);
        if (content)
            oResults.push_back(Lua::LuaValue(*content));
        else
        {
            oResults.push_back(Lua::LuaValue());
            oResults.push_back(Lua::LuaValue(whyNot));
        }
    }

    // All arguments are read and converted before the host is asked for, so a bad argument fails
    // in the same way with or without an editor. Without a host nothing is created or remembered,
    // unlike with browsers. Arguments 6 to 10 may be left out.
    void procCreateTextEditor(cLuaGGUIWindow& ioWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const int32_t x = int32Arg(iArguments, 1), y = int32Arg(iArguments, 2);
        const int32_t width = int32Arg(iArguments, 3), height = int32Arg(iArguments, 4);
        const std::wstring text = utf8ToWide(procArg(iArguments, 5).asString());
        const bool multiLine = optionalBoolean(iArguments, 6);
        const Lua::LuaValue& maxLength = procArg(iArguments, 7);
        const Lua::LuaValue& password = procArg(iArguments, 8);
        // 0 stands for "not given" here and for the password character below, so an explicit 0 or
        // an empty password text has the same effect as nil.
        const int32_t maximum = maxLength.isNil() ? 0 : static_cast<int32_t>(maxLength.asInteger());
        const wchar_t passwordCharacter = password.isNil() ? 0 : firstUtf16Unit(password.asString());
        const bool alphanumericOnly = optionalBoolean(iArguments, 9);
        const bool upperCase = optionalBoolean(iArguments, 10);
        if (PlugWrap::iHostGUI* host = ioWindow.getHostGUI())
            host->createTextEditor(x, y, width, height, text, multiLine, maximum, passwordCharacter, alphanumericOnly,
                                   upperCase);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addWebBrowserProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("createWebBrowser", bound(&procCreateWebBrowser));
        ioHandlers.add("openWebBrowser", bound(&procOpenWebBrowser));
        ioHandlers.add("closeWebBrowser", bound(&procCloseWebBrowser));
        ioHandlers.add("goToURL", bound(&procGoToURL));
        ioHandlers.add("getWebBrowserContent", bound(&procGetWebBrowserContent));
        ioHandlers.add("createTextEditor", bound(&procCreateTextEditor));
    }
}
