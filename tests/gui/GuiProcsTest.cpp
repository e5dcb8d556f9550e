// The font, bitmap and bitmap-buffer procedures, text extents, repaint requests and the host
// services, on a real window over the real services object and its user-resource cache.

#include "GuiTestSupport.h"

#include "tavrin/gui/draw/GUIBitmap.h"
#include "tavrin/graphics/TextLayout.h"
#include "tavrin/lua/LuaErrors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace GuiTest;

namespace
{
    // A 32-bit top-down TGA of one colour.
    std::string tga(int iWidth, int iHeight, uint32_t iArgb)
    {
        // The TGA header is 18 bytes, and the fields not set below stay zero. Type 2 means
        // uncompressed true colour, so the pixels can follow as plain bytes.
        std::string bytes(18, '\0');
        bytes[2] = 2;
        bytes[12] = char(iWidth & 0xFF);
        bytes[13] = char(iWidth >> 8);
        bytes[14] = char(iHeight & 0xFF);
        bytes[15] = char(iHeight >> 8);
        bytes[16] = 32;
        // Two descriptor fields in one byte: 8 alpha bits in the low four bits, and 0x20 for a
        // first row at the top.
        bytes[17] = 0x28;
        // Each pixel is written from its lowest byte up, which gives the format's blue, green,
        // red, alpha order: 0xFF112233 becomes 33 22 11 FF.
        for (int i = 0; i < iWidth * iHeight; ++i)
            for (int c = 0; c < 4; ++c)
                bytes += char((iArgb >> (8 * c)) & 0xFF);
        return bytes;
    }

    // Keeps the focus and cursor requests that the recording host ignores, so a test can tell
    // which of them reached the host.
    class cHostServices : public cRecordingHostGUI
    {
    public:
        void grabKeyboardFocus() override { ++fFocusGrabs; }
        void setMouseCursorStyle(const std::string& iName) override { fCursors.push_back(iName); }
        int fFocusGrabs = 0;
        std::vector<std::string> fCursors;
    };

    class GuiProcs : public cGuiWindowTest
    {
    protected:
        void TearDown() override
        {
            // Some tests here turn the info trace on; it must not carry over into the next test.
            setInfoTraceEnabled(false);
            cGuiWindowTest::TearDown();
        }
        cLuaGGUIWindow& boot()
        {
            // The script is on disk before the window is made, so it is there whenever the window
            // loads it. Its draw() and primitive lists are empty, so what a test draws comes from
            // its own Lua code.
            writeApp("GUIBoot.lua", "GUIPrimitives = {} GUIPrimitivesN = 0 GUIStringPrimitives = {} "
                                    "GUIStringPrimitivesN = 0 function draw() end\n");
            cLuaGGUIWindow& window = makeWindow();
            window.setSize(100, 80);
            return window;
        }
        // Paints once with the retina override, which the window keeps from then on.
        void makeRetina()
        {
            // The paint below passes a scale of 1.0, so the retina answer comes from this store
            // value and not from the argument.
            fStore->setFloat(fStore->find("TavrinRetinaOverride"), 1.0f);
            std::vector<PlugWrap::PixelRefRect> rects;
            bool retina = false;
            fWindow->paint(0, 0, 100, 80, rects, 1.0f, retina);
            ASSERT_TRUE(retina);
        }
        double number(const std::string& iCall) { return luaValue("return " + iCall).asNumber(); }
    };
}

