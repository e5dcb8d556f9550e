#include "kdTree.h"

#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace kdTree
{
    int32_t partition(std::vector<Point>& ioPoints, int iDimension, int32_t iLeft, int32_t iRight)
    {
        if (iLeft > iRight)
            THROW(std::runtime_error("left is to the right of right!"));
        const int dim = iDimension;
        const int32_t mid = (iLeft + iRight) / 2;
        const float L = ioPoints[iLeft].coords[dim];
        const float M = ioPoints[mid].coords[dim];
        const float H = ioPoints[iRight].coords[dim];
        if ((M >= L && H >= M) || (M >= H && L >= M))
            std::swap(ioPoints[iLeft], ioPoints[mid]);
        else if ((H >= L && M >= H) || (H >= M && L >= H))
            std::swap(ioPoints[iLeft], ioPoints[iRight]);

        const float pivot = ioPoints[iLeft].coords[dim];
        const float atMid = ioPoints[mid].coords[dim];
        const float atRight = ioPoints[iRight].coords[dim];
        const bool between = (atMid <= pivot && pivot <= atRight) || (atRight <= pivot && pivot <= atMid);
        if (!between)
            THROW(std::runtime_error("points[left][dim] is not the median of the three points"));

        int32_t i = iLeft + 1;
        int32_t j = iRight;
        for (;;)
        {
            while (i <= iRight && ioPoints[i].coords[dim] <= pivot)
                ++i;
            while (j > iLeft && ioPoints[j].coords[dim] > pivot)
                --j;
            if (j < i)
                break;
            std::swap(ioPoints[i], ioPoints[j]);
            // Both now lie on their sides; stepping past them also ends the pass over values that
            // do not compare.
            ++i;
            --j;
        }
        std::swap(ioPoints[iLeft], ioPoints[j]);
        return j;
    }

    int32_t build(std::vector<Node>& ioNodes, int iDimension, std::vector<Point>& ioPoints, int32_t iLeft,
                  int32_t iRight, int32_t& ioCounter)
    {
        if (iLeft > iRight)
            return -1;
        if (iLeft < 0 || static_cast<size_t>(iRight) >= ioPoints.size())
            THROW(std::out_of_range("kdTree::build: range outside the points"));
        const int32_t root = ioCounter;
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
            node.right = m == range.fRight ? -1 : range.fNumber + 1 + (m - range.fLeft);
            if (node.right != -1)
                work.push_back({m + 1, range.fRight, next, node.right});
            if (node.left != -1)
                work.push_back({range.fLeft, m - 1, next, node.left});
        }
        ioCounter += iRight - iLeft + 1;
        return root;
    }

    namespace Detail
    {
        namespace
        {
            thread_local cSearchScratch tScratch;

            // Buffers grown past this many results are given back after the search.
            constexpr size_t kKeptCapacity = 4096;
        }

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
            if (!fOwn && (fScratch->fPoints.capacity() > kKeptCapacity || fScratch->fGiven.capacity() > kKeptCapacity ||
                          fScratch->fPending.capacity() > kKeptCapacity))
                *fScratch = cSearchScratch();
        }

        int32_t subtreeEnd(const std::vector<Node>& iNodes, int32_t iNode)
        {
            // The last node in pre-order: right child where there is one, else left child.
            int32_t last = iNode;
            for (;;)
            {
                if (last < 0 || static_cast<size_t>(last) >= iNodes.size())
                    THROW(std::out_of_range("kdTree::findNearest: node number outside the tree"));
                const Node& node = iNodes[static_cast<size_t>(last)];
                const int32_t next = node.right != -1 ? node.right : node.left;
                if (next == -1)
                    return last + 1;
                if (next <= last)
                    throwNotPreOrder();
                last = next;
            }
        }

        void throwNotPreOrder()
        {
            THROW(std::runtime_error("kdTree::findNearest: the nodes are not numbered in pre-order"));
        }

        uint32_t blockDistances(const Node* iNodes, int32_t iSize, const Point& iQuery, float iBound,
                                float* oDistances)
        {
            static_assert(kBlockNodes < 32, "one bit per node of a block, runs of bits by shifts below 32");
            uint32_t below = 0;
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
                __m128 x = _mm_loadu_ps(iNodes[i].point.coords);
                __m128 y = _mm_loadu_ps(iNodes[i + 1].point.coords);
                __m128 z = _mm_loadu_ps(iNodes[i + 2].point.coords);
                __m128 w = _mm_loadu_ps(iNodes[i + 3].point.coords);
                _MM_TRANSPOSE4_PS(x, y, z, w);
                const __m128 dx = _mm_sub_ps(x, qx);
                const __m128 dy = _mm_sub_ps(y, qy);
                const __m128 dz = _mm_sub_ps(z, qz);
                const __m128 dw = _mm_sub_ps(w, qw);
                __m128 sum = _mm_mul_ps(dx, dx);
                sum = _mm_add_ps(sum, _mm_mul_ps(dy, dy));
                sum = _mm_add_ps(sum, _mm_mul_ps(dz, dz));
                sum = _mm_add_ps(sum, _mm_mul_ps(dw, dw));
                _mm_storeu_ps(oDistances + i, sum);
                below |= static_cast<uint32_t>(_mm_movemask_ps(_mm_cmplt_ps(sum, bound))) << i;
            }
#endif
            for (; i < iSize; ++i)
            {
                oDistances[i] = distSqr(iNodes[i].point, iQuery);
                if (oDistances[i] < iBound)
                    below |= 1u << i;
            }
            return below;
        }

        size_t countNotAbove(const float* iValues, size_t iCount, float iValue)
        {
            size_t count = 0;
            size_t i = 0;
#ifdef __SSE2__
            const __m128 value = _mm_set1_ps(iValue);
            __m128i lanes = _mm_setzero_si128();  // each comparison adds -1 or 0 per lane
            for (; i + 4 <= iCount; i += 4)
                lanes = _mm_sub_epi32(lanes, _mm_castps_si128(_mm_cmple_ps(_mm_loadu_ps(iValues + i), value)));
            int32_t perLane[4];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(perLane), lanes);
            count = size_t(perLane[0]) + size_t(perLane[1]) + size_t(perLane[2]) + size_t(perLane[3]);
#endif
            for (; i < iCount; ++i)
                if (iValues[i] <= iValue)
                    ++count;
            return count;
        }

        bool containsGroup(const int32_t* iGroups, size_t iCount, int32_t iGroup)
        {
            size_t i = 0;
#ifdef __SSE2__
            const __m128i wanted = _mm_set1_epi32(iGroup);
            for (; i + 8 <= iCount; i += 8)
            {
                const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iGroups + i));
                const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iGroups + i + 4));
                const __m128i equal = _mm_or_si128(_mm_cmpeq_epi32(low, wanted), _mm_cmpeq_epi32(high, wanted));
                if (_mm_movemask_epi8(equal) != 0)
                    return true;
            }
#endif
            for (; i < iCount; ++i)
                if (iGroups[i] == iGroup)
                    return true;
            return false;
        }
    }
}
