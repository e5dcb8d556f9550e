// Halving, resizing and colour adjustment.

#include "tavrin/graphics/Canvas.h"

#include <gtest/gtest.h>

namespace
{
    void fillPattern(sdCanvas& ioCanvas)
    {
        const int w = ioCanvas.getPixelWidth(), h = ioCanvas.getPixelHeight();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ioCanvas.getPixels()[y * w + x] = uint32_t((x * 17 + y * 5) & 0xFF) * 0x01010101u ^ uint32_t(y << 8);
    }
    uint32_t byteOf(uint32_t p, int c)
    {
        return (p >> (8 * c)) & 0xFF;
    }
}

TEST(Resample, HalveDropsTheOddColumnAndRow)
{
    sdCanvas canvas;
    canvas.create(5, 3, kBitmapHasAlpha);
    canvas.setScale(2.0f);
    fillPattern(canvas);
    std::vector<uint32_t> before(canvas.getPixels(), canvas.getPixels() + 15);
    canvas.halveSize();
    ASSERT_EQ(canvas.getPixelWidth(), 2);
    ASSERT_EQ(canvas.getPixelHeight(), 1);
    EXPECT_TRUE(canvas.getBitmap()->flags & kBitmapHasAlpha);
    EXPECT_EQ(canvas.getBitmap()->scale, 2048);
    for (int x = 0; x < 2; ++x)
        for (int c = 0; c < 4; ++c)
        {
            const uint32_t sum = byteOf(before[2 * x], c) + byteOf(before[2 * x + 1], c) + byteOf(before[5 + 2 * x], c) +
                                 byteOf(before[5 + 2 * x + 1], c);
            EXPECT_EQ(byteOf(canvas.getPixels()[x], c), sum >> 2) << x << " " << c;
        }
}

TEST(Resample, ResizePaths)
{
    // 400 -> 100 halves twice and keeps the scale; 400 -> 90 halves twice, filters, and resets it.
    sdCanvas canvas;
    canvas.create(400, 400, 0);
    canvas.setScale(2.0f);
    fillPattern(canvas);
    sdCanvas halved;
    halved.copyFrom(canvas);
    halved.halveSize();
    halved.halveSize();
    sdCanvas direct;
    direct.copyFrom(canvas);
    direct.resize(100, 100, true);
    EXPECT_EQ(direct.getBitmap()->scale, 2048);
    EXPECT_TRUE(std::equal(direct.getPixels(), direct.getPixels() + 100 * 100, halved.getPixels()));
    canvas.resize(90, 90, true);
    EXPECT_EQ(canvas.getPixelWidth(), 90);
    EXPECT_EQ(canvas.getBitmap()->scale, 1024);
    // The bilinear filter of the 100 x 100 step: pixel (0, 0) is the source's (0, 0).
    EXPECT_EQ(canvas.getPixels()[0], halved.getPixels()[0]);

    // Without high quality: nearest neighbour, 4 x 4 -> 8 x 8 doubles every pixel.
    sdCanvas small;
    small.create(4, 4, 0);
    fillPattern(small);
    std::vector<uint32_t> before(small.getPixels(), small.getPixels() + 16);
    small.resize(8, 8, false);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(small.getPixels()[y * 8 + x], before[(y / 2) * 4 + x / 2]) << x << "," << y;
}

TEST(Resample, BilinearReadsTheNextRowAsRightNeighbour)
{
    // 2 x 2 -> 3 x 1: the last column's right neighbour is the next row's first pixel.
    sdCanvas canvas;
    canvas.create(2, 2, 0);
    canvas.getPixels()[0] = 0x00000000;
    canvas.getPixels()[1] = 0x00000030;
    canvas.getPixels()[2] = 0x000000F0;
    canvas.getPixels()[3] = 0x00000000;
    canvas.resize(3, 1, true);
    // stepX = (2 << 16) / 3 = 43690; column 2 sits at 87380: x0 = 1, fx = 21844, between 0x30 and 0xF0.
    EXPECT_EQ(canvas.getPixels()[2], uint32_t(0x30 + ((21844 * (0xF0 - 0x30)) >> 16)));
    EXPECT_EQ(canvas.getPixels()[0], 0u);
}

TEST(Resample, AdjustColoursGreyTable)
{
    struct cCase
    {
        uint32_t pixel;
        float saturation, brightness, offset;
        uint32_t expected;
    };
    const cCase cases[] = {
        {0xFF0000FF, -1, 1, 0, 0xFF000000},   // blue takes no part in grey
        {0x8000FF00, -1, 1, 0, 0x80B7B7B7},   // (184 x 255) >> 8 = 183, alpha kept
        {0x00102030, 0, 1, 0.5f, 0x0090A0B0}, // offset 0.5 adds 128 to every channel
        {0x00F0F0F0, 0, 1, 0.5f, 0x00FFFFFF}, // + 128, clamped
        {0x00404040, 0, 0.5f, 0, 0x00202020}, // gain halves
        {0x00FF8000, 1, 1, 0, 0},             // pushed away from grey: computed below
    };
    for (const cCase& c : cases)
    {
        sdCanvas canvas;
        canvas.create(1, 1, 0);
        canvas.getPixels()[0] = c.pixel;
        canvas.adjustColours(c.saturation, c.brightness, c.offset, 1, 1, 1, 0, 0, 0);
        uint32_t expected = c.expected;
        if (c.pixel == 0x00FF8000)
        {
            // grey = (184 x 128 + 72 x 255) >> 8 = 163; V = -256: x' = x - (grey - x), clamped.
            const int grey = (184 * 128 + 72 * 255) >> 8;
            auto ch = [&](int x) { return uint32_t(std::clamp(x + (((grey - x) * -256) >> 8), 0, 255)); };
            expected = (ch(255) << 16) | (ch(128) << 8) | ch(0);
        }
        EXPECT_EQ(canvas.getPixels()[0], expected) << std::hex << c.pixel;
    }
    // The neutral set changes nothing.
    sdCanvas canvas;
    canvas.create(1, 1, 0);
    canvas.getPixels()[0] = 0x12345678;
    canvas.adjustColours(0, 1, 0, 1, 1, 1, 0, 0, 0);
    EXPECT_EQ(canvas.getPixels()[0], 0x12345678u);
}
