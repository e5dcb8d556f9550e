/*
 * Builds a flatbuffer model file in memory from a description that is collected call by call. The
 * add methods append tensor and operator specs to the graph that graph() returns and hand back
 * indices, so the order of the calls fixes the numbers that operators and signatures refer to.
 * Nothing is encoded before finish(), which walks the graphs, turns constant data into buffers,
 * gathers the operator codes as it meets them, and writes the code tables, signatures and root
 * table last. Throughout, strings, vectors and inner tables are written before the table that
 * points to them, because the builder cannot create one while another table is open.
 */
#include "ModelWriter.h"
#include "OperatorOptions.h"
#include "StringTensors.h"
#include "TensorTypeCodes.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>

namespace Inference
{
    namespace
    {
        // Turns a field id of the schema into its place in a table's vtable, which starts with two
        // 16-bit sizes (4 bytes) followed by one 16-bit slot per field: id 3 gives 4 + 2 * 3 = 10.
        // The ids used below must match the schema's, since no generated code checks them.
        constexpr flatbuffers::voffset_t fieldOffset(int iId) { return flatbuffers::voffset_t(4 + 2 * iId); }

        // Copies the values as they lie in memory, so the bytes have the byte order of the
        // machine; T must be trivially copyable.
        template <typename T>
        std::vector<uint8_t> bytesOf(const std::vector<T>& iValues)
        {
            std::vector<uint8_t> bytes(iValues.size() * sizeof(T));
            // An empty vector's data() may be null, which memcpy must not be given even for a size
            // of 0.
            if (!bytes.empty())
                std::memcpy(bytes.data(), iValues.data(), bytes.size());
            return bytes;
        }

        // The segments or indices of a sparse dimension, as the vector type the layout names (an
        // unknown type gets int32 values).
        flatbuffers::Offset<void> writeIndexVector(flatbuffers::FlatBufferBuilder& b, const std::vector<int32_t>& iValues,
                                                   uint8_t iType)
        {
            // The three vector types have different Offset types, so only the raw offset is kept.
            // Values must fit the chosen type, as the conversion keeps just the low bits: 70000 as
            // uint16 becomes 4464.
            flatbuffers::uoffset_t values;
            if (iType == 2)
                values = b.CreateVector(std::vector<uint16_t>(iValues.begin(), iValues.end())).o;
            else if (iType == 3)
                values = b.CreateVector(std::vector<uint8_t>(iValues.begin(), iValues.end())).o;
            else
                values = b.CreateVector(iValues).o;
            // The vector is wrapped in a table of one field because the sparsity format holds it
            // through a union, whose members are tables.
            const auto start = b.StartTable();
            b.AddOffset(fieldOffset(0), flatbuffers::Offset<void>(values));
            return flatbuffers::Offset<void>(b.EndTable(start));
        }

        // Writes one table per level of the sparse layout, then the table that holds them with the
        // traversal order and the block map. The levels keep the order of fLevels, which is what
        // ties each one to its dimension.
        flatbuffers::Offset<void> writeSparsity(flatbuffers::FlatBufferBuilder& b, const cSparsity& iSparsity)
        {
            std::vector<flatbuffers::Offset<void>> levels;
            for (const cSparseLevel& level : iSparsity.fLevels)
            {
                // Both stay null for a dense level, which is described by its size alone.
                flatbuffers::Offset<void> segments, indices;
                if (level.fCompressed)
                {
                    segments = writeIndexVector(b, level.fSegments, level.fSegmentsType);
                    indices = writeIndexVector(b, level.fIndices, level.fIndicesType);
                }
                const auto start = b.StartTable();
                b.AddElement<int8_t>(fieldOffset(0), level.fCompressed ? 1 : 0, 0);
                b.AddElement<int32_t>(fieldOffset(1), level.fDenseSize, 0);
                if (level.fCompressed)
                {
                    // Each index vector is a union, stored as a type field and the value in the
                    // next one. The type written here has to agree with the vector that
                    // writeIndexVector() built from the same number.
                    b.AddElement<uint8_t>(fieldOffset(2), level.fSegmentsType, 0);
                    b.AddOffset(fieldOffset(3), segments);
                    b.AddElement<uint8_t>(fieldOffset(4), level.fIndicesType, 0);
                    b.AddOffset(fieldOffset(5), indices);
                }
                levels.push_back(flatbuffers::Offset<void>(b.EndTable(start)));
            }
            auto order = b.CreateVector(iSparsity.fTraversalOrder);
            auto blockMap = b.CreateVector(iSparsity.fBlockMap);
            auto metadata = b.CreateVector(levels);
            const auto start = b.StartTable();
            b.AddOffset(fieldOffset(0), order);
            b.AddOffset(fieldOffset(1), blockMap);
            b.AddOffset(fieldOffset(2), metadata);
            return flatbuffers::Offset<void>(b.EndTable(start));
        }

