// DENSIFY: the dense tensor of a sparse constant (float32, float16 or int8, as the converter writes
// them for pruned weights), zero wherever its layout names no value. The model reader checked the
// layout against the dense shape, so every position it names lies inside the result.

#include "tavrin/inference/support/TypedKernelSupport.h"

namespace Inference
{
    namespace
    {
        using namespace TypedSupport;

        eStatus prepareDensify(cOpContext& c)
        {
            if (requireCounts(c, 1, 1, 1) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* in = c.input(0);
            cTensor* out = c.output(0);
            if (!in->fSparsity)
                return c.fail("DENSIFY needs a sparse constant input");
            if (!isOneOf(in->fType, {eTensorType::Float32, eTensorType::Float16, eTensorType::Int8}) ||
                out->fType != in->fType)
                return c.fail(std::string("DENSIFY makes float32, float16 or int8 tensors of their own type, not ") +
                              typeName(in->fType) + " to " + typeName(out->fType));
            out->fDims = in->fDims;
            return eStatus::Ok;
        }

        // Level by level, the dense offset of each position (a dense level's children of position p
        // are p * size + i, a compressed one's its segment of indices); the last level's positions
        // take the values in order.
        void evalDensify(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            const cSparsity& layout = *in.fSparsity;
            const size_t rank = in.fDims.size();
            std::vector<int64_t> strides(rank, 1);
            for (size_t d = rank - 1; d-- > 0;)
                strides[d] = strides[d + 1] * in.fDims[d + 1];
            // A position along a level moves the dense offset by this much: a block's positions by
            // the stride of the dimension it splits, a split dimension's by that times the block size.
            std::vector<int64_t> step(layout.fLevels.size());
            for (size_t l = 0; l < step.size(); ++l)
            {
                const size_t at = size_t(layout.fTraversalOrder[l]);
                if (at >= rank)
                    step[l] = strides[size_t(layout.fBlockMap[at - rank])];
                else
                {
                    step[l] = strides[at];
                    for (size_t k = 0; k < layout.fBlockMap.size(); ++k)
                        if (size_t(layout.fBlockMap[k]) == at)
                            for (size_t b = 0; b < layout.fLevels.size(); ++b)
                                if (size_t(layout.fTraversalOrder[b]) == rank + k)
                                    step[l] *= layout.fLevels[b].fDenseSize;
                }
            }
            std::vector<int64_t> offsets{0}, next;
            for (size_t l = 0; l < layout.fLevels.size(); ++l)
            {
                const cSparseLevel& level = layout.fLevels[l];
                next.clear();
                for (size_t p = 0; p < offsets.size(); ++p)
                    if (!level.fCompressed)
                        for (int32_t i = 0; i < level.fDenseSize; ++i)
                            next.push_back(offsets[p] + i * step[l]);
                    else
                        for (int32_t k = level.fSegments[p]; k < level.fSegments[p + 1]; ++k)
                            next.push_back(offsets[p] + level.fIndices[size_t(k)] * step[l]);
                offsets.swap(next);
            }
            const size_t size = elementSize(in.fType);
            uint8_t* y = static_cast<uint8_t*>(out.rawData());
            const uint8_t* x = static_cast<const uint8_t*>(in.rawData());
            std::memset(y, 0, out.bytes());
            for (size_t v = 0; v < offsets.size() && int64_t(v) < in.elements(); ++v)
                if (offsets[v] >= 0 && offsets[v] < out.elements())
                    std::memcpy(y + size_t(offsets[v]) * size, x + v * size, size);
        }

        // The dense result written, and each level's positions visited.
        int64_t densifyWork(const cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            int64_t positions = 1, work = c.output(0)->shapeElements();
            for (const cSparseLevel& level : in.fSparsity->fLevels)
            {
                positions = level.fCompressed ? int64_t(level.fIndices.size()) : positions * level.fDenseSize;
                work += positions;
            }
            return work;
        }

        // Raw values: an int8 result keeps the stored values and the quantisation of its input.
        const cKernel kDensify{"DENSIFY", prepareDensify, evalDensify, true, true, densifyWork};
    }

    void addSparseKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_Densify] = &kDensify;
    }
}
