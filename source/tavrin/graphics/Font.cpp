/*
 * Makes fonts by pairing a strip image with the glyph table scanned from it. The built-in font is
 * unpacked from one-bit data, others are decoded from memory. Both ways first free the bitmap the
 * handle holds, so the handle must be initialised.
 */
#include "Font.h"

#include "Bitmap.h"
#include "ImageLoader.h"
#include "SdFile.h"

namespace
{
    const uint32_t kBuiltinStrip[426] = {
#include "BuiltinFontStrip.inc"
    };
    constexpr int32_t kBuiltinWidth = 1136;
    constexpr int32_t kBuiltinHeight = 12;
    constexpr int32_t kBuiltinBaseline = 9;
    constexpr uint32_t kBuiltinInk = 0xFFAAAAAA;
}

void destroyFont(sdBitmap** ioFont)
{
    freeBitmap(*ioFont);
    *ioFont = nullptr;
}

void createDefaultFont(sdBitmap** ioFont)
{
    destroyFont(ioFont);
    sdBitmap* font = allocateBitmap(kBuiltinWidth, kBuiltinHeight, 0);
    // Bits run lowest first and rows are not padded to words: 1136 bits are 35.5 words, so the
    // second row starts halfway into word 35.
    for (int32_t i = 0; i < kBuiltinWidth * kBuiltinHeight; ++i)
        font->pixels[i] = ((kBuiltinStrip[i / 32] >> (i % 32)) & 1) ? kBuiltinInk : 0;
    font->fontTable = buildFontTableFromStrip(fontStripCharacters(), kBuiltinBaseline, 0, 0, 0, kBuiltinWidth,
                                              kBuiltinHeight, font->pixels);
    *ioFont = font;
}

bool buildFontFromImage(sdBitmap* ioFont, sdFile& iImage, int32_t iSpacing, float iScale)
{
    if (!loadImage(iImage, ioFont))
        return false;
    // Fixed point with 1024 as 1. A scale of 1.5 gives 1536, and the shifts below then give a
    // spacing base of 48 and a space adjustment of -2, rounded down.
    const int32_t scale1024 = int32_t(iScale * 1024);
    ioFont->scale = scale1024;
    ioFont->pixelRatio = float(scale1024) / 1024;
    ioFont->fontTable = buildFontTableFromStrip(fontStripCharacters(), ioFont->height * 3 / 4, iSpacing,
                                                (scale1024 * 32) >> 10, (-scale1024) >> 10, ioFont->width,
                                                ioFont->height, ioFont->pixels);
    if (iScale != 1.0f)
    {
        ioFont->fontTable->evenCentring = 1;
        ioFont->fontTable->baseline &= ~1;
    }
    return ioFont->pixels && ioFont->fontTable;
}

bool loadFontFromMemory(sdBitmap** ioFont, int32_t iSize, const uint8_t* iData, int32_t iSpacing, float iScale)
{
    destroyFont(ioFont);
    // The handle gets the record before decoding, so after a failed load destroyFont can still
    // free it.
    sdBitmap* font = new sdBitmap();
    font->flags = kBitmapRecordOwned;
    *ioFont = font;
    sdFileReadMemory file(iSize, iData);
    return buildFontFromImage(font, file, iSpacing, iScale);
}
