/*
 * Builds a kd-tree as a flat node list in pre-order, derives a compact search form from it and
 * supplies the inner loops for searching. build splits ranges with partition and gives a subtree
 * one unbroken run of node numbers. cSearchIndex checks that numbering and relies on it to cut the
 * tree into upper nodes and small blocks, whose coordinates it lays out in rows. The Detail
 * functions compute block distances, open gaps in sorted result lists and lend out per-thread
 * buffers. sWideBlocks selects between the AVX loops and the narrower ones, which add in the same
 * order so that the distances agree.
 */
#include "kdTree.h"

#include "platform/common/VectorUnits.h"

#include <limits>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
// The target attribute lets single functions use AVX in a build for plainer processors. That is
// why sWideBlocks has to be tested before one of them is called.
#define KDTREE_WIDE_BLOCKS 1
#endif

namespace kdTree
{
    // Splits the range around the median of its first, middle and last value and returns the
    // pivot's final index: values up to the pivot lie left of it, greater ones right. For 5, 1, 9,
    // 3, 7 the pivot is 7, the order becomes 3, 1, 5, 7, 9 and the result is 3. The pivot is not
    // the median of the whole range, so the sides may differ much in size.
    int32_t partition(std::vector<Point>& ioPoints, int iDimension, int32_t iLeft, int32_t iRight)
    {
        if (iLeft > iRight)
            THROW(std::runtime_error("left is to the right of right!"));
        const int dim = iDimension;
        const int32_t mid = (iLeft + iRight) / 2;
        const float L = ioPoints[iLeft].coords[dim];
        const float M = ioPoints[mid].coords[dim];
        const float H = ioPoints[iRight].coords[dim];
        // The first test finds the median in the middle, the second finds it at the right end;
        // otherwise it is already at the left, where the pass below expects it.
        if ((M >= L && H >= M) || (M >= H && L >= M))
            std::swap(ioPoints[iLeft], ioPoints[mid]);
        else if ((H >= L && M >= H) || (H >= M && L >= H))
            std::swap(ioPoints[iLeft], ioPoints[iRight]);

        const float pivot = ioPoints[iLeft].coords[dim];
        const float atMid = ioPoints[mid].coords[dim];
        const float atRight = ioPoints[iRight].coords[dim];
        // A NaN among the three values fails these comparisons too, so it ends in the exception
        // and not in an arbitrary split.
        const bool between = (atMid <= pivot && pivot <= atRight) || (atRight <= pivot && pivot <= atMid);
        if (!between)
            THROW(std::runtime_error("points[left][dim] is not the median of the three points"));

        int32_t i = iLeft + 1;
        int32_t j = iRight;
        for (;;)
        {
            // The index is tested before the element is read, so a range without a greater value
            // ends at iRight + 1 instead of reading beyond it.
            while (i <= iRight && ioPoints[i].coords[dim] <= pivot)
                ++i;
            while (j > iLeft && ioPoints[j].coords[dim] > pivot)
                --j;
            // The indices can meet only on a value that is neither up to the pivot nor above it,
            // such as NaN. That value is swapped with itself and stepped over.
            if (j < i)
                break;
            std::swap(ioPoints[i], ioPoints[j]);
            // Both now lie on their sides; stepping past them also ends the pass over values that
            // do not compare.
            ++i;
            --j;
        }
        // j is the last place of the left side, so the value that moves to the front belongs on
        // that side.
        std::swap(ioPoints[iLeft], ioPoints[j]);
        return j;
    }

