/*
 * Scales changed areas of a GUI buffer bilinearly into a 32-bit target in two passes.
 * updateResourceSizes has to run first: it fills tables that give a source index and a weight per
 * destination column and row. scaleToTarget then clips a changed rectangle, lets fillRow filter
 * source rows horizontally into two row caches, and blends the caches vertically into the target.
 * The tables count in whole-buffer pixels, so the rectangle's origin is subtracted where its own
 * pixels are addressed.
 */
#include "CPURescaler.h"

#include "platform/common/QVRMicroprofile.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <utility>

namespace
{
    // Maps the centre of a destination pixel into the source and splits it into index and 16.16
    // fraction. With iSource 4 and iDest 8 the ratio is 0.5, so i = 3 gives t = 1.75, u = 1.25,
    // index 1 and weight 16384. A size of zero or less leaves both tables empty.
    void buildTable(int32_t iDest, int32_t iSource, std::vector<int16_t>& oIndex, std::vector<int32_t>& oWeight)
    {
        oIndex.assign(static_cast<size_t>(std::max(0, iDest)), 0);
        oWeight.assign(oIndex.size(), 0);
        if (iDest <= 0)
            return;
        const float ratio = static_cast<float>(iSource) / static_cast<float>(iDest);
        const float high = static_cast<float>(iSource) - 0.5f;
        for (int32_t i = 0; i < iDest; ++i)
        {
            float t = (static_cast<float>(i) + 0.5f) * ratio;
            // Keeping t between 0.5 and iSource - 0.5 keeps u from going negative, so the cast
            // below rounds down. At the far end u is exactly iSource - 1 with weight 0, so the
            // neighbour past the edge counts for nothing.
            if (t < 0.5f)
                t = 0.5f;
            if (t > high)
                t = high;
            const float u = t - 0.5f;
            // The index has 16 bits, which limits a source side to 32768 pixels.
            const int16_t index = static_cast<int16_t>(u);
            oIndex[static_cast<size_t>(i)] = index;
            oWeight[static_cast<size_t>(i)] = static_cast<int32_t>((u - static_cast<float>(index)) * 65536.0f);
        }
    }

    // a + floor((b - a) * w / 65536), also for negative differences.
    inline uint8_t lerp(int32_t iA, int32_t iB, int32_t iWeight)
    {
        // Weights stay below 65536, so the result lies between iA and iB and fits a byte. With iA
        // 10, iB 5 and weight 32768 the shift turns -2.5 into -3, which gives 7.
        return static_cast<uint8_t>(iA + ((iB - iA) * iWeight >> 16));
    }

    // Rectangles that don't overlap give a width or height of 0 instead of a negative one, and
    // intersecting that result again keeps it empty.
    cIntRect intersect(const cIntRect& iA, const cIntRect& iB)
    {
        const int32_t x0 = std::max(iA.fX, iB.fX), y0 = std::max(iA.fY, iB.fY);
        const int32_t x1 = std::min(iA.fX + iA.fWidth, iB.fX + iB.fWidth);
        const int32_t y1 = std::min(iA.fY + iA.fHeight, iB.fY + iB.fHeight);
        return cIntRect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
    }
}

void cCPURescaler::updateResourceSizes(int32_t iSourceWidth, int32_t iSourceHeight, int32_t iWindowWidth,
                                       int32_t iWindowHeight, float iScaleX, float iScaleY)
{
    QVRMicroprofile zone("paint", "updateResourceSizes");
    // Stored ahead of the early return: scaleToTarget uses the scales, and they can change while
    // the rounded sizes stay the same.
    fScaleX = iScaleX;
    fScaleY = iScaleY;
    const int32_t destWidth = static_cast<int32_t>(std::nearbyint(static_cast<float>(iWindowWidth) * iScaleX));
    const int32_t destHeight = static_cast<int32_t>(std::nearbyint(static_cast<float>(iWindowHeight) * iScaleY));
    if (iSourceWidth == fSourceWidth && iSourceHeight == fSourceHeight && destWidth == fDestWidth &&
        destHeight == fDestHeight)
        return;
    fSourceWidth = iSourceWidth;
    fSourceHeight = iSourceHeight;
    fDestWidth = destWidth;
    fDestHeight = destHeight;
    buildTable(fDestWidth, fSourceWidth, fSourceColumn, fColumnWeight);
    buildTable(fDestHeight, fSourceHeight, fSourceRow, fRowWeight);
    // The caches span the whole destination width at three bytes a column, so column x sits at 3 *
    // x whichever piece is being filled.
    fRowCacheA.assign(static_cast<size_t>(3 * std::max(0, fDestWidth)), 0);
    fRowCacheB.assign(fRowCacheA.size(), 0);
    fUpperRow = &fRowCacheA;
    fLowerRow = &fRowCacheB;
}

