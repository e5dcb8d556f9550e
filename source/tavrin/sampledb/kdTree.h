#pragma once
// The four-dimensional search tree of the sample map: one contiguous node array, one point per
// node, numbered in pre-order (node 0 is the root). Left subtrees hold coordinates <= the split
// value, right subtrees coordinates > it.
//
// Neither building nor searching recurses on the machine stack: a catalogue in which many samples
// share all four coordinates (unanalysed rows read as 0) makes the tree a chain as deep as the
// catalogue, which a recursive walk would not survive.

#include "platform/common/Exceptions.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

namespace kdTree
{
    constexpr int kDimensions = 4;

    struct Point
    {
        int32_t index = 0;  // the sample index
        int32_t group = 0;  // the hash group: at most one point of a group is listed
        float coords[kDimensions] = {0.0f, 0.0f, 0.0f, 0.0f};
    };

    struct Node
    {
        Point point;
        int32_t left = -1;
        int32_t right = -1;
    };

    typedef std::function<bool(int32_t)> tFilter;

    // Sum of the squared coordinate differences, added in the order x, y, z, w.
    inline float distSqr(const Point& iA, const Point& iB)
    {
        float sum = 0.0f;
        for (int d = 0; d < kDimensions; ++d)
        {
            const float diff = iA.coords[d] - iB.coords[d];
            sum += diff * diff;
        }
        return sum;
    }

    // Median of three, then one pass; the pivot's final position. Equal values end on its left.
    int32_t partition(std::vector<Point>& ioPoints, int iDimension, int32_t iLeft, int32_t iRight);

    // Fills the nodes of points[left .. right] (ioNodes must hold a node for each), numbering them
    // from ioCounter on; the node number of the subtree's root, -1 for an empty range.
    int32_t build(std::vector<Node>& ioNodes, int iDimension, std::vector<Point>& ioPoints, int32_t iLeft,
                  int32_t iRight, int32_t& ioCounter);

    // True when the filter accepts the point's sample and no result has its group yet.
    template <class tFilterFn>
    inline bool passesFilter(const tFilterFn& iFilter, const Point& iPoint, const std::vector<Point>& iResults)
    {
        if (!iFilter(iPoint.index))
            return false;
        for (const Point& result : iResults)
            if (result.group == iPoint.group)
                return false;
        return true;
    }

    namespace Detail
    {
        // A far child still to be considered once the near side below it has been searched.
        struct cPendingFar
        {
            int32_t fNode;
            int fDimension;
            // The squared distance from the query to the far side's region, and the query's offsets
            // to that region per dimension.
            float fRegionDistSqr;
            float fOffsets[kDimensions];
        };

        // A stack that lives in the caller's frame while the tree is shallow.
        class cPendingStack
        {
        public:
            bool empty() const { return fSize == 0; }
            void push(const cPendingFar& iItem)
            {
                if (fSize < kInline)
                    fInline[fSize] = iItem;
                else
                    fSpill.push_back(iItem);
                ++fSize;
            }
            cPendingFar pop()
            {
                --fSize;
                if (fSize < kInline)
                    return fInline[fSize];
                const cPendingFar item = fSpill.back();
                fSpill.pop_back();
                return item;
            }

        private:
            static constexpr size_t kInline = 96;
            cPendingFar fInline[kInline];
            std::vector<cPendingFar> fSpill;
            size_t fSize = 0;
        };
    }