    // Returns the number of the subtree's root, or -1 for an empty range, and advances ioCounter
    // by the number of points. ioNodes must already have its full size, and ioPoints is reordered
    // in place.
    int32_t build(std::vector<Node>& ioNodes, int iDimension, std::vector<Point>& ioPoints, int32_t iLeft,
                  int32_t iRight, int32_t& ioCounter)
    {
        if (iLeft > iRight)
            return -1;
        if (iLeft < 0 || static_cast<size_t>(iRight) >= ioPoints.size())
            THROW(std::out_of_range("kdTree::build: range outside the points"));
        const int32_t root = ioCounter;
        // The highest number handed out is root plus the range length less one: five points
        // starting at counter 3 need at least eight nodes.
        if (root < 0 || static_cast<size_t>(root) + static_cast<size_t>(iRight - iLeft) >= ioNodes.size())
            THROW(std::out_of_range("kdTree::build: not enough nodes for the points"));

        // A subtree over n points takes the n node numbers from its own: its left child is the next
        // number, its right child follows the whole left subtree. The ranges are worked off in that
        // order, which is the pre-order of the recursive definition.
        struct cRange
        {
            int32_t fLeft;
            int32_t fRight;
            int fDimension;
            int32_t fNumber;
        };
        // A list on the heap replaces recursion because the depth is not bounded by the logarithm
        // of the point count. When the coordinates are all equal, partition returns the right end
        // each time and the tree becomes a chain.
        std::vector<cRange> work;
        work.push_back({iLeft, iRight, iDimension, root});
        while (!work.empty())
        {
            const cRange range = work.back();
            work.pop_back();
            const int32_t m = partition(ioPoints, range.fDimension, range.fLeft, range.fRight);
            const int next = (range.fDimension + 1) % kDimensions;
            Node& node = ioNodes[static_cast<size_t>(range.fNumber)];
            node.point = ioPoints[static_cast<size_t>(m)];
            node.left = m == range.fLeft ? -1 : range.fNumber + 1;
            // The left subtree holds m - fLeft nodes. For range 10 to 16 numbered from 20 with m
            // at 13, it takes 21 to 23 and the right child gets 24.
            node.right = m == range.fRight ? -1 : range.fNumber + 1 + (m - range.fLeft);
            // The right part is pushed first, so the left one is popped first. The parts do not
            // overlap and carry their own numbers, so neither depends on the other's result.
            if (node.right != -1)
                work.push_back({m + 1, range.fRight, next, node.right});
            if (node.left != -1)
                work.push_back({range.fLeft, m - 1, next, node.left});
        }
        ioCounter += iRight - iLeft + 1;
        return root;
    }

