/*
 * Makes small PNG, BMP and TGA files in memory for the graphics tests, decodes PNG files through
 * libpng, and compares a canvas with a stored PNG. libpng reads and writes strings through
 * callbacks, and its errors jump back to the setjmp of the function that called it. Canvas pixels
 * are ARGB words while PNG rows are RGBA bytes, so both the writing of a canvas and the comparison
 * reorder each word. The BMP and TGA makers fill in a few header fields and don't check them
 * against the pixel bytes, which lets tests ask for sizes that don't fit.
 */
#include "GraphicsTestSupport.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace QVR::Test
{
    namespace
    {
        // libpng hands over the file in pieces, so each call appends; the io pointer is the string
        // given to png_set_write_fn.
        void appendBytes(png_structp iPng, png_bytep iData, png_size_t iLength)
        {
            static_cast<std::string*>(png_get_io_ptr(iPng))->append(reinterpret_cast<const char*>(iData), iLength);
        }

        // Borrows the string, which has to outlive the reading; position is the next byte to hand
        // out.
        struct cReadState
        {
            const std::string* bytes;
            size_t position;
        };

        void readBytes(png_structp iPng, png_bytep oData, png_size_t iLength)
        {
            auto* state = static_cast<cReadState*>(png_get_io_ptr(iPng));
            // libpng expects the full length or an error. With 100 bytes and position 96, a
            // request for 8 fails; png_error doesn't return, so the copy below isn't reached.
            if (state->position + iLength > state->bytes->size())
                png_error(iPng, "read past the end");
            std::memcpy(oData, state->bytes->data() + state->position, iLength);
            state->position += iLength;
        }

        // Types 0 and 3 both have one sample per pixel: a grey value or a palette index.
        uint32_t channelsOf(uint32_t iColourType)
        {
            return iColourType == 2 ? 3 : iColourType == 4 ? 2 : iColourType == 6 ? 4 : 1;
        }
    }

    std::string encodePng(const cPngImage& iImage)
    {
        std::string out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // A libpng error comes back here with a non-zero value; the test is marked as failed and
        // the caller gets an empty string.
        if (setjmp(png_jmpbuf(png)))
        {
            png_destroy_write_struct(&png, &info);
            ADD_FAILURE() << "libpng could not encode the test image";
            return std::string();
        }
        png_set_write_fn(png, &out, appendBytes, nullptr);
        // The header goes first because libpng checks the palette against its colour type and
        // depth.
        png_set_IHDR(png, info, iImage.width, iImage.height, int(iImage.bitDepth), int(iImage.colourType),
                     iImage.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        // Every filter type may be chosen per row, so the unfiltering is exercised.
        png_set_filter(png, 0, PNG_ALL_FILTERS);
        std::vector<png_color> palette;
        // Takes whole triples only: 7 bytes give 2 entries and the last byte is dropped.
        for (size_t i = 0; i + 2 < iImage.palette.size(); i += 3)
            palette.push_back({iImage.palette[i], iImage.palette[i + 1], iImage.palette[i + 2]});
        if (!palette.empty())
            png_set_PLTE(png, info, palette.data(), int(palette.size()));
        if (!iImage.transparency.empty())
        {
            if (iImage.colourType == 3)
                png_set_tRNS(png, info, iImage.transparency.data(), int(iImage.transparency.size()), nullptr);
            else
            {
                png_color_16 key = {};
                // Key values are stored high byte first: 0x12, 0x34 gives 0x1234. Grey needs two
                // bytes, RGB six.
                auto value = [&](size_t i) { return png_uint_16((iImage.transparency[2 * i] << 8) | iImage.transparency[2 * i + 1]); };
                if (iImage.colourType == 0)
                    key.gray = value(0);
                else
                    key.red = value(0), key.green = value(1), key.blue = value(2);
                png_set_tRNS(png, info, nullptr, 0, &key);
            }
        }
        // Writes the chunks that precede the pixels, so palette and transparency have to be set by
        // now.
        png_write_info(png, info);
        const size_t rowBytes = (size_t(iImage.width) * iImage.bitDepth * channelsOf(iImage.colourType) + 7) / 8;
        std::vector<std::vector<uint8_t>> rows(iImage.height, std::vector<uint8_t>(rowBytes));
        // The samples are packed without row padding; rows of depths below 8 start mid-byte.
        const uint64_t rowBits = uint64_t(iImage.width) * iImage.bitDepth * channelsOf(iImage.colourType);
        for (uint32_t y = 0; y < iImage.height; ++y)
            for (uint64_t b = 0; b < rowBits; ++b)
            {
                // For a width of 5 at 4 bits, rowBits is 20, so row 1 starts at bit 20: the low
                // half of samples byte 2 moves to the high half of byte 0 of its own row. Rows
                // start zeroed, so setting the 1 bits is enough.
                const uint64_t bit = y * rowBits + b;
                if ((iImage.samples[bit >> 3] >> (7 - (bit & 7))) & 1)
                    rows[y][b >> 3] |= uint8_t(1u << (7 - (b & 7)));
            }
        std::vector<png_bytep> pointers;
        for (auto& row : rows)
            pointers.push_back(row.data());
        // Takes all rows at once and, for an interlaced image, makes the seven passes over them
        // itself.
        png_write_image(png, pointers.data());
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return out;
    }

    bool decodePngWithLibpng(const std::string& iBytes, uint32_t& oWidth, uint32_t& oHeight,
                             std::vector<uint8_t>& oRgba)
    {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // Declared ahead of setjmp, so a jump back from a failed read still leaves it to be
        // destroyed normally.
        std::vector<png_bytep> pointers;
        if (setjmp(png_jmpbuf(png)))
        {
            png_destroy_read_struct(&png, &info, nullptr);
            return false;
        }
        cReadState state{&iBytes, 0};
        png_set_read_fn(png, &state, readBytes);
        png_read_info(png, info);
        // These steps bring each colour type to four 8-bit channels, which the buffer size below
        // relies on: palettes, low depths and tRNS are expanded, 16 bits are cut, grey becomes
        // RGB, and 0xFF is added where there is no alpha yet.
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        // The outputs are first touched here, so a file that fails in its header leaves them as
        // they were; a later error can leave oRgba partly filled.
        oWidth = png_get_image_width(png, info);
        oHeight = png_get_image_height(png, info);
        oRgba.assign(size_t(oWidth) * oHeight * 4, 0);
        for (uint32_t y = 0; y < oHeight; ++y)
            pointers.push_back(oRgba.data() + size_t(y) * oWidth * 4);
        png_read_image(png, pointers.data());
        // Reads on to IEND, so a file that ends too early after its pixels is refused as well.
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    }

    std::string argbToPng(const uint32_t* iPixels, uint32_t iWidth, uint32_t iHeight)
    {
        cPngImage image;
        image.width = iWidth;
        image.height = iHeight;
        for (size_t i = 0; i < size_t(iWidth) * iHeight; ++i)
        {
            const uint32_t p = iPixels[i];
            // 0x80112233 becomes the bytes 11 22 33 80; the image keeps its default 8-bit RGBA
            // format.
            image.samples.insert(image.samples.end(),
                                 {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), uint8_t(p >> 24)});
        }
        return encodePng(image);
    }

    void expectMatchesGolden(const sdCanvas& iCanvas, const std::string& iName, int iTolerance)
    {
        const uint32_t width = uint32_t(iCanvas.getPixelWidth()), height = uint32_t(iCanvas.getPixelHeight());
        const std::string goldenPath = std::string(GRAPHICS_GOLDEN_DIR) + "/" + iName + ".png";
        const char* update = std::getenv("QVR_UPDATE_GOLDENS");
        // Only the exact value "1" rewrites the golden, and then nothing is compared.
        if (update && std::string(update) == "1")
        {
            writeWholeFile(goldenPath, argbToPng(iCanvas.getPixels(), width, height));
            return;
        }
        uint32_t goldenWidth = 0, goldenHeight = 0;
        std::vector<uint8_t> golden;
        ASSERT_TRUE(decodePngWithLibpng(readWholeFile(goldenPath), goldenWidth, goldenHeight, golden))
            << "no readable golden image " << goldenPath;
        // The loop indexes the golden by the canvas size, so the sizes have to agree first.
        ASSERT_EQ(goldenWidth, width);
        ASSERT_EQ(goldenHeight, height);
        int worst = 0;
        size_t differing = 0, firstBad = 0;
        for (size_t i = 0; i < size_t(width) * height; ++i)
        {
            const uint32_t p = iCanvas.getPixels()[i];
            const uint8_t actual[4] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), uint8_t(p >> 24)};
            int pixelWorst = 0;
            for (int c = 0; c < 4; ++c)
                pixelWorst = std::max(pixelWorst, std::abs(int(actual[c]) - int(golden[4 * i + c])));
            // The count goes up only past the tolerance, and the old count is 0 just once, so
            // firstBad keeps the first such pixel. With a tolerance of 2, a channel of 10 against
            // 13 counts.
            if (pixelWorst > iTolerance && differing++ == 0)
                firstBad = i;
            worst = std::max(worst, pixelWorst);
        }
        if (differing)
        {
            const std::string actualPath = std::string(GRAPHICS_ACTUAL_DIR) + "/" + iName + ".png";
            writeWholeFile(actualPath, argbToPng(iCanvas.getPixels(), width, height));
            ADD_FAILURE() << iName << ": " << differing << " pixels differ by more than " << iTolerance
                          << " (worst " << worst << ", first at x " << firstBad % width << " y " << firstBad / width
                          << "); the canvas is in " << actualPath;
        }
    }

    namespace
    {
        // Low byte first, in two's complement: -2 is stored as FE FF. Higher bits are dropped.
        void put16(std::string& ioFile, size_t iOffset, int iValue)
        {
            ioFile[iOffset] = char(iValue & 0xFF);
            ioFile[iOffset + 1] = char((iValue >> 8) & 0xFF);
        }
    }

    // Signature, width, height and depth are set and the rest stays zero, the upper halves of the
    // 32-bit sizes included: a height of -2 is FE FF 00 00. Row padding is up to the caller.
    std::string bmp(int iWidth, int iHeight, int iBits, const std::string& iPixels)
    {
        std::string file(54, '\0');
        file[0] = 'B', file[1] = 'M';
        put16(file, 18, iWidth);
        put16(file, 22, iHeight);
        file[28] = char(iBits);
        return file + iPixels;
    }

    std::string tga(int iWidth, int iHeight, int iBits, int iDescriptor, const std::string& iPixels)
    {
        std::string file(18, '\0');
        file[2] = 2;
        put16(file, 12, iWidth);
        put16(file, 14, iHeight);
        file[16] = char(iBits);
        file[17] = char(iDescriptor);
        return file + iPixels;
    }

    // White ink on opaque black. With 40, 10, 2 the box covers columns 10 to 12, the stroke 15 to
    // 18 and the bar is at 21. iWidth has to be greater than iFirstColumn + 7 + 2 * iGap, or the
    // bar lands in the next row.
    std::string stripPng(int iWidth, int iFirstColumn, int iGap)
    {
        std::vector<uint32_t> pixels(size_t(iWidth) * 16, 0xFF000000u);
        auto ink = [&](int x, int y) { pixels[size_t(y) * iWidth + x] = 0xFFFFFFFFu; };
        for (int y = 4; y < 8; ++y)
            for (int x = 0; x < 3; ++x)
                ink(iFirstColumn + x, y);
        const int space = iFirstColumn + 3 + iGap;
        for (int x = 0; x < 4; ++x)
            ink(space + x, 11);
        const int bar = space + 4 + iGap;
        for (int y = 2; y < 12; ++y)
            ink(bar, y);
        return argbToPng(pixels.data(), uint32_t(iWidth), 16);
    }
}