        // Writes the options table of one operator, driven by its layout: each row gives a field
        // id, a kind and a pointer to the member of cOperatorOptions that holds the value. Rows
        // that need a vector or string are handled in a first round, before the table is opened;
        // the second round fills in the table and picks up those offsets again.
        flatbuffers::Offset<void> writeOptions(flatbuffers::FlatBufferBuilder& b, int32_t iCode, const cOperatorOptions& o)
        {
            const cOptionsLayout& layout = optionsLayout(iCode);
            // Vectors go before their table; a reshape's shape only when it has one.
            std::vector<flatbuffers::Offset<flatbuffers::Vector<int32_t>>> lists;
            for (const cOptionField& f : layout.fFields)
                if (f.fKind == eOptionKind::IntList)
                {
                    const std::vector<int32_t>& list = o.*f.fList;
                    // A reshape to a scalar has an empty shape that still has to be written, so
                    // its flag decides rather than the length; for other operators an empty list
                    // is left out. A list left out still pushes a null offset, so that the
                    // positions in lists match the IntList rows.
                    const bool write = iCode == eOp_Reshape ? o.fHasNewShape : !list.empty();
                    lists.push_back(write ? b.CreateVector(list) : flatbuffers::Offset<flatbuffers::Vector<int32_t>>());
                }
            std::vector<flatbuffers::Offset<flatbuffers::Vector<float>>> floatLists;
            for (const cOptionField& f : layout.fFields)
                if (f.fKind == eOptionKind::FloatList)
                    floatLists.push_back((o.*f.fFloats).empty() ? flatbuffers::Offset<flatbuffers::Vector<float>>()
                                                                : b.CreateVector(o.*f.fFloats));
            // Strings are created even when empty, so the second round needs no null check for
            // them.
            std::vector<flatbuffers::Offset<flatbuffers::String>> texts;
            for (const cOptionField& f : layout.fFields)
                if (f.fKind == eOptionKind::String)
                    texts.push_back(b.CreateString(o.*f.fString));
            std::vector<flatbuffers::Offset<flatbuffers::Vector<uint8_t>>> byteLists;
            for (const cOptionField& f : layout.fFields)
                if (f.fKind == eOptionKind::Bytes)
                    byteLists.push_back((o.*f.fBytes).empty() ? flatbuffers::Offset<flatbuffers::Vector<uint8_t>>()
                                                              : b.CreateVector(o.*f.fBytes));
            // One cursor per kind of prepared offset. Both rounds go through layout.fFields in the
            // same order, so the n-th IntList row finds its offset at lists[n]; a new kind that
            // needs an offset needs its own first round and its own cursor.
            size_t listAt = 0, floatListAt = 0, textAt = 0, bytesAt = 0;
            const auto start = b.StartTable();
            for (const cOptionField& f : layout.fFields)
                switch (f.fKind)
                {
                // SAME is 0 in the file and also the default, so it takes no space; VALID is
                // stored as 1.
                case eOptionKind::Padding:
                    b.AddElement<int8_t>(fieldOffset(f.fId), o.fPaddingValid ? 1 : 0, 0);
                    break;
                // A value equal to the default given here is not stored at all, and the reader
                // fills it in from the schema. The layout's default must therefore be the
                // schema's, or the option would read back differently. The value itself must fit
                // in 8 bits.
                case eOptionKind::Byte:
                    b.AddElement<int8_t>(fieldOffset(f.fId), int8_t(o.*f.fInt), int8_t(f.fDefault));
                    break;
                case eOptionKind::Int32:
                    b.AddElement<int32_t>(fieldOffset(f.fId), o.*f.fInt, f.fDefault);
                    break;
                case eOptionKind::Bool:
                    b.AddElement<uint8_t>(fieldOffset(f.fId), (o.*f.fBool) ? 1 : 0, uint8_t(f.fDefault));
                    break;
                case eOptionKind::Float:
                    b.AddElement<float>(fieldOffset(f.fId), o.*f.fFloat, f.fFloatDefault);
                    break;
                case eOptionKind::IntList:
                    // The cursor moves on even when nothing is written: with an empty first list
                    // and a filled second one, lists[0] is null and the second row must still take
                    // lists[1].
                    if (!lists[listAt].IsNull())
                        b.AddOffset(fieldOffset(f.fId), lists[listAt]);
                    ++listAt;
                    break;
                case eOptionKind::String:
                    b.AddOffset(fieldOffset(f.fId), texts[textAt++]);
                    break;
                case eOptionKind::FloatList:
                    if (!floatLists[floatListAt].IsNull())
                        b.AddOffset(fieldOffset(f.fId), floatLists[floatListAt]);
                    ++floatListAt;
                    break;
                case eOptionKind::Int64:
                    b.AddElement<int64_t>(fieldOffset(f.fId), o.*f.fInt64, 0);
                    break;
                case eOptionKind::Bytes:
                    if (!byteLists[bytesAt].IsNull())
                        b.AddOffset(fieldOffset(f.fId), byteLists[bytesAt]);
                    ++bytesAt;
                    break;
                }
            return flatbuffers::Offset<void>(b.EndTable(start));
        }
    }

