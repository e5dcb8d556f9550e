// Models TensorFlow Lite runs that this interpreter refused before, through our interpreter and
// TensorFlow Lite's WebAssembly build: residual towers whose tensors add up to more than a small
// file's 256 MiB while far less is alive at once (float, and with operators on int8 float copies),
// a Keras-style LSTM written as a WHILE loop with the converter's lowered tensor lists, and single
// operators whose begin, size, shape, paddings or indices arrive as graph inputs. Skips when Node or
// the package is absent.

#include "LiteRtOracle.h"
#include "OracleComparison.h"
#include "RandomOperatorModels.h"
#include "RunTimeShapeModels.h"

#include "TestSupport.h"

#include "tavrin/inference/interpreter/Interpreter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    struct cShapeCase
    {
        std::string fName;
        std::vector<uint8_t> fModel;
        std::vector<std::vector<uint8_t>> fInputs;  // raw values of each graph input
        int fSteps = 0;                             // float results within this many steps of theirs
        std::vector<uint8_t> fTheirModel;           // what TensorFlow Lite runs, when not fModel
    };

    template <typename T>
    std::vector<uint8_t> rawOf(const std::vector<T>& iValues)
    {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(iValues.data());
        return {raw, raw + iValues.size() * sizeof(T)};
    }

    std::vector<float> noise(size_t iCount, uint32_t iSeed, float iScale = 1.0f)
    {
        std::mt19937 rng(iSeed);
        std::uniform_real_distribution<float> value(-iScale, iScale);
        std::vector<float> values(iCount);
        for (float& v : values)
            v = value(rng);
        return values;
    }

    const char* typeText(eTensorType iType) { return iType == eTensorType::Int32 ? "int32" : "float32"; }

    // Runs every case through both runtimes; the graph inputs get the case's values after
    // allocating (resized to them when an input's element count differs: a shape from the file
    // that its values replace is not among these cases).
    void expectAgreement(const std::vector<cShapeCase>& iCases)
    {
        std::vector<cLiteRtCase> oracleCases;
        std::vector<cLoadedModel> ours(iCases.size());
        for (size_t k = 0; k < iCases.size(); ++k)
        {
            SCOPED_TRACE(iCases[k].fName);
            std::string error;
            ASSERT_TRUE(loadModel(iCases[k].fModel, ours[k], error)) << error;
            cInterpreter& interpreter = *ours[k].fInterpreter;
            cLiteRtCase oracle{iCases[k].fTheirModel.empty() ? iCases[k].fModel : iCases[k].fTheirModel, {}};
            ASSERT_EQ(interpreter.inputs().size(), iCases[k].fInputs.size());
            for (size_t i = 0; i < iCases[k].fInputs.size(); ++i)
            {
                cTensor& input = *interpreter.input(i);
                ASSERT_EQ(input.bytes(), iCases[k].fInputs[i].size()) << "input " << i;
                std::memcpy(input.rawData(), iCases[k].fInputs[i].data(), input.bytes());
                oracle.fInputs.push_back({typeText(input.fType), input.fDims, iCases[k].fInputs[i]});
            }
            ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
            oracleCases.push_back(oracle);
        }
        const std::vector<cLiteRtRun> theirs = cLiteRtOracle::run(oracleCases, makeTempDir());
        for (size_t k = 0; k < iCases.size(); ++k)
        {
            SCOPED_TRACE(iCases[k].fName);
            ASSERT_TRUE(theirs.at(k).fRan) << theirs[k].fError;
            ASSERT_EQ(theirs[k].fOutputs.size(), ours[k].fInterpreter->outputs().size());
            for (size_t o = 0; o < theirs[k].fOutputs.size(); ++o)
            {
                const cTensor& result = *ours[k].fInterpreter->output(o);
                EXPECT_EQ(result.fDims, theirs[k].fOutputs[o].fDims) << "output " << o;
                EXPECT_EQ(compareResult(result, theirs[k].fOutputs[o].fBytes, iCases[k].fSteps, "TensorFlow Lite"), "")
                    << "output " << o;
            }
        }
    }
}

