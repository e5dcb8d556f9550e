// The sample map's grid: cells, the order buildCells leaves, drawing with thinning and zoom (counted
// per cell by a recording painter, and on a real canvas), and the hit test's limits.

#include "TestSupport.h"

#include "tavrin/graphics/Canvas.h"
#include "tavrin/sampledb/SampleMapGrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace
{
    typedef cSampleMapGrid::Point tPoint;

    struct cDisc
    {
        float cx, cy, radius;
        uint32_t colour;
        int32_t kind;
        uint32_t alpha;
    };

    class cRecordingPainter : public iMapDiscPainter
    {
    public:
        void fillCircle(float iCx, float iCy, float iRadius, uint32_t iColour, int32_t iKind, uint32_t iAlpha) override
        {
            fDiscs.push_back({iCx, iCy, iRadius, iColour, iKind, iAlpha});
        }
        std::vector<cDisc> fDiscs;
    };

    constexpr int32_t kSteps = 10;
    constexpr float kScale = 100.0f;  // the unit square drawn as 100 x 100 at the origin

    class SampleMapGrid : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fGrid.setGridSettings(kSteps, 10);
            fGrid.setSpaceRect({0, 0, 100, 100});
        }

        // Adds count points in the cell (column, row), spread inside it; ids continue from the last.
        void addCell(int32_t iColumn, int32_t iRow, int iCount, float iOpacity = 1.0f)
        {
            for (int i = 0; i < iCount; ++i)
            {
                tPoint p;
                p.x = (float(iColumn) + 0.1f + 0.8f * float(i % 10) / 10.0f) / kSteps;
                p.y = (float(iRow) + 0.1f + 0.8f * float(i / 10 % 10) / 10.0f) / kSteps;
                p.opacity = iOpacity;
                p.colour = int32_t(0xFF00FF00u);
                p.cell = cSampleMapGrid::cellOf(p.x, kSteps) * kSteps + cSampleMapGrid::cellOf(p.y, kSteps);
                p.id = fNextId++;
                fGrid.getPoints().push_back(p);
            }
        }

        // Draws the whole map at a scale factor of the reference (refScale 100) and counts the discs per cell.
        std::map<int32_t, int> drawCounts(float iZoomX = 1.0f, float iZoomY = 1.0f, sdRect iClip = {0, 0, 100, 100})
        {
            cRecordingPainter painter;
            const float sx = kScale * iZoomX;
            const float sy = kScale * iZoomY;
            if (iClip.w == 100 && iClip.h == 100)
                iClip = {0, 0, int32_t(sx), int32_t(sy)};
            fGrid.draw(painter, iClip, 0.0f, 0.0f, sx, sy, 2.0f, kScale, kScale);
            std::map<int32_t, int> counts;
            for (const cDisc& disc : painter.fDiscs)
                ++counts[cSampleMapGrid::cellOf(disc.cx / sx, kSteps) * kSteps +
                         cSampleMapGrid::cellOf(disc.cy / sy, kSteps)];
            fDiscs = painter.fDiscs;
            return counts;
        }

        cSampleMapGrid fGrid;
        int32_t fNextId = 0;
        std::vector<cDisc> fDiscs;
    };
}

TEST(SampleMapGridCells, CellOfClampsToTheGrid)
{
    const struct
    {
        float value;
        int32_t steps;
        int32_t cell;
    } cases[] = {
        {0.25f, 10, 2}, {0.99f, 10, 9}, {0.999f, 10, 9}, {1.5f, 10, 9},  {-0.2f, 10, 0},
        {0.0f, 10, 0},  {0.1f, 10, 1},  {0.5f, 1, 0},    {0.7f, 0, 0},   {0.7f, -3, 0},
        {std::numeric_limits<float>::quiet_NaN(), 10, 0},
        {std::numeric_limits<float>::infinity(), 10, 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cSampleMapGrid::cellOf(c.value, c.steps), c.cell) << c.value << " with " << c.steps;
}

TEST_F(SampleMapGrid, BuildCellsOrdersByCellWithOpaquePointsFirst)
{
    addCell(3, 4, 2, 0.1f);  // ids 0, 1
    addCell(0, 0, 1, 1.0f);  // id 2
    addCell(3, 4, 2, 1.0f);  // ids 3, 4
    addCell(9, 9, 1, 0.1f);  // id 5
    fGrid.buildCells();
    std::vector<int32_t> ids;
    for (const tPoint& p : fGrid.getPoints())
        ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 3, 4, 0, 1, 5}));
    const std::vector<int32_t>& start = fGrid.getCellStart();
    ASSERT_EQ(start.size(), 101u);
    EXPECT_EQ(start[0], 0);
    EXPECT_EQ(start[1], 1);
    EXPECT_EQ(start[34], 1);
    EXPECT_EQ(start[35], 5);
    EXPECT_EQ(start[99], 5);
    EXPECT_EQ(start[100], 6);
    EXPECT_EQ(fGrid.getDrawnCounts().size(), 100u);
}

