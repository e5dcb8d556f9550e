/*
 * Describes as data how each operator's options lie in a model file, so that code handling them
 * can walk a list of fields instead of having a case per operator. Small helpers build field
 * descriptions that tie a field id and a storage kind to a member of cOperatorOptions; makeLayouts
 * groups them by operator code, together with the number of the options table in its union.
 * optionsLayout looks a layout up by operator code, while optionsTableName goes from a union
 * number to a name. The two rest on the same numbering, so a layout's number has to match the
 * name's position in the name arrays. The shared state is constant once built on first use, so no
 * call order is needed.
 */
#include "OperatorOptions.h"

#include <iterator>
#include <map>

namespace Inference
{
    namespace
    {
        using O = cOperatorOptions;
        using K = eOptionKind;

        // Padding has a kind of its own and names no member, so whoever walks the layout has to
        // know from the kind alone where the value belongs.
        cOptionField padding(int iId) { return {iId, K::Padding}; }
        // For values the file stores in one byte, such as enum codes, though the member is a full
        // int32_t. The kind has to follow the width in the file, not that of the member: a byte
        // field described as Int32 would take in three neighbouring bytes. The default stands for
        // a field absent from the table, as flatbuffers usually leave out a field that equals its
        // default.
        cOptionField byteField(int iId, int32_t O::*iMember, int32_t iDefault = 0)
        {
            // The initialiser goes by position: integer, bool, float and int list members, then
            // the integer default. The three nulls keep the places of the kinds not used here, so
            // reordering the members of cOptionField would break these helpers.
            return {iId, K::Byte, iMember, nullptr, nullptr, nullptr, iDefault};
        }
        // Same shape as byteField but four bytes wide in the file. The default matters where zero
        // is no sensible value: the dilations pass 1, so a convolution whose table omits them is
        // undilated and does not get a dilation of 0.
        cOptionField intField(int iId, int32_t O::*iMember, int32_t iDefault = 0)
        {
            return {iId, K::Int32, iMember, nullptr, nullptr, nullptr, iDefault};
        }
        // A default of true is needed where the format's absent value is true, as for
        // fPotScaleInt16 of Add and Sub. Leaving it out there would silently turn the flag off for
        // files that omit the field.
        cOptionField boolField(int iId, bool O::*iMember, bool iDefault = false)
        {
            // Bools have no default slot of their own; theirs is kept as 0 or 1 in the integer
            // one.
            return {iId, K::Bool, nullptr, iMember, nullptr, nullptr, iDefault ? 1 : 0};
        }
        cOptionField floatField(int iId, float O::*iMember, float iDefault = 0.0f)
        {
            // The 0 fills the integer default so that iDefault lands in the float default behind
            // it. Without it the float would be taken for the integer default.
            return {iId, K::Float, nullptr, nullptr, iMember, nullptr, 0, iDefault};
        }
        // Lists take no default value: a vector has no scalar to fall back on.
        cOptionField listField(int iId, std::vector<int32_t> O::*iMember)
        {
            return {iId, K::IntList, nullptr, nullptr, nullptr, iMember};
        }
        // The pointers for this kind and the next ones (64-bit integers, bytes, strings) are set
        // by name after construction, which saves counting nulls up to their position. The kind
        // and the pointer have to agree, as the kind tells which pointer is to be followed.
        cOptionField floatListField(int iId, std::vector<float> O::*iMember)
        {
            cOptionField f{iId, K::FloatList};
            f.fFloats = iMember;
            return f;
        }
        // Used for the two seeds of the random operators, which are eight bytes wide in the file;
        // an Int32 field would keep only half of each. No default can be given here.
        cOptionField int64Field(int iId, int64_t O::*iMember)
        {
            cOptionField f{iId, K::Int64};
            f.fInt64 = iMember;
            return f;
        }
        // The fused activation is a one-byte code whose id differs from table to table (3 in
        // Conv2D, 0 in Add, 5 in the pools), so just the id is passed. An absent field means code
        // 0.
        cOptionField activation(int iId) { return byteField(iId, &O::fActivation); }
        // Raw bytes kept as they are stored, without decoding; the composite operator's attributes
        // use it.
        cOptionField bytesField(int iId, std::vector<uint8_t> O::*iMember)
        {
            cOptionField f{iId, K::Bytes};
            f.fBytes = iMember;
            return f;
        }
        cOptionField stringField(int iId, std::string O::*iMember)
        {
            cOptionField f{iId, K::String};
            f.fString = iMember;
            return f;
        }