// 90 blocks of five [1, 256, 256, 4] float tensors (1 MiB each) add up to 450 MiB, 40 blocks with
// their int8 copies to 260 MiB, beyond the 256 bytes each byte of the files' unread ballast allows
// (360 MiB and 210 MiB); at most five are alive at once.
// Each block reads its input again after two operators wrote results beside it, so a result placed
// over a tensor still to be read would show.
TEST(RunTimeShapesOracle, ResidualTowersBeyondTheSumOfTheirTensorsRunAsTensorFlowLiteRunsThem)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    const std::vector<float> x = noise(256 * 256 * 4, 7, 2.0f);
    std::vector<cShapeCase> cases = {
        {"float, 90 blocks", residualTowerModel(256, 90, false), {rawOf(x)}, 0, {}},
        {"int8 copies, 40 blocks", residualTowerModel(256, 40, true), {rawOf(x)}, 0, {}},
    };
    for (const cShapeCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        ASSERT_LT(c.fModel.size(), size_t(90 * 16 * 1024 + 65536));  // the ballast, under 1.5 MB
        cLoadedModel model;
        std::string error;
        ASSERT_TRUE(loadModel(c.fModel, model, error)) << error;
        EXPECT_LT(model.fInterpreter->tensorBytes(), int64_t(16) << 20);
    }
    expectAgreement(cases);
}

// The converter's form of a Keras LSTM it does not fuse: a WHILE whose body slices its output list
// before and after the step (begin and size from the loop's counter, the slices' lengths changing
// every round) and joins h in between, and the form of newer converters, which update the list in
// place. TensorFlow Lite's WebAssembly build runs the sliced form as well, but its wrapper hands
// back a list joined while running from storage it no longer uses (and the 50-step loop ends its
// process), so the sliced form is held against its results for the same layer updated in place.
TEST(RunTimeShapesOracle, KerasLstmAsAWhileLoopRunsAsTensorFlowLiteRunsIt)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    std::vector<cShapeCase> cases;
    struct cShape
    {
        int32_t fSteps, fFeatures, fUnits;
    };
    uint32_t seed = 11;
    for (const cShape& shape : {cShape{8, 3, 5}, cShape{50, 4, 32}})
    {
        const std::string name = std::to_string(shape.fSteps) + " steps of " + std::to_string(shape.fFeatures) +
                                 " features, " + std::to_string(shape.fUnits) + " units";
        const std::vector<uint8_t> x = rawOf(noise(size_t(shape.fSteps * shape.fFeatures), ++seed));
        const std::vector<uint8_t> inPlace = whileLoopLstmModel(shape.fSteps, shape.fFeatures, shape.fUnits, true);
        cases.push_back({name + ", updated in place", inPlace, {x}, 0, {}});
        cases.push_back({name + ", sliced and joined", whileLoopLstmModel(shape.fSteps, shape.fFeatures, shape.fUnits),
                         {x}, 0, inPlace});
    }
    expectAgreement(cases);
}