    // Adds a tensor without data, which finish() points at the empty buffer 0. The returned index
    // counts within the current graph only, so it means nothing in another subgraph.
    int32_t cModelWriter::addTensor(const std::string& iName, eTensorType iType, const std::vector<int32_t>& iDims,
                                    const cQuantization& iQuantization)
    {
        graph().fTensors.push_back({iName, codeOfTensorType(iType), iDims, {}, iQuantization});
        return int32_t(graph().fTensors.size() - 1);
    }

    // Stores one byte per value whatever iType is, so it suits 8-bit types only. The low 8 bits
    // are kept, which serves signed and unsigned alike: -3 becomes 0xFD and 253 becomes the same
    // byte.
    int32_t cModelWriter::addQuantisedConstant(const std::string& iName, eTensorType iType,
                                               const std::vector<int32_t>& iDims, const std::vector<int32_t>& iValues,
                                               const cQuantization& iQuantization)
    {
        std::vector<uint8_t> bytes(iValues.size());
        for (size_t i = 0; i < iValues.size(); ++i)
            bytes[i] = uint8_t(iValues[i]);
        graph().fTensors.push_back({iName, codeOfTensorType(iType), iDims, bytes, iQuantization});
        return int32_t(graph().fTensors.size() - 1);
    }

    // Stores each value in as many bytes as iType's elements have, lowest byte first and
    // independent of the machine's byte order: 300 (0x012C) as a 2-byte type gives 2C 01. The
    // values are written as integer bits and are not converted to a floating-point encoding.
    int32_t cModelWriter::addTypedConstant(const std::string& iName, eTensorType iType, const std::vector<int32_t>& iDims,
                                           const std::vector<int64_t>& iValues, const cQuantization& iQuantization)
    {
        const size_t size = elementSize(iType);
        std::vector<uint8_t> bytes(iValues.size() * size);
        for (size_t i = 0; i < iValues.size(); ++i)
            for (size_t k = 0; k < size; ++k)
                bytes[i * size + k] = uint8_t(uint64_t(iValues[i]) >> (8 * k));  // little-endian
        graph().fTensors.push_back({iName, codeOfTensorType(iType), iDims, bytes, iQuantization});
        return int32_t(graph().fTensors.size() - 1);
    }

