// The image loader: format recognition, BMP and TGA rows, PNG alpha marking, damaged headers.

#include "GraphicsTestSupport.h"

#include "tavrin/graphics/Canvas.h"
#include "tavrin/graphics/ImageLoader.h"
#include "tavrin/graphics/SdFile.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
    using QVR::Test::bmp;
    using QVR::Test::tga;

    // Keeps the canvas with the loader's answer. The helpers read the bitmap unchecked, so tests
    // assert ok first.
    struct cLoaded
    {
        sdCanvas canvas;
        bool ok = false;
        uint32_t at(int x, int y) const { return canvas.getPixels()[y * canvas.getPixelWidth() + x]; }
        bool hasAlpha() const { return canvas.getBitmap()->flags & kBitmapHasAlpha; }
    };

    // The file string is often a temporary that is gone when the pixels are read, so these tests
    // also depend on the canvas keeping its own pixels.
    std::unique_ptr<cLoaded> load(const std::string& iFile)
    {
        auto loaded = std::make_unique<cLoaded>();
        loaded->ok = loaded->canvas.loadImageFromMemory(int32_t(iFile.size()),
                                                         reinterpret_cast<const uint8_t*>(iFile.data()));
        return loaded;
    }
}

TEST(ImageLoader, BmpRowsPaddingAndOrder)
{
    // 2 x 2, 24 bits: each row 6 bytes plus 2 of padding; the first file row is the bottom row.
    const std::string rows = std::string("\x01\x02\x03\x04\x05\x06\0\0", 8) + std::string("\x11\x12\x13\x14\x15\x16\0\0", 8);
    auto up = load(bmp(2, 2, 24, rows));
    ASSERT_TRUE(up->ok);
    // File bytes are blue, green, red: 01 02 03 becomes 0xFF030201, with alpha filled in as FF.
    EXPECT_EQ(up->at(0, 1), 0xFF030201u);
    EXPECT_EQ(up->at(1, 1), 0xFF060504u);
    EXPECT_EQ(up->at(0, 0), 0xFF131211u);
    EXPECT_FALSE(up->hasAlpha());
    EXPECT_EQ(up->canvas.getBitmap()->scale, 1024);
    // A negative height means the first file row is the top one, so the same bytes now start at y
    // 0.
    auto down = load(bmp(2, -2, 24, rows));
    ASSERT_TRUE(down->ok);
    EXPECT_EQ(down->at(0, 0), 0xFF030201u);
    EXPECT_EQ(down->at(1, 1), 0xFF161514u);
    // The last row's padding may be missing.
    EXPECT_TRUE(load(bmp(2, 2, 24, rows.substr(0, 14)))->ok);
}

TEST(ImageLoader, TgaDepthsAndDescriptor)
{
    // Descriptor 0x20 puts the first row at the top; 0, used below, puts it at the bottom.
    auto top = load(tga(2, 1, 32, 0x20, "\x01\x02\x03\x80\x04\x05\x06\x07") );
    ASSERT_TRUE(top->ok);
    EXPECT_EQ(top->at(0, 0), 0x80030201u);
    EXPECT_EQ(top->at(1, 0), 0x07060504u);
    EXPECT_TRUE(top->hasAlpha());
    auto grey = load(tga(3, 2, 8, 0, "\x10\x20\x30\x40\x50\x60"));
    ASSERT_TRUE(grey->ok);
    EXPECT_EQ(grey->at(0, 1), 0x00101010u);  // bottom-up, alpha byte 0
    EXPECT_EQ(grey->at(2, 0), 0x00606060u);
    // The alpha bytes are all 0 here, yet an 8-bit file isn't marked as having alpha.
    EXPECT_FALSE(grey->hasAlpha());
}

TEST(ImageLoader, PngAlphaMarksTheBitmap)
{
    QVR::Test::cPngImage image;
    image.width = 2;
    image.height = 1;
    image.samples = {10, 20, 30, 255, 40, 50, 60, 255};
    auto opaque = load(QVR::Test::encodePng(image));
    ASSERT_TRUE(opaque->ok);
    EXPECT_FALSE(opaque->hasAlpha());
    EXPECT_EQ(opaque->at(0, 0), 0xFF0A141Eu);
    // Byte 7 is the alpha of the second pixel; a single value below 255 is enough to mark the
    // bitmap.
    image.samples[7] = 254;
    auto translucent = load(QVR::Test::encodePng(image));
    ASSERT_TRUE(translucent->ok);
    EXPECT_TRUE(translucent->hasAlpha());
    EXPECT_EQ(translucent->at(1, 0), 0xFE28323Cu);  // straight alpha
}

TEST(ImageLoader, DamagedOrUnknownDataGivesNoBitmap)
{
    // 64 bytes are exactly 4 x 4 pixels at 32 bits, so the case cut to 60 lacks just one pixel.
    const std::string pixels(64, '\x55');
    struct cCase
    {
        const char* name;
        std::string file;
    };
    QVR::Test::cPngImage image;
    image.width = image.height = 4;
    image.samples.assign(64, 7);
    const std::string png = QVR::Test::encodePng(image);
    // Each case has one thing wrong. The 16-bit BMP needs only 32 of its 64 bytes, so its depth is
    // the reason for refusal. At depth 0 the TGA needs no pixel bytes at all, so comparing with
    // the file length can't stop it. The 30000 x 30000 BMP would need 3.6 GB.
    const cCase cases[] = {
        {"unknown format", "GIF89a" + pixels},
        {"shorter than 12 bytes", "BM\0\0\0\0"},
        {"zero width", bmp(0, 2, 24, pixels)},
        {"negative width", bmp(-2, 2, 24, pixels)},
        {"height -32768 taken as huge", tga(2, -32768, 8, 0, pixels)},
        {"header asks for far more than the file holds", bmp(30000, 30000, 32, pixels)},
        {"rows cut short", bmp(4, 4, 32, pixels.substr(0, 60))},
        {"depth without a conversion", bmp(4, 4, 16, pixels)},
        {"depth 0 asks for nothing and a huge bitmap", tga(16000, 16000, 0, 0, "")},
        {"PNG that fails to decode", png.substr(0, png.size() - 20)},
    };
    for (const cCase& c : cases)
    {
        auto loaded = load(c.file);
        EXPECT_FALSE(loaded->ok) << c.name;
        // A refused file must also leave the canvas without a bitmap, not with a half-filled one.
        EXPECT_EQ(loaded->canvas.getBitmap(), nullptr) << c.name;
    }
    // A caller's record is filled in place and stays caller-owned.
    sdBitmap record;
    const std::string good = bmp(1, 1, 24, std::string("\1\2\3\0", 4));
    sdFileReadMemory file(int32_t(good.size()), reinterpret_cast<const uint8_t*>(good.data()));
    ASSERT_EQ(loadImage(file, &record), &record);
    EXPECT_EQ(record.pixels[0], 0xFF030201u);
    // The record is on the stack, so it must not be flagged as owned; the caller still releases
    // its contents with freeBitmap.
    EXPECT_EQ(record.flags & kBitmapRecordOwned, 0u);
    freeBitmap(&record);
}