// Each operator with the operands that set its results' shapes as graph inputs (two sets of values
// for SLICE, so that the shapes differ), and a SLICE whose begin alone arrives while running.
TEST(RunTimeShapesOracle, OperatorsWithOperandsComputedWhileRunningRunAsTensorFlowLiteRunsThem)
{
    const std::string absent = cLiteRtOracle::absence();
    if (!absent.empty())
        GTEST_SKIP() << absent;
    cOperatorOptions none, strided, gather, split;
    strided.fShrinkAxisMask = 0;
    gather.fAxis = 1;
    split.fNumSplits = 2;
    auto operand = [](std::vector<int32_t> iDims, std::vector<int32_t> iValues, bool iConstant = false) {
        return cRunTimeOperand{std::move(iDims), std::move(iValues), iConstant};
    };
    const std::vector<cRunTimeOperandCase> operators = {
        {"SLICE, begin and size", eOp_Slice, none, {4, 5}, {operand({2}, {1, 2}), operand({2}, {2, -1})}, eTensorType::Float32, {{2, 3}}},
        {"SLICE, other begin and size", eOp_Slice, none, {4, 5}, {operand({2}, {0, 1}), operand({2}, {4, 3})}, eTensorType::Float32, {{4, 3}}},
        {"SLICE, begin only", eOp_Slice, none, {4, 5}, {operand({2}, {2, 1}), operand({2}, {2, 3}, true)}, eTensorType::Float32, {{2, 3}}},
        {"STRIDED_SLICE", eOp_StridedSlice, strided, {4, 6},
         {operand({2}, {3, 0}), operand({2}, {0, 6}), operand({2}, {-1, 2})}, eTensorType::Float32, {{3, 3}}},
        {"RESHAPE", eOp_Reshape, none, {4, 6}, {operand({3}, {2, -1, 3})}, eTensorType::Float32, {{2, 4, 3}}},
        {"GATHER", eOp_Gather, gather, {3, 5}, {operand({4}, {4, 0, 2, 2})}, eTensorType::Float32, {{3, 4}}},
        {"TILE", eOp_Tile, none, {2, 3}, {operand({2}, {2, 3})}, eTensorType::Float32, {{4, 9}}},
        {"BROADCAST_TO", eOp_BroadcastTo, none, {1, 3}, {operand({3}, {2, 4, 3})}, eTensorType::Float32, {{2, 4, 3}}},
        {"FILL", eOp_Fill, none, {}, {operand({3}, {2, 1, 3})}, eTensorType::Float32, {{2, 1, 3}}},
        {"PAD", eOp_Pad, none, {2, 3}, {operand({2, 2}, {1, 0, 2, 1})}, eTensorType::Float32, {{3, 6}}},
        {"PADV2", eOp_PadV2, none, {2, 3}, {operand({2, 2}, {0, 2, 1, 1})}, eTensorType::Float32, {{4, 5}}},
        {"RANGE", eOp_Range, none, {}, {operand({}, {3}), operand({}, {20}), operand({}, {4})}, eTensorType::Int32, {{5}}},
        {"EXPAND_DIMS", eOp_ExpandDims, none, {2, 3}, {operand({}, {1})}, eTensorType::Float32, {{2, 1, 3}}},
        {"TRANSPOSE", eOp_Transpose, none, {2, 3, 4}, {operand({3}, {2, 0, 1})}, eTensorType::Float32, {{4, 2, 3}}},
        {"SPLIT", eOp_Split, split, {4, 6}, {operand({}, {1})}, eTensorType::Float32, {{4, 3}, {4, 3}}, true},
        {"SPLIT_V", eOp_SplitV, split, {4, 6}, {operand({2}, {4, -1}), operand({}, {1})}, eTensorType::Float32,
         {{4, 4}, {4, 2}}},
        {"MEAN", eOp_Mean, none, {2, 3, 4}, {operand({2}, {2, 0})}, eTensorType::Float32, {{3}}},
    };
    std::vector<cShapeCase> cases;
    uint32_t seed = 20;
    for (const cRunTimeOperandCase& c : operators)
    {
        cShapeCase shapeCase{c.fName, runTimeOperandModel(c), {}, 0, {}};
        if (!c.fDataDims.empty())
        {
            size_t count = 1;
            for (int32_t d : c.fDataDims)
                count *= size_t(d);
            shapeCase.fInputs.push_back(rawOf(noise(count, ++seed)));
        }
        for (const cRunTimeOperand& o : c.fOperands)
            if (!o.fConstant)
                shapeCase.fInputs.push_back(rawOf(o.fValues));
        if (c.fDataSecond)
            std::swap(shapeCase.fInputs[0], shapeCase.fInputs[1]);
        cases.push_back(shapeCase);
    }
    expectAgreement(cases);
}