    // Packs two values into a byte, the even index in the low half: {1, -2, 3} gives 0xE1, 0x03.
    // With an odd count the last high half stays 0. Only four bits of each value are kept, so the
    // values should lie in -8..7.
    int32_t cModelWriter::addInt4Constant(const std::string& iName, const std::vector<int32_t>& iDims,
                                          const std::vector<int32_t>& iValues, const cQuantization& iQuantization)
    {
        std::vector<uint8_t> bytes((iValues.size() + 1) / 2, 0);
        for (size_t i = 0; i < iValues.size(); ++i)
            bytes[i / 2] |= uint8_t((uint32_t(iValues[i]) & 0xfu) << (i % 2 == 0 ? 0 : 4));
        graph().fTensors.push_back({iName, kInt4TypeCode, iDims, bytes, iQuantization});
        return int32_t(graph().fTensors.size() - 1);
    }

    // The 0 is the file's type code for float32. An empty iValues leaves the tensor without data,
    // and finish() then writes it just like one from addTensor().
    int32_t cModelWriter::addConstant(const std::string& iName, const std::vector<int32_t>& iDims,
                                      const std::vector<float>& iValues)
    {
        graph().fTensors.push_back({iName, 0, iDims, bytesOf(iValues), {}});
        return int32_t(graph().fTensors.size() - 1);
    }

    // The 2 is the file's type code for int32, matching the 4-byte values that bytesOf() copies.
    int32_t cModelWriter::addIntConstant(const std::string& iName, const std::vector<int32_t>& iDims,
                                         const std::vector<int32_t>& iValues, const cQuantization& iQuantization)
    {
        graph().fTensors.push_back({iName, 2, iDims, bytesOf(iValues), iQuantization});
        return int32_t(graph().fTensors.size() - 1);
    }

    // Takes the value bytes already encoded for iType and stores them unchanged; their number
    // follows from the sparse layout, not from the product of iDims.
    int32_t cModelWriter::addSparseConstant(const std::string& iName, eTensorType iType, const std::vector<int32_t>& iDims,
                                            const cSparsity& iSparsity, const std::vector<uint8_t>& iValues,
                                            const cQuantization& iQuantization)
    {
        graph().fTensors.push_back({iName, codeOfTensorType(iType), iDims, iValues, iQuantization});
        // The layout is copied, so the caller's object may change or go away afterwards. Copies of
        // the tensor spec share this one constant instance.
        graph().fTensors.back().fSparsity = std::make_shared<const cSparsity>(iSparsity);
        return int32_t(graph().fTensors.size() - 1);
    }

    int32_t cModelWriter::addStringConstant(const std::string& iName, const std::vector<int32_t>& iDims,
                                            const std::vector<std::string>& iStrings)
    {
        graph().fTensors.push_back({iName, codeOfTensorType(eTensorType::String), iDims, packStrings(iStrings), {}});
        return int32_t(graph().fTensors.size() - 1);
    }

    // Takes the file's type code as a plain number, with no mapping from eTensorType, so a file
    // can also be written with a code that the enum has no value for.
    int32_t cModelWriter::addRawTypeTensor(const std::string& iName, int8_t iFileType, const std::vector<int32_t>& iDims)
    {
        graph().fTensors.push_back({iName, iFileType, iDims, {}, {}});
        return int32_t(graph().fTensors.size() - 1);
    }

    // Appends an operator; the order of the calls is the order in which the graph runs. The final
    // -1 means that its options follow the layout of its own code, and the two empty members mark
    // it as builtin.
    void cModelWriter::addOperator(int32_t iCode, const std::vector<int32_t>& iInputs,
                                   const std::vector<int32_t>& iOutputs, const cOperatorOptions& iOptions)
    {
        graph().fOperators.push_back({iCode, iInputs, iOutputs, iOptions, {}, {}, -1});
    }

    // iName must not be empty, because finish() recognises a custom operator by its non-empty name
    // and not by the code eOp_Custom.
    void cModelWriter::addCustomOperator(const std::string& iName, const std::vector<int32_t>& iInputs,
                                         const std::vector<int32_t>& iOutputs, const std::vector<uint8_t>& iCustomOptions)
    {
        graph().fOperators.push_back({eOp_Custom, iInputs, iOutputs, cOperatorOptions(), iName, iCustomOptions, -1});
    }

