#include "OperatorOptions.h"

#include <map>

namespace Inference
{
    namespace
    {
        using O = cOperatorOptions;
        using K = eOptionKind;

        cOptionField padding(int iId) { return {iId, K::Padding}; }
        cOptionField byteField(int iId, int32_t O::*iMember, int32_t iDefault = 0)
        {
            return {iId, K::Byte, iMember, nullptr, nullptr, nullptr, iDefault};
        }
        cOptionField intField(int iId, int32_t O::*iMember, int32_t iDefault = 0)
        {
            return {iId, K::Int32, iMember, nullptr, nullptr, nullptr, iDefault};
        }
        cOptionField boolField(int iId, bool O::*iMember) { return {iId, K::Bool, nullptr, iMember}; }
        cOptionField floatField(int iId, float O::*iMember, float iDefault = 0.0f)
        {
            return {iId, K::Float, nullptr, nullptr, iMember, nullptr, 0, iDefault};
        }
        cOptionField listField(int iId, std::vector<int32_t> O::*iMember)
        {
            return {iId, K::IntList, nullptr, nullptr, nullptr, iMember};
        }
        cOptionField activation(int iId) { return byteField(iId, &O::fActivation); }

        std::map<int32_t, cOptionsLayout> makeLayouts()
        {
            const cOptionsLayout pool{5, {padding(0), intField(1, &O::fStrideW), intField(2, &O::fStrideH),
                                          intField(3, &O::fFilterW), intField(4, &O::fFilterH), activation(5)}};
            const cOptionsLayout reducer{27, {boolField(0, &O::fKeepDims)}};
            const cOptionsLayout maxMin{39, {}};
            return {
                {eOp_Conv2D, {1, {padding(0), intField(1, &O::fStrideW), intField(2, &O::fStrideH), activation(3),
                                  intField(4, &O::fDilationW, 1), intField(5, &O::fDilationH, 1)}}},
                {eOp_DepthwiseConv2D,
                 {2, {padding(0), intField(1, &O::fStrideW), intField(2, &O::fStrideH),
                      intField(3, &O::fDepthMultiplier), activation(4), intField(5, &O::fDilationW, 1),
                      intField(6, &O::fDilationH, 1)}}},
                {eOp_AveragePool2D, pool},
                {eOp_MaxPool2D, pool},
                {eOp_FullyConnected, {8, {activation(0), byteField(1, &O::fWeightsFormat), boolField(2, &O::fKeepNumDims)}}},
                {eOp_Softmax, {9, {floatField(0, &O::fBeta)}}},
                {eOp_Concatenation, {10, {intField(0, &O::fAxis), activation(1)}}},
                {eOp_Add, {11, {activation(0)}}},
                {eOp_L2Normalization, {12, {activation(0)}}},
                {eOp_ResizeBilinear, {15, {boolField(2, &O::fAlignCorners), boolField(3, &O::fHalfPixelCenters)}}},
                {eOp_Reshape, {17, {listField(0, &O::fNewShape)}}},
                {eOp_Mul, {21, {activation(0)}}},
                {eOp_Pad, {22, {}}},
                {eOp_BatchToSpaceND, {24, {}}},
                {eOp_SpaceToBatchND, {25, {}}},
                {eOp_Transpose, {26, {}}},
                {eOp_Mean, reducer},
                {eOp_Sum, reducer},
                {eOp_Sub, {28, {activation(0)}}},
                {eOp_Div, {29, {activation(0)}}},
                {eOp_Squeeze, {30, {listField(0, &O::fSqueezeDims)}}},
                {eOp_StridedSlice, {32, {intField(0, &O::fBeginMask), intField(1, &O::fEndMask),
                                         intField(2, &O::fEllipsisMask), intField(3, &O::fNewAxisMask),
                                         intField(4, &O::fShrinkAxisMask)}}},
                {eOp_Exp, {33, {}}},
                {eOp_Split, {35, {intField(0, &O::fNumSplits)}}},
                {eOp_Dequantize, {38, {}}},
                {eOp_Maximum, maxMin},
                {eOp_Minimum, maxMin},
                {eOp_Neg, {42, {}}},
                {eOp_Slice, {48, {}}},
                {eOp_TransposeConv, {49, {padding(0), intField(1, &O::fStrideW), intField(2, &O::fStrideH)}}},
                {eOp_Pack, {59, {intField(0, &O::fCount), intField(1, &O::fAxis)}}},
                {eOp_Unpack, {64, {intField(0, &O::fCount), intField(1, &O::fAxis)}}},
                {eOp_ResizeNearestNeighbor, {74, {boolField(0, &O::fAlignCorners), boolField(1, &O::fHalfPixelCenters)}}},
                {eOp_LeakyRelu, {75, {floatField(0, &O::fAlpha)}}},
                {eOp_SplitV, {79, {intField(0, &O::fNumSplits)}}},
                {eOp_Quantize, {89, {}}},
                {eOp_HardSwish, {91, {}}},
                {eOp_BatchMatMul, {101, {boolField(0, &O::fAdjX), boolField(1, &O::fAdjY)}}},
            };
        }
    }

    const cOptionsLayout& optionsLayout(int32_t iCode)
    {
        static const std::map<int32_t, cOptionsLayout> sLayouts = makeLayouts();
        static const cOptionsLayout sNone;
        const auto found = sLayouts.find(iCode);
        return found == sLayouts.end() ? sNone : found->second;
    }
}
