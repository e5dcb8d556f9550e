// The GUI owner: the window it makes, the instance's calls it forwards, and the proxies it hands
// to the host editor.

#include "GuiTestSupport.h"

#include "tavrin/GUIProxy.h"
#include "tavrin/gui/window/GGUI.h"

using namespace GuiTest;

namespace
{
    class GGUI : public cGuiWindowTest
    {
    };
}

TEST_F(GGUI, ForwardsToItsWindowAndClosesItWhenTheEditorDropsTheProxy)
{
    writeApp("GUIBoot.lua", "ticks = 0\nfunction idle() ticks = ticks + 1 end\n"
                            "function laterExecute() if pending then pending = false return 1 end return 0 end\n");
    std::unique_ptr<iGGUI> owner = GGUI_createInstance();
    EXPECT_EQ(owner->flush(), 0);  // no window yet
    owner->createWindow(fStore, Model::tObserverHandle(), Model::tObserverHandle(), nullptr, nullptr);
    auto* gui = static_cast<cGGUI*>(owner.get());
    ASSERT_TRUE(gui->getWindow());
    fWindow = gui->getWindow();
    owner->idle();
    EXPECT_EQ(luaValue("return ticks").asNumber(), 1.0);
    lua("pending = true");
    EXPECT_EQ(owner->flush(), 1);
    EXPECT_EQ(owner->flush(), 0);

    std::unique_ptr<PlugWrap::iGUI> proxy(owner->openWindow(nullptr, nullptr));
    EXPECT_EQ(gui->getProxy(), proxy.get());
    EXPECT_FLOAT_EQ(floatOf("GuiWindowIsOpen"), 1.0f);
    proxy->setSize(320, 200);  // reaches the window through the proxy
    fWindow->applySize(false, false);
    EXPECT_EQ(fWindow->getWidth(), 320);
    proxy.reset();
    EXPECT_EQ(gui->getProxy(), nullptr);
    EXPECT_FLOAT_EQ(floatOf("GuiWindowIsOpen"), 0.0f);
    EXPECT_TRUE(gui->getWindow());  // the window lives on in its owner

    // A proxy that outlives its owner keeps the window and no longer calls back.
    std::unique_ptr<PlugWrap::iGUI> late(owner->openWindow(nullptr, nullptr));
    owner.reset();
    EXPECT_TRUE(fWindow);
    fWindow.reset();
    late.reset();
}
