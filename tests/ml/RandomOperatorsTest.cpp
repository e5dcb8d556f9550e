// The random operators beyond what the comparison with TensorFlow Lite shows (it runs each model
// once): the generator against the published known-answer vectors, the stream going on across
// invokes and starting again when tensors are allocated, seeds of more than 32 bits, seeds drawn
// when both are 0, empty draws, and the refusals.

#include "RandomOperatorModels.h"
#include "RunningModel.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"
#include "tavrin/inference/kernels/Philox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // Sets the two seeds and leaves every other option at its default. MULTINOMIAL needs no more
    // than this either, since its sample count travels as an input tensor, not as an option.
    cOperatorOptions seeded(int64_t iSeed, int64_t iSeed2)
    {
        cOperatorOptions o;
        o.fSeed = iSeed;
        o.fSeed2 = iSeed2;
        return o;
    }

    // shape (a constant of that type) -> iCode -> float32 result.
    std::vector<uint8_t> shapedModel(int32_t iCode, eTensorType iShapeType, const std::vector<int32_t>& iDims,
                                     const cOperatorOptions& iOptions, eTensorType iResult = eTensorType::Float32)
    {
        // The graph has no inputs: its one operand is a constant, so the interpreter can work out
        // the result's shape while it allocates tensors. The result is declared with empty
        // dimensions, and the tests then check the shape the interpreter gives it.
        cModelWriter w;
        const std::vector<int64_t> values(iDims.begin(), iDims.end());
        // The shape tensor is itself a list of one dimension, its length the number of result
        // dimensions: {2, 3, 1} is stored as a tensor of dimensions {3}. The values are handed
        // over as int64 whichever element type is asked for, so one helper covers both int32 and
        // int64 shapes.
        const int32_t shape = w.addTypedConstant("shape", iShapeType, {int32_t(iDims.size())}, values);
        const int32_t out = w.addTensor("out", iResult, {});
        w.addOperator(iCode, {shape}, {out}, iOptions);
        w.setOutputs({out});
        return w.finish();
    }

    // logits [iBatches, iClasses] -> MULTINOMIAL (iSamples, known) -> iResult.
    std::vector<uint8_t> multinomialModel(int32_t iBatches, int32_t iClasses, int32_t iSamples,
                                          const cOperatorOptions& iOptions, eTensorType iResult = eTensorType::Int32)
    {
        cModelWriter w;
        const int32_t logits = w.addTensor("logits", eTensorType::Float32, {iBatches, iClasses});
        const int32_t out = w.addTensor("out", iResult, {});
        // The count is a scalar constant (empty dimensions) and is not checked here, so 0 and
        // negative counts reach the interpreter as they are.
        w.addOperator(eOp_Multinomial, {logits, w.addIntConstant("samples", {}, {iSamples})}, {out}, iOptions);
        w.setInputs({logits});
        w.setOutputs({out});
        return w.finish();
    }


    // Loads a model that is expected to be accepted. A refusal is reported with the interpreter's
    // own message through EXPECT_TRUE, because gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    cLoadedModel loaded(const std::vector<uint8_t>& iBytes)
    {
        cLoadedModel model;
        std::string error;
        EXPECT_TRUE(loadModel(iBytes, model, error)) << error;
        return model;
    }

    // Makes a double in [0, 1) from two words. The exponent field 1023 stands for a value in [1,
    // 2); the low 20 bits of iHigh and all 32 bits of iLow fill the 52 mantissa bits, and the
    // upper 12 bits of iHigh are dropped. For example iHigh = 0x80000 and iLow = 0 set only the
    // top mantissa bit, giving 1.5 and so 0.5.
    double fractionOf(uint32_t iHigh, uint32_t iLow)
    {
        const uint64_t bits = (uint64_t(1023) << 52) | (uint64_t(iHigh & 0xfffffu) << 32) | iLow;
        double value;
        // Copying the bytes reinterprets the bits without breaking the aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        return value - 1.0;
    }
}

