// The kd-tree: its node layout, its search against a brute-force search over a real catalogue, split
// values, deep trees of equal points on a small stack, and the partition's errors.

#include "SampleDbTestSupport.h"
#include "TestSupport.h"

#include "tavrin/sampledb/kdTree.h"

#include <boost/thread/thread.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace SampleDbTest;

namespace
{
    // The seed makes the points repeatable. Index and group differ from point to point, so no two
    // share a group unless a test changes it. A grain rounds down to its multiples: with 0.25, 0.6
    // becomes 0.5, which leaves about four values per axis.
    std::vector<kdTree::Point> randomPoints(size_t iCount, uint32_t iSeed, float iGrain = 0.0f)
    {
        std::mt19937 random(iSeed);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::vector<kdTree::Point> points(iCount);
        for (size_t i = 0; i < iCount; ++i)
        {
            points[i].index = static_cast<int32_t>(i);
            points[i].group = static_cast<int32_t>(i + 1);
            for (float& c : points[i].coords)
            {
                c = unit(random);
                if (iGrain > 0.0f)
                    c = std::floor(c / iGrain) * iGrain;  // many equal values
            }
        }
        return points;
    }

    // Takes the points by value, so the caller's list keeps its order whatever the build does to
    // the copy. Tests rely on this when they look up points by position afterwards. The range
    // given to build is inclusive, hence the size less one.
    std::vector<kdTree::Node> buildTree(std::vector<kdTree::Point> iPoints)
    {
        std::vector<kdTree::Node> nodes(iPoints.size());
        int32_t counter = 0;
        kdTree::build(nodes, 0, iPoints, 0, static_cast<int32_t>(iPoints.size()) - 1, counter);
        // The counter numbers the nodes as they are made, so it must end at the number of points.
        EXPECT_EQ(counter, static_cast<int32_t>(iPoints.size()));
        return nodes;
    }

    // Checks the subtree at iNode (pre-order numbering, split rule) and returns its size; every
    // coordinate of the subtree goes into ioSeen.
    int32_t checkSubtree(const std::vector<kdTree::Node>& iNodes, int32_t iNode, int iDim,
                         std::vector<const kdTree::Point*>& oPoints)
    {
        // -1 marks a missing child; it adds no points and has size 0.
        if (iNode == -1)
            return 0;
        const kdTree::Node& node = iNodes[static_cast<size_t>(iNode)];
        oPoints.push_back(&node.point);
        // Each side gets its own list, so the split rule is checked against whole subtrees and not
        // just the direct children. A point misplaced several levels down is caught at the
        // ancestor whose rule it breaks.
        std::vector<const kdTree::Point*> left, right;
        // The split axis cycles through the four coordinates by depth: 0, 1, 2, 3, then 0 again.
        const int next = (iDim + 1) % 4;
        const int32_t leftSize = checkSubtree(iNodes, node.left, next, left);
        const int32_t rightSize = checkSubtree(iNodes, node.right, next, right);
        if (node.left != -1)
        {
            EXPECT_EQ(node.left, iNode + 1);
        }
        if (node.right != -1)
        {
            // The right child comes after the entire left subtree. If node 10 has 4 nodes on its
            // left, the left child is 11 and the right child 15.
            EXPECT_EQ(node.right, iNode + 1 + leftSize);
        }
        // Values equal to the split belong on the left, so the left test admits equality and the
        // right one does not. The searches depend on this when they choose a side.
        for (const kdTree::Point* p : left)
            EXPECT_LE(p->coords[iDim], node.point.coords[iDim]);
        for (const kdTree::Point* p : right)
            EXPECT_GT(p->coords[iDim], node.point.coords[iDim]);
        oPoints.insert(oPoints.end(), left.begin(), left.end());
        oPoints.insert(oPoints.end(), right.begin(), right.end());
        return 1 + leftSize + rightSize;
    }

