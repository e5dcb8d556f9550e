// Subgraphs and the operators that run them: a counting WHILE, a WHILE whose values grow each
// round, an IF between two branches (of the same and of other shapes), CALL_ONCE, loops that never
// end, and damaged subgraph indices and recursion, refused with the operator's name.

#include "ControlFlowModels.h"
#include "RunningModel.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Inference;
using namespace QVR::Test;

// Checks the counter and the values after loops of five, two and no rounds. Each case loads a
// model of its own, because the limit is built into the model while the start is an input.
TEST(ControlFlow, CountingWhileRunsItsBodyUntilTheConditionFails)
{
    struct cCase
    {
        // fRounds is max(0, fLimit - fStart), written out by hand: start 3 with limit 5 gives 2
        // rounds, start 7 gives none.
        int32_t fStart, fLimit, fRounds;
    };
    for (const cCase& c : {cCase{0, 5, 5}, cCase{3, 5, 2}, cCase{7, 5, 0}, cCase{0, 0, 0}})
    {
        SCOPED_TRACE("start " + std::to_string(c.fStart) + ", limit " + std::to_string(c.fLimit));
        cLoadingModel model;
        ASSERT_TRUE(model.load(countingWhileModel(c.fLimit))) << model.fReporter.fText;
        model.in(0).intData()[0] = c.fStart;
        const std::vector<float> start{1.0f, -0.5f, 3.0f};
        std::copy(start.begin(), start.end(), model.in(1).floatData());
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
        // A start at or past the limit comes back unchanged, since the condition is tested before
        // the first round: 7 with limit 5 stays 7, while 3 is counted up to 5.
        EXPECT_EQ(model.out(0).intData()[0], std::max(c.fStart, c.fLimit));
        // Each round adds the values to themselves, so n rounds multiply them by 2 to the power n.
        // Five rounds give 32 and the values {32, -16, 96}. Doubling loses no float precision
        // here, so the comparison can be exact.
        const float factor = float(1 << c.fRounds);
        EXPECT_EQ(floatsOf(model.out(1)), (std::vector<float>{factor, -0.5f * factor, 3.0f * factor}));
        // Once more on the same interpreter: the loop starts again from the inputs.
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        EXPECT_EQ(model.out(0).intData()[0], std::max(c.fStart, c.fLimit));
    }
}

// One loaded model serves all three starts, so the output has to shrink from four rows to three
// and then to one on the same interpreter.
TEST(ControlFlow, WhileWhoseValuesGrowAllocatesEachRoundAndTheOperatorsAfterIt)
{
    cLoadingModel model;
    ASSERT_TRUE(model.load(growingWhileModel(3))) << model.fReporter.fText;
    for (int32_t start : {0, 1, 3})
    {
        SCOPED_TRACE("start " + std::to_string(start));
        model.in(0).intData()[0] = start;
        model.in(1).floatData()[0] = -1.0f;
        model.in(1).floatData()[1] = 2.0f;
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
        // The input row plus one row for each round: start 1 runs with counter 1 and 2 and ends
        // with 3 rows, and start 3 runs no round and keeps the single input row.
        const int32_t rows = 1 + 3 - start;
        ASSERT_EQ(model.out(0).fDims, (std::vector<int32_t>{rows, 2}));
        std::vector<float> expected{0.0f, 2.0f};  // RELU of the first row
        // A round appends the counter as it was before that round's increment, so start 1 appends
        // {1, 1} and {2, 2}. None of these is negative, so the RELU leaves them alone.
        for (int32_t counter = start; counter < 3; ++counter)
            expected.insert(expected.end(), {float(counter), float(counter)});
        EXPECT_EQ(floatsOf(model.out(0)), expected);
    }
}

