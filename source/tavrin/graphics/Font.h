#pragma once
// Bitmap fonts: a glyph strip image held as an sdBitmap whose fontTable is its scanned table.
// A font handle is the address of the sdBitmap pointer that holds the font (a font canvas's own).

#include "FontTable.h"

#include <cstdint>

struct sdBitmap;
class sdFile;

// The built-in strip (1136 x 12, ink 0xFFAAAAAA) with its table, replacing the handle's font.
void createDefaultFont(sdBitmap** ioFont);
// Decodes a PNG, BMP or TGA strip and scans it; false when the image gave no pixels or no table
// (the handle then holds a font without either, which draws and measures nothing).
bool loadFontFromMemory(sdBitmap** ioFont, int32_t iSize, const uint8_t* iData, int32_t iSpacing, float iScale);
void destroyFont(sdBitmap** ioFont);
// The body of loadFontFromMemory: decodes the image into ioFont (a record without pixels), sets
// its scale and scans the strip; true when both pixels and table exist.
bool buildFontFromImage(sdBitmap* ioFont, sdFile& iImage, int32_t iSpacing, float iScale);