    // Starts a new graph and makes it the current one, so later tensors and operators go there.
    // The result is the subgraph's index in the file, as the control-flow options expect it: with
    // only the main graph present it is 1.
    int32_t cModelWriter::addSubgraph()
    {
        fGraphs.emplace_back();
        fCurrent = fGraphs.size() - 1;
        return int32_t(fCurrent);
    }

    // A key used before has its signature replaced. The indices are those of main graph tensors,
    // as finish() writes no subgraph index and the format then takes subgraph 0.
    void cModelWriter::addSignature(const std::string& iKey, const std::map<std::string, int32_t>& iInputs,
                                    const std::map<std::string, int32_t>& iOutputs)
    {
        fSignatures[iKey] = {iInputs, iOutputs};
    }

    // Encodes the collected description and returns the file's bytes. It changes no member, so
    // more can be added afterwards and finish() called again.
    std::vector<uint8_t> cModelWriter::finish() const
    {
        flatbuffers::FlatBufferBuilder b;
        using Table = flatbuffers::Offset<void>;
        auto endTable = [&](flatbuffers::uoffset_t iStart) { return Table(b.EndTable(iStart)); };

        // Buffer 0 is the empty sentinel; each constant has its own.
        std::vector<Table> buffers;
        buffers.push_back(endTable(b.StartTable()));
        // Each builtin code, or custom code (a name), once.
        std::vector<std::pair<int32_t, std::string>> codes;
        std::vector<Table> graphs;
        for (const cGraphSpec& graphSpec : fGraphs)
        {
            std::vector<Table> tensors;
            for (const cTensorSpec& spec : graphSpec.fTensors)
            {
                // Stays 0, the empty buffer, for a tensor without data; that is how a reader tells
                // it from a constant.
                uint32_t bufferIndex = 0;
                if (!spec.fData.empty())
                {
                    // Makes the data start at a multiple of 16 bytes in the file. The builder
                    // writes from back to front and pads for exactly this length, so the call must
                    // come directly before CreateVector, with nothing written in between.
                    b.ForceVectorAlignment(spec.fData.size(), 1, 16);
                    auto data = b.CreateVector(spec.fData);
                    const auto start = b.StartTable();
                    b.AddOffset(fieldOffset(0), data);
                    // Taken before the push, so it is the position the buffer is about to get: 1
                    // for the first constant, after the empty buffer 0.
                    bufferIndex = uint32_t(buffers.size());
                    buffers.push_back(endTable(start));
                }
                Table quantization;
                // A tensor may have ordinary scales, blockwise details or both; with neither, the
                // quantization field is left out altogether.
                if (spec.fQuantization.quantised() || spec.fQuantization.blockwise())
                {
                    const cQuantization& q = spec.fQuantization;
                    Table details;
                    if (q.blockwise())
                    {
                        const auto detailsStart = b.StartTable();
                        b.AddElement<int32_t>(fieldOffset(0), q.fBlockScalesTensor, 0);
                        b.AddElement<int32_t>(fieldOffset(1), q.fBlockZeroPointsTensor, 0);
                        b.AddElement<int32_t>(fieldOffset(2), q.fBlockSize, 0);
                        details = endTable(detailsStart);
                    }
                    auto scales = b.CreateVector(q.fScales);
                    // The file's zero points are 64-bit, so they are widened first; a vector of
                    // another element type would be read with the wrong stride.
                    auto zeros = b.CreateVector(std::vector<int64_t>(q.fZeroPoints.begin(), q.fZeroPoints.end()));
                    const auto quantStart = b.StartTable();
                    if (q.quantised())
                    {
                        b.AddOffset(fieldOffset(2), scales);
                        b.AddOffset(fieldOffset(3), zeros);
                    }
                    // Type and table of the details union are written together or not at all, as a
                    // reader needs the one to interpret the other.
                    if (!details.IsNull())
                    {
                        b.AddElement<uint8_t>(fieldOffset(4), 2, 0);  // BlockwiseQuantization
                        b.AddOffset(fieldOffset(5), details);
                    }
                    b.AddElement<int32_t>(fieldOffset(6), q.fDimension, 0);
                    quantization = endTable(quantStart);
                }
                const Table sparsity = spec.fSparsity ? writeSparsity(b, *spec.fSparsity) : Table();
                auto shape = b.CreateVector(spec.fDims);
                auto name = b.CreateString(spec.fName);
                // The order of the Add calls is free, since the vtable records where each field id
                // ended up. Everything the fields point to has to be finished by now.
                const auto start = b.StartTable();
                if (!sparsity.IsNull())
                    b.AddOffset(fieldOffset(6), sparsity);
                b.AddOffset(fieldOffset(0), shape);
                if (!quantization.IsNull())
                    b.AddOffset(fieldOffset(4), quantization);
                b.AddElement<int8_t>(fieldOffset(1), spec.fFileType, 0);
                b.AddElement<uint32_t>(fieldOffset(2), bufferIndex, 0);
                b.AddOffset(fieldOffset(3), name);
                b.AddElement<uint8_t>(fieldOffset(5), spec.fVariable ? 1 : 0, 0);
                tensors.push_back(endTable(start));
            }

            std::vector<Table> operators;
            for (const cOperatorSpec& spec : graphSpec.fOperators)
            {
                // The name is part of the key, so two custom operators with different names get
                // entries of their own although both have the code eOp_Custom. The list is shared
                // by all subgraphs.
                const std::pair<int32_t, std::string> key(spec.fCode, spec.fCustomCode);
                auto found = std::find(codes.begin(), codes.end(), key);
                // Computed before the push, which may invalidate the iterator. For a new key,
                // found is the end, so the distance is already its future index: with two codes
                // known, the third gets 2.
                const uint32_t codeIndex = uint32_t(found - codes.begin());
                if (found == codes.end())
                    codes.push_back(key);
                auto inputs = b.CreateVector(spec.fInputs);
                auto outputs = b.CreateVector(spec.fOutputs);
                const bool custom = !spec.fCustomCode.empty();
                const auto customOptions = custom ? b.CreateVector(spec.fCustomOptions) : flatbuffers::Offset<flatbuffers::Vector<uint8_t>>();
                // A code set in the spec makes the operator carry the options table of another
                // operator. The test is >= 0 because 0 is itself a valid code (eOp_Add), which
                // leaves -1 to mean none.
                const int32_t optionsCode = spec.fOptionsCode >= 0 ? spec.fOptionsCode : spec.fCode;
                const cOptionsLayout* layout = custom ? nullptr : &optionsLayout(optionsCode);
                // Union type 0 stands for no options: custom operators and builtins whose layout
                // has no table get neither a type nor a table.
                const uint8_t type = layout ? layout->fUnionType : 0;
                Table options = type ? writeOptions(b, optionsCode, spec.fOptions) : Table();
                // The schema places the table right after its type in both cases, so the options
                // go to field 4 or 12.
                const int typeField = layout && layout->fSecondUnion ? 11 : 3;  // builtin_options_2 or builtin_options
                const auto start = b.StartTable();
                b.AddElement<uint32_t>(fieldOffset(0), codeIndex, 0);
                b.AddOffset(fieldOffset(1), inputs);
                b.AddOffset(fieldOffset(2), outputs);
                b.AddElement<uint8_t>(fieldOffset(typeField), type, 0);
                if (type)
                    b.AddOffset(fieldOffset(typeField + 1), options);
                if (custom)
                    b.AddOffset(fieldOffset(5), customOptions);  // in the flexbuffer format (the default, 0)
                operators.push_back(endTable(start));
            }
            auto tensorList = b.CreateVector(tensors);
            auto inputList = b.CreateVector(graphSpec.fInputs);
            auto outputList = b.CreateVector(graphSpec.fOutputs);
            auto operatorList = b.CreateVector(operators);
            // graphs holds the subgraphs finished so far, so its size is the index of this one:
            // "main", then "subgraph1", "subgraph2".
            auto graphName = b.CreateString(graphs.empty() ? std::string("main") : "subgraph" + std::to_string(graphs.size()));
            auto graphStart = b.StartTable();
            b.AddOffset(fieldOffset(0), tensorList);
            b.AddOffset(fieldOffset(1), inputList);
            b.AddOffset(fieldOffset(2), outputList);
            b.AddOffset(fieldOffset(3), operatorList);
            b.AddOffset(fieldOffset(4), graphName);
            graphs.push_back(endTable(graphStart));
        }
        // Written only after all the graphs, when codes is complete. The tables keep its order,
        // because the operators already refer to them by position.
        std::vector<Table> codeTables;
        for (const auto& [code, customCode] : codes)
        {
            const auto customName = customCode.empty() ? flatbuffers::Offset<flatbuffers::String>() : b.CreateString(customCode);
            const auto start = b.StartTable();
            if (!customCode.empty())
                b.AddOffset(fieldOffset(1), customName);
            // This older field is a signed byte and stops at 127, so larger codes are capped here
            // and given in full in field 3: eOp_StablehloComposite is stored as 127 and 206.
            b.AddElement<int8_t>(fieldOffset(0), int8_t(std::min(code, 127)), 0);
            const auto version = fVersions.find(code);
            // A version set for the code wins; otherwise BroadcastTo gets 2 and the others 1. With
            // 0 as the default argument, a 1 is stored explicitly. Versions are looked up by code
            // alone, so all custom operators share one.
            b.AddElement<int32_t>(fieldOffset(2), version != fVersions.end() ? version->second : code == eOp_BroadcastTo ? 2 : 1, 0);
            b.AddElement<int32_t>(fieldOffset(3), code, 0);
            codeTables.push_back(endTable(start));
        }

        std::vector<Table> signatures;
        for (const auto& [key, signature] : fSignatures)
        {
            // Writes a vector of name and tensor index pairs, in the name order of the map. The
            // indices must not be negative, since they are stored unsigned.
            auto tensorMaps = [&](const std::map<std::string, int32_t>& iMap) {
                std::vector<Table> entries;
                for (const auto& [name, index] : iMap)
                {
                    auto text = b.CreateString(name);
                    const auto start = b.StartTable();
                    b.AddOffset(fieldOffset(0), text);
                    b.AddElement<uint32_t>(fieldOffset(1), uint32_t(index), 0);
                    entries.push_back(endTable(start));
                }
                return b.CreateVector(entries);
            };
            // Both maps create tables of their own, so they are completed before the signature's
            // table is opened.
            auto inputs = tensorMaps(signature.fInputs);
            auto outputs = tensorMaps(signature.fOutputs);
            auto keyText = b.CreateString(key);
            const auto start = b.StartTable();
            b.AddOffset(fieldOffset(0), inputs);
            b.AddOffset(fieldOffset(1), outputs);
            b.AddOffset(fieldOffset(2), keyText);
            signatures.push_back(endTable(start));
        }

        // The buffers are written here as a list of offsets only; their data went into the file
        // along with the tensors. The position of each entry in these lists is the index used
        // elsewhere in the file, so none may be reordered.
        auto codeList = b.CreateVector(codeTables);
        auto graphList = b.CreateVector(graphs);
        auto description = b.CreateString("written by cModelWriter");
        auto bufferList = b.CreateVector(buffers);
        auto signatureList = b.CreateVector(signatures);
        const auto start = b.StartTable();
        b.AddElement<uint32_t>(fieldOffset(0), 3, 0);
        b.AddOffset(fieldOffset(1), codeList);
        b.AddOffset(fieldOffset(2), graphList);
        b.AddOffset(fieldOffset(3), description);
        b.AddOffset(fieldOffset(4), bufferList);
        b.AddOffset(fieldOffset(7), signatureList);
        // Finish writes the offset of the root table at the start, followed by the four-character
        // identifier in bytes 4 to 7, by which readers recognise the format.
        b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "TFL3");
        // The builder owns its memory and releases it on return, so the bytes are copied out.
        return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
    }
}
