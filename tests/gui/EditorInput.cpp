// The real editor in front of the real scripted window, under Xvfb: input injected into the editor
// reaches the script's Model values and functions in GUI units, and the script's draw reaches the
// editor's pixels.

#include "GuiTestSupport.h"
#include "../editor/FakePlug.h"
#include "../editor/ScreenCapture.h"

#include "tavrin/gui/window/GGUI.h"
#include "tavrin/host/JuceWrapEditorComponent.h"
#include "tavrin/host/JuceWrapFilter.h"

#include <juce_gui_basics/juce_gui_basics.h>

using namespace GuiTest;

namespace
{
    // A plug whose editor shows the window of a real GUI owner.
    class cWindowPlug : public QVR::Test::cFakePlug
    {
    public:
        // The owner is kept by reference only, so it must outlive the plug and the editor made
        // from it.
        cWindowPlug(iGGUI& iOwner, std::shared_ptr<QVR::Test::cPlugRecord> iRecord,
                    std::shared_ptr<QVR::Test::cGUIRecord> iGUIRecord)
            : cFakePlug(std::move(iRecord), std::move(iGUIRecord)), fOwner(iOwner)
        {
        }
        // Each call opens the owner's window for the given host and passes the resulting pointer
        // on to the caller; the plug keeps none.
        PlugWrap::iGUI* createEditor(PlugWrap::iHostGUI* iHost) override { return fOwner.openWindow(nullptr, iHost); }

    private:
        iGGUI& fOwner;
    };

    class EditorInput : public cGuiWindowTest
    {
    protected:
        // One atoms object serves the whole suite. It is created before the first test and
        // released after the last one.
        static void SetUpTestSuite() { sAtoms = std::make_unique<QVR::Test::cWindowManagerAtoms>(); }
        static void TearDownTestSuite() { sAtoms.reset(); }
        static std::unique_ptr<QVR::Test::cWindowManagerAtoms> sAtoms;

        // Builds a single-click event at a position in the component's own pixels, not in GUI
        // units. The position also serves as the mouse-down point, and the event is marked as not
        // dragged.
        juce::MouseEvent mouseAt(juce::Component& iComponent, float iX, float iY, juce::ModifierKeys iMods)
        {
            return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {iX, iY}, iMods, 0.0f, 0.0f,
                                    0.0f, 0.0f, 0.0f, &iComponent, &iComponent, juce::Time::getCurrentTime(),
                                    {iX, iY}, juce::Time::getCurrentTime(), 1, false);
        }

        // As a fixture member it exists before SetUp and goes only after TearDown, so JUCE is
        // initialised for as long as the test has components.
        juce::ScopedJuceInitialiser_GUI fJuce;
    };
    std::unique_ptr<QVR::Test::cWindowManagerAtoms> EditorInput::sAtoms;
}