TEST_F(GuiProcs, BitmapBufferLifecycle)
{
    cLuaGGUIWindow& window = boot();
    // The override must be in force before the buffer is created, because the canvas expected
    // below has the retina scale of 2.
    makeRetina();
    const double id = number("cpp:proc('createBitmapBuffer', 100, 50, 4)");
    EXPECT_EQ(id, 1000000);
    {
        std::lock_guard<std::recursive_mutex> hold(window.getBitmapMutex());
        const sdCanvas& canvas = window.getBitmapBuffers()[0]->fCanvas;
        EXPECT_EQ(canvas.getPixelWidth(), 200);
        // The frames are stacked vertically: 50 high times 4 frames times scale 2 gives 400
        // pixels. The script still sees one frame in logical units, 100x50.
        EXPECT_EQ(canvas.getPixelHeight(), 400);
        EXPECT_EQ(canvas.getScale(), 2.0f);
        EXPECT_EQ(window.getBitmapBuffers()[0]->fFrameCount, 4);
    }
    EXPECT_EQ(luaValue("local w, h = cpp:proc('getBitmapSize', 1000000) return w .. 'x' .. h").asString(), "100x50");
    EXPECT_EQ(number("cpp:proc('getBitmapFrameCount', 1000000)"), 4);

    // Drawing accumulates into the buffer and sets its blend kind.
    lua("GUIPrimitives = {1002, 0, 0, 10, 10, 0xFF0000, 1, 0, 0} GUIPrimitivesN = 9 "
        "cpp:proc('drawToBitmapBuffer', 1000000, 2)");
    // GUIPrimitivesN still holds 9 from the call before, which is the length of this list too. No
    // blend kind is passed this time, which sets it to 0.
    lua("GUIPrimitives = {1002, 20, 0, 10, 10, 0x00FF00, 1, 0, 0} cpp:proc('drawToBitmapBuffer', 1000000)");
    auto pixelAt = [&](int iX, int iY) {
        std::lock_guard<std::recursive_mutex> hold(window.getBitmapMutex());
        const sdCanvas& canvas = window.getBitmapBuffers()[0]->fCanvas;
        return canvas.getPixels()[iY * canvas.getPixelWidth() + iX] & 0xFFFFFFu;
    };
    // At scale 2 the first square covers pixels 0 to 19, and the second starts at 20 * 2 = 40. Red
    // still being here after the second draw shows that the buffer is not cleared in between.
    EXPECT_EQ(pixelAt(19, 19), 0xFF0000u);
    EXPECT_EQ(pixelAt(40, 19), 0x00FF00u);
    EXPECT_EQ(window.getBitmapBuffers()[0]->fBlendKind, 0);

    // The same size again keeps the pixels; another size makes a cleared canvas.
    EXPECT_EQ(number("cpp:proc('createBitmapBuffer', 100, 50, 4, 1000000)"), 1000000);
    EXPECT_EQ(pixelAt(19, 19), 0xFF0000u);

    // Delete, refuse, revive under the same id with a fresh canvas.
    setInfoTraceEnabled(true);
    QVR::Test::cCapturedLog log;
    lua("cpp:proc('deleteBitmapBuffer', 1000000)");
    // A deleted buffer keeps its place in the list: the answer is false, whereas an id outside the
    // list gets no answer at all.
    EXPECT_FALSE(luaValue("return cpp:proc('isBitmapBufferValid', 1000000)").asBoolean());
    lua("cpp:proc('deleteBitmapBuffer', 1000000)");
    EXPECT_TRUE(log.contains("DeleteBitmapBuffer, warning tried to delete bitmapbuffer twice"));
    EXPECT_EQ(luaValue("local w, h = cpp:proc('getBitmapSize', 1000000) return w .. 'x' .. h").asString(), "0x0");
    EXPECT_TRUE(log.contains("eDrawingOpcode_drawBitmapTint, warning: tried to draw deleted bitmapbuffer"));
    lua("cpp:proc('drawToBitmapBuffer', 1000000)");
    EXPECT_TRUE(log.contains("DrawToBitmapBuffer, warning tried to access deleted bitmapbuffer"));
    EXPECT_EQ(number("cpp:proc('createBitmapBuffer', 30, 20, 1, 1000000)"), 1000000);
    EXPECT_TRUE(luaValue("return cpp:proc('isBitmapBufferValid', 1000000)").asBoolean());
    // The revived canvas is 60 by 40 pixels at scale 2, so (19, 19) lies inside it, and 0 there
    // shows that the old red is gone.
    EXPECT_EQ(pixelAt(19, 19), 0u);
    EXPECT_EQ(luaValue("local w, h = cpp:proc('getBitmapSize', 1000000) return w .. 'x' .. h").asString(), "30x20");

    // Ids outside the list are logged and answered with nothing.
    EXPECT_EQ(lua("return cpp:proc('createBitmapBuffer', 10, 10, 1, 1000007)").size(), 0u);
    EXPECT_TRUE(log.contains("procCreateBitmapBuffer, warning Invalid ID"));
    // The result count is checked because luaValue turns an empty result list into a default
    // value, which would hide that nothing was returned.
    EXPECT_EQ(lua("return cpp:proc('isBitmapBufferValid', 5)").size(), 0u);
    EXPECT_TRUE(log.contains("DrawToBitmapBuffer, warning Invalid ID"));
    lua("cpp:proc('deleteBitmapBuffer', 1000009)");
    EXPECT_TRUE(log.contains("DeleteBitmapBuffer, warning Invalid ID"));
    EXPECT_EQ(number("cpp:proc('getBitmapFrameCount', 1000009)"), 0);
    EXPECT_TRUE(log.contains("eDrawingOpcode_drawBitmapTint, warning: Invalid Bitmap Buffer ID"));
    // A frame count below 1 would divide the frame height by zero: the buffer keeps one frame.
    const double zeroFrames = number("cpp:proc('createBitmapBuffer', 8, 8, 0)");
    EXPECT_EQ(number("cpp:proc('getBitmapFrameCount', " + std::to_string(int(zeroFrames)) + ")"), 1);
}

