/*
 * Links a script's browser to the host editor and asks the script about navigations. attach and
 * detach make and drop the browser around a stored URL, while browser events enter through
 * locationChangeRequest, which calls the script by way of callCallback and turns its result into
 * allow or refuse.
 */
#include "WebBrowserData.h"

#include "ScriptErrorReport.h"
#include "platform/PlugWrap/JUCE/ScriptAddress.h"
#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/lua/LuaErrors.h"
#include "tavrin/lua/LuaState.h"
#include "tavrin/lua/LuaWithModelConnection.h"
#include "tavrin/lua/LuaStackRestore.h"

extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

cWebBrowserData::cWebBrowserData(std::shared_ptr<cLuaWithModelConnection> iLua, std::string iCallback, int32_t iX,
                                 int32_t iY, int32_t iWidth, int32_t iHeight)
    : fLua(std::move(iLua)), fCallback(std::move(iCallback)), fX(iX), fY(iY), fWidth(iWidth), fHeight(iHeight)
{
}

// The browser goes before the record it reports to.
cWebBrowserData::~cWebBrowserData() { fBrowser.reset(); }

void cWebBrowserData::attach(PlugWrap::iHostGUI* iHostGUI)
{
    if (iHostGUI == nullptr)
        return;
    if (!fBrowser)
    {
        // A null result leaves the record without a browser, so a later attach tries again.
        PlugWrap::iWebBrowser* browser = iHostGUI->createWebBrowser(fX, fY, fWidth, fHeight, this);
        if (browser == nullptr)
            return;
        // Deleting through the interface asks the host to remove the browser.
        fBrowser.reset(browser);
    }
    // Also runs when the browser already existed, so a repeated attach navigates to the stored URL
    // again.
    if (!fURL.empty())
        fBrowser->goToURL(fURL);
}

void cWebBrowserData::detach() { fBrowser.reset(); }

void cWebBrowserData::setURL(const std::string& iUrl)
{
    // Checked here as well as by the browser: a stored one would be refused at every opening.
    if (PlugWrap::isScriptAddress(iUrl))
        THROW(std::runtime_error(PlugWrap::scriptAddressRefusal(iUrl)));
    // Only stores the address; a browser that is already open does not move until the next attach.
    fURL = iUrl;
}

std::optional<std::string> cWebBrowserData::getContent(std::string& oWhyNot)
{
    return fBrowser ? fBrowser->getContent(oWhyNot) : std::string();
}

bool cWebBrowserData::callCallback(const std::string& iUrl, bool iFinished,
                                   const std::optional<std::string>* iContent, const std::string& iWhyNot,
                                   bool& oAnswer)
{
    if (!fLua || !fLua->isBound())
        THROW(std::runtime_error("no Lua state for the browser's callback"));
    cLuaEntryScope entry(*fLua->getCallDepth());
    lua_State* state = fLua->getRawState();
    Lua::cStackRestore restore(state);
    lua_getglobal(state, "luaErrorFunc");
    // The handler's stack index, below everything pushed later, so both protected calls can use
    // it. With 3 values on entry it is 4; 0 means no handler.
    int handler = restore.top() + 1;
    if (!lua_isfunction(state, handler))
    {
        lua_pop(state, 1);
        handler = 0;
    }
    // The callback is an expression, so it is compiled as a return statement: "nav.check" becomes
    // "return nav.check". It is evaluated anew on each call, so a script may replace the function
    // in between.
    const std::string chunk = "return " + fCallback;
    const int loaded = luaL_loadbuffer(state, chunk.data(), chunk.size(), "=locationChangeRequest");
    if (loaded != 0)
    {
        const std::string message = Lua::errorText(state, -1);
        Lua::throwLuaStatusError(loaded, message);
    }
    // Evaluates the expression; its single result must be the function that the second protected
    // call runs.
    Lua::protectedCall(state, 0, 1, handler);
    if (!lua_isfunction(state, -1))
        THROW(std::runtime_error("the callback expression '" + fCallback + "' gives no function"));
    lua_pushlstring(state, iUrl.data(), iUrl.size());
    lua_pushboolean(state, iFinished ? 1 : 0);
    int arguments = 2;
    if (iContent != nullptr && iContent->has_value())
    {
        lua_pushlstring(state, (*iContent)->data(), (*iContent)->size());
        arguments = 3;
    }
    else if (iContent != nullptr)
    {
        lua_pushnil(state);
        lua_pushlstring(state, iWhyNot.data(), iWhyNot.size());
        arguments = 4;
    }
    Lua::protectedCall(state, arguments, 1, handler);
    // Without a boolean oAnswer keeps the caller's value, and false tells the caller that nothing
    // was decided.
    if (!lua_isboolean(state, -1))
        return false;
    oAnswer = lua_toboolean(state, -1) != 0;
    return true;
}

bool cWebBrowserData::locationChangeRequest(const std::string& iUrl, bool iFinishedLoading)
{
    LOG_INFO("locationChangeRequest: %s", iUrl.c_str());
    if (fCallback.empty())
        return true;
    try
    {
        bool answer = true;
        bool isBoolean = callCallback(iUrl, iFinishedLoading, nullptr, std::string(), answer);
        // The page text is fetched only after an explicit true; a callback that returns nothing
        // for a finished page gets no second call.
        if (iFinishedLoading && isBoolean && answer)
        {
            std::string whyNot;
            const std::optional<std::string> content = getContent(whyNot);
            answer = true;
            isBoolean = callCallback(iUrl, true, &content, whyNot, answer);
        }
        // After a second call its answer replaces the first: true followed by false refuses, true
        // followed by nil allows.
        return isBoolean ? answer : true;
    }
    catch (const std::exception& error)
    {
        // Alerts directly rather than through reportScriptError, so an error here does not quit
        // any product.
        alert(QVR::GUI::composeReport(error, "cWebBrowserData::locationChangeRequest: exception: "));
    }
    catch (...)
    {
        QVR::GUI::reportUnknown("cWebBrowserData::locationChangeRequest:unknown exception");
    }
    return true;
}
