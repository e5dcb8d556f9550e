#include "RandomOperatorModels.h"

#include "tavrin/inference/Interpreter.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>

using namespace Inference;

namespace QVR::Test
{
    namespace
    {
        class cGenerator
        {
        public:
            cGenerator(eNumbers iNumbers, uint32_t iSeed) : fNumbers(iNumbers), fRng(iSeed) {}

            int32_t integer(int32_t iLow, int32_t iHigh) { return std::uniform_int_distribution<int32_t>(iLow, iHigh)(fRng); }
            float real(float iLow, float iHigh) { return std::uniform_real_distribution<float>(iLow, iHigh)(fRng); }
            bool coin(double iChance = 0.5) { return std::bernoulli_distribution(iChance)(fRng); }
            template <typename T>
            T pick(const std::vector<T>& iChoices) { return iChoices[size_t(integer(0, int32_t(iChoices.size()) - 1))]; }

            bool quantised() const { return fNumbers != eNumbers::Float; }
            eTensorType type() const
            {
                return fNumbers == eNumbers::Float ? eTensorType::Float32
                       : fNumbers == eNumbers::UInt8 ? eTensorType::UInt8 : eTensorType::Int8;
            }

            std::vector<int32_t> dims(size_t iRank, int32_t iLow, int32_t iHigh)
            {
                std::vector<int32_t> result(iRank);
                for (int32_t& d : result)
                    d = integer(iLow, iHigh);
                return result;
            }

            // Activations that span about [-range, range].
            cQuantization activationQuantisation(float iRange)
            {
                cQuantization q;
                if (!quantised())
                    return q;
                q.fScales = {2.0f * iRange / 255.0f * real(0.9f, 1.1f)};
                q.fZeroPoints = {type() == eTensorType::Int8 ? integer(-10, 10) : integer(118, 138)};
                return q;
            }

            // The quantisation a tensor was written with.
            const cQuantization& quantisationOf(int32_t iTensor) { return fQuantisations[iTensor]; }

            int32_t input(const std::vector<int32_t>& iDims, float iRange = 2.0f)
            {
                return inputQuantised(iDims, iRange, activationQuantisation(iRange));
            }

            int32_t inputQuantised(const std::vector<int32_t>& iDims, float iRange, const cQuantization& q)
            {
                const int32_t index = fWriter.addTensor(name(), type(), iDims, q);
                fQuantisations[index] = q;
                fInputs.push_back(index);
                fInputRanges.push_back({-iRange, iRange});
                return index;
            }

            int32_t floatInput(const std::vector<int32_t>& iDims, float iRange = 2.0f)
            {
                const int32_t index = fWriter.addTensor(name(), eTensorType::Float32, iDims);
                fInputs.push_back(index);
                fInputRanges.push_back({-iRange, iRange});
                return index;
            }

            int32_t result(float iRange, eTensorType iType)
            {
                const bool quantisedType = iType == eTensorType::Int8 || iType == eTensorType::UInt8;
                return fWriter.addTensor(name(), iType, {}, quantisedType ? activationQuantisation(iRange) : cQuantization());
            }
            int32_t result(float iRange) { return result(iRange, type()); }
            // An output stored like the given tensor (the operators that only move values keep the
            // quantisation of their input).
            int32_t outputLike(int32_t iTensor)
            {
                const int32_t index = fWriter.addTensor(name(), type(), {}, fQuantisations[iTensor]);
                fOutputs.push_back(index);
                return index;
            }

            int32_t outputQuantised(const cQuantization& iQ)
            {
                const int32_t index = fWriter.addTensor(name(), type(), {}, iQ);
                fOutputs.push_back(index);
                return index;
            }

            int32_t output(float iRange)
            {
                const int32_t index = result(iRange);
                fOutputs.push_back(index);
                return index;
            }
            bool addOutput(int32_t iTensor)
            {
                fOutputs.push_back(iTensor);
                return true;
            }

            std::vector<float> reals(size_t iCount, float iRange)
            {
                std::vector<float> values(iCount);
                for (float& v : values)
                    v = real(-iRange, iRange);
                return values;
            }

            // A constant operand quantised like an activation.
            int32_t constant(const std::vector<int32_t>& iDims, float iRange, float iMinMagnitude = 0.0f)
            {
                std::vector<float> values = reals(size_t(elementCount(iDims)), iRange);
                for (float& v : values)
                    if (std::fabs(v) < iMinMagnitude)
                        v = v < 0 ? -iMinMagnitude : iMinMagnitude;
                if (!quantised())
                    return fWriter.addConstant(name(), iDims, values);
                const cQuantization q = activationQuantisation(iRange);
                return fWriter.addQuantisedConstant(name(), type(), iDims, quantise(values, q, 0, 1), q);
            }