    // Keeps a pointer to the caller's nodes without owning them, so the list must stay in place
    // while fNodes is in use. The passes build on each other: subtree ends first, then the tree of
    // upper nodes and blocks, then the coordinates, whose total size is known only once the blocks
    // exist. An empty list leaves the remaining members as they were initialised.
    cSearchIndex::cSearchIndex(const std::vector<Node>& iNodes) : fNodes(iNodes.data()), fNodeCount(iNodes.size())
    {
        if (iNodes.empty())
            return;
        if (iNodes.size() > static_cast<size_t>(INT32_MAX))
            THROW(std::out_of_range("kdTree::cSearchIndex: more nodes than node numbers"));
        const int32_t count = static_cast<int32_t>(iNodes.size());

        // One past the last node of each subtree, from the back: pre-order numbers children after
        // their parent. The checks are those of the search, for every node at once.
        std::vector<int32_t> ends(iNodes.size());
        for (int32_t i = count - 1; i >= 0; --i)
        {
            const Node& node = iNodes[static_cast<size_t>(i)];
            // A left child must be the next number. A right child must start where the left
            // subtree ends, or directly after the node when there is no left child: if the left
            // subtree of node 4 covers 5 and 6, the right child must be 7.
            if ((node.left != -1 && node.left != i + 1) || node.right < -1 || node.right >= count ||
                (node.right != -1 && node.right != (node.left != -1 ? ends[static_cast<size_t>(node.left)] : i + 1)))
                Detail::throwNotPreOrder();
            // The last subtree decides the end, and a leaf ends directly after itself.
            ends[static_cast<size_t>(i)] = node.right != -1   ? ends[static_cast<size_t>(node.right)]
                                           : node.left != -1 ? ends[static_cast<size_t>(node.left)]
                                                             : i + 1;
        }
        // Nodes behind the root's subtree could not be reached from it, so the list is rejected.
        if (ends[0] != count)
            Detail::throwNotPreOrder();
        fSamples.resize(iNodes.size() * 2);
        fShapes.assign(iNodes.size(), 0);
        for (size_t i = 0; i < iNodes.size(); ++i)
        {
            // Index and group lie side by side, so a candidate's pair can be read without loading
            // the node and its coordinates.
            fSamples[2 * i] = iNodes[i].point.index;
            fSamples[2 * i + 1] = iNodes[i].point.group;
        }

        // The upper nodes in pre-order, each block where the search would take it as one.
        struct cChild
        {
            int32_t fNode;
            int fDimension;
            int32_t fParent;  // scNone for the root
            bool fRight;
        };
        std::vector<cChild> work;
        work.push_back({0, 0, scNone, false});
        size_t coordCount = 0;
        while (!work.empty())
        {
            const cChild child = work.back();
            work.pop_back();
            int32_t ref = scNone;
            if (child.fNode != -1)
            {
                const int32_t end = ends[static_cast<size_t>(child.fNode)];
                // Pre-order makes a subtree the run from its root up to its end, so a small one
                // can be scanned as a whole without following child links.
                if (end - child.fNode <= Detail::kBlockNodes)
                {
                    cBlock block;
                    block.fBegin = child.fNode;
                    block.fSize = static_cast<int16_t>(end - child.fNode);
                    block.fDimension = static_cast<int16_t>(child.fDimension);
                    // Tested before the cast, because fCoordsAt holds 32 bits and a larger offset
                    // would be cut off silently.
                    if (coordCount + size_t(strideOf(block.fSize)) * kDimensions > UINT32_MAX)
                        THROW(std::out_of_range("kdTree::cSearchIndex: too many coordinates"));
                    block.fCoordsAt = static_cast<uint32_t>(coordCount);
                    coordCount += size_t(strideOf(block.fSize)) * kDimensions;
                    for (int32_t i = child.fNode; i < end; ++i)
                    {
                        const Node& node = iNodes[static_cast<size_t>(i)];
                        // One byte describes a node's children: the flag for a left child and the
                        // right child's offset in the block. Offset 0 can stand for no right
                        // child, since that place is the block's own root. In a block starting at
                        // 40, a right child numbered 45 is stored as 5.
                        uint8_t shape = node.left != -1 ? scHasLeft : 0;
                        if (node.right != -1)
                            shape |= static_cast<uint8_t>(node.right - child.fNode);
                        fShapes[static_cast<size_t>(i)] = shape;
                    }
                    // Taken before the push, when the size is still the index the new block will
                    // get.
                    ref = blockRef(fBlocks.size());
                    fBlocks.push_back(block);
                }
                else
                {
                    const Node& node = iNodes[static_cast<size_t>(child.fNode)];
                    cUpper upper;
                    for (int d = 0; d < kDimensions; ++d)
                        upper.fCoords[d] = node.point.coords[d];
                    upper.fNode = child.fNode;
                    // The children are filled in when their own entries are worked off. A missing
                    // child is queued as well, and its reference stays scNone.
                    upper.fLeft = scNone;
                    upper.fRight = scNone;
                    // An index and not a pointer, since fUpper may move its elements as it grows.
                    ref = static_cast<int32_t>(fUpper.size());
                    fUpper.push_back(upper);
                    const int next = (child.fDimension + 1) % kDimensions;
                    // Right before left, so the left subtree is finished first and both fUpper and
                    // fBlocks fill up in pre-order.
                    work.push_back({node.right, next, ref, true});
                    work.push_back({node.left, next, ref, false});
                }
            }
            // A parent is appended before its children are queued, so its entry exists by the time
            // a child's reference is written into it.
            if (child.fParent == scNone)
                fRoot = ref;
            else if (child.fRight)
                fUpper[static_cast<size_t>(child.fParent)].fRight = ref;
            else
                fUpper[static_cast<size_t>(child.fParent)].fLeft = ref;
        }

        // The blocks' coordinates in rows, the padding of each row values that do not compare.
        fCoords.assign(coordCount, std::numeric_limits<float>::quiet_NaN());
        // Row d starts at d * stride. With a stride of 8, coordinate 2 of the block's third node
        // lies at 2 * 8 + 2 = 18.
        for (const cBlock& block : fBlocks)
        {
            const int32_t stride = strideOf(block.fSize);
            float* const coords = fCoords.data() + block.fCoordsAt;
            for (int32_t i = 0; i < block.fSize; ++i)
                for (int d = 0; d < kDimensions; ++d)
                    coords[d * stride + i] = iNodes[static_cast<size_t>(block.fBegin + i)].point.coords[d];
        }
    }

