#pragma once
// The exact-area coverage rasterizer behind every vector shape: edges in 24.8 fixed point,
// relative to the clip's top-left corner, accumulate per-cell cover and doubled area; a fill
// sorts the cells and sweeps each row into non-zero-winding coverage.

#include "Bitmap.h"

#include <cstdint>
#include <memory>
#include <vector>

struct sdCell
{
    int16_t x;
    int16_t y;
    int32_t key;  // y x 65536 + x
    int32_t cover;
    int32_t area;
};

class sdRasterizer
{
public:
    // Points the target at the bitmap's current clip.
    void setTarget(sdBitmap& iBitmap);
    void moveToFixed(int32_t iX, int32_t iY);
    void lineToFixed(int32_t iX, int32_t iY);
    // Device pixels (not clip-relative) to clip-relative 24.8, clamped.
    int32_t toFixedX(float iPixelX) const;
    int32_t toFixedY(float iPixelY) const;
    // Closes the path, sorts and sweeps it, and blends the coverage with the colour and alpha.
    void fill(uint32_t iColour, uint32_t iAlpha);

    // Stroke state.
    bool fMoveNext = true;
    bool fSegmentAdded = false;
    float fHalfWidth = 0;
    float fPenX = 0;
    float fPenY = 0;

    static constexpr int32_t kCellsPerBlock = 4096;
    static constexpr int32_t kMaxBlocks = 1024;
    static constexpr int32_t kCoordinateLimit = 8000000;

private:
    void moveCell(int32_t iX, int32_t iY);
    void storeCell();
    void renderRowPiece(int32_t iRow, int32_t iX1, int32_t iF1, int32_t iX2, int32_t iF2);
    void renderEdge(int32_t iX1, int32_t iY1, int32_t iX2, int32_t iY2);
    void blendRun(int32_t iRow, int32_t iX, int32_t iCount, uint32_t iCoverage, uint32_t iColour, uint32_t iAlpha);

    // Target: the clip's first pixel, its size, the row stride in words, and the clip origin.
    uint32_t* fTarget = nullptr;
    int32_t fTargetWidth = 0;
    int32_t fTargetHeight = 0;
    int32_t fStride = 0;
    int32_t fOriginX = 0;
    int32_t fOriginY = 0;

    std::vector<std::unique_ptr<sdCell[]>> fBlocks;
    size_t fCellCount = 0;
    sdCell fCurrent = {};
    int32_t fCurrentX = 0, fCurrentY = 0, fCloseX = 0, fCloseY = 0;
    int32_t fMinX = 0, fMinY = 0, fMaxX = 0, fMaxY = 0;
    uint32_t fFlags = 0;  // bit 0: a subpath is open; bit 1: the cells are unsorted
    std::vector<sdCell*> fSorted;
};