    // The k nearest accepted rows with distances below the limit, by brute force.
    std::vector<std::pair<float, std::string>> bruteForce(const std::vector<cRow>& iRows, const kdTree::Point& iQuery,
                                                          size_t iCount, float iMaxDistSqr,
                                                          const std::function<bool(size_t)>& iAccept)
    {
        // Distance first, row number second: sorting the pairs ranks by distance and puts the
        // lower row first among equals.
        std::vector<std::pair<float, size_t>> all;
        for (size_t i = 0; i < iRows.size(); ++i)
        {
            kdTree::Point p;
            p.coords[0] = iRows[i].x;
            p.coords[1] = iRows[i].y;
            p.coords[2] = iRows[i].z;
            p.coords[3] = iRows[i].w;
            const float d = kdTree::distSqr(iQuery, p);
            // The limit is exclusive: a row exactly at the maximum distance is left out.
            if (d < iMaxDistSqr && iAccept(i))
                all.emplace_back(d, i);
        }
        // Fewer rows may pass than were asked for; the smaller count keeps the sort's middle
        // iterator inside the vector.
        const size_t count = std::min(all.size(), iCount);
        std::partial_sort(all.begin(), all.begin() + long(count), all.end());
        std::vector<std::pair<float, std::string>> nearest;
        for (size_t i = 0; i < count; ++i)
            nearest.emplace_back(all[i].first, iRows[all[i].second].key);
        return nearest;
    }
}

TEST(KdTree, LayoutIsPreOrderWithEqualValuesOnTheLeft)
{
    // Grain 0 spreads the values freely, while 0.25 forces many equal ones and so exercises the
    // rule for ties at a split.
    for (float grain : {0.0f, 0.25f})
    {
        const std::vector<kdTree::Point> points = randomPoints(777, 7, grain);
        const std::vector<kdTree::Node> nodes = buildTree(points);
        std::vector<const kdTree::Point*> seen;
        EXPECT_EQ(checkSubtree(nodes, 0, 0, seen), 777);
        std::vector<int32_t> indices;
        for (const kdTree::Point* p : seen)
            indices.push_back(p->index);
        // Once sorted, the indices must read 0 to 776. Together with the size check this shows
        // that each point is in the tree exactly once, with none lost or doubled.
        std::sort(indices.begin(), indices.end());
        for (int32_t i = 0; i < 777; ++i)
            ASSERT_EQ(indices[static_cast<size_t>(i)], i) << "grain " << grain;
    }
}

TEST(KdTree, BruteForceEquivalence)
{
    QVR::Test::cCapturedLog quiet;
    const std::string path = QVR::Test::makeTempDir() + "/catalogue.db";
    const std::vector<cRow> rows = randomRows(10000, 42);
    writeCatalogue(path, rows);
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    cSampleDatabase database;
    useStandardColumns(database);
    database.load(db, kSelectAll);
    ASSERT_EQ(database.getSampleCount(), 10000u);

    std::mt19937 random(3);
    // Queries also fall outside the unit range, so some searches start beyond the outermost split
    // planes of data lying within it.
    std::uniform_real_distribution<float> around(-0.2f, 1.2f);
    const auto all = [](int32_t) { return true; };
    for (int q = 0; q < 400; ++q)
    {
        kdTree::Point query;
        for (float& c : query.coords)
            c = around(random);
        // Mostly k = 10 without a limit; some with a distance limit, some with k = 100 and a filter.
        const int32_t k = q % 10 == 9 ? 100 : 10;
        // The patterns overlap: of 400 queries, 40 use k = 100 with the filter and 100 use the
        // short limit, and the 20 with q % 20 == 19 use both.
        const float maxDistance = q % 4 == 3 ? 0.15f : 100.0f;
        const bool filtered = q % 10 == 9;
        // The same rule is written twice, once for row numbers and once for sample indices. The
        // comparison holds only if the database numbers its samples in row order.
        const auto accept = [filtered](size_t i) { return !filtered || i % 3 == 0; };
        const kdTree::tFilter filter = filtered ? kdTree::tFilter([](int32_t i) { return i % 3 == 0; })
                                                : kdTree::tFilter(all);

        const auto list = database.getSimilarityList(query.coords[0], query.coords[1], query.coords[2],
                                                     query.coords[3], k, maxDistance, filter);
        // The database takes a plain distance and the brute force a squared one: 0.15 becomes
        // 0.0225.
        const auto expected = bruteForce(rows, query, size_t(k), maxDistance * maxDistance, accept);
        ASSERT_EQ(list.size(), expected.size()) << "query " << q;
        for (size_t i = 0; i < list.size(); ++i)
        {
            ASSERT_EQ(list[i].key, expected[i].second) << "query " << q << " rank " << i;
            // Compared exactly, without a tolerance, so both sides must compute the distance with
            // the same arithmetic.
            ASSERT_EQ(list[i].distSqr, expected[i].first) << "query " << q << " rank " << i;
        }
    }
}