            // Weights; int8 ones are symmetric, per channel along iChannelDim when the numbers say so.
            int32_t weights(const std::vector<int32_t>& iDims, float iRange, int32_t iChannelDim, cQuantization& oQ)
            {
                std::vector<float> values = reals(size_t(elementCount(iDims)), iRange);
                oQ = cQuantization();
                if (!quantised())
                    return fWriter.addConstant(name(), iDims, values);
                int64_t inner = 1;
                if (fNumbers == eNumbers::Int8PerChannel)
                {
                    for (size_t d = size_t(iChannelDim) + 1; d < iDims.size(); ++d)
                        inner *= iDims[d];
                    for (int32_t c = 0; c < iDims[size_t(iChannelDim)]; ++c)
                        oQ.fScales.push_back(iRange * real(0.5f, 1.5f) / 127.0f);
                    oQ.fZeroPoints.assign(oQ.fScales.size(), 0);
                    oQ.fDimension = iChannelDim;
                }
                else if (type() == eTensorType::Int8)
                    oQ = {{iRange / 127.0f}, {0}, 0};
                else
                    oQ = {{iRange / 127.5f}, {integer(120, 136)}, 0};
                return fWriter.addQuantisedConstant(name(), type(), iDims, quantise(values, oQ, inner, int64_t(oQ.fScales.size())), oQ);
            }

            // A bias of n values; quantised ones are int32 at input scale x weight scale.
            int32_t bias(int32_t iCount, const cQuantization& iInput, const cQuantization& iWeights)
            {
                std::vector<float> values = reals(size_t(iCount), 1.0f);
                if (!quantised())
                    return fWriter.addConstant(name(), {iCount}, values);
                cQuantization q;
                for (float scale : iWeights.fScales)
                    q.fScales.push_back(iInput.fScales[0] * scale);
                q.fZeroPoints.assign(q.fScales.size(), 0);
                std::vector<int32_t> stored(static_cast<size_t>(iCount));
                for (size_t i = 0; i < stored.size(); ++i)
                    stored[i] = int32_t(std::lround(values[i] / q.fScales[q.fScales.size() == 1 ? 0 : i]));
                return fWriter.addIntConstant(name(), {iCount}, stored, q);
            }

            std::vector<int32_t> quantise(const std::vector<float>& iValues, const cQuantization& iQ, int64_t iInner,
                                          int64_t iChannels)
            {
                const int32_t low = type() == eTensorType::Int8 ? -128 : 0, high = type() == eTensorType::Int8 ? 127 : 255;
                std::vector<int32_t> stored(iValues.size());
                for (size_t i = 0; i < iValues.size(); ++i)
                {
                    const size_t c = iChannels > 1 ? size_t((int64_t(i) / iInner) % iChannels) : 0;
                    const int32_t zero = iQ.fZeroPoints.size() > 1 ? iQ.fZeroPoints[c] : iQ.fZeroPoints[0];
                    stored[i] = std::clamp(int32_t(std::lround(iValues[i] / iQ.fScales[c])) + zero, low, high);
                }
                return stored;
            }

            int32_t ints(const std::vector<int32_t>& iDims, const std::vector<int32_t>& iValues)
            {
                return fWriter.addIntConstant(name(), iDims, iValues);
            }

            int32_t activation(bool iTanh = true)
            {
                // RELU_N1_TO_1 is left out: the second runtime's parser does not fuse it.
                std::vector<int32_t> choices = {eActivation_None, eActivation_Relu, eActivation_Relu6};
                if (iTanh && !quantised())
                    choices.push_back(eActivation_Tanh);
                const int32_t chosen = pick(choices);
                note("act", chosen);
                return chosen;
            }

            void note(const std::string& iKey, int64_t iValue) { fNotes += " " + iKey + "=" + std::to_string(iValue); }
            void note(const std::string& iKey, const std::vector<int32_t>& iValues)
            {
                std::string text;
                for (int32_t v : iValues)
                    text += (text.empty() ? "" : ",") + std::to_string(v);
                fNotes += " " + iKey + "=[" + text + "]";
            }

            void op(int32_t iCode, const std::vector<int32_t>& iInputs, const std::vector<int32_t>& iOutputs,
                    const cOperatorOptions& iOptions = cOperatorOptions())
            {
                fWriter.addOperator(iCode, iInputs, iOutputs, iOptions);
            }

            cRandomModel finish(const std::string& iName, uint32_t iSeed)
            {
                fWriter.setInputs(fInputs);
                fWriter.setOutputs(fOutputs);
                return {iName + " " + numbersName(fNumbers) + " seed " + std::to_string(iSeed) + ":" + fNotes,
                        std::move(fWriter), fInputRanges};
            }

