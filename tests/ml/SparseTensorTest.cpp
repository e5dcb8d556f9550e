// Sparse constants: DENSIFY gives back the dense values of every layout (dense and CSR levels,
// blocks, traversal orders, int32/uint16/uint8 segments and indices) for float32, float16 and int8;
// a damaged layout is refused naming the tensor and what is wrong; a sparse constant reaches no
// other operator and no graph output (TensorFlow Lite's WebAssembly build reads its values there as
// if they were dense, past the end of its buffer).

#include "RandomOperatorModels.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    struct cLayoutChoice
    {
        const char* fName;
        std::vector<int32_t> fDims, fOrder, fBlockMap, fBlockSizes;
        std::vector<bool> fCompressed;
        uint8_t fIndexType;
    };

    const std::vector<cLayoutChoice>& layouts()
    {
        static const std::vector<cLayoutChoice> sLayouts = {
            {"dense rows, CSR columns", {3, 4}, {0, 1}, {}, {}, {false, true}, 1},
            {"CSR rows and columns, uint8", {3, 4}, {0, 1}, {}, {}, {true, true}, 3},
            {"columns first, uint16", {3, 4}, {1, 0}, {}, {}, {false, true}, 2},
            {"1x4 blocks of columns", {4, 8}, {0, 1, 2}, {1}, {4}, {false, true, false}, 1},
            {"2x2 blocks of a volume", {2, 4, 6}, {0, 1, 2, 3, 4}, {1, 2}, {2, 2}, {false, true, true, false, false}, 2},
            {"all dense", {2, 3}, {0, 1}, {}, {}, {false, false}, 1},
        };
        return sLayouts;
    }

    // Dense values of the type, more than half of them zero, as bytes.
    std::vector<uint8_t> denseValues(eTensorType iType, int64_t iCount)
    {
        const size_t size = elementSize(iType);
        std::vector<uint8_t> bytes(size_t(iCount) * size, 0);
        for (int64_t i = 0; i < iCount; ++i)
        {
            if ((i * 7) % 3 == 0 || (i / 12) % 2 == 1)
                continue;  // scattered zeros, and runs of them that leave whole blocks out
            const int32_t step = int32_t(i % 11) - 5;
            if (iType == eTensorType::Float32)
            {
                const float value = 0.25f * float(step);
                std::memcpy(&bytes[size_t(i) * size], &value, size);
            }
            else if (iType == eTensorType::Float16)
            {
                const uint16_t value = uint16_t(0x3c00 + step);  // values near 1.0
                std::memcpy(&bytes[size_t(i) * size], &value, size);
            }
            else
                bytes[size_t(i)] = uint8_t(int8_t(step * 9));
        }
        return bytes;
    }

    // A model of one DENSIFY of the sparse tensor, its result the graph output.
    cModelWriter densifyModel(eTensorType iType, const std::vector<int32_t>& iDims, const cSparsity& iLayout,
                              const std::vector<uint8_t>& iValues)
    {
        cModelWriter w;
        const cQuantization q = iType == eTensorType::Int8 ? cQuantization{{0.1f}, {0}, 0} : cQuantization();
        const int32_t sparse = w.addSparseConstant("sparse", iType, iDims, iLayout, iValues, q);
        const int32_t out = w.addTensor("dense", iType, {}, q);
        w.addOperator(eOp_Densify, {sparse}, {out});
        w.setOutputs({out});
        return w;
    }

    std::string refusalOf(const cModelWriter& iWriter)
    {
        cLoadedModel model;
        std::string error;
        return loadModel(iWriter.finish(), model, error) ? std::string() : error;
    }
}

