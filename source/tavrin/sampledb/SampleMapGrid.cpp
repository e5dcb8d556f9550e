/*
 * Buckets map points into a square grid, draws a thinned selection of them and finds the drawn
 * point nearest to a position. buildCells sorts the points and derives fCellStart, after which
 * draw and findNearestPoint read a cell as one run of the sorted list. draw also leaves behind
 * fDrawnCounts and fDrawCoordRect, and the hit test reads both, so its answer depends on earlier
 * drawing. The cell numbers stored in the points must come from the same grid steps that
 * buildCells uses.
 */
#include "SampleMapGrid.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "tavrin/graphics/Canvas.h"

#include <algorithm>
#include <cmath>

namespace
{
    // Far more cells than any map shows; beyond it the tables would not fit in memory.
    constexpr int64_t kMaxCells = int64_t(1) << 24;

    // Lets the canvas overload of draw share the drawing path of the painter overload. It holds a
    // reference and owns nothing, so the canvas must outlive it.
    class cCanvasDiscPainter : public iMapDiscPainter
    {
    public:
        explicit cCanvasDiscPainter(sdCanvas& ioCanvas) : fCanvas(ioCanvas) {}
        void fillCircle(float iCx, float iCy, float iRadius, uint32_t iColour, int32_t iBlendKind,
                        uint32_t iAlpha) override
        {
            fCanvas.fillCircle(iCx, iCy, iRadius, iColour, iBlendKind, iAlpha);
        }

    private:
        sdCanvas& fCanvas;
    };

    // The points of one cell that exist: a table entry never reaches past the point list.
    void cellRange(const std::vector<int32_t>& iCellStart, size_t iIndex, size_t iPointCount, size_t& oFirst,
                   size_t& oCount)
    {
        // The clamps keep the subtraction below from wrapping around in size_t. With 10 points,
        // table entries 8 and 12 give first 8 and count 2.
        const int32_t first = std::max(iCellStart[iIndex], 0);
        const int32_t end = std::max(iCellStart[iIndex + 1], first);
        oFirst = std::min(static_cast<size_t>(first), iPointCount);
        oCount = std::min(static_cast<size_t>(end), iPointCount) - oFirst;
    }
}

int32_t cSampleMapGrid::cellOf(float iValue, int32_t iGridSteps)
{
    const int32_t steps = std::max(iGridSteps, 1);
    // The cap keeps the value 1.0 from landing one past the last cell: 10 steps give 9.99 and so
    // cell 9. NaN fails both comparisons and becomes 0.
    const float clamped = iValue >= 0.999f ? 0.999f : (iValue > 0.0f ? iValue : 0.0f);
    return static_cast<int32_t>(static_cast<float>(steps) * clamped);
}

void cSampleMapGrid::setGridSettings(int32_t iGridSteps, int32_t iMaxPointsPerCell)
{
    fGridSteps = iGridSteps;
    fMaxPointsPerCell = iMaxPointsPerCell;
}

void cSampleMapGrid::buildCells()
{
    // Squared in 64 bits, because the product of two int32 values could overflow. 4096 steps give
    // exactly kMaxCells and pass; 4097 throw before the points or tables are touched.
    const int64_t steps = std::max(fGridSteps, 1);
    const int64_t cells = steps * steps;
    if (cells > kMaxCells)
        THROW(std::invalid_argument("cSampleMapGrid: " + std::to_string(fGridSteps) +
                                    " grid steps give more cells than a map can hold"));
    // The key puts opaque points first without mixing cells, provided opacity lies in 0 to 1. In
    // cell 5, opacity 1.0 gives 4.5 and 0.1 gives 4.95, while cell 4 ends at 4.0. Equal keys keep
    // their given order.
    std::stable_sort(fPoints.begin(), fPoints.end(), [](const Point& a, const Point& b) {
        return double(a.cell) - 0.5 * double(a.opacity) < double(b.cell) - 0.5 * double(b.opacity);
    });
    fCellStart.resize(static_cast<size_t>(cells) + 1);
    fDrawnCounts.resize(static_cast<size_t>(cells));
    size_t i = 0;
    for (int64_t c = 0; c < cells; ++c)
    {
        // An empty cell gets the same start as the cell after it. In a 2 x 2 grid, points in cells
        // 0, 0 and 2 give the table 0, 2, 2, 3, 3.
        fCellStart[static_cast<size_t>(c)] = static_cast<int32_t>(i);
        while (i < fPoints.size() && fPoints[i].cell < c + 1)
            ++i;
    }
    fCellStart[static_cast<size_t>(cells)] = static_cast<int32_t>(fPoints.size());
    fBuiltGridSteps = static_cast<int32_t>(steps);
}

