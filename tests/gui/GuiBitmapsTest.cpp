// Bitmap names and specs as the scripts write them, the image-file lookup with its process-wide
// memory, the retina pair ids, and the window's bitmap, buffer and font tables.

#include "GuiTestSupport.h"

#include "tavrin/gui/draw/GUIImageResources.h"

#include <algorithm>

using namespace GuiTest;

namespace
{
    class GuiBitmaps : public cGuiWindowTest
    {
    };

    // Counts the lines instead of only looking for one, because a single bitmap name can log the
    // same message several times.
    size_t countLines(const QVR::Test::cCapturedLog& iLog, const std::string& iPart)
    {
        const std::vector<std::string> lines = iLog.lines();
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& iLine) { return iLine.find(iPart) != std::string::npos; }));
    }
}

TEST_F(GuiBitmaps, ParseBitmapNameTable)
{
    // Expected results for one name. The last two fields count the complaints about a missing
    // underscore and about a missing dot after _2x.
    struct cCase
    {
        const char* name;
        int32_t frames;
        int nineSlice;
        bool is2x;
        int32_t expand;
        int32_t blend;
        size_t underscoreLogs;
        size_t dotLogs;
    };
    // Options are read after a double underscore: a_b_c has none and keeps the defaults, while _2x
    // is also recognised after a single one. In icons__fc4_xp2_add, fc4 gives 4 frames, xp2 an
    // expand of 2 and add blend 2. Options may follow each other without an underscore, as in
    // fc4xp2, but the unknown text foo logs three complaints, one for each of its letters.
    const cCase cases[] = {
        {"icons__fc4_xp2_add.png", 4, 0, false, 2, 2, 0, 0},
        {"icons__fc4_2x.png", 4, 0, true, 0, 0, 0, 0},
        {"icons__fc4xp2.png", 4, 0, false, 2, 0, 0, 0},
        {"icons__foo.png", 1, 0, false, 0, 0, 3, 0},
        {"icons__2xb.png", 1, 0, false, 0, 0, 1, 1},
        {"a_b_c.png", 1, 0, false, 0, 0, 0, 0},
        {"knob_2x.png", 1, 0, true, 0, 0, 0, 0},
        {"knob_2x", 1, 0, true, 0, 0, 0, 0},
        {"panel__tr_screen_xp12.png", 1, 1, false, 12, 4, 0, 0},
        {"glow__mul", 1, 0, false, 0, 3, 0, 0},
        // fc0 keeps the preset count; the digits are still consumed.
        {"strip__fc0_add.png", 1, 0, false, 0, 2, 0, 0},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.name);
        // A log for each case starts the counts from zero.
        QVR::Test::cCapturedLog log;
        // The caller has to preset the outputs, since the parser leaves alone what the name does
        // not mention. A plain name therefore gives 1 frame, and so does fc0.
        int32_t frames = 1, expand = 0, blend = 0;
        uint8_t nineSlice = 0;
        bool is2x = false;
        parseBitmapName(test.name, frames, nineSlice, is2x, expand, blend);
        EXPECT_EQ(frames, test.frames);
        EXPECT_EQ(nineSlice, test.nineSlice);
        EXPECT_EQ(is2x, test.is2x);
        EXPECT_EQ(expand, test.expand);
        EXPECT_EQ(blend, test.blend);
        EXPECT_EQ(countLines(log, "Expected _ while parsing bitmap name: "), test.underscoreLogs);
        EXPECT_EQ(countLines(log, "Expected . after _2x while parsing bitmap name: "), test.dotLogs);
    }
}

TEST_F(GuiBitmaps, CommandSpecKeys)
{
    const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();
    struct cCase
    {
        const char* spec;
        bool retinaResize;
        bool halveFirst;
        const char* name;
        const char* key;
        bool resized;
    };
    // Each known command adds ||| , a letter and its arguments to the key. Resize is written as a,
    // or as b when retinaResize is set, so the two sizes get different keys. halveFirst puts a
    // bare |||d in front of the rest. An unknown command leaves no trace in the key, and only
    // resize sets the resized flag.
    const cCase cases[] = {
        {"knob|resize 20|color 0 50", false, false, "knob", "|||a20|||c0 50", true},
        {"knob|resize 20|color 0 50", true, false, "knob", "|||b20|||c0 50", true},
        {"knob|resize 20|color 0 50", false, true, "knob", "|||d|||a20|||c0 50", true},
        {"Images/panel.png", false, false, "Images/panel.png", "", false},
        {"dial|colorMul 255 128|halfRes 2", false, false, "dial", "|||f255 128|||d2", false},
        {"dial|bogus 3|resize 4 5", false, false, "dial", "|||a4 5", true},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.spec);
        // The outputs start with wrong values, so a case passes only if the parser writes them
        // even when the key is empty or nothing is resized.
        std::string name = "old", key = "old";
        bool resized = !test.resized;
        parseBitmapCommandSpec(*services, test.spec, name, key, test.retinaResize, &resized, test.halveFirst);
        EXPECT_EQ(name, test.name);
        EXPECT_EQ(key, test.key);
        EXPECT_EQ(resized, test.resized);
    }
    QVR::Test::cCapturedLog log;
    std::string name, key;
    // A null pointer for the resized flag is accepted, for callers that do not need it.
    parseBitmapCommandSpec(*services, "dial|bogus 3", name, key, false, nullptr, false);
    EXPECT_TRUE(log.contains("parseBitmapCommandSpec() unknown command:  dial|bogus 3"));
}