TEST_F(SampleMapGrid, CrowdedCellsAreThinnedAndZoomRaisesTheLimit)
{
    addCell(1, 1, 110);
    addCell(2, 1, 10);
    addCell(3, 1, 5);
    addCell(4, 1, 200);
    fGrid.buildCells();
    const struct
    {
        float zoomX, zoomY;
        int cell11, cell21, cell31, cell41;
    } cases[] = {
        {1.0f, 1.0f, 19, 10, 5, 22},   // E = 10: sqrt(101) + 9, sqrt(191) + 9
        {0.5f, 0.5f, 19, 10, 5, 22},   // zooming out never lowers the limit
        {2.0f, 2.0f, 47, 10, 5, 51},   // E = 40: sqrt(71) + 39, sqrt(161) + 39
        {2.0f, 1.0f, 28, 10, 5, 32},   // E = 20 along x only
    };
    for (const auto& c : cases)
    {
        std::map<int32_t, int> counts = drawCounts(c.zoomX, c.zoomY);
        EXPECT_EQ(counts[11], c.cell11) << c.zoomX << "x" << c.zoomY;
        EXPECT_EQ(counts[21], c.cell21) << c.zoomX << "x" << c.zoomY;
        EXPECT_EQ(counts[31], c.cell31) << c.zoomX << "x" << c.zoomY;
        EXPECT_EQ(counts[41], c.cell41) << c.zoomX << "x" << c.zoomY;
        EXPECT_EQ(fGrid.getDrawnCounts()[11], c.cell11);
    }
    // Each disc: its point's place, the radius, the colour, the screen blend and the opacity as alpha.
    const cDisc& disc = fDiscs.front();
    EXPECT_EQ(disc.radius, 2.0f);
    EXPECT_EQ(disc.colour, 0xFF00FF00u);
    EXPECT_EQ(disc.kind, 4);
    EXPECT_EQ(disc.alpha, 255u);
}

TEST_F(SampleMapGrid, DrawingVisitsOnlyTheCellsUnderTheClipAndFaintPointsGetLowAlpha)
{
    addCell(1, 1, 3, 0.1f);
    addCell(8, 8, 3);
    fGrid.buildCells();
    std::map<int32_t, int> counts = drawCounts(1.0f, 1.0f, {0, 0, 30, 30});
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[11], 3);
    EXPECT_EQ(fDiscs.front().alpha, 25u);
    EXPECT_EQ(fGrid.getDrawnCounts()[88], 0);
}

TEST_F(SampleMapGrid, WithoutPointsOrSpaceRectangle)
{
    // No points: nothing drawn, the coordinate rectangle untouched, nothing found (even unbuilt).
    cSampleMapGrid empty;
    cRecordingPainter painter;
    empty.draw(painter, {0, 0, 100, 100}, 5.0f, 5.0f, 100.0f, 100.0f, 1.0f, 100.0f, 100.0f);
    EXPECT_TRUE(painter.fDiscs.empty());
    EXPECT_EQ(empty.getDrawCoordRect().x1, 0.0f);
    EXPECT_EQ(empty.findNearestPoint(0.5f, 0.5f, 0.0f), -1);
    empty.buildCells();
    EXPECT_EQ(empty.findNearestPoint(0.5f, 0.5f, 0.0f), -1);

    // Points but no space rectangle: the draw fails with Boost's optional text and draws nothing.
    QVR::Test::cCapturedLog quiet;
    cSampleMapGrid grid;
    grid.setGridSettings(4, 10);
    tPoint p;
    p.x = p.y = 0.5f;
    p.opacity = 1.0f;
    p.cell = 2 * 4 + 2;
    grid.getPoints().push_back(p);
    grid.buildCells();
    try
    {
        grid.draw(painter, {0, 0, 100, 100}, 0.0f, 0.0f, 100.0f, 100.0f, 1.0f, 100.0f, 100.0f);
        FAIL() << "no error";
    }
    catch (const std::exception& error)
    {
        EXPECT_STREQ(error.what(), "Attempted to access the value of an uninitialized optional object.");
    }
    EXPECT_TRUE(painter.fDiscs.empty());
    EXPECT_EQ(grid.findNearestPoint(0.5f, 0.5f, 0.0f), -1);
}

