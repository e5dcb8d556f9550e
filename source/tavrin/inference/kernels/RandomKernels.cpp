// RANDOM_UNIFORM, RANDOM_STANDARD_NORMAL and MULTINOMIAL: values drawn from a Philox stream seeded
// by the options' seed and second seed, as TensorFlow Lite draws them (the same values for the same
// file). The stream goes on from one invoke to the next and starts again when tensors are allocated.
// With both seeds 0 every operator takes two seeds of its own from a generator seeded once per
// process from the system's entropy, so such a model draws other values each time it is loaded.

#include "Philox.h"
#include "tavrin/inference/support/TypedKernelSupport.h"

#include <mutex>
#include <random>

namespace Inference::RandomKernels
{
    using namespace TypedSupport;

    struct cStream
    {
        cPhilox fPhilox;

        explicit cStream(const cOperatorOptions& iOptions) : fPhilox(seeds(iOptions)) {}

        // The file's seeds are 64-bit, but TensorFlow Lite keeps only their low 32 bits, sign-extended:
        // so do we, for the same values from the same file.
        static cPhilox seeds(const cOperatorOptions& iOptions)
        {
            const int64_t seed = int32_t(uint32_t(uint64_t(iOptions.fSeed))), seed2 = int32_t(uint32_t(uint64_t(iOptions.fSeed2)));
            if (seed != 0 || seed2 != 0)
                return cPhilox(uint64_t(seed), uint64_t(seed2));
            static std::mutex sLock;
            static std::mt19937_64 sSeeds{std::random_device()()};
            const std::lock_guard<std::mutex> hold(sLock);
            const uint64_t drawn = sSeeds();
            return cPhilox(drawn, sSeeds());
        }
    };

    // The operator's stream, made when it first runs after tensors were allocated.
    cStream& stream(cOpContext& c)
    {
        if (!*c.fState)
            *c.fState = std::make_shared<cStream>(c.fOp.fOptions);
        return *static_cast<cStream*>(c.fState->get());
    }

    // Words one at a time from the blocks of a generator.
    struct cWords
    {
        cPhilox fPhilox;
        cPhilox::cBlock fBlock{};
        size_t fUsed = 4;

        uint32_t next()
        {
            if (fUsed == 4)
            {
                fBlock = fPhilox.next();
                fUsed = 0;
            }
            return fBlock[fUsed++];
        }
    };

