#pragma once
// Test aids of the graphics tests: PNG files through libpng (the independent reference), and
// golden-image comparison of a canvas.

#include "tavrin/graphics/Canvas.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QVR::Test
{
    struct cPngImage
    {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bitDepth = 8;
        uint32_t colourType = 6;  // PNG colour types 0, 2, 3, 4, 6
        bool interlaced = false;
        std::vector<uint8_t> samples;  // packed rows in the file's sample layout (16-bit big-endian)
        std::vector<uint8_t> palette;  // RGB triples for type 3
        std::vector<uint8_t> transparency;  // tRNS bytes as stored (palette alphas or key)
    };

    // Encodes with libpng.
    std::string encodePng(const cPngImage& iImage);
    // Decodes with libpng into 8-bit RGBA (expanded, 16 bits cut to the high byte); false on error.
    bool decodePngWithLibpng(const std::string& iBytes, uint32_t& oWidth, uint32_t& oHeight,
                             std::vector<uint8_t>& oRgba);

    // ARGB words as an RGBA PNG file's bytes, and back.
    std::string argbToPng(const uint32_t* iPixels, uint32_t iWidth, uint32_t iHeight);

    // A BMP header (54 bytes) followed by the given pixel bytes.
    std::string bmp(int iWidth, int iHeight, int iBits, const std::string& iPixels);
    // An uncompressed true-colour TGA header (18 bytes) followed by the given pixel bytes.
    std::string tga(int iWidth, int iHeight, int iBits, int iDescriptor, const std::string& iPixels);
    // A font strip image 16 rows high: background, glyph 0 a 3 x 4 box at iFirstColumn, then the
    // space (a 4-pixel stroke) and one bar, iGap columns apart.
    std::string stripPng(int iWidth, int iFirstColumn, int iGap);

    // Compares the canvas pixel by pixel with golden/<name>.png: each byte may differ by at most
    // iTolerance. With QVR_UPDATE_GOLDENS=1 the golden is (re)written instead. A failing canvas is
    // written beside the test binary (actual/<name>.png) to be looked at.
    void expectMatchesGolden(const sdCanvas& iCanvas, const std::string& iName, int iTolerance);
}
