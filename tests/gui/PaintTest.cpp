// Paint of a real window with a real GUI script: passes and their clip globals, the retina choice,
// the performance modes, the primitive arrays and their failures, the background and the overlay,
// and a golden frame of a script that draws every family of the interpreter's own opcodes.

#include "GuiTestSupport.h"

#include "tavrin/gui/draw/GUIImageResources.h"
#include "tavrin/services/UserResourceCache.h"

#include <lua.hpp>

#include <juce_cryptography/juce_cryptography.h>
#include <juce_graphics/juce_graphics.h>

#include <cstring>
#include <functional>

using namespace GuiTest;

namespace
{
    // A draw that records its clip globals and fills its pass with one colour.
    constexpr const char* kRecordingBoot =
        "draws = {}\n"
        "GUIPrimitives = {}\n"
        "GUIPrimitivesN = 0\n"
        "GUIStringPrimitives = {}\n"
        "GUIStringPrimitivesN = 0\n"
        "fillColour = 0x336699\n"
        "function draw()\n"
        "  draws[#draws + 1] = string.format('%d,%d,%d,%d', clipX1, clipY1, clipX2, clipY2)\n"
        "  local p = GUIPrimitives\n"
        "  p[1] = 1002; p[2] = clipX1; p[3] = clipY1; p[4] = clipX2 - clipX1; p[5] = clipY2 - clipY1\n"
        "  p[6] = fillColour; p[7] = 1; p[8] = 0; p[9] = 0\n"
        "  GUIPrimitivesN = 9\n"
        "end\n";

    // The base fixture owns the window as fWindow, so the helpers work on whichever window boot()
    // or makeWindow() built last. Both must have run before paint(), draws() or pixel() is used.
    class Paint : public cGuiWindowTest
    {
    protected:
        // The script has to be on disk before makeWindow(), because whether GUIBoot.lua was found
        // is already settled when that call returns. The size is set last, which gives the canvas
        // its dimensions and marks the whole window for repainting.
        cLuaGGUIWindow& boot(const std::string& iScript, int32_t iWidth = 100, int32_t iHeight = 80)
        {
            writeApp("GUIBoot.lua", iScript);
            cLuaGGUIWindow& window = makeWindow();
            window.setSize(iWidth, iHeight);
            return window;
        }
        // Returns the rectangles that the window reports to its host and keeps the retina answer
        // in fRetina, so a test can check both after one call. The region is in logical units,
        // while the returned widths, heights and strides are in canvas pixels.
        std::vector<PlugWrap::PixelRefRect> paint(int32_t iX, int32_t iY, int32_t iW, int32_t iH, float iScale = 1.0f)
        {
            std::vector<PlugWrap::PixelRefRect> rects;
            bool retina = false;
            fWindow->paint(iX, iY, iW, iH, rects, iScale, retina);
            fRetina = retina;
            return rects;
        }
        // Joins the passes recorded so far, one "x1,y1,x2,y2" entry for each draw() call. The list
        // grows over several paints until a test resets it with draws = {}, so expectations
        // include earlier entries.
        std::string draws() { return luaValue("return table.concat(draws, ' ')").asString(); }
        // The coordinates are canvas pixels, not logical units. On the retina canvas of a 100 by
        // 80 window, (199, 159) is index 159 * 200 + 199 = 31999, the last of 32000 pixels. There
        // is no bounds check here.
        uint32_t pixel(int32_t iX, int32_t iY)
        {
            const sdCanvas& canvas = fWindow->getCanvas();
            return canvas.getPixels()[int64_t(iY) * canvas.getPixelWidth() + iX];
        }
        bool fRetina = false;
    };
}