TEST(KdTree, APointOnASplitValueIsFoundFromEitherSide)
{
    // The root splits x at 0.5 (the point first at 2); the other point with x = 0.5, the one sought,
    // lies in the left subtree.
    std::vector<kdTree::Point> points(5);
    // Sorted, the x values are 0.1, 0.5, 0.5, 0.7, 0.9, so the median that splits the root is one
    // of the two points at 0.5. Their y values, 0.5 and 0, tell them apart.
    const float xs[5] = {0.5f, 0.1f, 0.5f, 0.9f, 0.7f};
    for (int i = 0; i < 5; ++i)
    {
        points[size_t(i)].index = i;
        points[size_t(i)].group = i + 1;
        points[size_t(i)].coords[0] = xs[i];
        points[size_t(i)].coords[1] = i == 0 ? 0.5f : 0.0f;
    }
    const std::vector<kdTree::Node> nodes = buildTree(points);
    // These two checks guard the set-up: if the build chose another root, the loop below would no
    // longer test a point that equals its parent's split value.
    ASSERT_EQ(nodes[0].point.index, 2);
    ASSERT_NE(nodes[0].left, -1);
    const auto all = [](int32_t) { return true; };
    // The first two queries go left at once. For 0.55 the right side comes first, and the best
    // distance squared is then the root's 0.0025 + 0.25 = 0.2525. The split plane is only 0.0025
    // away, so the left side must still be searched, where point 0 lies at 0.0025.
    for (float qx : {0.45f, 0.5f, 0.55f, 0.6f})
    {
        kdTree::Point query;
        query.coords[0] = qx;
        query.coords[1] = 0.5f;
        std::vector<kdTree::Point> results;
        kdTree::findNearest(nodes, 0, query, 1, 10.0f, 0, results, all);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].index, 0) << "query x " << qx;
    }
}

TEST(KdTree, EqualPointsMakeADeepTreeThatASmallStackSurvives)
{
    // Unanalysed samples all read as (0, 0, 0, 0): every level of the tree has one node.
    std::vector<kdTree::Point> points(20000);
    for (size_t i = 0; i < points.size(); ++i)
    {
        points[i].index = static_cast<int32_t>(i);
        points[i].group = static_cast<int32_t>(i + 1);
    }
    std::vector<kdTree::Point> near;
    std::vector<kdTree::Point> far;
    std::vector<kdTree::Point> farIndexed;
    bool ok = false;
    boost::thread::attributes attributes;
    // std::thread offers no way to set a stack size, hence boost. 256 KiB over 20000 levels is
    // about 13 bytes a level, less than a call frame needs, so one recursive call per level would
    // overflow.
    attributes.set_stack_size(256 * 1024);
    boost::thread worker(attributes, [&] {
        std::vector<kdTree::Node> nodes(points.size());
        int32_t counter = 0;
        // Copied so that the build works on its own list and leaves the shared one alone.
        std::vector<kdTree::Point> copy = points;
        kdTree::build(nodes, 0, copy, 0, static_cast<int32_t>(copy.size()) - 1, counter);
        const auto all = [](int32_t) { return true; };
        kdTree::Point query;
        kdTree::findNearest(nodes, 0, query, 5, 1.0f, 0, near, all);
        // Each point is now at distance squared 4 * 0.0625 = 0.25, inside the limit of 1. The
        // split planes are at 0.0625, nearer than any result, so distance does not rule out the
        // far sides as it does for a query at the points themselves.
        query.coords[0] = query.coords[1] = query.coords[2] = query.coords[3] = -0.25f;
        kdTree::findNearest(nodes, 0, query, 3, 1.0f, 0, far, all);
        // The index of such a tree and a search through it walk the same chain.
        const kdTree::cSearchIndex index(nodes);
        kdTree::findNearest(nodes, index, query, 3, 1.0f, farIndexed, all);
        // The last node must be the end of the chain. The outcome is kept in a flag and checked
        // after the join.
        ok = counter == 20000 && nodes[19999].left == -1;
    });
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(near.size(), 5u);
    ASSERT_EQ(far.size(), 3u);
    EXPECT_EQ(kdTree::distSqr(far[0], kdTree::Point()), 0.0f);
    // As the distances are equal, only the order of visiting decides which points are kept.
    // Matching indices therefore show that both searches walk the chain alike.
    ASSERT_EQ(farIndexed.size(), 3u);
    for (size_t i = 0; i < far.size(); ++i)
        EXPECT_EQ(farIndexed[i].index, far[i].index);
}