// Filters one row of iRect for destination columns iFromX to iToX - 1. iRow counts from the top of
// the rectangle and may lie outside it; clamping then repeats the edge row. The clamps need a
// width and height of at least 1, which scaleToTarget checks.
void cCPURescaler::fillRow(std::vector<uint8_t>& oCache, const PlugWrap::PixelRefRect& iRect, int32_t iRow,
                           int32_t iFromX, int32_t iToX) const
{
    const int32_t row = std::clamp(iRow, 0, iRect.fHeight - 1);
    const uint8_t* source = reinterpret_cast<const uint8_t*>(iRect.fPixels) +
                            static_cast<std::ptrdiff_t>(row) * iRect.fRowStrideBytes;
    for (int32_t x = iFromX; x < iToX; ++x)
    {
        const int32_t c = fSourceColumn[static_cast<size_t>(x)] - iRect.fX;
        // Only the rectangle's own pixels can be read, so both neighbours are held inside it. With
        // fX 10 and fWidth 4, source column 13 gives c = 3, a = 3 and b = 3: the edge pixel is
        // blended with itself.
        const int32_t a = std::clamp(c, 0, iRect.fWidth - 1);
        const int32_t b = std::clamp(c + 1, 0, iRect.fWidth - 1);
        const int32_t w = fColumnWeight[static_cast<size_t>(x)];
        const uint8_t* pa = source + 4 * a;
        const uint8_t* pb = source + 4 * b;
        uint8_t* out = oCache.data() + 3 * x;
        for (int k = 0; k < 3; ++k)
            out[k] = lerp(pa[k], pb[k], w);
    }
}

void cCPURescaler::scaleToTarget(const cRescaleTarget& iTarget, const std::vector<cIntRect>& iClip,
                                 const std::vector<PlugWrap::PixelRefRect>& iDirtyRects, int32_t iRetinaFactor,
                                 float iPixelScale)
{
    QVRMicroprofile zone("paint", "scaleToJuceBackBuffer");
    // Cleared before the checks, so that getFilledPieces reports nothing from an earlier call when
    // this one returns early.
    fFilledPieces.clear();
    if (iTarget.fPixels == nullptr || iRetinaFactor <= 0)
        return;
    const cIntRect targetBounds{0, 0, iTarget.fWidth, iTarget.fHeight};
    std::vector<cIntRect> pieces;
    for (const PlugWrap::PixelRefRect& rect : iDirtyRects)
    {
        QVRMicroprofile rectZone("paint", "iPixelRefRect loop");
        if (rect.fWidth < 1 || rect.fHeight < 1 || rect.fPixels == nullptr)
            continue;
        // Buffer pixels become GUI units here; iPixelScale and the render scale then take them to
        // destination pixels.
        const cIntRect gui{rect.fX / iRetinaFactor, rect.fY / iRetinaFactor, rect.fWidth / iRetinaFactor,
                           rect.fHeight / iRetinaFactor};
        const cIntRect dest = scaleRectangle(gui, iPixelScale * fScaleX, iPixelScale * fScaleY, fDestWidth,
                                             fDestHeight);
        if (dest.fWidth <= 0 || dest.fHeight <= 0)
            continue;
        const cIntRect moved{dest.fX + iTarget.fOriginX, dest.fY + iTarget.fOriginY, dest.fWidth, dest.fHeight};
        pieces.clear();
        for (const cIntRect& clip : iClip)
        {
            // Clipping happens in target coordinates; the piece is then moved back to destination
            // coordinates, because the tables start at destination 0.
            const cIntRect piece = intersect(intersect(moved, clip), targetBounds);
            if (piece.fWidth > 0 && piece.fHeight > 0)
                pieces.push_back(cIntRect{piece.fX - iTarget.fOriginX, piece.fY - iTarget.fOriginY, piece.fWidth,
                                          piece.fHeight});
        }
        for (const cIntRect& piece : pieces)
        {
            // Tables cover the destination only; a piece outside it (a stale size) is skipped.
            if (piece.fX < 0 || piece.fY < 0 || piece.fX + piece.fWidth > fDestWidth ||
                piece.fY + piece.fHeight > fDestHeight)
                continue;
            fFilledPieces.push_back(
                cIntRect{piece.fX + iTarget.fOriginX, piece.fY + iTarget.fOriginY, piece.fWidth, piece.fHeight});
            const int32_t x0 = piece.fX, x1 = piece.fX + piece.fWidth;
            // The cached rows hold good for one rectangle and one column span, so a new piece
            // starts without a matching row and fills both caches.
            int32_t last = -255;
            for (int32_t y = piece.fY; y < piece.fY + piece.fHeight; ++y)
            {
                const int32_t s = fSourceRow[static_cast<size_t>(y)] - rect.fY;
                if (s != last)
                {
                    // One source row further down, the old lower row is the new upper one and only
                    // one row needs filtering. For s = 3, 3, 4 the second line reuses both caches
                    // and the third swaps them; a larger jump refills both.
                    if (s == last + 1)
                    {
                        std::swap(fUpperRow, fLowerRow);
                        fillRow(*fLowerRow, rect, s + 1, x0, x1);
                    }
                    else
                    {
                        fillRow(*fUpperRow, rect, s, x0, x1);
                        fillRow(*fLowerRow, rect, s + 1, x0, x1);
                    }
                }
                const int32_t w = fRowWeight[static_cast<size_t>(y)];
                uint8_t* out = iTarget.fPixels +
                               static_cast<std::ptrdiff_t>(y + iTarget.fOriginY) * iTarget.fRowStrideBytes +
                               4 * static_cast<std::ptrdiff_t>(x0 + iTarget.fOriginX);
                const uint8_t* upper = fUpperRow->data();
                const uint8_t* lower = fLowerRow->data();
                for (int32_t x = x0; x < x1; ++x, out += 4)
                    for (int k = 0; k < 3; ++k)
                        out[k] = lerp(upper[3 * x + k], lower[3 * x + k], w);
                last = s;
            }
        }
    }
}
