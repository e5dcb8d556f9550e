#pragma once
// A flatbuffer model file read into plain structures: each subgraph's tensors (with the constant
// data copied out of the file), its operators with their options, the graph's inputs and outputs,
// and the tensor maps of the main subgraph's signatures. Every offset, size and index of the file is
// checked while it is read, so the interpreter never looks into the file's bytes again.

#include "Tensor.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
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
        eOp_DepthToSpace = 5,
        eOp_Dequantize = 6,
        eOp_EmbeddingLookup = 7,
        eOp_Floor = 8,
        eOp_FullyConnected = 9,
        eOp_L2Normalization = 11,
        eOp_L2Pool2D = 12,
        eOp_LocalResponseNormalization = 13,
        eOp_Logistic = 14,
        eOp_Lstm = 16,
        eOp_MaxPool2D = 17,
        eOp_Mul = 18,
        eOp_Relu = 19,
        eOp_ReluN1To1 = 20,
        eOp_Relu6 = 21,
        eOp_Reshape = 22,
        eOp_ResizeBilinear = 23,
        eOp_Rnn = 24,
        eOp_Softmax = 25,
        eOp_SpaceToDepth = 26,
        eOp_Svdf = 27,
        eOp_Tanh = 28,
        eOp_Custom = 32,  // a custom operator, named by its code table's custom code
        eOp_Pad = 34,
        eOp_UnidirectionalSequenceRnn = 35,
        eOp_Gather = 36,
        eOp_BatchToSpaceND = 37,
        eOp_SpaceToBatchND = 38,
        eOp_Transpose = 39,
        eOp_Mean = 40,
        eOp_Sub = 41,
        eOp_Div = 42,
        eOp_Squeeze = 43,
        eOp_UnidirectionalSequenceLstm = 44,
        eOp_StridedSlice = 45,
        eOp_BidirectionalSequenceRnn = 46,
        eOp_Exp = 47,
        eOp_TopKV2 = 48,
        eOp_Split = 49,
        eOp_LogSoftmax = 50,
        eOp_BidirectionalSequenceLstm = 52,
        eOp_Cast = 53,
        eOp_Prelu = 54,
        eOp_Maximum = 55,
        eOp_ArgMax = 56,
        eOp_Minimum = 57,
        eOp_Less = 58,
        eOp_Neg = 59,
        eOp_PadV2 = 60,
        eOp_Greater = 61,
        eOp_GreaterEqual = 62,
        eOp_LessEqual = 63,
        eOp_Select = 64,
        eOp_Slice = 65,
        eOp_Sin = 66,
        eOp_TransposeConv = 67,
        eOp_SparseToDense = 68,
        eOp_Tile = 69,
        eOp_ExpandDims = 70,
        eOp_Equal = 71,
        eOp_NotEqual = 72,
        eOp_Log = 73,
        eOp_Sum = 74,
        eOp_Sqrt = 75,
        eOp_Rsqrt = 76,
        eOp_Shape = 77,
        eOp_Pow = 78,
        eOp_ArgMin = 79,
        eOp_FakeQuant = 80,
        eOp_ReduceProd = 81,
        eOp_ReduceMax = 82,
        eOp_Pack = 83,
        eOp_LogicalOr = 84,
        eOp_OneHot = 85,
        eOp_LogicalAnd = 86,
        eOp_LogicalNot = 87,
        eOp_Unpack = 88,
        eOp_ReduceMin = 89,
        eOp_FloorDiv = 90,
        eOp_ReduceAny = 91,
        eOp_Square = 92,
        eOp_ZerosLike = 93,
        eOp_Fill = 94,
        eOp_FloorMod = 95,
        eOp_Range = 96,
        eOp_ResizeNearestNeighbor = 97,
        eOp_LeakyRelu = 98,
        eOp_SquaredDifference = 99,
        eOp_MirrorPad = 100,
        eOp_Abs = 101,
        eOp_SplitV = 102,
        eOp_Unique = 103,
        eOp_Ceil = 104,
        eOp_ReverseV2 = 105,
        eOp_AddN = 106,
        eOp_GatherNd = 107,
        eOp_Cos = 108,
        eOp_Where = 109,
        eOp_Rank = 110,
        eOp_Elu = 111,
        eOp_ReverseSequence = 112,
        eOp_Quantize = 114,
        eOp_MatrixDiag = 113,
        eOp_MatrixSetDiag = 115,
        eOp_Round = 116,
        eOp_HardSwish = 117,
        eOp_If = 118,
        eOp_While = 119,
        eOp_NonMaxSuppressionV4 = 120,
        eOp_NonMaxSuppressionV5 = 121,
        eOp_ScatterNd = 122,
        eOp_SelectV2 = 123,
        eOp_Densify = 124,
        eOp_SegmentSum = 125,
        eOp_BatchMatMul = 126,
        eOp_Cumsum = 128,
        eOp_CallOnce = 129,
        eOp_BroadcastTo = 130,
        eOp_Rfft2d = 131,
        eOp_Conv3D = 132,
        eOp_Imag = 133,
        eOp_Real = 134,
        eOp_ComplexAbs = 135,
        eOp_ReduceAll = 140,
        eOp_Conv3DTranspose = 141,
        eOp_BroadcastArgs = 145,
        eOp_Bucketize = 147,
        eOp_Gelu = 150,
        eOp_DynamicUpdateSlice = 151,
        eOp_Relu0To1 = 152,
        eOp_UnsortedSegmentProd = 153,
        eOp_UnsortedSegmentMax = 154,
        eOp_UnsortedSegmentSum = 155,
        eOp_Atan2 = 156,
        eOp_UnsortedSegmentMin = 157,
        eOp_Sign = 158,
        eOp_Bitcast = 159,
        eOp_BitwiseXor = 160,
        eOp_RightShift = 161,
        eOp_LshProjection = 15,
        eOp_SkipGram = 30,
        eOp_RandomStandardNormal = 146,
        eOp_RandomUniform = 148,
        eOp_Multinomial = 149,
        eOp_HashtableLookup = 10,
        eOp_EmbeddingLookupSparse = 33,
        eOp_Hashtable = 136,
        eOp_HashtableFind = 137,
        eOp_HashtableImport = 138,
        eOp_HashtableSize = 139,
        eOp_VarHandle = 142,
        eOp_ReadVariable = 143,
        eOp_AssignVariable = 144,
        // The converter's composite (attention, group or L2 normalisation, ...): a call of its
        // decomposition subgraph. Its options are in the operator's second options table.
        eOp_StablehloComposite = 206,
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
        // FullyConnected, BatchMatMul and the recurrent operators with int8 weights and float inputs:
        // the inputs quantised with a zero point of their own rather than symmetrically.
        bool fAsymmetricQuantizeInputs = false;
        bool fHasNewShape = false;    // Reshape
        std::vector<int32_t> fNewShape;
        std::vector<int32_t> fSqueezeDims;
        int32_t fBeginMask = 0, fEndMask = 0, fEllipsisMask = 0, fNewAxisMask = 0, fShrinkAxisMask = 0;  // StridedSlice
        bool fOffset = false;         // StridedSlice: each end counts from its begin
        bool fAlignCorners = false, fHalfPixelCenters = false;  // resizes
        bool fAdjX = false, fAdjY = false;  // BatchMatMul
        int32_t fOutputType = -1;     // ArgMax, ArgMin, Shape: the file's type code of the result (-1: none given)
        int32_t fBatchDims = 0;       // Gather
        int32_t fBlockSize = 0;       // SpaceToDepth, DepthToSpace
        int32_t fMirrorMode = 0;      // MirrorPad: 0 REFLECT, 1 SYMMETRIC
        bool fExclusive = false, fReverse = false;  // Cumsum
        bool fApproximate = false;    // Gelu
        std::vector<float> fBoundaries;  // Bucketize
        bool fValidateIndices = false;   // SparseToDense
        float fQuantMin = 0.0f, fQuantMax = 0.0f;  // FakeQuant: the range of the values
        int32_t fNumBits = 8;         // FakeQuant
        bool fNarrowRange = false;    // FakeQuant: the lowest level unused
        float fCellClip = 0.0f, fProjClip = 0.0f;  // Lstm, UnidirectionalSequenceLstm (0: no clipping)
        bool fTimeMajor = false;      // UnidirectionalSequenceLstm, the sequence RNNs
        bool fDiagonalRecurrentTensors = false;  // UnidirectionalSequenceLstm: recurrent weights as diagonals (not run)
        // Conv2D, FullyConnected, TransposeConv: the file's type code of the bias and the sums (0: as
        // the bias tensor says).
        int32_t fQuantizedBiasType = 0;
        bool fMergeOutputs = false;   // the bidirectional sequence operators: both directions in one result
        int32_t fKernelType = 0;      // Lstm: 0 full, 1 basic
        int32_t fRank = 0;            // Svdf
        int32_t fSeqDim = 0, fBatchDim = 0;  // ReverseSequence
        int32_t fRadius = 5;          // LocalResponseNormalization, with fBias, fAlpha (fAlpha above) and fBetaLrn
        float fBias = 1.0f, fLrnAlpha = 1.0f, fLrnBeta = 0.5f;
        // The subgraphs of the control-flow operators, by their index in the file (0 is the main one).
        int32_t fCondSubgraph = 0, fBodySubgraph = 0;  // While
        int32_t fThenSubgraph = 0, fElseSubgraph = 0;  // If
        int32_t fInitSubgraph = 0;                     // CallOnce
        int32_t fDecompositionSubgraph = 0;            // StablehloComposite, with its name and version
        std::string fCompositeName;
        std::vector<uint8_t> fCompositeAttributes;  // a flexbuffer map, kept as the file holds it
        int32_t fCompositeVersion = 0;
        int32_t fStrideD = 1, fDilationD = 1;  // Conv3D, Conv3DTranspose: along the depth
        int64_t fSeed = 0, fSeed2 = 0;  // RandomUniform, RandomStandardNormal, Multinomial (both 0: seeded at random)
        int32_t fLshType = 0;           // LshProjection: 1 SPARSE, 2 DENSE
        int32_t fNgramSize = 0, fMaxSkipSize = 0;  // SkipGram
        bool fIncludeAllNgrams = false;            // SkipGram: the shorter n-grams as well
        std::string fContainer, fSharedName;  // VarHandle: the name of the variable
        int32_t fTableId = 0;                 // Hashtable: the table's resource id
        int32_t fKeyType = 0, fValueType = 0; // Hashtable: the file's type codes of keys and values
        int32_t fCombiner = 0;                // EmbeddingLookupSparse: 0 SUM, 1 MEAN, 2 SQRTN
        bool fPotScaleInt16 = true;           // Add, Sub: int16 operands of power-of-two scales are shifted
    };

    struct cOperatorDef
    {
        int32_t fCode = 0;             // builtin operator code
        int32_t fVersion = 1;          // the operator code's version
        std::string fCustomCode;       // non-empty for a custom operator
        std::vector<uint8_t> fCustomOptions;  // a custom operator's options as stored (a flexbuffer map)
        std::vector<int32_t> fInputs;  // tensor indices; -1 for an omitted optional input
        std::vector<int32_t> fOutputs;
        cOperatorOptions fOptions;
    };

    struct cSignature
    {
        std::map<std::string, int32_t> fInputs;   // name -> tensor index
        std::map<std::string, int32_t> fOutputs;
    };

    // One subgraph: its tensors (constants hold their data, the others none yet), its operators in
    // the order they run, and its inputs and outputs.
    struct cSubgraphDef
    {
        std::vector<cTensor> fTensors;
        std::vector<cOperatorDef> fOperators;
        std::vector<int32_t> fInputs;
        std::vector<int32_t> fOutputs;
    };

    // The subgraph indices an operator names (a WHILE's condition and body, an IF's branches, a
    // CALL_ONCE's initialisation), each with the name of its option for messages.
    std::vector<std::pair<const char*, int32_t>> calledSubgraphs(const cOperatorDef& iOp);

    // The most subgraphs a model file may have, and how deep their calls may nest (a WHILE whose
    // body holds an IF is two deep): real models nest two or three deep.
    constexpr size_t kMaxSubgraphs = 1024;
    constexpr size_t kMaxSubgraphDepth = 16;

    // The main subgraph (subgraph 0) itself, and the others the control-flow operators run.
    class cModelGraph : public cSubgraphDef
    {
    public:
        // Null (after a report) when the bytes are no valid model or use what this interpreter
        // cannot hold (a tensor type other than float32/int32, a size beyond the limits).
        static std::unique_ptr<cModelGraph> buildFromBuffer(const uint8_t* iData, size_t iSize,
                                                            iErrorReporter& iReporter);

        std::map<std::string, cSignature> fSignatures;  // by signature key, main subgraph only
        std::vector<cSubgraphDef> fSubgraphs;           // subgraphs 1, 2, ... of the file

        size_t subgraphCount() const { return 1 + fSubgraphs.size(); }
        const cSubgraphDef& subgraph(size_t iIndex) const { return iIndex == 0 ? *this : fSubgraphs.at(iIndex - 1); }
    };
}
