// The background drawer: cycles, batches with their clips, the other commands, failures and the
// script functions, on a real thread, a real canvas and a real Lua state.

#include "DrawTestSupport.h"

#include "tavrin/graphics/Font.h"
#include "tavrin/gui/draw/BackgroundDrawer.h"
#include "tavrin/lua/LuaErrors.h"
#include "tavrin/lua/LuaState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace DrawTest;

namespace
{
    // Runs records of fills (1002: x, y, w, h, colour, alpha, 9 floats) and fails on anything else,
    // as the window's interpreter does for an unknown opcode.
    class cFillInterpreter : public iFloatSpecInterpreter
    {
    public:
        void drawFromFloatSpec(sdCanvas& ioCanvas, size_t iCount, const float* iFloats,
                               const std::vector<std::string>& iStrings) override
        {
            ++fCalls;
            fStrings = iStrings;
            for (size_t i = 0; i < iCount; i += 9)
            {
                if (int(iFloats[i]) != 1002 || i + 9 > iCount)
                    throw std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!" +
                                             std::to_string(int(iFloats[i])));
                ioCanvas.fillRect({int(iFloats[i + 1]), int(iFloats[i + 2]), int(iFloats[i + 3]), int(iFloats[i + 4])},
                                  uint32_t(iFloats[i + 5]), 0, uint32_t(iFloats[i + 6] * 255));
            }
        }
        std::atomic<int> fCalls{0};
        std::vector<std::string> fStrings;
    };

    void pushFill(cBackgroundDrawer& ioDrawer, float iX, float iY, float iW, float iH, uint32_t iColour)
    {
        for (float v : {1002.0f, iX, iY, iW, iH, float(iColour), 1.0f, 0.0f, 0.0f})
            ioDrawer.pushFloat(v);
    }
}

TEST(BackgroundDrawer, EmptyCycleAndEmptyBatch)
{
    cBackgroundDrawer drawer;
    cFillInterpreter window;
    sdCanvas canvas;
    makeCanvas(canvas, 20, 20);
    drawer.beginFrame(&window, &canvas);
    drawer.endDrawCycle();
    drawer.beginFrame(&window, &canvas);
    drawer.endDrawBatch();
    drawer.endDrawCycle();
    EXPECT_EQ(window.fCalls, 0);
    EXPECT_EQ(countInked(canvas), 0);
}

TEST(BackgroundDrawer, BatchesKeepTheirOrderAndTheClipOfTheirPass)
{
    cBackgroundDrawer drawer;
    cFillInterpreter window;
    sdCanvas canvas;
    makeCanvas(canvas, 40, 20);
    drawer.beginFrame(&window, &canvas);
    drawer.setClip({0, 0, 20, 20});
    pushFill(drawer, 0, 0, 40, 20, 0xFF0000);
    drawer.endDrawBatch();
    pushFill(drawer, 5, 5, 40, 5, 0x00FF00);
    drawer.pushString("two");
    drawer.endDrawBatch();
    drawer.setClip({20, 0, 20, 10});
    pushFill(drawer, 0, 0, 40, 20, 0x0000FF);
    drawer.endDrawBatch();
    drawer.endDrawCycle();
    EXPECT_EQ(window.fCalls, 3);
    EXPECT_EQ(rgb(canvas, 2, 2), 0xFF0000u);
    EXPECT_EQ(rgb(canvas, 10, 7), 0x00FF00u);
    EXPECT_EQ(rgb(canvas, 19, 7), 0x00FF00u);
    EXPECT_EQ(rgb(canvas, 25, 7), 0x0000FFu);
    EXPECT_EQ(rgb(canvas, 25, 15), 0u);
    EXPECT_EQ(window.fStrings, std::vector<std::string>{});

    // The next cycle starts from an empty queue.
    drawer.beginFrame(&window, &canvas);
    drawer.setClip({0, 0, 40, 20});
    drawer.pushString("only");
    pushFill(drawer, 0, 15, 1, 1, 0xFFFFFF);
    drawer.endDrawBatch();
    drawer.endDrawCycle();
    EXPECT_EQ(window.fCalls, 4);
    EXPECT_EQ(window.fStrings, std::vector<std::string>{"only"});
    EXPECT_EQ(rgb(canvas, 0, 15), 0xFFFFFFu);
}

