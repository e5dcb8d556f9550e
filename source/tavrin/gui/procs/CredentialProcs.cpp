// The signed-in user's id and token kept between runs: one credential per user account and
// program, named by the program's bundle identifier, so scripts cannot reach another's.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "tavrin/accounts/UserAuthentication.h"
#include "tavrin/resources/ResourceIdentity.h"

using QVR::GUI::procArg;

namespace
{
    // The user name names and finds nothing; it only rides along with the call.
    cUserAuthentication makeAuthentication(std::string iUserName)
    {
        return cUserAuthentication(makeBundleIdentifier(getOnlineInstallerName()), true, std::move(iUserName));
    }

    void procLoadCredentials(cLuaGGUIWindow&, const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        const std::shared_ptr<cAuthInformation> stored = makeAuthentication(std::string()).loadCredentials();
        if (!stored)
            return;
        oResults.push_back(Lua::LuaValue(stored->fUserId));
        oResults.push_back(Lua::LuaValue(stored->fToken));
    }

    // Answers whether the credentials were stored: false where no credential store answers.
    void procSaveCredentials(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string userId = procArg(iArguments, 1).asString();
        const std::string token = procArg(iArguments, 2).asString();
        const std::string userName = procArg(iArguments, 3).asString();
        oResults.push_back(Lua::LuaValue(
            makeAuthentication(userName).saveCredentials(std::make_shared<cAuthInformation>(userId, token))));
    }

    void procRemoveCredentials(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string userName = procArg(iArguments, 1).asString();
        makeAuthentication(userName).saveCredentials(nullptr);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addCredentialProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("loadCredentials", bound(&procLoadCredentials));
        ioHandlers.add("saveCredentials", bound(&procSaveCredentials));
        ioHandlers.add("removeCredentials", bound(&procRemoveCredentials));
    }
}
