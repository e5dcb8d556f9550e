// Input from the host editor reaching a real window and its real script: pointer, buttons, wheel,
// keys, dropped files, the pop-up editor, size and rendering mode, and the mouse repaint throttle.

#include "GuiTestSupport.h"

#include <lua.hpp>

using namespace GuiTest;

namespace
{
    // Fixture whose window is booted, opened and painted once before a test sends input. The
    // window's clock and its host are members, so a test decides what time it is and counts the
    // repaints each event asks for.
    class InputEvents : public cGuiWindowTest
    {
    protected:
        // The script goes to disk first because constructing the window runs GUIBoot.lua. setSize
        // is then applied as a 200 x 100 canvas, open hands the marked rectangle to the host, and
        // one paint follows.
        cLuaGGUIWindow& boot(const std::string& iScript)
        {
            writeApp("GUIBoot.lua", iScript);
            cLuaGGUIWindow& window = makeWindow();
            // The lambda reads fNow at every call, so adding to it moves the window's time without
            // sleeping.
            window.setMillisecondClock([this] { return fNow; });
            window.setSize(200, 100);
            window.applySize(false, false);
            window.open(nullptr, &fHost);
            std::vector<PlugWrap::PixelRefRect> rects;
            bool retina = false;
            window.paint(0, 0, 200, 100, rects, 1.0f, retina);
            // Opening has already recorded a repaint; dropping it lets the tests count from zero.
            fHost.fRepaints.clear();
            // A waiting rectangle: every repaint request of an event hands it to the host again.
            window.addDirtyRect(0, 0, 10, 10);
            return window;
        }
        void TearDown() override
        {
            // The window was opened with a pointer to fHost, so it is closed before the base
            // fixture tears down and while that host still exists. The check covers a test that
            // ends without a window.
            if (fWindow)
                fWindow->close();
            cGuiWindowTest::TearDown();
        }

        double fNow = 1000.0;
        cRecordingHostGUI fHost;
    };

}

TEST_F(InputEvents, MouseValuesAndButtons)
{
    cLuaGGUIWindow& window = boot("");
    window.mouseMove(1.5f, 2.0f);
    EXPECT_FLOAT_EQ(floatOf("MouseX"), 1.5f);
    EXPECT_FLOAT_EQ(floatOf("MouseY"), 2.0f);
    EXPECT_FLOAT_EQ(floatOf("MousePosChange"), 3502.0f);

    struct cCase
    {
        bool down;
        int32_t button;
        float left, right;
    };
    // The rows run in order on one window and the state carries over: left down gives 1/0, right
    // down 1/1, left up 0/1, right up 0/0. Buttons 2 and 7 leave both values as they were.
    const cCase cases[] = {
        {true, 0, 1, 0}, {true, 1, 1, 1}, {false, 0, 0, 1}, {true, 2, 0, 1}, {false, 1, 0, 0}, {true, 7, 0, 0},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(testing::Message() << test.down << " " << test.button);
        if (test.down)
            window.mouseDown(test.button);
        else
            window.mouseUp(test.button);
        EXPECT_FLOAT_EQ(floatOf("MouseDown"), test.left);
        EXPECT_FLOAT_EQ(floatOf("RMouseDown"), test.right);
        EXPECT_FLOAT_EQ(floatOf("MMouseDown"), 0.0f);
    }

    // Wheel movements add up: 0.5 + 0.25 = 0.75 and -1 - 2 = -3. The last argument sets only the
    // reverse value and does not flip the sign of the sum.
    window.mouseWheelMove(0.5f, -1.0f, false);
    window.mouseWheelMove(0.25f, -2.0f, true);
    EXPECT_FLOAT_EQ(floatOf("MouseWheelX"), 0.75f);
    EXPECT_FLOAT_EQ(floatOf("MouseWheelY"), -3.0f);
    EXPECT_FLOAT_EQ(floatOf("MouseWheelReverse"), -1.0f);
    // A movement of zero still updates the direction.
    window.mouseWheelMove(0, 0, false);
    EXPECT_FLOAT_EQ(floatOf("MouseWheelReverse"), 1.0f);
}

