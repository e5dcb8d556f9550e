// LSH_PROJECTION beyond the comparison with TensorFlow Lite: the fingerprint against published
// values across all its length forms, the projection against a direct computation (SPARSE with 32
// bits, whose offset wraps), and the refusals.

#include "RandomOperatorModels.h"

#include "tavrin/inference/kernels/Fingerprint.h"
#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // seeds [hashes, bits] and an input -> LSH_PROJECTION of that type -> int32.
    std::vector<uint8_t> lshModel(int32_t iType, const std::vector<int32_t>& iSeedDims, const std::vector<float>& iSeeds,
                                  eTensorType iInputType, const std::vector<int32_t>& iInputDims, int32_t iWeights = 0,
                                  eTensorType iResult = eTensorType::Int32)
    {
        cModelWriter w;
        const int32_t in = w.addTensor("in", iInputType, iInputDims);
        // Declared without dimensions; the shape checked after loading is the one our interpreter
        // worked out.
        const int32_t out = w.addTensor("out", iResult, {});
        // The operator takes its inputs by position: seeds, then the data, then the weights if
        // there are any.
        std::vector<int32_t> inputs = {w.addConstant("seeds", iSeedDims, iSeeds), in};
        // All weights are -0.5, the value the projection test also gives to directBit. The two
        // must change together.
        if (iWeights > 0)
            inputs.push_back(w.addConstant("weights", {iWeights}, std::vector<float>(size_t(iWeights), -0.5f)));
        cOperatorOptions o;
        o.fLshType = iType;
        w.addOperator(eOp_LshProjection, inputs, {out}, o);
        w.setInputs({in});
        w.setOutputs({out});
        return w.finish();
    }

    // The sign of the (weighted) sum of the rows' fingerprints under one seed, worked out apart.
    int32_t directBit(float iSeed, const std::vector<int32_t>& iRows, size_t iRowLength, double iWeight)
    {
        // Each row is hashed as one key, the seed's 4 bytes followed by the row's values as they
        // lie in memory. A row of two int32 values makes a key of 12 bytes.
        double score = 0.0;
        for (size_t r = 0; r < iRows.size() / iRowLength; ++r)
        {
            std::vector<uint8_t> key(4 + 4 * iRowLength);
            std::memcpy(key.data(), &iSeed, 4);
            std::memcpy(key.data() + 4, iRows.data() + r * iRowLength, 4 * iRowLength);
            // The fingerprint is read as signed before it becomes a double. Left unsigned, no term
            // would be negative, and the sign of the sum would depend on the weight alone.
            score += iWeight * double(int64_t(Fingerprint::fingerprint64(key.data(), key.size())));
        }
        // A sum of exactly zero gives bit 0.
        return score > 0.0 ? 1 : 0;
    }
}

TEST(HashingOperators, FingerprintGivesThePublishedValues)
{
    const std::pair<const char*, uint64_t> cases[] = {
        {"", 0x9ae16a3b2f90404full},
        {"a", 0xb3454265b6df75e3ull},
        {"abc", 0x24a5b3a074e7f369ull},
        {"abcd", 0x1a5502de4a1f8101ull},
        {"abcdefgh", 0xfee9d22990c82909ull},
        {"0123456789=012345", 0x46a7416ed4861e3bull},
        {"C is as portable as Stonehedge!!", 0xb944f8a16261e414ull},
        {"Discard medicine more than two years old.", 0xe8f89ab6df9bdd25ull},
        {"For every action there is an equal and opposite government program.", 0x55182f8859eca4ceull},
        {"The fugacity of a constituent in a mixture of gases at a given temperature is proportional to its mole "
         "fraction.  Lewis-Randall Rule",
         0x098eff6958c5e91aull},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Fingerprint::fingerprint64(text, std::strlen(text)), expected) << '"' << text << '"';
    std::string alphabet;
    // Six alphabets make 156 bytes, enough for the longest prefix hashed below, 129.
    for (int i = 0; i < 6; ++i)
        alphabet += "abcdefghijklmnopqrstuvwxyz";
    // The prefixes end on and just beside 64 and 128 bytes, and just past 32, where a length test
    // off by one would choose the wrong form.
    const std::pair<size_t, uint64_t> lengths[] = {{33, 0x1bd257e2fc3da812ull}, {63, 0xd52b7a8646a91b9eull},
                                                   {64, 0x9c4a595c23bb9bfaull}, {65, 0x2434d8917886fe2aull},
                                                   {128, 0xc3244d5ec8a4474aull}, {129, 0x9b1ca0571b8cefd4ull}};
    for (const auto& [length, expected] : lengths)
        EXPECT_EQ(Fingerprint::fingerprint64(alphabet.data(), length), expected) << length << " bytes";
}