    namespace Detail
    {
        namespace
        {
            // One set of buffers per thread, so searches on different threads need no lock and
            // later ones reuse the memory.
            thread_local cSearchScratch tScratch;

            // Buffers grown past this many results are given back after the search.
            constexpr size_t kKeptCapacity = 4096;
        }

        // Hands out the thread's buffers, or a private set when another lease on this thread still
        // holds them. Without the flag, a nested search would overwrite the results of the outer
        // one.
        cScratchLease::cScratchLease()
        {
            if (tScratch.fBusy)
            {
                fOwn = std::make_unique<cSearchScratch>();
                fScratch = fOwn.get();
            }
            else
                fScratch = &tScratch;
            fScratch->fBusy = true;
        }

        cScratchLease::~cScratchLease()
        {
            fScratch->fBusy = false;
            // Without this, one very large search would hold its memory for as long as the thread
            // lives. Private buffers need no such check, as they go with the lease.
            if (!fOwn && (fScratch->fRefs.capacity() > kKeptCapacity || fScratch->fGiven.capacity() > kKeptCapacity ||
                          fScratch->fPending.capacity() > kKeptCapacity))
                *fScratch = cSearchScratch();
        }

        // Follows only the path to the last node, so the cost depends on the depth and not on the
        // size of the subtree. If node 4 has right child 7 and 7 has only the left child 8, a
        // leaf, the result is 9.
        int32_t subtreeEnd(const std::vector<Node>& iNodes, int32_t iNode)
        {
            // The last node in pre-order: right child where there is one, else left child.
            int32_t last = iNode;
            for (;;)
            {
                // Covers the caller's iNode on the first round and the child links on later ones.
                if (last < 0 || static_cast<size_t>(last) >= iNodes.size())
                    THROW(std::out_of_range("kdTree::findNearest: node number outside the tree"));
                const Node& node = iNodes[static_cast<size_t>(last)];
                const int32_t next = node.right != -1 ? node.right : node.left;
                if (next == -1)
                    return last + 1;
                // Numbers must rise at each step, so damaged links that form a circle cannot keep
                // the loop running.
                if (next <= last)
                    throwNotPreOrder();
                last = next;
            }
        }

        void throwNotPreOrder()
        {
            THROW(std::runtime_error("kdTree::findNearest: the nodes are not numbered in pre-order"));
        }

#ifdef __SSE2__
        namespace
        {
            // The squared distances of four points (their coordinates by dimension, one point per
            // lane) to the query, in the order distSqr adds them, stored at oDistances; answers the
            // lanes below the bound as bits.
            __attribute__((always_inline)) inline tBlockMask fourDistances(__m128 iX, __m128 iY, __m128 iZ, __m128 iW,
                                                                           __m128 iQx, __m128 iQy, __m128 iQz,
                                                                           __m128 iQw, __m128 iBound,
                                                                           float* oDistances)
            {
                const __m128 dx = _mm_sub_ps(iX, iQx);
                const __m128 dy = _mm_sub_ps(iY, iQy);
                const __m128 dz = _mm_sub_ps(iZ, iQz);
                const __m128 dw = _mm_sub_ps(iW, iQw);
                // Floating-point sums depend on the order of addition. Another order could round
                // differently, and a point close to the bound would then pass in one loop and fail
                // in another.
                __m128 sum = _mm_mul_ps(dx, dx);
                sum = _mm_add_ps(sum, _mm_mul_ps(dy, dy));
                sum = _mm_add_ps(sum, _mm_mul_ps(dz, dz));
                sum = _mm_add_ps(sum, _mm_mul_ps(dw, dw));
                _mm_storeu_ps(oDistances, sum);
                // The comparison is strict: a distance equal to the bound leaves its bit clear,
                // and so does NaN.
                return static_cast<tBlockMask>(_mm_movemask_ps(_mm_cmplt_ps(sum, iBound)));
            }
        }
#endif

#ifdef KDTREE_WIDE_BLOCKS
        namespace
        {
            // The coordinates of node iAt in the low half, of node iAt + 4 in the high half.
            __attribute__((target("avx"), always_inline)) inline __m256 nodePair(const Node* iNodes, int32_t iAt)
            {
                return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(iNodes[iAt].point.coords)),
                                            _mm_loadu_ps(iNodes[iAt + 4].point.coords), 1);
            }