TEST_F(InputEvents, MouseRepaintThrottle)
{
    cLuaGGUIWindow& window = boot("");
    window.mouseMove(1, 1);
    EXPECT_EQ(fHost.fRepaints.size(), 1u);
    fNow += 2.0;
    window.mouseMove(2, 1);
    EXPECT_EQ(fHost.fRepaints.size(), 1u);  // within 1000/240 ms of the last repainting move
    // Now 1005: 5 ms after the repaint at 1000 but only 3 ms after the skipped move at 1002. A
    // skipped move therefore must not restart the interval.
    fNow += 3.0;
    window.mouseMove(3, 1);
    EXPECT_EQ(fHost.fRepaints.size(), 2u);
    fNow += 4.0;  // 4 ms: still inside the interval
    window.mouseMove(4, 1);
    EXPECT_EQ(fHost.fRepaints.size(), 2u);
    // 4.2 ms since the repaint at 1005, just over 1000/240 = 4.17 ms.
    fNow += 0.2;
    window.mouseMove(5, 1);
    EXPECT_EQ(fHost.fRepaints.size(), 3u);
    // Buttons and the wheel always ask; the middle button does nothing at all.
    window.mouseDown(0);
    window.mouseUp(0);
    window.mouseWheelMove(1, 1, false);
    // The clock stood still for these three events, yet each added a repaint: 3 + 3 = 6.
    EXPECT_EQ(fHost.fRepaints.size(), 6u);
    window.mouseDown(2);
    EXPECT_EQ(fHost.fRepaints.size(), 6u);
}

TEST_F(InputEvents, KeyEventsReachTheScript)
{
    cLuaGGUIWindow& window = boot("keys = {}\n"
                                  "function keyEvent(kind) keys[#keys + 1] = kind; return nextAnswer end\n");
    lua("nextAnswer = true");
    // An empty key text returns false although the script would answer true, because the script is
    // not called.
    EXPECT_FALSE(window.keyEvent(0, ""));
    EXPECT_EQ(stringOf("KeyEventData"), "");
    EXPECT_TRUE(window.keyEvent(1, "a"));
    EXPECT_EQ(stringOf("KeyEventData"), "a");
    lua("nextAnswer = false");
    EXPECT_FALSE(window.keyEvent(0, "Key_Left"));
    EXPECT_EQ(stringOf("KeyEventData"), "Key_Left");
    lua("nextAnswer = true");
    EXPECT_TRUE(window.keyEvent(2, "a"));
    EXPECT_TRUE(window.keyEvent(9, "a"));
    // Kind 0 arrives as keyDown and 1 as keyUp, while both 2 and 9 arrive as keyRepeat. The empty
    // key left no entry.
    EXPECT_EQ(luaValue("return table.concat(keys, ' ')").asString(), "keyUp keyDown keyRepeat keyRepeat");
    // nil: not handled; any other non-boolean answer is reported and not handled.
    lua("nextAnswer = nil");
    QVR::Test::cCapturedLog log;
    EXPECT_FALSE(window.keyEvent(0, "Key_Escape"));
    EXPECT_FALSE(log.contains("caught exception"));
    lua("nextAnswer = 5");
    EXPECT_FALSE(window.keyEvent(0, "Key_Space"));
    EXPECT_TRUE(log.contains("cLuaGGUIWindow keyEvent caught exception: "));
    EXPECT_TRUE(log.contains("'boolean' was expected but 'number' was found"));
    // The four recorded keys and the nil answer make five, so a key the script declines still
    // repaints.
    EXPECT_EQ(fHost.fRepaints.size(), 5u);  // not for the empty key, nor for the failed answer
    // A UTF-8 key text reaches the Model as it is.
    lua("nextAnswer = true");
    EXPECT_TRUE(window.keyEvent(0, "\xC3\xA9"));
    EXPECT_EQ(stringOf("KeyEventData"), "\xC3\xA9");
}