        // The options tables by union type, from 1 (0 is no table).
        const char* const kTableNames[] = {
            "Conv2DOptions", "DepthwiseConv2DOptions", "ConcatEmbeddingsOptions", "LSHProjectionOptions", "Pool2DOptions",
            "SVDFOptions", "RNNOptions", "FullyConnectedOptions", "SoftmaxOptions", "ConcatenationOptions", "AddOptions",
            "L2NormOptions", "LocalResponseNormalizationOptions", "LSTMOptions", "ResizeBilinearOptions", "CallOptions",
            "ReshapeOptions", "SkipGramOptions", "SpaceToDepthOptions", "EmbeddingLookupSparseOptions", "MulOptions",
            "PadOptions", "GatherOptions", "BatchToSpaceNDOptions", "SpaceToBatchNDOptions", "TransposeOptions", "ReducerOptions",
            "SubOptions", "DivOptions", "SqueezeOptions", "SequenceRNNOptions", "StridedSliceOptions", "ExpOptions",
            "TopKV2Options", "SplitOptions", "LogSoftmaxOptions", "CastOptions", "DequantizeOptions", "MaximumMinimumOptions",
            "ArgMaxOptions", "LessOptions", "NegOptions", "PadV2Options", "GreaterOptions", "GreaterEqualOptions",
            "LessEqualOptions", "SelectOptions", "SliceOptions", "TransposeConvOptions", "SparseToDenseOptions", "TileOptions",
            "ExpandDimsOptions", "EqualOptions", "NotEqualOptions", "ShapeOptions", "PowOptions", "ArgMinOptions",
            "FakeQuantOptions", "PackOptions", "LogicalOrOptions", "OneHotOptions", "LogicalAndOptions", "LogicalNotOptions",
            "UnpackOptions", "FloorDivOptions", "SquareOptions", "ZerosLikeOptions", "FillOptions", "BidirectionalSequenceLSTMOptions",
            "BidirectionalSequenceRNNOptions", "UnidirectionalSequenceLSTMOptions", "FloorModOptions", "RangeOptions",
            "ResizeNearestNeighborOptions", "LeakyReluOptions", "SquaredDifferenceOptions", "MirrorPadOptions", "AbsOptions",
            "SplitVOptions", "UniqueOptions", "ReverseV2Options", "AddNOptions", "GatherNdOptions", "CosOptions",
            "WhereOptions", "RankOptions", "ReverseSequenceOptions", "MatrixDiagOptions", "QuantizeOptions", "MatrixSetDiagOptions",
            "HardSwishOptions", "IfOptions", "WhileOptions", "DepthToSpaceOptions", "NonMaxSuppressionV4Options",
            "NonMaxSuppressionV5Options", "ScatterNdOptions", "SelectV2Options", "DensifyOptions", "SegmentSumOptions",
            "BatchMatMulOptions", "CumsumOptions", "CallOnceOptions", "BroadcastToOptions", "Rfft2dOptions", "Conv3DOptions",
            "HashtableOptions", "HashtableFindOptions", "HashtableImportOptions", "HashtableSizeOptions", "VarHandleOptions",
            "ReadVariableOptions", "AssignVariableOptions", "RandomOptions", "BucketizeOptions", "GeluOptions", "DynamicUpdateSliceOptions",
            "UnsortedSegmentProdOptions", "UnsortedSegmentMaxOptions", "UnsortedSegmentMinOptions", "UnsortedSegmentSumOptions",
            "ATan2Options", "SignOptions", "BitcastOptions", "BitwiseXorOptions", "RightShiftOptions",
        };
        // The second union counts from 1 on its own, so a number means nothing without knowing its
        // union: 21 is StableHLOCompositeOptions here but MulOptions in the array above. The
        // position is the number, so a name inserted or dropped in the middle would shift all
        // those after it.
        const char* const kSecondTableNames[] = {
            "StablehloConcatenateOptions", "StablehloBroadcastInDimOptions", "StablehloSliceOptions", "StablehloConvolutionOptions",
            "StablehloCustomCallOptions", "StablehloReduceOptions", "StablehloScatterOptions", "StablehloCompareOptions",
            "StablehloDynamicSliceOptions", "StablehloPadOptions", "StablehloIotaOptions", "StablehloDotGeneralOptions",
            "StablehloReduceWindowOptions", "StablehloSortOptions", "StablehloWhileOptions", "StablehloGatherOptions",
            "StablehloTransposeOptions", "DilateOptions", "StablehloRngBitGeneratorOptions", "ReduceWindowOptions",
            "StableHLOCompositeOptions", "StablehloShiftLeftOptions", "StablehloCaseOptions",
        };