    // The nearest points to the query, appended to and reordered in ioResults, which stays sorted
    // by ascending squared distance and never holds more than iMaxCount points. Only points with
    // a squared distance below iMaxDistSqr that pass the filter are taken.
    template <class tFilterFn>
    void findNearest(const std::vector<Node>& iNodes, int iDimension, const Point& iQuery, int32_t iMaxCount,
                     float iMaxDistSqr, int32_t iNodeIndex, std::vector<Point>& ioResults, const tFilterFn& iFilter)
    {
        const size_t maxCount = iMaxCount > 0 ? static_cast<size_t>(iMaxCount) : 0;
        if (ioResults.size() > maxCount)
            THROW(std::runtime_error("Too many items in results array"));
        if (maxCount == 0)
            return;  // nothing can be taken
        ioResults.reserve(std::min(maxCount, ioResults.size() + iNodes.size()));
        // The squared distances of the results, kept beside them.
        std::vector<float> distances;
        distances.reserve(ioResults.capacity());
        for (const Point& result : ioResults)
            distances.push_back(distSqr(iQuery, result));
        size_t count = ioResults.size();
        // What a point must lie below to be taken: the maximum while there is room, else the
        // farthest result (always below the maximum). A region no nearer than it holds nothing the
        // search would take, so it is not visited; that test is never weaker than the split-plane one.
        float worst = count < maxCount ? iMaxDistSqr : distances[count - 1];

        Detail::cPendingStack pending;
        int32_t nodeIndex = iNodeIndex;
        int dimension = iDimension;
        float offsets[kDimensions] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (;;)
        {
            while (nodeIndex != -1)
            {
                if (nodeIndex < 0 || static_cast<size_t>(nodeIndex) >= iNodes.size())
                    THROW(std::out_of_range("kdTree::findNearest: node number outside the tree"));
                const Node& node = iNodes[static_cast<size_t>(nodeIndex)];
                const Point& p = node.point;
                const float d = distSqr(p, iQuery);
                if (d < worst && passesFilter(iFilter, p, ioResults))
                {
                    if (count < maxCount)
                    {
                        ioResults.push_back(p);
                        distances.push_back(d);
                        ++count;
                    }
                    else
                    {
                        if (!(d < iMaxDistSqr))
                            THROW(std::runtime_error("pDistSqr < maxDistSqr invariant violated"));
                        ioResults[count - 1] = p;
                        distances[count - 1] = d;
                    }
                    // Past every farther result; behind results at an equal distance.
                    size_t at = count - 1;
                    while (at > 0 && distances[at - 1] > d)
                    {
                        ioResults[at] = ioResults[at - 1];
                        distances[at] = distances[at - 1];
                        --at;
                    }
                    ioResults[at] = p;
                    distances[at] = d;
                    worst = count < maxCount ? iMaxDistSqr : distances[count - 1];
                }

                const float diff = p.coords[dimension] - iQuery.coords[dimension];
                const int next = (dimension + 1) % kDimensions;
                const int32_t far = diff >= 0.0f ? node.right : node.left;
                if (far != -1)
                {
                    // The far region's distance, summed in the order of distSqr so that it never
                    // exceeds the computed distance of a point inside it.
                    float region = 0.0f;
                    for (int k = 0; k < kDimensions; ++k)
                    {
                        const float offset = k == dimension ? diff : offsets[k];
                        region += offset * offset;
                    }
                    // The bound only shrinks: a region beyond it now stays beyond it.
                    if (region < worst)
                    {
                        Detail::cPendingFar item;
                        item.fNode = far;
                        item.fDimension = next;
                        item.fRegionDistSqr = region;
                        for (int k = 0; k < kDimensions; ++k)
                            item.fOffsets[k] = offsets[k];
                        item.fOffsets[dimension] = diff;
                        pending.push(item);
                    }
                }
                nodeIndex = diff >= 0.0f ? node.left : node.right;
                dimension = next;
            }
            // The near side below the innermost pending node is done: its far side, if it can still
            // hold something nearer.
            for (;;)
            {
                if (pending.empty())
                    return;
                const Detail::cPendingFar far = pending.pop();
                if (far.fRegionDistSqr < worst)
                {
                    nodeIndex = far.fNode;
                    dimension = far.fDimension;
                    for (int k = 0; k < kDimensions; ++k)
                        offsets[k] = far.fOffsets[k];
                    break;
                }
            }
        }
    }
}