            // fourDistances for eight points.
            __attribute__((target("avx"), always_inline)) inline tBlockMask eightDistances(
                __m256 iX, __m256 iY, __m256 iZ, __m256 iW, __m256 iQx, __m256 iQy, __m256 iQz, __m256 iQw,
                __m256 iBound, float* oDistances)
            {
                const __m256 dx = _mm256_sub_ps(iX, iQx);
                const __m256 dy = _mm256_sub_ps(iY, iQy);
                const __m256 dz = _mm256_sub_ps(iZ, iQz);
                const __m256 dw = _mm256_sub_ps(iW, iQw);
                __m256 sum = _mm256_mul_ps(dx, dx);
                sum = _mm256_add_ps(sum, _mm256_mul_ps(dy, dy));
                sum = _mm256_add_ps(sum, _mm256_mul_ps(dz, dz));
                sum = _mm256_add_ps(sum, _mm256_mul_ps(dw, dw));
                _mm256_storeu_ps(oDistances, sum);
                return static_cast<tBlockMask>(_mm256_movemask_ps(_mm256_cmp_ps(sum, iBound, _CMP_LT_OQ)));
            }

            // Eight points at a time where the processor has the wider registers: two points per
            // load, one lane of four each, so each lane does what the four-wide pass does. No fused
            // multiply-add, so the sums are the ones distSqr computes.
            __attribute__((target("avx"))) tBlockMask wideBlockDistances(const Node* iNodes, int32_t iSize,
                                                                       const Point& iQuery, float iBound,
                                                                       float* oDistances)
            {
                tBlockMask below = 0;
                int32_t i = 0;
                const __m256 qx = _mm256_set1_ps(iQuery.coords[0]);
                const __m256 qy = _mm256_set1_ps(iQuery.coords[1]);
                const __m256 qz = _mm256_set1_ps(iQuery.coords[2]);
                const __m256 qw = _mm256_set1_ps(iQuery.coords[3]);
                const __m256 bound = _mm256_set1_ps(iBound);
                for (; i + 8 <= iSize; i += 8)
                {
                    // Each register pairs node i + k with node i + k + 4, because the AVX unpack
                    // and shuffle steps work within 128-bit halves. Regrouping both halves alike
                    // leaves nodes i to i + 3 in the low half and i + 4 to i + 7 in the high half.
                    // Lane numbers therefore match node order.
                    const __m256 a = nodePair(iNodes, i);
                    const __m256 b = nodePair(iNodes, i + 1);
                    const __m256 c = nodePair(iNodes, i + 2);
                    const __m256 d = nodePair(iNodes, i + 3);
                    const __m256 abLow = _mm256_unpacklo_ps(a, b);
                    const __m256 cdLow = _mm256_unpacklo_ps(c, d);
                    const __m256 abHigh = _mm256_unpackhi_ps(a, b);
                    const __m256 cdHigh = _mm256_unpackhi_ps(c, d);
                    const __m256 x = _mm256_shuffle_ps(abLow, cdLow, _MM_SHUFFLE(1, 0, 1, 0));
                    const __m256 y = _mm256_shuffle_ps(abLow, cdLow, _MM_SHUFFLE(3, 2, 3, 2));
                    const __m256 z = _mm256_shuffle_ps(abHigh, cdHigh, _MM_SHUFFLE(1, 0, 1, 0));
                    const __m256 w = _mm256_shuffle_ps(abHigh, cdHigh, _MM_SHUFFLE(3, 2, 3, 2));
                    // Shifting by i turns lane numbers into node numbers: lane 2 of the step at i
                    // = 8 sets bit 10.
                    below |= eightDistances(x, y, z, w, qx, qy, qz, qw, bound, oDistances + i) << i;
                }
                // At most seven nodes remain here. A block of 15 is done as 8, then 4, then 3
                // single ones.
                if (i + 4 <= iSize)
                {
                    __m128 x = _mm_loadu_ps(iNodes[i].point.coords);
                    __m128 y = _mm_loadu_ps(iNodes[i + 1].point.coords);
                    __m128 z = _mm_loadu_ps(iNodes[i + 2].point.coords);
                    __m128 w = _mm_loadu_ps(iNodes[i + 3].point.coords);
                    _MM_TRANSPOSE4_PS(x, y, z, w);
                    below |= fourDistances(x, y, z, w, _mm256_castps256_ps128(qx), _mm256_castps256_ps128(qy),
                                           _mm256_castps256_ps128(qz), _mm256_castps256_ps128(qw),
                                           _mm256_castps256_ps128(bound), oDistances + i)
                             << i;
                    i += 4;
                }
                for (; i < iSize; ++i)
                {
                    oDistances[i] = distSqr(iNodes[i].point, iQuery);
                    if (oDistances[i] < iBound)
                        below |= tBlockMask(1) << i;
                }
                return below;
            }