TEST(ControlFlow, IfRunsTheBranchItsConditionChooses)
{
    for (bool otherShape : {false, true})
    {
        SCOPED_TRACE(otherShape ? "else branch of another shape" : "branches of one shape");
        cLoadingModel model;
        ASSERT_TRUE(model.load(choosingIfModel(otherShape))) << model.fReporter.fText;
        // The negative entries tell the branches apart after the RELU: doubling keeps them
        // negative, so they become 0, while squaring makes them positive.
        const std::vector<float> x{1.0f, -2.0f, 3.0f, -0.5f};
        // Alternating, so the operators after the IF are prepared again each time the shape changes.
        for (bool choice : {true, false, true, false})
        {
            model.in(0).boolData()[0] = choice;
            std::copy(x.begin(), x.end(), model.in(1).floatData());
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
            std::vector<float> expected;
            // x + x is {2, -4, 6, -1} before the RELU clears the negative entries. The squares {1,
            // 4, 9, 0.25} pass through it unchanged, and the joined x has its two negative entries
            // cleared in both halves.
            if (choice)
                expected = {2.0f, 0.0f, 6.0f, 0.0f};
            else if (!otherShape)
                expected = {1.0f, 4.0f, 9.0f, 0.25f};
            else
                expected = {1.0f, 0.0f, 3.0f, 0.0f, 1.0f, 0.0f, 3.0f, 0.0f};
            EXPECT_EQ(floatsOf(model.out(0)), expected) << "choice " << choice;
            // The output has one dimension, 4 or, for the joined else branch, 8. Checking it as
            // well as the values shows that the shape followed the branch taken in this run.
            EXPECT_EQ(model.out(0).fDims, (std::vector<int32_t>{int32_t(expected.size())}));
        }
    }
}

// TensorFlow Lite prepares the operators after a loop or IF that changes its values' shapes only
// once it ran: a RESHAPE that takes only the final shape runs there, and refuses other run shapes.
TEST(ControlFlow, OperatorsAfterShapeChangingControlFlowArePreparedForTheShapesItGives)
{
    // One model with one way to fill its inputs. Each loop model and each IF model appears twice,
    // once with an input whose result fits the RESHAPE and once with an input whose result does
    // not.
    struct cCase
    {
        const char* fName;
        std::vector<uint8_t> fModel;
        std::function<void(cLoadingModel&)> fFill;
        std::vector<float> fExpected;  // empty: RESHAPE refuses the shape this run gives
    };
    // The inner lambda captures the start by value because it is stored in a case and called long
    // after loopFrom has returned.
    auto loopFrom = [](int32_t iStart) {
        return [iStart](cLoadingModel& ioModel) {
            ioModel.in(0).intData()[0] = iStart;
            ioModel.in(1).floatData()[0] = -1.0f;
            ioModel.in(1).floatData()[1] = 2.0f;
        };
    };
    auto choose = [](bool iChoice) {
        return [iChoice](cLoadingModel& ioModel) {
            ioModel.in(0).boolData()[0] = iChoice;
            const std::vector<float> x{1.0f, -2.0f, 3.0f, -0.5f};
            std::copy(x.begin(), x.end(), ioModel.in(1).floatData());
        };
    };
    // Start 0 and limit 3 append {0, 0}, {1, 1} and {2, 2} to the input row, which makes 4 * 2 = 8
    // elements. The -1 stays because this model ends in a RESHAPE, not in a RELU.
    const std::vector<float> grown{-1.0f, 2.0f, 0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 2.0f};
    const std::vector<float> joined{1.0f, -2.0f, 3.0f, -0.5f, 1.0f, -2.0f, 3.0f, -0.5f};
    // RESHAPE needs the same number of elements on both sides. From start 1 the loop gives 3 * 2 =
    // 6, which cannot fill [8], and the then branch gives 4, which cannot fill [2, 4].
    const std::vector<cCase> cases{
        {"WHILE grown to [4, 2], then RESHAPE [8]", growingWhileModel(3, {8}), loopFrom(0), grown},
        {"WHILE grown to [3, 2]", growingWhileModel(3, {8}), loopFrom(1), {}},
        {"IF's else branch [8], then RESHAPE [2, 4]", choosingIfModel(true, {2, 4}), choose(false), joined},
        {"IF's then branch [4]", choosingIfModel(true, {2, 4}), choose(true), {}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        cLoadingModel model;
        // Loading has to succeed for all four cases, including the two whose RESHAPE will refuse:
        // the shape it receives is known only once the loop or the IF has run.
        ASSERT_TRUE(model.load(c.fModel)) << model.fReporter.fText;
        for (int run = 0; run < 2; ++run)  // the second run finds the operators prepared for its shapes
        {
            // The inputs are written before every run, so the second run does not depend on what
            // the first one, or the allocation after a refusal, left in them.
            c.fFill(model);
            if (c.fExpected.empty())
            {
                EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);
                EXPECT_NE(model.fReporter.fText.find("RESHAPE"), std::string::npos) << model.fReporter.fText;
                EXPECT_NE(model.fReporter.fText.find("could not be prepared for the shapes of its results"),
                          std::string::npos)
                    << model.fReporter.fText;
                // Allocating again makes the model ready for another run.
                ASSERT_EQ(model.fInterpreter->allocateTensors(), eStatus::Ok) << model.fReporter.fText;
                // A refused run has no result to compare, so the checks below are skipped and the
                // next run starts from the fresh allocation.
                continue;
            }
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
            EXPECT_EQ(floatsOf(model.out(0)), c.fExpected);
            EXPECT_EQ(elementCount(model.out(0).fDims), int64_t(c.fExpected.size()));
        }
    }
}