TEST(KdTree, PartitionRefusesBadRangesAndValuesThatDoNotCompare)
{
    QVR::Test::cCapturedLog quiet;
    std::vector<kdTree::Point> points = randomPoints(3, 1);
    try
    {
        // The arguments after the points are the axis, then the left and right ends, here
        // reversed.
        kdTree::partition(points, 0, 2, 1);
        FAIL() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "left is to the right of right!");
    }
    // NaN compares false with everything, so with one at the left end no ordering of the three
    // points can put a true median there.
    points[0].coords[1] = std::numeric_limits<float>::quiet_NaN();
    try
    {
        kdTree::partition(points, 1, 0, 2);
        FAIL() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "points[left][dim] is not the median of the three points");
    }
    // A value that does not compare away from the three ends the pass all the same.
    std::vector<kdTree::Point> more = randomPoints(9, 2);
    // The ends and the middle of 0..8 hold 0.2, 0.8 and 0.5, which have a proper median, so the
    // check above passes and the pass itself meets the NaN at 3. NaN has no place in an order, so
    // only the range of the returned position is checked.
    more[3].coords[0] = std::numeric_limits<float>::quiet_NaN();
    more[4].coords[0] = 0.5f;
    more[0].coords[0] = 0.2f;
    more[8].coords[0] = 0.8f;
    const int32_t at = kdTree::partition(more, 0, 0, 8);
    EXPECT_GE(at, 0);
    EXPECT_LE(at, 8);
}

namespace
{
    // The search as the tree's definition states it, recursion and all: a point is taken when it
    // lies below the bound and passes the filter, the near side is searched first, the far side
    // only while its split plane lies below the bound. The optimised search must take the same
    // points in the same order and ask the filter about the same samples in the same order.
    template <class tFilterFn>
    void definedNearest(const std::vector<kdTree::Node>& iNodes, int iDimension, const kdTree::Point& iQuery,
                        size_t iMaxCount, float iMaxDistSqr, int32_t iNodeIndex, std::vector<kdTree::Point>& ioResults,
                        const tFilterFn& iFilter)
    {
        // The near side is handled by recursion and the far side by another turn of the loop, so
        // the stack grows only with steps to the near side.
        while (iNodeIndex != -1)
        {
            const kdTree::Node& node = iNodes[static_cast<size_t>(iNodeIndex)];
            const kdTree::Point& p = node.point;
            const float d = kdTree::distSqr(p, iQuery);
            bool added = false;
            if (ioResults.size() < iMaxCount)
            {
                // The distance is tested before the filter, here and below. Only points that would
                // otherwise be taken reach the filter, and the recorded questions depend on that
                // order.
                if (d < iMaxDistSqr && kdTree::passesFilter(iFilter, p, ioResults))
                {
                    ioResults.push_back(p);
                    added = true;
                }
            }
            else if (d < kdTree::distSqr(iQuery, ioResults.back()) && kdTree::passesFilter(iFilter, p, ioResults))
            {
                ioResults.back() = p;
                added = true;
            }
            // Moves the new point up past strictly farther ones, behind its equals. Distances 1,
            // 4, 9 with a new 4 give 1, 4, 4 (new), 9. If the list was out of order at the start,
            // the move stops at the first entry that is not farther.
            if (added)
                for (size_t at = ioResults.size() - 1;
                     at > 0 && kdTree::distSqr(iQuery, ioResults[at - 1]) > d; --at)
                    std::swap(ioResults[at], ioResults[at - 1]);
            // Zero or more sends the search left first, matching the build, which puts values
            // equal to the split on the left.
            const float diff = p.coords[iDimension] - iQuery.coords[iDimension];
            const int next = (iDimension + 1) % 4;
            definedNearest(iNodes, next, iQuery, iMaxCount, iMaxDistSqr, diff >= 0.0f ? node.left : node.right,
                           ioResults, iFilter);
            // While there is room in the list only the limit can rule out the far side; once it is
            // full, the last result can too. With that result at 0.04 and a plane 0.3 away, 0.09
            // is not below 0.04 and the search of this branch ends.
            const float bound = ioResults.empty() ? iMaxDistSqr : kdTree::distSqr(iQuery, ioResults.back());
            if (!(diff * diff < iMaxDistSqr && (ioResults.size() < iMaxCount || diff * diff < bound)))
                return;
            iNodeIndex = diff >= 0.0f ? node.right : node.left;
            iDimension = next;
        }
    }

