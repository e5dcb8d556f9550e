/*
 * Turns outlines into blended pixels by recording, for the cells an edge crosses, the height it
 * gains there and where in the cell it runs. setTarget comes first, since the conversions,
 * storeCell and blendRun use its origin or size; then moveToFixed starts a path, lineToFixed feeds
 * edges through renderEdge and renderRowPiece, and fill sweeps the cells. The cell being summed
 * sits in fCurrent until storeCell saves it. The sorted cells outlive a fill, so a second fill
 * without a new moveToFixed draws the same shape again.
 */
#include "Rasterizer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace
{
    // Floor division and its non-negative remainder.
    inline void floorDivide(int64_t iValue, int64_t iDivisor, int64_t& oQuotient, int64_t& oRemainder)
    {
        oQuotient = iValue / iDivisor;
        oRemainder = iValue % iDivisor;
        // C++ division truncates toward zero, so negative values need a correction: -7 / 4 gives
        // -1 remainder -3, which becomes -2 remainder 1. The divisor has to be positive.
        if (oRemainder < 0)
        {
            --oQuotient;
            oRemainder += iDivisor;
        }
    }

    constexpr int32_t kCellFlushLimit = 1 << 29;

    // The limit of 8000000 is cell 31250 after the shift by 8, so cell positions fit 16 bits and
    // the x values of a row span less than the 65536 between two rows' keys.
    inline int32_t clampCoordinate(int32_t iValue)
    {
        return std::clamp(iValue, -sdRasterizer::kCoordinateLimit, sdRasterizer::kCoordinateLimit);
    }

    inline int32_t toFixed(float iValue)
    {
        const double v = double(iValue) * 256.0;
        // The negated test also catches NaN, whose conversion to an integer would be undefined.
        if (!(v > -sdRasterizer::kCoordinateLimit))
            return -sdRasterizer::kCoordinateLimit;
        if (v > sdRasterizer::kCoordinateLimit)
            return sdRasterizer::kCoordinateLimit;
        return int32_t(v);
    }
}

void sdRasterizer::setTarget(sdBitmap& iBitmap)
{
    fTarget = iBitmap.pixels + int64_t(iBitmap.clipTop) * iBitmap.width + iBitmap.clipLeft;
    fTargetWidth = iBitmap.clipRight - iBitmap.clipLeft;
    fTargetHeight = iBitmap.clipBottom - iBitmap.clipTop;
    fStride = iBitmap.width;
    fOriginX = iBitmap.clipLeft;
    fOriginY = iBitmap.clipTop;
}

int32_t sdRasterizer::toFixedX(float iPixelX) const
{
    return toFixed(iPixelX - float(fOriginX));
}

int32_t sdRasterizer::toFixedY(float iPixelY) const
{
    return toFixed(iPixelY - float(fOriginY));
}

void sdRasterizer::storeCell()
{
    // A row outside the target is never swept: its cells would only cost memory and sorting time (a
    // path far off the canvas is clamped but still crosses every row of the clamped range).
    if ((fCurrent.cover == 0 && fCurrent.area == 0) || fCurrent.y < 0 || fCurrent.y >= fTargetHeight)
        return;
    const size_t block = fCellCount / kCellsPerBlock;
    if (block >= size_t(kMaxBlocks))
        return;  // the path is drawn incomplete
    if (block == fBlocks.size())
        fBlocks.emplace_back(new sdCell[kCellsPerBlock]);
    fBlocks[block][fCellCount % kCellsPerBlock] = fCurrent;
    ++fCellCount;
}

// Staying in a cell keeps its sums growing; leaving it stores them and starts from zero. The edge
// code has to call this before it adds anything for another cell.
void sdRasterizer::moveCell(int32_t iX, int32_t iY)
{
    const int32_t key = iY * 65536 + iX;
    if (key == fCurrent.key)
        return;
    storeCell();
    fCurrent = {int16_t(iX), int16_t(iY), key, 0, 0};
}

