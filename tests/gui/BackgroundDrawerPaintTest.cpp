// The window's paint through its background drawer: the script's batches, the background and the
// opaque fill drawn on the drawer's thread give the canvas the synchronous paint gives, and a
// failing batch is reported without hanging the message thread.

#include "GuiTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace GuiTest;

namespace
{
    // A background of a size unlike the design size, so both paths stretch it.
    std::string tgaCheckers(int iWidth, int iHeight)
    {
        std::string bytes(18, '\0');
        bytes[2] = 2;
        bytes[12] = char(iWidth);
        bytes[14] = char(iHeight);
        bytes[16] = 32;
        bytes[17] = 0x28;
        for (int y = 0; y < iHeight; ++y)
            for (int x = 0; x < iWidth; ++x)
            {
                const uint32_t argb = (x + y) % 2 ? 0xFF2040A0u : 0xFFC0C020u;
                for (int c = 0; c < 4; ++c)
                    bytes += char((argb >> (8 * c)) & 0xFF);
            }
        return bytes;
    }

    // Draws the same records either into the primitive arrays or through the drawer's functions,
    // as the global `async` says: fills, bars, a grid, the delay-reverb graph and a text.
    constexpr const char* kBoot =
        "GUIPrimitives = {} GUIPrimitivesN = 0 GUIStringPrimitives = {} GUIStringPrimitivesN = 0\n"
        "async = false\n"
        "local records = {\n"
        "  {1002, 4, 4, 40, 30, 0x804020, 0.7, 0, 0},\n"
        "  {1014, 50, 5, 60, 40, 0xFF8000, 1, 3, 8, 0, 20, 5, 30, 10, 40},\n"
        "  {1016, 0, 50, 120, 20, 0xFFFFFF, 0.6, 8, 0.6, 4},\n"
        "  {1012, 10, 40, 100, 50, 0.4, 0.3, 0.5, 0.45, 0.2, 0.6, 0.4, 1, 0x4080C0, 0.7, 0xE0F0FF, 1, 0},\n"
        "  {1001, 0, 70, 120, 20, -1, 0xFFFFFF, 1, 1, 0, 5},\n"
        "}\n"
        "local texts = {'drawn'}\n"
        "function draw()\n"
        "  local flat = {}\n"
        "  for _, r in ipairs(records) do for _, v in ipairs(r) do flat[#flat + 1] = v end end\n"
        "  if async then\n"
        "    for i = 1, #flat do pushFloatC(flat[i]) end\n"
        "    pushStringC(texts[1])\n"
        "    endDrawBatchC()\n"
        "    push9FloatsC(1002, clipX1, clipY1, 3, 3, 0x00FF00, 1, 0, 0)\n"
        "    endDrawBatchC()\n"
        "  else\n"
        "    flat[#flat + 1] = 1002; flat[#flat + 1] = clipX1; flat[#flat + 1] = clipY1; flat[#flat + 1] = 3\n"
        "    flat[#flat + 1] = 3; flat[#flat + 1] = 0x00FF00; flat[#flat + 1] = 1; flat[#flat + 1] = 0\n"
        "    flat[#flat + 1] = 0\n"
        "    GUIPrimitives = flat GUIPrimitivesN = #flat GUIStringPrimitives = texts GUIStringPrimitivesN = 1\n"
        "  end\n"
        "end\n";

    class BackgroundDrawer : public cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("gen_back.tga", tgaCheckers(13, 7));
        }
        // Paints two dirty rectangles of a new window and returns the canvas.
        std::vector<uint32_t> paintTwoPasses(bool iAsync)
        {
            writeApp("GUIBoot.lua", kBoot);
            cLuaGGUIWindow& window = makeWindow();
            window.setSize(120, 90);
            fStore->setFloat(fStore->find("UseAsyncDrawer"), iAsync ? 1.0f : 0.0f);
            fStore->setFloat(fStore->find("DrawBackground"), 1.0f);
            fStore->setFloat(fStore->find("NumDrawingPasses"), 8.0f);
            lua(iAsync ? "async = true" : "async = false");
            cRecordingHostGUI host;
            window.open(nullptr, &host);
            paint();
            // What opening the window marked is painted by now.
            window.getNewDirtyRects().clear();
            window.addDirtyRect(0, 0, 60, 45);
            window.addDirtyRect(70, 40, 40, 40);
            window.requestRepaint();
            // The host repaints the region of both; the window paints them as two passes.
            paint(110, 80);
            const sdCanvas& canvas = window.getCanvas();
            std::vector<uint32_t> pixels(canvas.getPixels(),
                                         canvas.getPixels() + canvas.getPixelWidth() * canvas.getPixelHeight());
            window.close();
            fWindow.reset();
            return pixels;
        }
        std::vector<PlugWrap::PixelRefRect> paint(int32_t iWidth = 120, int32_t iHeight = 90)
        {
            std::vector<PlugWrap::PixelRefRect> rects;
            bool retina = false;
            fWindow->paint(0, 0, iWidth, iHeight, rects, 1.0f, retina);
            return rects;
        }
    };
}

TEST_F(BackgroundDrawer, MatchesSyncPaint)
{
    const std::vector<uint32_t> sync = paintTwoPasses(false);
    const std::vector<uint32_t> async = paintTwoPasses(true);
    ASSERT_EQ(sync.size(), size_t(120 * 90));
    EXPECT_TRUE(sync == async);
    // Something of every layer is there: the background, the fill, the second pass's marker.
    EXPECT_EQ(async[size_t(78 * 120 + 108)] | 0xFF000000u, async[size_t(78 * 120 + 108)]);
    EXPECT_EQ(async[size_t(41 * 120 + 71)] & 0xFFFFFFu, 0x00FF00u);
    EXPECT_EQ(async[size_t(1 * 120 + 1)] & 0xFFFFFFu, 0x00FF00u);
    int differing = 0;
    for (size_t i = 1; i < async.size(); ++i)
        differing += async[i] != async[i - 1];
    EXPECT_GT(differing, 500);
}

TEST_F(BackgroundDrawer, WindowFailureIsReportedAndTheNextPaintDraws)
{
    writeApp("GUIBoot.lua", "GUIPrimitives = {} GUIPrimitivesN = 0 GUIStringPrimitives = {} GUIStringPrimitivesN = 0\n"
                            "broken = true\n"
                            "function draw()\n"
                            "  if broken then pushFloatC(999) pushFloatC(0) endDrawBatchC() end\n"
                            "  push9FloatsC(1002, 0, 0, 120, 90, 0x336699, 1, 0, 0)\n"
                            "  endDrawBatchC()\n"
                            "end\n");
    cLuaGGUIWindow& window = makeWindow();
    window.setSize(120, 90);
    fStore->setFloat(fStore->find("UseAsyncDrawer"), 1.0f);
    cRecordingHostGUI host;
    window.open(nullptr, &host);
    const auto started = std::chrono::steady_clock::now();
    {
        QVR::Test::cCapturedLog log;
        paint();
        EXPECT_TRUE(log.contains("cLuaGGUIWindow draw caught exception: "));
        EXPECT_TRUE(log.contains("cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!999"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "the failed paint hung";
    lua("broken = false");
    window.addDirtyRect(0, 0, 120, 90);
    window.requestRepaint();
    paint();
    const sdCanvas& canvas = window.getCanvas();
    EXPECT_EQ(canvas.getPixels()[45 * 120 + 60], 0xFF336699u);
    window.close();
}