TEST_F(GuiProcs, LoadBitmapRegistersNormalAndRetinaPairs)
{
    writeApp("Images/knob.tga", tga(6, 4, 0xFF112233));
    writeApp("Images/pair.tga", tga(6, 4, 0xFF0000FF));
    writeApp("Images/pair_2x.tga", tga(12, 8, 0xFFFF0000));
    writeApp("Images/only_2x.tga", tga(8, 8, 0xFF00FF00));
    writeApp("Images/strip__fc2.tga", tga(4, 8, 0xFFFFFFFF));
    writeApp("Images/frame__tr.tga", tga(6, 6, 0xFF808080));
    cLuaGGUIWindow& window = boot();
    // The call names a .png file while the folder has a .tga; the loader finds the image all the
    // same, and also without an extension, as for the pair.
    const double knob = number("cpp:proc('loadBitmap', 'app', 'Images/knob.png', false)");
    EXPECT_EQ(knob, 0);
    EXPECT_EQ(number("cpp:proc('loadBitmap', 'app', 'Images/knob.png', false)"), knob);
    EXPECT_EQ(number("cpp:proc('loadBitmap', 'app', 'Images/missing.png', false)"), -1);
    const double pair = number("cpp:proc('loadBitmap', 'app', 'Images/pair', false)");
    const double only2x = number("cpp:proc('loadBitmap', 'app', 'Images/only.png', false)");
    const double strip = number("cpp:proc('loadBitmap', 'app', 'Images/strip__fc2.tga', false)");
    // A successful load takes two places, the normal bitmap at the even id and its 2x partner at
    // the next. The repeated and the failed load take none, so the four images get 0, 2, 4 and 6.
    EXPECT_EQ(pair, 2);
    EXPECT_EQ(only2x, 4);
    EXPECT_EQ(strip, 6);
    {
        std::lock_guard<std::recursive_mutex> hold(window.getBitmapMutex());
        const auto& bitmaps = window.getBitmaps();
        ASSERT_EQ(bitmaps.size(), 8u);
        EXPECT_EQ(bitmaps[0], bitmaps[1]);  // no 2x file: the same entry
        EXPECT_NE(bitmaps[2], bitmaps[3]);
        EXPECT_NE(bitmaps[4], bitmaps[5]);
    }
    auto size = [&](double iId) {
        return luaValue("local w, h = cpp:proc('getBitmapSize', " + std::to_string(int(iId)) + ") return w .. 'x' .. h")
            .asString();
    };
    EXPECT_EQ(size(knob), "6x4");
    EXPECT_EQ(size(pair), "6x4");
    // Only a 2x file: the normal bitmap is it at half resolution.
    EXPECT_EQ(size(only2x), "4x4");
    // The file is 4 by 8 and holds two frames, so one frame is 4 by 4.
    EXPECT_EQ(size(strip), "4x4");
    EXPECT_EQ(number("cpp:proc('getBitmapFrameCount', " + std::to_string(int(strip)) + ")"), 2);
    // Ids no load returned have no bitmap; odd ids are refused.
    EXPECT_EQ(size(40), "0x0");
    Lua::LuaValueList results;
    // Id 3 is the place of the 2x partner of id 2. The procedure is called from C++ so that its
    // exception reaches the test and not the script's error function.
    EXPECT_THROW(fWindow->proc("getBitmapSize", {Lua::LuaValue(std::string()), Lua::LuaValue(3.0)}, results),
                 std::runtime_error);
    EXPECT_EQ(number("cpp:proc('createBitmapFromWav', 'any', 1)"), -1);
    // At four bytes a pixel this is 96 + 256 + 128 = 480 bytes. It is a lower bound, because the
    // other loaded bitmaps are left out of the sum.
    EXPECT_GE(number("cpp:proc('getPixelDataSize')"), 6 * 4 * 4 + 8 * 8 * 4 + 4 * 8 * 4);

    // A nine-slice bitmap without a 2x file gets a doubled partner.
    const double frame = number("cpp:proc('loadBitmap', 'app', 'Images/frame__tr.png', false)");
    EXPECT_EQ(frame, 8);
    {
        std::lock_guard<std::recursive_mutex> hold(window.getBitmapMutex());
        EXPECT_NE(window.getBitmaps()[8], window.getBitmaps()[9]);
        EXPECT_NE(window.getBitmaps()[9]->getKey().find("|||e"), std::string::npos);
    }

    // On a retina window the partner is drawn: the 2x file, at the same logical size.
    makeRetina();
    // Ids loaded before the switch stay valid. The 12 by 8 partner is divided by the scale of 2
    // and gives 6 by 4 again, so a script's layout does not change.
    EXPECT_EQ(size(pair), "6x4");
    EXPECT_EQ(size(only2x), "4x4");
    EXPECT_EQ(size(frame), "6x6");
}

