#include "kdTree.h"

#include <utility>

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
}
