// The region of disjoint rectangles that becomes the renderer's mesh (no GL context needed).

#include "tavrin/host/OpenGLHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace
{
    // Checks how a region keeps its rectangles disjoint while areas are added and subtracted, and
    // how it turns them into vertices and indices. Rectangles are given as left, top, right,
    // bottom, and are compared in the order the region stores them, so a change in cell order
    // fails these tests even if the covered area is the same.
    std::vector<std::array<float, 4>> asArrays(const cRectRegion& iRegion)
    {
        std::vector<std::array<float, 4>> result;
        for (const cRegionRect& rect : iRegion.rects())
            result.push_back({rect.fLeft, rect.fTop, rect.fRight, rect.fBottom});
        return result;
    }
}

TEST(RectRegion, AddKeepsTheOldAndGainsOnlyUncoveredCells)
{
    cRectRegion region;
    region.addRect({0, 0, 10, 10});
    region.addRect({5, 5, 15, 15});
    // The second rectangle is split at the first one's edges, x = 10 and y = 10. Its cell 5,5 to
    // 10,10 is already covered, so three new cells follow the untouched old one.
    EXPECT_EQ((std::vector<std::array<float, 4>>{{0, 0, 10, 10}, {5, 10, 10, 15}, {10, 5, 15, 10}, {10, 10, 15, 15}}),
              asArrays(region));
    region.addRect({1, 1, 9, 9});
    EXPECT_EQ(4u, region.rects().size()) << "a covered rectangle adds nothing";
    region.addRect({3, 3, 3, 8});
    EXPECT_EQ(4u, region.rects().size()) << "an empty rectangle adds nothing";
}

TEST(RectRegion, SubtractLeavesTheCellsAround)
{
    cRectRegion region;
    region.addRect({0, 0, 10, 10});
    region.subtractRect({10, 0, 20, 10});
    EXPECT_EQ((std::vector<std::array<float, 4>>{{0, 0, 10, 10}}), asArrays(region)) << "an edge-only subtract";
    region.subtractRect({2, 2, 4, 4});
    // Cuts at 2 and 4 on both axes make nine cells; the middle one is removed and eight stay,
    // column by column.
    EXPECT_EQ((std::vector<std::array<float, 4>>{{0, 0, 2, 2}, {0, 2, 2, 4}, {0, 4, 2, 10}, {2, 0, 4, 2},
                                                 {2, 4, 4, 10}, {4, 0, 10, 2}, {4, 2, 10, 4}, {4, 4, 10, 10}}),
              asArrays(region));
}

TEST(RectRegion, MeshHasOneQuadPerRectangleAndGrowsPastSixteenBitIndices)
{
    cRectRegion region;
    region.addRect({0, 0, 10, 20});
    region.addRect({10, 0, 20, 20});
    cMeshArrays mesh;
    mesh.fDirty = false;
    region.appendToMesh(mesh, 20, 40);
    EXPECT_TRUE(mesh.fDirty);
    EXPECT_EQ(8u, mesh.vertexCount());
    // Each quad has four vertices and two triangles; the second quad repeats the pattern with 4
    // added.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 3, 0, 3, 2, 4, 5, 7, 4, 7, 6}), mesh.fIndices);
    // Texture coordinates are positions divided by the given 20 x 40 size, so corner 10,20 becomes
    // 0.5,0.5.
    EXPECT_EQ((std::vector<float>{0, 0, 0.5f, 0, 0, 0.5f, 0.5f, 0.5f}),
              std::vector<float>(mesh.fTexCoords.begin(), mesh.fTexCoords.begin() + 8));

    // 20000 quads address more vertices than 16-bit indices reach; 32-bit indices keep them apart.
    cMeshArrays big;
    for (int i = 0; i < 20000; ++i)
    {
        cRectRegion one;
        one.addRect({static_cast<float>(i), 0, static_cast<float>(i + 1), 1});
        one.appendToMesh(big, 20000, 1);
    }
    EXPECT_EQ(80000u, big.vertexCount());
    // 20000 quads of 4 vertices end at index 79999, above the 16-bit limit of 65535.
    EXPECT_EQ(79999u, *std::max_element(big.fIndices.begin(), big.fIndices.end()));
}