            cModelWriter fWriter;

        private:
            std::string name() { return "t" + std::to_string(fCount++); }

            eNumbers fNumbers;
            std::mt19937 fRng;
            int fCount = 0;
            std::vector<int32_t> fInputs, fOutputs;
            std::vector<std::pair<float, float>> fInputRanges;
            std::string fNotes;
            std::map<int32_t, cQuantization> fQuantisations;
        };

        using tWrite = std::function<bool(cGenerator&)>;

        // Element-wise on two operands: the second of the same shape, broadcast, or a constant.
        tWrite binary(int32_t iCode, bool iFused, float iMinMagnitude = 0.0f)
        {
            return [=](cGenerator& g) {
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 5);
                // MAXIMUM and MINIMUM keep one quantisation for operands and result.
                const bool shared = iCode == eOp_Maximum || iCode == eOp_Minimum;
                const int32_t a = g.input(dims);
                std::vector<int32_t> other = dims;
                const int form = g.integer(0, 2);
                g.note("form", form);
                if (form == 1)
                    for (int32_t& d : other)
                        if (g.coin())
                            d = 1;
                int32_t b;
                if (shared)
                    b = g.inputQuantised(other, 2.0f, g.quantisationOf(a));
                else if (form == 2 || iMinMagnitude > 0.0f)
                    b = g.constant(other, 2.0f, iMinMagnitude);
                else
                    b = g.input(other);
                cOperatorOptions o;
                if (iFused)
                    o.fActivation = g.activation();
                g.op(iCode, {a, b}, {shared ? g.outputLike(a) : g.output(4.0f)}, o);
                return true;
            };
        }

        tWrite unary(int32_t iCode, float iInputRange, float iOutputRange, std::function<void(cGenerator&, cOperatorOptions&)> iOptions = {})
        {
            return [=](cGenerator& g) {
                const int32_t in = g.input(g.dims(size_t(g.integer(1, 4)), 1, 5), iInputRange);
                cOperatorOptions o;
                if (iOptions)
                    iOptions(g, o);
                g.op(iCode, {in}, {g.output(iOutputRange)}, o);
                return true;
            };
        }

        bool convolution(cGenerator& g, int32_t iCode)
        {
            const bool depthwise = iCode == eOp_DepthwiseConv2D;
            const int32_t batches = g.integer(1, 2), h = g.integer(3, 9), w = g.integer(3, 9), depth = g.integer(1, 4);
            const int32_t kH = g.integer(1, 3), kW = g.integer(1, 3);
            cOperatorOptions o;
            o.fStrideH = g.integer(1, 2);
            o.fStrideW = g.integer(1, 2);
            if (o.fStrideH == 1 && o.fStrideW == 1 && g.coin(0.3))
                o.fDilationH = o.fDilationW = 2;
            o.fPaddingValid = g.coin();
            o.fActivation = g.activation();
            g.note("k", {kH, kW});
            g.note("stride", {o.fStrideH, o.fStrideW});
            g.note("dilation", o.fDilationH);
            g.note("valid", o.fPaddingValid);
            const int32_t in = g.input({batches, h, w, depth});
            cQuantization wq;
            int32_t filter, outC;
            if (depthwise)
            {
                o.fDepthMultiplier = g.integer(1, 2);
                outC = depth * o.fDepthMultiplier;
                g.note("multiplier", o.fDepthMultiplier);
                filter = g.weights({1, kH, kW, outC}, 1.0f, 3, wq);
            }
            else
            {
                outC = g.integer(1, 5);
                filter = g.weights({outC, kH, kW, depth}, 1.0f, 0, wq);
            }
            const int32_t bias = g.bias(outC, g.quantisationOf(in), wq);
            const float terms = float(kH * kW * (depthwise ? 1 : depth));
            g.op(iCode, {in, filter, bias}, {g.output(2.0f * std::sqrt(terms) + 1.0f)}, o);
            return true;
        }

        bool fullyConnected(cGenerator& g)
        {
            const int32_t batches = g.integer(1, 3), depth = g.integer(1, 16), units = g.integer(1, 8);
            const int32_t in = g.input({batches, depth});
            cQuantization wq;
            const int32_t weights = g.weights({units, depth}, 1.0f, 0, wq);
            const int32_t bias = g.bias(units, g.quantisationOf(in), wq);
            cOperatorOptions o;
            o.fActivation = g.activation();
            g.op(eOp_FullyConnected, {in, weights, bias}, {g.output(2.0f * std::sqrt(float(depth)) + 1.0f)}, o);
            return true;
        }