TEST_F(GuiBitmaps, RetinaPairIds)
{
    // An even id names the normal bitmap and the next odd id its retina partner, so 4 becomes 5
    // for retina. The id -1 means no bitmap and passes through unchanged.
    EXPECT_EQ(getPotentialRetinaResource(-1, true), -1);
    EXPECT_EQ(getPotentialRetinaResource(4, true), 5);
    EXPECT_EQ(getPotentialRetinaResource(4, false), 4);
    EXPECT_EQ(getPotentialRetinaResource(0, true), 1);
    // An odd id would already be a partner and is refused even when no retina version is asked
    // for. -3 shows that the exception made for -1 does not cover other negative ids.
    for (const int32_t odd : {5, -3})
    {
        try
        {
            getPotentialRetinaResource(odd, false);
            ADD_FAILURE() << "no exception for " << odd;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "getPotentialRetinaResource() unexpected id");
        }
    }
}

TEST_F(GuiBitmaps, ImagePathCandidatesInOrderAndRemembered)
{
    const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();
    writeApp("Images/knob.jpg", "x");
    writeApp("Images/knob.tga", "x");
    writeApp("Images/knob_2x.tga", "x");
    writeApp("Images/strip.v1.png", "x");
    std::string path;
    // There is no knob.png, so other extensions are tried in its place, and jpg comes before tga.
    EXPECT_TRUE(getImageResourcePath(*services, "app", "Images/knob.png", false, path, false));
    EXPECT_EQ(path, "Images/knob.jpg");
    // The retina lookup puts _2x before the extension. It is remembered apart from the normal
    // lookup of the same name, which had just found the jpg.
    EXPECT_TRUE(getImageResourcePath(*services, "app", "Images/knob.png", false, path, true));
    EXPECT_EQ(path, "Images/knob_2x.tga");
    // No 3-letter extension: the suffixes go after the whole path.
    EXPECT_TRUE(getImageResourcePath(*services, "app", "Images/strip.v1", false, path, false));
    EXPECT_EQ(path, "Images/strip.v1.png");

    // A failure is remembered: a file added later is not found under the same key.
    EXPECT_FALSE(getImageResourcePath(*services, "app", "Images/late", false, path, false));
    // A failed lookup also clears the path left by the one before.
    EXPECT_EQ(path, "");
    writeApp("Images/late.png", "x");
    EXPECT_FALSE(getImageResourcePath(*services, "app", "Images/late", false, path, false));
    // ... and a success survives the file's removal.
    std::filesystem::remove(domainFolder("app") + "Images/knob.jpg");
    // Success therefore does not promise that the file still exists; a caller must be ready for it
    // to fail to open.
    EXPECT_TRUE(getImageResourcePath(*services, "app", "Images/knob.png", false, path, false));
    EXPECT_EQ(path, "Images/knob.jpg");
    // With the memory emptied the folder is searched again: late.png is found now, and knob falls
    // through to the tga because the jpg is gone.
    forgetImageResourcePathsForTesting();
    EXPECT_TRUE(getImageResourcePath(*services, "app", "Images/late", false, path, false));
    EXPECT_TRUE(getImageResourcePath(*services, "app", "Images/knob.png", false, path, false));
    EXPECT_EQ(path, "Images/knob.tga");
}

TEST_F(GuiBitmaps, WindowTablesResolveIdsSafely)
{
    writeApp("GUIBoot.lua", "");
    cLuaGGUIWindow& window = makeWindow();
    // Without a font procedure the window still has font 0: the built-in font as both partners.
    ASSERT_EQ(window.getFonts().size(), 2u);
    cGUIResourceHolder holder;
    // For fonts, -1 selects a usable font, while the same id gives null for bitmaps further down.
    cTavrinGUIFont* font = window.getFontForDrawing(-1, holder);
    ASSERT_NE(font, nullptr);
    EXPECT_GT(sdCanvas::getFontHeight(font->fCanvas), 0);
    // The table has the entries 0 and 1, so 2 is the first id past its end. A bad font id throws,
    // where a bad buffer id only logs a warning and gives null.
    EXPECT_THROW(window.getFontForDrawing(2, holder), std::runtime_error);
    EXPECT_THROW(window.getFontForDrawing(-2, holder), std::runtime_error);

    QVR::Test::cCapturedLog log;
    // Tracing is switched on for the two warnings checked next and off again afterwards, as the
    // setting is separate from the captured log.
    setTraceEnabled(true);
    // Buffer ids count up from kBitmapBufferIdBase. The table is still empty, so even the first id
    // is out of range.
    EXPECT_EQ(window.getBitmapForDrawing(kBitmapBufferIdBase, holder), nullptr);
    EXPECT_TRUE(log.contains("eDrawingOpcode_drawBitmapTint, warning: Invalid Bitmap Buffer ID"));
    // A deleted buffer leaves a null in its place, so the later ids do not shift: the buffer added
    // next gets base + 1.
    window.getBitmapBuffers().push_back(nullptr);
    EXPECT_EQ(window.getBitmapForDrawing(kBitmapBufferIdBase, holder), nullptr);
    EXPECT_TRUE(log.contains("eDrawingOpcode_drawBitmapTint, warning: tried to draw deleted bitmapbuffer"));
    setTraceEnabled(false);
    auto buffer = std::make_shared<cTavrinGUIBitmap>();
    buffer->fCanvas.create(4, 4, 0);
    window.getBitmapBuffers().push_back(buffer);
    EXPECT_EQ(window.getBitmapForDrawing(kBitmapBufferIdBase + 1, holder), buffer.get());
    EXPECT_EQ(window.getBitmapForDrawing(-1, holder), nullptr);
    EXPECT_EQ(window.getBitmapForDrawing(40, holder), nullptr);
    // Drawing takes even bitmap ids only. An even id past the table, such as 40, gives null, but
    // an odd one breaks the pairing rule and throws.
    EXPECT_THROW(window.getBitmapForDrawing(3, holder), std::runtime_error);
}
