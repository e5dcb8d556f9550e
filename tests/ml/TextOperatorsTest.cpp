// String tensors and SKIP_GRAM beyond the comparison with TensorFlow Lite (which sees the n-grams
// only through a projection of their bytes): the n-grams themselves, their order and the splitting
// of words, the packed string form the reader and writer share, and the refusals.

#include "RandomOperatorModels.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"
#include "tavrin/inference/model/StringTensors.h"

#include <gtest/gtest.h>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    cOperatorOptions ngrams(int32_t iSize, int32_t iSkip, bool iAll)
    {
        cOperatorOptions o;
        o.fNgramSize = iSize;
        o.fMaxSkipSize = iSkip;
        o.fIncludeAllNgrams = iAll;
        return o;
    }

    std::vector<uint8_t> skipGramModel(const std::vector<std::string>& iSentences, const cOperatorOptions& iOptions)
    {
        cModelWriter w;
        const int32_t text = w.addStringConstant("text", {int32_t(iSentences.size())}, iSentences);
        const int32_t out = w.addTensor("ngrams", eTensorType::String, {});
        w.addOperator(eOp_SkipGram, {text}, {out}, iOptions);
        w.setOutputs({out});
        return w.finish();
    }

    std::string refusalOf(const std::vector<uint8_t>& iBytes)
    {
        cLoadedModel model;
        std::string error;
        return loadModel(iBytes, model, error) ? std::string() : error;
    }
}

TEST(TextOperators, SkipGramGivesTheNgramsInOrder)
{
    struct cCase
    {
        std::string fSentence;
        cOperatorOptions fOptions;
        std::vector<std::string> fExpected;
    };
    const std::vector<cCase> cases = {
        {"The quick brown fox", ngrams(2, 1, false),
         {"The quick", "The brown", "quick brown", "quick fox", "brown fox"}},
        {"The quick brown fox", ngrams(2, 1, true),
         {"The quick", "The brown", "The", "quick brown", "quick fox", "quick", "brown fox", "brown", "fox"}},
        {"a b c d", ngrams(3, 0, false), {"a b c", "b c d"}},
        {"a b c d", ngrams(1, 5, false), {"a", "b", "c", "d"}},
        // Runs of white space part words once; white space first drops the word after it.
        {"a \t b\n\nc  ", ngrams(2, 0, false), {"a b", "b c"}},
        {" a b c", ngrams(1, 0, false), {"b", "c"}},
        // Fewer words than the n-gram size: none, even with the shorter ones asked for.
        {"only two", ngrams(3, 1, true), {}},
        {"", ngrams(1, 0, true), {}},
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE('"' + c.fSentence + '"');
        cLoadedModel model;
        std::string error;
        ASSERT_TRUE(loadModel(skipGramModel({c.fSentence, "later strings are not read"}, c.fOptions), model, error)) << error;
        ASSERT_EQ(model.fInterpreter->invoke(), eStatus::Ok);
        const cTensor& out = *model.fInterpreter->output(0);
        EXPECT_EQ(out.fDims, std::vector<int32_t>{int32_t(c.fExpected.size())});
        EXPECT_EQ(out.fStrings, c.fExpected);
    }
}

TEST(TextOperators, StringsPackAndUnpackAsModelFilesHoldThem)
{
    const std::vector<std::string> strings = {"", "one", std::string("with\0zero", 9), "last"};
    const std::vector<uint8_t> packed = packStrings(strings);
    ASSERT_EQ(packed.size(), 4u * 6 + 16);
    EXPECT_EQ(packed[0], 4u);
    EXPECT_EQ(packed[4], 24u);  // the first string starts after the count and five offsets
    std::vector<std::string> back;
    ASSERT_TRUE(unpackStrings(packed.data(), packed.size(), back));
    EXPECT_EQ(back, strings);
    // A count past the buffer, an offset before the header, offsets going back or past the end.
    std::vector<uint8_t> broken = packed;
    broken[0] = 200;
    EXPECT_FALSE(unpackStrings(broken.data(), broken.size(), back));
    broken = packed;
    broken[4] = 20;
    EXPECT_FALSE(unpackStrings(broken.data(), broken.size(), back));
    broken = packed;
    broken[12] = 20;  // the third string would start before the second
    EXPECT_FALSE(unpackStrings(broken.data(), broken.size(), back));
    broken = packed;
    broken[20] = 200;
    EXPECT_FALSE(unpackStrings(broken.data(), broken.size(), back));
    EXPECT_FALSE(unpackStrings(packed.data(), 3, back));

    // The reader keeps a constant's strings, and refuses a buffer that holds none of its shape.
    cLoadedModel model;
    std::string error;
    ASSERT_TRUE(loadModel(skipGramModel({"x y"}, ngrams(1, 0, false)), model, error)) << error;
    EXPECT_EQ(model.fGraph->fTensors[0].fStrings, std::vector<std::string>{"x y"});
    cModelWriter w;
    const int32_t text = w.addStringConstant("text", {3}, {"a", "b"});
    const int32_t out = w.addTensor("ngrams", eTensorType::String, {});
    w.addOperator(eOp_SkipGram, {text}, {out}, ngrams(1, 0, false));
    w.setOutputs({out});
    EXPECT_NE(refusalOf(w.finish()).find("the buffer of tensor 0 holds no packed strings of its shape"), std::string::npos);
}

TEST(TextOperators, RefusalsNameTheReason)
{
    cModelWriter graphInput;
    {
        const int32_t text = graphInput.addTensor("text", eTensorType::String, {1});
        const int32_t out = graphInput.addTensor("ngrams", eTensorType::String, {});
        graphInput.addOperator(eOp_SkipGram, {text}, {out}, ngrams(2, 1, false));
        graphInput.setInputs({text});
        graphInput.setOutputs({out});
    }
    cModelWriter stringsElsewhere;
    {
        const int32_t text = stringsElsewhere.addStringConstant("text", {1}, {"a"});
        const int32_t out = stringsElsewhere.addTensor("out", eTensorType::String, {});
        stringsElsewhere.addOperator(eOp_Reshape, {text, stringsElsewhere.addIntConstant("shape", {1}, {1})}, {out});
        stringsElsewhere.setOutputs({out});
    }
    std::string words;
    for (int i = 0; i < 3000; ++i)
        words += "w ";
    const struct
    {
        const char* fName;
        std::vector<uint8_t> fModel;
        const char* fExpected;
    } cases[] = {
        {"an n-gram size of 0", skipGramModel({"a b"}, ngrams(0, 1, false)), "SKIP_GRAM needs an ngram_size of at least 1"},
        {"no string", skipGramModel({}, ngrams(1, 1, false)), "SKIP_GRAM needs at least one string"},
        {"a graph input", graphInput.finish(), "SKIP_GRAM needs its input constant or computable from constants"},
        {"too many n-grams", skipGramModel({words}, ngrams(6, 3000, false)), "the n-grams of this input are too much work"},
        {"strings to an operator that takes none", stringsElsewhere.finish(), "has type STRING"},
    };
    for (const auto& c : cases)
        EXPECT_NE(refusalOf(c.fModel).find(c.fExpected), std::string::npos) << c.fName << ": " << refusalOf(c.fModel);
}