TEST(BackgroundDrawer, PaintCommandsRunInOrderWithTheirClips)
{
    cBackgroundDrawer drawer;
    cFillInterpreter window;
    auto background = std::make_shared<sdCanvas>();
    makeCanvas(*background, 10, 10, 0xFF336699u);
    auto font = std::make_shared<sdCanvas>();
    createDefaultFont(font->getFontHandle());
    sdCanvas canvas;
    canvas.create(40, 20, 1);
    canvas.setScale(2.0f);

    drawer.beginFrame(&window, &canvas);
    drawer.setClip({0, 0, 10, 10});
    drawer.drawBackground(background.get(), {0, 0, 20, 10}, {0, 0, 10, 10}, background);
    drawer.fillRect({2, 2, 2, 2}, 0xFFFFFF, 0);
    drawer.drawText("W", font.get(), 0, 6, 0xFFFF00, 0, font);
    drawer.fillAlpha(2);
    const std::weak_ptr<sdCanvas> watched = font;
    font.reset();
    background.reset();
    // The commands keep what they draw from alive until the cycle is drained.
    EXPECT_FALSE(watched.expired());
    drawer.endDrawCycle();

    // The background blit is cut at the clip (10 logical = 20 pixels), the fill lies on it.
    EXPECT_EQ(rgb(canvas, 1, 1), 0x336699u);
    EXPECT_EQ(rgb(canvas, 19, 19), 0x336699u);
    EXPECT_EQ(pixel(canvas, 25, 5), 0u);
    EXPECT_EQ(rgb(canvas, 5, 5), 0xFFFFFFu);
    // The text is drawn over both, in its own colour (no blue in yellow ink).
    int texted = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            texted += (rgb(canvas, x, y) & 0xFF) < 0x99 && (rgb(canvas, x, y) >> 16) > 0x33;
    EXPECT_GT(texted, 3);
    EXPECT_TRUE(watched.expired());
    // Alpha is forced to 255 over the clip in pixels, nowhere else.
    EXPECT_EQ(pixel(canvas, 19, 19) >> 24, 0xFFu);
    EXPECT_EQ(pixel(canvas, 20, 0) >> 24, 0u);
}

TEST(BackgroundDrawer, FailureDoesNotHang)
{
    cBackgroundDrawer drawer;
    cFillInterpreter window;
    sdCanvas canvas;
    makeCanvas(canvas, 20, 20);
    const auto started = std::chrono::steady_clock::now();
    drawer.beginFrame(&window, &canvas);
    drawer.setClip({0, 0, 20, 20});
    for (float v : {999.0f, 0.0f, 0.0f})
        drawer.pushFloat(v);
    drawer.endDrawBatch();
    pushFill(drawer, 0, 0, 20, 20, 0xFFFFFF);
    drawer.endDrawBatch();
    try
    {
        drawer.endDrawCycle();
        FAIL() << "no failure";
    }
    catch (const std::runtime_error& failure)
    {
        EXPECT_STREQ(failure.what(), "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!999");
    }
    // A later cycle waits for nothing that ended: it returns at once, failure taken.
    drawer.endDrawCycle();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "a cycle hung";
    // The batch after the failing one was dropped with the rest of the cycle.
    EXPECT_EQ(countInked(canvas), 0);

    // The next paint draws again.
    drawer.beginFrame(&window, &canvas);
    drawer.setClip({0, 0, 20, 20});
    pushFill(drawer, 0, 0, 20, 20, 0xFFFFFF);
    drawer.endDrawBatch();
    drawer.endDrawCycle();
    EXPECT_TRUE(drawer.isRunning());
    EXPECT_EQ(rgb(canvas, 10, 10), 0xFFFFFFu);
}