TEST(SparseTensor, DensifyGivesTheDenseValuesOfEveryLayout)
{
    for (eTensorType type : {eTensorType::Float32, eTensorType::Float16, eTensorType::Int8})
        for (const cLayoutChoice& choice : layouts())
            for (bool empty : {false, true})
            {
                SCOPED_TRACE(std::string(choice.fName) + " " + typeName(type) + (empty ? ", all zero" : ""));
                const size_t size = elementSize(type);
                const std::vector<uint8_t> dense =
                    empty ? std::vector<uint8_t>(size_t(elementCount(choice.fDims)) * size, 0)
                          : denseValues(type, elementCount(choice.fDims));
                std::vector<uint8_t> values;
                const cSparsity layout = sparseLayout(choice.fDims, dense, size, choice.fOrder, choice.fBlockMap,
                                                      choice.fBlockSizes, choice.fCompressed, choice.fIndexType, values);
                const bool allDense = std::find(choice.fCompressed.begin(), choice.fCompressed.end(), true) ==
                                      choice.fCompressed.end();
                if (!allDense)
                {
                    EXPECT_LT(values.size(), dense.size());
                }
                cLoadedModel model;
                std::string error;
                ASSERT_TRUE(loadModel(densifyModel(type, choice.fDims, layout, values).finish(), model, error)) << error;
                for (int run = 0; run < 2; ++run)
                {
                    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
                    const cTensor& out = *model.fInterpreter->output(0);
                    ASSERT_EQ(out.fDims, choice.fDims);
                    ASSERT_EQ(out.bytes(), dense.size());
                    EXPECT_EQ(std::memcmp(out.rawData(), dense.data(), dense.size()), 0);
                }
            }
}

TEST(SparseTensor, DamagedLayoutsAreRefusedNamingTheTensorAndTheFault)
{
    // A valid layout of a [3, 4] float32 tensor: dense rows, CSR columns (tensor 0 of the model).
    const std::vector<int32_t> dims = {3, 4};
    std::vector<uint8_t> values;
    const cSparsity valid = sparseLayout(dims, denseValues(eTensorType::Float32, 12), 4, {0, 1}, {}, {}, {false, true}, 1, values);
    ASSERT_EQ(refusalOf(densifyModel(eTensorType::Float32, dims, valid, values)), "");
    struct cCase
    {
        const char* fName;
        std::function<void(cSparsity&, std::vector<uint8_t>&, std::vector<int32_t>&)> fDamage;
        const char* fExpected;
    };
    const std::vector<cCase> cases = {
        {"a short traversal order", [](cSparsity& s, auto&, auto&) { s.fTraversalOrder = {0}; },
         "sparse tensor 0: its traversal order and dimension metadata must have 2 entries"},
        {"a traversal order naming one dimension twice", [](cSparsity& s, auto&, auto&) { s.fTraversalOrder = {1, 1}; },
         "its traversal order is no order of its 2 dimensions"},
        {"a block of a dimension it lacks",
         [](cSparsity& s, auto&, auto&) {
             s.fBlockMap = {5};
             s.fTraversalOrder = {0, 1, 2};
             s.fLevels.push_back(s.fLevels[0]);
         },
         "its block map names dimension 5, which it lacks or blocks twice"},
        {"a CSR level without an index vector type",
         [](cSparsity& s, auto&, auto&) {
             s.fLevels[0].fCompressed = true;
             s.fLevels[0].fIndicesType = 0;
         },
         "dimension 0 is SPARSE_CSR without int32, uint16 or uint8 segments and indices"},
        {"an unknown index type", [](cSparsity& s, auto&, auto&) { s.fLevels[1].fSegmentsType = 7; },
         "dimension 1 is SPARSE_CSR without int32, uint16 or uint8 segments and indices"},
        {"a dense size other than its dimension's", [](cSparsity& s, auto&, auto&) { s.fLevels[0].fDenseSize = 4; },
         "dimension 0 is DENSE of size 4, not 3"},
        {"a segment bound too few", [](cSparsity& s, auto&, auto&) { s.fLevels[1].fSegments.pop_back(); },
         "dimension 1 has 3 segment bounds, not 4"},
        {"segments not from 0", [](cSparsity& s, auto&, auto&) { s.fLevels[1].fSegments[0] = 1; },
         "dimension 1 has segments that do not rise from 0"},
        {"falling segments", [](cSparsity& s, auto&, auto&) { std::swap(s.fLevels[1].fSegments[1], s.fLevels[1].fSegments[2]); },
         "dimension 1 has segments that do not rise from 0"},
        {"segments past the indices", [](cSparsity& s, auto&, auto&) { s.fLevels[1].fIndices.pop_back(); },
         "dimension 1 has segments that do not rise from 0"},
        {"an index beyond its dimension", [](cSparsity& s, auto&, auto&) { s.fLevels[1].fIndices[0] = 4; },
         "dimension 1 has index 4 outside its size 4"},
        {"a negative index", [](cSparsity& s, auto&, auto&) { s.fLevels[1].fIndices[0] = -1; },
         "dimension 1 has index -1 outside its size 4"},
        {"a compressed block",
         [](cSparsity& s, auto&, auto&) {
             s.fBlockMap = {1};
             s.fTraversalOrder = {0, 1, 2};
             s.fLevels.push_back(s.fLevels[1]);
         },
         "the block of dimension 1 must be DENSE, its size dividing 4"},
        {"a block that does not divide its dimension",
         [](cSparsity& s, auto&, auto&) {
             s.fBlockMap = {1};
             s.fTraversalOrder = {0, 1, 2};
             s.fLevels.push_back(s.fLevels[0]);
         },
         "the block of dimension 1 must be DENSE, its size dividing 4"},
        {"a value too few", [](cSparsity&, std::vector<uint8_t>& v, auto&) { v.resize(v.size() - 4); },
         "holds"},
        {"no values at all", [](cSparsity&, std::vector<uint8_t>& v, auto&) { v.clear(); },
         "tensor 0 is sparse without a buffer of its values"},
        {"a sparse scalar", [](cSparsity&, auto&, std::vector<int32_t>& d) { d.clear(); },
         "sparse tensor 0: it has 0 dimensions"},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        cSparsity layout = valid;
        std::vector<uint8_t> damaged = values;
        std::vector<int32_t> shape = dims;
        c.fDamage(layout, damaged, shape);
        const std::string refusal = refusalOf(densifyModel(eTensorType::Float32, shape, layout, damaged));
        EXPECT_NE(refusal.find(c.fExpected), std::string::npos) << refusal;
    }
}