TEST_F(Paint, WholeWindowWithoutDirtyRectsIsOnePass)
{
    boot(kRecordingBoot);
    const auto rects = paint(0, 0, 100, 80);
    EXPECT_EQ(draws(), "0,0,100,80");
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].fX, 0);
    EXPECT_EQ(rects[0].fWidth, 100);
    EXPECT_EQ(rects[0].fHeight, 80);
    // 100 pixels of 4 bytes each: the stride is counted in bytes, whereas fPixels is a pointer to
    // 32-bit pixels.
    EXPECT_EQ(rects[0].fRowStrideBytes, 400);
    EXPECT_EQ(rects[0].fPixels, fWindow->getCanvas().getPixels());
    EXPECT_FALSE(fRetina);
    EXPECT_EQ(pixel(99, 79), 0xFF336699u);  // drawn and opaque
    EXPECT_TRUE(fWindow->getDirtyRects().empty());

    // Retina: twice the pixels, the same logical pass.
    fStore->setFloat(fStore->find("TavrinRetinaOverride"), 1.0f);
    const auto retinaRects = paint(0, 0, 100, 80);
    EXPECT_TRUE(fRetina);
    ASSERT_EQ(retinaRects.size(), 1u);
    EXPECT_EQ(retinaRects[0].fWidth, 200);
    EXPECT_EQ(retinaRects[0].fHeight, 160);
    EXPECT_EQ(retinaRects[0].fRowStrideBytes, 800);
    // The second entry equals the first, so the script's clip globals stay in logical units
    // although the canvas behind them has doubled.
    EXPECT_EQ(draws(), "0,0,100,80 0,0,100,80");
    EXPECT_EQ(pixel(199, 159), 0xFF336699u);
}

TEST_F(Paint, RetinaChoiceTable)
{
    boot(kRecordingBoot);
    struct cCase
    {
        float override, zoom, scale;
        bool retina;
    };
    // With the override at -1, zoom times scale decides in these rows: 1.25 and 2 choose retina,
    // while 1 and 0.5 * 1.5 = 0.75 do not. An override of 1 forces it on. Overrides of 0 and 2
    // both keep it off, the latter even at a product of 4.
    const cCase cases[] = {
        {-1, 1, 1.25f, true}, {-1, 1, 1, false}, {-1, 2, 1, true}, {-1, 0.5f, 1.5f, false},
        {1, 1, 1, true},      {0, 1, 2, false},  {2, 2, 2, false},
    };
    // One window serves all rows, so the canvas has to change between 100 and 200 pixels in both
    // directions as the choice flips.
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(testing::Message() << test.override << " " << test.zoom << " " << test.scale);
        fStore->setFloat(fStore->find("TavrinRetinaOverride"), test.override);
        fStore->setFloat(fStore->find("TavrinZoom"), test.zoom);
        paint(0, 0, 100, 80, test.scale);
        EXPECT_EQ(fRetina, test.retina);
        EXPECT_EQ(fWindow->getCanvas().getPixelWidth(), test.retina ? 200 : 100);
    }
}

TEST_F(Paint, PassesFromDirtyRectsSetTheClipGlobals)
{
    cLuaGGUIWindow& window = boot(kRecordingBoot);
    cRecordingHostGUI host;
    window.open(nullptr, &host);
    paint(0, 0, 100, 80);  // the first size marks the whole window ...
    window.requestRepaint();
    paint(0, 0, 100, 80);  // ... which the next paint takes
    lua("draws = {}");
    // addDirtyRect() collects rectangles, and requestRepaint() makes them the waiting ones that
    // the next paint consults. Without that second call the paint below would not split its region
    // by them.
    window.addDirtyRect(10, 10, 20, 20);
    window.addDirtyRect(50, 40, 10, 10);
    window.requestRepaint();
    // A region inside the waiting rectangles' bounding box: each of them clipped to it.
    auto rects = paint(20, 20, 35, 25);
    // The region spans x 20 to 55 and y 20 to 45. The first rectangle, 10 to 30 both ways, is cut
    // to 20 to 30. The second, x 50 to 60 and y 40 to 50, is cut to x 50 to 55 and y 40 to 45. The
    // clip globals hold edges, not a width and height.
    EXPECT_EQ(draws(), "20,20,30,30 50,40,55,45");
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[1].fX, 50);
    EXPECT_EQ(rects[1].fWidth, 5);
    // The pixel pointer is that of the pass's own top-left corner, here 40 rows of 100 pixels plus
    // 50, and not the start of the canvas.
    EXPECT_EQ(rects[1].fPixels, window.getCanvas().getPixels() + 40 * 100 + 50);
    EXPECT_TRUE(window.getDirtyRects().empty());
    // A region reaching outside them: one pass over their union with it, clipped to the region.
    lua("draws = {}");
    window.addDirtyRect(10, 10, 5, 5);
    window.addDirtyRect(40, 10, 5, 5);
    window.requestRepaint();
    rects = paint(30, 0, 50, 12);
    // The waiting rectangles span x 10 to 45 and y 10 to 15, and the region spans x 30 to 80 and y
    // 0 to 12. Their union is x 10 to 80 and y 0 to 15, which the region cuts to x 30 to 80 and y
    // 0 to 12.
    EXPECT_EQ(draws(), "30,0,80,12");
    // "ForceOsClipRect": the region grown by a pixel ratio.
    lua("draws = {}");
    fStore->setFloat(fStore->find("ForceOsClipRect"), 1.0f);
    paint(20, 20, 10, 10);
    EXPECT_EQ(draws(), "20,20,30,30");  // the grown rectangle, clipped to the region again
    // The host is a local of this test while the window belongs to the fixture and outlives it, so
    // the window is closed while the host still exists.
    window.close();
}