TEST(BackgroundDrawer, AnUnfinishedCycleIsForgottenByTheNextFrame)
{
    cBackgroundDrawer drawer;
    cFillInterpreter window;
    sdCanvas canvas;
    makeCanvas(canvas, 20, 20);
    // A paint that failed after its first batch never ends its cycle.
    drawer.beginFrame(&window, &canvas);
    drawer.setClip({0, 0, 20, 20});
    for (float v : {7.0f})
        drawer.pushFloat(v);
    drawer.endDrawBatch();
    pushFill(drawer, 0, 0, 5, 5, 0xFF0000);
    drawer.beginFrame(&window, &canvas);
    drawer.setClip({0, 0, 20, 20});
    pushFill(drawer, 0, 0, 20, 20, 0x00FF00);
    drawer.endDrawBatch();
    EXPECT_NO_THROW(drawer.endDrawCycle());
    EXPECT_EQ(rgb(canvas, 2, 2), 0x00FF00u);
}

TEST(BackgroundDrawer, BatchWithoutABoundCanvasIsSkipped)
{
    cBackgroundDrawer drawer;
    cFillInterpreter window;
    pushFill(drawer, 0, 0, 20, 20, 0xFFFFFF);
    drawer.endDrawBatch();
    drawer.endDrawCycle();
    EXPECT_EQ(window.fCalls, 0);
}

TEST(BackgroundDrawer, ScriptFunctionsFindTheirDrawer)
{
    auto drawer = std::make_unique<cBackgroundDrawer>();
    cFillInterpreter window;
    sdCanvas canvas;
    makeCanvas(canvas, 20, 20);
    Lua::LuaState lua;
    drawer->registerLuaFunctions(lua.getState());
    drawer->beginFrame(&window, &canvas);
    drawer->setClip({0, 0, 20, 20});
    lua.doString("push9FloatsC(1002, 1, 1, 4, 4, 0xFF00FF, 1, 0, 0)\n"
                 "pushFloatC(1002) for i = 1, 8 do pushFloatC(({10, 10, 2, 2, 0x00FFFF, 1, 0, 0})[i]) end\n"
                 "pushStringC('label') pushStringC(12)\n"
                 "endDrawBatchC()");
    drawer->endDrawCycle();
    EXPECT_EQ(rgb(canvas, 2, 2), 0xFF00FFu);
    EXPECT_EQ(rgb(canvas, 11, 11), 0x00FFFFu);
    EXPECT_EQ(window.fStrings, (std::vector<std::string>{"label", "12"}));

    EXPECT_THROW(lua.doString("pushStringC({})"), Lua::LuaError);
    try
    {
        lua.doString("push9FloatsC(1, 2, 3)");
        FAIL();
    }
    catch (const Lua::LuaError& error)
    {
        EXPECT_NE(std::string(error.what()).find("push9FloatsC() Bad parameters!"), std::string::npos) << error.what();
    }
    // The functions of a drawer that is gone find nothing.
    drawer.reset();
    try
    {
        lua.doString("endDrawBatchC()");
        FAIL();
    }
    catch (const Lua::LuaError& error)
    {
        EXPECT_NE(std::string(error.what()).find("invalid unordered_map<K, T> key"), std::string::npos)
            << error.what();
    }
}

TEST(BackgroundDrawer, IdsAreProcessWideAndFound)
{
    cBackgroundDrawer first, second;
    EXPECT_EQ(second.getId(), first.getId() + 1);
    EXPECT_EQ(&cBackgroundDrawer::find(first.getId()), &first);
    EXPECT_THROW(cBackgroundDrawer::find(second.getId() + 1000), std::out_of_range);
}