    eStatus prepareShaped(cOpContext& c)
    {
        if (requireCounts(c, 1, 1, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* shape = c.input(0);
        if (shape->fType != eTensorType::Int32 || shape->fDims.size() != 1)
            return c.fail("the shape must be a list of int32 dimensions");
        if (requireType(c, c.output(0), {eTensorType::Float32}, "the result") != eStatus::Ok)
            return eStatus::Error;
        return knownDims(c, shape, "the shape", c.output(0)->fDims);
    }

    // Each block gives four values; what the last block of an invoke leaves over is not used.
    void evalUniform(cOpContext& c)
    {
        cStream& s = stream(c);
        float* out = c.output(0)->floatData();
        const int64_t count = c.output(0)->elements();
        for (int64_t i = 0; i < count; i += 4)
        {
            const cPhilox::cBlock block = s.fPhilox.next();
            for (int64_t k = 0; k < 4 && i + k < count; ++k)
                out[i + k] = uniformFloat(block[size_t(k)]);
        }
    }

    void evalNormal(cOpContext& c)
    {
        cStream& s = stream(c);
        float* out = c.output(0)->floatData();
        const int64_t count = c.output(0)->elements();
        for (int64_t i = 0; i < count; i += 4)
        {
            const cPhilox::cBlock block = s.fPhilox.next();
            float values[4];
            boxMuller(block[0], block[1], values[0], values[1]);
            boxMuller(block[2], block[3], values[2], values[3]);
            for (int64_t k = 0; k < 4 && i + k < count; ++k)
                out[i + k] = values[k];
        }
    }

    // MULTINOMIAL: logits [batches, classes] and a count of samples give [batches, samples] class
    // indices (int32 or int64), each drawn with the probability softmax(logits) gives its class.
    eStatus prepareMultinomial(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* logits = c.input(0);
        if (requireType(c, logits, {eTensorType::Float32}, "the logits") != eStatus::Ok ||
            requireType(c, c.output(0), {eTensorType::Int32, eTensorType::Int64}, "the result") != eStatus::Ok)
            return eStatus::Error;
        if (logits->fDims.size() != 2 || logits->fDims[1] < 1)
            return c.fail("MULTINOMIAL needs logits of [batches, classes] with at least one class");
        std::vector<int64_t> samples;
        const cTensor* count = c.input(1);
        if (count->fType != eTensorType::Int32 || count->shapeElements() != 1 || !knownInts(count, samples))
            return c.fail("MULTINOMIAL needs one int32 count of samples, known when tensors are allocated");
        if (samples[0] < 0 || samples[0] > kMaxTensorElements)
            return c.fail("MULTINOMIAL cannot draw " + std::to_string(samples[0]) + " samples");
        c.output(0)->fDims = {logits->fDims[0], int32_t(samples[0])};
        if (c.output(0)->shapeElements() < 0)
            return c.fail("MULTINOMIAL gives too large a result");
        return eStatus::Ok;
    }

    // A uniform double in [0, iTop) from two words: 20 bits of the first and all of the second as the
    // fraction of the double 1.f, less one.
    double uniformBelow(cWords& ioWords, double iTop)
    {
        const uint32_t high = ioWords.next() & 0xfffffu;
        const uint64_t bits = (uint64_t(1023) << 52) | (uint64_t(high) << 32) | ioWords.next();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return (value - 1.0) * iTop;
    }

    template <typename T>
    void drawMultinomial(cOpContext& c, T* out)
    {
        const cTensor& logits = *c.input(0);
        const int32_t batches = logits.fDims[0], classes = logits.fDims[1];
        const int64_t samples = c.output(0)->fDims[1];
        // Each invoke draws from its own stretch of the stream, 512 blocks for every sample of
        // every batch with the samples rounded up to a multiple of 4, the words from its start.
        cPhilox& philox = stream(c).fPhilox;
        cWords words{philox};
        philox.skip(uint64_t(batches) * uint64_t((samples + 3) / 4 * 4) * 512u);
        std::vector<double> cumulative(static_cast<size_t>(classes));
        for (int32_t b = 0; b < batches; ++b)
        {
            const float* row = logits.floatData() + int64_t(b) * classes;
            float largest = std::numeric_limits<float>::lowest();
            for (int32_t k = 0; k < classes; ++k)
                largest = std::max(largest, row[k]);
            double total = 0.0;
            for (int32_t k = 0; k < classes; ++k)
                cumulative[size_t(k)] = total = float(std::exp(row[k] - largest) + total);
            for (int64_t n = 0; n < samples; ++n)
            {
                const double at = uniformBelow(words, total);
                const auto found = std::lower_bound(cumulative.begin(), cumulative.end(), at);
                // Past the end only when the total is not a number: the last class then.
                out[int64_t(b) * samples + n] = T(std::min<std::ptrdiff_t>(found - cumulative.begin(), classes - 1));
            }
        }
    }

    void evalMultinomial(cOpContext& c)
    {
        if (int32_t* out = c.output(0)->intData())
            drawMultinomial(c, out);
        else
            drawMultinomial(c, c.output(0)->int64Data());
    }

    int64_t multinomialWork(const cOpContext& c)
    {
        const cTensor& logits = *c.input(0);
        return KernelSupport::workOf({logits.fDims[0], int64_t(logits.fDims[1]) + c.output(0)->fDims[1]});
    }

    cKernel randomKernel(const char* iName, eStatus (*iPrepare)(cOpContext&), void (*iEval)(cOpContext&),
                         int64_t (*iWork)(const cOpContext&) = nullptr)
    {
        cKernel kernel{iName, iPrepare, iEval, true, false, iWork};
        kernel.fDrawsRandom = true;
        return kernel;
    }

    const cKernel kUniform = randomKernel("RANDOM_UNIFORM", prepareShaped, evalUniform);
    const cKernel kNormal = randomKernel("RANDOM_STANDARD_NORMAL", prepareShaped, evalNormal);
    const cKernel kMultinomial = randomKernel("MULTINOMIAL", prepareMultinomial, evalMultinomial, multinomialWork);
}

namespace Inference
{
    void addRandomKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_RandomUniform] = &RandomKernels::kUniform;
        ioKernels[eOp_RandomStandardNormal] = &RandomKernels::kNormal;
        ioKernels[eOp_Multinomial] = &RandomKernels::kMultinomial;
    }
}