        bool pool(cGenerator& g, int32_t iCode)
        {
            const int32_t h = g.integer(2, 8), w = g.integer(2, 8);
            const int32_t in = g.input({g.integer(1, 2), h, w, g.integer(1, 4)});
            cOperatorOptions o;
            o.fFilterH = g.integer(1, std::min(3, h));
            o.fFilterW = g.integer(1, std::min(3, w));
            o.fStrideH = g.integer(1, 2);
            o.fStrideW = g.integer(1, 2);
            o.fPaddingValid = g.coin();
            o.fActivation = g.activation(false);
            g.note("filter", {o.fFilterH, o.fFilterW});
            g.note("stride", {o.fStrideH, o.fStrideW});
            g.note("valid", o.fPaddingValid);
            g.op(iCode, {in}, {g.outputLike(in)}, o);
            return true;
        }

        bool transposeConv(cGenerator& g)
        {
            const int32_t batches = 1, h = g.integer(1, 5), w = g.integer(1, 5), depth = g.integer(1, 3);
            const int32_t k = g.integer(1, 3), outC = g.integer(1, 3);
            cOperatorOptions o;
            o.fStrideH = o.fStrideW = g.integer(1, 2);
            o.fPaddingValid = g.coin();
            const int32_t outH = o.fPaddingValid ? (h - 1) * o.fStrideH + k : h * o.fStrideH;
            const int32_t outW = o.fPaddingValid ? (w - 1) * o.fStrideW + k : w * o.fStrideW;
            g.note("k", k);
            g.note("stride", o.fStrideH);
            g.note("valid", o.fPaddingValid);
            const int32_t shape = g.ints({4}, {batches, outH, outW, outC});
            cQuantization wq;
            const int32_t filter = g.weights({outC, k, k, depth}, 1.0f, 0, wq);
            const int32_t in = g.input({batches, h, w, depth});
            g.op(eOp_TransposeConv, {shape, filter, in}, {g.output(2.0f * float(k * depth) + 1.0f)}, o);
            return true;
        }

        bool softmax(cGenerator& g)
        {
            const int32_t in = g.input({g.integer(1, 3), g.integer(1, 10)}, 3.0f);
            cOperatorOptions o;
            o.fBeta = g.pick(std::vector<float>{0.5f, 1.0f, 2.0f});
            // Probabilities in steps of 1/256 from the type's lowest value, as converters write them.
            cQuantization q;
            if (g.quantised())
                q = {{1.0f / 256.0f}, {g.type() == eTensorType::Int8 ? -128 : 0}, 0};
            g.op(eOp_Softmax, {in}, {g.quantised() ? g.outputQuantised(q) : g.output(1.0f)}, o);
            return true;
        }

        bool l2Normalization(cGenerator& g)
        {
            const int32_t in = g.input({1, g.integer(1, 3), g.integer(1, 3), g.integer(2, 8)});
            g.op(eOp_L2Normalization, {in}, {g.output(1.0f)});
            return true;
        }

        bool concatenation(cGenerator& g)
        {
            const size_t rank = size_t(g.integer(1, 4));
            const std::vector<int32_t> dims = g.dims(rank, 1, 4);
            cOperatorOptions o;
            o.fAxis = g.integer(0, int32_t(rank) - 1);
            o.fActivation = g.activation(false);
            std::vector<int32_t> inputs;
            for (int i = g.integer(2, 3); i > 0; --i)
            {
                std::vector<int32_t> piece = dims;
                piece[size_t(o.fAxis)] = g.integer(1, 4);
                inputs.push_back(g.input(piece));
            }
            if (g.coin())
                o.fAxis -= int32_t(rank);  // the same axis counted from the end
            g.note("axis", o.fAxis);
            g.op(eOp_Concatenation, inputs, {g.output(2.0f)}, o);
            return true;
        }

