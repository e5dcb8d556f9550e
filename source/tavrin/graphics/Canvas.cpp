/*
 * Manages the bitmap behind a canvas: its allocation and ownership, its clip, and the scale
 * between logical units and pixels. fBitmap is null while the canvas is empty, and each method
 * that installs a new record calls release first; freeBitmap then decides by the flag bits what to
 * delete. The size, scale and pixel getters accept an empty canvas, while the clip methods and
 * setScale need a bitmap. Allocation resets the scale and the clip, so both are set after it.
 */
#include "Canvas.h"

#include "CanvasInternal.h"
#include "FontTable.h"
#include "ImageLoader.h"
#include "SdFile.h"
#include "platform/common/Exceptions.h"

#include <cstring>
#include <stdexcept>

using namespace sdCanvasDetail;

// A negative origin moves to 0 without shortening the size: x = -10 with w = 50 gives 0..50 on a
// wide enough bitmap. Limiting the size to the room left avoids adding iX and iW, which could
// overflow.
void sdBitmap::setClip(int32_t iX, int32_t iY, int32_t iW, int32_t iH)
{
    clipLeft = std::clamp(iX, 0, width);
    clipRight = clipLeft + std::max(0, std::min(iW, width - clipLeft));
    clipTop = std::clamp(iY, 0, height);
    clipBottom = clipTop + std::max(0, std::min(iH, height - clipTop));
}

void allocateBitmapPixels(sdBitmap& ioBitmap, int32_t iWidth, int32_t iHeight, uint32_t iFlags)
{
    // The product is taken in 64 bits and checked before anything is allocated or changed, so a
    // refused size leaves the record as it was.
    if (iWidth < 0 || iHeight < 0 || int64_t(iWidth) * iHeight > kMaxBitmapPixels)
        THROW(std::length_error("bitmap size out of range: " + std::to_string(iWidth) + " x " +
                                std::to_string(iHeight)));
    // The trailing parentheses zero the block. An earlier block is not freed here; the caller must
    // have released it.
    ioBitmap.pixels = new uint32_t[size_t(iWidth) * size_t(iHeight) + 1]();
    ioBitmap.width = iWidth;
    ioBitmap.height = iHeight;
    // Ownership of the record survives, while all other old flags are dropped.
    ioBitmap.flags = (ioBitmap.flags & kBitmapRecordOwned) | kBitmapPixelsOwned | iFlags;
    ioBitmap.colour = 0;
    ioBitmap.alpha = 0;
    ioBitmap.scale = 1024;
    ioBitmap.pixelRatio = 1.0f;
    ioBitmap.resetClip();
}

sdBitmap* allocateBitmap(int32_t iWidth, int32_t iHeight, uint32_t iFlags)
{
    sdBitmap* bitmap = new sdBitmap();
    bitmap->flags = kBitmapRecordOwned;
    try
    {
        allocateBitmapPixels(*bitmap, iWidth, iHeight, iFlags);
    }
    catch (...)
    {
        // The record has no owner yet, so it must be deleted here before the exception goes on.
        delete bitmap;
        throw;
    }
    return bitmap;
}

void freeBitmap(sdBitmap* iBitmap)
{
    if (!iBitmap)
        return;
    // Borrowed pixels are left alone; they belong to whoever supplied them.
    if (iBitmap->flags & kBitmapPixelsOwned)
        delete[] iBitmap->pixels;
    iBitmap->pixels = nullptr;
    destroyFontTable(iBitmap->fontTable);
    iBitmap->fontTable = nullptr;
    // A record not owned by the heap stays usable after the call, which is why its pointers and
    // flags are cleared.
    if (iBitmap->flags & kBitmapRecordOwned)
        delete iBitmap;
    else
        iBitmap->flags = 0;
}

void sdCanvas::create(int32_t iWidth, int32_t iHeight, uint32_t iFlags)
{
    release();
    // The mask keeps callers from setting ownership bits. If allocation throws, the canvas is left
    // empty.
    fBitmap = allocateBitmap(iWidth, iHeight, iFlags & kBitmapHasAlpha);
}

// The canvas takes the record over and passes it to freeBitmap later. It must not be the record
// already held, which release would free first.
void sdCanvas::adoptBitmap(sdBitmap* iBitmap)
{
    release();
    fBitmap = iBitmap;
}

void sdCanvas::copyFrom(const sdCanvas& iSource, int32_t iWidth, int32_t iHeight)
{
    const sdBitmap& source = *iSource.fBitmap;
    // Allocated before the old bitmap is released, so a throw leaves this canvas unchanged. A size
    // of -1 keeps the source's. iSource must be another canvas, since adoptBitmap frees this one's
    // bitmap before the blit.
    sdBitmap* copy = allocateBitmap(iWidth == -1 ? source.width : iWidth, iHeight == -1 ? source.height : iHeight,
                                    source.flags & kBitmapHasAlpha);
    copy->scale = source.scale;
    copy->pixelRatio = source.pixelRatio;
    adoptBitmap(copy);
    blitAll(iSource, 0, 0, eBlendKind_copy, 255, kTintNone);
}