TEST_F(Paint, PerformanceModes)
{
    cLuaGGUIWindow& window = boot(kRecordingBoot);
    const int perf = fStore->find("TavrinDrawPerf");
    fStore->setFloat(perf, 1.0f);
    EXPECT_TRUE(paint(0, 0, 100, 80).empty());
    EXPECT_EQ(draws(), "0,0,100,80");  // drawn, not reported
    EXPECT_EQ(pixel(5, 5), 0xFF336699u);

    // Mode 3 skips the script and reports nothing, yet it still takes the waiting rectangles. The
    // assertion before the paint proves that there were some to take.
    fStore->setFloat(perf, 3.0f);
    cRecordingHostGUI host;
    window.open(nullptr, &host);
    window.addDirtyRect(1, 1, 5, 5);
    window.requestRepaint();
    ASSERT_FALSE(window.getDirtyRects().empty());
    EXPECT_TRUE(paint(0, 0, 100, 80).empty());
    EXPECT_EQ(draws(), "0,0,100,80");  // no draw
    EXPECT_TRUE(window.getDirtyRects().empty());

    // Mode 2 also leaves the script alone but does report its pass. The changed height makes the
    // canvas new, so the pixels drawn in mode 1 are gone and whatever is found there comes from
    // this paint.
    fStore->setFloat(perf, 2.0f);
    lua("fillColour = 0");
    fWindow->setSize(100, 81);  // a fresh, transparent canvas
    const auto rects = paint(0, 0, 100, 81);
    EXPECT_EQ(draws(), "0,0,100,80");
    ASSERT_EQ(rects.size(), 1u);
    // Just the alpha byte is compared, so the test does not depend on the mark's colour. Its
    // neighbour at (1, 1) must still be fully transparent.
    EXPECT_EQ(pixel(0, 0) >> 24, 0xFFu);  // the one marked pixel
    EXPECT_EQ(pixel(1, 1), 0u);
    window.close();
}

TEST_F(Paint, WithoutGUIBootPassesAreOpaqueAndReported)
{
    // boot() cannot be used here because it would write the very script whose absence is tested.
    cLuaGGUIWindow& window = makeWindow();  // no GUIBoot.lua
    ASSERT_FALSE(window.isGUIBootFound());
    window.setSize(40, 30);
    std::vector<PlugWrap::PixelRefRect> rects;
    bool retina = false;
    window.paint(0, 0, 40, 30, rects, 1.0f, retina);
    ASSERT_EQ(rects.size(), 1u);
    // With no script to fill the pass, opaque black is expected at both ends of the canvas, index
    // 0 and index 40 * 30 - 1 = 1199, so a host gets no transparent pixels there.
    EXPECT_EQ(window.getCanvas().getPixels()[0], 0xFF000000u);
    EXPECT_EQ(window.getCanvas().getPixels()[40 * 30 - 1], 0xFF000000u);
}