// Adds the part of an edge inside one row; iF1 and iF2 are heights within that row, 0 to 256. Each
// crossed cell gets its share of the height as cover, and that share times the sum of the entry
// and exit x fractions as area. Going from x 128 to 640 over the full height, three cells get
// cover 64, 128 and 64.
void sdRasterizer::renderRowPiece(int32_t iRow, int32_t iX1, int32_t iF1, int32_t iX2, int32_t iF2)
{
    int32_t ex1 = iX1 >> 8;
    const int32_t ex2 = iX2 >> 8;
    const int32_t fx1 = iX1 & 255, fx2 = iX2 & 255;
    if (iF1 == iF2)
    {
        moveCell(ex2, iRow);
        return;
    }
    if (ex1 == ex2)
    {
        fCurrent.cover += iF2 - iF1;
        fCurrent.area += (fx1 + fx2) * (iF2 - iF1);
        return;
    }
    const int64_t e = iF2 - iF1;
    int64_t p, d;
    int32_t first, step;
    if (iX2 > iX1)
    {
        p = (256 - fx1) * e;
        first = 256;
        step = 1;
        d = int64_t(iX2) - iX1;
    }
    else
    {
        p = fx1 * e;
        first = 0;
        step = -1;
        d = int64_t(iX1) - iX2;
    }
    int64_t delta, mod;
    floorDivide(p, d, delta, mod);
    fCurrent.cover += int32_t(delta);
    fCurrent.area += int32_t((fx1 + first) * delta);
    ex1 += step;
    moveCell(ex1, iRow);
    int64_t f = iF1 + delta;
    if (ex1 != ex2)
    {
        int64_t lift, rem;
        floorDivide(256 * e, d, lift, rem);
        // mod now lies between -d and -1, so its sign alone tells when the dropped fractions add
        // up to one more unit of height.
        mod -= d;
        while (ex1 != ex2)
        {
            delta = lift;
            mod += rem;
            if (mod >= 0)
            {
                mod -= d;
                ++delta;
            }
            fCurrent.cover += int32_t(delta);
            fCurrent.area += int32_t(256 * delta);
            f += delta;
            ex1 += step;
            moveCell(ex1, iRow);
        }
    }
    // The last cell takes the height that is left, so the covers add up to exactly iF2 - iF1.
    delta = iF2 - f;
    fCurrent.cover += int32_t(delta);
    fCurrent.area += int32_t((fx2 + 256 - first) * delta);
}

// Cuts an edge at the row borders and carries the x remainder from row to row, as renderRowPiece
// does with height. first is the border where the edge leaves a row, 256 for growing y and 0 for
// falling y; it enters the next row at 256 - first.
void sdRasterizer::renderEdge(int32_t iX1, int32_t iY1, int32_t iX2, int32_t iY2)
{
    int32_t ey1 = iY1 >> 8;
    const int32_t ey2 = iY2 >> 8;
    const int32_t fy1 = iY1 & 255, fy2 = iY2 & 255;
    if (ey1 == ey2)
    {
        renderRowPiece(ey1, iX1, fy1, iX2, fy2);
        return;
    }
    const int64_t dx = int64_t(iX2) - iX1;
    int64_t dy = int64_t(iY2) - iY1;
    int32_t first = 256, step = 1;
    if (dy < 0)
    {
        first = 0;
        step = -1;
        dy = -dy;
    }
    if (dx == 0)
    {
        const int32_t ex = iX1 >> 8;
        const int32_t twoFx = 2 * (iX1 & 255);
        int32_t delta = first - fy1;
        fCurrent.cover += delta;
        fCurrent.area += twoFx * delta;
        ey1 += step;
        moveCell(ex, ey1);
        delta = 2 * first - 256;
        while (ey1 != ey2)
        {
            fCurrent.cover = delta;
            fCurrent.area = twoFx * delta;
            ey1 += step;
            moveCell(ex, ey1);
        }
        delta = fy2 - 256 + first;
        fCurrent.cover += delta;
        fCurrent.area += twoFx * delta;
        return;
    }
    const int64_t p = (first == 256 ? (256 - fy1) : fy1) * dx;
    int64_t delta, mod;
    floorDivide(p, dy, delta, mod);
    int64_t xFrom = iX1 + delta;
    renderRowPiece(ey1, iX1, fy1, int32_t(xFrom), first);
    ey1 += step;
    moveCell(int32_t(xFrom >> 8), ey1);
    if (ey1 != ey2)
    {
        int64_t lift, rem;
        floorDivide(256 * dx, dy, lift, rem);
        mod -= dy;
        while (ey1 != ey2)
        {
            delta = lift;
            mod += rem;
            if (mod >= 0)
            {
                mod -= dy;
                ++delta;
            }
            const int64_t xTo = xFrom + delta;
            renderRowPiece(ey1, int32_t(xFrom), 256 - first, int32_t(xTo), first);
            xFrom = xTo;
            ey1 += step;
            moveCell(int32_t(xFrom >> 8), ey1);
        }
    }
    renderRowPiece(ey1, int32_t(xFrom), 256 - first, iX2, fy2);
}

void sdRasterizer::moveToFixed(int32_t iX, int32_t iY)
{
    iX = clampCoordinate(iX);
    iY = clampCoordinate(iY);
    // The first move after a fill starts a new path. The starting cell at 32767 lies beyond the
    // largest clamped cell, 31250, so moveCell cannot mistake it for a real one.
    if (!(fFlags & 2))
    {
        fCellCount = 0;
        fCurrent = {32767, 32767, 32767 * 65536 + 32767, 0, 0};
        fMinX = fMinY = INT_MAX;
        fMaxX = fMaxY = -INT_MAX;
        fFlags = 2;
    }
    // An open subpath is closed first; otherwise the covers in its rows would not sum to zero, and
    // later cells there would get the wrong winding.
    if (fFlags & 1)
    {
        lineToFixed(fCloseX, fCloseY);
        fFlags &= ~1u;
    }
    moveCell(iX >> 8, iY >> 8);
    fCurrentX = fCloseX = iX;
    fCurrentY = fCloseY = iY;
}