// Three rows of two int32 values; SPARSE packs 32 bits per hash and adds the hash's index (the
// offset 2^32 wraps), DENSE gives the same bits one by one; weights scale every row.
TEST(HashingOperators, ProjectionsAreTheSignsOfSummedFingerprints)
{
    const std::vector<int32_t> rows = {7, -3, 1000, 42, -8, 0};
    // Two hashes of 32 bits need 64 seeds, one for each bit. They run from -11 to 0.37 * 63 - 11 =
    // 12.31, all different and of both signs.
    std::vector<float> seeds(2 * 32);
    for (size_t i = 0; i < seeds.size(); ++i)
        seeds[i] = 0.37f * float(i) - 11.0f;
    // 0 leaves the weights input out, and 3 gives one weight to each row.
    for (int32_t weights : {0, 3})
    {
        SCOPED_TRACE(weights ? "weighted" : "unweighted");
        std::vector<int32_t> bits;
        // The expected bits are worked out once and serve both projection types. With the weight
        // of -0.5 every nonzero sum changes sign, so an operator that ignored the weights would
        // give the opposite bits.
        for (float seed : seeds)
            bits.push_back(directBit(seed, rows, 2, weights ? -0.5 : 1.0));
        for (int32_t type : {1, 2})
        {
            cLoadedModel model;
            std::string error;
            ASSERT_TRUE(loadModel(lshModel(type, {2, 32}, seeds, eTensorType::Int32, {3, 2}, weights), model, error)) << error;
            std::memcpy(model.fInterpreter->input(0)->intData(), rows.data(), rows.size() * 4);
            ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
            const cTensor& out = *model.fInterpreter->output(0);
            // Type 2 is DENSE: 64 results of 0 or 1, the bits of hash 0 first and then those of
            // hash 1. Type 1 goes on to the packed check below.
            if (type == 2)
            {
                EXPECT_EQ(std::vector<int32_t>(out.intData(), out.intData() + out.elements()), bits);
                continue;
            }
            // Checked before the loop reads two packed values from the output.
            ASSERT_EQ(out.fDims, std::vector<int32_t>{2});
            for (uint32_t h = 0; h < 2; ++h)
            {
                uint32_t packed = 0;
                // The first seed's bit ends up highest: bits 1, 0, 1 would pack to 5. An unsigned
                // type is needed, as the 32nd bit lands where a signed value keeps its sign.
                for (size_t b = 0; b < 32; ++b)
                    packed = packed << 1 | uint32_t(bits[h * 32 + b]);
                // Hash 0 is expected as its packed bits and hash 1 as its packed bits plus 1. The
                // comparison is unsigned, so an addition past the top wraps instead of
                // overflowing.
                EXPECT_EQ(uint32_t(out.intData()[h]), packed + h) << "hash " << h;
            }
        }
    }
}

TEST(HashingOperators, RefusalsNameTheReason)
{
    // Four seeds fill both the [2, 2] and the [4] shape, and the 66 below fill two hashes of 33
    // bits.
    const std::vector<float> four(4, 1.0f);
    const std::vector<float> sixtySix(66, 1.0f);
    struct cCase
    {
        const char* fName;
        std::vector<uint8_t> fModel;
        const char* fExpected;
    };
    // 33 bits is one more than an int32 result can hold. The case with three weights has an input
    // of two rows, and the one without rows still has two columns, so each entry reaches a
    // different check.
    const std::vector<cCase> cases = {
        {"33 bits", lshModel(1, {2, 33}, sixtySix, eTensorType::Float32, {2, 2}),
         "LSH_PROJECTION needs hash seeds of [hashes, bits] with 1 to 32 bits"},
        {"seeds of one dimension", lshModel(1, {4}, four, eTensorType::Float32, {2, 2}),
         "LSH_PROJECTION needs hash seeds of [hashes, bits]"},
        {"an unknown projection type", lshModel(0, {2, 2}, four, eTensorType::Float32, {2, 2}),
         "LSH_PROJECTION has the unknown projection type 0"},
        {"a weight count other than the rows", lshModel(2, {2, 2}, four, eTensorType::Float32, {2, 2}, 3),
         "LSH_PROJECTION needs one float32 weight per input row"},
        {"an input without rows", lshModel(2, {2, 2}, four, eTensorType::Float32, {0, 2}),
         "LSH_PROJECTION needs a numeric or string input of at least one row"},
        {"a scalar input", lshModel(2, {2, 2}, four, eTensorType::Float32, {}),
         "LSH_PROJECTION needs a numeric or string input of at least one row"},
        {"a float result", lshModel(2, {2, 2}, four, eTensorType::Float32, {2, 2}, 0, eTensorType::Float32),
         "the result has type FLOAT32, which this operator does not take; Node LSH_PROJECTION failed to prepare"},
    };
    for (const cCase& c : cases)
    {
        cLoadedModel model;
        std::string error;
        EXPECT_FALSE(loadModel(c.fModel, model, error)) << c.fName;
        // The expected text may stand anywhere in the error, so longer messages that contain it
        // also match; on a mismatch the whole error is printed.
        EXPECT_NE(error.find(c.fExpected), std::string::npos) << c.fName << ": " << error;
    }
}
