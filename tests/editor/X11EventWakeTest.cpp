// Window events that wait unread in Xlib's queue reach their window once the wake sees them: a
// window manager's close request, stranded the way a stray request with a reply strands it.

#include "ScreenCapture.h"
#include "X11Windows.h"
#include "../services/ServicesTestSupport.h"

#include "tavrin/host/X11EventWake.h"

#include <chrono>
#include <juce_gui_basics/juce_gui_basics.h>

using namespace QVR::Test;

namespace
{
    class X11EventWake : public ::testing::Test
    {
    protected:
        // Before JUCE opens the display and reads its atoms.
        static void SetUpTestSuite() { sAtoms = std::make_unique<cWindowManagerAtoms>(); }
        static void TearDownTestSuite() { sAtoms.reset(); }
        static std::unique_ptr<cWindowManagerAtoms> sAtoms;

        static void runLoop(int iMilliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(iMilliseconds); }

        juce::ScopedJuceInitialiser_GUI fJuce;
    };

    std::unique_ptr<cWindowManagerAtoms> X11EventWake::sAtoms;

    class cClosableWindow : public juce::DocumentWindow
    {
    public:
        cClosableWindow() : DocumentWindow("wake test", juce::Colours::black, 0) {}
        void closeButtonPressed() override { fClosed = true; }
        bool fClosed = false;
    };
}

TEST_F(X11EventWake, AStrandedCloseRequestReachesTheWindow)
{
    cX11Display display;
    ASSERT_TRUE(display.isOpen());
    cClosableWindow window;
    window.setUsingNativeTitleBar(true);
    window.setBounds(700, 40, 100, 60);
    window.setVisible(true);
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < giveUp && !display.findViewable("wake test");)
        runLoop(20);
    const std::optional<cFoundWindow> found = display.findViewable("wake test");
    ASSERT_TRUE(found.has_value());

    // Without the wake the close would wait for the next input that happens to come: here, never.
    cX11EventWake wake;
    display.requestClose(found->fId);
    display.findViewable("wake test");  // a round trip: the server has sent the close on
    cX11EventWake::strandPendingEventsForTesting();
    EXPECT_FALSE(window.fClosed);
    EXPECT_TRUE(wake.checkNow()) << "the close waits in Xlib's queue";
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < giveUp && !window.fClosed;)
        runLoop(20);
    EXPECT_TRUE(window.fClosed);
}