// The known-answer vectors of the generator's authors for Philox 4x32-10.
TEST(RandomOperators, PhiloxGivesThePublishedBlocks)
{
    struct cCase
    {
        cPhilox::cBlock fCounter;
        cPhilox::cKey fKey;
        cPhilox::cBlock fExpected;
    };
    const cCase cases[] = {
        {{0u, 0u, 0u, 0u}, {0u, 0u}, {0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}},
        {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
         {0xffffffffu, 0xffffffffu},
         {0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}},
        {{0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u},
         {0xa4093822u, 0x299f31d0u},
         {0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(cPhilox::block(c.fCounter, c.fKey), c.fExpected);

    // The counter steps across its words, and skipping equals stepping.
    cPhilox stepped(7, 0xffffffffull), skipped(7, 0xffffffffull);
    // Five single steps against one skip of five: both generators must then give the same sixth
    // block.
    for (int i = 0; i < 5; ++i)
        stepped.next();
    skipped.skip(5);
    EXPECT_EQ(stepped.next(), skipped.next());
    cPhilox carried(3, 0);
    // Skipping 2^64 - 1 blocks fills the two low counter words with ones, so the following step
    // has to carry into the third word: {0xffffffff, 0xffffffff, 0, 0} becomes {0, 0, 1, 0}.
    carried.skip(0xffffffffffffffffull);
    EXPECT_EQ(carried.next(), cPhilox::block({0xffffffffu, 0xffffffffu, 0u, 0u}, {3u, 0u}));
    EXPECT_EQ(carried.next(), cPhilox::block({0u, 0u, 1u, 0u}, {3u, 0u}));
}

// Each invoke goes on from the last block of the one before (what is left of a block is not used);
// allocating again starts over. Seeds keep their low 32 bits, sign-extended.
TEST(RandomOperators, UniformAndNormalStreamsGoOnAcrossInvokes)
{
    for (int32_t code : {int32_t(eOp_RandomUniform), int32_t(eOp_RandomStandardNormal)})
    {
        SCOPED_TRACE(code);
        // The low 32 bits of the first seed are 0xfffffffb, which sign-extend to -5; those of the
        // second are 77. The upper halves are set so that a kernel using the whole 64 bits would
        // give other values.
        const int64_t seed = (int64_t(0x12345) << 32) - 5, seed2 = (int64_t(9) << 32) + 77;
        cLoadedModel model = loaded(shapedModel(code, eTensorType::Int32, {2, 3, 1}, seeded(seed, seed2)));
        cInterpreter& interpreter = *model.fInterpreter;
        // The reference generator lives outside the loop over runs, so its stream carries on from
        // one invoke to the next just as the kernel's must.
        cPhilox philox(uint64_t(int64_t(-5)), 77u);
        std::vector<std::vector<float>> runs;
        for (int run = 0; run < 3; ++run)
        {
            ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
            EXPECT_EQ(interpreter.output(0)->fDims, (std::vector<int32_t>{2, 3, 1}));
            std::vector<float> expected;
            // Six values take two blocks of four words, and the resize below drops the last two.
            // Run 0 therefore uses blocks 0 and 1, run 1 blocks 2 and 3, run 2 blocks 4 and 5.
            for (int block = 0; block < 2; ++block)
            {
                const cPhilox::cBlock words = philox.next();
                float values[4];
                for (int k = 0; k < 4; ++k)
                    values[k] = uniformFloat(words[size_t(k)]);
                // Normal values come in pairs, each pair of words giving two of them, which
                // replace the uniform values computed above.
                if (code == eOp_RandomStandardNormal)
                {
                    boxMuller(words[0], words[1], values[0], values[1]);
                    boxMuller(words[2], words[3], values[2], values[3]);
                }
                expected.insert(expected.end(), values, values + 4);
            }
            expected.resize(6);
            runs.push_back(QVR::Test::floatsOf(*interpreter.output(0)));
            EXPECT_EQ(runs.back(), expected) << "run " << run;
        }
        // The same interpreter is allocated again without reloading the model, and its next invoke
        // must repeat run 0 exactly.
        ASSERT_EQ(interpreter.allocateTensors(), eStatus::Ok);
        ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
        EXPECT_EQ(QVR::Test::floatsOf(*interpreter.output(0)), runs[0]);
    }
}

// The seeds are fixed, so the averages come out the same on every run of the test.
TEST(RandomOperators, UniformAndNormalValuesLieInTheirRanges)
{
    cLoadedModel uniform = loaded(shapedModel(eOp_RandomUniform, eTensorType::Int32, {4096}, seeded(3, 4)));
    ASSERT_EQ(uniform.fInterpreter->invoke(), eStatus::Ok);
    double sum = 0.0;
    for (float v : QVR::Test::floatsOf(*uniform.fInterpreter->output(0)))
    {
        ASSERT_TRUE(v >= 0.0f && v < 1.0f) << v;
        sum += v;
    }
    // The mean of 4096 uniform values has a standard error of about 0.289 / 64 = 0.0045, so the
    // tolerance is more than six times that.
    EXPECT_NEAR(sum / 4096.0, 0.5, 0.03);
    cLoadedModel normal = loaded(shapedModel(eOp_RandomStandardNormal, eTensorType::Int32, {4096}, seeded(3, 4)));
    ASSERT_EQ(normal.fInterpreter->invoke(), eStatus::Ok);
    double sumSquares = 0.0;
    for (float v : QVR::Test::floatsOf(*normal.fInterpreter->output(0)))
    {
        // A Box-Muller transform takes a logarithm, which is infinite at 0, so each value is
        // checked to be finite before it enters the sum.
        ASSERT_TRUE(std::isfinite(v)) << v;
        sumSquares += double(v) * v;
    }
    // The square of a standard normal value has mean 1 and variance 2, so this average has a
    // standard error of about 1.414 / 64 = 0.022.
    EXPECT_NEAR(sumSquares / 4096.0, 1.0, 0.1);
}

// With both seeds 0 (or seeds whose low 32 bits are both 0) each load draws seeds of its own.
TEST(RandomOperators, ZeroSeedsDrawOtherValuesEachLoad)
{
    // The second seed, 2^32, is not 0 as a whole, but its low 32 bits are, so it must behave like
    // 0.
    for (int64_t seed : {int64_t(0), int64_t(1) << 32})
    {
        cLoadedModel first = loaded(shapedModel(eOp_RandomUniform, eTensorType::Int32, {64}, seeded(seed, 0)));
        cLoadedModel second = loaded(shapedModel(eOp_RandomUniform, eTensorType::Int32, {64}, seeded(seed, 0)));
        ASSERT_EQ(first.fInterpreter->invoke(), eStatus::Ok);
        ASSERT_EQ(second.fInterpreter->invoke(), eStatus::Ok);
        const std::vector<float> a = QVR::Test::floatsOf(*first.fInterpreter->output(0));
        EXPECT_NE(a, QVR::Test::floatsOf(*second.fInterpreter->output(0)));
        for (float v : a)
            EXPECT_TRUE(v >= 0.0f && v < 1.0f) << v;
    }
}

// Every sample takes two words in order; each invoke starts 512 blocks further on for every sample
// of every batch, the samples rounded up to a multiple of 4.
TEST(RandomOperators, MultinomialDrawsFromItsStretchOfTheStream)
{
    for (eTensorType type : {eTensorType::Int32, eTensorType::Int64})
    {
        cLoadedModel model = loaded(multinomialModel(2, 16, 5, seeded(919, 238), type));
        cInterpreter& interpreter = *model.fInterpreter;
        // Two batches of sixteen equal logits make 32 values. With every class equally likely, a
        // sample is simply its fraction times 16, rounded down. They are written once and serve
        // all three invokes.
        std::fill_n(interpreter.input(0)->floatData(), 32, 0.0f);  // sixteen classes alike
        for (int run = 0; run < 3; ++run)
        {
            ASSERT_EQ(interpreter.invoke(), eStatus::Ok);
            const cTensor& out = *interpreter.output(0);
            ASSERT_EQ(out.fDims, (std::vector<int32_t>{2, 5}));
            cPhilox philox(919, 238);
            // Each run moves on by 2 batches * 8 samples (5 rounded up) * 512 = 8192 blocks. The
            // reference is built anew each time and skipped there from the start of the stream.
            philox.skip(uint64_t(run) * 2 * 8 * 512);
            std::vector<uint32_t> words;
            // Ten samples of two words each need 20 words, which is five blocks. The batches
            // follow each other without a gap: the second batch starts at word 10, in the middle
            // of the third block.
            for (int block = 0; block < 5; ++block)
                for (uint32_t word : philox.next())
                    words.push_back(word);
            for (size_t n = 0; n < 10; ++n)
            {
                // The fraction is below 1, so the class lies between 0 and 15; a fraction of 0.5
                // gives class 8.
                const int64_t expected = int64_t(fractionOf(words[2 * n], words[2 * n + 1]) * 16.0);
                const int64_t got = type == eTensorType::Int32 ? out.intData()[n] : out.int64Data()[n];
                EXPECT_EQ(got, expected) << "run " << run << " sample " << n;
            }
        }
    }
    // A class whose logit is far below the others is never drawn; no samples give an empty result.
    cLoadedModel model = loaded(multinomialModel(1, 3, 64, seeded(5, 6)));
    float* logits = model.fInterpreter->input(0)->floatData();
    // Next to a logit of 0 this class has a weight of about e^-200, far too small to turn up in 64
    // draws.
    logits[0] = -200.0f;
    logits[1] = 0.0f;
    logits[2] = 1.0f;
    ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
    for (int64_t n = 0; n < 64; ++n)
        EXPECT_TRUE(model.fInterpreter->output(0)->intData()[n] == 1 || model.fInterpreter->output(0)->intData()[n] == 2);
    // A count of 0 is accepted and keeps the batch dimension, unlike the negative count refused in
    // the next test.
    cLoadedModel none = loaded(multinomialModel(3, 4, 0, seeded(5, 6)));
    ASSERT_EQ(none.fInterpreter->invoke(), eStatus::Ok);
    EXPECT_EQ(none.fInterpreter->output(0)->fDims, (std::vector<int32_t>{3, 0}));
}

// Every model here is refused while it loads, so none is invoked. The checks are EXPECTs, so one
// failing case does not keep the later ones from running.
TEST(RandomOperators, RefusalsNameTheReason)
{
    struct cCase
    {
        const char* fName;
        std::vector<uint8_t> fModel;
        // Only a part of the reported message: the check searches for it inside the whole error
        // text.
        const char* fExpected;
    };
    // Written by hand because shapedModel always stores the shape as a constant. Here the shape is
    // a graph input, whose values are not there when tensors are allocated.
    cModelWriter unknownShape;
    {
        const int32_t shape = unknownShape.addTensor("shape", eTensorType::Int32, {2});
        const int32_t out = unknownShape.addTensor("out", eTensorType::Float32, {});
        unknownShape.addOperator(eOp_RandomUniform, {shape}, {out}, seeded(1, 2));
        unknownShape.setInputs({shape});
        unknownShape.setOutputs({out});
    }
    // Also written by hand, since multinomialModel always gives its logits two dimensions.
    cModelWriter flatLogits;
    {
        const int32_t logits = flatLogits.addTensor("logits", eTensorType::Float32, {4});
        const int32_t out = flatLogits.addTensor("out", eTensorType::Int32, {});
        flatLogits.addOperator(eOp_Multinomial, {logits, flatLogits.addIntConstant("n", {}, {2})}, {out}, seeded(1, 2));
        flatLogits.setInputs({logits});
        flatLogits.setOutputs({out});
    }
    const std::vector<cCase> cases = {
        {"a negative dimension", shapedModel(eOp_RandomUniform, eTensorType::Int32, {2, -1}, seeded(1, 2)),
         "the shape holds an invalid dimension -1; Node RANDOM_UNIFORM failed to prepare"},
        {"an int32 result", shapedModel(eOp_RandomStandardNormal, eTensorType::Int32, {2}, seeded(1, 2), eTensorType::Int32),
         "the result has type INT32, which this operator does not take; Node RANDOM_STANDARD_NORMAL failed to prepare"},
        {"an int64 shape (TensorFlow Lite takes int32 only)", shapedModel(eOp_RandomUniform, eTensorType::Int64, {2}, seeded(1, 2)),
         "the shape must be a list of int32 dimensions; Node RANDOM_UNIFORM failed to prepare"},
        {"a shape known only while running", unknownShape.finish(),
         "the shape must be constant or computable from constants when tensors are allocated"},
        {"logits of one dimension", flatLogits.finish(), "MULTINOMIAL needs logits of [batches, classes]"},
        {"a negative count", multinomialModel(1, 3, -2, seeded(1, 2)), "MULTINOMIAL cannot draw -2 samples"},
        {"a float result", multinomialModel(1, 3, 2, seeded(1, 2), eTensorType::Float32),
         "the result has type FLOAT32, which this operator does not take; Node MULTINOMIAL failed to prepare"},
    };
    for (const cCase& c : cases)
    {
        cLoadedModel model;
        std::string error;
        EXPECT_FALSE(loadModel(c.fModel, model, error)) << c.fName;
        EXPECT_NE(error.find(c.fExpected), std::string::npos) << c.fName << ": " << error;
    }
}
