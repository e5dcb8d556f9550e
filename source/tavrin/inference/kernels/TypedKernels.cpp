// Registers the kernels of the further operator kinds, DEQUANTIZE of half-precision constants, and
// lets the kernels that only move bytes of the element size take every element type.

#include "tavrin/inference/support/TypedKernelSupport.h"

#include <deque>

namespace Inference::TypedKernels
{
    using namespace TypedSupport;

    // Quantised inputs arrive as float copies (the interpreter's copying does the work); float16
    // constants are widened here.
    eStatus prepareDequantize(cOpContext& c)
    {
        if (requireCounts(c, 1, 1, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* in = c.input(0);
        if (!isOneOf(in->fType, {eTensorType::Float32, eTensorType::Float16}) || !KernelSupport::isFloat(c.output(0)))
            return c.fail(std::string("DEQUANTIZE takes quantised or float16 values to float32, not ") +
                          typeName(in->fType) + " to " + typeName(c.output(0)->fType));
        c.output(0)->fDims = in->fDims;
        return eStatus::Ok;
    }

    void evalDequantize(cOpContext& c)
    {
        const cTensor& in = *c.input(0);
        float* y = c.output(0)->floatData();
        if (const uint16_t* half = in.halfData())
            for (int64_t i = 0; i < in.elements(); ++i)
                y[i] = halfToFloat(half[i]);
        else
            KernelSupport::evalCopy(c);
    }

    // Of constant weights, computed once when tensors are allocated (the last flag).
    const cKernel kDequantize{"DEQUANTIZE", prepareDequantize, evalDequantize, true, false, nullptr,
                              false,        false,             false,          false, true};

    // Kernels whose values move as bytes of the element size, whatever the type.
    constexpr int32_t kMovingOperators[] = {eOp_Reshape,   eOp_Squeeze, eOp_Pad,           eOp_Slice,
                                            eOp_StridedSlice, eOp_Transpose, eOp_Split,     eOp_SplitV,
                                            eOp_Pack,      eOp_Unpack,  eOp_SpaceToBatchND, eOp_BatchToSpaceND};
}

namespace Inference
{
    void addTypedKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        static std::deque<cKernel> sTypeFree;
        for (int32_t code : TypedKernels::kMovingOperators)
        {
            const auto found = ioKernels.find(code);
            if (found == ioKernels.end())
                continue;
            cKernel kernel = *found->second;
            kernel.fChecksTypes = true;
            sTypeFree.push_back(kernel);
            found->second = &sTypeFree.back();
        }
        addMathKernels(ioKernels);
        addComparisonKernels(ioKernels);
        addReductionKernels(ioKernels);
        addIndexKernels(ioKernels);
        addShapeKernels(ioKernels);
        addArrangeKernels(ioKernels);
        addRecurrentKernels(ioKernels);
        addSignalKernels(ioKernels);
        addControlFlowKernels(ioKernels);
        addVolumeKernels(ioKernels);
        addSparseKernels(ioKernels);
        addRandomKernels(ioKernels);
        addHashingKernels(ioKernels);
        addTextKernels(ioKernels);
        addValueShapedKernels(ioKernels);
        addResourceKernels(ioKernels);
        addLookupKernels(ioKernels);
        ioKernels[eOp_Dequantize] = &TypedKernels::kDequantize;
    }
}