void sdCanvas::release()
{
    freeBitmap(fBitmap);
    fBitmap = nullptr;
    releaseRasterizer();
    if (fDiscMasks)
    {
        for (int i = 0; i < 75; ++i)
            delete[] fDiscMasks[i];
        delete[] fDiscMasks;
        fDiscMasks = nullptr;
    }
}

bool sdCanvas::loadImageFromMemory(int32_t iSize, const uint8_t* iData)
{
    // The old image goes first, so a failed load leaves the canvas empty.
    release();
    sdFileReadMemory file(iSize, iData);
    fBitmap = loadImage(file, nullptr);
    return fBitmap != nullptr;
}

// Replaces the clip. A negative origin becomes 0 and the size stays whole, unlike in
// intersectClipRect, which works with the true edges.
void sdCanvas::setClipRect(const sdRect& iRect)
{
    sdBitmap& b = *fBitmap;
    const int64_t s = b.scale;
    b.clipLeft = s * iRect.x < 0 ? 0 : std::min(toPixels(b.scale, iRect.x), b.width);
    b.clipTop = s * iRect.y < 0 ? 0 : std::min(toPixels(b.scale, iRect.y), b.height);
    const int32_t w = s * iRect.w < 0 ? 0 : toPixels(b.scale, iRect.w);
    const int32_t h = s * iRect.h < 0 ? 0 : toPixels(b.scale, iRect.h);
    b.clipRight = b.clipLeft + std::min(w, b.width - b.clipLeft);
    b.clipBottom = b.clipTop + std::min(h, b.height - b.clipTop);
}

void sdCanvas::intersectClipRect(const sdRect& iRect)
{
    sdBitmap& b = *fBitmap;
    // Edges in 64 bits: a rectangle near the int32 limits has its far edge beyond them.
    const int64_t L = toPixels(b.scale, iRect.x), T = toPixels(b.scale, iRect.y);
    const int64_t R = L + toPixels(b.scale, iRect.w), B = T + toPixels(b.scale, iRect.h);
    const int64_t left = std::max<int64_t>(b.clipLeft, L), top = std::max<int64_t>(b.clipTop, T);
    // Disjoint areas give an empty clip, not a negative size: clip 0..100 against 150..200 has
    // left = 150 and width max(100, 150) - 150 = 0.
    const int64_t w = std::max<int64_t>(std::min<int64_t>(R, b.clipRight), left) - left;
    const int64_t h = std::max<int64_t>(std::min<int64_t>(B, b.clipBottom), top) - top;
    b.clipLeft = int32_t(std::clamp<int64_t>(left, 0, b.width));
    b.clipTop = int32_t(std::clamp<int64_t>(top, 0, b.height));
    b.clipRight = b.clipLeft + int32_t(std::min<int64_t>(w, b.width - b.clipLeft));
    b.clipBottom = b.clipTop + int32_t(std::min<int64_t>(h, b.height - b.clipTop));
}

void sdCanvas::getClipRect(sdRect& oRect) const
{
    const sdBitmap& b = *fBitmap;
    oRect.x = toLogical(b.scale, b.clipLeft);
    oRect.y = toLogical(b.scale, b.clipTop);
    // Subtracting converted edges makes x + w equal the converted right edge.
    oRect.w = toLogical(b.scale, b.clipRight) - oRect.x;
    oRect.h = toLogical(b.scale, b.clipBottom) - oRect.y;
}

void sdCanvas::setScale(float iRatio)
{
    // The ratio is truncated to 1/1024 steps and getScale returns the truncated value: 1.1 is
    // stored as 1126, about 1.0996.
    fBitmap->scale = static_cast<int32_t>(iRatio * 1024);
    fBitmap->pixelRatio = fBitmap->scale / 1024.0f;
}

float sdCanvas::getScale() const
{
    return fBitmap ? fBitmap->pixelRatio : 1.0f;
}

int32_t sdCanvas::getWidth() const
{
    return fBitmap ? toLogical(fBitmap->scale, fBitmap->width) : 0;
}

int32_t sdCanvas::getHeight() const
{
    return fBitmap ? toLogical(fBitmap->scale, fBitmap->height) : 0;
}

int32_t sdCanvas::getPixelWidth() const
{
    return fBitmap ? fBitmap->width : 0;
}

int32_t sdCanvas::getPixelHeight() const
{
    return fBitmap ? fBitmap->height : 0;
}

uint32_t* sdCanvas::getPixels() const
{
    return fBitmap ? fBitmap->pixels : nullptr;
}