            // The same over coordinates in rows: eight points a step, no regrouping.
            __attribute__((target("avx"))) tBlockMask widePackedBlockDistances(const float* iCoords, int32_t iSize,
                                                                               int32_t iStride, const Point& iQuery,
                                                                               float iBound, float* oDistances)
            {
                tBlockMask below = 0;
                const __m256 qx = _mm256_set1_ps(iQuery.coords[0]);
                const __m256 qy = _mm256_set1_ps(iQuery.coords[1]);
                const __m256 qz = _mm256_set1_ps(iQuery.coords[2]);
                const __m256 qw = _mm256_set1_ps(iQuery.coords[3]);
                const __m256 bound = _mm256_set1_ps(iBound);
                const float* const xs = iCoords;
                const float* const ys = iCoords + iStride;
                const float* const zs = iCoords + 2 * iStride;
                const float* const ws = iCoords + 3 * iStride;
                // The last step may run past iSize into the padding of the rows. Padding of NaN
                // gives distances that do not compare below the bound, so no bit is set for it.
                // The rows need readable places up to the next multiple of eight, and oDistances
                // needs as many writable ones.
                for (int32_t i = 0; i < iSize; i += 8)
                {
                    below |= eightDistances(_mm256_loadu_ps(xs + i), _mm256_loadu_ps(ys + i), _mm256_loadu_ps(zs + i),
                                            _mm256_loadu_ps(ws + i), qx, qy, qz, qw, bound, oDistances + i)
                             << i;
                }
                return below;
            }

            // False until its initialiser has run, which selects the narrower loops. It is a plain
            // bool without synchronisation, so it must not be switched while another thread
            // searches.
            bool sWideBlocks = QVR::processorHasAvx();
        }