TEST_F(EditorInput, InjectedEventsReachTheScriptAndItsDrawReachesTheScreen)
{
    writeFile(domainFolder("user") + "Settings/no_opengl.txt", "test");
    writeApp("GUIBoot.lua",
             "GUIPrimitives = {}; GUIPrimitivesN = 0; GUIStringPrimitives = {}; GUIStringPrimitivesN = 0\n"
             "keys = ''\n"
             "function keyEvent(kind) keys = keys .. kind .. ','; return true end\n"
             "function mouseFilesDropped(...) dropped = table.concat({...}, '|') end\n"
             "function draw()\n"
             "  local p = GUIPrimitives\n"
             "  p[1] = 1002; p[2] = 0; p[3] = 0; p[4] = 200; p[5] = 100; p[6] = 0x3366CC; p[7] = 1; p[8] = 0; p[9] = 0\n"
             "  GUIPrimitivesN = 9\n"
             "end\n");
    std::unique_ptr<iGGUI> owner = GGUI_createInstance();
    owner->createWindow(fStore, Model::tObserverHandle(), Model::tObserverHandle(), nullptr, nullptr);
    // Sharing the window with the fixture lets helpers such as luaValue work on it. The cast
    // relies on GGUI_createInstance returning a cGGUI.
    fWindow = static_cast<cGGUI*>(owner.get())->getWindow();
    auto plugRecord = std::make_shared<QVR::Test::cPlugRecord>();
    auto guiRecord = std::make_shared<QVR::Test::cGUIRecord>();
    iGGUI& ownerRef = *owner;
    auto filter = std::make_unique<JuceWrapFilter>(QVR::Test::stereoLayouts(), [&](PlugWrap::iHost*) {
        auto* plug = new cWindowPlug(ownerRef, plugRecord, guiRecord);
        // A zoom other than 1 is needed to show that positions are converted: at 1, editor pixels
        // and GUI units would be equal.
        plug->fZoom = 1.5f;
        return plug;
    });
    std::unique_ptr<JuceWrapEditorComponent> editor(
        dynamic_cast<JuceWrapEditorComponent*>(filter->createEditorIfNeeded()));
    ASSERT_NE(editor, nullptr);
    ASSERT_FLOAT_EQ(editor->getPixelScale(), 1.5f);

    const juce::ModifierKeys left(juce::ModifierKeys::leftButtonModifier);
    // Pixel (30, 15) divided by the scale of 1.5 is (20, 10) in GUI units.
    editor->mouseMove(mouseAt(*editor, 30, 15, {}));
    EXPECT_FLOAT_EQ(floatOf("MouseX"), 20.0f);
    EXPECT_FLOAT_EQ(floatOf("MouseY"), 10.0f);
    EXPECT_FLOAT_EQ(floatOf("MousePosChange"), 22010.0f);
    editor->mouseDown(mouseAt(*editor, 30, 15, left));
    EXPECT_FLOAT_EQ(floatOf("MouseDown"), 1.0f);
    editor->mouseUp(mouseAt(*editor, 30, 15, left));
    EXPECT_FLOAT_EQ(floatOf("MouseDown"), 0.0f);
    juce::MouseWheelDetails wheel{};
    // The value is 90/256, which a float holds exactly. It reaches the script as one whole step
    // with the sign turned.
    wheel.deltaY = 0.3515625f;
    editor->mouseWheelMove(mouseAt(*editor, 30, 15, {}), wheel);
    EXPECT_FLOAT_EQ(floatOf("MouseWheelY"), -1.0f);
    EXPECT_FLOAT_EQ(floatOf("MouseWheelReverse"), 1.0f);
    // No physical key is held during the test, so this replaces the key query with one that
    // reports every key as down.
    editor->setKeyDownTestForTesting([](int) { return true; });
    EXPECT_TRUE(editor->keyPressed(juce::KeyPress('a', 0, 'a')));
    EXPECT_EQ(stringOf("KeyEventData"), "a");
    // One entry shows that the script was called once, with neither a repeat nor a key-up.
    EXPECT_EQ(luaValue("return keys").asString(), "keyDown,");
    editor->filesDropped(juce::StringArray{"/tmp/a.wav", "/tmp/b.wav"}, 60, 30);
    // The script joins whatever arguments it gets, so this also shows that only the two paths
    // arrive, in order and without a position.
    EXPECT_EQ(luaValue("return dropped").asString(), "/tmp/a.wav|/tmp/b.wav");

    const juce::Image shot = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
    // Pixel (100, 50) is about (67, 33) in GUI units, well inside the 200 by 100 fill. The mask
    // leaves the alpha out of the comparison.
    EXPECT_EQ(shot.getPixelAt(100, 50).getARGB() & 0xFFFFFFu, 0x3366CCu);
    // The order matters: the editor goes before the filter that made it, and the owner goes last
    // because the plug refers to it.
    editor.reset();
    filter.reset();
    fWindow.reset();
    owner.reset();
}