TEST_F(Paint, ArrayFailuresAreReportedAndKeepTheDirtyRects)
{
    struct cCase
    {
        const char* script;
        const char* message;
    };
    // The first four scripts each leave out one of the four globals. The third also gives
    // GUIPrimitivesN as the string '0', and since the complaint is about the string count, a
    // numeric string passes as a count. The last script has complete arrays and fails later, in
    // the interpreter, which appends the unknown opcode to its message.
    const cCase cases[] = {
        {"function draw() GUIPrimitives = {} GUIStringPrimitivesN = 0 GUIStringPrimitives = {} end",
         "draw() missing GUIPrimitivesN!"},
        {"function draw() GUIPrimitivesN = 0 GUIStringPrimitivesN = 0 GUIStringPrimitives = {} end",
         "draw() missing GUIPrimitives!"},
        {"function draw() GUIPrimitivesN = '0' GUIPrimitives = {} GUIStringPrimitives = {} end",
         "draw() missing GUIStringPrimitivesN!"},
        {"function draw() GUIPrimitivesN = 0 GUIPrimitives = {} GUIStringPrimitivesN = 0 end",
         "draw() missing GUIStringPrimitives!"},
        {"function draw() error('broken draw') end", "broken draw"},
        {"function draw() GUIPrimitivesN = 1 GUIPrimitives = {999} GUIStringPrimitivesN = 0 "
         "GUIStringPrimitives = {} end",
         "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!999"},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.message);
        cLuaGGUIWindow& window = boot(test.script);
        cRecordingHostGUI host;
        window.open(nullptr, &host);
        // The capture starts after the window has been built and opened, so the messages searched
        // below come from the paint.
        QVR::Test::cCapturedLog log;
        EXPECT_TRUE(paint(0, 0, 100, 80).empty());
        EXPECT_TRUE(log.contains(std::string("cLuaGGUIWindow draw caught exception: ")));
        EXPECT_TRUE(log.contains(test.message));
        // A failed draw reports no rectangle but leaves one waiting, so the area is still due at
        // the next paint.
        EXPECT_EQ(window.getDirtyRects().size(), 1u);
        window.close();
        // The window is destroyed before the next round writes another GUIBoot.lua and builds a
        // new window from it.
        fWindow.reset();
    }
}

TEST_F(Paint, ArraysAreReadUpToTheirCountsWithNumbersAsStrings)
{
    boot(kRecordingBoot);
    // The arrays are set directly, without a draw. Both hold an entry of the wrong kind, the
    // number array is longer than its count, and the nil in the string array checks that reading
    // goes by the count and does not stop at a gap.
    lua("GUIPrimitives = {1, 2, 'x', 4, 5}; GUIPrimitivesN = 4;"
        "GUIStringPrimitives = {'a', 7, nil, 'd'}; GUIStringPrimitivesN = 4");
    int32_t count = -1;
    std::vector<float> floats;
    std::vector<std::string> strings;
    fWindow->getGUIPrimitives(count, floats, strings);
    EXPECT_EQ(count, 4);
    // The vectors are longer than the count, 24 entries for a count of 4, so callers must go by
    // the count and not by size().
    ASSERT_EQ(floats.size(), 24u);
    EXPECT_EQ(floats[1], 2.0f);
    EXPECT_EQ(floats[2], 0.0f);  // not a number
    EXPECT_EQ(floats[4], 0.0f);  // beyond the count
    ASSERT_EQ(strings.size(), 24u);
    EXPECT_EQ(strings[1], "7");
    EXPECT_EQ(strings[2], "");
    EXPECT_EQ(strings[3], "d");
    // The reader has to pop all that it pushed, or the Lua stack would grow with every frame.
    EXPECT_EQ(lua_gettop(fWindow->getLua()->getRawState()), 0);
}

TEST_F(Paint, VerboseTracingMarksTheWindowOnceAndDrawsTheOverlay)
{
    // The appended fillColour replaces the recording script's own, whose red part 0x33 would make
    // every pixel count as red below. PlugWidth and PlugHeight match the window size and give the
    // full rectangle that is expected to be marked.
    cLuaGGUIWindow& window = boot(std::string(kRecordingBoot) + "fillColour = 0\ncpp:create('PlugWidth', 100)\n"
                                                                "cpp:create('PlugHeight', 80)\n");
    paint(0, 0, 100, 80);
    ASSERT_TRUE(window.getVerboseTracingText().empty());
    setTraceEnabled(true);
    paint(0, 0, 100, 80);
    setTraceEnabled(false);
    EXPECT_EQ(window.getVerboseTracingText(), "VERBOSE TRACING IS ON !    <#>    ");
    // The mark is made during a paint and lands among the new rectangles, not the waiting ones.
    ASSERT_EQ(window.getNewDirtyRects().size(), 1u);
    EXPECT_EQ(window.getNewDirtyRects()[0], (cGUIRect{0, 0, 100, 80}));
    // The overlay is drawn from the next paint on, in red near the bottom.
    setTraceEnabled(true);
    paint(0, 0, 100, 80);
    setTraceEnabled(false);
    int red = 0;
    for (int y = 60; y < 80; ++y)
        for (int x = 0; x < 100; ++x)
            red += (pixel(x, y) & 0xFF0000) != 0 ? 1 : 0;
    // A loose lower bound, so the check holds however the glyphs are rasterised. The black fill
    // adds nothing to the sum.
    EXPECT_GT(red, 5);
}