#endif

        // Asking for the wide loops has an effect only on a processor with AVX, since their
        // instructions would fault elsewhere. In builds without those loops the call does nothing.
        void useWideKernels(bool iWide)
        {
#ifdef KDTREE_WIDE_BLOCKS
            sWideBlocks = iWide && QVR::processorHasAvx();
#else
            (void)iWide;
#endif
        }

        // Writes the squared distance of each of the iSize nodes to oDistances and returns a mask
        // in which bit i says that node i is strictly nearer than iBound. The nodes must lie
        // consecutively from iNodes on.
        tBlockMask blockDistances(const Node* iNodes, int32_t iSize, const Point& iQuery, float iBound,
                                float* oDistances)
        {
#ifdef KDTREE_WIDE_BLOCKS
            if (sWideBlocks)
                return wideBlockDistances(iNodes, iSize, iQuery, iBound, oDistances);
#endif
            static_assert(kBlockNodes < 64, "one bit per node of a block, runs of bits by shifts below 64");
            tBlockMask below = 0;
            int32_t i = 0;
#ifdef __SSE2__
            // Four points at a time, one per lane: the same operations in the same order as distSqr.
            const __m128 qx = _mm_set1_ps(iQuery.coords[0]);
            const __m128 qy = _mm_set1_ps(iQuery.coords[1]);
            const __m128 qz = _mm_set1_ps(iQuery.coords[2]);
            const __m128 qw = _mm_set1_ps(iQuery.coords[3]);
            const __m128 bound = _mm_set1_ps(iBound);
            for (; i + 4 <= iSize; i += 4)
            {
                // Four nodes are loaded as x, y, z, w each, and the transposition turns them into
                // one register per coordinate.
                __m128 x = _mm_loadu_ps(iNodes[i].point.coords);
                __m128 y = _mm_loadu_ps(iNodes[i + 1].point.coords);
                __m128 z = _mm_loadu_ps(iNodes[i + 2].point.coords);
                __m128 w = _mm_loadu_ps(iNodes[i + 3].point.coords);
                _MM_TRANSPOSE4_PS(x, y, z, w);
                below |= fourDistances(x, y, z, w, qx, qy, qz, qw, bound, oDistances + i) << i;
            }
#endif
            for (; i < iSize; ++i)
            {
                oDistances[i] = distSqr(iNodes[i].point, iQuery);
                if (oDistances[i] < iBound)
                    below |= tBlockMask(1) << i;
            }
            return below;
        }

        // Gives the same answer as blockDistances, but from the rows that cSearchIndex lays out:
        // coordinate d of node i lies at d * iStride + i.
        tBlockMask packedBlockDistances(const float* iCoords, int32_t iSize, int32_t iStride, const Point& iQuery,
                                        float iBound, float* oDistances)
        {
#ifdef KDTREE_WIDE_BLOCKS
            if (sWideBlocks)
                return widePackedBlockDistances(iCoords, iSize, iStride, iQuery, iBound, oDistances);
#endif
            tBlockMask below = 0;
            for (int32_t i = 0; i < iSize; ++i)
            {
                // Starting from zero leaves the first square unchanged, so the sum rounds as it
                // does in the wide loop.
                float sum = 0.0f;
                for (int d = 0; d < kDimensions; ++d)
                {
                    const float diff = iCoords[d * iStride + i] - iQuery.coords[d];
                    sum += diff * diff;
                }
                oDistances[i] = sum;
                if (sum < iBound)
                    below |= tBlockMask(1) << i;
            }
            return below;
        }