// Looks into the initialising subgraph directly, because the main graph's output does not depend
// on what that subgraph computes.
TEST(ControlFlow, CallOnceRunsItsSubgraphOnTheFirstInvokeOnly)
{
    cLoadingModel model;
    ASSERT_TRUE(model.load(callOnceModel())) << model.fReporter.fText;
    // The pointer is used again after both invokes, so the model, which holds the interpreter, has
    // to live to the end of the test.
    cInterpreter* init = model.fInterpreter->subgraph(1);
    ASSERT_NE(init, nullptr);
    model.in(0).floatData()[0] = 1.0f;
    model.in(0).floatData()[1] = 2.0f;
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
    // Tensor 2 holds the sum of the subgraph's two constants, and nothing in this test writes it
    // before the first invoke. Finding the sum there shows that CALL_ONCE ran the ADD.
    EXPECT_EQ(floatsOf(*init->tensor(2)), (std::vector<float>{1.75f, 2.0f}));
    EXPECT_EQ(floatsOf(model.out(0)), (std::vector<float>{2.0f, 4.0f}));
    // A second invoke leaves what the first one initialised alone.
    init->tensor(2)->floatData()[0] = 0.0f;
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
    // The 0 written above is a marker: a second run of the ADD would have put 1.75 back.
    EXPECT_EQ(init->tensor(2)->floatData()[0], 0.0f);
}

// Two limits can end a loop, and each block is sized to reach a different one first. Either way
// invoke returns an error with a message instead of hanging.
TEST(ControlFlow, EndlessWhileStopsAtTheRoundLimitOrTheWorkLimitWithAMessage)
{
    {
        cLoadingModel model;
        // A limit of -1 keeps the condition true for good. With a single value a round costs very
        // little, so the count of rounds runs out before the work limit is reached.
        ASSERT_TRUE(model.load(countingWhileModel(-1, 1))) << model.fReporter.fText;
        model.in(0).intData()[0] = 0;
        EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);
        EXPECT_NE(model.fReporter.fText.find("WHILE stopped after " + std::to_string(kMaxLoopRounds) + " rounds"),
                  std::string::npos)
            << model.fReporter.fText;
    }
    {
        // Wide values: the work of the rounds reaches the limit long before the round limit.
        cLoadingModel model;
        // 1 << 16 makes 65536 values, all of them added in each round, so the work adds up far
        // faster than the rounds do.
        ASSERT_TRUE(model.load(countingWhileModel(-1, 1 << 16))) << model.fReporter.fText;
        model.in(0).intData()[0] = 0;
        EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);
        EXPECT_NE(model.fReporter.fText.find("the invoke's work would pass"), std::string::npos) << model.fReporter.fText;
    }
}