// The script resets both counts on each draw, then put() appends numbers and text() appends a
// string. text() returns the byte length, which becomes the opcode's last argument: 'Left text '
// is 10 bytes and the escaped letter 2 more in UTF-8, so 12 is passed.
TEST_F(Paint, GoldenFrame)
{
    // Every family of the interpreter's own opcodes, through a real script and paint.
    const std::string script = std::string(
        "GUIPrimitives = {}; GUIPrimitivesN = 0; GUIStringPrimitives = {}; GUIStringPrimitivesN = 0\n"
        "local function put(...)\n"
        "  for _, v in ipairs({...}) do GUIPrimitivesN = GUIPrimitivesN + 1; GUIPrimitives[GUIPrimitivesN] = v end\n"
        "end\n"
        "local function text(s) GUIStringPrimitivesN = GUIStringPrimitivesN + 1;"
        " GUIStringPrimitives[GUIStringPrimitivesN] = s; return #s end\n"
        "function draw()\n"
        "  GUIPrimitivesN = 0; GUIStringPrimitivesN = 0\n"
        "  put(1002, 0, 0, 800, 600, 0x202830, 1, 0, 0)\n"
        "  put(1002, 20, 20, 200, 120, 0xC04020, 0.75, 0, 0)\n"
        "  put(1003, 240, 20, 200, 120, 3, 0x20C040, 1, 0)\n"
        "  put(1004, 460, 20, 560, 140, 0xFFFF00, 1, 4, 2.5, 660, 20, 760, 140)\n"
        "  put(1005, 20, 180, 220, 180, 0x4080FF, 0.6, 3, 0, 120, 320)\n"
        "  put(1006, 340, 250, 80, 50, 0xFF80C0, 1, -1, 0)\n"
        "  put(1006, 520, 250, 60, 60, 0xFFFFFF, 0.5, 6, 0)\n"
        "  put(1022, 680, 250, 50, 0x3060A0, 1)\n"
        "  put(1010, 100, 450, 60, 135, 0xE0E0E0, 1, 6, 10)\n"
        "  put(1011, 260, 450, 60, -120, 60, 0x40E0E0, 1, 8)\n"
        "  put(1028, 360, 390, 160, 120, 18, 0, 0x905020, 1)\n"
        "  put(1028, 540, 390, 100, 120, 12, 3, 0xF0F0F0, 1)\n"
        "  put(1029, 660, 390, 120, 120, 24, 0x50A050, 1, 5)\n"
        "  put(1007, 20, 530, 300, 40, 0, 0, 0, 0)\n"
        "  put(1002, 0, 520, 800, 80, 0x402040, 1, 0, 0)\n"
        "  put(1001, 20, 530, 300, 40, -1, 0xFFFFFF, 1, 0, 0, text('Left text \\195\\169'))\n"
        "  put(1008)\n"
        "  put(1001, 340, 530, 200, 40, 0, 0xFFD040, 0.8, 2, 1, text('Right'))\n"
        "  put(1013, 560, 520, 120, 70, 0, 0x80FF80, 1, 1, 0, text('wrapped words in a narrow box'))\n"
        "end\n");
    boot(script, 800, 600);
    paint(0, 0, 800, 600);
    const sdCanvas& canvas = fWindow->getCanvas();
    // 800 * 600 * 4 = 1920000 bytes go into the digest, so a change of one step in one channel of
    // one pixel gives another digest.
    const size_t bytes = size_t(canvas.getPixelWidth()) * canvas.getPixelHeight() * 4;
    const juce::String digest = juce::SHA256(canvas.getPixels(), bytes).toHexString();
    const std::string golden = "11b13e710e88c299c391d463ce0fdaefdd9b36720eee4d940b944e9072bd89e0";
    if (digest.toStdString() == golden)
        return;

    // For inspection: a frame that differs is kept as a PNG in a temporary folder of its own.
    juce::Image image(juce::Image::ARGB, 800, 600, false);
    {
        // The inner block ends the write access before the image is encoded. Rows are copied one
        // at a time because the image's line stride is its own and need not be 800 * 4.
        juce::Image::BitmapData data(image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < 600; ++y)
            std::memcpy(data.getLinePointer(y), canvas.getPixels() + y * 800, 800 * 4);
    }
    const juce::File folder =
        juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("qvr-paint-golden", "");
    const juce::File output = folder.getChildFile("paint_golden.png");
    if (folder.createDirectory().wasOk())
    {
        // The stream is closed at the end of this block, so the PNG is complete before the failure
        // message names it.
        juce::FileOutputStream stream(output);
        juce::PNGImageFormat().writeImageToStream(image, stream);
    }
    // Reached when the digests differ, so this expectation fails and prints both of them with the
    // path.
    EXPECT_EQ(digest.toStdString(), golden) << "the frame: " << output.getFullPathName().toStdString();
}