#ifdef KDTREE_WIDE_BLOCKS
        namespace
        {
            // The 64-bit lane masks for four results from four 32-bit lane masks.
            __attribute__((target("avx"), always_inline)) inline __m256i refMask(__m128 iMask)
            {
                // Each 32-bit mask is doubled to fill a 64-bit lane: m0, m1, m2, m3 become m0 m0,
                // m1 m1, m2 m2, m3 m3. One distance and its 64-bit reference are thus moved or
                // left together.
                return _mm256_castps_si256(_mm256_insertf128_ps(
                    _mm256_castps128_ps256(_mm_unpacklo_ps(iMask, iMask)), _mm_unpackhi_ps(iMask, iMask), 1));
            }

            __attribute__((target("avx"))) size_t wideShiftAboveSorted(float* ioDistances, uint64_t* ioRefs,
                                                                       size_t iCount, float iValue)
            {
                size_t left = iCount;
                const __m256 value = _mm256_set1_ps(iValue);
                // The references travel through double registers because plain AVX offers the
                // masked 64-bit store for them. They are only loaded and stored, so their bits do
                // not change.
                double* const refs = reinterpret_cast<double*>(ioRefs);
                while (left >= 8)
                {
                    // Eight at a time, each block read before the one below it is written; only
                    // the farther ones are written, one place up.
                    const __m256 distances = _mm256_loadu_ps(ioDistances + left - 8);
                    const __m256 above = _mm256_cmp_ps(distances, value, _CMP_GT_OQ);
                    const __m256d low = _mm256_loadu_pd(refs + left - 8);
                    const __m256d high = _mm256_loadu_pd(refs + left - 4);
                    // The mask protects the entries that stay. An unmasked store would move them
                    // up as well and overwrite the place where the gap belongs.
                    _mm256_maskstore_ps(ioDistances + left - 7, _mm256_castps_si256(above), distances);
                    _mm256_maskstore_pd(refs + left - 3, refMask(_mm256_extractf128_ps(above, 1)), high);
                    _mm256_maskstore_pd(refs + left - 7, refMask(_mm256_castps256_ps128(above)), low);
                    const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(above));
                    // The distances ascend, so the lowest set bit marks the first farther entry:
                    // 0xE0 gives 5, and the gap is at left - 3. The added bit 8 covers the case of
                    // no farther entry, where the result is left itself.
                    if (bits != 0xFFu)
                        // The farther ones are the top lanes.
                        return left - 8 + static_cast<size_t>(__builtin_ctz(bits | 0x100u));
                    left -= 8;
                }
                for (; left > 0 && ioDistances[left - 1] > iValue; --left)
                {
                    ioDistances[left] = ioDistances[left - 1];
                    ioRefs[left] = ioRefs[left - 1];
                }
                return left;
            }
        }
#endif

        // Opens a gap for iValue in a list of ascending distances: strictly greater entries move
        // up one place together with their references, and the returned index is the free place.
        // Equal entries stay in front of it. Inserting 3 into 1, 3, 3, 7 moves the 7 to place 4
        // and returns 3. Both arrays need room for iCount + 1 entries, and writing the new entry
        // is left to the caller.
        size_t shiftAboveSorted(float* ioDistances, uint64_t* ioRefs, size_t iCount, float iValue)
        {
#ifdef KDTREE_WIDE_BLOCKS
            if (sWideBlocks)
                return wideShiftAboveSorted(ioDistances, ioRefs, iCount, iValue);
#endif
            size_t left = iCount;
#ifdef __SSE2__
            const __m128 value = _mm_set1_ps(iValue);
            for (; left >= 4; left -= 4)
            {
                // Four entries move at once only if all of them are farther. A mixed group is left
                // to the loop below, which moves single entries and finds the exact place.
                const __m128 distances = _mm_loadu_ps(ioDistances + left - 4);
                if (_mm_movemask_ps(_mm_cmpgt_ps(distances, value)) != 0xF)
                    break;
                // Both halves are read before either is written, because the stores one place up
                // overlap the places just read.
                const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ioRefs + left - 4));
                const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ioRefs + left - 2));
                _mm_storeu_ps(ioDistances + left - 3, distances);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(ioRefs + left - 1), high);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(ioRefs + left - 3), low);
            }
#endif
            for (; left > 0 && ioDistances[left - 1] > iValue; --left)
            {
                ioDistances[left] = ioDistances[left - 1];
                ioRefs[left] = ioRefs[left - 1];
            }
            return left;
        }

        // Stops at the first match, and an empty list gives false. The cost grows with the number
        // of references.
        bool containsGroup(const uint64_t* iRefs, size_t iCount, int32_t iGroup)
        {
            for (size_t i = 0; i < iCount; ++i)
                if (refGroup(iRefs[i]) == iGroup)
                    return true;
            return false;
        }
    }
}
