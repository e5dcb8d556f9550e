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
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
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
        // Subtrees of at most this many nodes are searched as one block: the distances of all their
        // points first, in one pass over consecutive nodes (pre-order keeps a subtree together), and
        // the nodes walked in search order only when more than one of them can be taken. Scanning
        // a point costs a small part of visiting a node one by one, so blocks are as large as
        // one bit per node in a 64-bit mask allows.
        constexpr int32_t kBlockNodes = 63;
        typedef uint64_t tBlockMask;

        // Longer result lists find the place of a new result and move the farther ones several at
        // a time.
        constexpr size_t kShortList = 16;

        // Groups are counted in buckets by a hash, so that a group in an empty bucket needs no look
        // through the results.
        constexpr int kGroupBucketBits = 10;
        constexpr size_t kGroupBuckets = size_t(1) << kGroupBucketBits;

        // A far child still to be considered once the near side below it has been searched: its
        // subtree spans the nodes fNode .. fEnd - 1.
        struct cPendingFar
        {
            int32_t fNode;
            int32_t fEnd;
            int32_t fDimension;
            // The squared distance from the query to the far side's region, and the query's offsets
            // to that region per dimension.
            float fRegionDistSqr;
            float fOffsets[kDimensions];
        };

        // Buffers that the searches of one thread reuse, so that a query allocates nothing once they
        // have grown.
        struct cSearchScratch
        {
            std::vector<float> fDistances;
            std::vector<uint64_t> fRefs;
            // How many results fall in each bucket of groups; all zero between searches.
            std::vector<uint32_t> fGroupCounts;
            std::vector<Point> fGiven;
            // Storage for the far children kept for later; a search uses its front part.
            std::vector<cPendingFar> fPending;
            bool fBusy = false;
        };

        // This thread's buffers for one search; a search that a filter starts inside another one
        // gets buffers of its own.
        class cScratchLease
        {
        public:
            cScratchLease();
            ~cScratchLease();
            cScratchLease(const cScratchLease&) = delete;
            cScratchLease& operator=(const cScratchLease&) = delete;
            cSearchScratch& get() { return *fScratch; }

        private:
            cSearchScratch* fScratch;
            std::unique_ptr<cSearchScratch> fOwn;
        };

        // One past the last node of the subtree at iNode.
        int32_t subtreeEnd(const std::vector<Node>& iNodes, int32_t iNode);

        [[noreturn]] void throwNotPreOrder();

        // A result: its group in the high half, in the low half the number of its node, or the
        // node count plus its place in the given list.
        inline uint64_t resultRef(int32_t iGroup, uint32_t iSlot)
        {
            return (uint64_t(static_cast<uint32_t>(iGroup)) << 32) | iSlot;
        }
        inline int32_t refGroup(uint64_t iRef) { return static_cast<int32_t>(static_cast<uint32_t>(iRef >> 32)); }
        inline uint32_t refSlot(uint64_t iRef) { return static_cast<uint32_t>(iRef); }

        // Whether one of the first iCount results is of group iGroup.
        bool containsGroup(const uint64_t* iRefs, size_t iCount, int32_t iGroup);

        // Moves up by one place each of the first iCount distances, ascending and none of them NaN,
        // that is above iValue, together with its result, and answers the place that frees. The
        // farther ones are the last ones, so the look starts at the end and stops at the first one
        // not above. Both arrays have room for iCount + 1 entries.
        size_t shiftAboveSorted(float* ioDistances, uint64_t* ioRefs, size_t iCount, float iValue);

        // Whether the kernels below use the processor's wider registers where it has them (the
        // default); tests turn them off to check the narrow forms against the same definition.
        void useWideKernels(bool iWide);

        // The squared distances (as distSqr) from the query to the points of iSize consecutive
        // nodes (at most kBlockNodes); bit i of the answer is set when distance i is below iBound.
        tBlockMask blockDistances(const Node* iNodes, int32_t iSize, const Point& iQuery, float iBound,
                                float* oDistances);

        // The same for iSize points whose coordinates lie dimension by dimension, each dimension's
        // row iStride floats long, a multiple of 8 (rows padded with values that do not compare).
        tBlockMask packedBlockDistances(const float* iCoords, int32_t iSize, int32_t iStride, const Point& iQuery,
                                        float iBound, float* oDistances);

        template <class tFilterFn>
        class cNearestSearch;
    }

    // What a search of the whole tree (root node 0, split dimension 0) reads, packed apart from the
    // node array: the upper nodes (those whose subtrees are too large for one block) with their
    // points and links, each block's coordinates in rows of one dimension (eight distances from
    // eight loads), the shape of each block node's subtree, and every node's sample and group. A
    // search through it reads about half the bytes of the nodes and does less work per point. It
    // refers to the node array it was built from, which must stay as it was while the index is
    // used; the results are the nodes' points.
    class cSearchIndex
    {
    public:
        cSearchIndex() = default;
        explicit cSearchIndex(const std::vector<Node>& iNodes);

        // Whether the index was built from this node array (as it is now placed and sized).
        bool isOf(const std::vector<Node>& iNodes) const
        {
            return fNodes == iNodes.data() && fNodeCount == iNodes.size();
        }

    private:
        template <class tFilterFn>
        friend class Detail::cNearestSearch;

        // A child is an upper node (its place in fUpper), a block (-2 - its place in fBlocks) or
        // none (-1).
        static constexpr int32_t scNone = -1;
        static int32_t blockRef(size_t iBlock) { return -2 - static_cast<int32_t>(iBlock); }
        static size_t blockOf(int32_t iRef) { return static_cast<size_t>(-2 - iRef); }

        struct cUpper
        {
            float fCoords[kDimensions];
            int32_t fNode;
            int32_t fLeft;
            int32_t fRight;
        };

        struct cBlock
        {
            int32_t fBegin;
            int16_t fSize;
            int16_t fDimension;
            // Where its coordinates start in fCoords: four rows of strideOf(fSize) floats, one row a
            // dimension.
            uint32_t fCoordsAt;
        };
        static int32_t strideOf(int32_t iSize) { return (iSize + 7) & ~7; }

        // A node in a block: this bit when it has a left child, and in the low bits its right
        // child's distance from the block's first node (0: none).
        static constexpr uint8_t scHasLeft = 0x80;
        static constexpr uint8_t scRightMask = 0x7F;
        static_assert(Detail::kBlockNodes <= scRightMask, "a right child's place in its block fits in the low bits");

        std::vector<cUpper> fUpper;
        std::vector<cBlock> fBlocks;
        std::vector<float> fCoords;     // the blocks' coordinates
        std::vector<uint8_t> fShapes;   // one per node of a block
        std::vector<int32_t> fSamples;  // sample index, group: two per node
        int32_t fRoot = scNone;
        const Node* fNodes = nullptr;
        size_t fNodeCount = 0;
    };

    namespace Detail
    {
        // The state of one findNearest call. The results live in two parallel arrays (squared
        // distance, result reference) sorted by distance, and go to the caller's list at the end.
        template <class tFilterFn>
        class cNearestSearch
        {
        public:
            cNearestSearch(const std::vector<Node>& iNodes, const Point& iQuery, size_t iMaxCount, float iMaxDistSqr,
                           const tFilterFn& iFilter, cSearchScratch& ioScratch, const std::vector<Point>& iGiven)
                : fNodes(iNodes.data()),
                  fNodeCount(static_cast<uint32_t>(iNodes.size())),
                  fQuery(iQuery),
                  fMaxCount(iMaxCount),
                  fMaxDistSqr(iMaxDistSqr),
                  fFilter(iFilter),
                  fScratch(ioScratch)
            {
                const size_t capacity = std::min(iMaxCount, iGiven.size() + iNodes.size());
                ioScratch.fDistances.resize(capacity);
                ioScratch.fRefs.resize(capacity);
                ioScratch.fGiven.assign(iGiven.begin(), iGiven.end());
                fDistances = ioScratch.fDistances.data();
                fRefs = ioScratch.fRefs.data();
                if (ioScratch.fGroupCounts.size() != kGroupBuckets)
                    ioScratch.fGroupCounts.assign(kGroupBuckets, 0);
                fGroupCounts = ioScratch.fGroupCounts.data();
                for (const Point& given : ioScratch.fGiven)
                {
                    fDistances[fCount] = distSqr(iQuery, given);
                    fRefs[fCount] = resultRef(given.group, fNodeCount + static_cast<uint32_t>(fCount));
                    ++fGroupCounts[groupBucket(given.group)];
                    if (fCount > 0 && !(fDistances[fCount] >= fDistances[fCount - 1]))
                        fSorted = false;  // a given list out of order stays as it is
                    ++fCount;
                }
                // What a point must lie below to be taken: the maximum while there is room, else the
                // farthest result (always below the maximum).
                updateWorst();
            }

            ~cNearestSearch()
            {
                for (size_t i = 0; i < fCount; ++i)
                    fGroupCounts[groupBucket(refGroup(fRefs[i]))] = 0;
            }
            cNearestSearch(const cNearestSearch&) = delete;
            cNearestSearch& operator=(const cNearestSearch&) = delete;

            // Searches the subtree at iNode, which spans the nodes iNode .. iEnd - 1. A region no
            // nearer than the bound holds nothing the search would take, so it is not visited; that
            // test is never weaker than the split-plane one, and leaving out points that would not
            // be taken changes nothing, not even which samples the filter is asked about.
            void run(int32_t iNode, int32_t iEnd, int iDimension)
            {
                int32_t node = iNode;
                int32_t end = iEnd;
                int dimension = iDimension;
                float offsets[kDimensions] = {0.0f, 0.0f, 0.0f, 0.0f};
                for (;;)
                {
                    while (node != -1)
                    {
                        if (end - node <= kBlockNodes)
                        {
                            searchBlock(node, end, dimension);
                            break;
                        }
                        const Node& n = fNodes[node];
                        consider(node, distSqr(n.point, fQuery));

                        checkChildren(n, node, end);
                        const int32_t leftEnd = n.right != -1 ? n.right : end;

                        const float diff = n.point.coords[dimension] - fQuery.coords[dimension];
                        const int next = (dimension + 1) % kDimensions;
                        const bool leftIsNear = diff >= 0.0f;
                        const int32_t far = leftIsNear ? n.right : n.left;
                        if (far != -1)
                            keepFar(far, leftIsNear ? end : leftEnd, next, dimension, diff, offsets);
                        if (leftIsNear)
                        {
                            node = n.left;
                            end = leftEnd;
                        }
                        else
                            node = n.right;
                        dimension = next;
                    }
                    // The near side below the innermost pending node is done: its far side, if it
                    // can still hold something nearer.
                    if (!nextFar(node, end, dimension, offsets))
                        return;
                }
            }

            // Searches the whole tree through its index: the same points taken in the same order as
            // run from the root, the filter asked the same questions.
            void runIndexed(const cSearchIndex& iIndex)
            {
                const cSearchIndex::cUpper* const upper = iIndex.fUpper.data();
                const int32_t* const samples = iIndex.fSamples.data();
                int32_t ref = iIndex.fRoot;
                int32_t unused = 0;
                int dimension = 0;
                float offsets[kDimensions] = {0.0f, 0.0f, 0.0f, 0.0f};
                for (;;)
                {
                    while (ref >= 0)
                    {
                        const cSearchIndex::cUpper& u = upper[ref];
                        const float d = coordsDistSqr(u.fCoords);
                        if (d < fWorst)
                            take(static_cast<uint32_t>(u.fNode), samples[2 * size_t(u.fNode)],
                                 samples[2 * size_t(u.fNode) + 1], d);
                        const float diff = u.fCoords[dimension] - fQuery.coords[dimension];
                        const int next = (dimension + 1) % kDimensions;
                        const bool leftIsNear = diff >= 0.0f;
                        const int32_t far = leftIsNear ? u.fRight : u.fLeft;
                        if (far != cSearchIndex::scNone)
                            keepFar(far, 0, next, dimension, diff, offsets);
                        ref = leftIsNear ? u.fLeft : u.fRight;
                        dimension = next;
                    }
                    if (ref != cSearchIndex::scNone)
                        searchPackedBlock(iIndex, iIndex.fBlocks[cSearchIndex::blockOf(ref)]);
                    if (!nextFar(ref, unused, dimension, offsets))
                        return;
                }
            }

            // The results, nearest first, replace the caller's list.
            void store(std::vector<Point>& oResults) const
            {
                oResults.resize(fCount);
                for (size_t i = 0; i < fCount; ++i)
                {
                    const uint32_t slot = refSlot(fRefs[i]);
                    oResults[i] = slot < fNodeCount ? fNodes[slot].point : fScratch.fGiven[slot - fNodeCount];
                }
            }

        private:
            // distSqr from the query to a point given by its coordinates.
            float coordsDistSqr(const float* iCoords) const
            {
                float diff[kDimensions];
                for (int d = 0; d < kDimensions; ++d)
                    diff[d] = iCoords[d] - fQuery.coords[d];
                return ((diff[0] * diff[0] + diff[1] * diff[1]) + diff[2] * diff[2]) + diff[3] * diff[3];
            }

            // searchBlock for a block of the index, read from the index alone.
            void searchPackedBlock(const cSearchIndex& iIndex, const cSearchIndex::cBlock& iBlock)
            {
                const int32_t begin = iBlock.fBegin;
                const float* const coords = iIndex.fCoords.data() + iBlock.fCoordsAt;
                const int32_t stride = cSearchIndex::strideOf(iBlock.fSize);
                const int32_t* const samples = iIndex.fSamples.data();
                float distances[kBlockNodes + 1];
                const tBlockMask candidates =
                    packedBlockDistances(coords, iBlock.fSize, stride, fQuery, fWorst, distances);
                if (candidates == 0)
                    return;
                if ((candidates & (candidates - 1)) == 0)
                {
                    const int32_t at = __builtin_ctzll(candidates);
                    const size_t node = size_t(begin + at);
                    take(static_cast<uint32_t>(node), samples[2 * node], samples[2 * node + 1], distances[at]);
                    return;
                }
                const uint8_t* const shapes = iIndex.fShapes.data() + begin;
                struct cSpan
                {
                    int32_t fAt;
                    int32_t fEnd;
                    int fDimension;
                };
                cSpan later[kBlockNodes];
                int32_t count = 0;
                int32_t at = 0;
                int32_t end = iBlock.fSize;
                int dimension = iBlock.fDimension;
                for (;;)
                {
                    // A subtree with one candidate at most needs no walk: its place in the
                    // search order does not matter.
                    const tBlockMask here = candidates & bitRun(at, end);
                    if ((here & (here - 1)) == 0)
                    {
                        if (here != 0)
                        {
                            const int32_t only = __builtin_ctzll(here);
                            const float d = distances[only];
                            if (d < fWorst)
                            {
                                const size_t node = size_t(begin + only);
                                take(static_cast<uint32_t>(node), samples[2 * node], samples[2 * node + 1], d);
                            }
                        }
                        if (count == 0)
                            return;
                        const cSpan& span = later[--count];
                        at = span.fAt;
                        end = span.fEnd;
                        dimension = span.fDimension;
                        continue;
                    }
                    if ((candidates >> at) & 1u)
                    {
                        const float d = distances[at];
                        if (d < fWorst)
                        {
                            const size_t node = size_t(begin + at);
                            take(static_cast<uint32_t>(node), samples[2 * node], samples[2 * node + 1], d);
                        }
                    }
                    const uint8_t shape = shapes[at];
                    const int32_t right = shape & cSearchIndex::scRightMask;
                    const int32_t leftEnd = right != 0 ? right : end;
                    const tBlockMask inLeft = (shape & cSearchIndex::scHasLeft) ? candidates & bitRun(at + 1, leftEnd) : 0;
                    const tBlockMask inRight = right != 0 ? candidates & bitRun(right, end) : 0;
                    const int next = (dimension + 1) % kDimensions;
                    if (inLeft != 0 && inRight != 0)
                    {
                        if (coords[size_t(dimension * stride + at)] - fQuery.coords[dimension] >= 0.0f)
                        {
                            later[count++] = {right, end, next};
                            at = at + 1;
                            end = leftEnd;
                        }
                        else
                        {
                            later[count++] = {at + 1, leftEnd, next};
                            at = right;
                        }
                        dimension = next;
                    }
                    else if (inLeft != 0)
                    {
                        at = at + 1;
                        end = leftEnd;
                        dimension = next;
                    }
                    else
                    {
                        // Two candidates or more here, so at least one below.
                        at = right;
                        dimension = next;
                    }
                }
            }

            // Keeps the far child at iNode (its subtree ending before iEnd) for later when its
            // region, the near region's iOffsets with iDiff in iDimension, lies below the bound.
            void keepFar(int32_t iNode, int32_t iEnd, int iNext, int iDimension, float iDiff, const float* iOffsets)
            {
                float offsets[kDimensions] = {iOffsets[0], iOffsets[1], iOffsets[2], iOffsets[3]};
                offsets[iDimension] = iDiff;
                // The far region's distance, summed in the order of distSqr so that it never
                // exceeds the computed distance of a point inside it. Written out: as a loop the
                // running sum may go through memory at every step.
                const float region = ((offsets[0] * offsets[0] + offsets[1] * offsets[1]) + offsets[2] * offsets[2]) +
                                     offsets[3] * offsets[3];
                // The bound only shrinks: a region beyond it now stays beyond it.
                if (!(region < fWorst))
                    return;
                // Written in place: an item put together elsewhere and copied in one piece would
                // wait for its parts to be stored.
                if (fPendingCount == fScratch.fPending.size())
                    fScratch.fPending.resize(fPendingCount * 2 + 64);
                cPendingFar& item = fScratch.fPending[fPendingCount++];
                item.fNode = iNode;
                item.fEnd = iEnd;
                item.fDimension = iNext;
                item.fRegionDistSqr = region;
                for (int k = 0; k < kDimensions; ++k)
                    item.fOffsets[k] = offsets[k];
            }

            // The innermost far child kept for later whose region still lies below the bound;
            // false when there is none.
            bool nextFar(int32_t& oNode, int32_t& oEnd, int& oDimension, float* oOffsets)
            {
                while (fPendingCount > 0)
                {
                    const cPendingFar& far = fScratch.fPending[--fPendingCount];
                    if (far.fRegionDistSqr < fWorst)
                    {
                        oNode = far.fNode;
                        oEnd = far.fEnd;
                        oDimension = far.fDimension;
                        for (int k = 0; k < kDimensions; ++k)
                            oOffsets[k] = far.fOffsets[k];
                        return true;
                    }
                }
                return false;
            }

            void consider(int32_t iNode, float iDistSqr)
            {
                if (iDistSqr < fWorst)
                    takeNode(iNode, iDistSqr);
            }

            void takeNode(int32_t iNode, float iDistSqr)
            {
                const Point& point = fNodes[iNode].point;
                take(static_cast<uint32_t>(iNode), point.index, point.group, iDistSqr);
            }

            // The point of node iNode, of sample iIndex and group iGroup, below the bound: taken
            // when the filter accepts it and no result has its group.
            void take(uint32_t iNode, int32_t iIndex, int32_t iGroup, float iDistSqr)
            {
                if (!fFilter(iIndex))
                    return;
                uint32_t& inBucket = fGroupCounts[groupBucket(iGroup)];
                if (inBucket != 0 && containsGroup(fRefs, fCount, iGroup))
                    return;
                const bool full = fCount == fMaxCount;
                if (full && !(iDistSqr < fMaxDistSqr))
                    THROW(std::runtime_error("pDistSqr < maxDistSqr invariant violated"));
                if (full)
                    --fGroupCounts[groupBucket(refGroup(fRefs[fCount - 1]))];
                else
                    ++fCount;
                ++inBucket;
                // Past every farther result; behind results at an equal distance. When the list is
                // full, the farthest result is the one overwritten.
                size_t at = fCount - 1;
                if (fSorted && at > kShortList)
                    at = shiftAboveSorted(fDistances, fRefs, at, iDistSqr);
                else
                    while (at > 0 && fDistances[at - 1] > iDistSqr)
                    {
                        fDistances[at] = fDistances[at - 1];
                        fRefs[at] = fRefs[at - 1];
                        --at;
                    }
                fDistances[at] = iDistSqr;
                fRefs[at] = resultRef(iGroup, iNode);
                updateWorst();
            }

            static size_t groupBucket(int32_t iGroup)
            {
                return (static_cast<uint32_t>(iGroup) * 2654435761u) >> (32 - kGroupBucketBits);
            }

            void updateWorst() { fWorst = fCount < fMaxCount ? fMaxDistSqr : fDistances[fCount - 1]; }

            // The subtree at iBegin, which spans the nodes iBegin .. iEnd - 1 (at most kBlockNodes).
            void searchBlock(int32_t iBegin, int32_t iEnd, int iDimension)
            {
                const Node* block = fNodes + iBegin;
                float distances[kBlockNodes];
                const tBlockMask candidates = blockDistances(block, iEnd - iBegin, fQuery, fWorst, distances);
                if (candidates == 0)
                    return;
                if ((candidates & (candidates - 1)) == 0)
                {
                    // Alone, its place in the search order does not matter.
                    const int32_t candidate = __builtin_ctzll(candidates);
                    takeNode(iBegin + candidate, distances[candidate]);
                    return;
                }
                // Several points may be taken: in search order, near side first, as the whole
                // search goes, entering only subtrees that hold one of them. A subtree is a run of
                // consecutive nodes, so the candidates it holds are a run of bits.
                struct cSpan
                {
                    int32_t fNode;
                    int32_t fEnd;
                    int fDimension;
                };
                cSpan later[kBlockNodes];
                int32_t count = 0;
                int32_t node = iBegin;
                int32_t end = iEnd;
                int dimension = iDimension;
                for (;;)
                {
                    const int32_t at = node - iBegin;
                    // A subtree with one candidate at most needs no walk: its place in the
                    // search order does not matter.
                    const tBlockMask here = candidates & bitRun(at, end - iBegin);
                    if ((here & (here - 1)) == 0)
                    {
                        if (here != 0)
                        {
                            const int32_t only = __builtin_ctzll(here);
                            consider(iBegin + only, distances[only]);
                        }
                        if (count == 0)
                            return;
                        const cSpan& span = later[--count];
                        node = span.fNode;
                        end = span.fEnd;
                        dimension = span.fDimension;
                        continue;
                    }
                    const Node& n = fNodes[node];
                    if ((candidates >> at) & 1u)
                        consider(node, distances[at]);
                    checkChildren(n, node, end);
                    const int32_t leftEnd = n.right != -1 ? n.right : end;
                    const tBlockMask inLeft = n.left != -1 ? candidates & bitRun(n.left - iBegin, leftEnd - iBegin) : 0;
                    const tBlockMask inRight = n.right != -1 ? candidates & bitRun(n.right - iBegin, end - iBegin) : 0;
                    const int next = (dimension + 1) % kDimensions;
                    if (inLeft != 0 && inRight != 0)
                    {
                        if (count == kBlockNodes)
                            throwNotPreOrder();
                        if (n.point.coords[dimension] - fQuery.coords[dimension] >= 0.0f)
                        {
                            later[count++] = {n.right, end, next};
                            node = n.left;
                            end = leftEnd;
                        }
                        else
                        {
                            later[count++] = {n.left, leftEnd, next};
                            node = n.right;
                        }
                        dimension = next;
                    }
                    else if (inLeft != 0)
                    {
                        node = n.left;
                        end = leftEnd;
                        dimension = next;
                    }
                    else if (inRight != 0)
                    {
                        node = n.right;
                        dimension = next;
                    }
                    else
                        throwNotPreOrder();  // two candidates or more here, none below
                }
            }

            // Bits iFirst .. iEnd - 1.
            static tBlockMask bitRun(int32_t iFirst, int32_t iEnd)
            {
                return ((tBlockMask(1) << (iEnd - iFirst)) - 1u) << iFirst;
            }

            // Pre-order: the left child follows its parent, the right child follows the left
            // subtree, and together they fill the parent's span iNode .. iEnd - 1.
            static void checkChildren(const Node& iNode, int32_t iNumber, int32_t iEnd)
            {
                const bool hasLeft = iNode.left != -1;
                if ((hasLeft && iNode.left != iNumber + 1) ||
                    (iNode.right != -1 &&
                     (iNode.right >= iEnd || (hasLeft ? iNode.right <= iNumber + 1 : iNode.right != iNumber + 1))) ||
                    (!hasLeft && iNode.right == -1 && iEnd != iNumber + 1))
                    throwNotPreOrder();
            }

            const Node* fNodes;
            const uint32_t fNodeCount;
            const Point& fQuery;
            const size_t fMaxCount;
            const float fMaxDistSqr;
            const tFilterFn& fFilter;
            cSearchScratch& fScratch;
            float* fDistances = nullptr;
            uint64_t* fRefs = nullptr;
            uint32_t* fGroupCounts = nullptr;
            bool fSorted = true;
            size_t fCount = 0;
            float fWorst = 0.0f;
            size_t fPendingCount = 0;
        };
    }

    // The nearest points to the query, appended to and reordered in ioResults, which stays sorted
    // by ascending squared distance and never holds more than iMaxCount points. Only points with
    // a squared distance below iMaxDistSqr that pass the filter are taken. The nodes are numbered
    // as build numbers them (pre-order); the points are taken, and the filter asked, in the order
    // of a depth-first search that visits the near side of each split first.
    template <class tFilterFn>
    void findNearest(const std::vector<Node>& iNodes, int iDimension, const Point& iQuery, int32_t iMaxCount,
                     float iMaxDistSqr, int32_t iNodeIndex, std::vector<Point>& ioResults, const tFilterFn& iFilter)
    {
        const size_t maxCount = iMaxCount > 0 ? static_cast<size_t>(iMaxCount) : 0;
        if (ioResults.size() > maxCount)
            THROW(std::runtime_error("Too many items in results array"));
        if (maxCount == 0 || iNodeIndex == -1)
            return;  // nothing can be taken
        if (iDimension < 0 || iDimension >= kDimensions)
            THROW(std::out_of_range("kdTree::findNearest: dimension outside 0 .. 3"));
        const int32_t end = Detail::subtreeEnd(iNodes, iNodeIndex);
        ioResults.reserve(std::min(maxCount, ioResults.size() + iNodes.size()));
        Detail::cScratchLease lease;
        Detail::cNearestSearch<tFilterFn> search(iNodes, iQuery, maxCount, iMaxDistSqr, iFilter, lease.get(),
                                                 ioResults);
        search.run(iNodeIndex, end, iDimension);
        search.store(ioResults);
    }

    // findNearest(iNodes, 0, iQuery, iMaxCount, iMaxDistSqr, 0, ioResults, iFilter) over the whole
    // tree, read through its index: the same results, the filter asked the same questions in the
    // same order.
    template <class tFilterFn>
    void findNearest(const std::vector<Node>& iNodes, const cSearchIndex& iIndex, const Point& iQuery,
                     int32_t iMaxCount, float iMaxDistSqr, std::vector<Point>& ioResults, const tFilterFn& iFilter)
    {
        if (!iIndex.isOf(iNodes))
            THROW(std::invalid_argument("kdTree::findNearest: the index was built from other nodes"));
        const size_t maxCount = iMaxCount > 0 ? static_cast<size_t>(iMaxCount) : 0;
        if (ioResults.size() > maxCount)
            THROW(std::runtime_error("Too many items in results array"));
        if (maxCount == 0 || iNodes.empty())
            return;  // nothing can be taken
        ioResults.reserve(std::min(maxCount, ioResults.size() + iNodes.size()));
        Detail::cScratchLease lease;
        Detail::cNearestSearch<tFilterFn> search(iNodes, iQuery, maxCount, iMaxDistSqr, iFilter, lease.get(),
                                                 ioResults);
        search.runIndexed(iIndex);
        search.store(ioResults);
    }
}