void cSampleMapGrid::draw(sdCanvas& ioCanvas, const sdRect& iClip, float iOffsetX, float iOffsetY, float iScaleX,
                          float iScaleY, float iRadius, float iRefScaleX, float iRefScaleY)
{
    cCanvasDiscPainter painter(ioCanvas);
    draw(painter, iClip, iOffsetX, iOffsetY, iScaleX, iScaleY, iRadius, iRefScaleX, iRefScaleY);
}

void cSampleMapGrid::draw(iMapDiscPainter& ioPainter, const sdRect& iClip, float iOffsetX, float iOffsetY,
                          float iScaleX, float iScaleY, float iRadius, float iRefScaleX, float iRefScaleY)
{
    if (fPoints.empty())
        return;
    // Inverts the mapping from map to canvas: a clip edge at 100 with offset 20 and scale 400 lies
    // at map position 0.2.
    const float cx0 = (float(iClip.x) - iOffsetX) / iScaleX;
    const float cy0 = (float(iClip.y) - iOffsetY) / iScaleY;
    // Far edges in 64 bits: the clip and the space rectangle may lie anywhere in the int32 range.
    const float cx1 = (float(int64_t(iClip.x) + iClip.w) - iOffsetX) / iScaleX;
    const float cy1 = (float(int64_t(iClip.y) + iClip.h) - iOffsetY) / iScaleY;
    if (!fSpaceRect)
        THROW(boost::bad_optional_access());
    const cSpaceRect& space = *fSpaceRect;
    // Kept after the call, since findNearestPoint accepts only points inside this rectangle.
    fDrawCoordRect = {(float(space.x) - iOffsetX) / iScaleX, (float(space.y) - iOffsetY) / iScaleY,
                      (float(int64_t(space.x) + space.w) - iOffsetX) / iScaleX,
                      (float(int64_t(space.y) + space.h) - iOffsetY) / iScaleY};
    // Neither zoom factor drops below 1, so zooming out does not lower the limit. At twice both
    // reference scales, 50 points per cell become 200.
    const float limit = std::max(iScaleX / iRefScaleX, 1.0f) * float(fMaxPointsPerCell) *
                        std::max(iScaleY / iRefScaleY, 1.0f);

    const int32_t steps = fBuiltGridSteps;
    if (fCellStart.size() != size_t(steps) * size_t(steps) + 1)
        return;  // no cell tables built for these points yet
    // cellOf clamps both ends, so a clip that overhangs the unit square visits the edge cells
    // instead of indexing outside the tables.
    for (int32_t column = cellOf(cx0, steps); column <= cellOf(cx1, steps); ++column)
        for (int32_t row = cellOf(cy0, steps); row <= cellOf(cy1, steps); ++row)
        {
            const size_t index = size_t(column) * size_t(steps) + size_t(row);
            size_t first = 0;
            size_t available = 0;
            cellRange(fCellStart, index, fPoints.size(), first, available);
            int64_t count = static_cast<int64_t>(available);
            // Points beyond the limit add only about their square root: 199 points at limit 100
            // give 10 + 100 - 1 = 109. At the limit itself the formula yields the limit, so there
            // is no jump.
            if (float(count) > limit)
                count = static_cast<int64_t>(std::sqrt(float(count) - limit + 1.0f) + limit - 1.0f);
            // A negative maximum per cell can push the result below zero, and the run must not
            // leave the cell.
            count = std::min<int64_t>(std::max<int64_t>(count, 0), static_cast<int64_t>(available));
            fDrawnCounts[index] = static_cast<int32_t>(count);
            // The opaque points lead the run, so thinning drops the faintest ones first.
            for (size_t p = first; p < first + size_t(count); ++p)
            {
                const Point& point = fPoints[p];
                const int32_t alpha = std::min(std::max(static_cast<int32_t>(point.opacity * 255.0f), 0), 255);
                ioPainter.fillCircle(iScaleX * point.x + iOffsetX, iScaleY * point.y + iOffsetY, iRadius,
                                     static_cast<uint32_t>(point.colour), kBlendScreen, static_cast<uint32_t>(alpha));
            }
        }
}