TEST_F(InputEvents, KeyWithoutScriptFunctionIsNotHandled)
{
    cLuaGGUIWindow& window = boot("");
    QVR::Test::cCapturedLog log;
    EXPECT_FALSE(window.keyEvent(0, "x"));
    // The text is stored even when no script function takes the key.
    EXPECT_EQ(stringOf("KeyEventData"), "x");
    EXPECT_FALSE(log.contains("caught exception"));
}

TEST_F(InputEvents, FilesDroppedAsUtf8Arguments)
{
    cLuaGGUIWindow& window = boot(std::string() +
                                  "function mouseFilesDropped(...)\n"
                                  "  dropped = table.concat({...}, '|') .. '#' .. select('#', ...)\n"
                                  "  if select(1, ...) == 'bad' then error('drop failed') end\n"
                                  "end\n");
    // Each path becomes its own Lua argument, converted from wide characters to UTF-8; the script
    // appends the argument count, hence "#2".
    window.filesDropped({L"/tmp/a.wav", L"/tmp/caf\u00e9 b.wav"});
    EXPECT_EQ(luaValue("return dropped").asString(), "/tmp/a.wav|/tmp/caf\xC3\xA9 b.wav#2");
    EXPECT_EQ(fHost.fRepaints.size(), 1u);
    EXPECT_EQ(fWindow->getLua()->getCallDepth()->fDepth.load(), 0);

    QVR::Test::cCapturedLog log;
    window.filesDropped({L"bad"});
    EXPECT_TRUE(log.contains("cLuaGGUIWindow filesDropped caught exception: "));
    EXPECT_TRUE(log.contains("drop failed"));
    // A failed handler must leave neither its error on the Lua stack nor a raised call depth, or
    // every bad drop would add to them.
    EXPECT_EQ(lua_gettop(fWindow->getLua()->getRawState()), 0);
    EXPECT_EQ(fWindow->getLua()->getCallDepth()->fDepth.load(), 0);
}

TEST_F(InputEvents, FilesDroppedWithoutHandlerDoesNothing)
{
    cLuaGGUIWindow& window = boot("");
    window.filesDropped({L"/tmp/a.wav"});
    EXPECT_TRUE(fHost.fRepaints.empty());
    // Looking for the absent handler must leave nothing on the stack either.
    EXPECT_EQ(lua_gettop(fWindow->getLua()->getRawState()), 0);
}

TEST_F(InputEvents, EditorSizeAndRenderingMode)
{
    cLuaGGUIWindow& window = boot("");
    // The flag tells whether editing has ended: false stores the text and keeps
    // TextEditorIsEditing at 1, true stores the text and sets it to 0.
    window.textEditorResult(L"na\u00efve", false);
    EXPECT_EQ(stringOf("TextEditorText"), "na\xC3\xAFve");
    EXPECT_FLOAT_EQ(floatOf("TextEditorIsEditing"), 1.0f);
    window.textEditorResult(L"original", true);
    EXPECT_EQ(stringOf("TextEditorText"), "original");
    EXPECT_FLOAT_EQ(floatOf("TextEditorIsEditing"), 0.0f);

    window.setSize(320, 240);
    EXPECT_EQ(window.getWidth(), 200);  // pending until the next paint
    std::vector<PlugWrap::PixelRefRect> rects;
    bool retina = false;
    // Painting applies the pending size and rebuilds the canvas along with it.
    window.paint(0, 0, 320, 240, rects, 1.0f, retina);
    EXPECT_EQ(window.getWidth(), 320);
    EXPECT_EQ(window.getCanvas().getPixelHeight(), 240);

    window.setOpenGLEnabled(true);
    EXPECT_FLOAT_EQ(floatOf("OpenGLEnabledForWindow"), 1.0f);
    window.setOpenGLEnabled(false);
    EXPECT_FLOAT_EQ(floatOf("OpenGLEnabledForWindow"), 0.0f);
}