TEST(ControlFlow, DamagedSubgraphIndicesAndRecursionAreRefusedNamingTheOperator)
{
    // The indices go into the file just as they stand here, and fMessage is the part of the report
    // that must name the operator and the index at fault.
    struct cCase
    {
        const char* fName;
        int32_t fCond, fBody;
        const char* fMessage;
    };
    // The model built below has subgraphs 0, 1 and 2. So 7 lies past the end and -1 before the
    // start, while 0 exists but is the subgraph that holds the WHILE itself.
    const std::vector<cCase> cases = {
        {"body past the last subgraph", 1, 7, "operator 0 (WHILE): its body subgraph index 7 names no subgraph (the model has 3)"},
        {"negative condition", -1, 2, "operator 0 (WHILE): its condition subgraph index -1 names no subgraph"},
        {"the main subgraph as body", 1, 0, "operator 0 (WHILE) runs subgraph 0, itself"},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(c.fName);
        cModelWriter w;
        const int32_t counter = w.addTensor("counter", eTensorType::Int32, {1});
        const int32_t result = w.addTensor("result", eTensorType::Int32, {1});
        cOperatorOptions loop;
        loop.fCondSubgraph = c.fCond;
        loop.fBodySubgraph = c.fBody;
        w.addOperator(eOp_While, {counter}, {result}, loop);
        w.setInputs({counter});
        w.setOutputs({result});
        // Adds subgraphs 1 and 2, which hand their input straight to their output. With them in
        // place the indices 1 and 2 are valid, and only the index under test is wrong.
        for (int k = 0; k < 2; ++k)
        {
            // The tensors, inputs and outputs set after this call belong to the new subgraph, and
            // so does the tensor index that addTensor returns.
            w.addSubgraph();
            const int32_t in = w.addTensor("in", eTensorType::Int32, {1});
            w.setInputs({in});
            w.setOutputs({in});
        }
        cLoadingModel model;
        EXPECT_FALSE(model.load(w.finish()));
        EXPECT_EQ(model.fGraph, nullptr);
        EXPECT_NE(model.fReporter.fText.find(c.fMessage), std::string::npos) << model.fReporter.fText;
    }
    {
        // Subgraph 1 runs itself through an IF; subgraph 2 holds the IF's other branch.
        cModelWriter w;
        const int32_t choice = w.addTensor("choice", eTensorType::Bool, {1});
        const int32_t out = w.addTensor("out", eTensorType::Bool, {1});
        cOperatorOptions branches;
        branches.fThenSubgraph = 1;
        branches.fElseSubgraph = 2;
        // The first operand is the condition and the second is what the chosen branch receives;
        // here the same bool serves as both.
        w.addOperator(eOp_If, {choice, choice}, {out}, branches);
        w.setInputs({choice});
        w.setOutputs({out});
        w.addSubgraph();
        const int32_t again = w.addTensor("choice", eTensorType::Bool, {1});
        const int32_t inner = w.addTensor("inner", eTensorType::Bool, {1});
        // The same options are harmless in the main graph, but inside subgraph 1 the then index 1
        // points back at the subgraph that holds this IF.
        w.addOperator(eOp_If, {again, again}, {inner}, branches);
        w.setInputs({again});
        w.setOutputs({inner});
        w.addSubgraph();
        const int32_t pass = w.addTensor("pass", eTensorType::Bool, {1});
        w.setInputs({pass});
        w.setOutputs({pass});
        cLoadingModel model;
        EXPECT_FALSE(model.load(w.finish()));
        // The message must start with subgraph 1, where the recursion is, and not blame the main
        // graph's IF, which uses the same two indices.
        EXPECT_NE(model.fReporter.fText.find("subgraph 1: operator 0 (IF) runs subgraph 1, itself"), std::string::npos)
            << model.fReporter.fText;
    }
}

TEST(ControlFlow, OperandsThatDoNotFitTheSubgraphAreRefusedWhenAllocating)
{
    // The IF's branches take one input; this IF gives them two.
    cModelWriter w;
    const int32_t choice = w.addTensor("choice", eTensorType::Bool, {1});
    const int32_t x = w.addTensor("x", eTensorType::Float32, {2});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {2});
    cOperatorOptions branches;
    branches.fThenSubgraph = 1;
    branches.fElseSubgraph = 1;
    // Only the operands after the condition go to the branch, so the three operands listed here
    // hand over two values where subgraph 1 takes one.
    w.addOperator(eOp_If, {choice, x, x}, {out}, branches);
    w.setInputs({choice, x});
    w.setOutputs({out});
    w.addSubgraph();
    const int32_t in = w.addTensor("in", eTensorType::Float32, {2});
    w.setInputs({in});
    w.setOutputs({in});
    cLoadingModel model;
    EXPECT_FALSE(model.load(w.finish()));
    EXPECT_NE(model.fReporter.fText.find("the then subgraph takes 1 inputs, not 2"), std::string::npos)
        << model.fReporter.fText;
}

