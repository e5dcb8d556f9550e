// The drawing-opcode interpreter on a real canvas of a real window: record lengths, the checks that
// keep a script's stream inside its arrays, texts and their conversion, clips and bitmaps.

#include "GuiTestSupport.h"

#include "tavrin/gui/draw/DrawingOpcodes.h"
#include "tavrin/gui/draw/GUIImageResources.h"
#include "tavrin/sampledb/SampleMapGrid.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace GuiTest;
using namespace QVR::GUI;

namespace
{
    class Interpreter : public cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("GUIBoot.lua", "");
            makeWindow();
            fCanvas.create(100, 80, 0);
        }

        void draw(const std::vector<float>& iFloats, const std::vector<std::string>& iStrings = {})
        {
            fWindow->drawFromFloatSpec(fCanvas, int32_t(iFloats.size()), iFloats, iStrings);
        }
        std::string failureOf(const std::vector<float>& iFloats, const std::vector<std::string>& iStrings = {})
        {
            try
            {
                draw(iFloats, iStrings);
            }
            catch (const std::exception& error)
            {
                return error.what();
            }
            return "no failure";
        }
        uint32_t pixel(int x, int y) const { return fCanvas.getPixels()[y * fCanvas.getPixelWidth() + x] & 0xFFFFFF; }
        bool samePixels(const sdCanvas& iOther) const
        {
            return std::memcmp(fCanvas.getPixels(), iOther.getPixels(),
                               size_t(fCanvas.getPixelWidth()) * fCanvas.getPixelHeight() * 4) == 0;
        }
        // A whole-canvas fill of the colour: the witness that a stream went on after a record.
        static std::vector<float> fill(float iColour) { return {1002, 0, 0, 100, 80, iColour, 1, 0, 0}; }
        static void append(std::vector<float>& ioStream, const std::vector<float>& iRecord)
        {
            ioStream.insert(ioStream.end(), iRecord.begin(), iRecord.end());
        }

        sdCanvas fCanvas;
    };
}