void sdRasterizer::lineToFixed(int32_t iX, int32_t iY)
{
    iX = clampCoordinate(iX);
    iY = clampCoordinate(iY);
    if (!(fFlags & 2) || (iX == fCurrentX && iY == fCurrentY))
        return;
    fMinX = std::min({fMinX, fCurrentX >> 8, iX >> 8});
    fMinY = std::min({fMinY, fCurrentY >> 8, iY >> 8});
    fMaxX = std::max({fMaxX, (fCurrentX >> 8) + 1, (iX >> 8) + 1});
    fMaxY = std::max({fMaxY, (fCurrentY >> 8) + 1, (iY >> 8) + 1});
    renderEdge(fCurrentX, fCurrentY, iX, iY);
    // A path that winds round one pixel many times piles its area into one cell: the cell is stored
    // long before its 32-bit sums could overflow, and the fill adds the pieces up in 64 bits.
    if (std::abs(fCurrent.area) > kCellFlushLimit || std::abs(fCurrent.cover) > kCellFlushLimit)
    {
        storeCell();
        fCurrent.cover = fCurrent.area = 0;
    }
    fFlags |= 1;
    fCurrentX = iX;
    fCurrentY = iY;
}

// Clips x only, so iRow has to be inside the target. The weight m is a fraction of 65536 and at
// most 65025, which keeps each channel within 0 to 255 without masking. Alpha 255 with coverage
// 128 gives 32640, and a channel going from 0 towards 200 lands on 99.
void sdRasterizer::blendRun(int32_t iRow, int32_t iX, int32_t iCount, uint32_t iCoverage, uint32_t iColour,
                            uint32_t iAlpha)
{
    const int32_t x0 = std::max(iX, 0), x1 = std::min(iX + iCount, fTargetWidth);
    if (x1 <= x0)
        return;
    const int32_t m = int32_t(iAlpha * iCoverage);
    const int32_t cb = int32_t(iColour & 0xFF), cg = int32_t((iColour >> 8) & 0xFF);
    const int32_t cr = int32_t((iColour >> 16) & 0xFF), ca = int32_t(iAlpha);
    uint32_t* row = fTarget + int64_t(iRow) * fStride;
    for (int32_t x = x0; x < x1; ++x)
    {
        const uint32_t d = row[x];
        const int32_t b = int32_t(d & 0xFF), g = int32_t((d >> 8) & 0xFF);
        const int32_t r = int32_t((d >> 16) & 0xFF), a = int32_t(d >> 24);
        row[x] = uint32_t(((b << 16) + (cb - b) * m) >> 16) | (uint32_t(((g << 16) + (cg - g) * m) >> 16) << 8) |
                 (uint32_t(((r << 16) + (cr - r) * m) >> 16) << 16) | (uint32_t(((a << 16) + (ca - a) * m) >> 16) << 24);
    }
}

void sdRasterizer::fill(uint32_t iColour, uint32_t iAlpha)
{
    iAlpha &= 0xFF;
    if (fFlags & 2)
    {
        if (fFlags & 1)
        {
            lineToFixed(fCloseX, fCloseY);
            fFlags &= ~1u;
        }
        storeCell();
        fCurrent.cover = fCurrent.area = 0;
        fSorted.resize(fCellCount);
        for (size_t i = 0; i < fCellCount; ++i)
            fSorted[i] = &fBlocks[i / kCellsPerBlock][i % kCellsPerBlock];
        std::sort(fSorted.begin(), fSorted.end(), [](const sdCell* a, const sdCell* b) { return a->key < b->key; });
        fFlags &= ~2u;
    }
    const size_t count = fSorted.size();
    size_t i = 0;
    while (i < count)
    {
        const int32_t row = fSorted[i]->y;
        const bool visible = row >= 0 && row < fTargetHeight;
        int64_t cover = 0;
        while (i < count && fSorted[i]->y == row)
        {
            const sdCell& cell = *fSorted[i];
            int32_t x = cell.x;
            int64_t area = cell.area;
            cover += cell.cover;
            while (++i < count && fSorted[i]->key == cell.key)
            {
                area += fSorted[i]->area;
                cover += fSorted[i]->cover;
            }
            if (!visible)
                continue;
            if (area != 0)
            {
                // The difference is twice the area to the right of the edges, scaled by the shift
                // to 256 for a full pixel. One edge down the middle has cover 256 and area 65536,
                // giving 128. The absolute value and the cap make both directions and repeated
                // windings count as filled.
                const uint32_t coverage = uint32_t(std::min<int64_t>(255, std::abs((cover * 512 - area) >> 9)));
                if (coverage)
                    blendRun(row, x, 1, coverage, iColour, iAlpha);
                ++x;
            }
            // No edge touches the pixels before the next cell, so the running cover alone is their
            // coverage. A cell with zero area did not advance x and is painted as part of this
            // run.
            if (i < count && fSorted[i]->y == row && fSorted[i]->x > x)
            {
                const uint32_t coverage = uint32_t(std::min<int64_t>(255, std::abs(cover)));
                if (coverage)
                    blendRun(row, x, fSorted[i]->x - x, coverage, iColour, iAlpha);
            }
        }
    }
}