TEST(SparseTensor, OnlyDensifyReadsASparseConstant)
{
    const std::vector<int32_t> dims = {2, 4};
    std::vector<uint8_t> values;
    const cSparsity layout = sparseLayout(dims, denseValues(eTensorType::Float32, 8), 4, {0, 1}, {}, {}, {false, true}, 1, values);
    {
        cModelWriter w;
        const int32_t sparse = w.addSparseConstant("sparse", eTensorType::Float32, dims, layout, values);
        const int32_t in = w.addTensor("in", eTensorType::Float32, dims);
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_Add, {in, sparse}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        EXPECT_NE(refusalOf(w).find("operator 0 (ADD) reads tensor 0, a sparse constant: only DENSIFY reads sparse tensors"),
                  std::string::npos)
            << refusalOf(w);
    }
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, {1, 4});
        const int32_t sparse = w.addSparseConstant("weights", eTensorType::Float32, dims, layout, values);
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_FullyConnected, {in, sparse, -1}, {out});
        w.setInputs({in});
        w.setOutputs({out});
        EXPECT_NE(refusalOf(w).find("operator 0 (FULLY_CONNECTED) reads tensor 1, a sparse constant"), std::string::npos)
            << refusalOf(w);
    }
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", eTensorType::Float32, dims);
        const int32_t sparse = w.addSparseConstant("sparse", eTensorType::Float32, dims, layout, values);
        w.setInputs({in});
        w.setOutputs({in, sparse});
        EXPECT_NE(refusalOf(w).find("graph output tensor 1 is a sparse constant"), std::string::npos) << refusalOf(w);
    }
    {
        // DENSIFY of a dense constant, and of a type it has no form for.
        cModelWriter w;
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        w.addOperator(eOp_Densify, {w.addConstant("dense", {2}, {1.0f, 2.0f})}, {out});
        w.setOutputs({out});
        EXPECT_NE(refusalOf(w).find("DENSIFY needs a sparse constant input"), std::string::npos) << refusalOf(w);
    }
    {
        std::vector<uint8_t> ints;
        const std::vector<uint8_t> dense = denseValues(eTensorType::Float32, 8);  // as int32 bit patterns
        const cSparsity intLayout = sparseLayout(dims, dense, 4, {0, 1}, {}, {}, {false, true}, 1, ints);
        cModelWriter w;
        const int32_t out = w.addTensor("out", eTensorType::Int32, {});
        w.addOperator(eOp_Densify, {w.addSparseConstant("ints", eTensorType::Int32, dims, intLayout, ints)}, {out});
        w.setOutputs({out});
        EXPECT_NE(refusalOf(w).find("DENSIFY makes float32, float16 or int8 tensors of their own type, not INT32"),
                  std::string::npos)
            << refusalOf(w);
    }
}