int32_t cSampleMapGrid::findNearestPoint(float iX, float iY, float iMinOpacity) const
{
    if (!fSpaceRect)
        return -1;
    const int32_t steps = fBuiltGridSteps;
    const int32_t gx = cellOf(iX, steps);
    const int32_t gy = cellOf(iY, steps);
    LOG_DEBUG("gridX: %d", gx);
    LOG_DEBUG("gridY: %d", gy);
    LOG_DEBUG("fGridSteps: %d", fGridSteps);
    LOG_DEBUG("fDrawCoordRect(%f, %f, %f, %f)", fDrawCoordRect.x0, fDrawCoordRect.y0, fDrawCoordRect.x1,
              fDrawCoordRect.y1);
    if (fCellStart.size() != size_t(steps) * size_t(steps) + 1 || fDrawnCounts.size() + 1 != fCellStart.size())
        return -1;

    float best = 1.0e20f;
    int32_t found = -1;
    int considered = 0, insideRect = 0, opacityFail = 0, hits = 0;
    // A point just across a cell border can be nearer than those in the pointer's own cell. At the
    // grid's edge the block of cells is cut off.
    for (int32_t column = std::max(gx - 1, 0); column <= std::min(gx + 1, steps - 1); ++column)
        for (int32_t row = std::max(gy - 1, 0); row <= std::min(gy + 1, steps - 1); ++row)
        {
            const size_t index = size_t(column) * size_t(steps) + size_t(row);
            size_t first = 0;
            size_t available = 0;
            cellRange(fCellStart, index, fPoints.size(), first, available);
            // The counts may stem from a drawing before the latest buildCells, so they are capped
            // by what the cell holds now.
            const size_t walk = std::min(available, static_cast<size_t>(std::max(fDrawnCounts[index], 0)));
            for (size_t p = first; p < first + walk; ++p)
            {
                const Point& point = fPoints[p];
                ++considered;
                if (iMinOpacity >= point.opacity)
                {
                    ++opacityFail;
                    break;  // the rest of the cell is no more opaque
                }
                const bool inside = fDrawCoordRect.x0 <= point.x && point.x <= fDrawCoordRect.x1 &&
                                    fDrawCoordRect.y0 <= point.y && point.y <= fDrawCoordRect.y1;
                if (inside)
                    ++insideRect;
                const float dx = point.x - iX;
                const float dy = point.y - iY;
                const float d = dx * dx + dy * dy;
                // Squared distances order points as true distances do. On a tie the point met
                // first stays.
                if (d < best && inside)
                {
                    ++hits;
                    best = d;
                    found = point.id;
                }
            }
        }
    LOG_DEBUG("Counters: [considered %d] [insideRect: %d] [opacityFail: %d] [hits: %d]", considered, insideRect,
              opacityFail, hits);
    return found;
}
