#pragma once
// Recognises PNG, BMP and TGA by their first bytes and decodes them into ARGB bitmaps.

#include "Bitmap.h"

class sdFile;

// The image of iSource (at position 0) in ioTarget, or in a new heap record when ioTarget is null;
// null when the format is not recognised or the data is damaged (sizes that the bytes present do
// not cover, a PNG decode error).
sdBitmap* loadImage(sdFile& iSource, sdBitmap* ioTarget);