    void checkSearchesAgainstTheDefinition()
    {
        // Coarse grains make many equal distances and split values; few groups make samples that
        // share their hash; queries on the grain's grid meet points exactly.
        struct cCase
        {
            size_t fPoints;
            float fGrain;
            int32_t fGroups;  // 0: every point its own group
            bool fFiltered;
        };
        const cCase cases[] = {
            {3000, 0.0f, 0, false}, {3000, 0.0f, 0, true},   {3000, 0.125f, 0, false}, {3000, 0.25f, 0, true},
            {3000, 0.0f, 40, false}, {3000, 0.125f, 7, true}, {3000, 0.5f, 300, false}, {40, 0.25f, 5, false},
            {1, 0.0f, 0, false},      {5000, 1.0f, 0, false},
        };
        // Five counts against four limits: the pair repeats every 20 queries, so 60 queries run
        // each pair three times. The limits are squared distances, and 0.0 admits no new point
        // while the list has room, since the comparison is strict.
        const int32_t counts[] = {1, 3, 10, 100, 1000};
        const float limits[] = {1.0e30f, 0.2f, 0.01f, 0.0f};
        std::mt19937 random(11);
        std::uniform_real_distribution<float> around(-0.2f, 1.2f);
        for (size_t c = 0; c < std::size(cases); ++c)
        {
            const cCase& testCase = cases[c];
            std::vector<kdTree::Point> points = randomPoints(testCase.fPoints, uint32_t(100 + c), testCase.fGrain);
            // Spreads the indices over groups 1 to fGroups. With 40 groups, index 1 gives 1 + 7919
            // % 40 = 40 and index 2 gives 39.
            if (testCase.fGroups > 0)
                for (kdTree::Point& p : points)
                    p.group = 1 + (p.index * 7919) % testCase.fGroups;
            const std::vector<kdTree::Node> nodes = buildTree(points);
            const kdTree::cSearchIndex index(nodes);
            for (int q = 0; q < 60; ++q)
            {
                kdTree::Point query;
                for (float& coord : query.coords)
                {
                    coord = around(random);
                    // Even-numbered queries are moved down onto the grid, also below zero: with
                    // grain 0.25, -0.1 becomes -0.25.
                    if (testCase.fGrain > 0.0f && q % 2 == 0)
                        coord = std::floor(coord / testCase.fGrain) * testCase.fGrain;
                }
                const int32_t count = counts[size_t(q) % std::size(counts)];
                const float limit = limits[size_t(q / 5) % std::size(limits)];
                std::vector<int32_t> askedOptimised, askedIndexed, askedDefined;
                const bool filtered = testCase.fFiltered;
                // Makes a filter that writes down each index before deciding on it, so refused
                // samples count as asked too. The vector is held by reference and must outlive the
                // search.
                const auto filterInto = [filtered](std::vector<int32_t>& ioAsked) {
                    return [filtered, &ioAsked](int32_t iIndex) {
                        ioAsked.push_back(iIndex);
                        return !filtered || iIndex % 3 != 1;
                    };
                };
                std::vector<kdTree::Point> optimised, indexed, defined;
                // Some searches start from results found earlier; some of those from a farther one
                // before a nearer one, which the list keeps as given.
                const bool given = q % 7 == 6 || q % 20 == 3 || q % 20 == 4;
                const bool outOfOrder = q % 20 == 3 || q % 20 == 4;
                // The earlier results are made from points 1 and 2, so the tree with a single
                // point goes without them.
                if (given && points.size() > 2)
                {
                    kdTree::Point earlier = points[1];
                    for (int d = 0; d < 4; ++d)
                        earlier.coords[d] = query.coords[d];
                    // Shifted along one axis, the point is 0.25 or about 0.000001 from the query,
                    // squared. It keeps its index and group, which is what the filter check can
                    // compare later finds with.
                    earlier.coords[3] += outOfOrder ? 0.5f : 0.001f;
                    optimised.push_back(earlier);
                    indexed.push_back(earlier);
                    defined.push_back(earlier);
                    if (outOfOrder)
                    {
                        // The second one lies on the query itself, so the list starts as 0.25, 0:
                        // not sorted. The three searches must begin with identical lists for the
                        // comparison to mean anything.
                        earlier = points[2];
                        for (int d = 0; d < 4; ++d)
                            earlier.coords[d] = query.coords[d];
                        optimised.push_back(earlier);
                        indexed.push_back(earlier);
                        defined.push_back(earlier);
                    }
                }
                kdTree::findNearest(nodes, 0, query, count, limit, 0, optimised, filterInto(askedOptimised));
                kdTree::findNearest(nodes, index, query, count, limit, indexed, filterInto(askedIndexed));
                definedNearest(nodes, 0, query, size_t(count), limit, 0, defined, filterInto(askedDefined));
                // The sizes are asserted first because the loop uses one index for all three
                // lists.
                ASSERT_EQ(optimised.size(), defined.size()) << "case " << c << " query " << q;
                ASSERT_EQ(indexed.size(), defined.size()) << "case " << c << " query " << q;
                for (size_t i = 0; i < defined.size(); ++i)
                {
                    ASSERT_EQ(optimised[i].index, defined[i].index) << "case " << c << " query " << q << " rank " << i;
                    ASSERT_EQ(indexed[i].index, defined[i].index) << "case " << c << " query " << q << " rank " << i;
                    ASSERT_EQ(kdTree::distSqr(indexed[i], query), kdTree::distSqr(defined[i], query));
                }
                // Equal results are not enough: an extra or missing question to the filter would
                // show here even when the same points are found.
                ASSERT_EQ(askedOptimised, askedDefined) << "case " << c << " query " << q;
                ASSERT_EQ(askedIndexed, askedDefined) << "case " << c << " query " << q;
            }
        }
    }
}

