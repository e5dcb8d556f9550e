// The index operators on indices outside the values: GATHER, GATHER_ND, EMBEDDING_LOOKUP,
// SCATTER_ND, SPARSE_TO_DENSE, UNSORTED_SEGMENT_SUM (an id past the count) and REVERSE_SEQUENCE (a
// length past the dimension) fail the invoke with a message naming the operator and the index
// (TensorFlow Lite's kernels fail there too), and the next invoke with valid indices runs; ONE_HOT
// gives the off value for them. And ONE_HOT's axis where the options leave it out.

#include "IndexFaultModels.h"
#include "RandomOperatorModels.h"
#include "RunningModel.h"

#include "tavrin/inference/model/OperatorOptions.h"

#include <gtest/gtest.h>

using namespace Inference;
using namespace QVR::Test;

// Runs each case as good, bad, good on one interpreter, so the third invoke also shows that a
// failed one leaves nothing behind that spoils later results.
TEST(IndexOperators, AnIndexOutsideTheValuesFailsTheInvokeNamingIt)
{
    for (const cIndexCase& c : indexCases())
        for (eTensorType type : {eTensorType::Int32, eTensorType::Int64})
        {
            // The SCATTER_ND case, for example, would not load with int64 indices, because they
            // must have the same type as its shape constant.
            if (type == eTensorType::Int64 && c.fInt32Only)
                continue;
            SCOPED_TRACE(std::string(c.fName) + " " + typeName(type));
            cModelWriter w;
            writeIndexModel(w, c, type);
            cRunning model(w);
            ASSERT_TRUE(model.fInterpreter);
            // The values must be written in the type the index tensor was declared with. The table
            // holds int32, so for int64 each value is widened, which keeps the sign: -1 stays -1.
            auto setIndices = [&](const std::vector<int32_t>& iValues) {
                if (type == eTensorType::Int32)
                    model.set<int32_t>(0, c.fIndexDims, iValues);
                else
                    model.set<int64_t>(0, c.fIndexDims, std::vector<int64_t>(iValues.begin(), iValues.end()));
            };
            setIndices(c.fGood);
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
            // The table holds no expected values, so the first good run serves as the reference
            // for the run after the failure.
            const std::vector<float> good = model.result<float>(0);
            setIndices(c.fBad);
            EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);
            EXPECT_NE(model.fReporter.fText.find(c.fExpected), std::string::npos) << model.fReporter.fText;
            // Takes the text before the first colon, so "GATHER: index 4 ..." gives "GATHER".
            // Every fExpected therefore has to start with the operator's name and a colon.
            const std::string name(c.fExpected, std::string(c.fExpected).find(':'));
            // The number is 0 because each model in the table has a single operator.
            EXPECT_NE(model.fReporter.fText.find("operator 0 (" + name + ") failed"), std::string::npos)
                << model.fReporter.fText;
            // The last check expects an empty text, so the message of the failed invoke has to go
            // first.
            model.fReporter.fText.clear();
            setIndices(c.fGood);
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
            EXPECT_EQ(model.result<float>(0), good);
            EXPECT_EQ(model.fReporter.fText, "");
        }
}

TEST(IndexOperators, ReverseSequenceFailsOnALaterLengthPastTheDimensionToo)
{
    for (const cIndexCase& c : indexCases())
    {
        // Compares the characters, not the pointers, so the name here must match the table's entry
        // exactly.
        if (std::string(c.fName) != "REVERSE_SEQUENCE")
            continue;
        cModelWriter w;
        writeIndexModel(w, c, eTensorType::Int32);
        cRunning model(w);
        ASSERT_TRUE(model.fInterpreter);
        // Length 3 equals the sequence dimension and is still valid, so only entry 1 can cause the
        // failure. The table's own bad lengths cover entry 0.
        model.set<int32_t>(0, c.fIndexDims, {3, 5});
        EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);
        EXPECT_NE(model.fReporter.fText.find("REVERSE_SEQUENCE: length 5 (entry 1 of the lengths) is longer"),
                  std::string::npos)
            << model.fReporter.fText;
    }
}