        // A shape of the same count: the dimensions merged or split at random.
        bool reshape(cGenerator& g)
        {
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 4);
            const int32_t in = g.input(dims);
            int64_t count = 1;
            for (int32_t d : dims)
                count *= d;
            std::vector<int32_t> shape;
            int64_t rest = count;
            while (rest > 1 && shape.size() < 3)
            {
                std::vector<int32_t> divisors;
                for (int32_t d = 1; d <= rest; ++d)
                    if (rest % d == 0)
                        divisors.push_back(d);
                const int32_t d = g.pick(divisors);
                shape.push_back(d);
                rest /= d;
            }
            shape.push_back(int32_t(rest));
            if (g.coin())
                shape[size_t(g.integer(0, int32_t(shape.size()) - 1))] = -1;
            g.note("shape", shape);
            cOperatorOptions o;
            o.fHasNewShape = true;
            o.fNewShape = shape;
            g.op(eOp_Reshape, {in, g.ints({int32_t(shape.size())}, shape)}, {g.outputLike(in)}, o);
            return true;
        }

        bool squeeze(cGenerator& g)
        {
            std::vector<int32_t> dims = g.dims(size_t(g.integer(2, 4)), 1, 4);
            const size_t one = size_t(g.integer(0, int32_t(dims.size()) - 1));
            dims[one] = 1;
            dims[(one + 1) % dims.size()] = g.integer(2, 4);  // something stays
            const int32_t in = g.input(dims);
            cOperatorOptions o;
            if (g.coin())
                for (size_t d = 0; d < dims.size(); ++d)
                    if (dims[d] == 1 && g.coin(0.7))
                        o.fSqueezeDims.push_back(int32_t(d));
            g.note("dims", o.fSqueezeDims);
            g.op(eOp_Squeeze, {in}, {g.outputLike(in)}, o);
            return true;
        }

        bool reduction(cGenerator& g, int32_t iCode)
        {
            const size_t rank = size_t(g.integer(1, 4));
            const int32_t in = g.input(g.dims(rank, 1, 5));
            std::vector<int32_t> axes;
            for (size_t d = 0; d < rank; ++d)
                if (g.coin())
                    axes.push_back(int32_t(d));
            if (axes.empty())
                axes.push_back(g.integer(0, int32_t(rank) - 1));
            cOperatorOptions o;
            o.fKeepDims = g.coin();
            if (!o.fKeepDims && axes.size() == rank)
                o.fKeepDims = true;  // a result of rank 0 is not run by the second runtime
            g.note("axes", axes);
            g.note("keep", o.fKeepDims);
            g.op(iCode, {in, g.ints({int32_t(axes.size())}, axes)}, {g.output(iCode == eOp_Sum ? 20.0f : 2.0f)}, o);
            return true;
        }

        bool pad(cGenerator& g)
        {
            const size_t rank = size_t(g.integer(1, 4));
            // Stored zeros are real zeros here: the second runtime pads with stored zeros, where
            // the format means the zero point.
            cQuantization q = g.activationQuantisation(2.0f);
            if (g.quantised())
                q.fZeroPoints = {0};
            const int32_t in = g.inputQuantised(g.dims(rank, 1, 4), 2.0f, q);
            std::vector<int32_t> pads;
            for (size_t i = 0; i < rank * 2; ++i)
                pads.push_back(g.integer(0, 2));
            g.note("pads", pads);
            g.op(eOp_Pad, {in, g.ints({int32_t(rank), 2}, pads)}, {g.outputLike(in)});
            return true;
        }

        bool slice(cGenerator& g)
        {
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 5);
            const int32_t in = g.input(dims);
            std::vector<int32_t> begin, size;
            for (int32_t d : dims)
            {
                begin.push_back(g.integer(0, d - 1));
                // -1 (to the end) is rare: the second runtime refuses it.
                size.push_back(g.coin(0.05) ? -1 : g.integer(1, d - begin.back()));
            }
            g.note("begin", begin);
            g.note("size", size);
            const int32_t rank = int32_t(dims.size());
            g.op(eOp_Slice, {in, g.ints({rank}, begin), g.ints({rank}, size)}, {g.outputLike(in)});
            return true;
        }

        bool stridedSlice(cGenerator& g)
        {
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 6);
            const int32_t in = g.input(dims);
            const int32_t rank = int32_t(dims.size());
            std::vector<int32_t> begin, end, strides;
            cOperatorOptions o;
            for (int32_t d = 0; d < rank; ++d)
            {
                const int32_t size = dims[size_t(d)];
                int32_t first = g.integer(0, size - 1), last = g.integer(first + 1, size);
                if (g.coin(0.2))
                    first -= size;  // counted from the end
                begin.push_back(first);
                end.push_back(last);
                strides.push_back(g.integer(1, 2));
                if (g.coin(0.2))
                    o.fBeginMask |= 1 << d;
                if (g.coin(0.2))
                    o.fEndMask |= 1 << d;
            }
            if (g.coin(0.3) && rank > 1)
            {
                const int32_t d = g.integer(0, rank - 1);
                o.fShrinkAxisMask = 1 << d;
                o.fBeginMask &= ~(1 << d);
                o.fEndMask &= ~(1 << d);
                end[size_t(d)] = (begin[size_t(d)] < 0 ? begin[size_t(d)] + dims[size_t(d)] : begin[size_t(d)]) + 1;
                strides[size_t(d)] = 1;
            }
            g.note("begin", begin);
            g.note("end", end);
            g.note("strides", strides);
            g.note("masks", {o.fBeginMask, o.fEndMask, o.fShrinkAxisMask});
            g.op(eOp_StridedSlice, {in, g.ints({rank}, begin), g.ints({rank}, end), g.ints({rank}, strides)},
                 {g.outputLike(in)}, o);
            return true;
        }

        bool transpose(cGenerator& g)
        {
            const size_t rank = size_t(g.integer(2, 4));
            const int32_t in = g.input(g.dims(rank, 1, 4));
            std::vector<int32_t> perm(rank);
            std::iota(perm.begin(), perm.end(), 0);
            for (size_t i = rank; i-- > 1;)
                std::swap(perm[i], perm[size_t(g.integer(0, int32_t(i)))]);
            g.note("perm", perm);
            g.op(eOp_Transpose, {in, g.ints({int32_t(rank)}, perm)}, {g.outputLike(in)});
            return true;
        }

        bool split(cGenerator& g, bool iVariable)
        {
            const size_t rank = size_t(g.integer(1, 4));
            std::vector<int32_t> dims = g.dims(rank, 1, 4);
            const int32_t axis = g.integer(0, int32_t(rank) - 1);
            const int32_t pieces = g.integer(1, 3);
            std::vector<int32_t> sizes;
            if (iVariable)
            {
                dims[size_t(axis)] = 0;
                for (int32_t i = 0; i < pieces; ++i)
                {
                    sizes.push_back(g.integer(1, 3));
                    dims[size_t(axis)] += sizes.back();
                }
                if (g.coin(0.3))
                    sizes[size_t(g.integer(0, pieces - 1))] = -1;
            }
            else
                dims[size_t(axis)] = pieces * g.integer(1, 2);
            const int32_t in = g.input(dims);
            cOperatorOptions o;
            o.fNumSplits = pieces;
            std::vector<int32_t> outputs;
            for (int32_t i = 0; i < pieces; ++i)
                outputs.push_back(g.outputLike(in));
            g.note("axis", axis);
            g.note("sizes", sizes);
            const int32_t axisTensor = g.ints({}, {g.coin() ? axis : axis - int32_t(rank)});
            if (iVariable)
                g.op(eOp_SplitV, {in, g.ints({pieces}, sizes), axisTensor}, outputs, o);
            else
                g.op(eOp_Split, {axisTensor, in}, outputs, o);
            return true;
        }

        bool pack(cGenerator& g)
        {
            const size_t rank = size_t(g.integer(1, 3));
            const std::vector<int32_t> dims = g.dims(rank, 1, 4);
            cOperatorOptions o;
            o.fCount = g.integer(1, 3);
            // Quantised packs along axis 0 come back from the second runtime with all but the first
            // input unset, so those stack along a later axis.
            o.fAxis = g.integer(g.quantised() ? 1 : 0, int32_t(rank));
            std::vector<int32_t> inputs = {g.input(dims)};
            for (int32_t i = 1; i < o.fCount; ++i)
                inputs.push_back(g.inputQuantised(dims, 2.0f, g.quantisationOf(inputs[0])));
            g.note("axis", o.fAxis);
            g.note("count", o.fCount);
            g.note("dims", dims);
            g.op(eOp_Pack, inputs, {g.outputLike(inputs[0])}, o);
            return true;
        }

        bool unpack(cGenerator& g)
        {
            const size_t rank = size_t(g.integer(2, 4));
            const std::vector<int32_t> dims = g.dims(rank, 1, 4);
            cOperatorOptions o;
            o.fAxis = g.integer(0, int32_t(rank) - 1);
            o.fCount = dims[size_t(o.fAxis)];
            const int32_t in = g.input(dims);
            std::vector<int32_t> outputs;
            for (int32_t i = 0; i < o.fCount; ++i)
                outputs.push_back(g.outputLike(in));
            g.note("axis", o.fAxis);
            g.op(eOp_Unpack, {in}, outputs, o);
            return true;
        }

        bool spaceBatch(cGenerator& g, bool iToBatch)
        {
            const std::vector<int32_t> block = {g.integer(1, 2), g.integer(1, 3)};
            std::vector<int32_t> edges, dims;
            const int32_t depth = g.integer(1, 3);
            if (iToBatch)
            {
                dims = {g.integer(1, 2), 0, 0, depth};
                for (size_t i = 0; i < 2; ++i)
                {
                    const int32_t before = g.integer(0, 1), size = g.integer(1, 4);
                    const int32_t total = ((size + before + block[i] - 1) / block[i]) * block[i];
                    edges.push_back(before);
                    edges.push_back(total - size - before);
                    dims[i + 1] = size;
                }
            }
            else
            {
                dims = {g.integer(1, 2) * block[0] * block[1], g.integer(1, 3), g.integer(1, 3), depth};
                for (size_t i = 0; i < 2; ++i)
                {
                    const int32_t full = dims[i + 1] * block[i];
                    const int32_t before = g.integer(0, std::min(1, full - 1));
                    edges.push_back(before);
                    edges.push_back(g.integer(0, std::min(1, full - before - 1)));
                }
            }
            g.note("block", block);
            g.note("edges", edges);
            const int32_t in = g.input(dims);
            g.op(iToBatch ? eOp_SpaceToBatchND : eOp_BatchToSpaceND, {in, g.ints({2}, block), g.ints({2, 2}, edges)},
                 {g.outputLike(in)});
            return true;
        }

        bool resize(cGenerator& g, int32_t iCode)
        {
            const int32_t in = g.input({g.integer(1, 2), g.integer(1, 5), g.integer(1, 5), g.integer(1, 3)});
            const std::vector<int32_t> size = {g.integer(1, 8), g.integer(1, 8)};
            cOperatorOptions o;
            // Half-pixel centres (and corner alignment of the nearest neighbour) are left out: the
            // second runtime computes them otherwise than the format's reference does.
            o.fAlignCorners = iCode == eOp_ResizeBilinear && g.coin();
            g.note("size", size);
            g.note("corners", o.fAlignCorners);
            g.op(iCode, {in, g.ints({2}, size)}, {g.outputLike(in)}, o);
            return true;
        }

        bool quantize(cGenerator& g)
        {
            if (!g.quantised())
                return false;
            const int32_t in = g.floatInput(g.dims(size_t(g.integer(1, 4)), 1, 5));
            g.op(eOp_Quantize, {in}, {g.output(2.0f)});
            return true;
        }

        bool dequantize(cGenerator& g)
        {
            if (!g.quantised())
                return false;
            const int32_t in = g.input(g.dims(size_t(g.integer(1, 4)), 1, 5));
            const int32_t out = g.result(2.0f, eTensorType::Float32);
            g.op(eOp_Dequantize, {in}, {out});
            return g.addOutput(out);
        }

        bool argMax(cGenerator& g)
        {
            const size_t rank = size_t(g.integer(1, 4));
            const int32_t in = g.input(g.dims(rank, 1, 5));
            const int32_t out = g.result(0.0f, eTensorType::Int32);
            g.op(eOp_ArgMax, {in, g.ints({1}, {g.integer(0, int32_t(rank) - 1)})}, {out});
            return g.addOutput(out);
        }

        bool batchMatMul(cGenerator& g)
        {
            if (g.quantised())
                return false;
            const int32_t m = g.integer(1, 4), k = g.integer(1, 5), n = g.integer(1, 4);
            cOperatorOptions o;
            o.fAdjX = g.coin();
            o.fAdjY = g.coin();
            std::vector<int32_t> batch = g.dims(size_t(g.integer(0, 2)), 1, 3);
            std::vector<int32_t> a = batch, b = batch;
            if (!b.empty() && g.coin())
                b[0] = 1;  // broadcast
            a.push_back(o.fAdjX ? k : m);
            a.push_back(o.fAdjX ? m : k);
            b.push_back(o.fAdjY ? n : k);
            b.push_back(o.fAdjY ? k : n);
            g.note("adj", {o.fAdjX, o.fAdjY});
            g.op(eOp_BatchMatMul, {g.input(a), g.input(b)}, {g.output(10.0f)}, o);
            return true;
        }

        const std::map<int32_t, tWrite>& writers()
        {
            auto options = [](auto iSet) { return std::function<void(cGenerator&, cOperatorOptions&)>(iSet); };
            static const std::map<int32_t, tWrite> sWriters = {
                {eOp_Add, binary(eOp_Add, true)},
                {eOp_Sub, binary(eOp_Sub, true)},
                {eOp_Mul, binary(eOp_Mul, true)},
                {eOp_Div, binary(eOp_Div, true, 0.5f)},
                {eOp_Maximum, binary(eOp_Maximum, false)},
                {eOp_Minimum, binary(eOp_Minimum, false)},
                {eOp_Relu, unary(eOp_Relu, 2.0f, 2.0f)},
                {eOp_Relu6, unary(eOp_Relu6, 8.0f, 8.0f)},
                {eOp_Logistic, unary(eOp_Logistic, 4.0f, 1.0f)},
                {eOp_Tanh, unary(eOp_Tanh, 3.0f, 1.0f)},
                {eOp_Exp, unary(eOp_Exp, 2.0f, 8.0f)},
                {eOp_Neg, unary(eOp_Neg, 2.0f, 2.0f)},
                {eOp_HardSwish, unary(eOp_HardSwish, 4.0f, 4.0f)},
                {eOp_LeakyRelu, unary(eOp_LeakyRelu, 2.0f, 2.0f, options([](cGenerator& g, cOperatorOptions& o) {
                                          o.fAlpha = g.pick(std::vector<float>{0.01f, 0.1f, 0.3f});
                                      }))},
                {eOp_Softmax, softmax},
                {eOp_L2Normalization, l2Normalization},
                {eOp_FullyConnected, fullyConnected},
                {eOp_Conv2D, [](cGenerator& g) { return convolution(g, eOp_Conv2D); }},
                {eOp_DepthwiseConv2D, [](cGenerator& g) { return convolution(g, eOp_DepthwiseConv2D); }},
                {eOp_TransposeConv, transposeConv},
                {eOp_AveragePool2D, [](cGenerator& g) { return pool(g, eOp_AveragePool2D); }},
                {eOp_MaxPool2D, [](cGenerator& g) { return pool(g, eOp_MaxPool2D); }},
                {eOp_Concatenation, concatenation},
                {eOp_Reshape, reshape},
                {eOp_Squeeze, squeeze},
                {eOp_Mean, [](cGenerator& g) { return reduction(g, eOp_Mean); }},
                {eOp_Sum, [](cGenerator& g) { return reduction(g, eOp_Sum); }},
                {eOp_Pad, pad},
                {eOp_Slice, slice},
                {eOp_StridedSlice, stridedSlice},
                {eOp_Transpose, transpose},
                {eOp_Split, [](cGenerator& g) { return split(g, false); }},
                {eOp_SplitV, [](cGenerator& g) { return split(g, true); }},
                {eOp_Pack, pack},
                {eOp_Unpack, unpack},
                {eOp_SpaceToBatchND, [](cGenerator& g) { return spaceBatch(g, true); }},
                {eOp_BatchToSpaceND, [](cGenerator& g) { return spaceBatch(g, false); }},
                {eOp_ResizeBilinear, [](cGenerator& g) { return resize(g, eOp_ResizeBilinear); }},
                {eOp_ResizeNearestNeighbor, [](cGenerator& g) { return resize(g, eOp_ResizeNearestNeighbor); }},
                {eOp_Quantize, quantize},
                {eOp_Dequantize, dequantize},
                {eOp_ArgMax, argMax},
                {eOp_BatchMatMul, batchMatMul},
            };
            return sWriters;
        }
    }

    bool loadModel(const std::vector<uint8_t>& iBytes, cLoadedModel& oModel, std::string& oError)
    {
        class cCollecting : public iErrorReporter
        {
        public:
            void report(const std::string& iMessage) override { fText += (fText.empty() ? "" : "; ") + iMessage; }
            std::string fText;
        } reporter;
        oModel.fGraph = cModelGraph::buildFromBuffer(iBytes.data(), iBytes.size(), reporter);
        static const cBuiltinOpResolver sResolver;
        const bool ok = oModel.fGraph &&
                        cInterpreterBuilder(*oModel.fGraph, sResolver, reporter).build(oModel.fInterpreter) == eStatus::Ok &&
                        oModel.fInterpreter->allocateTensors() == eStatus::Ok;
        oError = reporter.fText;
        return ok;
    }

    std::vector<uint8_t> finishWithShapes(cModelWriter& ioWriter, std::string& oError)
    {
        cLoadedModel model;
        if (!loadModel(ioWriter.finish(), model, oError))
            return {};
        for (size_t i = 0; i < ioWriter.tensorCount(); ++i)
            ioWriter.setDims(int32_t(i), model.fInterpreter->tensor(int32_t(i))->fDims);
        return ioWriter.finish();
    }

    const char* numbersName(eNumbers iNumbers)
    {
        switch (iNumbers)
        {
        case eNumbers::Float: return "float32";
        case eNumbers::Int8: return "int8";
        case eNumbers::UInt8: return "uint8";
        case eNumbers::Int8PerChannel: return "int8 per-channel";
        }
        return "";
    }

    const std::vector<int32_t>& randomModelOperators()
    {
        static const std::vector<int32_t> sCodes = [] {
            std::vector<int32_t> codes;
            for (const auto& entry : writers())
                codes.push_back(entry.first);
            return codes;
        }();
        return sCodes;
    }

    bool hasPerChannelForm(int32_t iCode)
    {
        return iCode == eOp_Conv2D || iCode == eOp_DepthwiseConv2D || iCode == eOp_FullyConnected ||
               iCode == eOp_TransposeConv;
    }

    std::optional<cRandomModel> writeRandomModel(int32_t iCode, eNumbers iNumbers, uint32_t iSeed)
    {
        const auto found = writers().find(iCode);
        if (found == writers().end())
            return std::nullopt;
        cGenerator g(iNumbers, iSeed * 2654435761u + uint32_t(iCode));
        if (!found->second(g))
            return std::nullopt;
        const cBuiltinOpResolver resolver;
        return g.finish(resolver.findOp(iCode)->fName, iSeed);
    }
}
