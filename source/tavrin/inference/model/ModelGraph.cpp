/*
 * Turns the bytes of a model file, a FlatBuffer with the identifier TFL3, into a cModelGraph of
 * tensors, operators, subgraphs and signatures, or reports one message and gives null. Typed table
 * views first verify the file's structure; cReader then copies the fields out and checks the
 * indices, shapes, quantisation, sparsity and options that it reads. Within a subgraph, tensors
 * are read before operators, because the operator checks look tensors up, and blockwise scales and
 * data flow come after both. Signatures and calls between subgraphs are checked last, once all
 * subgraphs exist. The free functions at the end answer questions about shapes, types and channels
 * that the reader asks too.
 */
#include "ModelGraph.h"
#include "HalfPrecision.h"
#include "OperatorNames.h"
#include "OperatorOptions.h"
#include "OperatorVersions.h"
#include "StringTensors.h"
#include "TensorTypeCodes.h"

#include "platform/common/LogUtils.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace Inference
{
    namespace
    {
        using flatbuffers::Offset;
        using flatbuffers::String;
        using flatbuffers::Vector;
        using flatbuffers::Verifier;

        // A vtable starts with two 16-bit sizes, its own and the table's, so the entry of field 0
        // is at byte 4 and each later one 2 bytes further: field 3 is at 4 + 2 * 3 = 10.
        constexpr flatbuffers::voffset_t field(int iId) { return flatbuffers::voffset_t(4 + 2 * iId); }

        // Field ids of the model file format's tables (the order of their declaration).
        namespace Fields
        {
            // An enumerator's value is its field's id, by position. Fields that the reader does
            // not use must keep their place here, or the ids after them would shift and other
            // fields would be read.
            enum Model { Model_Version, Model_OperatorCodes, Model_Subgraphs, Model_Description, Model_Buffers,
                         Model_MetadataBuffer, Model_Metadata, Model_SignatureDefs };
            enum OperatorCode { Code_Deprecated, Code_Custom, Code_Version, Code_Builtin };
            enum SubGraph { Graph_Tensors, Graph_Inputs, Graph_Outputs, Graph_Operators, Graph_Name };
            enum Tensor { Tensor_Shape, Tensor_Type, Tensor_Buffer, Tensor_Name, Tensor_Quantization,
                          Tensor_IsVariable, Tensor_Sparsity };
            enum Operator { Op_OpcodeIndex, Op_Inputs, Op_Outputs, Op_OptionsType, Op_Options, Op_CustomOptions,
                            Op_CustomOptionsFormat, Op_MutatingVariableInputs, Op_Intermediates,
                            Op_LargeCustomOptionsOffset, Op_LargeCustomOptionsSize, Op_Options2Type, Op_Options2 };
            enum Buffer { Buffer_Data, Buffer_Offset, Buffer_Size };
            enum SignatureDef { Signature_Inputs, Signature_Outputs, Signature_Key, Signature_Tag,
                                Signature_SubgraphIndex };
            enum TensorMap { Map_Name, Map_TensorIndex };
            enum Sparsity { Sparse_TraversalOrder, Sparse_BlockMap, Sparse_DimMetadata };
            enum DimensionMetadata { Dim_Format, Dim_DenseSize, Dim_SegmentsType, Dim_Segments, Dim_IndicesType,
                                     Dim_Indices };
            enum Quantization { Quant_Min, Quant_Max, Quant_Scale, Quant_ZeroPoint, Quant_DetailsType, Quant_Details,
                                Quant_Dimension };
            enum Blockwise { Block_Scales, Block_ZeroPoints, Block_Size };
            // The union type of the quantisation details that name block scales.
            constexpr uint8_t kBlockwiseDetails = 2;
        }
        using namespace Fields;

        // A table of the file; the typed views below add the reads and the verification of their fields.
        struct cTable : private flatbuffers::Table
        {
            using flatbuffers::Table::CheckField;
            using flatbuffers::Table::GetField;
            using flatbuffers::Table::GetPointer;
            using flatbuffers::Table::VerifyField;
            using flatbuffers::Table::VerifyOffset;
            using flatbuffers::Table::VerifyTableStart;

            // Null when the file leaves the field out, so callers must test for it. The offset is
            // followed without a bounds check: verify the field first.
            template <typename T>
            const Vector<T>* vec(int iId) const { return GetPointer<const Vector<T>*>(field(iId)); }
            const String* str(int iId) const { return GetPointer<const String*>(field(iId)); }
            // A field that the file leaves out reads as iDefault. FlatBuffers writers commonly
            // omit fields that equal the schema's default, so the value passed here must be that
            // default.
            template <typename T>
            T scalar(int iId, T iDefault) const { return GetField<T>(field(iId), iDefault); }

            // An absent field passes; a present one must lie inside the buffer and be aligned for
            // T.
            template <typename T>
            bool verifyScalar(Verifier& v, int iId) const { return VerifyField<T>(v, field(iId), sizeof(T)); }
            template <typename T>
            bool verifyVector(Verifier& v, int iId) const
            {
                // The offset must be checked before vec follows it, so the order of the two calls
                // matters. For an absent field vec gives null, which VerifyVector accepts.
                return VerifyOffset(v, field(iId)) && v.VerifyVector(vec<T>(iId));
            }
            bool verifyString(Verifier& v, int iId) const
            {
                return VerifyOffset(v, field(iId)) && v.VerifyString(str(iId));
            }
            template <typename T>
            bool verifyTables(Verifier& v, int iId) const
            {
                // First the vector of offsets itself, then each table it points to, by calling
                // T::Verify on it. This is how verification descends from the model to subgraphs,
                // tensors and operators.
                return verifyVector<Offset<T>>(v, iId) && v.VerifyVectorOfTables(vec<Offset<T>>(iId));
            }
            template <typename T>
            bool verifyTable(Verifier& v, int iId) const
            {
                // Checks the offset before following it, then runs T::Verify on the target. An
                // absent table passes, so readers still have to test the pointer for null.
                return VerifyOffset(v, field(iId)) && v.VerifyTable(GetPointer<const T*>(field(iId)));
            }
        };

        // An operator's options table. Its fields depend on the operator, so the table itself is
        // verified here and each field where readOptions reads it.
        struct cOptionsTable : cTable
        {
            bool Verify(Verifier& v) const { return VerifyTableStart(v) && v.EndTable(); }
        };

        // Like the other views, it has no data of its own and is a way of looking at bytes of the
        // file. A view is obtained by casting a pointer into the buffer and must not be
        // constructed, copied or outlive the buffer.
        struct cOperatorCodeTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                // The shape of all Verify methods here: VerifyTableStart checks the vtable and
                // goes one level deeper in the verifier's nesting count, and EndTable comes back
                // up. Without EndTable at the end, sibling tables would count as nested and a
                // valid file could reach the depth limit. A field that is read later needs its
                // check in this chain.
                return VerifyTableStart(v) && verifyScalar<int8_t>(v, Code_Deprecated) && verifyString(v, Code_Custom) &&
                       verifyScalar<int32_t>(v, Code_Version) && verifyScalar<int32_t>(v, Code_Builtin) && v.EndTable();
            }
            // The larger of the two fields wins. A narrow 127 beside a wide 150 gives 150; a
            // narrow 9 with no wide field gives max(9, 0) = 9.
            int32_t builtinCode() const
            {
                // The wide field holds codes past 127; older files have only the narrow one.
                return std::max<int32_t>(scalar<int8_t>(Code_Deprecated, 0), scalar<int32_t>(Code_Builtin, 0));
            }
        };

        // The blockwise details of a quantisation: the tensors of the scales and zero points, the
        // values a block.
        struct cBlockwiseTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyScalar<int32_t>(v, Block_Scales) &&
                       verifyScalar<int32_t>(v, Block_ZeroPoints) && verifyScalar<int32_t>(v, Block_Size) && v.EndTable();
            }
        };

        struct cQuantizationTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                // The details type is verified before it is read to choose the check. For types
                // other than the blockwise one just the offset is checked, so the contents of such
                // details must not be read without adding a Verify for them.
                return VerifyTableStart(v) && verifyVector<float>(v, Quant_Min) && verifyVector<float>(v, Quant_Max) &&
                       verifyVector<float>(v, Quant_Scale) && verifyVector<int64_t>(v, Quant_ZeroPoint) &&
                       verifyScalar<uint8_t>(v, Quant_DetailsType) &&
                       (scalar<uint8_t>(Quant_DetailsType, 0) == kBlockwiseDetails
                            ? verifyTable<cBlockwiseTable>(v, Quant_Details)
                            : VerifyOffset(v, field(Quant_Details))) &&
                       verifyScalar<int32_t>(v, Quant_Dimension) && v.EndTable();
            }
        };

        // The segments or indices of a sparse dimension: one vector of the element type that the
        // union's type names (1 int32, 2 uint16, 3 uint8).
        template <typename T>
        struct cIndexVectorTable : cTable
        {
            bool Verify(Verifier& v) const { return VerifyTableStart(v) && verifyVector<T>(v, 0) && v.EndTable(); }
        };

        // One level of a sparse layout. A dense level needs its size; a compressed one has
        // segments and indices, each held in a union whose type field says how wide the elements
        // are.
        struct cDimensionMetadataTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                // The type of each union is verified ahead of the call that reads it to pick the
                // element type.
                return VerifyTableStart(v) && verifyScalar<int8_t>(v, Dim_Format) &&
                       verifyScalar<int32_t>(v, Dim_DenseSize) && verifyScalar<uint8_t>(v, Dim_SegmentsType) &&
                       verifyIndexVector(v, Dim_SegmentsType, Dim_Segments) && verifyScalar<uint8_t>(v, Dim_IndicesType) &&
                       verifyIndexVector(v, Dim_IndicesType, Dim_Indices) && v.EndTable();
            }
            // Verifies the vector as the element type that the union's type names. It must accept
            // the same types with the same widths as indexVector, which reads the elements without
            // any further bounds check.
            bool verifyIndexVector(Verifier& v, int iType, int iValue) const
            {
                switch (scalar<uint8_t>(iType, 0))
                {
                case 1: return verifyTable<cIndexVectorTable<int32_t>>(v, iValue);
                case 2: return verifyTable<cIndexVectorTable<uint16_t>>(v, iValue);
                case 3: return verifyTable<cIndexVectorTable<uint8_t>>(v, iValue);
                default: return VerifyOffset(v, field(iValue));  // none, or a type refused when read
                }
            }
            // False when the dimension has no such vector of a known type.
            bool indexVector(int iType, int iValue, std::vector<int32_t>& oValues, uint8_t& oType) const
            {
                // Given back even when the read fails, and kept in the level beside the widened
                // values.
                oType = scalar<uint8_t>(iType, 0);
                const auto* table = GetPointer<const cTable*>(field(iValue));
                if (!table)
                    return false;
                // Widens the elements to int32, so a uint16 of 65535 stays 65535. A vector that is
                // present but empty succeeds with no values; an absent one fails.
                auto take = [&](const auto* iVector) {
                    if (iVector)
                        oValues.assign(iVector->begin(), iVector->end());
                    return iVector != nullptr;
                };
                switch (oType)
                {
                case 1: return take(table->vec<int32_t>(0));
                case 2: return take(table->vec<uint16_t>(0));
                case 3: return take(table->vec<uint8_t>(0));
                default: return false;
                }
            }
        };

        struct cSparsityTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyVector<int32_t>(v, Sparse_TraversalOrder) &&
                       verifyVector<int32_t>(v, Sparse_BlockMap) &&
                       verifyTables<cDimensionMetadataTable>(v, Sparse_DimMetadata) && v.EndTable();
            }
        };

        // The type, buffer index and shape are checked here just as fields within the file.
        // Whether they make sense together is settled in readTensors.
        struct cTensorTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyVector<int32_t>(v, Tensor_Shape) &&
                       verifyScalar<int8_t>(v, Tensor_Type) && verifyScalar<uint32_t>(v, Tensor_Buffer) &&
                       verifyString(v, Tensor_Name) && verifyTable<cQuantizationTable>(v, Tensor_Quantization) &&
                       verifyScalar<uint8_t>(v, Tensor_IsVariable) && verifyTable<cSparsityTable>(v, Tensor_Sparsity) &&
                       v.EndTable();
            }
        };

        struct cOperatorTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyScalar<uint32_t>(v, Op_OpcodeIndex) &&
                       verifyVector<int32_t>(v, Op_Inputs) && verifyVector<int32_t>(v, Op_Outputs) &&
                       verifyScalar<uint8_t>(v, Op_OptionsType) && verifyTable<cOptionsTable>(v, Op_Options) &&
                       verifyVector<uint8_t>(v, Op_CustomOptions) && verifyScalar<uint8_t>(v, Op_Options2Type) &&
                       verifyTable<cOptionsTable>(v, Op_Options2) && v.EndTable();
            }
        };

        struct cSubGraphTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyTables<cTensorTable>(v, Graph_Tensors) &&
                       verifyVector<int32_t>(v, Graph_Inputs) && verifyVector<int32_t>(v, Graph_Outputs) &&
                       verifyTables<cOperatorTable>(v, Graph_Operators) && verifyString(v, Graph_Name) && v.EndTable();
            }
        };

        // A buffer's bytes are either the vector inside the FlatBuffer, which is verified here, or
        // a range given by offset and size, whose bounds bufferBytes checks against the file's
        // size.
        struct cBufferTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyVector<uint8_t>(v, Buffer_Data) &&
                       verifyScalar<uint64_t>(v, Buffer_Offset) && verifyScalar<uint64_t>(v, Buffer_Size) && v.EndTable();
            }
        };

        struct cTensorMapTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyString(v, Map_Name) && verifyScalar<uint32_t>(v, Map_TensorIndex) &&
                       v.EndTable();
            }
        };

        struct cSignatureTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyTables<cTensorMapTable>(v, Signature_Inputs) &&
                       verifyTables<cTensorMapTable>(v, Signature_Outputs) && verifyString(v, Signature_Key) &&
                       verifyString(v, Signature_Tag) && verifyScalar<uint32_t>(v, Signature_SubgraphIndex) &&
                       v.EndTable();
            }
        };

        // The root: verifying it verifies the tables below it that the reader uses, apart from the
        // fields inside operator options. Of the metadata just the offset is checked, so reading
        // its entries would first need a Verify of their own.
        struct cModelTable : cTable
        {
            bool Verify(Verifier& v) const
            {
                return VerifyTableStart(v) && verifyScalar<uint32_t>(v, Model_Version) &&
                       verifyTables<cOperatorCodeTable>(v, Model_OperatorCodes) &&
                       verifyTables<cSubGraphTable>(v, Model_Subgraphs) && verifyString(v, Model_Description) &&
                       verifyTables<cBufferTable>(v, Model_Buffers) && verifyVector<int32_t>(v, Model_MetadataBuffer) &&
                       VerifyOffset(v, field(Model_Metadata)) && verifyTables<cSignatureTable>(v, Model_SignatureDefs) &&
                       v.EndTable();
            }
        };

        template <typename T>
        const T* tableAt(const Vector<Offset<cTable>>* iList, uint32_t i)
        {
            return reinterpret_cast<const T*>(iList->Get(i));
        }

        // Null when the model has no such list, which callers treat either as empty or as an
        // error. Get(i) on the result follows the stored offset and gives a pointer to the table.
        template <typename T>
        const Vector<Offset<T>>* tables(const cTable& iTable, int iId)
        {
            return iTable.vec<Offset<T>>(iId);
        }

        // The elements of a vector of 8-byte values, loaded byte-wise: the format aligns a vector's
        // length to 4 bytes, not its elements to 8, so they may sit at any 4-byte boundary.
        template <typename T>
        std::vector<T> wideList(const Vector<T>* iVector)
        {
            static_assert(sizeof(T) == 8, "for 8-byte elements");
            std::vector<T> list(iVector ? iVector->size() : 0);
            // Skips the copy for an absent vector as well as for an empty one: both leave the list
            // empty, and iVector may be null here.
            if (!list.empty())
                std::memcpy(list.data(), iVector->Data(), list.size() * sizeof(T));
            return list;
        }

        std::vector<int32_t> intList(const Vector<int32_t>* iVector)
        {
            // An absent vector and an empty one both give an empty list. Where the difference
            // matters, as for RESHAPE's new shape, the caller has to test the pointer itself.
            std::vector<int32_t> list;
            if (iVector)
                list.assign(iVector->begin(), iVector->end());
            return list;
        }

        // Reads one model in one call of read(). The methods share the borrowed file bytes, the
        // reporter, and fWhere as the prefix of messages. A refusal is reported where it is found
        // and then passed up as false or null, so callers must not report it again.
        class cReader
        {
        public:
            cReader(const uint8_t* iData, size_t iSize, iErrorReporter& iReporter)
                : fData(iData), fSize(iSize), fReporter(iReporter)
            {
            }

            // Checks run from the file as a whole down to its parts: size, identifier, structure,
            // then each subgraph, then what joins them. The graph is owned by a local unique_ptr,
            // so a refusal half way frees what was read so far.
            std::unique_ptr<cModelGraph> read()
            {
                // Eight bytes hold the root offset and the identifier, which the next check reads
                // at bytes 4 to 7. The upper limit is the verifier's own: it works on buffers
                // below this size. Buffer data placed after the FlatBuffer counts towards fSize
                // too.
                if (fSize < 8 || fSize >= FLATBUFFERS_MAX_BUFFER_SIZE)
                    return fail("the model buffer is too small or too large");
                if (std::memcmp(fData + 4, "TFL3", 4) != 0)
                    return fail("the model buffer has no model identifier");
                Verifier verifier(fData, fSize);
                // The identifier was compared above, so null is passed to skip it here. The plain
                // pointer reads of the table views depend on this call having succeeded.
                if (!verifier.VerifyBuffer<cModelTable>(nullptr))
                    return fail("the model buffer failed verification");
                const auto* model = flatbuffers::GetRoot<cModelTable>(fData);
                auto graph = std::make_unique<cModelGraph>();
                const auto* subgraphs = tables<cSubGraphTable>(*model, Model_Subgraphs);
                if (!subgraphs || subgraphs->size() == 0)
                    return fail("the model has no subgraph");
                if (subgraphs->size() > kMaxSubgraphs)
                    return fail("the model has " + std::to_string(subgraphs->size()) + " subgraphs, more than the " +
                                std::to_string(kMaxSubgraphs) + " read here");
                // The first subgraph is the main one and is read into the model graph itself; the
                // others go to fSubgraphs. fWhere is still empty, so messages about the main
                // subgraph have no prefix.
                if (!readSubgraph(*model, *subgraphs->Get(0), *graph))
                    return nullptr;
                // Subgraph k of the file is stored at k - 1, as the main one is held apart: a file
                // of 3 subgraphs leaves 2 entries, for k = 1 and 2.
                graph->fSubgraphs.resize(subgraphs->size() - 1);
                for (uint32_t k = 1; k < subgraphs->size(); ++k)
                {
                    fWhere = "subgraph " + std::to_string(k) + ": ";
                    if (!readSubgraph(*model, *subgraphs->Get(k), graph->fSubgraphs[k - 1]))
                        return nullptr;
                }
                // The checks below concern the whole model and put the subgraph into their
                // messages themselves, so the prefix of the last subgraph must go.
                fWhere.clear();
                // The call check needs all subgraphs read, since an operator may name one that
                // comes later in the file.
                if (!readSignatures(*model, *graph) || !checkSubgraphCalls(*graph))
                    return nullptr;
                return graph;
            }

        private:
            // For read(), whose result is a pointer: the null converts to an empty unique_ptr.
            // refuse does the same for the methods that return bool.
            std::nullptr_t fail(const std::string& iText)
            {
                fReporter.report(fWhere + iText);
                return nullptr;
            }
            bool refuse(const std::string& iText)
            {
                fReporter.report(fWhere + iText);
                return false;
            }

            bool readSubgraph(const cModelTable& iModel, const cSubGraphTable& iSource, cSubgraphDef& oGraph)
            {
                // The order is needed: readOperators looks up the tensors its operators name, and
                // resolveBlockwise needs the constants' values and the operators that use them.
                if (!readTensors(iModel, iSource, oGraph) || !readOperators(iModel, iSource, oGraph) ||
                    !resolveBlockwise(oGraph))
                    return false;
                oGraph.fInputs = intList(iSource.vec<int32_t>(Graph_Inputs));
                oGraph.fOutputs = intList(iSource.vec<int32_t>(Graph_Outputs));
                // From here on both lists can index fTensors without a check; markEmptyConstants
                // and checkDataFlow rely on it. Unlike an operator's input, a graph input or
                // output may not be -1.
                for (const std::vector<int32_t>* list : {&oGraph.fInputs, &oGraph.fOutputs})
                    for (int32_t index : *list)
                        if (index < 0 || size_t(index) >= oGraph.fTensors.size())
                            return refuse("a graph input or output names no tensor");
                // A constant graph input holds the file's values until the caller writes others, as
                // an input with a starting value: nothing is worked out from it while allocating.
                for (int32_t index : oGraph.fInputs)
                {
                    // Clearing fConstant must come after readOperators, which refuses an operator
                    // that writes a constant: an input with a starting value is still covered by
                    // that check.
                    cTensor& input = oGraph.fTensors[size_t(index)];
                    if (input.fSparsity)
                        return refuse("graph input tensor " + std::to_string(index) + " is a sparse constant");
                    input.fConstant = false;
                }
                // A sparse tensor's storage holds just its stored values, not its dense shape, so
                // it cannot be handed out as a result.
                for (int32_t index : oGraph.fOutputs)
                    if (oGraph.fTensors[size_t(index)].fSparsity)
                        return refuse("graph output tensor " + std::to_string(index) + " is a sparse constant");
                // Needs the final input list, so that an empty graph input stays an input and does
                // not become a constant.
                markEmptyConstants(oGraph);
                return checkDataFlow(oGraph);
            }

            // Every subgraph index an operator names must name a subgraph, and no subgraph may run
            // itself, directly or through others: its tensors are one set, in use while it runs.
            // Calls nest at most kMaxSubgraphDepth deep, which bounds the interpreter's recursion.
            bool checkSubgraphCalls(const cModelGraph& iGraph)
            {
                // One edge of the call graph: the subgraph that is run, and the index of the
                // operator that runs it, kept for messages.
                struct cCall
                {
                    size_t fCallee;
                    size_t fOperator;
                };
                const size_t count = iGraph.subgraphCount();
                std::vector<std::vector<cCall>> calls(count);
                // The main subgraph gets no prefix, in line with the messages made through fWhere.
                auto where = [](size_t iSubgraph) {
                    return iSubgraph == 0 ? std::string() : "subgraph " + std::to_string(iSubgraph) + ": ";
                };
                auto opName = [&](size_t iSubgraph, size_t iOperator) {
                    const char* name = builtinOperatorName(iGraph.subgraph(iSubgraph).fOperators[iOperator].fCode);
                    return "operator " + std::to_string(iOperator) + " (" + (name ? name : "?") + ")";
                };
                for (size_t s = 0; s < count; ++s)
                {
                    const std::vector<cOperatorDef>& operators = iGraph.subgraph(s).fOperators;
                    // Collects the edges and checks their range in one go, for all subgraphs. The
                    // walk below uses the callees as indices into marks, depth and calls, so it
                    // must not start before this is complete.
                    for (size_t i = 0; i < operators.size(); ++i)
                        for (const auto& [option, index] : calledSubgraphs(operators[i]))
                        {
                            if (index < 0 || size_t(index) >= count)
                                return refuse(where(s) + opName(s, i) + ": its " + option + " index " +
                                              std::to_string(index) + " names no subgraph (the model has " +
                                              std::to_string(count) + ")");
                            // An IF whose branches are the same subgraph adds two edges to it. The
                            // second one then meets a callee that is done already, which is no
                            // cycle.
                            calls[s].push_back({size_t(index), i});
                        }
                }
                // Depth-first from the main subgraph, with a stack of its own (the file sets the depth).
                enum eMark { kUnseen, kOnPath, kDone };
                // kOnPath marks a subgraph whose calls are still being followed. Meeting one again
                // means a cycle, while meeting a kDone one means that two callers share a
                // subgraph, which is allowed.
                std::vector<eMark> marks(count, kUnseen);
                // The longest chain of calls that starts at a subgraph, counted in subgraphs,
                // itself included. With 0 calling 1 and 1 calling 2, depth ends as 3, 2 and 1.
                std::vector<size_t> depth(count, 1);
                struct cFrame
                {
                    // A frame is a subgraph on the current path and the next of its calls to
                    // follow.
                    size_t fSubgraph;
                    size_t fNext;
                };
                std::vector<cFrame> path{{0, 0}};
                marks[0] = kOnPath;
                while (!path.empty())
                {
                    // Refers into path, so it is invalid once path grows or shrinks. That is why s
                    // is copied out, and why nothing below uses frame after the push or the pop.
                    cFrame& frame = path.back();
                    const size_t s = frame.fSubgraph;
                    // All calls followed: the subgraph's depth is final and can be handed to its
                    // caller. A subgraph that calls nothing comes here at once with its starting
                    // depth of 1.
                    if (frame.fNext == calls[s].size())
                    {
                        marks[s] = kDone;
                        path.pop_back();
                        if (!path.empty())
                        {
                            // The new top of the path is the caller. Its chain is at least one
                            // longer than the callee's: a callee of depth 2 makes it 3, unless
                            // another of its calls already gave more.
                            size_t& caller = depth[path.back().fSubgraph];
                            caller = std::max(caller, depth[s] + 1);
                            // The caller's fNext was advanced when the call was followed, so fNext
                            // - 1 is the call that has just returned.
                            if (caller > kMaxSubgraphDepth)
                                return refuse("subgraph calls nest deeper than " + std::to_string(kMaxSubgraphDepth) +
                                              " (through " + where(path.back().fSubgraph) + "operator " +
                                              std::to_string(calls[path.back().fSubgraph][path.back().fNext - 1].fOperator) + ")");
                        }
                        continue;
                    }
                    // Copied, and fNext advanced with it, so that the walk goes on with the next
                    // call when it comes back to this frame.
                    const cCall call = calls[s][frame.fNext++];
                    // The callee is s itself or a subgraph further down the path, and the message
                    // tells the two apart. Without this stop the path would grow for ever.
                    if (marks[call.fCallee] == kOnPath)
                        return refuse(where(s) + opName(s, call.fOperator) + " runs subgraph " +
                                      std::to_string(call.fCallee) + (call.fCallee == s ? ", itself" : ", which runs it") +
                                      ": a subgraph cannot run while it runs (recursion is not run here)");
                    if (marks[call.fCallee] == kUnseen)
                    {
                        marks[call.fCallee] = kOnPath;
                        path.push_back({call.fCallee, 0});
                    }
                    else
                    {
                        // The callee was walked before and its depth is final, so it is used again
                        // without a second walk. If 0 calls 1 and 2, and both call 3, then 3 is
                        // walked once and counted for both. This keeps the work in proportion to
                        // the number of calls.
                        size_t& caller = depth[s];
                        caller = std::max(caller, depth[call.fCallee] + 1);
                        if (caller > kMaxSubgraphDepth)
                            return refuse("subgraph calls nest deeper than " + std::to_string(kMaxSubgraphDepth));
                    }
                }
                return true;
            }

            // A tensor of no elements that no operator computes and no caller gives (an empty shape
            // for a RESHAPE to a scalar) is a constant, though its buffer is as empty as a computed one's.
            void markEmptyConstants(cSubgraphDef& ioGraph)
            {
                // True for tensors that get their contents from a caller or from an operator. The
                // indices need no check here: readOperators and readSubgraph have made theirs.
                std::vector<bool> given(ioGraph.fTensors.size(), false);
                for (int32_t index : ioGraph.fInputs)
                    given[size_t(index)] = true;
                for (const cOperatorDef& op : ioGraph.fOperators)
                    for (int32_t index : op.fOutputs)
                        given[size_t(index)] = true;
                for (size_t i = 0; i < ioGraph.fTensors.size(); ++i)
                {
                    cTensor& tensor = ioGraph.fTensors[i];
                    // A shape with a zero in it, such as {0}, has no elements. A scalar's empty
                    // shape has one element, so a scalar without a buffer is not marked.
                    if (!given[i] && !tensor.fConstant && tensor.shapeElements() == 0)
                    {
                        tensor.fConstant = true;
                        // Storage for no elements, in keeping with the flag that now says the
                        // values are there.
                        tensor.resizeStorage(0);
                    }
                }
            }

            // Operators run in file order, and allocating works out each computed tensor's shape once,
            // from its producer: so every computed tensor has one producer, no operator writes a graph
            // input, and no operator reads a tensor that a later operator computes (it would read the
            // tensor with a shape other than the one it was checked against).
            bool checkDataFlow(const cSubgraphDef& iGraph)
            {
                // Both marks are negative and so below any operator index. The read check further
                // down can then compare with a plain >=, and constants and graph inputs pass it.
                constexpr int32_t kNoProducer = -1;
                constexpr int32_t kGraphInput = -2;
                std::vector<int32_t> producer(iGraph.fTensors.size(), kNoProducer);
                for (int32_t index : iGraph.fInputs)
                    producer[size_t(index)] = kGraphInput;
                // The whole table of producers is filled before any read is checked, because a
                // read is wrong exactly when its producer comes later in the list.
                for (size_t i = 0; i < iGraph.fOperators.size(); ++i)
                    for (int32_t index : iGraph.fOperators[i].fOutputs)
                    {
                        const std::string tensor = "tensor " + std::to_string(index);
                        // TensorFlow Lite lets an operator overwrite a graph input; here the caller's
                        // input would change its values and shape under it.
                        if (producer[size_t(index)] == kGraphInput)
                        {
                            const cOperatorDef& op = iGraph.fOperators[i];
                            // A custom operator has no builtin name; the message then says "its
                            // result".
                            const char* name = op.fCustomCode.empty() ? builtinOperatorName(op.fCode) : nullptr;
                            return refuse("operator " + std::to_string(i) + " writes " + tensor + ", a graph input, as " +
                                          (name ? name : "its") + " result: the values and shape the caller gave it " +
                                          "would change under the caller");
                        }
                        // Also catches an operator that lists the same output twice: the second
                        // time, the producer found is the operator itself.
                        if (producer[size_t(index)] != kNoProducer)
                            return refuse("operator " + std::to_string(i) + " writes " + tensor +
                                          ", which operator " + std::to_string(producer[size_t(index)]) +
                                          " already writes");
                        producer[size_t(index)] = int32_t(i);
                    }
                // An index of -1 is an omitted optional input and is skipped. If operator 2 reads
                // a tensor that operator 5 computes, 5 >= 2 refuses it; if operator 1 computes it,
                // the read passes.
                for (size_t i = 0; i < iGraph.fOperators.size(); ++i)
                    for (int32_t index : iGraph.fOperators[i].fInputs)
                        if (index >= 0 && producer[size_t(index)] >= int32_t(i))
                            return refuse("operator " + std::to_string(i) + " reads tensor " + std::to_string(index) +
                                          " before operator " + std::to_string(producer[size_t(index)]) +
                                          " computes it");
                return true;
            }

            // Fills in name, type, shape and quantisation for each tensor, and copies the values
            // of those that have a buffer. After this, fConstant tells constants from tensors that
            // are computed or given by a caller.
            bool readTensors(const cModelTable& iModel, const cSubGraphTable& iGraph, cSubgraphDef& oGraph)
            {
                const auto* buffers = tables<cBufferTable>(iModel, Model_Buffers);
                const auto* list = tables<cTensorTable>(iGraph, Graph_Tensors);
                if (!list)
                    return true;
                // Sized once, so the file's tensor i is fTensors[i], and the indices used by
                // operators, signatures and quantisation details need no translation.
                oGraph.fTensors.resize(list->size());
                for (uint32_t i = 0; i < list->size(); ++i)
                {
                    const cTensorTable* source = list->Get(i);
                    cTensor& tensor = oGraph.fTensors[i];
                    if (const String* name = source->str(Tensor_Name))
                        tensor.fName = name->str();
                    const int8_t type = source->scalar<int8_t>(Tensor_Type, 0);
                    const bool int4 = type == kInt4TypeCode;
                    // Int4 values are unpacked to one byte each further down, so the rest of the
                    // runtime sees an INT8 tensor. The local flag is what remembers the packed
                    // form, and the checks that depend on it all have to be in this loop.
                    if (int4)
                        tensor.fType = eTensorType::Int8;
                    else if (!tensorTypeOfCode(type, tensor.fType))
                        return refuse("tensor " + std::to_string(i) + " has type " + std::to_string(type) +
                                      ", which is not supported (float32, float16, int64, int32, int16, int8, int4 "
                                      "constants, uint8, bool, complex64, string and resource are)");
                    const std::string int4Refusal = "tensor " + std::to_string(i) + " has type INT4 ";
                    tensor.fDims = intList(source->vec<int32_t>(Tensor_Shape));
                    tensor.fVariable = source->scalar<uint8_t>(Tensor_IsVariable, 0) != 0;
                    // Gives -1 for a negative dimension or a count above the limit. Past this
                    // point the count can be used for sizes, and the dimensions are not negative.
                    const int64_t elements = elementCount(tensor.fDims);
                    if (elements < 0)
                        return refuse("tensor " + std::to_string(i) + " has an invalid or too large shape");
                    // Needs the type and the dimensions set above: the type gives the range of
                    // zero points, and per-channel scales are matched to a dimension.
                    if (!readQuantization(*source, tensor, i))
                        return false;
                    if (tensor.fQuantization.blockwise() && !int4)
                        return refuse("tensor " + std::to_string(i) + " is quantised blockwise but holds no int4 values");
                    // The number of values the buffer has to hold. For a dense tensor that is its
                    // element count; readSparsity replaces it with the count of stored values,
                    // which is often much smaller.
                    int64_t values = elements;
                    if (const auto* sparsity = source->GetPointer<const cSparsityTable*>(field(Tensor_Sparsity)))
                    {
                        if (int4)
                            return refuse(int4Refusal + "and is sparse, which is not read here");
                        if (tensor.fType == eTensorType::String)
                            return refuse("tensor " + std::to_string(i) + " is a sparse string tensor");
                        if (!readSparsity(*sparsity, tensor, i, values))
                            return false;
                        // A layout that stores no values is complete as it stands. It is marked
                        // here because the empty buffer cases below would otherwise leave the
                        // tensor looking computed.
                        if (values == 0)
                        {
                            tensor.fConstant = true;  // all of it zero: no buffer needed
                            tensor.resizeStorage(0);
                        }
                    }
                    const uint32_t bufferIndex = source->scalar<uint32_t>(Tensor_Buffer, 0);
                    // Has to come before the general case of buffer 0, which would skip the tensor
                    // and let it pass for a computed one although it has a sparse layout.
                    if (tensor.fSparsity && values > 0 && bufferIndex == 0)
                        return refuse("tensor " + std::to_string(i) + " is sparse without a buffer of its values");
                    if (bufferIndex == 0 && int4)
                        return refuse(int4Refusal + "without values: only int4 constants are read here");
                    // Buffer 0 means no values in the file: the tensor is a graph input or is
                    // computed by an operator. It keeps its type and shape and gets no storage
                    // here.
                    if (bufferIndex == 0)
                        continue;
                    if (!buffers || bufferIndex >= buffers->size())
                        return refuse("tensor " + std::to_string(i) + " names a buffer the model lacks");
                    // Points into the caller's file bytes, or stays null; the values are copied
                    // into the tensor below.
                    const uint8_t* bytes = nullptr;
                    size_t count = 0;
                    if (!bufferBytes(*buffers->Get(bufferIndex), bytes, count))
                        return false;
                    // The same two refusals as for buffer 0, now for a buffer that exists but is
                    // empty. Both must precede the skip for an empty buffer.
                    if (count == 0 && tensor.fSparsity && values > 0)
                        return refuse("tensor " + std::to_string(i) + " is sparse without a buffer of its values");
                    if (count == 0 && int4 && values > 0)
                        return refuse(int4Refusal + "without values: only int4 constants are read here");
                    if (count == 0)
                        continue;  // an empty buffer: the tensor is computed
                    if (tensor.fType == eTensorType::String)
                    {
                        // Strings come packed in the buffer and have no fixed size, so the byte
                        // count cannot be compared with the shape. The number of unpacked strings
                        // is compared instead.
                        std::vector<std::string> strings;
                        if (!unpackStrings(bytes, count, strings) || int64_t(strings.size()) != elements)
                            return refuse("the buffer of tensor " + std::to_string(i) +
                                          " holds no packed strings of its shape");
                        tensor.fConstant = true;
                        tensor.resizeStorage(elements);
                        tensor.fStrings = std::move(strings);
                        continue;
                    }
                    // Int4 packs two values a byte and rounds up: 5 values need (5 + 1) / 2 = 3
                    // bytes. Other types take their element size, so 10 float32 values need 40
                    // bytes.
                    const size_t needed = int4 ? (size_t(values) + 1) / 2 : size_t(values) * elementSize(tensor.fType);
                    // Must match exactly. The copies below use count and values without another
                    // check, so a shorter buffer would be read past its end and a longer one would
                    // overrun the tensor's storage.
                    if (count != needed)
                        return refuse("the buffer of tensor " + std::to_string(i) + " holds " + std::to_string(count) +
                                    " bytes, its " + (tensor.fSparsity ? "sparse layout" : "shape") + " needs " +
                                    std::to_string(needed));
                    tensor.fConstant = true;
                    // Allocates for the stored values, not the dense shape, which makes a
                    // difference for sparse tensors. It has to run before the data pointers are
                    // taken.
                    tensor.resizeStorage(values);
                    if (int4)
                    {
                        // Each nibble sign-extended, the low one first.
                        int8_t* unpacked = tensor.int8Data();
                        for (int64_t k = 0; k < values; ++k)
                        {
                            // Even k takes the low four bits, odd k the high four. The byte 0xF7
                            // gives 7, where (7 ^ 8) - 8 = 7, and then 15, where (15 ^ 8) - 8 =
                            // -1. Results lie between -8 and 7.
                            const int32_t nibble = (bytes[k / 2] >> (k % 2 == 0 ? 0 : 4)) & 0xf;
                            unpacked[k] = int8_t((nibble ^ 8) - 8);
                        }
                        // The copy below would overwrite the unpacked values with the packed
                        // bytes.
                        continue;
                    }
                    std::memcpy(tensor.rawData(), bytes, count);
                    // boolData gives null for other types, so this runs for bool tensors alone. A
                    // file may hold bytes other than 0 and 1, which are not valid bool values in
                    // C++; the loop stores 1 for any byte that is not zero.
                    if (bool* values = tensor.boolData())
                        for (size_t k = 0; k < count; ++k)
                            values[k] = bytes[k] != 0;
                }
                return true;
            }

            // The layout of a sparse tensor, every size, segment and index checked against its dense
            // shape; oValues is the count of values its buffer holds.
            bool readSparsity(const cSparsityTable& iTable, cTensor& ioTensor, uint32_t iIndex, int64_t& oValues)
            {
                const std::string tensor = "sparse tensor " + std::to_string(iIndex) + ": ";
                const std::vector<int32_t>& dims = ioTensor.fDims;
                const size_t rank = dims.size();
                // Built apart and attached to the tensor at the very end, so a refused layout
                // leaves the tensor without one.
                auto sparsity = std::make_shared<cSparsity>();
                std::vector<int32_t>& order = sparsity->fTraversalOrder;
                std::vector<int32_t>& blockMap = sparsity->fBlockMap;
                order = intList(iTable.vec<int32_t>(Sparse_TraversalOrder));
                blockMap = intList(iTable.vec<int32_t>(Sparse_BlockMap));
                const auto* metadata = tables<cDimensionMetadataTable>(iTable, Sparse_DimMetadata);
                // Each blocked dimension is split once, so there cannot be more blocks than
                // dimensions. A scalar has no dimension to be sparse in.
                if (rank == 0 || blockMap.size() > rank)
                    return refuse(tensor + "it has " + std::to_string(rank) + " dimensions and " +
                                  std::to_string(blockMap.size()) + " blocks (at least one dimension, at most one block each)");
                // One level for each dimension and one more for each block. A matrix with one
                // blocked dimension has 3: numbers 0 and 1 are its dimensions, and 2 is the block
                // that blockMap[0] assigns.
                const size_t count = rank + blockMap.size();
                if (order.size() != count || !metadata || metadata->size() != count)
                    return refuse(tensor + "its traversal order and dimension metadata must have " + std::to_string(count) +
                                  " entries (one per dimension and per block)");
                // With exactly count entries, all in range and none twice, the order is a
                // permutation. The lookups by order[l] below depend on that.
                std::vector<bool> seen(count, false);
                for (int32_t level : order)
                {
                    if (level < 0 || size_t(level) >= count || seen[size_t(level)])
                        return refuse(tensor + "its traversal order is no order of its " + std::to_string(count) + " dimensions");
                    seen[size_t(level)] = true;
                }
                std::vector<bool> blocked(rank, false);
                // Entry k says which dimension is split by the block numbered rank + k. Blocking a
                // dimension twice would leave it with two block sizes.
                for (int32_t dimension : blockMap)
                {
                    if (dimension < 0 || size_t(dimension) >= rank || blocked[size_t(dimension)])
                        return refuse(tensor + "its block map names dimension " + std::to_string(dimension) +
                                      ", which it lacks or blocks twice");
                    blocked[size_t(dimension)] = true;
                }
                // The metadata are in traversal order: level l describes the dimension or block
                // order[l], not dimension l.
                for (uint32_t l = 0; l < count; ++l)
                {
                    const cDimensionMetadataTable* source = metadata->Get(l);
                    cSparseLevel level;
                    const int8_t format = source->scalar<int8_t>(Dim_Format, 0);
                    if (format != 0 && format != 1)
                        return refuse(tensor + "dimension " + std::to_string(l) + " has format " + std::to_string(format) +
                                      ", neither DENSE nor SPARSE_CSR");
                    level.fCompressed = format == 1;
                    level.fDenseSize = source->scalar<int32_t>(Dim_DenseSize, 0);
                    // A dense level has no vectors to read. For a compressed one both must be
                    // present with a known element type; they may still be empty, and the segment
                    // check below decides on that.
                    if (level.fCompressed &&
                        (!source->indexVector(Dim_SegmentsType, Dim_Segments, level.fSegments, level.fSegmentsType) ||
                         !source->indexVector(Dim_IndicesType, Dim_Indices, level.fIndices, level.fIndicesType)))
                        return refuse(tensor + "dimension " + std::to_string(l) +
                                      " is SPARSE_CSR without int32, uint16 or uint8 segments and indices");
                    sparsity->fLevels.push_back(std::move(level));
                }
                // A block's level is dense, its size dividing the dimension it splits.
                std::vector<int32_t> blockSize(rank, 1);
                // All block sizes must be known before the levels are counted, since a dimension's
                // own level may come before that of its block.
                for (size_t l = 0; l < count; ++l)
                {
                    if (size_t(order[l]) < rank)
                        continue;
                    const cSparseLevel& level = sparsity->fLevels[l];
                    const size_t dimension = size_t(blockMap[size_t(order[l]) - rank]);
                    // The size is tested for being below 1 before it divides, which keeps zero out
                    // of the remainder.
                    if (level.fCompressed || level.fDenseSize < 1 || dims[dimension] % level.fDenseSize != 0)
                        return refuse(tensor + "the block of dimension " + std::to_string(dimension) +
                                      " must be DENSE, its size dividing " + std::to_string(dims[dimension]));
                    blockSize[dimension] = level.fDenseSize;
                }
                // Each level's positions, for all positions of the level above: the last level's are the values.
                int64_t positions = 1;
                // Walks from the outermost level inwards. positions is the number of places
                // reached so far, starting from one: a dense level multiplies it, and a compressed
                // level replaces it with its number of indices.
                for (size_t l = 0; l < count; ++l)
                {
                    const size_t at = size_t(order[l]);
                    // A blocked dimension is shared between two levels. A dimension of 8 in blocks
                    // of 4 has size 8 / 4 = 2 at its own level and 4 at the block's; without a
                    // block the divisor is 1.
                    const int32_t size = at < rank ? dims[at] / blockSize[at] : blockSize[size_t(blockMap[at - rank])];
                    const cSparseLevel& level = sparsity->fLevels[l];
                    const std::string where = tensor + "dimension " + std::to_string(l);
                    if (!level.fCompressed)
                    {
                        // The stored size must agree with the tensor's shape, so that the two
                        // cannot describe different layouts.
                        if (level.fDenseSize != size)
                            return refuse(where + " is DENSE of size " + std::to_string(level.fDenseSize) + ", not " +
                                          std::to_string(size));
                        positions *= size;
                    }
                    else
                    {
                        const std::vector<int32_t>& segments = level.fSegments;
                        // Each position of the level above has a start and shares its end with the
                        // next one's start, hence one bound more than positions. As this is at
                        // least 1, front() and back() below have an element to read.
                        if (segments.size() != size_t(positions) + 1)
                            return refuse(where + " has " + std::to_string(segments.size()) + " segment bounds, not " +
                                          std::to_string(positions + 1));
                        // adjacent_find looks for a bound greater than its successor. Equal
                        // neighbours are allowed and mean a position without entries. For three
                        // rows, {0, 2, 2, 5} gives them 2, 0 and 3 of the 5 indices. Rising from 0
                        // to the index count keeps each range inside fIndices.
                        if (segments.front() != 0 || segments.back() != int64_t(level.fIndices.size()) ||
                            std::adjacent_find(segments.begin(), segments.end(), std::greater<int32_t>()) != segments.end())
                            return refuse(where + " has segments that do not rise from 0 to its " +
                                          std::to_string(level.fIndices.size()) + " indices");
                        // An index is a coordinate within this level, so it must be below the
                        // level's size and not merely below the tensor's dimension.
                        for (int32_t index : level.fIndices)
                            if (index < 0 || index >= size)
                                return refuse(where + " has index " + std::to_string(index) + " outside its size " +
                                              std::to_string(size));
                        positions = int64_t(level.fIndices.size());
                    }
                    // Tested after each level rather than once at the end, so that the product is
                    // kept small before the next size multiplies it.
                    if (positions > kMaxTensorElements)
                        return refuse(tensor + "its layout names more values than a tensor may hold");
                }
                oValues = positions;
                ioTensor.fSparsity = std::move(sparsity);
                return true;
            }

            // Scales and zero points of int8, uint8, int16 and int32 tensors; one without them holds
            // plain integers. Ignored for the other types. Per-channel parameters must match their
            // dimension, checked again when tensors are allocated.
            bool readQuantization(const cTensorTable& iSource, cTensor& ioTensor, uint32_t iIndex)
            {
                const std::string tensor = "tensor " + std::to_string(iIndex);
                const eTensorType type = ioTensor.fType;
                // Int4 tensors arrive here as Int8. A scale on a float, bool or string tensor is
                // dropped rather than refused.
                const bool quantisable = type == eTensorType::Int8 || type == eTensorType::UInt8 ||
                                         type == eTensorType::Int16 || type == eTensorType::Int32 ||
                                         type == eTensorType::Int64;
                const auto* table = iSource.GetPointer<const cQuantizationTable*>(field(Tensor_Quantization));
                // Tested ahead of the ordinary scales, because a blockwise table keeps its scales
                // in a tensor and returns early, without the checks that follow.
                if (table && table->scalar<uint8_t>(Quant_DetailsType, 0) == kBlockwiseDetails)
                {
                    // Its scales live in another tensor, which resolveBlockwise reads once all are.
                    const auto* details = table->GetPointer<const cBlockwiseTable*>(field(Quant_Details));
                    if (!details)
                        return refuse(tensor + " is quantised blockwise without its details");
                    cQuantization& q = ioTensor.fQuantization;
                    // Just the numbers are noted. The tensors they name may not have been read
                    // yet, so their indices are checked in resolveBlockwise.
                    q.fBlockSize = details->scalar<int32_t>(Block_Size, 0);
                    q.fBlockScalesTensor = details->scalar<int32_t>(Block_Scales, 0);
                    q.fBlockZeroPointsTensor = details->scalar<int32_t>(Block_ZeroPoints, 0);
                    // Also the case when the file leaves the block size out, as it then reads 0.
                    // resolveBlockwise divides by this value and relies on it being at least 1.
                    if (q.fBlockSize < 1)
                        return refuse(tensor + " is quantised blockwise with a block size of " +
                                      std::to_string(q.fBlockSize));
                    return true;
                }
                const Vector<float>* scales = table ? table->vec<float>(Quant_Scale) : nullptr;
                // No scales means plain integers: fQuantization keeps its initial state, and zero
                // points without scales are not looked at.
                if (!scales || scales->size() == 0 || !quantisable)
                    return true;
                cQuantization& q = ioTensor.fQuantization;
                q.fScales.assign(scales->begin(), scales->end());
                // Written as !(scale > 0) so that NaN is refused too, since it compares false with
                // everything. Infinity passes the first test and needs the second.
                for (float scale : q.fScales)
                    if (!(scale > 0.0f) || !std::isfinite(scale))
                        return refuse(tensor + " has a quantisation scale that is not a positive number");
                int64_t low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
                if (ioTensor.fType == eTensorType::Int64)
                    low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
                if (ioTensor.fType == eTensorType::Int8)
                    low = -128, high = 127;
                else if (ioTensor.fType == eTensorType::UInt8)
                    low = 0, high = 255;
                else if (ioTensor.fType == eTensorType::Int16)
                    low = -32768, high = 32767;
                for (int64_t zero : wideList(table->vec<int64_t>(Quant_ZeroPoint)))
                {
                    if (zero < low || zero > high)
                        return refuse(tensor + " has a zero point outside its type's range");
                    q.fZeroPoints.push_back(int32_t(zero));
                }
                // Scales without zero points mean a zero point of 0, stored so that the list has
                // at least one entry.
                if (q.fZeroPoints.empty())
                    q.fZeroPoints.push_back(0);
                // Either one zero point shared by all scales or one for each: 16 scales go with 1
                // or 16 zero points, not with 4.
                if (q.fZeroPoints.size() != 1 && q.fZeroPoints.size() != q.fScales.size())
                    return refuse(tensor + " has " + std::to_string(q.fZeroPoints.size()) + " zero points for " +
                                  std::to_string(q.fScales.size()) + " scales");
                q.fDimension = table->scalar<int32_t>(Quant_Dimension, 0);
                // One scale applies to the whole tensor and its dimension is of no account. With
                // 16 scales and dimension 3, the shape must have a fourth entry equal to 16.
                if (q.fScales.size() > 1 && !channelsMatch(ioTensor))
                    return refuse(tensor + " has per-channel parameters that do not match its dimension " +
                                  std::to_string(q.fDimension));
                return true;
            }

            // Blockwise quantised weights as the converter's runtime takes them: int4 constants [rows,
            // depth], the block a multiple of 32 and the depth a multiple of the block (so each row
            // starts at a byte of its own), one float16 scale a block in a constant tensor, zero points absent or
            // all zero, and only as the weights of a FULLY_CONNECTED with float input and result (its
            // dynamic-range form, the one that reads them). Their scales become the tensor's own.
            bool resolveBlockwise(cSubgraphDef& ioGraph)
            {
                // Two passes: the first checks each blockwise tensor and gives it its scales, the
                // second checks the operators that read one. It runs after readOperators, which
                // has put the operators' tensor indices in range.
                for (size_t i = 0; i < ioGraph.fTensors.size(); ++i)
                {
                    cTensor& weights = ioGraph.fTensors[i];
                    cQuantization& q = weights.fQuantization;
                    if (!q.blockwise())
                        continue;
                    const std::string tensor = "tensor " + std::to_string(i) + " (blockwise quantised)";
                    // The type reads Int8 as readTensors has already unpacked the int4 values, and
                    // it has refused a blockwise tensor of any other type.
                    if (!weights.fConstant || weights.fType != eTensorType::Int8 || weights.fDims.size() != 2)
                        return refuse(tensor + " is no int4 constant of two dimensions");
                    const int32_t rows = weights.fDims[0], depth = weights.fDims[1];
                    if (depth % q.fBlockSize != 0 || depth % 2 != 0)
                        return refuse(tensor + ": its depth " + std::to_string(depth) +
                                      " is no even multiple of the block size " + std::to_string(q.fBlockSize));
                    // TensorFlow Lite's WebAssembly build gives the bias alone (the weights ignored)
                    // for blocks of 2, 8, 16 and 48 over most depths; it agrees with us bit for bit
                    // where the block is a multiple of 32, the blocks its default delegate takes.
                    if (q.fBlockSize % 32 != 0)
                        return refuse(tensor + ": blocks of " + std::to_string(q.fBlockSize) +
                                      " are refused (the block must be a multiple of 32)");
                    // Each row is cut into blocks of its own. With 4 rows of depth 64 and blocks
                    // of 32, this is 4 * (64 / 32) = 8 scales.
                    const int64_t blocks = int64_t(rows) * (depth / q.fBlockSize);
                    // Comes from the file unchecked, so its range is tested before use. A failed
                    // test leaves a null pointer, which the next check refuses together with the
                    // other cases.
                    const int32_t scalesAt = q.fBlockScalesTensor;
                    const cTensor* scales = scalesAt >= 0 && size_t(scalesAt) < ioGraph.fTensors.size()
                                                ? &ioGraph.fTensors[size_t(scalesAt)]
                                                : nullptr;
                    // halfData gives null unless the tensor holds float16 values, so it serves as
                    // the test of the type.
                    if (!scales || !scales->fConstant || !scales->halfData() || scales->elements() != blocks)
                        return refuse(tensor + ": its scales (tensor " + std::to_string(scalesAt) + ") are no float16 "
                                      "constant of " + std::to_string(blocks) + " values, one a block");
                    // An index of -1 says that there is no tensor of zero points.
                    if (q.fBlockZeroPointsTensor != -1)
                    {
                        const int32_t at = q.fBlockZeroPointsTensor;
                        const cTensor* zeros = at >= 0 && size_t(at) < ioGraph.fTensors.size() ? &ioGraph.fTensors[size_t(at)] : nullptr;
                        // Compared as raw bytes, whatever the integer type, because an integer 0
                        // has all its bytes zero. The null test in the next condition covers a
                        // tensor that claims bytes but has no raw data to look at.
                        const uint8_t* bytes = zeros ? static_cast<const uint8_t*>(zeros->rawData()) : nullptr;
                        if (!zeros || !zeros->fConstant || (zeros->bytes() > 0 && !bytes) ||
                            std::any_of(bytes, bytes + zeros->bytes(), [](uint8_t b) { return b != 0; }))
                            return refuse(tensor + ": its zero points (tensor " + std::to_string(at) +
                                          ") are no constant of zeros, as the dense layer's blockwise form needs");
                    }
                    // Replaces the reference to another tensor with scales of the tensor's own, so
                    // later code does not have to look the scales tensor up again.
                    q.fScales.resize(size_t(blocks));
                    for (int64_t b = 0; b < blocks; ++b)
                        q.fScales[size_t(b)] = halfToFloat(scales->halfData()[b]);
                    // The same test as for ordinary scales, made after the conversion: a float16
                    // can also hold zero, a negative number, infinity or NaN.
                    for (float scale : q.fScales)
                        if (!(scale > 0.0f) || !std::isfinite(scale))
                            return refuse(tensor + " has a block scale that is not a positive number");
                    // One zero point for all blocks, as channelsMatch expects: it wants exactly
                    // one here, and scales times block size equal to the element count, as in 8 *
                    // 32 = 4 * 64 = 256.
                    q.fZeroPoints = {0};
                    q.fDimension = 0;
                }
                for (size_t k = 0; k < ioGraph.fOperators.size(); ++k)
                {
                    const cOperatorDef& op = ioGraph.fOperators[k];
                    // Looks at each input position, since a blockwise tensor is acceptable as the
                    // weights, position 1, and nowhere else, not even as another input of a
                    // FULLY_CONNECTED.
                    for (size_t position = 0; position < op.fInputs.size(); ++position)
                    {
                        const int32_t index = op.fInputs[position];
                        if (index < 0 || !ioGraph.fTensors[size_t(index)].fQuantization.blockwise())
                            continue;
                        // A position past the end of the list and an index of -1 both mean that
                        // the tensor was left out. That is allowed for the bias alone.
                        auto isFloat = [&](size_t iAt, const std::vector<int32_t>& iList, bool iMayBeOmitted) {
                            if (iAt >= iList.size() || iList[iAt] < 0)
                                return iMayBeOmitted;
                            return ioGraph.fTensors[size_t(iList[iAt])].fType == eTensorType::Float32;
                        };
                        // Input 0 is the data, input 1 the weights and input 2 the optional bias.
                        // A custom operator is ruled out first, whatever its builtin code.
                        const bool dense = op.fCustomCode.empty() && op.fCode == eOp_FullyConnected && position == 1 &&
                                           isFloat(0, op.fInputs, false) && isFloat(2, op.fInputs, true) &&
                                           isFloat(0, op.fOutputs, false);
                        if (!dense)
                        {
                            const char* name = op.fCustomCode.empty() ? builtinOperatorName(op.fCode) : nullptr;
                            return refuse("operator " + std::to_string(k) + " (" + (name ? name : op.fCustomCode.c_str()) +
                                          ") takes tensor " + std::to_string(index) + ", quantised blockwise, as input " +
                                          std::to_string(position) + ": such tensors are read only as the weights of "
                                          "a FULLY_CONNECTED with float32 input and result");
                        }
                    }
                }
                return true;
            }

            // The bytes of a buffer: in its data field, or at an offset of the file after the flatbuffer.
            bool bufferBytes(const cBufferTable& iBuffer, const uint8_t*& oBytes, size_t& oCount)
            {
                // A data vector, even an empty one, takes precedence, and the offset and size are
                // then not looked at.
                if (const auto* data = iBuffer.vec<uint8_t>(Buffer_Data))
                {
                    oBytes = data->data();
                    oCount = data->size();
                    return true;
                }
                const uint64_t offset = iBuffer.scalar<uint64_t>(Buffer_Offset, 0);
                const uint64_t size = iBuffer.scalar<uint64_t>(Buffer_Size, 0);
                // 0 is what an absent offset reads as. 0 and 1 both count as no data outside the
                // FlatBuffer, and oBytes is left as the caller set it, so the caller must look at
                // the count first.
                if (offset <= 1)
                {
                    oCount = 0;
                    return true;
                }
                // Compares without adding, because offset + size could wrap around in 64 bits. In
                // a file of 1000 bytes, offset 900 leaves 100, so a size of 200 is refused.
                // Testing the offset first keeps the subtraction from going below zero.
                if (offset > fSize || size > fSize - offset)
                    return refuse("a buffer lies outside the model file");
                // Points into the caller's buffer, with no promise of alignment. The callers copy
                // the bytes or read them one at a time.
                oBytes = fData + offset;
                oCount = size_t(size);
                return true;
            }

            // Needs fTensors filled. An operator is added to the graph after all its checks have
            // passed, with its tensor indices in range, which the later passes take for granted.
            bool readOperators(const cModelTable& iModel, const cSubGraphTable& iGraph, cSubgraphDef& oGraph)
            {
                const auto* codes = tables<cOperatorCodeTable>(iModel, Model_OperatorCodes);
                const auto* list = tables<cOperatorTable>(iGraph, Graph_Operators);
                if (!list)
                    return true;
                // Signed, because the file's indices are signed and -1 has a meaning; an unsigned
                // comparison would turn it into a huge index.
                const int32_t tensorCount = int32_t(oGraph.fTensors.size());
                for (uint32_t i = 0; i < list->size(); ++i)
                {
                    const cOperatorTable* source = list->Get(i);
                    cOperatorDef op;
                    // Operators refer to a shared list of codes, where the builtin code, the
                    // version and the custom name are kept. Many operators may name the same
                    // entry.
                    const uint32_t codeIndex = source->scalar<uint32_t>(Op_OpcodeIndex, 0);
                    if (!codes || codeIndex >= codes->size())
                        return refuse("operator " + std::to_string(i) + " names an operator code the model lacks");
                    const cOperatorCodeTable* code = codes->Get(codeIndex);
                    op.fCode = code->builtinCode();
                    op.fVersion = code->scalar<int32_t>(Code_Version, 1);
                    if (const String* custom = code->str(Code_Custom))
                        op.fCustomCode = custom->str();
                    // Before the options are read, since a later version may give them a meaning
                    // that this reader does not know.
                    if (!checkVersion(op, i))
                        return false;
                    if (const auto* customOptions = source->vec<uint8_t>(Op_CustomOptions))
                        op.fCustomOptions.assign(customOptions->begin(), customOptions->end());
                    op.fInputs = intList(source->vec<int32_t>(Op_Inputs));
                    op.fOutputs = intList(source->vec<int32_t>(Op_Outputs));
                    // -1 marks an optional input that was left out and is allowed; outputs have no
                    // such case. The loops after this one use the index as soon as it is not
                    // negative.
                    for (int32_t index : op.fInputs)
                        if (index < -1 || index >= tensorCount)
                            return refuse("operator " + std::to_string(i) + " names an input tensor the model lacks");
                    // Kernels read dense values: a sparse constant reaches them through DENSIFY.
                    for (int32_t index : op.fInputs)
                        if (index >= 0 && oGraph.fTensors[size_t(index)].fSparsity && op.fCode != eOp_Densify)
                            return refuse(named(op, i) + " reads tensor " + std::to_string(index) +
                                          ", a sparse constant: only DENSIFY reads sparse tensors");
                    for (int32_t index : op.fOutputs)
                    {
                        if (index < 0 || index >= tensorCount)
                            return refuse("operator " + std::to_string(i) + " names an output tensor the model lacks");
                        // The constant's storage would be overwritten by the operator. Graph
                        // inputs with starting values still count as constants at this stage and
                        // are refused here as well.
                        if (oGraph.fTensors[size_t(index)].fConstant)
                            return refuse("operator " + std::to_string(i) + " writes a constant tensor");
                        for (size_t k = 0; k < op.fInputs.size(); ++k)
                            if (op.fInputs[k] == index)
                                return refuse(named(op, i) + " writes its input " + std::to_string(k) +
                                              " in place: a tensor that is both an input and an output of one operator "
                                              "would be read after it is overwritten, so TensorFlow Lite refuses it too");
                    }
                    // The order matters: the type check makes sure that the table is this
                    // operator's own before readOptions takes its fields by id, and the value
                    // checks need those fields and the tensors.
                    if (!checkOptionsType(*source, op, i) || !readOptions(*source, op, i) ||
                        !checkOptionValues(op, i, oGraph.fTensors))
                        return false;
                    oGraph.fOperators.push_back(std::move(op));
                }
                return true;
            }

            // "operator 3 (CONV_2D)", for messages.
            static std::string named(const cOperatorDef& iOp, uint32_t iIndex)
            {
                // A custom operator goes by its custom code. A builtin code without a known name
                // gives "?".
                const char* name = iOp.fCustomCode.empty() ? builtinOperatorName(iOp.fCode) : iOp.fCustomCode.c_str();
                return "operator " + std::to_string(iIndex) + " (" + (name ? name : "?") + ")";
            }

            // A later version of an operator may add what this runtime would not read: a version past
            // the highest it knows is refused, as TensorFlow Lite refuses one it has no kernel of.
            bool checkVersion(const cOperatorDef& iOp, uint32_t iIndex)
            {
                // A custom operator's version is numbered by whoever defined it, so it cannot be
                // held against the builtin table.
                if (!iOp.fCustomCode.empty())
                    return true;
                // 0 means that no highest version is on record for the code, and the operator then
                // passes this check. Otherwise versions from 1 up to the highest are accepted, so
                // a version of 0 is refused.
                const int32_t highest = highestOperatorVersion(iOp.fCode);
                if (highest == 0 || (iOp.fVersion >= 1 && iOp.fVersion <= highest))
                    return true;
                const char* name = builtinOperatorName(iOp.fCode);
                return refuse(named(iOp, iIndex) + " is of version " + std::to_string(iOp.fVersion) + ": this runtime runs " +
                              name + " of versions 1 to " + std::to_string(highest));
            }

            // Each operator's options table is of its own type: another operator's table would have
            // its fields read as this one's.
            bool checkOptionsType(const cOperatorTable& iOperator, const cOperatorDef& iOp, uint32_t iIndex)
            {
                // Custom operators are looked up under one code for all of them, whatever code the
                // file gave.
                const cOptionsLayout& layout = optionsLayout(iOp.fCustomCode.empty() ? iOp.fCode : int32_t(eOp_Custom));
                // A file has two unions for options, and either may be filled. Both are looked at,
                // so that a table in the union that this operator does not use is refused and not
                // silently passed over.
                for (const bool second : {false, true})
                {
                    const uint8_t carried = iOperator.scalar<uint8_t>(second ? Op_Options2Type : Op_OptionsType, 0);
                    // Type 0 means that the union is empty, which is fine even for an operator
                    // that has options: readOptions then leaves the defaults. The numbers of the
                    // two unions are separate, so the same number counts as the operator's own
                    // just in the right union.
                    if (carried == 0 || (layout.fSecondUnion == second && carried == layout.fUnionType))
                        continue;
                    const char* table = optionsTableName(carried, second);
                    const char* own = optionsTableName(layout.fUnionType, layout.fSecondUnion);
                    return refuse(named(iOp, iIndex) + " carries " +
                                  (table ? std::string(table) : "options of unknown type " + std::to_string(carried)) +
                                  (own ? std::string(", not its own ") + own : std::string(", though it takes no options table")));
                }
                return true;
            }

            // Options this runtime reads but does not run, and the sums' type a quantised layer's
            // options name, held against its tensors.
            bool checkOptionValues(const cOperatorDef& iOp, uint32_t iIndex, const std::vector<cTensor>& iTensors)
            {
                const cOperatorOptions& o = iOp.fOptions;
                if (iOp.fCode == eOp_FullyConnected && o.fWeightsFormat != 0)
                    return refuse("operator " + std::to_string(iIndex) + " uses a shuffled weights format");
                if (iOp.fCode == eOp_UnidirectionalSequenceLstm && o.fDiagonalRecurrentTensors)
                    return refuse(named(iOp, iIndex) + " has diagonal recurrent weights (diagonal_recurrent_tensors), "
                                                       "which this runtime does not run");
                if (o.fQuantizedBiasType == 0)
                    return true;  // the float code, the field's default: the bias tensor says
                // TRANSPOSE_CONV takes the output shape first, then weights, data and bias, so its
                // data is input 2 and its bias input 3. The other layers have their data at 0 and
                // their bias at 2.
                const bool transposed = iOp.fCode == eOp_TransposeConv;
                // Null for an input that is past the end of the list or left out as -1. Other
                // indices were checked in readOperators.
                auto tensorAt = [&](size_t iInput) -> const cTensor* {
                    return iInput < iOp.fInputs.size() && iOp.fInputs[iInput] >= 0 ? &iTensors[size_t(iOp.fInputs[iInput])]
                                                                                     : nullptr;
                };
                const cTensor* in = tensorAt(transposed ? 2 : 0);
                const cTensor* bias = tensorAt(transposed ? 3 : 2);
                eTensorType asked{};
                const bool known = tensorTypeOfCode(int8_t(o.fQuantizedBiasType), asked);
                // Without a bias the sums are as wide as this runtime takes them: 64 bits for int16
                // operands, 32 for the others.
                const eTensorType sums = bias ? bias->fType
                                              : in && in->fType == eTensorType::Int16 ? eTensorType::Int64 : eTensorType::Int32;
                // The named type must be a 32 or 64 bit integer and equal to what the sums really
                // use. With int16 data and no bias that is INT64, so options naming INT32 are
                // refused; with int8 data and no bias INT32 is the match.
                if (known && (asked == eTensorType::Int32 || asked == eTensorType::Int64) && asked == sums)
                    return true;
                return refuse(named(iOp, iIndex) + " names a bias and sums of type " +
                              (known ? std::string(typeName(asked)) : "code " + std::to_string(o.fQuantizedBiasType)) +
                              " (quantized_bias_type), but " +
                              (bias ? "its bias is " + std::string(typeName(bias->fType))
                                    : "without a bias this runtime sums in " + std::string(typeName(sums))));
            }

            // Driven by the operator's layout: each entry has a field id, a kind, a default and a
            // pointer to the member of cOperatorOptions that receives the value. Supporting
            // another option of a known kind is a matter of the layout alone.
            bool readOptions(const cOperatorTable& iOperator, cOperatorDef& ioOp, uint32_t iIndex)
            {
                // Tells which of the two unions holds this operator's table. checkOptionsType has
                // already made sure that a table found there is of the right type.
                const cOptionsLayout& layout = optionsLayout(ioOp.fCode);
                const auto* options = iOperator.GetPointer<const cOptionsTable*>(field(layout.fSecondUnion ? Op_Options2 : Op_Options));
                // Without a table the members keep their initial values from cOperatorOptions, not
                // the defaults listed in the layout.
                if (!options)
                    return true;
                // The first verification covered just the start of the options table, as its
                // fields were not known then. Each field below is therefore verified before it is
                // read, and a new kind of option must do the same.
                Verifier verifier(fData, fSize);
                cOperatorOptions& o = ioOp.fOptions;
                const std::string failed = "the options of operator " + std::to_string(iIndex) + " failed verification";
                for (const cOptionField& f : layout.fFields)
                    switch (f.fKind)
                    {
                    case eOptionKind::Padding:
                        if (!options->verifyScalar<int8_t>(verifier, f.fId))
                            return refuse(failed);
                        // 1 is VALID; any other value, and an absent field, counts as SAME.
                        o.fPaddingValid = options->scalar<int8_t>(f.fId, 0) == 1;
                        break;
                    case eOptionKind::Byte:
                        if (!options->verifyScalar<int8_t>(verifier, f.fId))
                            return refuse(failed);
                        // f.fInt is a pointer to a member, so this writes the member that the
                        // layout names. The byte is read signed and widened to the member's type.
                        o.*f.fInt = options->scalar<int8_t>(f.fId, int8_t(f.fDefault));
                        break;
                    case eOptionKind::Int32:
                        if (!options->verifyScalar<int32_t>(verifier, f.fId))
                            return refuse(failed);
                        o.*f.fInt = options->scalar<int32_t>(f.fId, f.fDefault);
                        break;
                    case eOptionKind::Bool:
                        if (!options->verifyScalar<uint8_t>(verifier, f.fId))
                            return refuse(failed);
                        // Read as a byte and compared with 0, so any other value counts as true.
                        o.*f.fBool = options->scalar<uint8_t>(f.fId, uint8_t(f.fDefault)) != 0;
                        break;
                    case eOptionKind::Float:
                        if (!options->verifyScalar<float>(verifier, f.fId))
                            return refuse(failed);
                        o.*f.fFloat = options->scalar<float>(f.fId, f.fFloatDefault);
                        break;
                    case eOptionKind::String:
                        if (!options->verifyString(verifier, f.fId))
                            return refuse(failed);
                        // Unlike the scalars, an absent string or list has no default in the
                        // layout: the member is left as it was.
                        if (const String* text = options->str(f.fId))
                            o.*f.fString = text->str();
                        break;
                    case eOptionKind::IntList:
                        if (!options->verifyVector<int32_t>(verifier, f.fId))
                            return refuse(failed);
                        if (const Vector<int32_t>* list = options->vec<int32_t>(f.fId))
                        {
                            o.*f.fList = intList(list);
                            // Records that the file gave a shape at all. An empty list is a valid
                            // shape, that of a scalar, and could not be told from a missing one by
                            // the list alone.
                            if (ioOp.fCode == eOp_Reshape)
                                o.fHasNewShape = true;
                        }
                        break;
                    case eOptionKind::FloatList:
                        if (!options->verifyVector<float>(verifier, f.fId))
                            return refuse(failed);
                        if (const Vector<float>* list = options->vec<float>(f.fId))
                            (o.*f.fFloats).assign(list->begin(), list->end());
                        break;
                    case eOptionKind::Bytes:
                        if (!options->verifyVector<uint8_t>(verifier, f.fId))
                            return refuse(failed);
                        if (const Vector<uint8_t>* bytes = options->vec<uint8_t>(f.fId))
                            (o.*f.fBytes).assign(bytes->begin(), bytes->end());
                        break;
                    case eOptionKind::Int64:
                        if (!options->verifyScalar<int64_t>(verifier, f.fId))
                            return refuse(failed);
                        // The layout's default is not consulted for this kind: an absent field
                        // reads as 0.
                        o.*f.fInt64 = options->scalar<int64_t>(f.fId, 0);
                        break;
                    }
                return true;
            }

            // Fills maps from the names that a signature gives to inputs and outputs to tensor
            // indices of the main subgraph. A model without signatures is valid and leaves the map
            // empty.
            bool readSignatures(const cModelTable& iModel, cModelGraph& oGraph)
            {
                const auto* list = tables<cSignatureTable>(iModel, Model_SignatureDefs);
                if (!list)
                    return true;
                for (uint32_t i = 0; i < list->size(); ++i)
                {
                    const cSignatureTable* source = list->Get(i);
                    if (source->scalar<uint32_t>(Signature_SubgraphIndex, 0) != 0)
                        continue;  // only the main subgraph runs here
                    const String* key = source->str(Signature_Key);
                    // Makes the signature on first use. Two entries with the same key end up in
                    // one signature, and an entry without a key goes under the empty name.
                    cSignature& signature = oGraph.fSignatures[key ? key->str() : std::string()];
                    // Runs the same body for inputs and outputs, pairing the field to read with
                    // the map to fill.
                    for (auto [id, target] : {std::pair<int, std::map<std::string, int32_t>*>{Signature_Inputs,
                                                                                              &signature.fInputs},
                                              {Signature_Outputs, &signature.fOutputs}})
                    {
                        const auto* maps = tables<cTensorMapTable>(*source, id);
                        if (!maps)
                            continue;
                        for (uint32_t m = 0; m < maps->size(); ++m)
                        {
                            const cTensorMapTable* entry = maps->Get(m);
                            const uint32_t index = entry->scalar<uint32_t>(Map_TensorIndex, 0);
                            // The index is unsigned in the file, so one comparison covers the
                            // whole range, and the conversion to int32 below follows it.
                            if (index >= oGraph.fTensors.size())
                                return refuse("a signature names a tensor the model lacks");
                            const String* name = entry->str(Map_Name);
                            // emplace keeps what is there: if a name occurs twice, the first
                            // tensor stays.
                            target->emplace(name ? name->str() : std::string(), int32_t(index));
                        }
                    }
                }
                return true;
            }

            // Borrowed from the caller, and must stay valid and unchanged while read() runs, since
            // the verification holds just for the bytes it saw.
            const uint8_t* fData;
            size_t fSize;
            iErrorReporter& fReporter;
            std::string fWhere;  // which subgraph is being read, for messages ("" for the main one)
        };

        class cLogErrorReporter : public iErrorReporter
        {
        public:
            // The message goes in as an argument and not as the format, because it can contain
            // names from the file, and a percent sign in one would be taken for a conversion.
            void report(const std::string& iMessage) override { LOG_ERROR("Model: %s", iMessage.c_str()); }
        };
    }

    // Pairs a description for messages with the index as the file gave it. The index may be
    // negative or too large here; checkSubgraphCalls is what refuses it. An operator that gains a
    // subgraph option must be added to this switch, or its calls escape the range, recursion and
    // depth checks.
    std::vector<std::pair<const char*, int32_t>> calledSubgraphs(const cOperatorDef& iOp)
    {
        if (!iOp.fCustomCode.empty())
            return {};
        const cOperatorOptions& o = iOp.fOptions;
        switch (iOp.fCode)
        {
        case eOp_While: return {{"condition subgraph", o.fCondSubgraph}, {"body subgraph", o.fBodySubgraph}};
        case eOp_If: return {{"then subgraph", o.fThenSubgraph}, {"else subgraph", o.fElseSubgraph}};
        case eOp_CallOnce: return {{"init subgraph", o.fInitSubgraph}};
        case eOp_StablehloComposite: return {{"decomposition subgraph", o.fDecompositionSubgraph}};
        default: return {};
        }
    }

    bool channelsMatch(const cTensor& iTensor)
    {
        const cQuantization& q = iTensor.fQuantization;
        // Blocks cover all elements of the matrix, so the number of scales times the block size
        // must equal the element count. The product is taken in 64 bits.
        if (q.blockwise())
            return iTensor.fDims.size() == 2 && q.fZeroPoints.size() == 1 &&
                   int64_t(q.fScales.size()) * q.fBlockSize == iTensor.shapeElements();
        // One scale, or none, fits any shape.
        if (q.fScales.size() <= 1)
            return true;
        // The dimension comes from the file, so both of its bounds are tested before it is used as
        // an index.
        return q.fDimension >= 0 && size_t(q.fDimension) < iTensor.fDims.size() &&
               size_t(iTensor.fDims[size_t(q.fDimension)]) == q.fScales.size();
    }

    const char* typeName(eTensorType iType)
    {
        switch (iType)
        {
        case eTensorType::Float32: return "FLOAT32";
        case eTensorType::Int32: return "INT32";
        case eTensorType::Int8: return "INT8";
        case eTensorType::UInt8: return "UINT8";
        case eTensorType::Int16: return "INT16";
        case eTensorType::Int64: return "INT64";
        case eTensorType::Bool: return "BOOL";
        case eTensorType::Float16: return "FLOAT16";
        case eTensorType::String: return "STRING";
        case eTensorType::Complex64: return "COMPLEX64";
        case eTensorType::Resource: return "RESOURCE";
        }
        // Reached by a value that is not one of the enumerators above. Messages then show "?"
        // rather than a null string.
        return "?";
    }

    int64_t elementCount(const std::vector<int32_t>& iDims)
    {
        // A shape without dimensions is a scalar and has one element, so the count starts at 1 and
        // {} gives 1.
        int64_t count = 1;
        for (int32_t dim : iDims)
        {
            if (dim < 0)
                return -1;
            count *= dim;
            // Tested after each factor, so the count stays within the limit before the next
            // multiplication. The order of the dimensions therefore matters: {0, n, n} gives 0 for
            // any n, while a large {n, n, 0} is refused if n * n passes the limit before the zero
            // is reached.
            if (count > kMaxTensorElements)
                return -1;
        }
        return count;
    }

    int64_t loopExtent(const std::vector<int32_t>& iDims)
    {
        // Works on a copy in which zeros count as 1: {0, 5, 3} gives 15, where elementCount gives
        // 0. A negative dimension is left as it is and still gives -1, as does a product over the
        // limit.
        std::vector<int32_t> steps(iDims);
        for (int32_t& dim : steps)
            if (dim == 0)
                dim = 1;
        return elementCount(steps);
    }

    iErrorReporter& defaultErrorReporter()
    {
        // Created on the first call and kept until the program ends, so the reference can be held
        // for as long as a reader needs it.
        static cLogErrorReporter sReporter;
        return sReporter;
    }

    std::unique_ptr<cModelGraph> cModelGraph::buildFromBuffer(const uint8_t* iData, size_t iSize,
                                                              iErrorReporter& iReporter)
    {
        // The one condition that read() does not test itself: it goes by the size and then reads
        // from the pointer.
        if (!iData)
        {
            iReporter.report("no model buffer");
            return nullptr;
        }
        // The reader lives for this one statement. Names, values and options are copied out of the
        // file into the graph, so the caller may release the buffer once this returns.
        return cReader(iData, iSize, iReporter).read();
    }
}
