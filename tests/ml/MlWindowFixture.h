#pragma once
// A real scripted GUI window (real Lua, real services object, temporary folders) with the model
// files of a test in its domains, for the model procedures called through cpp:proc.

#include "GuiTestSupport.h"
#include "ModelTestSupport.h"

#include "tavrin/gui/window/WindowModelCaches.h"

namespace MlTest
{
    class cModelWindow : public GuiTest::cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            makeWindow();
        }
        void writeBytes(const char* iDomain, const std::string& iPath, const std::vector<uint8_t>& iBytes)
        {
            writeFile(domainFolder(iDomain) + iPath, std::string(iBytes.begin(), iBytes.end()));
        }
        cWindowModelCaches& caches() { return fWindow->getModelCaches(); }
        // The error text of a failing call, or "no error".
        std::string errorOf(const std::string& iCall)
        {
            const Lua::LuaValueList results = lua("return pcall(function() " + iCall + " end)");
            if (results.empty() || results[0].asBoolean())
                return "no error";
            return results.size() > 1 ? results[1].asString() : "";
        }
    };
}