TEST_F(GuiProcs, LoadFontAndTextExtents)
{
    writeApp("Fonts/label.tga", tga(8, 8, 0xFFFFFFFF));
    writeApp("Fonts/label_2x.tga", tga(16, 16, 0xFFFFFFFF));
    cLuaGGUIWindow& window = boot();
    // Font 0 is the window's default font.
    const double label = number("cpp:proc('loadFont', 'app', 'Fonts/label.png', false)");
    // Fonts go in pairs like bitmaps: the default font has 0 and 1, so the first loaded one gets
    // 2.
    EXPECT_EQ(label, 2);
    EXPECT_EQ(number("cpp:proc('loadFont', 'app', 'Fonts/label.png', false)"), label);
    EXPECT_EQ(number("cpp:proc('loadFont', 'app', 'Fonts/none.png', false)"), -1);
    {
        std::lock_guard<std::recursive_mutex> hold(window.getFontMutex());
        ASSERT_EQ(window.getFonts().size(), 4u);
        EXPECT_NE(window.getFonts()[2], window.getFonts()[3]);
    }

    const std::string text = "wrap these words at a narrow width";
    auto extent = [&](const std::string& iArguments) {
        return luaValue("local w, h = cpp:proc('getTextExtent', " + iArguments + ") return w .. 'x' .. h").asString();
    };
    const std::string oneLine = extent("'" + text + "'");
    EXPECT_EQ(extent("'" + text + "', -1"), oneLine);
    EXPECT_EQ(extent("'" + text + "', 0, 0"), oneLine);
    const int lineWidth = std::stoi(oneLine.substr(0, oneLine.find('x')));
    const int lineHeight = std::stoi(oneLine.substr(oneLine.find('x') + 1));
    // 40 is the maximum width used below, so a line wider than that has to wrap there.
    EXPECT_GT(lineWidth, 40);
    EXPECT_GT(lineHeight, 0);
    // A maximum width wraps; wider spacing widens.
    const std::string wrapped = extent("'" + text + "', 0, 0, 40");
    EXPECT_GT(std::stoi(wrapped.substr(wrapped.find('x') + 1)), lineHeight);
    EXPECT_GT(std::stoi(extent("'" + text + "', 0, 3")), lineWidth);
    // A font id no load returned measures nothing.
    EXPECT_EQ(extent("'" + text + "', 20"), "0x0");
    // A UTF-8 text measures as it is drawn, one glyph a letter in the font's single-byte code: "ß"
    // and "Ü" as theirs (223, 220), a letter beyond it ("€") as the glyph 1.
    std::lock_guard<std::recursive_mutex> hold(window.getFontMutex());
    // The shared pointer keeps the font alive while the raw pointer below is in use. The lock is
    // held to the end of the test, and being recursive it can be taken again by calls on this
    // thread.
    const std::shared_ptr<iUserResourceBase> object = window.getFonts()[0]->getResource(false);
    auto* font = dynamic_cast<cTavrinGUIFont*>(object.get());
    ASSERT_NE(font, nullptr);
    // Lays out bytes already in the font's own code, without the procedure under test, to get the
    // width that its UTF-8 conversion has to reach.
    const auto drawnWidth = [&](const char* iSingleBytes) {
        sdTextLayout layout;
        layout.layout(iSingleBytes, font->fCanvas.getFontHandle(), -1, -1, 0, 0);
        return std::to_string(layout.getWidth());
    };
    const auto measured = [&](const std::string& iArguments) {
        const std::string found = extent(iArguments);
        return found.substr(0, found.find('x'));
    };
    // Lua's decimal escapes \195\159 are the UTF-8 bytes C3 9F, expected as the single byte DF.
    // The C++ literals are split after the hex escapes, because an "e" or "b" right behind one
    // would be read as a further hex digit.
    EXPECT_EQ(measured("'Gro\\195\\159e \\195\\156berraschung'"), drawnWidth("Gro\xDF" "e \xDC" "berraschung"));
    EXPECT_EQ(measured("'5 \\226\\130\\172'"), drawnWidth("5 \x01"));
    // Guards the checks above: if the font gave both spellings the same width, they could pass
    // without any conversion.
    EXPECT_NE(drawnWidth("Gro\xDF" "e"), drawnWidth("Gro\xC3\x9F" "e")) << "the font cannot tell the two apart";
}