namespace
{
    // While its box is up, the alert lets the test call into the window, as a modal loop would.
    class cReentrantAlert : public QVR::iAlertBackend
    {
    public:
        explicit cReentrantAlert(std::function<void()> iWhileShown) : fWhileShown(std::move(iWhileShown)) {}
        bool showOkCancel(const std::string&, const std::string&) override
        {
            // The callback runs before the answer is given, so its calls reach the window while
            // alert() has not yet returned.
            fWhileShown();
            return true;
        }

    private:
        std::function<void()> fWhileShown;
    };
}

TEST_F(Paint, AnOpenAlertSwallowsPaintAndInput)
{
    cLuaGGUIWindow& window = boot(kRecordingBoot);
    cRecordingHostGUI host;
    window.open(nullptr, &host);
    paint(0, 0, 100, 80);
    window.requestRepaint();
    lua("draws = {}");
    std::vector<PlugWrap::PixelRefRect> rects;
    bool sawAlert = false;
    cReentrantAlert backend([&] {
        sawAlert = isAlertShowing();
        bool retina = false;
        window.paint(0, 0, 100, 80, rects, 1.0f, retina);
        window.mouseMove(5, 6);
        window.mouseDown(0);
        window.mouseWheelMove(1, 1, false);
        EXPECT_FALSE(window.keyEvent(0, "a"));
    });
    // The backend is a local object, so the previous one is put back as soon as alert() returns.
    QVR::iAlertBackend* previous = QVR::setAlertBackend(&backend);
    alert("modal");
    QVR::setAlertBackend(previous);
    // Without this check the expectations below could pass simply because the callback had not
    // run.
    EXPECT_TRUE(sawAlert);
    EXPECT_TRUE(rects.empty());
    EXPECT_EQ(draws(), "");
    EXPECT_FALSE(window.getDirtyRects().empty());  // kept for the next paint
    EXPECT_FLOAT_EQ(floatOf("MouseX"), 0.0f);
    EXPECT_FLOAT_EQ(floatOf("MouseDown"), 0.0f);
    EXPECT_FLOAT_EQ(floatOf("MouseWheelX"), 0.0f);
    EXPECT_EQ(stringOf("KeyEventData"), "");
    window.close();
}

TEST_F(Paint, FrameRateMeterAndCacheTick)
{
    cLuaGGUIWindow& window = boot(kRecordingBoot);
    double now = 5000.0;
    // The lambda captures now by reference, so adding to the variable moves the window's clock
    // without any real waiting.
    window.setMillisecondClock([&] { return now; });
    const int32_t tick = QVR::ResourceCache::getAccessTick();
    paint(0, 0, 100, 80);  // the first time stamp
    EXPECT_EQ(QVR::ResourceCache::getAccessTick(), tick + 1);
    // The tenth frame falls exactly 1000 ms after the first stamp and still shows 0, so the meter
    // needs more than 1000 ms before it writes a rate.
    for (int frame = 1; frame <= 10; ++frame)
    {
        now += 100.0;
        paint(0, 0, 100, 80);
        EXPECT_FLOAT_EQ(floatOf("TavrinDrawFps"), 0.0f);  // 1000 ms are not yet over
    }
    now += 100.0;
    paint(0, 0, 100, 80);
    EXPECT_FLOAT_EQ(floatOf("TavrinDrawFps"), 10.0f);  // 11 frames in 1100 ms
    // The meter starts again: the next frame is a first time stamp.
    now += 50.0;
    paint(0, 0, 100, 80);
    for (int frame = 0; frame < 4; ++frame)
    {
        now += 300.0;
        paint(0, 0, 100, 80);
    }
    // The four frames end 300, 600, 900 and 1200 ms after the new stamp. The last is the first one
    // past 1000 ms, which gives 4 frames in 1.2 s, about 3.33.
    EXPECT_NEAR(floatOf("TavrinDrawFps"), 4.0f / 1.2f, 1e-4);
    // One tick for each paint, metered or not: 1 + 10 + 1 + 1 + 4 = 17.
    EXPECT_EQ(QVR::ResourceCache::getAccessTick(), tick + 17);
}