// Where the operator's inputs are all constant, allocating computes it (so shapes reach the
// operators after it): an index outside there leaves the failure to the invoke.
TEST(IndexOperators, AConstantIndexOutsideFailsTheInvokeNotTheAllocation)
{
    cModelWriter w;
    const int32_t in = w.addTensor("in", eTensorType::Float32, {2});
    const int32_t picked = w.addTensor("picked", eTensorType::Float32, {});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {});
    w.addOperator(eOp_Gather, {w.addConstant("p", {3}, {1, 2, 3}), w.addIntConstant("i", {2}, {0, 3})}, {picked});
    // ADD needs the shape of the picked values, {2} from the two indices, although one of those
    // indices is outside.
    w.addOperator(eOp_Add, {in, picked}, {out});
    w.setInputs({in});
    w.setOutputs({out});
    cRunning model(w);
    ASSERT_TRUE(model.fInterpreter);
    EXPECT_EQ(model.fReporter.fText, "");
    // The graph input is left unset: the expected failure comes from GATHER, which does not read
    // it.
    EXPECT_EQ(model.fInterpreter->invoke(), eStatus::Error);
    EXPECT_NE(model.fReporter.fText.find("GATHER: index 3 (entry 1 of the indices, into axis 0) is outside [0, 3)"),
              std::string::npos)
        << model.fReporter.fText;
}

TEST(IndexOperators, OneHotTakesAxisZeroWhereTheOptionsLeaveItOutAndOffValuesOutsideTheDepth)
{
    // Reads the default from the layout instead of repeating it here; this relies on the axis
    // being the first field of ONE_HOT's options.
    const int32_t omitted = optionsLayout(eOp_OneHot).fFields.at(0).fDefault;
    struct cCase
    {
        int32_t fAxis;
        std::vector<int32_t> fDims;
    };
    // Axis 0 puts the depth of 3 before the two indices, giving {3, 2}. With indices of one
    // dimension, -1 and 1 both put it last, giving {2, 3}. The omitted axis must act like 0.
    for (const cCase& c : std::vector<cCase>{{omitted, {3, 2}}, {0, {3, 2}}, {-1, {2, 3}}, {1, {2, 3}}})
    {
        SCOPED_TRACE(c.fAxis);
        cModelWriter w;
        const int32_t indices = w.addTensor("indices", eTensorType::Int32, {2});
        const int32_t out = w.addTensor("out", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fAxis = c.fAxis;
        w.addOperator(eOp_OneHot,
                      {indices, w.addIntConstant("depth", {}, {3}), w.addConstant("on", {}, {5.0f}),
                       w.addConstant("off", {}, {-1.0f})},
                      {out}, o);
        w.setInputs({indices});
        w.setOutputs({out});
        cRunning model(w);
        ASSERT_TRUE(model.fInterpreter);
        // Index 2 is the last one inside the depth of 3; 7 is outside and must give only off
        // values without failing the invoke.
        model.set<int32_t>(0, {2}, {2, 7});
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok) << model.fReporter.fText;
        EXPECT_EQ(model.dims(0), c.fDims);
        // The single on value belongs to index 2 at entry 0. In {3, 2} that is row 2, column 0,
        // flat position 2 * 2 + 0 = 4; in {2, 3} it is row 0, column 2, flat position 2.
        const std::vector<float> expected = c.fDims[0] == 3 ? std::vector<float>{-1, -1, -1, -1, 5, -1}
                                                            : std::vector<float>{-1, -1, 5, -1, -1, -1};
        EXPECT_EQ(model.result<float>(0), expected);
    }
}

TEST(IndexOperators, ScatterNdRefusesIndicesAndAShapeOfOtherTypes)
{
    cModelWriter w;
    // Apart from the int64 type, this is the table's SCATTER_ND model, so the type alone decides
    // the refusal.
    const int32_t indices = w.addTensor("indices", eTensorType::Int64, {2, 1});
    const int32_t out = w.addTensor("out", eTensorType::Float32, {});
    w.addOperator(eOp_ScatterNd, {indices, w.addConstant("u", {2, 2}, {1, 2, 3, 4}), w.addIntConstant("s", {2}, {4, 2})},
                  {out});
    w.setInputs({indices});
    w.setOutputs({out});
    // Loads the model directly, since the refusal is expected from loading, with its reason in the
    // error string, before there is anything to invoke.
    cLoadedModel model;
    std::string error;
    EXPECT_FALSE(loadModel(w.finish(), model, error));
    EXPECT_NE(error.find("SCATTER_ND takes its indices and its shape of one type"), std::string::npos) << error;
}
