#pragma once
// The raster record every drawing operation works on: 0xAARRGGBB words, rows of exactly width
// words, top row first, and one spare word after the block for the bilinear filter's over-read.

#include <cstdint>

struct sdFontTable;

enum : uint32_t
{
    kBitmapHasAlpha = 0x1,       // the alpha channel is meaningful; decides `auto` blits
    kBitmapRecordOwned = 0x800,  // the record was allocated by its canvas and is freed with it
    kBitmapPixelsOwned = 0x1000  // the pixel block is freed with the record
};

// Blend kinds of blits and fills; any other value behaves as copy (blits) or the plain alpha fill.
enum sdBlendKind : int32_t
{
    eBlendKind_auto = 0,
    eBlendKind_copy = 1,
    eBlendKind_add = 2,
    eBlendKind_multiply = 3,
    eBlendKind_screen = 4,
    eBlendKind_mask = 5
};

// A tint that leaves the source untouched (each channel scales its source channel by T / 128).
constexpr uint32_t kTintNone = 0x808080;

// Largest pixel count a bitmap may have.
constexpr int64_t kMaxBitmapPixels = int64_t(1) << 28;
// Largest pixel count of a decoded image: 64 Mpx, 256 MiB of ARGB, such as 8192 x 8192. The PNG,
// BMP and TGA decoders check their headers against it before allocating, so a small compressed
// file cannot make them allocate gigabytes; the GUI's bitmaps refuse larger JPEG images too.
constexpr int64_t kMaxImagePixels = int64_t(1) << 26;

struct sdBitmap
{
    int32_t width = 0;
    int32_t height = 0;
    uint32_t* pixels = nullptr;
    uint32_t flags = 0;
    int32_t clipLeft = 0;
    int32_t clipTop = 0;
    int32_t clipRight = 0;
    int32_t clipBottom = 0;
    uint32_t colour = 0;  // operand of the span functions, set by each operation before its spans
    uint32_t alpha = 0;   // constant alpha operand of the blit spans
    int32_t scale = 1024;
    float pixelRatio = 1.0f;
    sdFontTable* fontTable = nullptr;

    // Clip in pixels, clamped to the bitmap.
    void setClip(int32_t iX, int32_t iY, int32_t iW, int32_t iH);
    void resetClip()
    {
        clipLeft = clipTop = 0;
        clipRight = width;
        clipBottom = height;
    }
    uint32_t* row(int32_t iY) const { return pixels + int64_t(iY) * width; }
};

// A new heap record with a cleared, owned pixel block of width x height + 1 words; flags
// 0x800 | 0x1000 | iFlags. Throws std::length_error for negative sizes or more than kMaxBitmapPixels.
sdBitmap* allocateBitmap(int32_t iWidth, int32_t iHeight, uint32_t iFlags);
// Fills an existing record the same way (its kBitmapRecordOwned bit is left as the caller set it).
void allocateBitmapPixels(sdBitmap& ioBitmap, int32_t iWidth, int32_t iHeight, uint32_t iFlags);
// Frees the pixels when owned, a font's glyph table, and the record when heap-owned; otherwise
// clears its flags.
void freeBitmap(sdBitmap* iBitmap);

// (v + (v >> 8) + 1) >> 8: v / 255 rounded, for 0 <= v <= 65535.
inline uint32_t div255(uint32_t iValue)
{
    return (iValue + (iValue >> 8) + 1) >> 8;
}
// Interpolation from d towards x by k / 255.
inline uint32_t lerp255(uint32_t iD, uint32_t iX, uint32_t iK)
{
    return div255(255 * iD + iK * iX - iK * iD);
}
