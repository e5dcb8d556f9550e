#pragma once
// A flatbuffer model file read into plain structures: the main subgraph's tensors (with the
// constant data copied out of the file), its operators with their options, the graph's inputs
// and outputs, and the tensor maps of its signatures. Every offset, size and index of the file is
// checked while it is read, so the interpreter never looks into the file's bytes again.

#include "Tensor.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Inference
{
    class iErrorReporter
    {
    public:
        virtual ~iErrorReporter() = default;
        virtual void report(const std::string& iMessage) = 0;
    };

    // Writes each report to the log as an error line.
    iErrorReporter& defaultErrorReporter();

    // Builtin operator codes this interpreter knows (the values of the file format).
    enum eBuiltinOperator : int32_t
    {
        eOp_Add = 0,
        eOp_AveragePool2D = 1,
        eOp_Concatenation = 2,
        eOp_Conv2D = 3,
        eOp_DepthwiseConv2D = 4,
        eOp_Dequantize = 6,
        eOp_FullyConnected = 9,
        eOp_L2Normalization = 11,
        eOp_Logistic = 14,
        eOp_MaxPool2D = 17,
        eOp_Mul = 18,
        eOp_Relu = 19,
        eOp_Relu6 = 21,
        eOp_Reshape = 22,
        eOp_ResizeBilinear = 23,
        eOp_Softmax = 25,
        eOp_Tanh = 28,
        eOp_Pad = 34,
        eOp_BatchToSpaceND = 37,
        eOp_SpaceToBatchND = 38,
        eOp_Transpose = 39,
        eOp_Mean = 40,
        eOp_Sub = 41,
        eOp_Div = 42,
        eOp_Squeeze = 43,
        eOp_StridedSlice = 45,
        eOp_Exp = 47,
        eOp_Split = 49,
        eOp_Maximum = 55,
        eOp_ArgMax = 56,
        eOp_Minimum = 57,
        eOp_Neg = 59,
        eOp_Slice = 65,
        eOp_TransposeConv = 67,
        eOp_Sum = 74,
        eOp_Pack = 83,
        eOp_Unpack = 88,
        eOp_ResizeNearestNeighbor = 97,
        eOp_LeakyRelu = 98,
        eOp_SplitV = 102,
        eOp_Quantize = 114,
        eOp_HardSwish = 117,
        eOp_BatchMatMul = 126,
    };

    // Fused activations of the file format.
    enum eActivation : int32_t
    {
        eActivation_None = 0,
        eActivation_Relu = 1,
        eActivation_ReluN1To1 = 2,
        eActivation_Relu6 = 3,
        eActivation_Tanh = 4,
    };

    // The options of every supported operator in one record; each operator reads its own fields
    // (OperatorOptions.h says which).
    struct cOperatorOptions
    {
        int32_t fActivation = eActivation_None;
        bool fPaddingValid = false;  // convolutions and pools: SAME (false) or VALID
        int32_t fStrideW = 1, fStrideH = 1;
        int32_t fDilationW = 1, fDilationH = 1;
        int32_t fDepthMultiplier = 1;  // DepthwiseConv2D
        int32_t fFilterW = 1, fFilterH = 1;  // pools
        float fBeta = 1.0f;           // Softmax
        float fAlpha = 0.2f;          // LeakyRelu
        int32_t fAxis = 0;            // Concatenation, Pack, Unpack
        int32_t fCount = 0;           // Pack: values, Unpack: outputs
        int32_t fNumSplits = 0;       // Split, SplitV
        bool fKeepDims = false;       // Mean, Sum
        bool fKeepNumDims = false;    // FullyConnected
        int32_t fWeightsFormat = 0;   // FullyConnected: only the default is run
        bool fHasNewShape = false;    // Reshape
        std::vector<int32_t> fNewShape;
        std::vector<int32_t> fSqueezeDims;
        int32_t fBeginMask = 0, fEndMask = 0, fEllipsisMask = 0, fNewAxisMask = 0, fShrinkAxisMask = 0;  // StridedSlice
        bool fAlignCorners = false, fHalfPixelCenters = false;  // resizes
        bool fAdjX = false, fAdjY = false;  // BatchMatMul
    };

    struct cOperatorDef
    {
        int32_t fCode = 0;             // builtin operator code
        std::string fCustomCode;       // non-empty for a custom operator
        std::vector<int32_t> fInputs;  // tensor indices; -1 for an omitted optional input
        std::vector<int32_t> fOutputs;
        cOperatorOptions fOptions;
    };

    struct cSignature
    {
        std::map<std::string, int32_t> fInputs;   // name -> tensor index
        std::map<std::string, int32_t> fOutputs;
    };

    class cModelGraph
    {
    public:
        // Null (after a report) when the bytes are no valid model or use what this interpreter
        // cannot hold (a tensor type other than float32/int32, a size beyond the limits).
        static std::unique_ptr<cModelGraph> buildFromBuffer(const uint8_t* iData, size_t iSize,
                                                            iErrorReporter& iReporter);

        std::vector<cTensor> fTensors;  // constants hold their data, the others none yet
        std::vector<cOperatorDef> fOperators;
        std::vector<int32_t> fInputs;
        std::vector<int32_t> fOutputs;
        std::map<std::string, cSignature> fSignatures;  // by signature key, main subgraph only
    };
}