        // Builds the whole table, keyed by operator code and not by union number, since several
        // operators share one options table: the three random operators all use 114. Each code may
        // appear once only, as a map built from a list silently ignores a repeated key.
        std::map<int32_t, cOptionsLayout> makeLayouts()
        {
            // Shared by the average, max and L2 pools. Within each pair the width comes before the
            // height, and swapping the ids would go unnoticed with square strides and filters.
            const cOptionsLayout pool{5, {padding(0), intField(1, &O::fStrideW), intField(2, &O::fStrideH),
                                          intField(3, &O::fFilterW), intField(4, &O::fFilterH), activation(5)}};
            // One table for all the reductions, Mean and Sum as well as ReduceMin to ReduceAll;
            // the axes are not among its fields.
            const cOptionsLayout reducer{27, {boolField(0, &O::fKeepDims)}};
            // A table without fields still has its number, 39, which sets it apart from an
            // operator that has no layout at all.
            const cOptionsLayout maxMin{39, {}};
            // Shared by Conv3D and its transpose. The activation sits at id 4, between strides and
            // dilations, so the ids cannot be carried over from the 2D layouts by adding a
            // dimension at the end.
            const cOptionsLayout volume{106, {padding(0), intField(1, &O::fStrideD), intField(2, &O::fStrideW),
                                              intField(3, &O::fStrideH), activation(4), intField(5, &O::fDilationD, 1),
                                              intField(6, &O::fDilationW, 1), intField(7, &O::fDilationH, 1)}};
            // Each row holds the union number, then the fields. Ids are the fields' slots in the
            // flatbuffer table and may have gaps: ResizeBilinear starts at 2 and the composite
            // skips 3, and closing such a gap would read the wrong slot. Defaults can differ for
            // the same member: fTimeMajor is true when absent for the bidirectional LSTM but false
            // for the unidirectional one. ArgMax, ArgMin and Shape use -1 for the output type,
            // since 0 is itself a type code. The trailing true on the composite's row puts its
            // number in the second union.
            return {
                {eOp_Conv2D, {1, {padding(0), intField(1, &O::fStrideW), intField(2, &O::fStrideH), activation(3),
                                  intField(4, &O::fDilationW, 1), intField(5, &O::fDilationH, 1),
                                  byteField(6, &O::fQuantizedBiasType)}}},
                {eOp_DepthwiseConv2D,
                 {2, {padding(0), intField(1, &O::fStrideW), intField(2, &O::fStrideH),
                      intField(3, &O::fDepthMultiplier), activation(4), intField(5, &O::fDilationW, 1),
                      intField(6, &O::fDilationH, 1)}}},
                {eOp_AveragePool2D, pool},
                {eOp_MaxPool2D, pool},
                {eOp_L2Pool2D, pool},
                {eOp_FullyConnected, {8, {activation(0), byteField(1, &O::fWeightsFormat), boolField(2, &O::fKeepNumDims),
                                          boolField(3, &O::fAsymmetricQuantizeInputs), byteField(4, &O::fQuantizedBiasType)}}},
                {eOp_Softmax, {9, {floatField(0, &O::fBeta)}}},
                {eOp_Concatenation, {10, {intField(0, &O::fAxis), activation(1)}}},
                {eOp_Add, {11, {activation(0), boolField(1, &O::fPotScaleInt16, true)}}},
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
                {eOp_Sub, {28, {activation(0), boolField(1, &O::fPotScaleInt16, true)}}},
                {eOp_Div, {29, {activation(0)}}},
                {eOp_Squeeze, {30, {listField(0, &O::fSqueezeDims)}}},
                {eOp_StridedSlice, {32, {intField(0, &O::fBeginMask), intField(1, &O::fEndMask),
                                         intField(2, &O::fEllipsisMask), intField(3, &O::fNewAxisMask),
                                         intField(4, &O::fShrinkAxisMask), boolField(5, &O::fOffset)}}},
                {eOp_Exp, {33, {}}},
                {eOp_Split, {35, {intField(0, &O::fNumSplits)}}},
                {eOp_Dequantize, {38, {}}},
                {eOp_Maximum, maxMin},
                {eOp_Minimum, maxMin},
                {eOp_Neg, {42, {}}},
                {eOp_Slice, {48, {}}},
                {eOp_TransposeConv, {49, {padding(0), intField(1, &O::fStrideW), intField(2, &O::fStrideH), activation(3),
                                          byteField(4, &O::fQuantizedBiasType)}}},
                {eOp_Pack, {59, {intField(0, &O::fCount), intField(1, &O::fAxis)}}},
                {eOp_Unpack, {64, {intField(0, &O::fCount), intField(1, &O::fAxis)}}},
                {eOp_ResizeNearestNeighbor, {74, {boolField(0, &O::fAlignCorners), boolField(1, &O::fHalfPixelCenters)}}},
                {eOp_LeakyRelu, {75, {floatField(0, &O::fAlpha)}}},
                {eOp_SplitV, {79, {intField(0, &O::fNumSplits)}}},
                {eOp_Quantize, {89, {}}},
                {eOp_HardSwish, {91, {}}},
                {eOp_BatchMatMul, {101, {boolField(0, &O::fAdjX), boolField(1, &O::fAdjY), boolField(2, &O::fAsymmetricQuantizeInputs)}}},
                {eOp_SpaceToDepth, {19, {intField(0, &O::fBlockSize)}}},
                {eOp_DepthToSpace, {94, {intField(0, &O::fBlockSize)}}},
                {eOp_Gather, {23, {intField(0, &O::fAxis), intField(1, &O::fBatchDims)}}},
                {eOp_TopKV2, {34, {}}},
                {eOp_LogSoftmax, {36, {}}},
                {eOp_Cast, {37, {}}},
                {eOp_ArgMax, {40, {byteField(0, &O::fOutputType, -1)}}},
                {eOp_ArgMin, {57, {byteField(0, &O::fOutputType, -1)}}},
                {eOp_Less, {41, {}}},
                {eOp_PadV2, {43, {}}},
                {eOp_Greater, {44, {}}},
                {eOp_GreaterEqual, {45, {}}},
                {eOp_LessEqual, {46, {}}},
                {eOp_Select, {47, {}}},
                {eOp_Tile, {51, {}}},
                {eOp_ExpandDims, {52, {}}},
                {eOp_Equal, {53, {}}},
                {eOp_NotEqual, {54, {}}},
                {eOp_Shape, {55, {byteField(0, &O::fOutputType, -1)}}},
                {eOp_Pow, {56, {}}},
                {eOp_LogicalOr, {60, {}}},
                {eOp_LogicalAnd, {62, {}}},
                {eOp_LogicalNot, {63, {}}},
                {eOp_FloorDiv, {65, {}}},
                {eOp_Square, {66, {}}},
                {eOp_ZerosLike, {67, {}}},
                {eOp_Fill, {68, {}}},
                {eOp_FloorMod, {72, {}}},
                {eOp_Range, {73, {}}},
                {eOp_SquaredDifference, {76, {}}},
                {eOp_MirrorPad, {77, {byteField(0, &O::fMirrorMode)}}},
                {eOp_Abs, {78, {}}},
                {eOp_ReverseV2, {81, {}}},
                {eOp_GatherNd, {83, {}}},
                {eOp_Cos, {84, {}}},
                {eOp_Rank, {86, {}}},
                {eOp_ScatterNd, {97, {}}},
                {eOp_SelectV2, {98, {}}},
                {eOp_Cumsum, {102, {boolField(0, &O::fExclusive), boolField(1, &O::fReverse)}}},
                {eOp_BroadcastTo, {104, {}}},
                {eOp_Gelu, {116, {boolField(0, &O::fApproximate)}}},
                {eOp_SparseToDense, {50, {boolField(0, &O::fValidateIndices)}}},
                {eOp_Bucketize, {115, {floatListField(0, &O::fBoundaries)}}},
                {eOp_FakeQuant, {58, {floatField(0, &O::fQuantMin), floatField(1, &O::fQuantMax),
                                      intField(2, &O::fNumBits), boolField(3, &O::fNarrowRange)}}},
                {eOp_Lstm, {14, {activation(0), floatField(1, &O::fCellClip), floatField(2, &O::fProjClip),
                                 byteField(3, &O::fKernelType), boolField(4, &O::fAsymmetricQuantizeInputs)}}},
                {eOp_UnidirectionalSequenceLstm,
                 {71, {activation(0), floatField(1, &O::fCellClip), floatField(2, &O::fProjClip),
                       boolField(3, &O::fTimeMajor), boolField(4, &O::fAsymmetricQuantizeInputs),
                       boolField(5, &O::fDiagonalRecurrentTensors)}}},
                {eOp_Rfft2d, {105, {}}},
                {eOp_ReverseSequence, {87, {intField(0, &O::fSeqDim), intField(1, &O::fBatchDim)}}},
                {eOp_OneHot, {61, {intField(0, &O::fAxis)}}},
                {eOp_LocalResponseNormalization,
                 {13, {intField(0, &O::fRadius, 0), floatField(1, &O::fBias), floatField(2, &O::fLrnAlpha),
                       floatField(3, &O::fLrnBeta)}}},
                {eOp_AddN, {82, {}}},
                {eOp_Svdf, {6, {intField(0, &O::fRank), activation(1), boolField(2, &O::fAsymmetricQuantizeInputs)}}},
                {eOp_Rnn, {7, {activation(0), boolField(1, &O::fAsymmetricQuantizeInputs)}}},
                {eOp_UnidirectionalSequenceRnn,
                 {31, {boolField(0, &O::fTimeMajor), activation(1), boolField(2, &O::fAsymmetricQuantizeInputs)}}},
                {eOp_BidirectionalSequenceRnn,
                 {70, {boolField(0, &O::fTimeMajor), activation(1), boolField(2, &O::fMergeOutputs),
                       boolField(3, &O::fAsymmetricQuantizeInputs)}}},
                {eOp_BidirectionalSequenceLstm,
                 {69, {activation(0), floatField(1, &O::fCellClip), floatField(2, &O::fProjClip),
                       boolField(3, &O::fMergeOutputs), boolField(4, &O::fTimeMajor, true),
                       boolField(5, &O::fAsymmetricQuantizeInputs)}}},
                {eOp_ReduceMin, reducer},
                {eOp_ReduceMax, reducer},
                {eOp_ReduceProd, reducer},
                {eOp_ReduceAny, reducer},
                {eOp_ReduceAll, reducer},
                {eOp_If, {92, {intField(0, &O::fThenSubgraph), intField(1, &O::fElseSubgraph)}}},
                {eOp_While, {93, {intField(0, &O::fCondSubgraph), intField(1, &O::fBodySubgraph)}}},
                {eOp_CallOnce, {103, {intField(0, &O::fInitSubgraph)}}},
                {eOp_StablehloComposite, {21, {stringField(0, &O::fCompositeName), intField(1, &O::fDecompositionSubgraph),
                                               bytesField(2, &O::fCompositeAttributes), intField(4, &O::fCompositeVersion)},
                                          true}},
                {eOp_Conv3D, volume},
                {eOp_Conv3DTranspose, volume},
                {eOp_Densify, {99, {}}},
                {eOp_RandomUniform, {114, {int64Field(0, &O::fSeed), int64Field(1, &O::fSeed2)}}},
                {eOp_RandomStandardNormal, {114, {int64Field(0, &O::fSeed), int64Field(1, &O::fSeed2)}}},
                {eOp_Multinomial, {114, {int64Field(0, &O::fSeed), int64Field(1, &O::fSeed2)}}},
                {eOp_LshProjection, {4, {byteField(0, &O::fLshType)}}},
                {eOp_SkipGram, {18, {intField(0, &O::fNgramSize), intField(1, &O::fMaxSkipSize),
                                     boolField(2, &O::fIncludeAllNgrams)}}},
                // The index type's code, int32 when the field is absent.
                {eOp_Unique, {80, {byteField(0, &O::fOutputType, 2)}}},
                {eOp_Where, {85, {}}},
                {eOp_NonMaxSuppressionV4, {95, {}}},
                {eOp_NonMaxSuppressionV5, {96, {}}},
                {eOp_EmbeddingLookupSparse, {20, {byteField(0, &O::fCombiner)}}},
                {eOp_Hashtable, {107, {intField(0, &O::fTableId), byteField(1, &O::fKeyType), byteField(2, &O::fValueType)}}},
                {eOp_HashtableFind, {108, {}}},
                {eOp_HashtableImport, {109, {}}},
                {eOp_HashtableSize, {110, {}}},
                {eOp_VarHandle, {111, {stringField(0, &O::fContainer), stringField(1, &O::fSharedName)}}},
                {eOp_ReadVariable, {112, {}}},
                {eOp_AssignVariable, {113, {}}},
                // Tables of no fields, which the converter writes all the same.
                {eOp_MatrixDiag, {88, {}}},
                {eOp_MatrixSetDiag, {90, {}}},
                {eOp_SegmentSum, {100, {}}},
                {eOp_DynamicUpdateSlice, {117, {}}},
                {eOp_UnsortedSegmentProd, {118, {}}},
                {eOp_UnsortedSegmentMax, {119, {}}},
                {eOp_UnsortedSegmentMin, {120, {}}},
                {eOp_UnsortedSegmentSum, {121, {}}},
                {eOp_Atan2, {122, {}}},
                {eOp_Sign, {123, {}}},
                {eOp_Bitcast, {124, {}}},
                {eOp_BitwiseXor, {125, {}}},
                {eOp_RightShift, {126, {}}},
            };
        }
    }