TEST(ControlFlow, WorkOfTheSubgraphsCountsWhenAllocatingAndNestingIsBounded)
{
    {
        // One round of this body is a 2048 x 2048 matrix product: beyond the work of one invoke.
        cModelWriter w;
        // Multiplying two 2048 x 2048 matrices takes 2048 * 2048 * 2048 multiplications, about 8.6
        // billion, so a single round is already too much.
        const std::vector<int32_t> dims{1, 2048, 2048};
        const int32_t counter = w.addTensor("counter", eTensorType::Int32, {1});
        const int32_t values = w.addTensor("values", eTensorType::Float32, dims);
        const int32_t counted = w.addTensor("counted", eTensorType::Int32, {1});
        const int32_t result = w.addTensor("result", eTensorType::Float32, dims);
        cOperatorOptions loop;
        loop.fCondSubgraph = 1;
        loop.fBodySubgraph = 2;
        w.addOperator(eOp_While, {counter, values}, {counted, result}, loop);
        w.setInputs({counter, values});
        w.setOutputs({counted, result});
        w.addSubgraph();
        const int32_t condCounter = w.addTensor("counter", eTensorType::Int32, {1});
        const int32_t condValues = w.addTensor("values", eTensorType::Float32, dims);
        const int32_t go = w.addTensor("go", eTensorType::Bool, {1});
        w.addOperator(eOp_Less, {condCounter, w.addIntConstant("limit", {1}, {1})}, {go});
        // The condition ignores the values but must still take them, because a WHILE passes all
        // its loop values to the condition as well as to the body.
        w.setInputs({condCounter, condValues});
        w.setOutputs({go});
        w.addSubgraph();
        const int32_t bodyCounter = w.addTensor("counter", eTensorType::Int32, {1});
        const int32_t bodyValues = w.addTensor("values", eTensorType::Float32, dims);
        const int32_t product = w.addTensor("product", eTensorType::Float32, dims);
        w.addOperator(eOp_BatchMatMul, {bodyValues, bodyValues}, {product});
        w.setInputs({bodyCounter, bodyValues});
        w.setOutputs({bodyCounter, product});
        cLoadingModel model;
        EXPECT_FALSE(model.load(w.finish()));
        EXPECT_NE(model.fReporter.fText.find("Node BATCH_MATMUL takes the model's work per invoke beyond"),
                  std::string::npos)
            << model.fReporter.fText;
        // The refusal is reported twice: by the operator in the body that goes beyond the limit,
        // and by the WHILE in the main graph whose preparation fails because of it.
        EXPECT_NE(model.fReporter.fText.find("Node WHILE failed to prepare"), std::string::npos);
    }
    {
        // Each subgraph runs the next through CALL_ONCE, one more than the nesting allowed.
        cModelWriter w;
        // The bound is inclusive, so kMaxSubgraphDepth + 1 subgraphs are written, numbered from 0
        // and joined by kMaxSubgraphDepth calls.
        for (int32_t k = 0; k <= int32_t(kMaxSubgraphDepth); ++k)
        {
            // A new writer already has its main subgraph, so only the later ones are added.
            if (k > 0)
                w.addSubgraph();
            // The last subgraph calls nothing. A call there would name a subgraph that does not
            // exist, and the model could be refused for that instead of for its depth.
            if (k < int32_t(kMaxSubgraphDepth))
            {
                cOperatorOptions once;
                once.fInitSubgraph = k + 1;
                w.addOperator(eOp_CallOnce, {}, {}, once);
            }
        }
        cLoadingModel model;
        EXPECT_FALSE(model.load(w.finish()));
        EXPECT_NE(model.fReporter.fText.find("subgraph calls nest deeper than " + std::to_string(kMaxSubgraphDepth)),
                  std::string::npos)
            << model.fReporter.fText;
    }
}
