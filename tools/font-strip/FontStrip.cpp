// Renders a TrueType font into the engine's bitmap-font format: one PNG strip, white ink whose alpha
// is the coverage, the glyphs in strip order (127, 32, 33-126, 160-255) left to right, the first at
// column 32 so the scan takes no extra spacing, each glyph as wide as its advance and followed by
// one empty column. Columns of a glyph without ink get one pixel of alpha 1 on the baseline (the
// scan ends a glyph at an empty column); the baseline lies at three quarters of the strip height.
//
//   font-strip FONT.ttf PIXEL_SIZE STRIP_HEIGHT OUT.png

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
    struct tGlyphImage
    {
        // Width of the cell in pixels, without the empty column that follows it; widened in main
        // where the ink needs more.
        int fAdvance = 0;
        int fLeft = 0;  // ink offset inside the cell
        int fTop = 0;   // rows above the baseline
        int fWidth = 0;
        int fRows = 0;
        // One byte per pixel, fWidth times fRows of them, row after row without padding; empty for
        // a glyph without a bitmap.
        std::vector<uint8_t> fCoverage;
    };

    std::vector<int> stripCharacters()
    {
        std::vector<int> codes = {127, 32};
        for (int c = 33; c <= 126; ++c)
            codes.push_back(c);
        for (int c = 160; c <= 255; ++c)
            codes.push_back(c);
        return codes;
    }

    // Takes pixels as 0xAARRGGBB, row by row from the top. False when the file cannot be opened,
    // libpng reports an error or closing fails.
    bool writePng(const std::string& iPath, int iWidth, int iHeight, const std::vector<uint32_t>& iRgba)
    {
        FILE* file = std::fopen(iPath.c_str(), "wb");
        if (!file)
            return false;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png ? png_create_info_struct(png) : nullptr;
        // With no error handlers given, libpng reports a failure by jumping back to this setjmp,
        // which then returns non-zero and leads into the clean-up. The null checks come first
        // because png_jmpbuf needs a valid struct.
        if (!png || !info || setjmp(png_jmpbuf(png)))
        {
            png_destroy_write_struct(&png, &info);
            std::fclose(file);
            return false;
        }
        png_init_io(png, file);
        png_set_IHDR(png, info, png_uint_32(iWidth), png_uint_32(iHeight), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<uint8_t> row(size_t(iWidth) * 4);
        for (int y = 0; y < iHeight; ++y)
        {
            for (int x = 0; x < iWidth; ++x)
            {
                // PNG wants the bytes as red, green, blue, alpha, whatever the byte order of the
                // machine: 0x80FFFFFF becomes FF FF FF 80.
                const uint32_t p = iRgba[size_t(y) * size_t(iWidth) + size_t(x)];
                row[size_t(x) * 4 + 0] = uint8_t(p >> 16);
                row[size_t(x) * 4 + 1] = uint8_t(p >> 8);
                row[size_t(x) * 4 + 2] = uint8_t(p);
                row[size_t(x) * 4 + 3] = uint8_t(p >> 24);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        // Buffered data may reach the disk only at the close, so a full disk can show up here
        // first.
        return std::fclose(file) == 0;
    }
}

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: font-strip FONT.ttf PIXEL_SIZE STRIP_HEIGHT OUT.png\n");
        return 2;
    }
    const std::string fontPath = argv[1], outPath = argv[4];
    // atoi gives 0 for text that is no number, which the check below then refuses.
    const int pixelSize = std::atoi(argv[2]), height = std::atoi(argv[3]);
    if (pixelSize < 4 || height < pixelSize)
    {
        std::fprintf(stderr, "font-strip: the strip must be at least as high as the pixel size\n");
        return 2;
    }
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, fontPath.c_str(), 0, &face) != 0)
    {
        std::fprintf(stderr, "font-strip: cannot open the font %s\n", fontPath.c_str());
        return 1;
    }
    FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixelSize));
    // Rows count from the top, so a strip of 40 rows has its baseline at 30. The smallest height
    // let through is 4, which keeps baseline - 1 inside the strip.
    const int baseline = height * 3 / 4;

    std::vector<tGlyphImage> glyphs;
    for (int code : stripCharacters())
    {
        tGlyphImage glyph;
        const bool blank = code == 127 || code == 32 || code == 160;
        if (!blank && FT_Load_Char(face, FT_ULong(code), FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) == 0)
        {
            const FT_GlyphSlot slot = face->glyph;
            // FreeType gives the advance in 64ths of a pixel; adding 32 before the shift rounds to
            // the nearest: 650 gives 10 and 680 gives 11.
            glyph.fAdvance = int((slot->advance.x + 32) >> 6);
            // Ink that would start left of the cell is moved to its first column, so it cannot run
            // into the glyph before.
            glyph.fLeft = std::max(0, int(slot->bitmap_left));
            glyph.fTop = slot->bitmap_top;
            glyph.fWidth = int(slot->bitmap.width);
            glyph.fRows = int(slot->bitmap.rows);
            // The coverage is copied because the next FT_Load_Char reuses the slot. The source
            // rows are pitch bytes apart, which may be more than the width.
            glyph.fCoverage.resize(size_t(glyph.fWidth) * size_t(glyph.fRows));
            for (int y = 0; y < glyph.fRows; ++y)
                for (int x = 0; x < glyph.fWidth; ++x)
                    glyph.fCoverage[size_t(y) * size_t(glyph.fWidth) + size_t(x)] =
                        slot->bitmap.buffer[y * slot->bitmap.pitch + x];
        }
        else
        {
            // Blank characters and those that fail to load get the width of a space and no ink.
            FT_Load_Char(face, FT_ULong(' '), FT_LOAD_DEFAULT);
            glyph.fAdvance = int((face->glyph->advance.x + 32) >> 6);
        }
        // The cell grows until the ink fits and is never narrower than one column: advance 10 with
        // ink 9 wide from column 2 gives 11.
        glyph.fAdvance = std::max({glyph.fAdvance, glyph.fLeft + glyph.fWidth, 1});
        glyphs.push_back(std::move(glyph));
    }

    int width = 32;
    for (const tGlyphImage& glyph : glyphs)
        width += glyph.fAdvance + 1;
    // Starts fully transparent, so the 32 leading columns and the one after each glyph stay empty
    // unless something is drawn there.
    std::vector<uint32_t> pixels(size_t(width) * size_t(height), 0);
    int x0 = 32;
    for (const tGlyphImage& glyph : glyphs)
    {
        std::vector<bool> inked(size_t(glyph.fAdvance), false);
        for (int y = 0; y < glyph.fRows; ++y)
            for (int x = 0; x < glyph.fWidth; ++x)
            {
                // fTop counts upwards from the baseline: with the baseline at 30 and fTop 20, the
                // first ink row is 10. Rows beyond the strip are cut off below.
                const int row = baseline - glyph.fTop + y, column = glyph.fLeft + x;
                const uint8_t alpha = glyph.fCoverage[size_t(y) * size_t(glyph.fWidth) + size_t(x)];
                if (row < 0 || row >= height || column >= glyph.fAdvance || alpha == 0)
                    continue;
                pixels[size_t(row) * size_t(width) + size_t(x0 + column)] = (uint32_t(alpha) << 24) | 0xFFFFFFu;
                inked[size_t(column)] = true;
            }
        // Done after the ink, for the columns still empty, such as the gap inside a double quote;
        // without the faint pixel the scan would end the glyph there.
        for (int column = 0; column < glyph.fAdvance; ++column)
            if (!inked[size_t(column)])
                pixels[size_t(baseline - 1) * size_t(width) + size_t(x0 + column)] = 0x01FFFFFFu;
        x0 += glyph.fAdvance + 1;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (!writePng(outPath, width, height, pixels))
    {
        std::fprintf(stderr, "font-strip: cannot write %s\n", outPath.c_str());
        return 1;
    }
    return 0;
}