TEST_F(Interpreter, RecordLengthsTable)
{
    struct cCase
    {
        std::vector<float> head;  // the record's first floats; the rest are zeros
        int32_t length;
    };
    const cCase cases[] = {
        {{1000}, 9},  {{1001}, 11}, {{1002}, 9},  {{1003}, 9},  {{1006}, 9},  {{1007}, 9},  {{1008}, 1},
        {{1009}, 9},  {{1010}, 9},  {{1011}, 9},  {{1012}, 18}, {{1013}, 11}, {{1015}, 11}, {{1016}, 10},
        {{1017}, 22}, {{1018}, 10}, {{1019}, 18}, {{1020}, 12}, {{1022}, 6},  {{1025}, 9},  {{1028}, 9},
        {{1029}, 9},  {{1030}, 15}, {{1002.9f}, 9},
        // drawLine and drawPolygon: 9 + 2(n - 2), one pair per k = 2, 3, ... below n.
        {{1004, 0, 0, 0, 0, 0, 0, 2}, 9},
        {{1004, 0, 0, 0, 0, 0, 0, 4}, 13},
        {{1005, 0, 0, 0, 0, 0, 0, 3}, 11},
        {{1005, 0, 0, 0, 0, 0, 0, 3.5f}, 13},
        {{1004, 0, 0, 0, 0, 0, 0, -50}, 9},
        // drawRectBars: 9 + 2n; drawWaveform: 14 + n.
        {{1014, 0, 0, 0, 0, 0, 0, 0}, 9},
        {{1014, 0, 0, 0, 0, 0, 0, 3}, 15},
        {{1027, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 14},
        {{1027, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 19},
        {{1027, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -5}, 14},
        {{999.6f}, -1}, {{1021}, -1}, {{1026}, -1}, {{1031}, -1}, {{1023}, -1}, {{1024}, -1},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(testing::Message() << test.head[0] << " n-case length " << test.length);
        std::vector<float> record = test.head;
        record.resize(64, 0.0f);
        EXPECT_EQ(drawingRecordLength(record.data(), record.size()), test.length);
        if (test.length > 1)
        {
            EXPECT_EQ(drawingRecordLength(record.data(), size_t(test.length - 1)), 0) << "a record one float short";
        }
    }
    EXPECT_EQ(drawingRecordLength(std::vector<float>{1004, 0, 0, 0, 0, 0, 0, 1e9f}.data(), 8), 0);
}

TEST_F(Interpreter, EveryRecordAdvancesByItsLength)
{
    // Records of the interpreter's own opcodes with harmless operands, each followed by a fill
    // whose colour shows that the next record was found where its length says.
    const std::vector<std::vector<float>> records = {
        {1000, 0, 0, 10, 10, 0, 0, 1, 0x808080},
        {1001, 0, 0, 50, 20, -1, 0xFFFFFF, 1, 0, 0, 1},
        {1002, 0, 0, 10, 10, 0x123456, 1, 0, 0},
        {1003, 0, 0, 10, 10, 1, 0x123456, 1, 0},
        {1004, 0, 0, 10, 10, 0xFFFFFF, 1, 4, 1, 20, 20, 30, 5},
        {1005, 0, 0, 10, 0, 0xFFFFFF, 1, 3, 0, 5, 10},
        {1006, 20, 20, 5, 5, 0xFFFFFF, 1, -1, 0},
        {1007, 0, 0, 100, 80, 0, 0, 0, 0},
        {1008},
        {1010, 30, 30, 10, 45, 0xFFFFFF, 1, 2, 3},
        {1011, 30, 30, 10, 0, 90, 0xFFFFFF, 1, 2},
        {1013, 0, 0, 50, 40, -1, 0xFFFFFF, 1, 0, 0, 1},
        {1022, 40, 40, 5, 0xFFFFFF, 1},
        {1025, 0, 0, 1, 1, 1, 1, 1, 0},
        {1028, 1, 1, 20, 20, 4, 0, 0xFFFFFF, 1},
        {1029, 1, 1, 20, 20, 4, 0xFFFFFF, 1, 5},
    };
    uint32_t colour = 0x010203;
    for (const std::vector<float>& record : records)
    {
        SCOPED_TRACE(record[0]);
        ASSERT_EQ(drawingRecordLength(record.data(), record.size()), int32_t(record.size()));
        std::vector<float> stream = record;
        append(stream, fill(float(colour)));
        draw(stream, {"a", "b"});
        EXPECT_EQ(pixel(99, 79), colour);
        colour += 0x010101;
    }
}

TEST_F(Interpreter, RejectsTruncatedRecord)
{
    // Exactly sized arrays, as background batches are: nothing past them may be read.
    EXPECT_EQ(failureOf({1002, 0, 0, 10}), "cLuaGGUIWindow::drawFromFloatSpec() record exceeds stream");
    EXPECT_EQ(failureOf({1004, 0, 0, 0, 0, 0, 0}), "cLuaGGUIWindow::drawFromFloatSpec() record exceeds stream");
    EXPECT_EQ(failureOf({1004, 0, 0, 0, 0, 0, 0, 1e9f, 0}),
              "cLuaGGUIWindow::drawFromFloatSpec() record exceeds stream");
    EXPECT_EQ(failureOf({1027, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x00FF00}),
              "cLuaGGUIWindow::drawFromFloatSpec() record exceeds stream");
    // What came before the bad record stays drawn.
    std::vector<float> stream = fill(0x445566);
    append(stream, {1002, 0, 0});
    EXPECT_EQ(failureOf(stream), "cLuaGGUIWindow::drawFromFloatSpec() record exceeds stream");
    EXPECT_EQ(pixel(0, 0), 0x445566u);

    // A count beyond the array reads only the array; a count that cuts a record is fine when the
    // (padded) array holds the whole record.
    std::vector<float> padded = fill(0x778899);
    fWindow->drawFromFloatSpec(fCanvas, 1000, padded, {});
    EXPECT_EQ(pixel(5, 5), 0x778899u);
    padded = fill(0x112233);
    fWindow->drawFromFloatSpec(fCanvas, 3, padded, {});
    EXPECT_EQ(pixel(5, 5), 0x112233u);
}

TEST_F(Interpreter, UnknownAndDeprecatedOpcodes)
{
    EXPECT_EQ(failureOf({999.6f, 0}), "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!999");
    EXPECT_EQ(failureOf({1021}), "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!1021");
    EXPECT_EQ(failureOf({1026}), "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!1026");
    EXPECT_EQ(failureOf({std::numeric_limits<float>::quiet_NaN()}),
              "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!0");
    EXPECT_EQ(failureOf({1023, 0, 0, 0, 0, 0, 0, 0, 0}), "Error - must throw a std::exception derived object");
    EXPECT_EQ(failureOf({1024}), "Error - must throw a std::exception derived object");
    // An empty stream draws nothing.
    fCanvas.fillRectOpaque({0, 0, 100, 80}, 0x102030);
    draw({});
    EXPECT_EQ(pixel(50, 50), 0x102030u);
}

TEST_F(Interpreter, Utf8ToLatin1Table)
{
    struct cCase
    {
        std::string bytes;
        int32_t count;
        std::string text;
        bool whole;
    };
    const cCase cases[] = {
        {"abc", 3, "abc", true},
        {"abc", 2, "ab", true},
        {"\xC3\xA9", 2, "\xE9", true},
        {"\xC3\xA9", 1, "\xC0", true},
        {"\xE2\x82\xAC", 3, "\x01", true},
        {"\xE2\x82\xAC", 2, "\x01", false},
        {"\xF0\x9F\x98\x80!", 5, "\x01!", true},
        {"\xC5\x93", 2, "\x01", true},   // above 255
        {"x\xC3\xA9y", 40, "x\xE9y", true},  // the count never reaches past the string
        {"abc", -4, "", true},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(test.bytes);
        std::string text;
        EXPECT_EQ(utf8ToLatin1(test.bytes, test.count, text), test.whole);
        EXPECT_EQ(text, test.text);
    }
}

TEST_F(Interpreter, TextRecordsTakeStringsInOrderEachCall)
{
    cGUIResourceHolder holder;
    const cTavrinGUIFont* font = fWindow->getFontForDrawing(0, holder);
    ASSERT_NE(font, nullptr);
    const int32_t offset = sdCanvas::getFontAscent(font->fCanvas) - sdCanvas::getFontHeight(font->fCanvas) / 2;
    sdCanvas expected;
    expected.create(100, 80, 0);
    expected.drawText("AB", font->fCanvas, 0, 0 + 10 + offset, 0xFFFFFF, 0, 0, font->fBlendKind, 255);
    expected.drawText("\xE9", font->fCanvas, 100, 40 + 10 + offset, 0xFFFFFF, 2, 0, font->fBlendKind, 255);
    size_t lit = 0;
    for (int k = 0; k < 100 * 80; ++k)
        lit += expected.getPixels()[k] != 0 ? 1 : 0;
    ASSERT_GT(lit, 10u);

    const std::vector<float> stream = {1001, 0, 0,  100, 20, -1, 0xFFFFFF, 1, 0, 0, 2,
                                       1001, 0, 40, 100, 20, 0,  0xFFFFFF, 1, 2, 0, 2};
    draw(stream, {"AB", "\xC3\xA9"});
    EXPECT_TRUE(samePixels(expected));
    // The next call starts again at string 0.
    sdCanvas again;
    again.create(100, 80, 0);
    fWindow->drawFromFloatSpec(again, int32_t(stream.size()), stream, {"AB", "\xC3\xA9"});
    EXPECT_EQ(std::memcmp(again.getPixels(), expected.getPixels(), 100 * 80 * 4), 0);

    // The box clips the text; the clip is restored afterwards.
    sdCanvas clipped;
    clipped.create(100, 80, 0);
    fWindow->drawFromFloatSpec(clipped, 11, std::vector<float>{1001, 0, 0, 3, 20, 0, 0xFFFFFF, 1, 0, 0, 2},
                               {"AB"});
    sdRect clip;
    clipped.getClipRect(clip);
    EXPECT_EQ(clip.w, 100);
    for (int y = 0; y < 80; ++y)
        for (int x = 3; x < 100; ++x)
            ASSERT_EQ(clipped.getPixels()[y * 100 + x], 0u);

    // A missing string, a count past the string and a font outside the table.
    QVR::Test::cCapturedLog log;
    draw({1001, 0, 0, 100, 20, 0, 0xFFFFFF, 1, 0, 0, 2});
    EXPECT_TRUE(log.contains("has no string, skipped"));
    draw({1001, 0, 0, 100, 20, 0, 0xFFFFFF, 1, 0, 0, 50}, {"AB"});
    EXPECT_TRUE(log.contains("outside its string"));
    EXPECT_EQ(failureOf({1001, 0, 0, 100, 20, 2, 0xFFFFFF, 1, 0, 0, 2}, {"AB"}),
              "cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!");
    EXPECT_EQ(failureOf({1001, 0, 0, 100, 20, -4, 0xFFFFFF, 1, 0, 0, 2}, {"AB"}),
              "cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!");
    EXPECT_EQ(failureOf({1001, 0, 0, 100, 20, 1, 0xFFFFFF, 1, 0, 0, 2}, {"AB"}),
              "getPotentialRetinaResource() unexpected id");
}

TEST_F(Interpreter, ConversionWarningOnlyWhileTracing)
{
    QVR::Test::cCapturedLog log;
    draw({1001, 0, 0, 100, 20, 0, 0xFFFFFF, 1, 0, 0, 2}, {"\xE2\x82\xAC"});
    EXPECT_FALSE(log.contains("Warning! Error in UTF-8 to Latin-1 conversion"));
    setInfoTraceEnabled(true);
    draw({1001, 0, 0, 100, 20, 0, 0xFFFFFF, 1, 0, 0, 2}, {"\xE2\x82\xAC"});
    draw({1001, 0, 0, 100, 20, 0, 0xFFFFFF, 1, 0, 0, 1}, {"\xC3\xA9"});
    setInfoTraceEnabled(false);
    EXPECT_TRUE(log.contains("Warning! Error in UTF-8 to Latin-1 conversion : \x01"));
    EXPECT_EQ(log.text().find("Warning! Error in UTF-8 to Latin-1 conversion"),
              log.text().rfind("Warning! Error in UTF-8 to Latin-1 conversion"));
}

TEST_F(Interpreter, ClipStackPushPop)
{
    std::vector<float> stream = {1007, 200, 200, 10, 10, 0, 0, 0, 0};  // outside: empty clip
    append(stream, fill(0xFF0000));
    append(stream, {1008});
    append(stream, {1002, 0, 0, 10, 10, 0x00FF00, 1, 0, 0});
    append(stream, {1007, 20, 20, 10, 10, 0, 0, 0, 0});
    append(stream, {1007, 25, 25, 100, 100, 0, 0, 0, 0});
    append(stream, fill(0x0000FF));
    append(stream, {1008});
    draw(stream);
    EXPECT_EQ(pixel(50, 50), 0u);       // the empty clip kept the red fill out
    EXPECT_EQ(pixel(5, 5), 0x00FF00u);  // popped back to the whole canvas
    EXPECT_EQ(pixel(27, 27), 0x0000FFu);
    EXPECT_EQ(pixel(31, 27), 0u);  // the inner clip is the intersection
    EXPECT_EQ(pixel(22, 22), 0u);
    // One clip is still pushed: it stays for the next call, which may pop it.
    ASSERT_EQ(fWindow->getClipStack().size(), 1u);
    sdRect clip;
    fCanvas.getClipRect(clip);
    EXPECT_EQ(clip.x, 20);
    EXPECT_EQ(clip.w, 10);
    draw({1008});
    fCanvas.getClipRect(clip);
    EXPECT_EQ(clip.w, 100);
    QVR::Test::cCapturedLog log;
    std::vector<float> extraPop = {1008};
    append(extraPop, fill(0x333333));
    draw(extraPop);
    EXPECT_TRUE(log.contains("popClipRect without pushClipRect ignored"));
    EXPECT_EQ(pixel(60, 60), 0x333333u);
}

TEST_F(Interpreter, BitmapTintFramesBordersAndIds)
{
    // A 4x8 buffer of two frames: top red, bottom green.
    auto strip = std::make_shared<cTavrinGUIBitmap>();
    strip->fCanvas.create(4, 8, 0);
    strip->fCanvas.fillRectOpaque({0, 0, 4, 4}, 0xFF0000);
    strip->fCanvas.fillRectOpaque({0, 4, 4, 4}, 0x00FF00);
    strip->fFrameCount = 2;
    strip->fBlendKind = 1;
    fWindow->getBitmapBuffers().push_back(nullptr);
    fWindow->getBitmapBuffers().push_back(strip);
    const float id = float(kBitmapBufferIdBase + 1);

    struct cCase
    {
        float frame;
        float expand;
        int x, y;  // where the 4x4 frame lands for a 10x10 box at (10, 10)
        uint32_t colour;
    };
    const cCase cases[] = {
        {0, 0, 13, 13, 0xFF0000},
        {1, 0, 13, 13, 0x00FF00},
        {2, 0, 13, 13, 0xFF0000},  // beyond the frame count: frame 0
        {-1, 0, 13, 13, 0xFF0000},
        {1, 2, 13, 13, 0x00FF00},  // the grown box keeps the centre
        {0, 3, 13, 13, 0xFF0000},
    };
    for (const cCase& test : cases)
    {
        SCOPED_TRACE(testing::Message() << "frame " << test.frame << " expand " << test.expand);
        fCanvas.fillRectOpaque({0, 0, 100, 80}, 0);
        strip->fExpand = int32_t(test.expand);
        draw({1000, 10, 10, 10, 10, id, test.frame, 1, 0x808080});
        EXPECT_EQ(pixel(test.x, test.y), test.colour);
        EXPECT_EQ(pixel(test.x + 3, test.y + 3), test.colour);
        EXPECT_EQ(pixel(test.x - 1, test.y), 0u);
        EXPECT_EQ(pixel(test.x + 4, test.y + 3), 0u);
    }
    // An odd box: the halves are truncated toward zero.
    fCanvas.fillRectOpaque({0, 0, 100, 80}, 0);
    strip->fExpand = 0;
    draw({1000, 10, 10, 7, 7, id, 0, 1, 0x808080});
    EXPECT_EQ(pixel(11, 11), 0xFF0000u);
    EXPECT_EQ(pixel(10, 10), 0u);

    // Deleted and unknown buffers, an unknown bitmap id: nothing drawn, the stream goes on.
    std::vector<float> stream = {1000, 0, 0, 10, 10, float(kBitmapBufferIdBase), 0, 1, 0x808080};
    append(stream, {1000, 0, 0, 10, 10, float(kBitmapBufferIdBase + 7), 0, 1, 0x808080});
    append(stream, {1000, 0, 0, 10, 10, -1, 0, 1, 0x808080});
    append(stream, {1000, 0, 0, 10, 10, 64, 0, 1, 0x808080});
    append(stream, fill(0x0A0B0C));
    draw(stream);
    EXPECT_EQ(pixel(1, 1), 0x0A0B0Cu);
    EXPECT_EQ(failureOf({1000, 0, 0, 10, 10, 3, 0, 1, 0x808080}), "getPotentialRetinaResource() unexpected id");
}

TEST_F(Interpreter, FuzzedStreamsNeverCrash)
{
    const float opcodes[] = {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1010, 1011,
                             1013, 1014, 1022, 1023, 1025, 1027, 1028, 1029, 999,  1021};
    const float specials[] = {0,    1,     -1,   2,    1e9f, -1e9f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1000000, 1000001, 0.5f};
    std::mt19937 random(1234);
    auto operand = [&]() -> float {
        switch (random() % 4)
        {
        case 0: return specials[random() % (sizeof(specials) / sizeof(specials[0]))];
        case 1: return float(int(random() % 400) - 150);
        default: return float(random() % 120) * 0.75f;
        }
    };
    fWindow->getBitmapBuffers().push_back(std::make_shared<cTavrinGUIBitmap>());
    const std::vector<std::string> strings = {"fuzz", "\xC3\xA9\xE2\x82", ""};
    int failures = 0;
    for (int round = 0; round < 200; ++round)
    {
        std::vector<float> stream;
        const int records = 1 + int(random() % 12);
        for (int r = 0; r < records; ++r)
        {
            stream.push_back(opcodes[random() % (sizeof(opcodes) / sizeof(opcodes[0]))]);
            const int operands = int(random() % 16);
            for (int k = 0; k < operands; ++k)
                stream.push_back(operand());
        }
        // Exactly sized (the heap checker sees any read past it) and a count that may exceed it.
        const int32_t count = int32_t(stream.size()) + int32_t(random() % 3);
        try
        {
            fWindow->drawFromFloatSpec(fCanvas, count, stream.data(), stream.size(), strings);
        }
        catch (const std::exception&)
        {
            ++failures;
        }
    }
    EXPECT_GT(failures, 0);
    fCanvas.fillRectOpaque({0, 0, 100, 80}, 0);
    fCanvas.setClipRect({0, 0, 100, 80});
    draw(fill(0x010101));
    EXPECT_EQ(pixel(0, 0), 0x010101u);
}

TEST_F(Interpreter, FarOperandPairsInEveryRecordStayInTheClip)
{
    // Each pair of a working record's operands takes each pair of values near and beyond the int32
    // limits: sums of such coordinates must not overflow (the UBSan build stops at the first), and
    // nothing is drawn outside the clip. The records placed in integers; the vector shapes' floats go
    // to the rasterizer, which clamps them (the graphics tests drive it with far floats).
    auto bitmap = [&](uint8_t iNineSlice, int32_t iExpand) {
        auto buffer = std::make_shared<cTavrinGUIBitmap>();
        buffer->fCanvas.create(9, 12, 0);
        buffer->fCanvas.fillRectOpaque({0, 0, 9, 12}, 0xFF30C090u);
        buffer->fCanvas.fillRectOpaque({3, 3, 3, 3}, 0xFFC03090u);
        buffer->fFrameCount = 2;
        buffer->fBlendKind = 1;
        buffer->fNineSlice = iNineSlice;
        buffer->fExpand = iExpand;
        fWindow->getBitmapBuffers().push_back(buffer);
        return float(kBitmapBufferIdBase + int(fWindow->getBitmapBuffers().size()) - 1);
    };
    const float plain = bitmap(0, 2), nineSlice = bitmap(1, 3), farBorder = bitmap(1, 1 << 30);
    cSampleMapGrid& grid = fWindow->getSampleMapGrid();
    for (int k = 0; k < 20; ++k)
    {
        cSampleMapGrid::Point point;
        point.x = float(k % 5) / 5;
        point.y = float(k / 5) / 4;
        point.opacity = 1;
        point.colour = int32_t(0xFF8040C0u);
        point.cell = cSampleMapGrid::cellOf(point.x, 4) * 4 + cSampleMapGrid::cellOf(point.y, 4);
        point.id = k;
        grid.getPoints().push_back(point);
    }
    grid.setGridSettings(4, 3);
    grid.buildCells();
    grid.setSpaceRect({INT32_MAX - 5, INT32_MIN + 5, INT32_MAX, INT32_MAX});

    const std::vector<std::vector<float>> records = {
        {1000, 8, 6, 20, 14, plain, 1, 1, 0x808080},
        {1000, 8, 6, 20, 14, nineSlice, 0, 1, 0x808080},
        {1000, 8, 6, 20, 14, farBorder, 0, 1, 0x808080},
        {1001, 8, 6, 20, 14, 0, 0xFFFFFF, 1, 1, 2, 8},
        {1013, 8, 6, 20, 14, 0, 0xFFFFFF, 1, 2, 1, 8},
        {1002, 8, 6, 20, 14, 0xFFFFFF, 1, 0, 0},
        {1003, 8, 6, 20, 14, 2, 0xFFFFFF, 1, 0},
        {1007, 8, 6, 20, 14, 0, 0, 0, 0, 1002, 0, 0, 40, 30, 0xFFFFFF, 1, 0, 0, 1008},
        {1022, 16, 12, 3, 0xFFFFFF, 1},
        {1022, 16, 12, 0.5f, 0xFFFFFF, 1},
        {1025, 6, 5, 20, 14, 2, 20, 14, 0},
    };
    const float kFar[] = {-1e10f, -2147483648.0f, -1073741831.0f, 1073741824.0f, 2147483520.0f, 1e10f,
                          std::numeric_limits<float>::quiet_NaN()};
    const std::vector<std::string> strings = {"Far text", "wrapped far text"};
    sdCanvas canvas;
    canvas.create(40, 30, 0);
    for (int i = 0; i < 40 * 30; ++i)
        canvas.getPixels()[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    const std::vector<uint32_t> original(canvas.getPixels(), canvas.getPixels() + 40 * 30);
    const sdRect clip = {6, 5, 26, 18};
    auto changedOutside = [&] {
        int changed = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x)
                if (x < clip.x || x >= clip.x + clip.w || y < clip.y || y >= clip.y + clip.h)
                    changed += canvas.getPixels()[y * 40 + x] != original[size_t(y * 40 + x)];
        return changed;
    };
    auto drawOne = [&](const std::vector<float>& iRecord) {
        std::copy(original.begin(), original.end(), canvas.getPixels());
        canvas.setClipRect(clip);
        fWindow->drawFromFloatSpec(canvas, int32_t(iRecord.size()), iRecord, strings);
    };
    for (const std::vector<float>& record : records)
    {
        drawOne(record);
        EXPECT_NE(std::vector<uint32_t>(canvas.getPixels(), canvas.getPixels() + 40 * 30), original) << record[0];
        // The operands of the record's own opcode; a clip push's inner records keep theirs.
        const size_t operands = record[0] == 1007 ? 5 : record.size();
        for (size_t i = 1; i < operands; ++i)
            for (size_t j = i + 1; j < operands; ++j)
                for (float a : kFar)
                    for (float b : kFar)
                    {
                        std::vector<float> ops = record;
                        ops[i] = a;
                        ops[j] = b;
                        // Counts and bitmap and font ids keep the record's shape and its resources.
                        if (record[0] == 1000)
                            ops[5] = record[5];
                        // (An alignment operand is a set of layout flags, the clip-to-box one among them.)
                        if (record[0] == 1001 || record[0] == 1013)
                        {
                            ops[5] = 0;
                            ops[8] = record[8];
                            ops[10] = 8;
                        }
                        drawOne(ops);
                        ASSERT_EQ(changedOutside(), 0)
                            << record[0] << ": q" << i << " = " << a << ", q" << j << " = " << b;
                    }
    }
}
