#pragma once
// A GUI window over the real services object, in a temporary folder tree whose app domain holds
// the scripts a test writes ("BaseSystem.lua", "luaInit" files, "GUIBoot.lua"), with real Lua and a
// Model store laid out as the instance leaves it before the window is made.

#include "ServicesTestSupport.h"

#include "platform/common/Alert.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "platform/os/Environment.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/gui/draw/GUIImageResources.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "tavrin/gui/trace/TraceTextRing.h"
#include "tavrin/lua/LuaWithModelConnection.h"
#include "tavrin/services/AppCommandLine.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace GuiTest
{
    // The base script every test starts from: the error function and a boot record.
    constexpr const char* kBaseScript =
        "function luaErrorFunc(message) return 'handled: ' .. tostring(message) end\n"
        "function luaModelChange(id) end\n"
        "bootOrder = 'base'\n";

    class cGuiWindowTest : public QVR::Test::cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            QVR::OS::setEnvironmentVariable("QVR_ALERT", "log");
            QVR::resetAlertMutedForTesting();
            QVR::LuaHostDetail::forgetBaseScriptForTesting();
            QVR::TraceText::resetForTesting();
            // The image lookups are remembered for the whole process, but their answers belong to
            // one test's folders: a window of the next test would be told of an image it lacks.
            forgetImageResourcePathsForTesting();
            pendingCommandLines.clear();
            writeApp("BaseSystem.lua", kBaseScript);
            setTavrinGlobalsFactory(
                [] { return std::make_shared<cTavrinGlobals>(getTavrinLogInitializer()); });
            fStore = Model::makeStore(4000);
            for (int i = 1; i <= 12; ++i)
                Model::findOrCreateString(fStore, "traceText" + std::to_string(i), "", false);
        }

        void TearDown() override
        {
            fWindow.reset();
            setTavrinGlobalsFactory(nullptr);
            pendingCommandLines.clear();
            forgetImageResourcePathsForTesting();
            cHermeticFolders::TearDown();
        }

        void writeApp(const std::string& iPath, const std::string& iContent)
        {
            writeFile(domainFolder("app") + iPath, iContent);
        }

        cLuaGGUIWindow& makeWindow()
        {
            fWindow = std::make_shared<cLuaGGUIWindow>(nullptr, fStore, Model::tObserverHandle(),
                                                       Model::tObserverHandle(), nullptr);
            return *fWindow;
        }

        // Runs code on the window's Lua state.
        Lua::LuaValueList lua(const std::string& iCode)
        {
            Lua::LuaValueList results;
            fWindow->getLua()->doString(results, iCode, "", true, "luaErrorFunc");
            return results;
        }
        Lua::LuaValue luaValue(const std::string& iCode)
        {
            const Lua::LuaValueList results = lua(iCode);
            return results.empty() ? Lua::LuaValue() : results[0];
        }

        float floatOf(const char* iName) { return fStore->getFloat(fStore->find(iName)); }
        std::string stringOf(const char* iName)
        {
            std::string text;
            fStore->getString(fStore->find(iName), text);
            return std::string(text.c_str());
        }

        Model::tStore fStore;
        std::shared_ptr<cLuaGGUIWindow> fWindow;
    };

    // Records what the host GUI is asked to repaint.
    class cRecordingHostGUI : public PlugWrap::iHostGUI
    {
    public:
        void repaint(int32_t iX, int32_t iY, int32_t iWidth, int32_t iHeight) override
        {
            fRepaints.push_back({iX, iY, iWidth, iHeight});
        }
        PlugWrap::iWebBrowser* createWebBrowser(int32_t, int32_t, int32_t, int32_t,
                                                PlugWrap::iWebBrowserEvents*) override
        {
            return nullptr;
        }
        void createTextEditor(int32_t, int32_t, int32_t, int32_t, const std::wstring&, bool, int32_t, wchar_t, bool,
                              bool) override
        {
        }
        void grabKeyboardFocus() override {}
        bool performExternalDragDropOfFiles(const std::vector<std::wstring>&, bool, std::function<void()>) override
        {
            return false;
        }
        void setMouseCursorStyle(const std::string&) override {}
        PlugWrap::cPoint localToScreen(float, float) override { return {}; }

        std::vector<cGUIRect> fRepaints;
    };

    // A direct listener that holds the thread writing the value, on its first write, until the
    // condition holds (at most 30 s).
    class cHeldWrite : public Model::iObserver
    {
    public:
        cHeldWrite(const Model::tStore& iStore, int iId, std::function<bool()> iRelease)
            : fStore(iStore), fId(iId), fRelease(std::move(iRelease))
        {
            fHandle = fStore->createObserverHandle(this, true, -1);
            fStore->addListener(fHandle, fId, 0, this, true);
        }
        ~cHeldWrite() override { fStore->removeListener(fHandle, fId, 0, this); }
        void objectChanged(int, int, Model::cNotificationItem*) override
        {
            if (fEntered.exchange(true))
                return;
            QVR::Test::waitFor(fRelease, 30);
        }
        bool entered() const { return fEntered.load(); }

    private:
        Model::tStore fStore;
        int fId;
        std::function<bool()> fRelease;
        Model::tObserverHandle fHandle;
        std::atomic<bool> fEntered{false};
    };

    // Counts the changes the store reports for one object, on the writing thread, with their values.
    class cChangeRecorder : public Model::iObserver
    {
    public:
        cChangeRecorder(const Model::tStore& iStore, int iId) : fStore(iStore), fId(iId)
        {
            fHandle = fStore->createObserverHandle(this, true, -1);
            fStore->addListener(fHandle, fId, 0, this, true);
        }
        ~cChangeRecorder() override { fStore->removeListener(fHandle, fId, 0, this); }
        void objectChanged(int, int, Model::cNotificationItem*) override
        {
            std::lock_guard<std::mutex> hold(fLock);
            if (fStore->getKind(fId) == Model::kKindString)
            {
                std::string text;
                fStore->getString(fId, text);
                fTexts.push_back(text.c_str());
            }
            else
                fFloats.push_back(fStore->getFloat(fId));
        }
        std::vector<float> floats()
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fFloats;
        }
        std::vector<std::string> texts()
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fTexts;
        }

    private:
        Model::tStore fStore;
        int fId;
        Model::tObserverHandle fHandle;
        std::mutex fLock;
        std::vector<float> fFloats;
        std::vector<std::string> fTexts;
    };
}