    // Gives an operator's layout by reference. A code without a row gets an empty default layout
    // instead of an error, so a caller that must refuse unknown operators cannot rely on this call
    // to do it.
    const cOptionsLayout& optionsLayout(int32_t iCode)
    {
        // Built on the first call and then kept; C++ makes the initialisation of a local static
        // run once even when several threads arrive together.
        static const std::map<int32_t, cOptionsLayout> sLayouts = makeLayouts();
        // Static because its reference is returned: a local object would be gone by the time the
        // caller used it.
        static const cOptionsLayout sNone;
        // find leaves the map alone, whereas operator[] would insert a missing code and does not
        // compile on a const map.
        const auto found = sLayouts.find(iCode);
        return found == sLayouts.end() ? sNone : found->second;
    }

    // Turns a union number read from a file into a name, for example 1 into "Conv2DOptions". The
    // result is null for 0 and for numbers past the end of the chosen array, so callers have to
    // check before printing it. The names are string literals and need no freeing.
    const char* optionsTableName(uint8_t iType, bool iSecondUnion)
    {
        // Has to come before the lookups: 0 passes both of their upper bound tests, and iType - 1
        // would then be index -1.
        if (iType == 0)
            return nullptr;
        // The bound is inclusive because numbers start at 1: with 23 names, 23 gives the last one
        // at index 22 and 24 gives null.
        if (iSecondUnion)
            return iType <= std::size(kSecondTableNames) ? kSecondTableNames[iType - 1] : nullptr;
        // The first union has 126 names, so 126 gives "RightShiftOptions" and 127 to 255 give
        // null. A new table's name has to be appended here before its number gets one.
        return iType <= std::size(kTableNames) ? kTableNames[iType - 1] : nullptr;
    }
}