TEST(KdTree, SearchTakesWhatTheDefinitionTakesInItsOrder)
{
    checkSearchesAgainstTheDefinition();
}

// The same with the narrow kernels that processors without the wider registers run.
TEST(KdTree, TheNarrowKernelsTakeWhatTheDefinitionTakes)
{
    // The destructor switches the wide kernels back on however the test ends, so later tests in
    // the same process are not left on the narrow ones.
    struct cNarrow
    {
        cNarrow() { kdTree::Detail::useWideKernels(false); }
        ~cNarrow() { kdTree::Detail::useWideKernels(true); }
    } narrow;
    checkSearchesAgainstTheDefinition();
}

TEST(KdTree, TheSearchIndexServesOnlyTheWellFormedTreeItWasBuiltFrom)
{
    const std::vector<kdTree::Node> nodes = buildTree(randomPoints(500, 3));
    // Equal in content but a different vector: the index must be tied to the nodes it was built
    // from, not merely to matching values.
    const std::vector<kdTree::Node> copy = nodes;
    const kdTree::cSearchIndex index(nodes);
    const auto all = [](int32_t) { return true; };
    std::vector<kdTree::Point> results;
    try
    {
        kdTree::findNearest(copy, index, kdTree::Point(), 3, 1.0f, results, all);
        FAIL() << "no error";
    }
    catch (const std::invalid_argument& error)
    {
        EXPECT_STREQ(error.what(), "kdTree::findNearest: the index was built from other nodes");
    }
    // The refusal must come before anything is added to the results.
    EXPECT_TRUE(results.empty());

    // A link that breaks the numbering, deep in a block or high in the tree.
    for (const size_t broken : {size_t(0), size_t(250), size_t(498)})
    {
        std::vector<kdTree::Node> bad = nodes;
        // Flips the right link: a missing child becomes the next node, an existing one is cut off
        // and leaves its subtree's numbers unaccounted for.
        bad[broken].right = bad[broken].right == -1 ? static_cast<int32_t>(broken) + 1 : -1;
        // Without a left child, a right child at the next number would be a proper pre-order link.
        // The node is made to point to itself instead, which no valid numbering allows.
        if (bad[broken].left == -1 && bad[broken].right == static_cast<int32_t>(broken) + 1)
            bad[broken].right = static_cast<int32_t>(broken);
        try
        {
            const kdTree::cSearchIndex badIndex(bad);
            FAIL() << "no error for node " << broken;
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), "kdTree::findNearest: the nodes are not numbered in pre-order");
        }
    }

    // An empty tree has an empty index that finds nothing.
    const std::vector<kdTree::Node> none;
    // The index is built from this same empty vector, so the check for other nodes does not refuse
    // it.
    kdTree::findNearest(none, kdTree::cSearchIndex(none), kdTree::Point(), 3, 1.0f, results, all);
    EXPECT_TRUE(results.empty());
}
