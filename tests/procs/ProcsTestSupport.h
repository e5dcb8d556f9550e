#pragma once
// A window over the real services object in a temporary folder tree, whose scripts call the
// procedures; the services object is held for the whole test so the download counter lives on.

#include "GuiTestSupport.h"
#include "LocalHttpServer.h"
#include "TestCertificates.h"

#include "tavrin/services/DownloadedProgramCheck.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ProcsTest
{
    class cProcsTest : public GuiTest::cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            QVR::DownloadedFiles::clear();
            writeApp("cacert.pem", QVR::Test::testCertificates().fCaCertificatePem);
            writeApp("GUIBoot.lua", "");
            fServices = getTavrinGlobals();
            makeWindow();
        }

        void TearDown() override
        {
            fWindow.reset();
            fServices.reset();
            QVR::DownloadedFiles::clear();
            cGuiWindowTest::TearDown();
        }

        // The first result of a chunk, as text ("nil" when it returns nothing).
        std::string text(const std::string& iCode)
        {
            const Lua::LuaValueList results = lua(iCode);
            if (results.empty() || results[0].isNil())
                return "nil";
            if (results[0].type() == Lua::eLuaType_boolean)
                return results[0].asBoolean() ? "true" : "false";
            if (results[0].type() == Lua::eLuaType_number)
            {
                std::ostringstream out;
                out.precision(17);
                out << results[0].asNumber();
                return out.str();
            }
            return results[0].asString();
        }

        // The error message of a call of cpp:proc with the Lua argument text ("(no error)" without one).
        std::string procError(const std::string& iArguments)
        {
            return text("local ok, message = pcall(cpp.proc, cpp, " + iArguments +
                        ") if ok then return '(no error)' end return tostring(message)");
        }

        static std::string readFile(const std::string& iPath)
        {
            std::ifstream in(iPath, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        std::shared_ptr<iTavrinGlobals> fServices;
    };

    // A Lua string literal of any bytes.
    inline std::string luaQuoted(const std::string& iBytes)
    {
        std::string out = "\"";
        for (unsigned char c : iBytes)
        {
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f)
            {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\%03d", static_cast<int>(c));
                out += escaped;
            }
            else
                out += static_cast<char>(c);
        }
        return out + "\"";
    }
}
