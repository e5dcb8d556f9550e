#pragma once
// The sample map's points bucketed into an N x N grid over the unit square, so that drawing
// touches only the cells under the clip rectangle (thinning crowded ones) and the hit test only
// the 3 x 3 cells around the pointer, and only the points the last drawing showed.
//
// No lock of its own: every caller holds the window's sample-map mutex around each operation.

#include <boost/optional.hpp>

#include <cstdint>
#include <vector>

class sdCanvas;
struct sdRect;

// Where the grid's discs go; the window's canvas in the program.
class iMapDiscPainter
{
public:
    virtual ~iMapDiscPainter() = default;
    virtual void fillCircle(float iCx, float iCy, float iRadius, uint32_t iColour, int32_t iBlendKind,
                            uint32_t iAlpha) = 0;
};

class cSampleMapGrid
{
public:
    struct Point
    {
        float x = 0.0f;
        float y = 0.0f;
        float opacity = 0.0f;  // 1.0 for samples that pass the filter, 0.1 for the others
        int32_t colour = 0;    // ARGB
        int32_t cell = 0;      // cellOf(x) * N + cellOf(y)
        int32_t id = 0;        // the sample index in the database
    };

    struct cCoordRect
    {
        float x0 = 0.0f;
        float y0 = 0.0f;
        float x1 = 0.0f;
        float y1 = 0.0f;
    };

    struct cSpaceRect
    {
        int32_t x = 0;
        int32_t y = 0;
        int32_t w = 0;
        int32_t h = 0;
    };

    static constexpr int32_t kBlendScreen = 4;

    // The cell along one axis: the integer part of N * v clamped to [0, 0.999] (a value that does not
    // compare lies in the first cell). N below 1 counts as 1.
    static int32_t cellOf(float iValue, int32_t iGridSteps);

    // Stored for the next buildCells; nothing is rebuilt.
    void setGridSettings(int32_t iGridSteps, int32_t iMaxPointsPerCell);
    int32_t getGridSteps() const { return fGridSteps; }
    int32_t getMaxPointsPerCell() const { return fMaxPointsPerCell; }

    // The points the filter procedure fills (with cells for the current grid steps), then builds.
    std::vector<Point>& getPoints() { return fPoints; }
    const std::vector<Point>& getPoints() const { return fPoints; }
    // Sorts the points by cell, filtered-in ones first within a cell, and rebuilds the cell tables
    // for the current grid steps.
    void buildCells();

    void setSpaceRect(const cSpaceRect& iRect) { fSpaceRect = iRect; }
    const boost::optional<cSpaceRect>& getSpaceRect() const { return fSpaceRect; }
    const cCoordRect& getDrawCoordRect() const { return fDrawCoordRect; }
    const std::vector<int32_t>& getCellStart() const { return fCellStart; }
    const std::vector<int32_t>& getDrawnCounts() const { return fDrawnCounts; }

    // Draws the cells under the clip rectangle: a map point (x, y) lies at (scaleX * x + offsetX,
    // scaleY * y + offsetY). Zooming past the reference scales raises the per-cell limit. Without a
    // space rectangle it throws Boost's uninitialized-optional error and draws nothing.
    void draw(iMapDiscPainter& ioPainter, const sdRect& iClip, float iOffsetX, float iOffsetY, float iScaleX,
              float iScaleY, float iRadius, float iRefScaleX, float iRefScaleY);
    void draw(sdCanvas& ioCanvas, const sdRect& iClip, float iOffsetX, float iOffsetY, float iScaleX, float iScaleY,
              float iRadius, float iRefScaleX, float iRefScaleY);

    // The id of the drawn point nearest to (x, y) in the pointer's cell and its neighbours, inside
    // the space rectangle and more opaque than the minimum; -1 for none.
    int32_t findNearestPoint(float iX, float iY, float iMinOpacity) const;

private:
    cCoordRect fDrawCoordRect;
    boost::optional<cSpaceRect> fSpaceRect;
    std::vector<Point> fPoints;
    std::vector<int32_t> fCellStart;
    std::vector<int32_t> fDrawnCounts;
    int32_t fGridSteps = 1;
    int32_t fMaxPointsPerCell = 0;
    // The grid steps the cell tables were built with: draw and hit test use these until the next
    // build, whatever setGridSettings changed meanwhile.
    int32_t fBuiltGridSteps = 1;
};