TEST_F(GuiProcs, RepaintCursorFocusAndClipboard)
{
    cLuaGGUIWindow& window = boot();
    setInfoTraceEnabled(true);
    {
        QVR::Test::cCapturedLog log;
        // No host is attached yet, so the three requests must do without one: no dirty rectangle
        // is kept.
        lua("cpp:proc('wantRepaint') cpp:proc('grabKeyboardFocus') cpp:proc('setMouseCursorType', 'WaitCursor')");
        EXPECT_TRUE(window.getNewDirtyRects().empty());
        EXPECT_TRUE(log.contains("WARNING! grabKeyboardFocus called too early, fHostGUI == NULL"));
    }
    cHostServices host;
    window.open(nullptr, &host);
    // The size asked for applies at the first paint.
    std::vector<PlugWrap::PixelRefRect> rects;
    bool retina = false;
    window.paint(0, 0, 100, 80, rects, 1.0f, retina);
    // Drops what opening and the first paint left behind, so that the counts below come from the
    // script's requests alone.
    window.getNewDirtyRects().clear();
    lua("cpp:proc('wantRepaint', 10, 10, 20, 20) cpp:proc('wantRepaint', 50, 50, 5, 5)");
    EXPECT_EQ(window.getNewDirtyRects().size(), 2u);
    // An area takes four numbers; with two the request is ignored and not taken for the whole
    // window.
    lua("cpp:proc('wantRepaint', 1, 2)");
    EXPECT_EQ(window.getNewDirtyRects().size(), 2u);
    lua("cpp:proc('wantRepaint')");
    // Without arguments the whole window is requested, and that one rectangle replaces the two
    // waiting ones.
    ASSERT_EQ(window.getNewDirtyRects().size(), 1u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(window.getNewDirtyRects()[0], (cGUIRect{0, 0, 100, 80}));

    lua("cpp:proc('grabKeyboardFocus') cpp:proc('setMouseCursorType', 'IBeamCursor')");
    // One grab and one cursor: the requests made before the window was opened are not replayed to
    // the host.
    EXPECT_EQ(host.fFocusGrabs, 1);
    EXPECT_EQ(host.fCursors, std::vector<std::string>{"IBeamCursor"});
    EXPECT_EQ(luaValue("return type(cpp:proc('getTextFromClipboard'))").asString(), "string");
    Lua::LuaValueList results;
    EXPECT_THROW(fWindow->proc("setMouseCursorType", {Lua::LuaValue(std::string()), Lua::LuaValue(1.0)}, results),
                 Lua::TypeMismatchError);
    // The host is local to this test while the window lives until TearDown, so the window is
    // closed before the host goes.
    window.close();
}
