// SKIP_GRAM: the n-grams of the words of a sentence (the first string of a string input) with at
// most max_skip_size words skipped between neighbours, as strings of their words joined by spaces,
// in the order TensorFlow Lite gives them (each n-gram's first word in turn, then its later words
// depth first; with include_all_ngrams each shorter n-gram after its longer ones). Words are split
// at white space as TensorFlow Lite splits them (a white space character first in the sentence
// drops the word after it). Fewer words than ngram_size give no n-grams. The input is known when
// tensors are allocated (a constant, or computed from constants), so the result's length is too; an
// input whose n-grams need more than kMaxNgramWork steps and bytes is refused.

#include "tavrin/inference/model/StringTensors.h"
#include "tavrin/inference/support/TypedKernelSupport.h"

#include <cctype>

namespace Inference::TextKernels
{
    using namespace TypedSupport;

    constexpr int64_t kMaxNgramWork = kMaxInvokeWork / 8;

    struct cWord
    {
        size_t fStart, fLength;
    };

    std::vector<cWord> splitWords(const std::string& iText)
    {
        const auto space = [&](size_t i) { return std::isspace(static_cast<unsigned char>(iText[i])) != 0; };
        std::vector<cWord> words;
        size_t start = 0;
        for (size_t i = 1; i < iText.size(); ++i)
            if (space(i))
            {
                if (i > start && !space(start))
                    words.push_back({start, i - start});
                start = i + 1;
            }
        if (iText.size() > start)
            words.push_back({start, iText.size() - start});
        return words;
    }

    // Calls iVisit(word indices, count) for each n-gram in order; false when the walk's steps and
    // the n-grams' bytes pass iBudget.
    template <typename F>
    bool forEachNgram(const std::vector<cWord>& iWords, const cOperatorOptions& o, int64_t iBudget, F iVisit)
    {
        const int64_t words = int64_t(iWords.size()), size = o.fNgramSize, skip = o.fMaxSkipSize;
        if (words < size)
            return true;
        std::vector<int64_t> stack(size_t(size), 0);
        int64_t depth = 1, spent = 0;
        while (depth >= 0)
        {
            if (++spent > iBudget)
                return false;
            const bool step = depth < size && stack[size_t(depth)] + 1 < words &&
                              (depth == 0 || stack[size_t(depth)] - stack[size_t(depth - 1)] <= skip);
            if (step)
            {
                ++stack[size_t(depth)];
                if (++depth < size)
                    stack[size_t(depth)] = stack[size_t(depth - 1)];
                continue;
            }
            if (depth > 0 && (o.fIncludeAllNgrams ? depth <= size : depth == size))
            {
                for (int64_t k = 0; k < depth; ++k)
                    spent += int64_t(iWords[size_t(stack[size_t(k)])].fLength) + 1;
                if (spent > iBudget)
                    return false;
                iVisit(stack, depth);
            }
            --depth;
        }
        return true;
    }

    // The n-gram count, or -1 past the budget.
    int64_t ngramCount(const cOpContext& c)
    {
        const std::vector<cWord> words = splitWords(stringsOf(*c.input(0))[0]);
        int64_t count = 0;
        const bool within = forEachNgram(words, c.fOp.fOptions, kMaxNgramWork, [&](const std::vector<int64_t>&, int64_t) { ++count; });
        return within ? count : -1;
    }

    eStatus prepareSkipGram(cOpContext& c)
    {
        if (requireCounts(c, 1, 1, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* in = c.input(0);
        if (requireType(c, in, {eTensorType::String}, "the input") != eStatus::Ok ||
            requireType(c, c.output(0), {eTensorType::String}, "the result") != eStatus::Ok)
            return eStatus::Error;
        if (c.fOp.fOptions.fNgramSize < 1)
            return c.fail("SKIP_GRAM needs an ngram_size of at least 1");
        if (in->shapeElements() < 1)
            return c.fail("SKIP_GRAM needs at least one string");
        if (!in->fConstant && !in->fKnown)
            return c.fail("SKIP_GRAM needs its input constant or computable from constants when tensors are allocated");
        const int64_t count = ngramCount(c);
        if (count < 0 || count > kMaxTensorElements)
            return c.fail("SKIP_GRAM: the n-grams of this input are too much work");
        c.output(0)->fDims = {int32_t(count)};
        return eStatus::Ok;
    }

    void evalSkipGram(cOpContext& c)
    {
        const std::string sentence = stringsOf(*c.input(0))[0];
        const std::vector<cWord> words = splitWords(sentence);
        std::vector<std::string> ngrams;
        forEachNgram(words, c.fOp.fOptions, kMaxNgramWork, [&](const std::vector<int64_t>& iStack, int64_t iCount) {
            std::string text;
            for (int64_t k = 0; k < iCount; ++k)
            {
                const cWord& word = words[size_t(iStack[size_t(k)])];
                text += (k ? " " : "") + sentence.substr(word.fStart, word.fLength);
            }
            ngrams.push_back(std::move(text));
        });
        ngrams.resize(size_t(c.output(0)->elements()));
        c.output(0)->fStrings = std::move(ngrams);
    }

    // The walk's steps and the n-grams' bytes, as prepare counted them.
    int64_t skipGramWork(const cOpContext& c)
    {
        const std::vector<cWord> words = splitWords(stringsOf(*c.input(0))[0]);
        int64_t work = 0;
        forEachNgram(words, c.fOp.fOptions, kMaxNgramWork, [&](const std::vector<int64_t>&, int64_t iCount) { work += iCount; });
        return std::max<int64_t>(1, work) + int64_t(stringsOf(*c.input(0))[0].size());
    }

    cKernel textKernel()
    {
        cKernel kernel{"SKIP_GRAM", prepareSkipGram, evalSkipGram, true, false, skipGramWork};
        kernel.fTakesStrings = true;
        return kernel;
    }

    const cKernel kSkipGram = textKernel();
}

namespace Inference
{
    void addTextKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_SkipGram] = &TextKernels::kSkipGram;
    }
}