TEST_F(SampleMapGrid, HitTestFindsOnlyDrawnOpaqueNearbyPointsInsideTheSpace)
{
    addCell(5, 5, 1);         // id 0 at (0.51, 0.51)
    addCell(1, 1, 110);       // ids 1..110, thinned to 19
    addCell(2, 5, 1);         // id 111 at (0.21, 0.51)
    addCell(7, 7, 1, 0.1f);   // id 112: faint
    fGrid.buildCells();
    drawCounts();

    EXPECT_EQ(fGrid.findNearestPoint(0.52f, 0.52f, 0.0f), 0);
    EXPECT_EQ(fGrid.findNearestPoint(0.45f, 0.52f, 0.0f), 0);   // a neighbour cell
    EXPECT_EQ(fGrid.findNearestPoint(0.25f, 0.52f, 0.9f), 111);
    // From column 3, id 0 is nearer but two columns away: only id 111 is looked at.
    EXPECT_EQ(fGrid.findNearestPoint(0.395f, 0.51f, 0.0f), 111);

    // The faint point is found with a minimum below its opacity, never at or above it.
    EXPECT_EQ(fGrid.findNearestPoint(0.71f, 0.71f, 0.0f), 112);
    EXPECT_EQ(fGrid.findNearestPoint(0.71f, 0.71f, 0.1f), -1);

    // Of the crowded cell only the 19 drawn points are found.
    std::vector<int32_t> found;
    for (int i = 0; i < 110; ++i)
    {
        const tPoint* p = nullptr;
        for (const tPoint& q : fGrid.getPoints())
            if (q.id == i + 1)
                p = &q;
        const int32_t id = fGrid.findNearestPoint(p->x, p->y, 0.0f);
        if (id == i + 1)
            found.push_back(id);
    }
    EXPECT_EQ(found.size(), 19u);

    // Outside the space rectangle nothing is found, though it is drawn.
    fGrid.setSpaceRect({0, 0, 50, 50});
    drawCounts();
    EXPECT_EQ(fGrid.findNearestPoint(0.52f, 0.52f, 0.0f), -1);
    EXPECT_EQ(fGrid.findNearestPoint(0.25f, 0.52f, 0.0f), -1);
}

TEST_F(SampleMapGrid, UndrawnCellsAndNewGridStepsBeforeTheNextBuild)
{
    addCell(8, 8, 2);
    fGrid.buildCells();
    EXPECT_EQ(fGrid.findNearestPoint(0.85f, 0.85f, 0.0f), -1);  // never drawn
    drawCounts(1.0f, 1.0f, {0, 0, 50, 50});
    EXPECT_EQ(fGrid.findNearestPoint(0.85f, 0.85f, 0.0f), -1);  // outside the clip
    drawCounts();
    EXPECT_GE(fGrid.findNearestPoint(0.85f, 0.85f, 0.0f), 0);

    // New settings act at the next build; until then the tables' own steps hold.
    fGrid.setGridSettings(3, 10);
    EXPECT_EQ(drawCounts().size(), 1u);
    EXPECT_EQ(fDiscs.size(), 2u);
    EXPECT_GE(fGrid.findNearestPoint(0.85f, 0.85f, 0.0f), 0);
    // Points cleared after a build: the old tables never reach past them.
    fGrid.getPoints().clear();
    EXPECT_EQ(fGrid.findNearestPoint(0.85f, 0.85f, 0.0f), -1);
}

TEST_F(SampleMapGrid, DiscsLandOnARealCanvasWithScreenBlend)
{
    addCell(2, 2, 1);
    fGrid.buildCells();
    sdCanvas canvas;
    canvas.create(100, 100, 0);
    sdRect clip;
    canvas.getClipRect(clip);
    fGrid.draw(canvas, clip, 0.0f, 0.0f, kScale, kScale, 3.0f, kScale, kScale);
    const tPoint& p = fGrid.getPoints()[0];
    const int cx = int(p.x * kScale);
    const int cy = int(p.y * kScale);
    const uint32_t centre = canvas.getPixels()[cy * 100 + cx];
    EXPECT_NE(centre & 0x0000FF00u, 0u);
    EXPECT_EQ(centre & 0x00FF00FFu, 0u);
    EXPECT_EQ(canvas.getPixels()[90 * 100 + 90], 0u);
}
