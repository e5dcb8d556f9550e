/*
 * Writes small random models around one operator, from an operator code, a number kind and a seed,
 * for running the same model in two runtimes. writeRandomModel finds a writer, in typedWriters
 * first and then in writers, and runs it on a fresh cGenerator. The generator draws shapes,
 * options and constants, adds tensors and operators to a cModelWriter, and collects the graph's
 * inputs, outputs, value ranges and notes until finish hands them over. A writer that returns
 * false yields no model. The draws follow one engine, so an added or moved draw changes the models
 * of existing seeds. sparseLayout, loadModel and finishWithShapes encode sparse constants, load
 * models and fill in inferred shapes.
 */
#include "RandomOperatorModels.h"

#include "CollectingReporter.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/OperatorNames.h"
#include "tavrin/inference/model/TensorTypeCodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>

using namespace Inference;

namespace QVR::Test
{
    namespace
    {
        // Holds the state of one random model while a writer builds it. Tensors are known by the
        // index fWriter gives them, and the helpers that make graph inputs or outputs also
        // register those indices in call order. finish moves the writer out, so a generator serves
        // one model.
        class cGenerator
        {
        public:
            cGenerator(eNumbers iNumbers, uint32_t iSeed) : fNumbers(iNumbers), fRng(iSeed) {}

            // Both ends are included, and iLow must not exceed iHigh. The distribution is made
            // anew for a draw, so nothing but the engine carries state on. The standard leaves a
            // distribution's algorithm to the library, so another standard library can give other
            // models for the same seed.
            int32_t integer(int32_t iLow, int32_t iHigh) { return std::uniform_int_distribution<int32_t>(iLow, iHigh)(fRng); }
            float real(float iLow, float iHigh) { return std::uniform_real_distribution<float>(iLow, iHigh)(fRng); }
            bool coin(double iChance = 0.5) { return std::bernoulli_distribution(iChance)(fRng); }
            // A value listed twice is twice as likely: {0, 0, 1, 2} gives 0 half the time. The
            // list must hold something, as an empty one would ask integer for the range 0 to -1.
            template <typename T>
            T pick(const std::vector<T>& iChoices) { return iChoices[size_t(integer(0, int32_t(iChoices.size()) - 1))]; }

            // Per-channel int8 and int16 count as quantised too, so a writer whose form is for
            // 8-bit values has to turn int16 away itself.
            bool quantised() const
            {
                return fNumbers == eNumbers::Int8 || fNumbers == eNumbers::UInt8 || fNumbers == eNumbers::Int8PerChannel ||
                       fNumbers == eNumbers::Int16;
            }
            eNumbers numbers() const { return fNumbers; }
            // Int8 and Int8PerChannel both fall to the default, so type() == Int8 does not tell
            // them apart; code that needs the difference, such as weights, asks fNumbers.
            eTensorType type() const
            {
                switch (fNumbers)
                {
                case eNumbers::Float: return eTensorType::Float32;
                case eNumbers::UInt8: return eTensorType::UInt8;
                case eNumbers::Int32: return eTensorType::Int32;
                case eNumbers::Int64: return eTensorType::Int64;
                case eNumbers::Bool: return eTensorType::Bool;
                case eNumbers::Int16: return eTensorType::Int16;
                default: return eTensorType::Int8;
                }
            }

            // A graph input of a plain type (no quantisation); integers drawn within the range.
            int32_t plainInput(eTensorType iType, const std::vector<int32_t>& iDims, float iLow, float iHigh)
            {
                const int32_t index = fWriter.addTensor(name(), iType, iDims);
                // fInputs and fInputRanges grow together, as finish passes the ranges on without
                // tensor indices: range i belongs to graph input i. No quantisation is recorded,
                // so quantisationOf this tensor gives an empty one.
                fInputs.push_back(index);
                fInputRanges.push_back({iLow, iHigh});
                return index;
            }
            // The shape is left empty for the interpreter to work out; finishWithShapes can write
            // it back later. Pass false for a tensor that another operator reads, so that it does
            // not become a graph output.
            int32_t plainResult(eTensorType iType, bool iOutput)
            {
                const int32_t index = fWriter.addTensor(name(), iType, {});
                if (iOutput)
                    fOutputs.push_back(index);
                return index;
            }
            // A constant of any integer or bool type.
            int32_t typedConstant(eTensorType iType, const std::vector<int32_t>& iDims, const std::vector<int64_t>& iValues,
                                  const cQuantization& iQ = cQuantization())
            {
                return fWriter.addTypedConstant(name(), iType, iDims, iValues, iQ);
            }

            // Rank 0 gives an empty list, the shape of a scalar. Writers pass a low end of 1 so
            // that no dimension is empty.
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
                // Plain numbers return before a scale is drawn, so the float and the quantised
                // model of one seed part ways in their later draws.
                if (!quantised())
                    return q;
                if (fNumbers == eNumbers::Int16)
                    return {{iRange / 32767.0f * real(0.9f, 1.1f)}, {0}, 0};
                // A range of 2 gives steps near 4 / 255 = 0.0157, times 0.9 to 1.1. At 0.9 the 256
                // steps span 3.6 instead of 4, and the zero point shifts them further, so values
                // near the ends of the range can saturate.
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

            // The place where a tensor's quantisation is recorded: quantisationOf and outputLike
            // read it from there. A writer that needs two operands stored alike passes
            // quantisationOf the first as q. iRange is the range reported for the input's values
            // and need not match what q can hold.
            int32_t inputQuantised(const std::vector<int32_t>& iDims, float iRange, const cQuantization& q)
            {
                const int32_t index = fWriter.addTensor(name(), type(), iDims, q);
                fQuantisations[index] = q;
                fInputs.push_back(index);
                fInputRanges.push_back({-iRange, iRange});
                return index;
            }

            // Float32 whatever the generator's numbers are, as QUANTIZE and the hybrid LSTM need:
            // there quantised numbers describe the result or the weights, while the input stays
            // float.
            int32_t floatInput(const std::vector<int32_t>& iDims, float iRange = 2.0f)
            {
                const int32_t index = fWriter.addTensor(name(), eTensorType::Float32, iDims);
                fInputs.push_back(index);
                fInputRanges.push_back({-iRange, iRange});
                return index;
            }

            // The tensor is not registered as a graph output; output or addOutput does that. A
            // type other than the generator's own, such as the float32 result of DEQUANTIZE, gets
            // no quantisation even when the numbers are quantised.
            int32_t result(float iRange, eTensorType iType)
            {
                const bool quantisedType = iType == eTensorType::Int8 || iType == eTensorType::UInt8 ||
                                           (iType == eTensorType::Int16 && fNumbers == eNumbers::Int16);
                return fWriter.addTensor(name(), iType, {}, quantisedType ? activationQuantisation(iRange) : cQuantization());
            }
            int32_t result(float iRange) { return result(iRange, type()); }
            // An output stored like the given tensor (the operators that only move values keep the
            // quantisation of their input).
            int32_t outputLike(int32_t iTensor)
            {
                // A tensor made by input has an entry for float numbers as well, an empty one, so
                // this serves both kinds. For a tensor that was never recorded, the map lookup
                // adds an empty quantisation.
                const int32_t index = fWriter.addTensor(name(), type(), {}, fQuantisations[iTensor]);
                fOutputs.push_back(index);
                return index;
            }

            // For results whose scale is settled by the operator or by the writer, for example
            // SOFTMAX at 1/256, where output would draw a random one.
            int32_t outputQuantised(const cQuantization& iQ)
            {
                const int32_t index = fWriter.addTensor(name(), type(), {}, iQ);
                fOutputs.push_back(index);
                return index;
            }

            // Draws a scale and zero point of its own, unrelated to those of the operands, so a
            // quantised kernel has to rescale its result. iRange matters for quantised numbers; a
            // float result ignores it.
            int32_t output(float iRange)
            {
                const int32_t index = result(iRange);
                fOutputs.push_back(index);
                return index;
            }
            // Returns true so that a writer can end with it: return g.addOutput(out).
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
                // Moves values close to zero out to the least magnitude and keeps their sign: with
                // 0.5, 0.2 becomes 0.5 and -0.1 becomes -0.5. DIV needs this. At the coarsest step
                // for a range of 2, about 0.0173, a divisor of 0.5 is stored 29 steps from the
                // zero point, so it cannot round to zero.
                for (float& v : values)
                    if (std::fabs(v) < iMinMagnitude)
                        v = v < 0 ? -iMinMagnitude : iMinMagnitude;
                if (!quantised())
                    return fWriter.addConstant(name(), iDims, values);
                const cQuantization q = activationQuantisation(iRange);
                if (fNumbers == eNumbers::Int16)
                {
                    // int16 has its own path because quantise clamps to the 8-bit ranges. The zero
                    // point is 0, so none is added. The clamp matters: with a range of 2 and a
                    // scale factor of 0.9, the value 2 would be step 36408.
                    std::vector<int64_t> stored(values.size());
                    for (size_t i = 0; i < values.size(); ++i)
                        stored[i] = std::clamp<int64_t>(std::lround(values[i] / q.fScales[0]), -32768, 32767);
                    return fWriter.addTypedConstant(name(), eTensorType::Int16, iDims, stored, q);
                }
                // With one channel quantise does not divide by its inner size, which is why 0 can
                // be passed for it.
                return fWriter.addQuantisedConstant(name(), type(), iDims, quantise(values, q, 0, 1), q);
            }

            // Weights; int8 ones are symmetric, per channel along iChannelDim when the numbers say so.
            int32_t weights(const std::vector<int32_t>& iDims, float iRange, int32_t iChannelDim, cQuantization& oQ)
            {
                std::vector<float> values = reals(size_t(elementCount(iDims)), iRange);
                // The caller gets the weights' quantisation back because bias derives its scales
                // from it. For plain numbers it stays empty, and bias does not read it then.
                oQ = cQuantization();
                if (!quantised())
                    return fWriter.addConstant(name(), iDims, values);
                // inner is the number of consecutive elements that share a channel, the product of
                // the dimensions after iChannelDim. For a filter {2, 3, 3, 4} along dimension 0 it
                // is 36, so element 40 is in channel 1. For a depthwise {1, 3, 3, 4} along
                // dimension 3 it is 1, so element 5 is in channel 1.
                int64_t inner = 1;
                if (fNumbers == eNumbers::Int16)
                {
                    // 16x8: int8 weights, symmetric per channel, as converters write them.
                    for (size_t d = size_t(iChannelDim) + 1; d < iDims.size(); ++d)
                        inner *= iDims[d];
                    const int32_t channels = iDims[size_t(iChannelDim)];
                    for (int32_t c = 0; c < channels; ++c)
                        oQ.fScales.push_back(iRange * real(0.5f, 1.5f) / 127.0f);
                    oQ.fZeroPoints.assign(oQ.fScales.size(), 0);
                    oQ.fDimension = iChannelDim;
                    std::vector<int32_t> stored(values.size());
                    // Scales are drawn at 0.5 to 1.5 times the one that just fits iRange. At 0.5,
                    // a weight equal to iRange would be step 254 and is cut to 127; at 1.5 it is
                    // step 85. The lower limit of -127 keeps the stored range symmetric about
                    // zero.
                    for (size_t i = 0; i < values.size(); ++i)
                        stored[i] = std::clamp(int32_t(std::lround(values[i] / oQ.fScales[size_t((int64_t(i) / inner) % channels)])),
                                               -127, 127);
                    return fWriter.addQuantisedConstant(name(), eTensorType::Int8, iDims, stored, oQ);
                }
                // The same scale draw as for 16x8, one for each index along iChannelDim. The other
                // int8 form has a single scale of iRange / 127, and uint8 a single scale of iRange
                // / 127.5 with a zero point near the middle.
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
                // The number of scales serves as the number of channels: a single scale makes
                // quantise use channel 0 throughout and ignore inner.
                return fWriter.addQuantisedConstant(name(), type(), iDims, quantise(values, oQ, inner, int64_t(oQ.fScales.size())), oQ);
            }

            // A bias of n values; quantised ones are int32 at input scale x weight scale.
            int32_t bias(int32_t iCount, const cQuantization& iInput, const cQuantization& iWeights)
            {
                std::vector<float> values = reals(size_t(iCount), 1.0f);
                if (!quantised())
                    return fWriter.addConstant(name(), {iCount}, values);
                cQuantization q;
                // A product of a stored input and a stored weight is in steps of input scale times
                // weight scale, so a bias in the same steps adds straight into the kernel's sum.
                // With 0.016 and 1/127 the step is 0.000126, and a bias of 0.5 is stored as 3969.
                for (float scale : iWeights.fScales)
                    q.fScales.push_back(iInput.fScales[0] * scale);
                q.fZeroPoints.assign(q.fScales.size(), 0);
                std::vector<int32_t> stored(static_cast<size_t>(iCount));
                // With per-channel weights value i takes scale i, so the weights must have as many
                // channels as the bias has values. The writers keep to this by splitting along the
                // output channels. The largest values, near 1 / (0.000055 x 0.0039) for 16x8, are
                // about 4.6 million and fit int32 before they are widened.
                for (size_t i = 0; i < stored.size(); ++i)
                    stored[i] = int32_t(std::lround(values[i] / q.fScales[q.fScales.size() == 1 ? 0 : i]));
                if (fNumbers == eNumbers::Int16)  // 16x8 biases are int64
                    return fWriter.addTypedConstant(name(), eTensorType::Int64, {iCount},
                                                    std::vector<int64_t>(stored.begin(), stored.end()), q);
                return fWriter.addIntConstant(name(), {iCount}, stored, q);
            }

            std::vector<int32_t> quantise(const std::vector<float>& iValues, const cQuantization& iQ, int64_t iInner,
                                          int64_t iChannels)
            {
                // Knows int8 and otherwise takes 0 to 255, so int16 values must not come here;
                // constant and weights branch off before the call.
                const int32_t low = type() == eTensorType::Int8 ? -128 : 0, high = type() == eTensorType::Int8 ? 127 : 255;
                std::vector<int32_t> stored(iValues.size());
                for (size_t i = 0; i < iValues.size(); ++i)
                {
                    // Counts channels round and round: element i lies in block i / iInner, and the
                    // block number modulo the channel count is the channel, which also works when
                    // dimensions come before the channel's.
                    const size_t c = iChannels > 1 ? size_t((int64_t(i) / iInner) % iChannels) : 0;
                    const int32_t zero = iQ.fZeroPoints.size() > 1 ? iQ.fZeroPoints[c] : iQ.fZeroPoints[0];
                    // Rounds first, then adds the zero point, then clamps. At scale 0.0157 and
                    // zero point 5, 1.0 gives 64 + 5 = 69. At scale 0.0141 and zero point 10, 2.0
                    // gives 142 + 10, which is cut to 127.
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
                // A fused TANH, which TensorFlow Lite leaves out (FULLY_CONNECTED refuses it).
                if (iTanh)
                    choices.push_back(eActivation_Tanh);
                const int32_t chosen = pick(choices);
                note("act", chosen);
                return chosen;
            }

            // Both forms append a key and value to the text that finish puts behind the model's
            // name, so a model can be described without opening it. A note draws nothing, so
            // adding one leaves the models of existing seeds as they are.
            void note(const std::string& iKey, int64_t iValue) { fNotes += " " + iKey + "=" + std::to_string(iValue); }
            void note(const std::string& iKey, const std::vector<int32_t>& iValues)
            {
                std::string text;
                for (int32_t v : iValues)
                    text += (text.empty() ? "" : ",") + std::to_string(v);
                fNotes += " " + iKey + "=[" + text + "]";
            }

            // Operators are appended in call order, which is also the order they run in, so a
            // writer with several must add the one that makes a tensor before the one that reads
            // it.
            void op(int32_t iCode, const std::vector<int32_t>& iInputs, const std::vector<int32_t>& iOutputs,
                    const cOperatorOptions& iOptions = cOperatorOptions())
            {
                fWriter.addOperator(iCode, iInputs, iOutputs, iOptions);
            }

            // The last call on a generator: the inputs and outputs are handed to the writer here,
            // and the writer is then moved into the result. The notes end up behind the colon of
            // the description.
            cRandomModel finish(const std::string& iName, uint32_t iSeed)
            {
                fWriter.setInputs(fInputs);
                fWriter.setOutputs(fOutputs);
                return {iName + " " + numbersName(fNumbers) + " seed " + std::to_string(iSeed) + ":" + fNotes,
                        std::move(fWriter), fInputRanges};
            }

            // Public because some writers add tensors the helpers do not cover, such as a type
            // other than type(), a string or a variable state. A tensor added this way is not a
            // graph input or output until it is registered.
            cModelWriter fWriter;

        private:
            // Gives t0, t1 and so on, so tensors made through the helpers have distinct names
            // within one model.
            std::string name() { return "t" + std::to_string(fCount++); }

            eNumbers fNumbers;
            std::mt19937 fRng;
            int fCount = 0;
            std::vector<int32_t> fInputs, fOutputs;
            std::vector<std::pair<float, float>> fInputRanges;
            std::string fNotes;
            // By tensor index. inputQuantised may be handed a reference to an entry of this map
            // and then adds another entry; a std::map leaves existing elements where they are, so
            // the reference holds. A container that moves its elements would break that.
            std::map<int32_t, cQuantization> fQuantisations;
        };

        using tWrite = std::function<bool(cGenerator&)>;

        // Element-wise on two operands: the second of the same shape, broadcast, or a constant.
        tWrite binary(int32_t iCode, bool iFused, float iMinMagnitude = 0.0f)
        {
            // Captures by value: the returned writer is kept in a static map and outlives this
            // call and its parameters.
            return [=](cGenerator& g) {
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 5);
                // MAXIMUM and MINIMUM keep one quantisation for operands and result.
                const bool shared = iCode == eOp_Maximum || iCode == eOp_Minimum;
                // int16 sums of power-of-two scales, which are shifted: one operand at the output's
                // scale, the other at it or finer, either of them broadcast in a SUB (TensorFlow Lite
                // aborts on a broadcast ADD of this form).
                if (g.numbers() == eNumbers::Int16 && (iCode == eOp_Add || iCode == eOp_Sub) && g.coin(0.4))
                {
                    // The finer scale is 0 to 3 powers of two below the coarse one. With exponent
                    // -12 and finer -14 the scales are 1/4096 and 1/16384, so the finer operand is
                    // shifted by two bits to reach the output's scale.
                    const int32_t exponent = g.integer(-14, -10), finer = exponent - g.integer(0, 3);
                    const float coarse = std::ldexp(1.0f, exponent), fine = std::ldexp(1.0f, finer);
                    const bool firstFine = g.coin();
                    std::vector<int32_t> first = dims, second = dims;
                    for (int32_t& d : second)
                        if (iCode == eOp_Sub && g.coin(0.3))
                            d = 1;
                    // Lets either operand be the broadcast one. For an ADD the two shapes are
                    // still equal here, so the swap changes nothing.
                    if (g.coin())
                        std::swap(first, second);
                    const float scaleA = firstFine ? fine : coarse, scaleB = firstFine ? coarse : fine;
                    // 32000 steps stay just inside the int16 limit of 32767, so inputs use nearly
                    // the whole stored range: at 1/4096 they reach 7.8. Two large operands of one
                    // sign can still sum beyond what the coarse output scale holds.
                    const int32_t a = g.inputQuantised(first, 32000.0f * scaleA, {{scaleA}, {0}, 0});
                    const int32_t b = g.inputQuantised(second, 32000.0f * scaleB, {{scaleB}, {0}, 0});
                    cOperatorOptions o;
                    o.fActivation = g.activation();
                    g.note("shifts", {exponent, finer, firstFine ? 1 : 0});
                    g.op(iCode, {a, b}, {g.outputQuantised({{coarse}, {0}, 0})}, o);
                    return true;
                }
                const int32_t a = g.input(dims);
                std::vector<int32_t> other = dims;
                // 0 is a second input of the same shape, 1 one with some dimensions set to 1, 2 a
                // constant. The noted form is the draw, not the outcome: halves and shared make
                // the second operand an input even for 2, and a least magnitude makes it a
                // constant even for 0 or 1.
                const int form = g.integer(0, 2);
                g.note("form", form);
                if (form == 1)
                    for (int32_t& d : other)
                        if (g.coin())
                            d = 1;
                // Sometimes sums that land exactly on half an output step: an output step of two of
                // a's and b at a's scale or half of it, so both runtimes' rounding of halves is compared.
                const bool halves = (iCode == eOp_Add || iCode == eOp_Sub) && g.quantised() && g.coin(0.3);
                g.note("halves", halves);
                int32_t b;
                cQuantization halfSteps;
                if (halves)
                {
                    // A copy, since the scale and zero point are changed for the second operand
                    // while the first keeps its own. With a at steps of 0.016 the output has steps
                    // of 0.032, so a sum of three steps of a is 1.5 output steps, exactly a half.
                    cQuantization q = g.quantisationOf(a);
                    halfSteps = q;
                    halfSteps.fScales[0] *= 2.0f;
                    halfSteps.fZeroPoints[0] = g.activationQuantisation(4.0f).fZeroPoints[0];
                    if (g.coin())
                        q.fScales[0] *= 0.5f;
                    q.fZeroPoints[0] = g.activationQuantisation(2.0f).fZeroPoints[0];
                    b = g.inputQuantised(other, 2.0f, q);
                }
                else if (shared)
                    b = g.inputQuantised(other, 2.0f, g.quantisationOf(a));
                else if (form == 2 || iMinMagnitude > 0.0f)
                    b = g.constant(other, 2.0f, iMinMagnitude);
                else
                    b = g.input(other);
                cOperatorOptions o;
                if (iFused)
                    o.fActivation = g.activation();
                // The result's quantisation follows the same choice as the operands'. The range of
                // 4 in the ordinary case holds a sum or product of two values within 2, and also a
                // quotient of 2 by the least divisor of 0.5.
                g.op(iCode, {a, b}, {halves ? g.outputQuantised(halfSteps) : shared ? g.outputLike(a) : g.output(4.0f)}, o);
                return true;
            };
        }

        // iInputRange is the range inputs are drawn from, iOutputRange what a quantised result can
        // hold; float results ignore the latter. iOptions, where given, draws the operator's own
        // options after the input has been made.
        tWrite unary(int32_t iCode, float iInputRange, float iOutputRange, std::function<void(cGenerator&, cOperatorOptions&)> iOptions = {})
        {
            return [=](cGenerator& g) {
                const int32_t in = g.input(g.dims(size_t(g.integer(1, 4)), 1, 5), iInputRange);
                cOperatorOptions o;
                if (iOptions)
                    iOptions(g, o);
                // int16 logistic and tanh results are in steps of 2^-15, as converters write them.
                const bool fixedSteps = g.numbers() == eNumbers::Int16 && (iCode == eOp_Logistic || iCode == eOp_Tanh);
                // Steps of 1 / 32768 about zero hold -1 to just under 1, the whole range of both
                // functions, so the operator's iOutputRange is not used here.
                g.op(iCode, {in}, {fixedSteps ? g.outputQuantised({{1.0f / 32768.0f}, {0}, 0}) : g.output(iOutputRange)}, o);
                return true;
            };
        }

        // Serves CONV_2D and DEPTHWISE_CONV_2D, which differ in the filter's layout and in where
        // the output channel count comes from. The order of work matters: the input first, as the
        // bias needs its scale, then the filter, which yields the weight scales, then the bias.
        bool convolution(cGenerator& g, int32_t iCode)
        {
            const bool depthwise = iCode == eOp_DepthwiseConv2D;
            const int32_t batches = g.integer(1, 2), h = g.integer(3, 9), w = g.integer(3, 9), depth = g.integer(1, 4);
            const int32_t kH = g.integer(1, 3), kW = g.integer(1, 3);
            cOperatorOptions o;
            o.fStrideH = g.integer(1, 2);
            o.fStrideW = g.integer(1, 2);
            // Dilation is drawn when both strides are 1, so a model does not combine the two.
            // Height and width share the factor.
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
            // Both layouts split their scales along the dimension that holds the output channels,
            // the last for depthwise and the first otherwise. That makes the number of weight
            // scales equal to the length of the bias.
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
            // A sum of random products grows about as the square root of their number, so the
            // result's range does too, plus 1 for the bias. A 3x3 filter of depth 4 has 36 terms
            // and gets 2 x 6 + 1 = 13, while the largest possible sum is 73; rare extremes
            // saturate.
            const float terms = float(kH * kW * (depthwise ? 1 : depth));
            g.op(iCode, {in, filter, bias}, {g.output(2.0f * std::sqrt(terms) + 1.0f)}, o);
            return true;
        }

        // One filter row for each unit, so per-channel scales run along dimension 0 and match the
        // bias of the same length. The result's range follows the same square root rule as in
        // convolution: a depth of 16 gives 9.
        bool fullyConnected(cGenerator& g)
        {
            const int32_t batches = g.integer(1, 3), depth = g.integer(1, 16), units = g.integer(1, 8);
            const int32_t in = g.input({batches, depth});
            cQuantization wq;
            const int32_t weights = g.weights({units, depth}, 1.0f, 0, wq);
            const int32_t bias = g.bias(units, g.quantisationOf(in), wq);
            cOperatorOptions o;
            o.fActivation = g.activation(false);
            g.op(eOp_FullyConnected, {in, weights, bias}, {g.output(2.0f * std::sqrt(float(depth)) + 1.0f)}, o);
            return true;
        }

        bool pool(cGenerator& g, int32_t iCode)
        {
            // TensorFlow Lite's L2 pool takes float32 only.
            if (iCode == eOp_L2Pool2D && g.numbers() != eNumbers::Float)
                return false;
            const int32_t h = g.integer(2, 8), w = g.integer(2, 8);
            const int32_t in = g.input({g.integer(1, 2), h, w, g.integer(1, 4)});
            cOperatorOptions o;
            // The filter is kept within the input, so VALID padding leaves at least one window
            // position. The result is stored like the input, whose range an average or a maximum
            // cannot leave.
            o.fFilterH = g.integer(1, std::min(3, h));
            o.fFilterW = g.integer(1, std::min(3, w));
            o.fStrideH = g.integer(1, 2);
            o.fStrideW = g.integer(1, 2);
            o.fPaddingValid = g.coin();
            o.fActivation = g.activation();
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
            // The output shape is an operand of this operator, so it has to agree with the
            // options. With h = 3, stride 2 and k = 3, VALID gives 2 x 2 + 3 = 7 and SAME gives 3
            // x 2 = 6.
            const int32_t outH = o.fPaddingValid ? (h - 1) * o.fStrideH + k : h * o.fStrideH;
            const int32_t outW = o.fPaddingValid ? (w - 1) * o.fStrideW + k : w * o.fStrideW;
            g.note("k", k);
            g.note("stride", o.fStrideH);
            g.note("valid", o.fPaddingValid);
            const int32_t shape = g.ints({4}, {batches, outH, outW, outC});
            cQuantization wq;
            const int32_t filter = g.weights({outC, k, k, depth}, 1.0f, 0, wq);
            const int32_t in = g.input({batches, h, w, depth});
            // The operands come in the order shape, filter, input, and there is no bias. The range
            // grows with k times depth: k = 3 and depth 3 give 19.
            g.op(eOp_TransposeConv, {shape, filter, in}, {g.output(2.0f * float(k * depth) + 1.0f)}, o);
            return true;
        }

        bool softmax(cGenerator& g)
        {
            const int32_t in = g.input({g.integer(1, 3), g.integer(1, 10)}, 3.0f);
            cOperatorOptions o;
            o.fBeta = g.pick(std::vector<float>{0.5f, 1.0f, 2.0f});
            // Probabilities in steps of 1/256 from the type's lowest value (int16: 2^-15 from 0), as converters write them.
            cQuantization q;
            // int16 numbers pass this condition and the next, which replaces the 8-bit parameters.
            // From the type's lowest value, 256 steps of 1/256 hold 0 to 255/256, so a probability
            // of 1 is stored as the largest value.
            if (g.quantised())
                q = {{1.0f / 256.0f}, {g.type() == eTensorType::Int8 ? -128 : 0}, 0};
            if (g.numbers() == eNumbers::Int16)
                q = {{1.0f / 32768.0f}, {0}, 0};
            g.op(eOp_Softmax, {in}, {g.quantised() ? g.outputQuantised(q) : g.output(1.0f)}, o);
            return true;
        }

        // Quantised log-probabilities in steps of 16/256 below the type's largest value, the only
        // results TensorFlow Lite takes.
        bool quantisedLogSoftmax(cGenerator& g)
        {
            // Steps of 1/16 below a zero point at the top of the type hold 0 down to -15.94. An
            // input range of 20 can give results far below that, so the lower end is cut in some
            // models, while 0.5 keeps them near each other.
            const int32_t in = g.input(g.dims(size_t(g.integer(1, 4)), 1, 6), g.pick(std::vector<float>{0.5f, 4.0f, 20.0f}));
            const int32_t zero = g.type() == eTensorType::Int8 ? 127 : 255;
            g.op(eOp_LogSoftmax, {in}, {g.outputQuantised({{16.0f / 256.0f}, {zero}, 0})});
            return true;
        }

        bool l2Normalization(cGenerator& g)
        {
            // At least two values are normalised together, as a single value x gives just its
            // sign. In steps of 1/128 the result spans -1 to 127/128, so an exact 1 is stored as
            // the largest value.
            const int32_t in = g.input({1, g.integer(1, 3), g.integer(1, 3), g.integer(2, 8)});
            // Quantised results are in steps of 1/128 about zero, as converters write them.
            const int32_t zero = g.type() == eTensorType::UInt8 ? 128 : 0;
            g.op(eOp_L2Normalization, {in}, {g.quantised() ? g.outputQuantised({{1.0f / 128.0f}, {zero}, 0}) : g.output(1.0f)});
            return true;
        }

        bool concatenation(cGenerator& g)
        {
            const size_t rank = size_t(g.integer(1, 4));
            const std::vector<int32_t> dims = g.dims(rank, 1, 4);
            cOperatorOptions o;
            o.fAxis = g.integer(0, int32_t(rank) - 1);
            std::vector<int32_t> inputs;
            // int16 inputs share the output's parameters (TensorFlow Lite copies int16 values of
            // other scales as they are stored, which IntegerKernelOracleTest.cpp checks).
            const bool shared = g.numbers() == eNumbers::Int16;
            const cQuantization q = shared ? g.activationQuantisation(2.0f) : cQuantization();
            for (int i = g.integer(2, 3); i > 0; --i)
            {
                std::vector<int32_t> piece = dims;
                // The pieces agree in the other dimensions and have a size of their own along the
                // axis, as a concatenation requires.
                piece[size_t(o.fAxis)] = g.integer(1, 4);
                inputs.push_back(shared ? g.inputQuantised(piece, 2.0f, q) : g.input(piece));
            }
            // Must come after the pieces are made, since they index their dimensions with the axis
            // from the start. For rank 3, axis 1 becomes -2.
            if (g.coin())
                o.fAxis -= int32_t(rank);  // the same axis counted from the end
            g.note("axis", o.fAxis);
            g.op(eOp_Concatenation, inputs, {shared ? g.outputQuantised(q) : g.output(2.0f)}, o);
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
            // Takes a random divisor of what is left, at most three times, and the rest closes the
            // shape, so the product stays equal to the count and the rank is at most 4. A count of
            // 12 may give 3, then 2, then the rest 2. The divisor 1 puts dimensions of 1 in
            // between.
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
            // One dimension at most becomes -1, which the runtime has to work out from the count;
            // two of them would be ambiguous.
            if (g.coin())
                shape[size_t(g.integer(0, int32_t(shape.size()) - 1))] = -1;
            g.note("shape", shape);
            cOperatorOptions o;
            // The shape is written twice, in the options and as a constant operand, and both hold
            // the same values, -1 included.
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
            // The neighbour of the dimension of 1, wrapping round at the end, gets at least 2. The
            // rank is 2 or more, so it is another dimension, and the result cannot be squeezed
            // down to rank 0.
            dims[(one + 1) % dims.size()] = g.integer(2, 4);  // something stays
            const int32_t in = g.input(dims);
            cOperatorOptions o;
            // An empty list asks for the removal of each dimension of 1. It comes from either
            // coin: the outer one, or the inner ones passing over each candidate.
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
            // An empty axis list is avoided by drawing one axis. The axes are distinct and
            // ascending, as the loop above takes a dimension once.
            if (axes.empty())
                axes.push_back(g.integer(0, int32_t(rank) - 1));
            cOperatorOptions o;
            o.fKeepDims = g.coin();
            if (!o.fKeepDims && axes.size() == rank)
                o.fKeepDims = true;  // a result of rank 0 is not run by the second runtime
            g.note("axes", axes);
            g.note("keep", o.fKeepDims);
            // A SUM can add up to 5^4 = 625 values within 2, so its quantised result gets ten
            // times the range of a MEAN, which stays within that of its input.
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
            // Two amounts for each dimension, before and after, in the order the {rank, 2}
            // constant is read. An amount of 0 is allowed.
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
                // The start lies inside the dimension and the size is drawn from what is left, so
                // no slice is empty or runs out: with d = 5 and a start of 2 the size is 1 to 3.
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
                // last is drawn from first + 1 up, so with the positive strides used here at least
                // one element is taken. first is turned into its negative form after that, as last
                // depends on the value counted from the start.
                int32_t first = g.integer(0, size - 1), last = g.integer(first + 1, size);
                if (g.coin(0.2))
                    first -= size;  // counted from the end
                begin.push_back(first);
                end.push_back(last);
                strides.push_back(g.integer(1, 2));
                // A begin bit means from the first element and an end bit to the last, whatever
                // begin and end hold there. Either one can widen the slice but not empty it.
                if (g.coin(0.2))
                    o.fBeginMask |= 1 << d;
                if (g.coin(0.2))
                    o.fEndMask |= 1 << d;
            }
            // Removes one dimension, and a rank of 1 is excluded so that the result keeps at least
            // one.
            if (g.coin(0.3) && rank > 1)
            {
                const int32_t d = g.integer(0, rank - 1);
                o.fShrinkAxisMask = 1 << d;
                // A shrunk dimension is a single index, so its mask bits are cleared and it gets
                // stride 1 and an end one past the begin. The end is counted from the start: with
                // a dimension of 5, a begin of -2 is element 3 and the end becomes 4.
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
            // Swaps from the last position down, each with one at or before it, which gives every
            // order the same chance. The condition tests before it decrements: for rank 3, i is 2
            // and then 1, and the unsigned counter does not wrap.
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
                // The split dimension is built up from the drawn sizes, so it starts from 0 and
                // they add up to it exactly.
                dims[size_t(axis)] = 0;
                for (int32_t i = 0; i < pieces; ++i)
                {
                    sizes.push_back(g.integer(1, 3));
                    dims[size_t(axis)] += sizes.back();
                }
                // Comes after the sum, so the dimension already counts the piece now written as
                // -1, and the runtime can work its size out from the others.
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
            // The axis is a scalar constant, from the start or from the end: axis 1 of rank 3 is
            // also written as -2.
            const int32_t axisTensor = g.ints({}, {g.coin() ? axis : axis - int32_t(rank)});
            // The operand order differs: SPLIT takes the axis before the input, SPLIT_V the input,
            // the sizes and then the axis.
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
            // The further inputs take the first one's quantisation, as does the result, so
            // stacking moves stored values without rescaling them. The axis may equal the rank,
            // which stacks along a new last dimension.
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
            // The count has to be the size of the dimension taken apart, and one output is made
            // for each slice.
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
                    // Rounds the size plus the padding before it up to a multiple of the block;
                    // the padding after makes up the difference. Size 4, before 1 and block 3 give
                    // a total of 6 and 1 after.
                    const int32_t total = ((size + before + block[i] - 1) / block[i]) * block[i];
                    edges.push_back(before);
                    edges.push_back(total - size - before);
                    dims[i + 1] = size;
                }
            }
            else
            {
                // The batch count is a multiple of the whole block, as BATCH_TO_SPACE_ND takes
                // that many batches to fill one block of space.
                dims = {g.integer(1, 2) * block[0] * block[1], g.integer(1, 3), g.integer(1, 3), depth};
                for (size_t i = 0; i < 2; ++i)
                {
                    const int32_t full = dims[i + 1] * block[i];
                    // The crops leave at least one row and column: a full size of 1 gets none, and
                    // a full size of 2 cropped by 1 before gets 0 after.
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
            // Inputs of 1 to 5 and results of 1 to 8 give enlarging, shrinking, unchanged and
            // single-pixel cases. The result is stored like the input, since interpolation does
            // not leave the input's range.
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
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 5);
            // From float, or a requantise from the numbers' type to int8 or uint8 of other parameters.
            const int form = g.integer(0, 2);
            g.note("form", form);
            if (form == 0)
            {
                g.op(eOp_Quantize, {g.floatInput(dims)}, {g.output(2.0f)});
                return true;
            }
            const int32_t in = g.input(dims, 2.0f);
            // Form 1 goes to int8. Form 2 goes to uint8, except for int16 numbers, which get
            // another int16 scale in the branch below.
            const bool toInt8 = form == 1;
            if (g.numbers() == eNumbers::Int16 && !toInt8)
            {
                // int16 to int16 of another scale (int16 to uint8 has no kernel there).
                const int32_t out = g.fWriter.addTensor("requantised", eTensorType::Int16, {}, {{g.real(1.0f, 6.0f) / 32767.0f}, {0}, 0});
                g.op(eOp_Quantize, {in}, {out});
                return g.addOutput(out);
            }
            // The new scale spans 1 to 6 in all against an input of about 4, so some models
            // saturate and others use part of the steps. The tensor is added directly, since its
            // type can differ from type(), and so needs addOutput.
            cQuantization q;
            q.fScales = {g.real(1.0f, 6.0f) / 255.0f};
            q.fZeroPoints = {toInt8 ? g.integer(-20, 20) : g.integer(108, 148)};
            const int32_t out = g.fWriter.addTensor("requantised", toInt8 ? eTensorType::Int8 : eTensorType::UInt8, {}, q);
            g.op(eOp_Quantize, {in}, {out});
            return g.addOutput(out);
        }

        bool dequantize(cGenerator& g)
        {
            if (!g.quantised())
                return false;
            const int32_t in = g.input(g.dims(size_t(g.integer(1, 4)), 1, 5));
            // result and not output, as the type is float32 instead of the generator's own;
            // addOutput then registers it.
            const int32_t out = g.result(2.0f, eTensorType::Float32);
            g.op(eOp_Dequantize, {in}, {out});
            return g.addOutput(out);
        }

        bool batchMatMul(cGenerator& g)
        {
            // uint8 and per-channel int8 have no form here. Float numbers and int8 or int16 with
            // one scale go on.
            if (g.quantised() && g.numbers() != eNumbers::Int8 && g.numbers() != eNumbers::Int16)
                return false;
            const int32_t m = g.integer(1, 4), k = g.integer(1, 5), n = g.integer(1, 4);
            cOperatorOptions o;
            o.fAdjX = g.coin();
            o.fAdjY = g.coin();
            std::vector<int32_t> batch = g.dims(size_t(g.integer(0, 2)), 1, 3);
            std::vector<int32_t> a = batch, b = batch;
            // The first batch dimension of the second operand may be 1 and is then repeated over
            // those of the first. With no batch dimensions there is nothing to broadcast.
            if (!b.empty() && g.coin())
                b[0] = 1;  // broadcast
            // An operand that the options transpose is stored with its two dimensions swapped, so
            // the product is m x n in all four cases. With m = 2, k = 5, n = 3 and fAdjX set, the
            // first operand is {5, 2} and the second {5, 3}.
            a.push_back(o.fAdjX ? k : m);
            a.push_back(o.fAdjX ? m : k);
            b.push_back(o.fAdjY ? n : k);
            b.push_back(o.fAdjY ? k : n);
            g.note("adj", {o.fAdjX, o.fAdjY});
            g.op(eOp_BatchMatMul, {g.input(a), g.input(b)}, {g.output(10.0f)}, o);
            return true;
        }

        // The writers of the operators on every element type. Each returns false for numbers it has
        // no model of; quantised forms keep one quantisation through operators that only move or
        // compare values.
        bool numericNumbers(const cGenerator& g, bool iQuantised, bool iInt64 = true)
        {
            // Bool, int16 and per-channel int8 fall to the default and are refused, so a writer
            // that takes one of them has to ask for it beside this test.
            switch (g.numbers())
            {
            case eNumbers::Float:
            case eNumbers::Int32: return true;
            case eNumbers::Int64: return iInt64;
            case eNumbers::Int8:
            case eNumbers::UInt8: return iQuantised;
            default: return false;
            }
        }

        // An input of the generator's numbers: quantised ones as usual, plain integers within ±iRange.
        int32_t anyInput(cGenerator& g, const std::vector<int32_t>& iDims, float iRange = 2.0f)
        {
            // Integers get ten times iRange: 2 gives -20 to 20 and 0.2 gives -2 to 2. Int16
            // numbers go on to input and become a quantised tensor, so a writer that wants plain
            // int16 values must call plainInput.
            if (g.numbers() == eNumbers::Int32 || g.numbers() == eNumbers::Int64)
                return g.plainInput(g.type(), iDims, -iRange * 10.0f, iRange * 10.0f);
            if (g.numbers() == eNumbers::Bool)
                return g.plainInput(eTensorType::Bool, iDims, 0.0f, 1.0f);
            return g.input(iDims, iRange);
        }

        // Float unary operators; iLow > 0 keeps the input positive.
        tWrite floatUnary(int32_t iCode, float iLow, float iHigh, std::function<void(cGenerator&, cOperatorOptions&)> iOptions = {})
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Float)
                    return false;
                // plainInput takes a low and a high end, where input is symmetric about zero.
                // SQRT, RSQRT and LOG need that for their range of 0.1 to 4.
                const int32_t in = g.plainInput(eTensorType::Float32, g.dims(size_t(g.integer(1, 4)), 1, 5), iLow, iHigh);
                cOperatorOptions o;
                if (iOptions)
                    iOptions(g, o);
                g.op(iCode, {in}, {g.plainResult(eTensorType::Float32, true)}, o);
                return true;
            };
        }

        // Unary operators of float32 and int32 values.
        tWrite numericUnary(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Float && g.numbers() != eNumbers::Int32)
                    return false;
                const int32_t in = anyInput(g, g.dims(size_t(g.integer(1, 4)), 1, 5));
                g.op(iCode, {in}, {g.plainResult(g.type(), true)});
                return true;
            };
        }

        // Binary float32/int32 operators; a divisor is a constant away from zero.
        tWrite numericBinary(int32_t iCode, bool iInts, bool iDivisor, float iLow = -2.0f, bool iBroadcast = true)
        {
            return [=](cGenerator& g) {
                // Int32 runs where iInts allows it; POW and ATAN2 are float32 here. iLow bounds
                // the first float operand, and POW passes 0.1 so that its base stays positive.
                if (g.numbers() != eNumbers::Float && !(iInts && g.numbers() == eNumbers::Int32))
                    return false;
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 5);
                std::vector<int32_t> other = dims;
                for (int32_t& d : other)
                    if (iBroadcast && g.coin(0.3))
                        d = 1;
                const bool ints = g.numbers() == eNumbers::Int32;
                const int32_t a = g.plainInput(g.type(), dims, ints ? -50.0f : iLow, ints ? 50.0f : 2.0f);
                int32_t b;
                if (iDivisor)
                {
                    std::vector<float> values = g.reals(size_t(elementCount(other)), 3.0f);
                    std::vector<int64_t> whole;
                    for (float& v : values)
                    {
                        // Moves a divisor at least 0.5 away from zero, to a magnitude of up to
                        // 3.5. The integer form then rounds away from zero, which gives magnitudes
                        // of 1 to 4: 0.2 becomes 0.7 and then 1, and -1.2 becomes -1.7 and then
                        // -2.
                        v = v < 0 ? v - 0.5f : v + 0.5f;
                        whole.push_back(int64_t(v < 0 ? std::floor(v) : std::ceil(v)));
                    }
                    b = ints ? g.typedConstant(eTensorType::Int32, other, whole) : g.fWriter.addConstant("divisor", other, values);
                }
                else
                    b = g.plainInput(g.type(), other, ints ? -50.0f : -2.0f, ints ? 50.0f : 2.0f);
                g.op(iCode, {a, b}, {g.plainResult(g.type(), true)});
                return true;
            };
        }

        bool prelu(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float && !g.quantised())
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(2, 4)), 1, 5);
            // The slopes have the input's shape without the batch dimension, with some dimensions
            // set to 1 to be broadcast. A rank of at least 2 leaves them one dimension.
            std::vector<int32_t> alphaDims(dims.begin() + 1, dims.end());
            for (int32_t& d : alphaDims)
                if (g.coin(0.4))
                    d = 1;
            if (g.quantised())
            {
                const int32_t in = g.input(dims);
                // The slopes are quantised like an activation, with a zero point of their own, so
                // three different scales meet in this operator.
                g.op(eOp_Prelu, {in, g.constant(alphaDims, 1.0f)}, {g.output(2.0f)});
                return true;
            }
            const int32_t in = g.floatInput(dims);
            const int32_t alpha = g.fWriter.addConstant("alpha", alphaDims, g.reals(size_t(elementCount(alphaDims)), 1.0f));
            g.op(eOp_Prelu, {in, alpha}, {g.plainResult(eTensorType::Float32, true)});
            return true;
        }

        // Comparisons: float32, int32, int64, quantised (both operands quantised alike), and bool for
        // the equalities.
        tWrite comparison(int32_t iCode)
        {
            return [=](cGenerator& g) {
                const bool equality = iCode == eOp_Equal || iCode == eOp_NotEqual;
                if (!numericNumbers(g, true) && !(equality && g.numbers() == eNumbers::Bool))
                    return false;
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 4);
                std::vector<int32_t> other = dims;
                for (int32_t& d : other)
                    if (g.coin(0.3))
                        d = 1;
                // Few distinct integers, so that equal pairs occur.
                const int32_t a = g.quantised() ? g.input(dims) : anyInput(g, dims, 0.2f);
                // Sharing the first operand's scale and zero point makes comparing stored values
                // the same as comparing real ones.
                const int32_t b = g.quantised() ? g.inputQuantised(other, 2.0f, g.quantisationOf(a)) : anyInput(g, other, 0.2f);
                g.op(iCode, {a, b}, {g.plainResult(eTensorType::Bool, true)});
                return true;
            };
        }

        tWrite logical(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Bool)
                    return false;
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 4);
                std::vector<int32_t> inputs = {anyInput(g, dims)};
                if (iCode != eOp_LogicalNot)
                {
                    std::vector<int32_t> other = dims;
                    for (int32_t& d : other)
                        if (g.coin(0.3))
                            d = 1;
                    inputs.push_back(anyInput(g, other));
                }
                g.op(iCode, inputs, {g.plainResult(eTensorType::Bool, true)});
                return true;
            };
        }

        tWrite select(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (!numericNumbers(g, true) && g.numbers() != eNumbers::Bool)
                    return false;
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 4);
                std::vector<int32_t> conditionDims = dims;
                // SELECT_V2 may broadcast its condition. SELECT gets one of the full shape.
                if (iCode == eOp_SelectV2)
                    for (int32_t& d : conditionDims)
                        if (g.coin(0.3))
                            d = 1;
                const int32_t condition = g.plainInput(eTensorType::Bool, conditionDims, 0.0f, 1.0f);
                const int32_t x = anyInput(g, dims);
                // Both sources and the result have one quantisation, as the operator copies stored
                // values from whichever side the condition picks.
                const int32_t y = g.quantised() ? g.inputQuantised(dims, 2.0f, g.quantisationOf(x)) : anyInput(g, dims);
                g.op(iCode, {condition, x, y}, {g.quantised() ? g.outputLike(x) : g.plainResult(g.type(), true)});
                return true;
            };
        }

        // Random distinct axes of a rank, as an int32 constant.
        int32_t randomAxes(cGenerator& g, size_t iRank, std::vector<int32_t>& oAxes)
        {
            oAxes.clear();
            // A dimension is visited once, so an axis does not come twice, even though some are
            // written counted from the end: axis 0 of rank 3 may be written as -3.
            for (int32_t d = 0; d < int32_t(iRank); ++d)
                if (g.coin())
                    oAxes.push_back(g.coin(0.3) ? d - int32_t(iRank) : d);
            if (oAxes.empty())
                oAxes.push_back(g.integer(0, int32_t(iRank) - 1));
            g.note("axes", oAxes);
            return g.ints({int32_t(oAxes.size())}, oAxes);
        }

        tWrite reduceTyped(int32_t iCode)
        {
            return [=](cGenerator& g) {
                const bool logicalOp = iCode == eOp_ReduceAny || iCode == eOp_ReduceAll;
                const bool extreme = iCode == eOp_ReduceMax || iCode == eOp_ReduceMin;
                // Quantised products: int8 and int16, of factors about one, to a scale of their own, over
                // dimensions of two or more (TensorFlow Lite's WebAssembly build gives values unrelated to
                // the input where an innermost axis of one element is reduced).
                const bool product = iCode == eOp_ReduceProd && (g.numbers() == eNumbers::Int8 || g.numbers() == eNumbers::Int16);
                // The logical reductions take bool. MAX and MIN take float32, int32, int64 and
                // quantised 8-bit values. PROD takes float32 and int32, and int8 and int16 through
                // the product case.
                if (logicalOp ? g.numbers() != eNumbers::Bool : !numericNumbers(g, extreme, extreme) && !product)
                    return false;
                const size_t rank = size_t(g.integer(1, 4));
                // The ranges keep products in hand, as up to 4^4 = 256 factors may be multiplied.
                // Quantised factors lie within 1.3, and 0.15 puts int32 factors within 1.5 after
                // anyInput's tenfold. Bool inputs ignore the range.
                const int32_t in = anyInput(g, g.dims(rank, product ? 2 : 1, 4), product ? 1.3f : iCode == eOp_ReduceProd ? 0.15f : 2.0f);
                std::vector<int32_t> axes;
                cOperatorOptions o;
                o.fKeepDims = g.coin();
                g.op(iCode, {in, randomAxes(g, rank, axes)},
                     {product ? g.output(g.real(1.0f, 3.0f)) : g.quantised() ? g.outputLike(in) : g.plainResult(g.type(), true)}, o);
                return true;
            };
        }

        tWrite argExtreme(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (!numericNumbers(g, true, false))
                    return false;
                const size_t rank = size_t(g.integer(1, 4));
                const int32_t in = anyInput(g, g.dims(rank, 1, 5));
                const eTensorType type = g.coin() ? eTensorType::Int64 : eTensorType::Int32;
                cOperatorOptions o;
                // The option and the result tensor's type are set from the same draw and have to
                // agree. The axis goes in as a constant of one element.
                o.fOutputType = codeOfTensorType(type);
                g.note("int64", type == eTensorType::Int64);
                g.op(iCode, {in, g.ints({1}, {g.integer(0, int32_t(rank) - 1)})}, {g.plainResult(type, true)}, o);
                return true;
            };
        }

        // Seeds of the random operators: never both 0 (which draws other values every load), one of
        // them 0 at times, and values across the whole 64 bits.
        void randomSeeds(cGenerator& g, cOperatorOptions& o)
        {
            // The cast to uint32_t drops the sign, so a negative low word does not fill the high
            // word with ones when the two are joined.
            const auto word = [&] { return uint64_t(uint32_t(g.integer(INT32_MIN, INT32_MAX))); };
            const auto wide = [&] { return int64_t(word() << 32 | word()); };
            // Form 0 has two small seeds, 1 leaves the first at 0, 2 leaves the second at 0, and 3
            // draws both across 64 bits.
            const int32_t form = g.integer(0, 3);
            o.fSeed = form == 1 ? 0 : form == 3 ? wide() : g.integer(1, 1000);
            o.fSeed2 = form == 2 ? 0 : form == 3 ? wide() : g.integer(1, 1000);
            // note takes 32-bit values, so a seed is written as its low and its high half.
            g.note("seeds", {int32_t(o.fSeed), int32_t(o.fSeed >> 32), int32_t(o.fSeed2), int32_t(o.fSeed2 >> 32)});
        }

        // RANDOM_UNIFORM and RANDOM_STANDARD_NORMAL of a constant int32 shape (odd counts leave part
        // of the last block over).
        tWrite randomValues(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Float)
                    return false;
                // The shape is a constant and the operator reads no values, so this model has no
                // graph input.
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 5);
                const int32_t shape = g.ints({int32_t(dims.size())}, dims);
                cOperatorOptions o;
                randomSeeds(g, o);
                g.op(iCode, {shape}, {g.plainResult(eTensorType::Float32, true)}, o);
                return true;
            };
        }

        bool multinomial(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float)
                return false;
            const int32_t logits = g.floatInput(g.dims(2, 1, 6), 3.0f);
            const int32_t samples = g.integer(1, 9);  // the WebAssembly build returns no empty result
            const bool wide = g.coin();
            g.note("samples", samples);
            g.note("int64 result", wide);
            cOperatorOptions o;
            randomSeeds(g, o);
            // Through an ADD of 0 (int64: a CAST to int32): TensorFlow Lite sizes the draws only
            // while running, and the WebAssembly build returns no values from such a graph result.
            const int32_t drawn = g.plainResult(wide ? eTensorType::Int64 : eTensorType::Int32, false);
            g.op(eOp_Multinomial, {logits, g.ints({}, {samples})}, {drawn}, o);
            if (wide)
                g.op(eOp_Cast, {drawn}, {g.plainResult(eTensorType::Int32, true)});
            else
                g.op(eOp_Add, {drawn, g.ints({1}, {0})}, {g.plainResult(eTensorType::Int32, true)});
            return true;
        }

        // LSH_PROJECTION of rows of 1 to 40 values (keys of 5 to 324 bytes reach every length form
        // of the fingerprint), with or without weights, SPARSE or DENSE.
        bool lshProjection(cGenerator& g)
        {
            const eNumbers numbers = g.numbers();
            if (numbers != eNumbers::Float && numbers != eNumbers::Int32 && numbers != eNumbers::Int64 && numbers != eNumbers::Bool)
                return false;
            eTensorType type = g.type();
            // Float numbers stand for a draw among four stored types. The values are plain,
            // without quantisation, so the narrow integer types go through plainInput.
            if (numbers == eNumbers::Float)
                type = g.pick(std::vector<eTensorType>{eTensorType::Float32, eTensorType::Int8, eTensorType::UInt8, eTensorType::Int16});
            const int32_t rows = g.integer(1, 4);
            std::vector<int32_t> dims = {rows};
            if (g.coin(0.8))
            {
                // A float32 value takes four bytes, so its inner dimensions stop at 10 where those
                // of the other types go up to 40.
                const std::vector<int32_t> inner = g.dims(size_t(g.integer(1, 2)), 1, 40 / (type == eTensorType::Float32 ? 4 : 1));
                dims.insert(dims.end(), inner.begin(), inner.end());
            }
            const int32_t in = type == eTensorType::Float32 ? g.floatInput(dims, 3.0f) : g.plainInput(type, dims, -100.0f, 100.0f);
            const int32_t hashes = g.integer(1, 4), bits = g.pick(std::vector<int32_t>{1, 2, 5, 8, 12});
            cOperatorOptions o;
            o.fLshType = g.integer(1, 2);
            const bool weighted = g.coin();
            g.note("type", o.fLshType);
            g.note("hash", {hashes, bits});
            g.note("weighted", weighted);
            // constant writes float32 here, because none of the four number kinds let through is
            // quantised. Its two dimensions are the hash functions and the bits of each. The
            // optional weights below hold one value a row.
            const int32_t seeds = g.constant({hashes, bits}, 10.0f);
            std::vector<int32_t> inputs = {seeds, in};
            if (weighted)
                inputs.push_back(g.constant({rows}, 2.0f));
            g.op(eOp_LshProjection, inputs, {g.plainResult(eTensorType::Int32, true)}, o);
            return true;
        }

        // SKIP_GRAM of a constant sentence of random words and spacing (tabs, runs of spaces, white
        // space first or last), its n-grams hashed by an LSH_PROJECTION: the WebAssembly build's
        // wrapper returns no strings, and the projection of their packed bytes tells every byte.
        bool skipGram(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float)
                return false;
            static const std::vector<std::string> kWords = {"the", "quick", "brown", "fox", "jumps", "over", "a", "lazy", "dog!"};
            static const std::vector<std::string> kGaps = {" ", " ", " ", "  ", "\t", " \n "};
            cOperatorOptions o;
            o.fNgramSize = g.integer(1, 3);
            o.fMaxSkipSize = g.integer(0, 2);
            o.fIncludeAllNgrams = g.coin();
            const bool leading = g.coin(0.2), trailing = g.coin(0.2);
            // At least one word more than an n-gram has, so the sentence yields n-grams even with
            // a skip size of 0: for size 3 it has 4 to 7 words.
            const int32_t count = g.integer(o.fNgramSize + 1, 7);
            std::string sentence = leading ? " " : "";
            for (int32_t i = 0; i < count; ++i)
                sentence += (i ? g.pick(kGaps) : "") + g.pick(kWords);
            sentence += trailing ? " " : "";
            g.note("ngram", {o.fNgramSize, o.fMaxSkipSize, o.fIncludeAllNgrams ? 1 : 0});
            g.note("words", count);
            g.note("leading space", leading);
            const int32_t text = g.fWriter.addStringConstant("sentence", {1}, {sentence});
            const int32_t ngrams = g.plainResult(eTensorType::String, false);
            g.op(eOp_SkipGram, {text}, {ngrams}, o);
            // The second operator gets options of its own, so the n-gram settings do not end up in
            // the projection.
            cOperatorOptions lsh;
            lsh.fLshType = g.integer(1, 2);
            g.op(eOp_LshProjection, {g.constant({2, 8}, 10.0f), ngrams}, {g.plainResult(eTensorType::Int32, true)}, lsh);
            return true;
        }

        bool bucketize(cGenerator& g)
        {
            if (!numericNumbers(g, false))
                return false;
            const bool integers = g.numbers() != eNumbers::Float;
            const float range = integers ? 20.0f : 2.0f;
            const int32_t in = anyInput(g, g.dims(size_t(g.integer(1, 3)), 1, 5));
            cOperatorOptions o;
            // Whole-number boundaries let integer values land on one exactly.
            for (int32_t i = g.integer(1, 6); i > 0; --i)
                o.fBoundaries.push_back(integers ? std::round(g.real(-range, range)) : g.real(-range, range));
            // The boundaries must ascend for the search among them. Rounded ones can repeat, which
            // leaves an empty bucket between two equal boundaries.
            std::sort(o.fBoundaries.begin(), o.fBoundaries.end());
            g.note("boundaries", int32_t(o.fBoundaries.size()));
            g.op(eOp_Bucketize, {in}, {g.plainResult(eTensorType::Int32, true)}, o);
            return true;
        }

        // Bitcasts to integers only, so no result is a NaN pattern the comparison cannot match.
        bool bitcast(cGenerator& g)
        {
            eTensorType to;
            std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 4);
            // The element size decides the shape. Equal sizes keep it, and a cast to a type of
            // half the size adds a last dimension of 2, so a float32 {3} read as int16 is {3, 2}.
            switch (g.numbers())
            {
            case eNumbers::Float: to = g.coin() ? eTensorType::Int32 : eTensorType::Int16; break;
            case eNumbers::Int32: to = eTensorType::Int16; break;
            case eNumbers::Int64:
                to = eTensorType::Int32;
                break;
            case eNumbers::Int16:
                // Two 16-bit values make one 32-bit one.
                to = eTensorType::Int32;
                // The other way round, a last dimension of 2 is used up by the cast and
                // disappears. The input comes from plainInput, as anyInput would make a quantised
                // tensor for int16 numbers.
                dims.back() = 2;
                break;
            default: return false;
            }
            const int32_t in = g.numbers() == eNumbers::Int16 ? g.plainInput(eTensorType::Int16, dims, -30000.0f, 30000.0f)
                                                              : anyInput(g, dims);
            g.op(eOp_Bitcast, {in}, {g.plainResult(to, true)});
            return true;
        }

        bool fakeQuant(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float)
                return false;
            cOperatorOptions o;
            // TensorFlow Lite's kernel takes ranges that hold zero (some with zero at an end).
            o.fQuantMin = g.coin() ? g.real(-3.0f, -0.1f) : 0.0f;
            // A minimum of 0 forces a positive maximum, so the range is never empty. Where the
            // minimum is negative the maximum may be 0. Inputs reach 4 while the range ends at 3
            // or before, so values are cut at both ends.
            o.fQuantMax = g.coin() || o.fQuantMin == 0.0f ? g.real(0.1f, 3.0f) : 0.0f;
            o.fNumBits = g.integer(2, 8);
            g.note("bits", o.fNumBits);
            const int32_t in = g.floatInput(g.dims(size_t(g.integer(1, 3)), 1, 5), 4.0f);
            g.op(eOp_FakeQuant, {in}, {g.plainResult(eTensorType::Float32, true)}, o);
            return true;
        }

        // Distinct indices in ascending order, as TensorFlow Lite's kernel expects them.
        bool sparseToDense(cGenerator& g)
        {
            if (!numericNumbers(g, false))
                return false;
            const size_t rank = size_t(g.integer(1, 3));
            const std::vector<int32_t> shape = g.dims(rank, 1, 4);
            const int32_t cells = std::accumulate(shape.begin(), shape.end(), 1, std::multiplies<int32_t>());
            std::vector<int32_t> offsets(static_cast<size_t>(cells));
            std::iota(offsets.begin(), offsets.end(), 0);
            const int32_t count = g.integer(1, std::min(5, cells));
            std::vector<int32_t> picked;
            // Drawing from the list of cells still left, and removing what was drawn, keeps the
            // indices distinct.
            for (int32_t i = 0; i < count; ++i)
            {
                const size_t at = size_t(g.integer(0, int32_t(offsets.size()) - 1));
                picked.push_back(offsets[at]);
                offsets.erase(offsets.begin() + std::ptrdiff_t(at));
            }
            std::sort(picked.begin(), picked.end());
            std::vector<int32_t> indices;
            for (int32_t offset : picked)
            {
                std::vector<int32_t> tuple(rank);
                // Turns a flat offset into coordinates from the last dimension back. In shape {2,
                // 3}, offset 4 gives 4 % 3 = 1 and 4 / 3 = 1, so (1, 1). Ascending offsets give
                // tuples in ascending order.
                for (size_t d = rank; d-- > 0;)
                {
                    tuple[d] = offset % shape[d];
                    offset /= shape[d];
                }
                indices.insert(indices.end(), tuple.begin(), tuple.end());
            }
            const bool flat = rank == 1 && g.coin();
            const bool oneValue = g.coin();
            g.note("flat", flat);
            g.note("one value", oneValue);
            // Indices of a rank 1 result may also be written as a plain list instead of a {count,
            // 1} table. One scalar may likewise stand for all the values.
            const int32_t at = flat ? g.ints({count}, indices) : g.ints({count, int32_t(rank)}, indices);
            const int32_t values = anyInput(g, oneValue ? std::vector<int32_t>{} : std::vector<int32_t>{count});
            const int32_t fallback = anyInput(g, {});
            g.op(eOp_SparseToDense, {at, g.ints({int32_t(rank)}, shape), values, fallback},
                 {g.plainResult(g.type(), true)});
            return true;
        }

        bool cumsum(cGenerator& g)
        {
            if (!numericNumbers(g, false))
                return false;
            const size_t rank = size_t(g.integer(1, 4));
            const int32_t in = anyInput(g, g.dims(rank, 1, 5));
            cOperatorOptions o;
            o.fExclusive = g.coin();
            o.fReverse = g.coin();
            // Covers both spellings of an axis: for rank 3, -3 to 2.
            const int32_t axis = g.integer(-int32_t(rank), int32_t(rank) - 1);
            g.note("axis", axis);
            g.note("exclusive", o.fExclusive);
            g.note("reverse", o.fReverse);
            g.op(eOp_Cumsum, {in, g.ints({}, {axis})}, {g.plainResult(g.type(), true)}, o);
            return true;
        }

        // CAST from the numbers' type to another plain type.
        bool cast(cGenerator& g)
        {
            if (g.quantised() || g.numbers() == eNumbers::Int8PerChannel)
                return false;
            const std::vector<eTensorType> targets = {eTensorType::Float32, eTensorType::Int32, eTensorType::Int64,
                                                      eTensorType::Bool, eTensorType::UInt8, eTensorType::Int16};
            eTensorType to = g.pick(targets);
            // Draws again until the type differs from the input's, which the list makes possible
            // for every number kind.
            while (to == g.type())
                to = g.pick(targets);
            g.note("to", int64_t(to));
            const int32_t in = anyInput(g, g.dims(size_t(g.integer(1, 3)), 1, 5), 10.0f);
            g.op(eOp_Cast, {in}, {g.plainResult(to, true)});
            return true;
        }

        // SHAPE alone, or a shape computed from it reaching a RESHAPE: the input reshaped to its
        // dimensions in turned order.
        bool shape(cGenerator& g)
        {
            if (!numericNumbers(g, true))
                return false;
            const std::vector<int32_t> dims = g.dims(3, 1, 4);
            const int32_t in = anyInput(g, dims);
            cOperatorOptions o;
            const eTensorType type = g.coin() ? eTensorType::Int64 : eTensorType::Int32;
            o.fOutputType = codeOfTensorType(type);
            // The computed shape goes to a RESHAPE as int32 values, so the int64 result takes the
            // other branch.
            const bool reshape = type == eTensorType::Int32 && g.coin();
            g.note("reshape", reshape);
            const int32_t shapeOf = g.plainResult(type, false);
            g.op(eOp_Shape, {in}, {shapeOf}, o);
            // The WebAssembly build gives no values for a graph output SHAPE writes itself.
            if (!reshape)
                g.op(eOp_Cast, {shapeOf}, {g.plainResult(eTensorType::Float32, true)});
            else
            {
                const int32_t turned = g.plainResult(eTensorType::Int32, false);
                // Turns the order of the dimensions: a shape of {2, 3, 4} becomes {4, 2, 3}. The
                // count is the same, so the reshape fits whatever the dimensions are.
                g.op(eOp_Gather, {shapeOf, g.ints({3}, {2, 0, 1})}, {turned});
                g.op(eOp_Reshape, {in, turned}, {g.quantised() ? g.outputLike(in) : g.plainResult(g.type(), true)});
            }
            return true;
        }

        bool fill(cGenerator& g)
        {
            if (!numericNumbers(g, false) && g.numbers() != eNumbers::Bool)
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 4);
            // The value is the graph's input, a scalar, while the dimensions are a constant, so
            // the result's shape is known before the model runs.
            const int32_t value = anyInput(g, {});
            g.op(eOp_Fill, {g.ints({int32_t(dims.size())}, dims), value}, {g.plainResult(g.type(), true)});
            return true;
        }

        bool zerosLike(cGenerator& g)
        {
            if (!numericNumbers(g, false))
                return false;
            const int32_t in = anyInput(g, g.dims(size_t(g.integer(1, 3)), 1, 4));
            g.op(eOp_ZerosLike, {in}, {g.plainResult(g.type(), true)});
            return true;
        }

        // RANGE of constants, added to an input so the graph has one.
        bool range(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float && g.numbers() != eNumbers::Int32)
                return false;
            const bool ints = g.numbers() == eNumbers::Int32;
            const int32_t start = g.integer(-5, 5), delta = g.pick(std::vector<int32_t>{-3, -2, -1, 1, 2, 3});
            const int32_t direction = delta > 0 ? 1 : -1;
            // Steps of 2 from start 2 with delta -3 give a limit of -4, and so 2 and -1 for int32.
            // The float form starts at 2.25 with delta -2.25 and gives 2.25, 0 and -2.25. No steps
            // gives an empty int32 range, while the float one still holds its first value.
            const int32_t limit = start + delta * g.integer(0, 6) + (ints ? 0 : direction * g.integer(0, 1));
            g.note("range", {start, limit, delta});
            int32_t s, l, d;
            if (ints)
            {
                s = g.ints({}, {start});
                l = g.ints({}, {limit});
                d = g.ints({}, {delta});
            }
            else
            {
                // Started a little before the integer start, so the limit is always ahead.
                s = g.fWriter.addConstant("start", {}, {float(start) - 0.25f * float(direction)});
                l = g.fWriter.addConstant("limit", {}, {float(limit)});
                d = g.fWriter.addConstant("delta", {}, {float(delta) * 0.75f});
            }
            const int32_t values = g.plainResult(g.type(), false);
            g.op(eOp_Range, {s, l, d}, {values});
            // One element, which broadcasts over however many values the range has.
            const int32_t in = anyInput(g, {1});
            g.op(eOp_Add, {values, in}, {g.plainResult(g.type(), true)});
            return true;
        }

        // Operators that move values: any numbers, quantised ones keep their quantisation.
        bool movable(const cGenerator& g) { return numericNumbers(g, true) || g.numbers() == eNumbers::Bool; }
        // Quantised numbers must go through outputLike: these operators copy stored values, so a
        // result with another scale or zero point would mean other numbers.
        int32_t movedResult(cGenerator& g, int32_t iInput)
        {
            return g.quantised() ? g.outputLike(iInput) : g.plainResult(g.type(), true);
        }

        bool expandDims(cGenerator& g)
        {
            if (!movable(g))
                return false;
            const size_t rank = size_t(g.integer(0, 3));
            const int32_t in = anyInput(g, g.dims(rank, 1, 4));
            // The new dimension can go before, between or after the old ones, so there are rank +
            // 1 places. For rank 2 the axis is -3 to 2, and a scalar can get its first dimension.
            const int32_t axis = g.integer(-int32_t(rank) - 1, int32_t(rank));
            g.note("axis", axis);
            g.op(eOp_ExpandDims, {in, g.ints({}, {axis})}, {movedResult(g, in)});
            return true;
        }

        bool broadcastTo(cGenerator& g)
        {
            if (!movable(g))
                return false;
            const std::vector<int32_t> target = g.dims(size_t(g.integer(1, 4)), 1, 4);
            // Shapes are matched from the last dimension, so the input drops some leading
            // dimensions of the target, keeping at least one, and turns some of the rest into 1. A
            // target of {2, 3, 4} may have an input of {3, 4} or {1, 4}.
            std::vector<int32_t> dims(target.begin() + g.integer(0, int32_t(target.size()) - 1), target.end());
            for (int32_t& d : dims)
                if (g.coin(0.4))
                    d = 1;
            const int32_t in = anyInput(g, dims);
            g.note("to", target);
            g.op(eOp_BroadcastTo, {in, g.ints({int32_t(target.size())}, target)}, {movedResult(g, in)});
            return true;
        }

        bool tile(cGenerator& g)
        {
            if (!movable(g))
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 3);
            const std::vector<int32_t> multiples = g.dims(dims.size(), 1, 3);
            const int32_t in = anyInput(g, dims);
            g.note("multiples", multiples);
            g.op(eOp_Tile, {in, g.ints({int32_t(dims.size())}, multiples)}, {movedResult(g, in)});
            return true;
        }

        bool gather(cGenerator& g)
        {
            if (!movable(g))
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 4);
            cOperatorOptions o;
            o.fAxis = g.integer(0, int32_t(dims.size()) - 1);
            // Rank 0 is a single index, which removes the gathered axis from the result. The
            // indices are drawn within the axis and may repeat.
            const std::vector<int32_t> indexDims = g.dims(size_t(g.integer(0, 2)), 1, 3);
            std::vector<int64_t> indices(size_t(elementCount(indexDims)));
            for (int64_t& i : indices)
                i = g.integer(0, dims[size_t(o.fAxis)] - 1);
            const bool wide = g.coin();
            g.note("axis", o.fAxis);
            g.note("indices", indexDims);
            const int32_t in = anyInput(g, dims);
            g.op(eOp_Gather, {in, g.typedConstant(wide ? eTensorType::Int64 : eTensorType::Int32, indexDims, indices)},
                 {movedResult(g, in)}, o);
            return true;
        }

        bool gatherNd(cGenerator& g)
        {
            if (!movable(g))
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 4);
            // How many leading dimensions a tuple addresses. With {3, 4, 2} and a depth of 2, the
            // tuple (2, 3) picks the last two values, and with a depth of 3 a tuple picks one.
            const int32_t depth = g.integer(1, int32_t(dims.size()));
            std::vector<int32_t> indexDims = g.dims(size_t(g.integer(0, 2)), 1, 3);
            indexDims.push_back(depth);
            std::vector<int64_t> indices;
            // indexDims ends with the depth, so dividing the element count by it gives the number
            // of tuples. Entry d of a tuple stays below dims[d].
            for (int64_t t = 0; t < elementCount(indexDims) / depth; ++t)
                for (int32_t d = 0; d < depth; ++d)
                    indices.push_back(g.integer(0, dims[size_t(d)] - 1));
            g.note("indices", indexDims);
            const int32_t in = anyInput(g, dims);
            g.op(eOp_GatherNd, {in, g.typedConstant(eTensorType::Int32, indexDims, indices)}, {movedResult(g, in)});
            return true;
        }

        // SCATTER_ND of distinct indices (TensorFlow Lite adds repeated ones in an order of its own).
        bool scatterNd(cGenerator& g)
        {
            if (!numericNumbers(g, false))
                return false;
            const std::vector<int32_t> shape = g.dims(size_t(g.integer(1, 3)), 1, 4);
            const int32_t depth = g.integer(1, int32_t(shape.size()));
            int64_t slots = 1;
            for (int32_t d = 0; d < depth; ++d)
                slots *= shape[size_t(d)];
            // Numbers the places a tuple can address. After the shuffle the first count of them
            // are taken, so no place is written twice.
            std::vector<int64_t> order(static_cast<size_t>(slots));
            std::iota(order.begin(), order.end(), 0);
            // The generator's engine is private, so the shuffle runs on an engine of its own,
            // seeded by a single draw. However many places there are, the generator moves on by
            // that one draw.
            std::shuffle(order.begin(), order.end(), std::mt19937(uint32_t(g.integer(0, 1 << 20))));
            const int32_t count = g.integer(1, int32_t(slots));
            std::vector<int64_t> indices;
            for (int32_t t = 0; t < count; ++t)
            {
                std::vector<int64_t> tuple(static_cast<size_t>(depth));
                int64_t rest = order[size_t(t)];
                for (int32_t d = depth; d-- > 0;)
                {
                    tuple[size_t(d)] = rest % shape[size_t(d)];
                    rest /= shape[size_t(d)];
                }
                indices.insert(indices.end(), tuple.begin(), tuple.end());
            }
            std::vector<int32_t> updateDims = {count};
            // An update holds what a tuple leaves unaddressed. For shape {2, 3, 4} and depth 2,
            // place 5 becomes the tuple (1, 2), and the updates are {count, 4}.
            updateDims.insert(updateDims.end(), shape.begin() + depth, shape.end());
            g.note("shape", shape);
            const int32_t updates = anyInput(g, updateDims);
            g.op(eOp_ScatterNd, {g.typedConstant(eTensorType::Int32, {count, depth}, indices), updates,
                                 g.ints({int32_t(shape.size())}, shape)},
                 {g.plainResult(g.type(), true)});
            return true;
        }

        bool topK(cGenerator& g)
        {
            if (!numericNumbers(g, true, false))
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 6);
            // Real values rarely repeat; integers would tie, whose order TensorFlow Lite leaves open.
            if (g.numbers() != eNumbers::Float)
                return false;
            const int32_t in = anyInput(g, dims);
            // At least one: the WebAssembly build's wrapper fails to hand back an empty result.
            const int32_t k = g.integer(1, dims.back());
            g.note("k", k);
            // The lists in braces are evaluated from left to right, so the values become the first
            // graph output and their positions the second.
            g.op(eOp_TopKV2, {in, g.ints({}, {k})}, {movedResult(g, in), g.plainResult(eTensorType::Int32, true)});
            return true;
        }

        bool mirrorPad(cGenerator& g)
        {
            if (!movable(g))
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 4);
            cOperatorOptions o;
            o.fMirrorMode = g.integer(0, 1);
            std::vector<int32_t> pads;
            // Mode 0 mirrors without repeating the edge, so a dimension of d has d - 1 values to
            // give. The other mode repeats the edge and can give all d. A dimension of 1 is thus
            // not padded in mode 0.
            for (int32_t d : dims)
                for (int side = 0; side < 2; ++side)
                    pads.push_back(g.integer(0, d - (o.fMirrorMode == 0 ? 1 : 0)));
            g.note("mode", o.fMirrorMode);
            g.note("pads", pads);
            const int32_t in = anyInput(g, dims);
            g.op(eOp_MirrorPad, {in, g.ints({int32_t(dims.size()), 2}, pads)}, {movedResult(g, in)}, o);
            return true;
        }

        bool padV2(cGenerator& g)
        {
            if (!numericNumbers(g, true))
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 4);
            std::vector<int32_t> pads;
            for (size_t d = 0; d < dims.size() * 2; ++d)
                pads.push_back(g.integer(0, 2));
            const int32_t in = anyInput(g, dims);
            int32_t value;
            // The float fill is a real value. For quantised numbers the constant is drawn as a
            // stored value of 0 to 100 and carries the input's quantisation, so it can be copied
            // as it is.
            if (g.numbers() == eNumbers::Float)
                value = g.fWriter.addConstant("value", {}, {g.real(-2.0f, 2.0f)});
            else
                value = g.typedConstant(g.type(), {}, {g.integer(0, 100)}, g.quantisationOf(in));
            g.op(eOp_PadV2, {in, g.ints({int32_t(dims.size()), 2}, pads), value}, {movedResult(g, in)});
            return true;
        }

        tWrite blocks(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (!numericNumbers(g, true))
                    return false;
                cOperatorOptions o;
                o.fBlockSize = g.integer(1, 3);
                const int32_t b = o.fBlockSize;
                // The sizes are built from the block so that they divide evenly: height and width
                // for SPACE_TO_DEPTH, and the depth by b x b for DEPTH_TO_SPACE. A block of 1
                // leaves the shape as it is.
                const std::vector<int32_t> dims =
                    iCode == eOp_SpaceToDepth
                        ? std::vector<int32_t>{g.integer(1, 2), b * g.integer(1, 3), b * g.integer(1, 3), g.integer(1, 3)}
                        : std::vector<int32_t>{g.integer(1, 2), g.integer(1, 3), g.integer(1, 3), b * b * g.integer(1, 3)};
                g.note("block", b);
                const int32_t in = anyInput(g, dims);
                g.op(iCode, {in}, {movedResult(g, in)}, o);
                return true;
            };
        }

        bool reverse(cGenerator& g)
        {
            if (!movable(g))
                return false;
            const size_t rank = size_t(g.integer(1, 4));
            const int32_t in = anyInput(g, g.dims(rank, 1, 4));
            const int32_t axis = g.integer(0, int32_t(rank) - 1);
            g.note("axis", axis);
            g.op(eOp_ReverseV2, {in, g.ints({1}, {axis})}, {movedResult(g, in)});
            return true;
        }

        // LSTM, UNIDIRECTIONAL_SEQUENCE_LSTM and BIDIRECTIONAL_SEQUENCE_LSTM of float32: coupled
        // input gates, peepholes, a projection and clipping drawn at random for each cell, and for the
        // bidirectional one an auxiliary input (added to both cells' gates, or the backward cell's
        // input) and merged results; the states are zero variable tensors. With int8 numbers, the
        // hybrid form: int8 weight matrices, float32 activations, biases and states.
        tWrite lstm(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Float && g.numbers() != eNumbers::Int8)
                    return false;
                const bool sequence = iCode != eOp_Lstm, both = iCode == eOp_BidirectionalSequenceLstm;
                const int32_t batches = g.integer(1, 2), inputs = g.integer(1, 4), steps = g.integer(1, 4);
                cOperatorOptions o;
                o.fActivation = eActivation_Tanh;
                // A clip of 0 means none. Where drawn, the bounds are low enough to be reached by
                // values of this size.
                o.fCellClip = g.coin(0.3) ? 0.8f : 0.0f;
                o.fProjClip = g.coin(0.2) ? 0.5f : 0.0f;
                o.fTimeMajor = sequence && g.coin();
                o.fMergeOutputs = both && g.coin();
                g.note("steps", steps);
                g.note("timeMajor", o.fTimeMajor);
                const std::vector<int32_t> inDims = !sequence ? std::vector<int32_t>{batches, inputs}
                                                    : o.fTimeMajor ? std::vector<int32_t>{steps, batches, inputs}
                                                                   : std::vector<int32_t>{batches, steps, inputs};
                // Operands sit at fixed positions and -1 marks one that is left out, so the list
                // starts out empty and the drawn parts fill their places.
                std::vector<int32_t> operands(both ? 48 : 24, -1);
                operands[0] = g.floatInput(inDims, 1.0f);
                // 0: none, 1: added to both cells' gates, 2: the backward cell's input.
                const int32_t aux = both ? g.pick(std::vector<int32_t>{0, 0, 1, 2}) : 0;
                // An auxiliary input added to the gates has weights of its own and so may have
                // another width. One that replaces the backward cell's input is multiplied by that
                // cell's input weights and must be as wide as the main input.
                const int32_t auxInputs = aux == 1 ? g.integer(1, 3) : inputs;
                if (aux > 0)
                    operands[39] = g.floatInput({inDims[0], inDims[1], auxInputs}, 1.0f);
                g.note("aux", aux);
                // weights gives float32 for float numbers and int8 with one scale for int8
                // numbers, which is all that separates the hybrid form. The quantisation is
                // dropped, as the biases stay float32 and no scale has to be derived from it.
                auto matrix = [&](int32_t iRows, int32_t iColumns) {
                    cQuantization q;
                    return g.weights({iRows, iColumns}, 0.6f, 0, q);
                };
                auto vector = [&](int32_t iCount) { return g.fWriter.addConstant("v", {iCount}, g.reals(size_t(iCount), 0.5f)); };
                for (int direction = 0; direction < (both ? 2 : 1); ++direction)
                {
                    // The backward cell repeats the forward cell's layout from position 18 on.
                    // From first there are four input weights, four recurrent weights, three
                    // peepholes, four biases and the two projection operands, seventeen in all.
                    const size_t first = direction == 0 ? 1 : 18;
                    const int32_t cells = g.integer(1, 4);
                    const bool coupled = g.coin(0.3), peepholes = g.coin(0.4), projection = g.coin(0.4);
                    const int32_t outputs = projection ? g.integer(1, 3) : cells;
                    g.note("cells", cells);
                    g.note("coupled", coupled);
                    g.note("peepholes", peepholes);
                    g.note("projection", projection);
                    // Gate 0 is the input gate. A coupled cell derives it from the forget gate, so
                    // its weights, its bias and, below, its peephole are left out together;
                    // filling in just some of them would describe no valid cell.
                    for (int32_t gate = coupled ? 1 : 0; gate < 4; ++gate)
                    {
                        operands[first + size_t(gate)] = matrix(cells, inputs);
                        operands[first + size_t(4 + gate)] = matrix(cells, outputs);
                        operands[first + size_t(11 + gate)] = vector(cells);
                        if (aux == 1)
                            operands[size_t(direction == 0 ? 40 : 44) + size_t(gate)] = matrix(cells, auxInputs);
                    }
                    if (peepholes)
                        for (int32_t p = coupled ? 1 : 0; p < 3; ++p)
                            operands[first + size_t(8 + p)] = vector(cells);
                    // With a projection the output is narrower or wider than the cell, and outputs
                    // then also sets the width of the recurrent weights and of the output state.
                    // Without one, outputs equals cells.
                    if (projection)
                    {
                        operands[first + 15] = matrix(outputs, cells);
                        if (g.coin())
                            operands[first + 16] = vector(outputs);
                    }
                    // Two states for a cell, the output state and then the cell state. In the
                    // bidirectional form they follow both cells' weights, at 35 and 36 and at 37
                    // and 38; otherwise they are at 18 and 19. Marking them variable makes them
                    // state the operator keeps instead of graph inputs.
                    const size_t states = both ? size_t(35 + 2 * direction) : 18;
                    for (auto [at, columns] : {std::pair<size_t, int32_t>{states, outputs}, {states + 1, cells}})
                    {
                        operands[at] = g.fWriter.addTensor("state", eTensorType::Float32, {batches, columns});
                        g.fWriter.setVariable(operands[at]);
                    }
                }
                // LSTM ends after its two states. The sequence form keeps four more places, which
                // stay at -1.
                if (!both)
                    operands.resize(sequence ? 24 : 20);
                std::vector<int32_t> results = {g.plainResult(eTensorType::Float32, true)};
                if (both && !o.fMergeOutputs)
                    results.push_back(g.plainResult(eTensorType::Float32, true));
                g.op(iCode, operands, results, o);
                return true;
            };
        }

        tWrite rnn(int32_t iCode)
        {
            return [=](cGenerator& g) {
                const bool sequence = iCode != eOp_Rnn, both = iCode == eOp_BidirectionalSequenceRnn;
                if (g.numbers() != eNumbers::Float)
                    return false;
                const int32_t batches = g.integer(1, 2), inputs = g.integer(1, 4), units = g.integer(1, 4), steps = g.integer(1, 3);
                cOperatorOptions o;
                o.fActivation = g.pick(std::vector<int32_t>{1, 4});  // RELU, TANH
                o.fTimeMajor = sequence && g.coin();
                g.note("units", units);
                g.note("timeMajor", o.fTimeMajor);
                const std::vector<int32_t> inDims = !sequence ? std::vector<int32_t>{batches, inputs}
                                                    : o.fTimeMajor ? std::vector<int32_t>{steps, batches, inputs}
                                                                   : std::vector<int32_t>{batches, steps, inputs};
                const int32_t in = g.floatInput(inDims, 1.0f);
                auto constant = [&](std::vector<int32_t> iDims) {
                    return g.fWriter.addConstant("w", iDims, g.reals(size_t(std::accumulate(iDims.begin(), iDims.end(), 1,
                                                                                               std::multiplies<int32_t>())),
                                                                     0.6f));
                };
                std::vector<int32_t> operands = {in};
                // Counts down so that the last cell pushed gets the unit count drawn and noted
                // above. In the bidirectional form the first cell draws a count of its own, so the
                // note describes the second one.
                for (int direction = both ? 2 : 1; direction > 0; --direction)
                {
                    const int32_t n = direction == 1 ? units : g.integer(1, 4);
                    operands.push_back(constant({n, inputs}));
                    operands.push_back(constant({n, n}));
                    operands.push_back(constant({n}));
                    // The state is as wide as the cell and has a row for each batch. It is added
                    // without being registered as an input, and marked variable so that the
                    // operator keeps it.
                    operands.push_back(g.fWriter.addTensor("state", eTensorType::Float32, {batches, n}));
                    g.fWriter.setVariable(operands.back());
                }
                o.fMergeOutputs = both && g.coin();
                g.note("merged", o.fMergeOutputs);
                std::vector<int32_t> results = {g.plainResult(eTensorType::Float32, true)};
                if (both && !o.fMergeOutputs)
                    results.push_back(g.plainResult(eTensorType::Float32, true));
                g.op(iCode, operands, results, o);
                return true;
            };
        }

        bool svdf(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float)
                return false;
            const int32_t batches = g.integer(1, 2), inputs = g.integer(1, 5), rank = g.integer(1, 2);
            // A unit is the sum of rank filters, so the number of filters is units x rank: 3 units
            // of rank 2 have 6 rows of weights.
            const int32_t units = g.integer(1, 3), memory = g.integer(1, 4), filters = units * rank;
            cOperatorOptions o;
            o.fRank = rank;
            o.fActivation = g.pick(std::vector<int32_t>{eActivation_None, eActivation_Relu});
            g.note("rank", rank);
            g.note("memory", memory);
            const int32_t in = g.floatInput({batches, inputs}, 1.0f);
            const int32_t feature = g.fWriter.addConstant("feature", {filters, inputs}, g.reals(size_t(filters * inputs), 0.7f));
            const int32_t time = g.fWriter.addConstant("time", {filters, memory}, g.reals(size_t(filters * memory), 0.7f));
            const int32_t bias = g.coin() ? g.fWriter.addConstant("bias", {units}, g.reals(size_t(units), 0.5f)) : -1;
            // The state holds memory past values for each filter and batch, so a row has filters x
            // memory values. A left-out bias is given as -1 and keeps its place before the state.
            const int32_t state = g.fWriter.addTensor("state", eTensorType::Float32, {batches, filters * memory});
            g.fWriter.setVariable(state);
            g.op(eOp_Svdf, {in, feature, time, bias, state}, {g.plainResult(eTensorType::Float32, true)}, o);
            return true;
        }

        // RFFT2D of a float input and one part of its spectrum (complex values are never a graph
        // output here).
        tWrite spectrum(int32_t iPart)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Float)
                    return false;
                // Rank 2 or 3: a batch dimension or none, then the rows and columns of the signal.
                std::vector<int32_t> dims = g.dims(size_t(g.integer(0, 1)), 1, 2);
                dims.push_back(g.integer(1, 5));
                dims.push_back(g.integer(1, 9));
                // The lengths are powers of two, 1 to 4 rows by 2 to 16 columns. They are drawn
                // apart from the signal's size, so the signal can be larger or smaller than the
                // transform.
                const int32_t rows = 1 << g.integer(0, 2), columns = 1 << g.integer(1, 4);
                g.note("fft", {rows, columns});
                const int32_t in = g.floatInput(dims, 1.0f);
                const int32_t complex = g.fWriter.addTensor("spectrum", eTensorType::Complex64, {});
                g.op(eOp_Rfft2d, {in, g.ints({2}, {rows, columns})}, {complex});
                g.op(iPart, {complex}, {g.plainResult(eTensorType::Float32, true)});
                return true;
            };
        }

        bool addN(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float && g.numbers() != eNumbers::Int32)
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 4);
            std::vector<int32_t> inputs;
            // TensorFlow Lite leaves the result of a single-input ADD_N unwritten.
            for (int32_t i = g.integer(2, 4); i > 0; --i)
                inputs.push_back(anyInput(g, dims));
            g.op(eOp_AddN, inputs, {g.plainResult(g.type(), true)});
            return true;
        }

        bool embeddingLookup(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float)
                return false;
            std::vector<int32_t> dims = g.dims(size_t(g.integer(2, 3)), 1, 4);
            std::vector<int64_t> ids(size_t(g.integer(1, 5)));
            // An id names a row of the table, so it stays below the first dimension. Rows may
            // repeat or be left out.
            for (int64_t& id : ids)
                id = g.integer(0, dims[0] - 1);
            const int32_t values = anyInput(g, dims);
            g.op(eOp_EmbeddingLookup, {g.typedConstant(eTensorType::Int32, {int32_t(ids.size())}, ids), values},
                 {g.plainResult(g.type(), true)});
            return true;
        }

        bool oneHot(cGenerator& g)
        {
            if (!numericNumbers(g, false) && g.numbers() != eNumbers::Bool)
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(0, 2)), 1, 4);
            const int32_t depth = g.integer(1, 5);
            // Drawn from -1 to depth, so both ends lie outside the valid range of 0 to depth - 1,
            // and such an index gives a row of off values.
            const int32_t indices = g.plainInput(eTensorType::Int32, dims, -1.0f, float(depth));
            cOperatorOptions o;
            // The result has one dimension more than the indices, so the depth can go at any
            // position up to their rank, and -1 puts it last.
            o.fAxis = g.integer(-1, int32_t(dims.size()));
            g.note("depth", depth);
            g.note("axis", o.fAxis);
            int32_t on, off;
            if (g.numbers() == eNumbers::Float)
            {
                on = g.fWriter.addConstant("on", {}, {g.real(0.5f, 2.0f)});
                off = g.fWriter.addConstant("off", {}, {g.real(-1.0f, 0.0f)});
            }
            else
            {
                on = g.typedConstant(g.type(), {}, {1});
                off = g.typedConstant(g.type(), {}, {g.numbers() == eNumbers::Bool ? 0 : -3});
            }
            g.op(eOp_OneHot, {indices, g.ints({}, {depth}), on, off}, {g.plainResult(g.type(), true)}, o);
            return true;
        }

        tWrite segmentReduce(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Float && g.numbers() != eNumbers::Int32)
                    return false;
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 4);
                const int32_t count = g.integer(1, 4);
                // Ids come in no order and may leave a segment without rows, so the empty
                // segment's value is compared as well.
                std::vector<int64_t> ids(static_cast<size_t>(dims[0]));
                for (int64_t& id : ids)
                    id = g.integer(0, count - 1);
                g.note("segments", count);
                const int32_t data = anyInput(g, dims, iCode == eOp_UnsortedSegmentProd ? 0.15f : 2.0f);
                g.op(iCode, {data, g.typedConstant(eTensorType::Int32, {dims[0]}, ids), g.ints({}, {count})},
                     {g.plainResult(g.type(), true)});
                return true;
            };
        }

        bool dynamicUpdateSlice(cGenerator& g)
        {
            // TensorFlow Lite has no uint8 kernel of it.
            if (!numericNumbers(g, true) || g.numbers() == eNumbers::UInt8)
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 5);
            std::vector<int32_t> update, starts;
            for (int32_t d : dims)
            {
                update.push_back(g.integer(1, d));
                // Starts can lie outside the place where the update fits. With a dimension of 5
                // and an update of 3, a start of 4 is moved back to 2 and -1 to 0.
                starts.push_back(g.integer(-1, d));  // clamped into place
            }
            g.note("starts", starts);
            const int32_t operand = anyInput(g, dims);
            const int32_t values = g.quantised() ? g.inputQuantised(update, 2.0f, g.quantisationOf(operand)) : anyInput(g, update);
            g.op(eOp_DynamicUpdateSlice, {operand, values, g.ints({int32_t(dims.size())}, starts)}, {movedResult(g, operand)});
            return true;
        }

        tWrite matrixDiagonal(bool iSet)
        {
            return [=](cGenerator& g) {
                // TensorFlow Lite's bool diagonals do not come back through its wrapper.
                if (!movable(g) || (iSet && g.numbers() == eNumbers::Bool))
                    return false;
                std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 4);
                const int32_t in = anyInput(g, dims);
                if (!iSet)
                {
                    g.op(eOp_MatrixDiag, {in}, {movedResult(g, in)});
                    return true;
                }
                // Setting a diagonal needs a matrix, so the drawn rank of 1 gives no model: some
                // seeds have none even for numbers this operator takes. The input already added
                // goes away with the generator.
                if (dims.size() < 2)
                    return false;
                std::vector<int32_t> diagonal(dims.begin(), dims.end() - 2);
                // The diagonal of a matrix is as long as its shorter side, with the leading
                // dimensions as a batch: {2, 3, 4} takes a diagonal of {2, 3}.
                diagonal.push_back(std::min(dims[dims.size() - 2], dims.back()));
                const int32_t values = g.quantised() ? g.inputQuantised(diagonal, 2.0f, g.quantisationOf(in)) : anyInput(g, diagonal);
                g.op(eOp_MatrixSetDiag, {in, values}, {movedResult(g, in)});
                return true;
            };
        }

        bool localResponseNormalization(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float)
                return false;
            cOperatorOptions o;
            o.fRadius = g.integer(0, 3);
            // A bias of at least 1 and a positive factor keep the sum that is raised to a power at
            // 1 or more, so the division stays finite.
            o.fBias = g.real(1.0f, 2.0f);
            o.fLrnAlpha = g.real(0.1f, 1.0f);
            o.fLrnBeta = g.real(0.25f, 0.75f);
            g.note("radius", o.fRadius);
            const int32_t in = g.floatInput({1, g.integer(1, 3), g.integer(1, 3), g.integer(1, 8)});
            g.op(eOp_LocalResponseNormalization, {in}, {g.plainResult(eTensorType::Float32, true)}, o);
            return true;
        }

        tWrite bits(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Int32)
                    return false;
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 4);
                std::vector<int32_t> other = dims;
                for (int32_t& d : other)
                    if (g.coin(0.3))
                        d = 1;
                const int32_t a = g.plainInput(eTensorType::Int32, dims, -100000.0f, 100000.0f);
                // Shift counts stay at 20 or below, as a shift by the 32 bits of the type or by a
                // negative count has no defined result.
                const int32_t b = iCode == eOp_RightShift ? g.plainInput(eTensorType::Int32, other, 0.0f, 20.0f)
                                                          : g.plainInput(eTensorType::Int32, other, -100000.0f, 100000.0f);
                g.op(iCode, {a, b}, {g.plainResult(eTensorType::Int32, true)});
                return true;
            };
        }

        bool broadcastArgs(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Int32 && g.numbers() != eNumbers::Int64)
                return false;
            const std::vector<int32_t> a = g.dims(size_t(g.integer(1, 4)), 1, 4);
            // The second shape is the end of the first with some dimensions set to 1, so the two
            // can be broadcast and the result is the first shape. Both are constants, so the model
            // has no graph input.
            std::vector<int32_t> b(a.begin() + g.integer(0, int32_t(a.size()) - 1), a.end());
            for (int32_t& d : b)
                if (g.coin(0.4))
                    d = 1;
            g.note("shapes", a);
            const std::vector<int64_t> wideA(a.begin(), a.end()), wideB(b.begin(), b.end());
            const int32_t args = g.plainResult(g.type(), false);
            g.op(eOp_BroadcastArgs, {g.typedConstant(g.type(), {int32_t(a.size())}, wideA),
                                     g.typedConstant(g.type(), {int32_t(b.size())}, wideB)},
                 {args});
            // Through a CAST, as the WebAssembly build gives no values for outputs computed while preparing.
            g.op(eOp_Cast, {args}, {g.plainResult(eTensorType::Float32, true)});
            return true;
        }

        bool reverseSequence(cGenerator& g)
        {
            // TensorFlow Lite's int8 form gives other values than its uint8 one: it is left out.
            if (!numericNumbers(g, true) || g.numbers() == eNumbers::Int8)
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(2, 3)), 1, 4);
            cOperatorOptions o;
            o.fSeqDim = g.integer(0, int32_t(dims.size()) - 1);
            // The two dimensions must differ. The rank is at least 2, so the loop comes to an end.
            do
                o.fBatchDim = g.integer(0, int32_t(dims.size()) - 1);
            while (o.fBatchDim == o.fSeqDim);
            std::vector<int32_t> lengths(static_cast<size_t>(dims[size_t(o.fBatchDim)]));
            // One length for each entry of the batch dimension, from 0 to the whole sequence; 0
            // and 1 leave the entry as it is.
            for (int32_t& l : lengths)
                l = g.integer(0, dims[size_t(o.fSeqDim)]);
            g.note("dims", {o.fSeqDim, o.fBatchDim});
            const int32_t in = anyInput(g, dims);
            g.op(eOp_ReverseSequence, {in, g.ints({int32_t(lengths.size())}, lengths)}, {movedResult(g, in)}, o);
            return true;
        }

        bool segmentSum(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float && g.numbers() != eNumbers::Int32)
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 5);
            std::vector<int64_t> ids(static_cast<size_t>(dims[0]));
            // Ids start at 0 or 1 and rise by 0 or 1, so they do not decrease, as this operator
            // needs them. A start of 1, as in {1, 1, 2}, leaves segment 0 without rows.
            int64_t id = g.integer(0, 1);
            for (int64_t& value : ids)
            {
                value = id;
                id += g.integer(0, 1);
            }
            const int32_t data = anyInput(g, dims);
            g.op(eOp_SegmentSum, {data, g.typedConstant(eTensorType::Int32, {dims[0]}, ids)}, {g.plainResult(g.type(), true)});
            return true;
        }

        // CONV_3D and CONV_3D_TRANSPOSE, float32 only (as TensorFlow Lite's kernels), a bias or none.
        bool volumeConvolution(cGenerator& g, bool iTransposed)
        {
            if (g.numbers() != eNumbers::Float)
                return false;
            cOperatorOptions o;
            o.fPaddingValid = g.coin();
            o.fStrideD = g.integer(1, 2);
            o.fStrideH = g.integer(1, 2);
            o.fStrideW = g.integer(1, 2);
            if (o.fStrideD * o.fStrideH * o.fStrideW == 1 && g.coin(0.4))
            {
                o.fDilationD = g.integer(1, 2);
                o.fDilationH = g.integer(1, 2);
                o.fDilationW = g.integer(1, 2);
            }
            o.fActivation = g.activation();
            const std::vector<int32_t> kernel = g.dims(3, 1, 3);
            const int32_t dilations[3] = {o.fDilationD, o.fDilationH, o.fDilationW};
            const int32_t strides[3] = {o.fStrideD, o.fStrideH, o.fStrideW};
            std::vector<int32_t> size = g.dims(3, 1, 5);
            const int32_t batches = g.integer(1, 2), depth = g.integer(1, 3), outC = g.integer(1, 4);
            std::vector<int32_t> outSize(3);
            for (size_t a = 0; a < 3; ++a)
            {
                // The stretch a dilated kernel covers: 3 taps with a dilation of 2 reach over 5
                // positions.
                const int32_t effective = (kernel[a] - 1) * dilations[a] + 1;
                // Without padding the kernel must fit into the input at least once, so a smaller
                // input is enlarged. A transposed convolution has no such limit.
                if (!iTransposed && o.fPaddingValid)
                    size[a] = std::max(size[a], effective);
                // Used by the transposed form, which takes its output shape as an operand. With
                // size 3, stride 2 and a stretch of 3, VALID gives 7 and SAME gives 6.
                outSize[a] = o.fPaddingValid ? (size[a] - 1) * strides[a] + effective : size[a] * strides[a];
            }
            g.note("k", kernel);
            g.note("stride", {o.fStrideD, o.fStrideH, o.fStrideW});
            g.note("dilation", {o.fDilationD, o.fDilationH, o.fDilationW});
            g.note("valid", o.fPaddingValid);
            const bool biased = g.coin(0.7);
            g.note("bias", biased);
            cQuantization wq;
            const float range = 2.0f * std::sqrt(float(kernel[0] * kernel[1] * kernel[2] * depth)) + 1.0f;
            // The two forms order their operands and the filter's last two dimensions differently:
            // input then output channels here, output then input channels when transposed. As the
            // numbers are float32, the channel dimension passed to weights and the range have no
            // effect.
            if (!iTransposed)
            {
                const int32_t in = g.input({batches, size[0], size[1], size[2], depth});
                const int32_t filter = g.weights({kernel[0], kernel[1], kernel[2], depth, outC}, 1.0f, 0, wq);
                std::vector<int32_t> inputs = {in, filter};
                if (biased)
                    inputs.push_back(g.bias(outC, g.quantisationOf(in), wq));
                g.op(eOp_Conv3D, inputs, {g.output(range)}, o);
                return true;
            }
            const int32_t shape = g.ints({5}, {batches, outSize[0], outSize[1], outSize[2], outC});
            const int32_t filter = g.weights({kernel[0], kernel[1], kernel[2], outC, depth}, 1.0f, 0, wq);
            const int32_t in = g.input({batches, size[0], size[1], size[2], depth});
            std::vector<int32_t> inputs = {shape, filter, in};
            if (biased)
                inputs.push_back(g.bias(outC, g.quantisationOf(in), wq));
            g.op(eOp_Conv3DTranspose, inputs, {g.output(range)}, o);
            return true;
        }

        // DENSIFY of a random sparse layout (blocks, orders, dense and CSR levels, every index vector
        // type), float32 added to an input, float16 through DEQUANTIZE, int8 added to an int8 input.
        bool densify(cGenerator& g)
        {
            const eNumbers numbers = g.numbers();
            if (numbers != eNumbers::Float && numbers != eNumbers::Int8 && numbers != eNumbers::Int16)
                return false;
            // The int16 numbers stand for float16 values here (DENSIFY has no int16 form).
            const bool half = numbers == eNumbers::Int16;
            const eTensorType type = half ? eTensorType::Float16 : g.type();
            const size_t rank = size_t(g.integer(1, 3));
            std::vector<int32_t> dims = g.dims(rank, 1, 6);
            std::vector<int32_t> blockMap, blockSizes;
            // Up to two dimensions are split into blocks. An even size divides by 2, and 6 also by
            // 3, so a block always fits a whole number of times.
            for (size_t d = 0; d < rank; ++d)
                if (blockMap.size() < 2 && dims[d] % 2 == 0 && g.coin(0.4))
                {
                    blockMap.push_back(int32_t(d));
                    blockSizes.push_back(dims[d] == 6 && g.coin() ? 3 : 2);
                }
            std::vector<int32_t> order(rank);
            std::iota(order.begin(), order.end(), 0);
            if (g.coin(0.3))
                std::shuffle(order.begin(), order.end(), std::mt19937(uint32_t(g.integer(0, 1 << 20))));
            // Levels numbered from rank on stand for the inside of a block: rank + k belongs to
            // blockMap[k]. They follow the whole dimensions, so with rank 2 and dimension 1
            // blocked the order may be {1, 0, 2}.
            for (size_t k = 0; k < blockMap.size(); ++k)
                order.push_back(int32_t(rank + k));
            // Levels inside a block stay dense, so a kept block is stored whole with its zeros.
            // The test of the level comes first and spares the draw for them.
            std::vector<bool> compressed;
            for (int32_t at : order)
                compressed.push_back(size_t(at) < rank && g.coin(0.6));
            const uint8_t indexType = uint8_t(g.integer(1, 3));
            const size_t size = elementSize(type);
            const int64_t count = elementCount(dims);
            std::vector<uint8_t> dense(size_t(count) * size, 0);
            cQuantization q;
            // About half zeros, but never all: the WebAssembly build computes a DENSIFY of no values
            // otherwise (the sparse test checks that one against its zeros).
            const int64_t kept = g.integer(0, int32_t(count) - 1);
            for (int64_t i = 0; i < count; ++i)
            {
                if (i != kept && g.coin(0.5))
                    continue;  // a zero
                // A step of 0 is replaced by 1, so the kept element is truly non-zero and the
                // tensor does not become all zeros.
                int32_t step = g.integer(-16, 16);
                step = step == 0 ? 1 : step;
                if (type == eTensorType::Float32)
                {
                    const float value = 0.125f * float(step);
                    std::memcpy(&dense[size_t(i) * size], &value, size);
                }
                else if (half)
                {
                    // step / 8 as a half: exact, so both runtimes read the same value.
                    const float value = 0.125f * float(step);
                    // Rebuilds the float's bits as a half: the sign moves down, the exponent's
                    // offset falls from 127 to 15, a difference of 112, and the top 10 fraction
                    // bits stay. 0.125 has exponent field 124, which becomes 12 and gives 0x3000.
                    // Magnitudes of 0.125 to 2 in steps of 1/8 lose nothing.
                    uint32_t bits;
                    std::memcpy(&bits, &value, 4);
                    const uint16_t h = value == 0.0f ? 0
                                                     : uint16_t(((bits >> 16) & 0x8000u) | ((((bits >> 23) & 0xffu) - 112u) << 10) |
                                                                ((bits >> 13) & 0x3ffu));
                    std::memcpy(&dense[size_t(i) * size], &h, size);
                }
                else
                    dense[size_t(i)] = uint8_t(int8_t(step * 7));
            }
            // The same scale serves the sparse constant, its dense copy and the int8 input. Stored
            // values reach 16 x 7 = 112.
            if (type == eTensorType::Int8)
                q = {{0.02f}, {0}, 0};
            std::vector<uint8_t> values;
            // Fills values with the elements the layout keeps, in the order it visits them; that
            // buffer and not dense goes into the model.
            const cSparsity layout = sparseLayout(dims, dense, size, order, blockMap, blockSizes, compressed, indexType, values);
            g.note("dims", dims);
            g.note("order", order);
            g.note("blocks", blockMap);
            g.note("index type", indexType);
            g.note("float16", half);
            const int32_t sparse = g.fWriter.addSparseConstant("sparse", type, dims, layout, values, q);
            const int32_t densified = g.fWriter.addTensor("dense", type, {}, q);
            g.op(eOp_Densify, {sparse}, {densified});
            int32_t addend = densified;
            if (half)
            {
                addend = g.fWriter.addTensor("widened", eTensorType::Float32, {});
                g.op(eOp_Dequantize, {densified}, {addend});
            }
            const int32_t in = type == eTensorType::Int8 ? g.inputQuantised(dims, 2.0f, {{0.02f}, {0}, 0})
                                                         : g.floatInput(dims);
            // The largest int8 sum is 112 x 0.02 + 2 = 4.24, which is 115 steps of 0.037, so the
            // ADD does not saturate and a wrong dense value shows in the result.
            const int32_t out = type == eTensorType::Int8 ? g.outputQuantised({{0.037f}, {0}, 0})
                                                          : g.plainResult(eTensorType::Float32, true);
            g.op(eOp_Add, {addend, in}, {out});
            return true;
        }

        // A tensor between two operators, stored like iLike.
        int32_t between(cGenerator& g, eTensorType iType, int32_t iLike)
        {
            // The current tensor count makes the name distinct. The tensor is neither a graph
            // input nor an output.
            return g.fWriter.addTensor("between" + std::to_string(g.fWriter.tensorCount()), iType, {},
                                       g.quantised() ? g.quantisationOf(iLike) : cQuantization());
        }

        // UNIQUE of an input's values picked with repeats (so values recur). Its distinct values have
        // a shape known only while running, which the WebAssembly build of TensorFlow Lite gives back
        // only from an operator after it: a CAST to the same type.
        bool unique(cGenerator& g)
        {
            if (!numericNumbers(g, true))
                return false;
            const int32_t count = g.integer(1, 5);
            const int32_t picks = g.integer(1, 8);
            // Picks positions and not values: with more picks than positions, some must recur,
            // whatever the input holds.
            std::vector<int64_t> picked(static_cast<size_t>(picks));
            for (int64_t& p : picked)
                p = g.integer(0, count - 1);
            const int32_t in = anyInput(g, {count});
            const int32_t repeated = between(g, g.type(), in);
            g.op(eOp_Gather, {in, g.typedConstant(eTensorType::Int32, {picks}, picked)}, {repeated});
            const bool wide = g.coin();
            g.note("picks", picks);
            g.note("int64 indices", wide);
            cOperatorOptions o;
            // The option has to name the type of the positions tensor made below, so both follow
            // from wide.
            o.fOutputType = wide ? 4 : 2;
            const int32_t values = between(g, g.type(), in);
            // Registered before the values, which come from the CAST two operators later, so the
            // positions are the first graph output although UNIQUE lists them second.
            const int32_t positions = g.plainResult(wide ? eTensorType::Int64 : eTensorType::Int32, true);
            g.op(eOp_Unique, {repeated}, {values, positions}, o);
            g.op(eOp_Cast, {values}, {movedResult(g, in)});
            return true;
        }

        // WHERE of a constant condition (its result's shape known while allocating), or, for bool and
        // float numbers, of an input (the shape known only while running, given back through a CAST).
        bool where(cGenerator& g)
        {
            if (!numericNumbers(g, true) && g.numbers() != eNumbers::Bool)
                return false;
            const std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 4)), 1, 3);
            const int64_t cells = elementCount(dims);
            std::vector<int64_t> mask(size_t(cells), 0);
            for (int64_t& m : mask)
                m = g.coin(0.4) ? 1 : 0;
            mask[size_t(g.integer(0, int32_t(cells) - 1))] = 1;  // an empty result is no tensor to compare
            const bool fromInput = (g.numbers() == eNumbers::Bool || g.numbers() == eNumbers::Float) && g.coin();
            g.note("dims", dims);
            g.note("from input", fromInput);
            int32_t condition;
            if (!fromInput)
            {
                if (g.numbers() == eNumbers::Float)
                {
                    std::vector<float> values(mask.size());
                    for (size_t i = 0; i < mask.size(); ++i)
                        values[i] = mask[i] ? g.real(-2.0f, 2.0f) : 0.0f;
                    condition = g.fWriter.addConstant("condition", dims, values);
                }
                else
                {
                    // Keeps zeros at zero and makes the set cells 1 to 100, which fits int8. The
                    // quantised form has zero point 0, so a stored 0 is a real zero and counts as
                    // false.
                    for (int64_t& m : mask)
                        m *= g.numbers() == eNumbers::Bool ? 1 : g.integer(1, 100);
                    cQuantization q;
                    if (g.quantised())
                        q = {{0.05f}, {0}, 0};
                    condition = g.typedConstant(g.type(), dims, mask, q);
                }
                g.op(eOp_Where, {condition}, {g.plainResult(eTensorType::Int64, true)});
                return true;
            }
            const int32_t in = anyInput(g, dims);
            const int32_t masked = g.plainResult(g.type(), false);
            // The input alone could have no true cell, so it is combined with the constant mask:
            // for bool an OR, which sets at least the mask's cells, and for float32 a product,
            // which zeroes the cells outside it.
            if (g.numbers() == eNumbers::Bool)
                g.op(eOp_LogicalOr, {in, g.typedConstant(eTensorType::Bool, dims, mask)}, {masked});
            else
            {
                std::vector<float> ones(mask.begin(), mask.end());
                g.op(eOp_Mul, {in, g.fWriter.addConstant("mask", dims, ones)}, {masked});
            }
            const int32_t coordinates = g.plainResult(eTensorType::Int64, false);
            g.op(eOp_Where, {masked}, {coordinates});
            g.op(eOp_Cast, {coordinates}, {g.plainResult(eTensorType::Int32, true)});
            return true;
        }

        // NON_MAX_SUPPRESSION_V4/V5 of random boxes and scores with a constant max_output_size (so the
        // results' shapes are known while allocating); thresholds now and then outside [0, 1].
        tWrite nonMaxSuppression(bool iSoft)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Float)
                    return false;
                const int32_t boxes = g.integer(1, 8);
                // May ask for up to two more boxes than there are, so the unused end of the
                // fixed-size results is covered.
                const int32_t most = g.integer(1, boxes + 2);
                const float iou = g.coin(0.15) ? g.real(1.0f, 1.5f) : g.real(0.1f, 0.9f);
                const float least = g.real(-0.5f, 0.5f);
                // A sigma of 0 turns the softening off, so some V5 models suppress like V4 does.
                const float sigma = iSoft && g.coin(0.8) ? g.real(0.1f, 1.0f) : 0.0f;
                g.note("boxes", boxes);
                g.note("max", most);
                g.note("iou%", int64_t(iou * 100));
                g.note("sigma%", int64_t(sigma * 100));
                std::vector<int32_t> inputs = {g.floatInput({boxes, 4}, 2.0f), g.floatInput({boxes}, 1.0f),
                                               g.ints({}, {most}), g.fWriter.addConstant("iou", {}, {iou}),
                                               g.fWriter.addConstant("least", {}, {least})};
                if (iSoft)
                    inputs.push_back(g.fWriter.addConstant("sigma", {}, {sigma}));
                // V4 gives the chosen indices and their number. V5 puts the scores between the
                // two, so the count is registered last.
                std::vector<int32_t> outputs = {g.plainResult(eTensorType::Int32, true)};
                if (iSoft)
                    outputs.push_back(g.plainResult(eTensorType::Float32, true));
                outputs.push_back(g.plainResult(eTensorType::Int32, true));
                g.op(iSoft ? eOp_NonMaxSuppressionV5 : eOp_NonMaxSuppressionV4, inputs, outputs);
                return true;
            };
        }

        // Rows of values by sorted distinct keys; the lookups include keys the table lacks.
        bool hashtableLookup(cGenerator& g)
        {
            if (g.numbers() == eNumbers::Int8PerChannel || g.numbers() == eNumbers::Int16)
                return false;
            std::vector<int32_t> dims = g.dims(size_t(g.integer(1, 3)), 1, 4);
            std::vector<int32_t> keys;
            // Keys rise by 1 to 5, so they are sorted and distinct, one for each row of the
            // values.
            for (int32_t k = 0, key = g.integer(-20, 0); k < dims[0]; ++k, key += g.integer(1, 5))
                keys.push_back(key);
            const int32_t lookups = g.integer(1, 6);
            g.note("lookups", lookups);
            // Reaches two beyond the keys at both ends: {-4, -1, 3} is searched for -6 to 5, which
            // finds keys, gaps between them and values outside.
            const int32_t lookup = g.plainInput(eTensorType::Int32, {lookups}, float(keys.front() - 2), float(keys.back() + 2));
            const int32_t values = anyInput(g, dims);
            const int32_t found = g.quantised() ? g.outputLike(values) : g.plainResult(g.type(), true);
            // The second output tells for each lookup whether its key was found.
            g.op(eOp_HashtableLookup, {lookup, g.ints({dims[0]}, keys), values}, {found, g.plainResult(eTensorType::UInt8, true)});
            return true;
        }

        // Entries in order of their cells (the form TensorFlow's sparse tensors take), each with a
        // row of the table and a weight, combined by the drawn combiner.
        bool embeddingLookupSparse(cGenerator& g)
        {
            if (g.numbers() != eNumbers::Float)
                return false;
            const std::vector<int32_t> dense = g.dims(size_t(g.integer(1, 3)), 1, 3);
            const int32_t rank = int32_t(dense.size());
            std::vector<int32_t> table = g.dims(size_t(g.integer(2, 3)), 1, 4);
            const int32_t entries = g.integer(1, 6);
            std::vector<std::vector<int32_t>> tuples(size_t(entries), std::vector<int32_t>(static_cast<size_t>(rank)));
            for (std::vector<int32_t>& tuple : tuples)
                for (int32_t k = 0; k < rank; ++k)
                    tuple[size_t(k)] = g.integer(0, dense[size_t(k)] - 1);
            // Vectors compare entry by entry, so sorting puts the tuples in the order of their
            // cells. Equal tuples are kept: their rows share a cell, which gives the combiner more
            // than one row to work on.
            std::sort(tuples.begin(), tuples.end());
            std::vector<int32_t> indices;
            std::vector<int64_t> ids;
            for (const std::vector<int32_t>& tuple : tuples)
            {
                indices.insert(indices.end(), tuple.begin(), tuple.end());
                // Ids are drawn after the sort, one for each tuple, and name rows of the table, so
                // they follow no order and may repeat.
                ids.push_back(g.integer(0, table[0] - 1));
            }
            cOperatorOptions o;
            o.fCombiner = g.integer(0, 2);
            g.note("combiner", o.fCombiner);
            g.note("dense", dense);
            const int32_t weights = g.floatInput({entries}, 2.0f);
            g.op(eOp_EmbeddingLookupSparse,
                 {g.typedConstant(eTensorType::Int32, {entries}, ids), g.ints({entries, rank}, indices),
                  g.ints({rank}, dense), weights, g.floatInput(table)},
                 {g.plainResult(eTensorType::Float32, true)}, o);
            return true;
        }

        // A variable assigned and read: on its own (VAR_HANDLE), set by a CALL_ONCE initialisation
        // and added to on each invoke (READ_VARIABLE), or assigned twice with other shapes
        // (ASSIGN_VARIABLE).
        tWrite variables(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Float && g.numbers() != eNumbers::Int32)
                    return false;
                const eTensorType type = g.type();
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(0, 3)), 1, 4);
                cOperatorOptions name;
                name.fContainer = g.coin() ? "" : "c";
                name.fSharedName = g.pick(std::vector<std::string>{"v", "state", ""});
                g.note("rank", int64_t(dims.size()));
                // 0 to 3: 1 for a container name plus 2 for a shared name.
                g.note("named", !name.fContainer.empty() + 2 * !name.fSharedName.empty());
                // Adds a handle to the subgraph selected at the time. Handles made in two
                // subgraphs carry the same container and shared name and so refer to one variable.
                auto handle = [&]() {
                    const int32_t h = g.fWriter.addTensor("handle", eTensorType::Resource, {});
                    g.op(eOp_VarHandle, {}, {h}, name);
                    return h;
                };
                const int32_t x = anyInput(g, dims);
                // The initialisation is a subgraph of its own, with a handle and a start value
                // that belong to it. Subgraph 0 must be selected again before the rest is written,
                // or CALL_ONCE and the reads would land in the initialisation.
                if (iCode == eOp_ReadVariable)
                {
                    const int32_t init = g.fWriter.addSubgraph();
                    g.fWriter.selectSubgraph(init);
                    const int32_t start = type == eTensorType::Float32
                                              ? g.fWriter.addConstant("start", dims, g.reals(size_t(elementCount(dims)), 1.0f))
                                              : g.typedConstant(type, dims, std::vector<int64_t>(size_t(elementCount(dims)), 3));
                    g.op(eOp_AssignVariable, {handle(), start}, {});
                    g.fWriter.selectSubgraph(0);
                    cOperatorOptions once;
                    once.fInitSubgraph = init;
                    g.op(eOp_CallOnce, {}, {}, once);
                }
                const int32_t h = handle();
                // The two other forms set the variable from the input first, so that the read
                // below has a value to return.
                if (iCode != eOp_ReadVariable)
                    g.op(eOp_AssignVariable, {h, x}, {});
                // A read has the shape the model declares until the variable holds a value, as the
                // converter writes it.
                const int32_t value = g.fWriter.addTensor("value", type, dims);
                if (iCode != eOp_ReadVariable)
                    g.addOutput(value);
                g.op(eOp_ReadVariable, {h}, {value});
                // Writes the sum back, so the variable carries over from one invoke to the next.
                // The int32 start is 3, so inputs of 5 and then 2 give 8 and then 10.
                if (iCode == eOp_ReadVariable)
                {
                    const int32_t sum = g.plainResult(type, true);
                    g.op(eOp_Add, {value, x}, {sum});
                    g.op(eOp_AssignVariable, {h, sum}, {});
                }
                if (iCode == eOp_AssignVariable)
                {
                    // The variable takes the larger shape of a concatenation and gives it on reading.
                    int32_t next = x;
                    // A scalar cannot be concatenated, so for rank 0 the input is simply assigned
                    // a second time.
                    if (!dims.empty())
                    {
                        next = g.plainResult(type, false);
                        g.op(eOp_Concatenation, {value, value}, {next});
                    }
                    g.op(eOp_AssignVariable, {h, next}, {});
                    std::vector<int32_t> joined = dims;
                    // The second read declares the doubled first dimension: {2, 3} joined with
                    // itself is {4, 3}.
                    if (!joined.empty())
                        joined[0] *= 2;
                    const int32_t again = g.fWriter.addTensor("again", type, joined);
                    g.addOutput(again);
                    g.op(eOp_ReadVariable, {h}, {again});
                }
                return true;
            };
        }

        // A table made and filled from constants, then searched for input keys (int64 to string)
        // or constant ones (string to int64), and its size.
        tWrite hashTable(int32_t iCode)
        {
            return [=](cGenerator& g) {
                if (g.numbers() != eNumbers::Int64)
                    return false;
                // HASHTABLE and HASHTABLE_FIND use int64 keys with string values, the import and
                // size forms the reverse. The string keys searched for are constants, so those
                // models have no graph input.
                const bool numberKeys = iCode == eOp_Hashtable || iCode == eOp_HashtableFind;
                const int32_t count = g.integer(0, 6);
                std::vector<int64_t> numbers;
                std::vector<std::string> texts;
                // Keys may repeat and the table may be empty. A text is one letter repeated 0 to 4
                // times, so empty texts occur and equal ones are frequent.
                for (int32_t k = 0; k < count; ++k)
                {
                    numbers.push_back(g.integer(-8, 8));
                    texts.push_back(std::string(size_t(g.integer(0, 4)), char('a' + g.integer(0, 3))));
                }
                cOperatorOptions table;
                table.fTableId = g.integer(0, 3);
                // The two type codes change places with the direction of the table, and must agree
                // with the tensors given to the import.
                table.fKeyType = numberKeys ? 4 : 5;
                table.fValueType = numberKeys ? 5 : 4;
                g.note("table", table.fTableId);
                const int32_t h = g.fWriter.addTensor("table", eTensorType::Resource, {});
                g.op(eOp_Hashtable, {}, {h}, table);
                const int32_t numberTensor = g.typedConstant(eTensorType::Int64, {count}, numbers);
                const int32_t textTensor = g.fWriter.addStringConstant("texts", {count}, texts);
                g.op(eOp_HashtableImport, {h, numberKeys ? numberTensor : textTensor, numberKeys ? textTensor : numberTensor}, {});
                if (iCode == eOp_HashtableSize)
                {
                    // Imported again, as an initialisation run twice: only the first import fills the table.
                    const std::vector<std::string> others{"x", "yy", "a"};
                    g.op(eOp_HashtableImport,
                         {h, g.fWriter.addStringConstant("other keys", {3}, others),
                          g.typedConstant(eTensorType::Int64, {3}, {7, 8, 9})},
                         {});
                }
                const std::vector<int32_t> dims = g.dims(size_t(g.integer(0, 2)), 1, 4);
                if (numberKeys)
                {
                    // Drawn a little beyond the -8 to 8 of the table's keys, so some lookups miss
                    // and return the default.
                    const int32_t keys = g.plainInput(eTensorType::Int64, dims, -10.0f, 10.0f);
                    const int32_t found = g.fWriter.addTensor("found", eTensorType::String, {});
                    g.op(eOp_HashtableFind, {h, keys, g.fWriter.addStringConstant("default", {}, {"none"})}, {found});
                    g.addOutput(found);
                }
                else
                {
                    std::vector<std::string> wanted(size_t(elementCount(dims)));
                    for (std::string& text : wanted)
                        text = std::string(size_t(g.integer(0, 4)), char('a' + g.integer(0, 3)));
                    g.op(eOp_HashtableFind,
                         {h, g.fWriter.addStringConstant("keys", dims, wanted), g.typedConstant(eTensorType::Int64, {1}, {-1})},
                         {g.plainResult(eTensorType::Int64, true)});
                }
                if (iCode == eOp_HashtableSize)
                {
                    const int32_t size = g.plainResult(eTensorType::Int64, true);
                    g.op(eOp_HashtableSize, {h}, {size});
                }
                return true;
            };
        }

        // A writer of other numbers that also writes the quantised form, of int8 (and uint8 where
        // iUnsigned) numbers: the types TensorFlow Lite's integer kernel takes.
        tWrite orQuantised(tWrite iOther, tWrite iQuantised, bool iUnsigned)
        {
            return [=](cGenerator& g) {
                // type() is int8 for per-channel numbers as well, so they take the quantised
                // writer too. Quantised numbers without a form here, such as uint8 when iUnsigned
                // is false, reach the last line and are refused.
                if (g.type() == eTensorType::Int8 || (iUnsigned && g.type() == eTensorType::UInt8))
                    return g.numbers() != eNumbers::Int16 && iQuantised(g);
                return !g.quantised() && iOther(g);
            };
        }

        // int8 operators defined from zero up (SQRT, RSQRT, LOG): the input's lowest stored value is real
        // zero, so the drawn values below it are stored as zero.
        tWrite fromZeroUnary(int32_t iCode, float iInputHigh, float iOutputRange)
        {
            return [=](cGenerator& g) {
                // A zero point of -128 gives all 256 steps to values from zero up: for a high end
                // of 4 the step is about 0.0157. The range noted with the input is still
                // symmetric.
                const cQuantization q{{iInputHigh / 255.0f * g.real(0.9f, 1.1f)}, {-128}, 0};
                const int32_t in = g.inputQuantised(g.dims(size_t(g.integer(1, 4)), 1, 5), iInputHigh, q);
                g.op(iCode, {in}, {g.output(iOutputRange)});
                return true;
            };
        }

        // Built on first use and then shared. writeRandomModel looks here before writers, and
        // randomModelOperators joins the keys of both, so an operator belongs in one of the two
        // maps. RFFT2D is written with a COMPLEX_ABS behind it, as its own result is complex.
        const std::map<int32_t, tWrite>& typedWriters()
        {
            auto gelu = [](cGenerator& g, cOperatorOptions& o) { o.fApproximate = g.coin(); };
            static const std::map<int32_t, tWrite> sWriters = {
                {eOp_Sqrt, orQuantised(floatUnary(eOp_Sqrt, 0.1f, 4.0f), fromZeroUnary(eOp_Sqrt, 4.0f, 2.0f), false)},
                {eOp_Rsqrt, orQuantised(floatUnary(eOp_Rsqrt, 0.1f, 4.0f), fromZeroUnary(eOp_Rsqrt, 4.0f, 4.0f), false)},
                {eOp_Log, orQuantised(floatUnary(eOp_Log, 0.1f, 4.0f), fromZeroUnary(eOp_Log, 4.0f, 4.0f), false)},
                {eOp_Sin, floatUnary(eOp_Sin, -4.0f, 4.0f)},
                {eOp_Cos, floatUnary(eOp_Cos, -4.0f, 4.0f)},
                {eOp_Floor, floatUnary(eOp_Floor, -4.0f, 4.0f)},
                {eOp_Ceil, floatUnary(eOp_Ceil, -4.0f, 4.0f)},
                {eOp_Round, floatUnary(eOp_Round, -4.0f, 4.0f)},
                {eOp_ReluN1To1, orQuantised(floatUnary(eOp_ReluN1To1, -2.0f, 2.0f), unary(eOp_ReluN1To1, 2.0f, 1.0f), true)},
                {eOp_Relu0To1, orQuantised(floatUnary(eOp_Relu0To1, -2.0f, 2.0f), unary(eOp_Relu0To1, 2.0f, 1.0f), true)},
                {eOp_Elu, orQuantised(floatUnary(eOp_Elu, -3.0f, 3.0f), unary(eOp_Elu, 3.0f, 3.0f), false)},
                {eOp_Gelu, orQuantised(floatUnary(eOp_Gelu, -3.0f, 3.0f, gelu), unary(eOp_Gelu, 3.0f, 3.0f, gelu), true)},
                {eOp_LogSoftmax, orQuantised(floatUnary(eOp_LogSoftmax, -4.0f, 4.0f), quantisedLogSoftmax, true)},
                {eOp_Abs, orQuantised(numericUnary(eOp_Abs), unary(eOp_Abs, 2.0f, 2.0f), false)},
                {eOp_Square, floatUnary(eOp_Square, -3.0f, 3.0f)},
                {eOp_Sign, numericUnary(eOp_Sign)},
                {eOp_FloorDiv, numericBinary(eOp_FloorDiv, true, true)},
                {eOp_FloorMod, numericBinary(eOp_FloorMod, true, true)},
                {eOp_SquaredDifference, orQuantised(numericBinary(eOp_SquaredDifference, true, false),
                                                    binary(eOp_SquaredDifference, false), false)},
                {eOp_Pow, numericBinary(eOp_Pow, false, false, 0.1f)},
                // TensorFlow Lite's ATAN2 does not broadcast.
                {eOp_Atan2, numericBinary(eOp_Atan2, false, false, -2.0f, false)},
                {eOp_Prelu, prelu},
                {eOp_Less, comparison(eOp_Less)},
                {eOp_LessEqual, comparison(eOp_LessEqual)},
                {eOp_Greater, comparison(eOp_Greater)},
                {eOp_GreaterEqual, comparison(eOp_GreaterEqual)},
                {eOp_Equal, comparison(eOp_Equal)},
                {eOp_NotEqual, comparison(eOp_NotEqual)},
                {eOp_LogicalAnd, logical(eOp_LogicalAnd)},
                {eOp_LogicalOr, logical(eOp_LogicalOr)},
                {eOp_LogicalNot, logical(eOp_LogicalNot)},
                {eOp_Select, select(eOp_Select)},
                {eOp_SelectV2, select(eOp_SelectV2)},
                {eOp_ReduceMax, reduceTyped(eOp_ReduceMax)},
                {eOp_ReduceMin, reduceTyped(eOp_ReduceMin)},
                {eOp_ReduceProd, reduceTyped(eOp_ReduceProd)},
                {eOp_ReduceAny, reduceTyped(eOp_ReduceAny)},
                {eOp_ReduceAll, reduceTyped(eOp_ReduceAll)},
                {eOp_ArgMax, argExtreme(eOp_ArgMax)},
                {eOp_ArgMin, argExtreme(eOp_ArgMin)},
                {eOp_Cumsum, cumsum},
                {eOp_Bucketize, bucketize},
                {eOp_Bitcast, bitcast},
                {eOp_FakeQuant, fakeQuant},
                {eOp_SparseToDense, sparseToDense},
                {eOp_Cast, cast},
                {eOp_Shape, shape},
                {eOp_Fill, fill},
                {eOp_ZerosLike, zerosLike},
                {eOp_Range, range},
                {eOp_ExpandDims, expandDims},
                {eOp_BroadcastTo, broadcastTo},
                {eOp_Tile, tile},
                {eOp_Gather, gather},
                {eOp_GatherNd, gatherNd},
                {eOp_ScatterNd, scatterNd},
                {eOp_TopKV2, topK},
                {eOp_MirrorPad, mirrorPad},
                {eOp_PadV2, padV2},
                {eOp_SpaceToDepth, blocks(eOp_SpaceToDepth)},
                {eOp_DepthToSpace, blocks(eOp_DepthToSpace)},
                {eOp_ReverseV2, reverse},
                {eOp_Lstm, lstm(eOp_Lstm)},
                {eOp_Svdf, svdf},
                {eOp_Rnn, rnn(eOp_Rnn)},
                {eOp_UnidirectionalSequenceRnn, rnn(eOp_UnidirectionalSequenceRnn)},
                {eOp_BidirectionalSequenceRnn, rnn(eOp_BidirectionalSequenceRnn)},
                {eOp_Rfft2d, spectrum(eOp_ComplexAbs)},
                {eOp_Real, spectrum(eOp_Real)},
                {eOp_Imag, spectrum(eOp_Imag)},
                {eOp_AddN, addN},
                {eOp_EmbeddingLookup, embeddingLookup},
                {eOp_OneHot, oneHot},
                {eOp_UnsortedSegmentSum, segmentReduce(eOp_UnsortedSegmentSum)},
                {eOp_UnsortedSegmentProd, segmentReduce(eOp_UnsortedSegmentProd)},
                {eOp_UnsortedSegmentMax, segmentReduce(eOp_UnsortedSegmentMax)},
                {eOp_UnsortedSegmentMin, segmentReduce(eOp_UnsortedSegmentMin)},
                {eOp_DynamicUpdateSlice, dynamicUpdateSlice},
                {eOp_MatrixDiag, matrixDiagonal(false)},
                {eOp_MatrixSetDiag, matrixDiagonal(true)},
                {eOp_LocalResponseNormalization, localResponseNormalization},
                {eOp_BitwiseXor, bits(eOp_BitwiseXor)},
                {eOp_RightShift, bits(eOp_RightShift)},
                {eOp_BroadcastArgs, broadcastArgs},
                {eOp_ReverseSequence, reverseSequence},
                {eOp_SegmentSum, segmentSum},
                {eOp_UnidirectionalSequenceLstm, lstm(eOp_UnidirectionalSequenceLstm)},
                {eOp_BidirectionalSequenceLstm, lstm(eOp_BidirectionalSequenceLstm)},
                {eOp_Conv3D, [](cGenerator& g) { return volumeConvolution(g, false); }},
                {eOp_Conv3DTranspose, [](cGenerator& g) { return volumeConvolution(g, true); }},
                {eOp_Densify, densify},
                {eOp_RandomUniform, randomValues(eOp_RandomUniform)},
                {eOp_RandomStandardNormal, randomValues(eOp_RandomStandardNormal)},
                {eOp_Multinomial, multinomial},
                {eOp_LshProjection, lshProjection},
                {eOp_SkipGram, skipGram},
                {eOp_Unique, unique},
                {eOp_Where, where},
                {eOp_NonMaxSuppressionV4, nonMaxSuppression(false)},
                {eOp_NonMaxSuppressionV5, nonMaxSuppression(true)},
                {eOp_HashtableLookup, hashtableLookup},
                {eOp_EmbeddingLookupSparse, embeddingLookupSparse},
                {eOp_VarHandle, variables(eOp_VarHandle)},
                {eOp_ReadVariable, variables(eOp_ReadVariable)},
                {eOp_AssignVariable, variables(eOp_AssignVariable)},
                {eOp_Hashtable, hashTable(eOp_Hashtable)},
                {eOp_HashtableFind, hashTable(eOp_HashtableFind)},
                {eOp_HashtableImport, hashTable(eOp_HashtableImport)},
                {eOp_HashtableSize, hashTable(eOp_HashtableSize)},
            };
            return sWriters;
        }

        // These writers handle float32 and quantised numbers; writeRandomModel turns the plain
        // integers and bool away before it calls one. An operator that needs those goes into
        // typedWriters.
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
                {eOp_L2Pool2D, [](cGenerator& g) { return pool(g, eOp_L2Pool2D); }},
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
                {eOp_BatchMatMul, batchMatMul},
            };
            return sWriters;
        }
    }

    // Encodes a dense tensor level by level in the order of iOrder. An entry below the rank is a
    // whole dimension and rank + k is the inside of block k; iCompressed holds one flag for each
    // level. The rank must be at least 1, and blocked dimensions must be multiples of their block.
    cSparsity sparseLayout(const std::vector<int32_t>& iDims, const std::vector<uint8_t>& iDense, size_t iElementSize,
                           const std::vector<int32_t>& iOrder, const std::vector<int32_t>& iBlockMap,
                           const std::vector<int32_t>& iBlockSizes, const std::vector<bool>& iCompressed,
                           uint8_t iIndexType, std::vector<uint8_t>& oValues)
    {
        const size_t rank = iDims.size(), levels = iOrder.size();
        std::vector<int64_t> strides(rank, 1);
        // Row-major strides in elements: {2, 3, 4} gives {12, 4, 1}.
        for (size_t d = rank - 1; d-- > 0;)
            strides[d] = strides[d + 1] * iDims[d + 1];
        // Each level's size and the dense offset one of its positions moves.
        std::vector<int32_t> sizes(levels);
        std::vector<int64_t> steps(levels);
        for (size_t l = 0; l < levels; ++l)
        {
            const size_t at = size_t(iOrder[l]);
            // Inside a block neighbours are one element of the dimension apart, so the step is its
            // plain stride and the size is the block's.
            if (at >= rank)
            {
                sizes[l] = iBlockSizes[at - rank];
                steps[l] = strides[size_t(iBlockMap[at - rank])];
                continue;
            }
            // A blocked dimension moves by whole blocks. A last dimension of 6 in blocks of 2 has
            // 3 positions with step 2 here, and 2 positions with step 1 at its block level, which
            // together reach all six.
            int32_t block = 1;
            for (size_t k = 0; k < iBlockMap.size(); ++k)
                if (size_t(iBlockMap[k]) == at)
                    block = iBlockSizes[k];
            sizes[l] = iDims[at] / block;
            steps[l] = strides[at] * block;
        }
        // Compares bytes and not numbers, so it serves every element type; a negative float zero
        // therefore counts as a value.
        auto zero = [&](int64_t iOffset) {
            for (size_t b = 0; b < iElementSize; ++b)
                if (iDense[size_t(iOffset) * iElementSize + b] != 0)
                    return false;
            return true;
        };
        // Whether some value under a position of level iLevel (at that offset) is not zero.
        std::function<bool(size_t, int64_t)> holds = [&](size_t iLevel, int64_t iOffset) {
            // Below the last level an offset is a single element. Before that the search goes down
            // all positions of the level and stops at the first value found. It is a std::function
            // because a lambda cannot name itself.
            if (iLevel == levels)
                return !zero(iOffset);
            for (int32_t i = 0; i < sizes[iLevel]; ++i)
                if (holds(iLevel + 1, iOffset + i * steps[iLevel]))
                    return true;
            return false;
        };
        cSparsity layout;
        layout.fTraversalOrder = iOrder;
        layout.fBlockMap = iBlockMap;
        // The dense offsets of the positions kept so far, in visiting order. One level turns each
        // into its kept children, starting from the single offset 0.
        std::vector<int64_t> offsets{0}, next;
        for (size_t l = 0; l < levels; ++l)
        {
            cSparseLevel level;
            level.fCompressed = iCompressed[l];
            level.fSegmentsType = level.fIndicesType = iIndexType;
            next.clear();
            // A dense level stores just its size. A compressed one stores where each parent's
            // children begin, so its segments start with 0 and gain one entry for each parent.
            if (!level.fCompressed)
                level.fDenseSize = sizes[l];
            else
                level.fSegments.push_back(0);
            for (int64_t offset : offsets)
            {
                // For {0, 5, 0, 0, 0, 7} as {2, 3}, with a dense and then a compressed level: the
                // first gives offsets 0 and 3. The second keeps index 1 under offset 0 and index 2
                // under offset 3, so its segments are {0, 1, 2}, its indices {1, 2}, and the
                // values 5 and 7.
                for (int32_t i = 0; i < sizes[l]; ++i)
                {
                    const int64_t child = offset + i * steps[l];
                    // A compressed level drops positions with nothing but zeros below them. A
                    // dense level keeps them, so zeros can still end up among the stored values.
                    if (level.fCompressed && !holds(l + 1, child))
                        continue;
                    if (level.fCompressed)
                        level.fIndices.push_back(i);
                    next.push_back(child);
                }
                // The end of this parent's children is also the begin of the next one's. A parent
                // without children repeats the previous number.
                if (level.fCompressed)
                    level.fSegments.push_back(int32_t(level.fIndices.size()));
            }
            offsets.swap(next);
            layout.fLevels.push_back(std::move(level));
        }
        oValues.clear();
        // The offsets left after the last level are the stored elements, copied in that order, so
        // a changed traversal order also changes the order of the values.
        for (int64_t offset : offsets)
            oValues.insert(oValues.end(), iDense.begin() + std::ptrdiff_t(size_t(offset) * iElementSize),
                           iDense.begin() + std::ptrdiff_t(size_t(offset + 1) * iElementSize));
        return layout;
    }

    bool loadModel(const std::vector<uint8_t>& iBytes, cLoadedModel& oModel, std::string& oError)
    {
        // The interpreter is dropped before the graph and reporter it was built with are replaced,
        // which matters when oModel is used a second time.
        oModel.fInterpreter.reset();
        auto reporter = std::make_shared<cCollectingReporter>();
        oModel.fReporter = reporter;
        oModel.fGraph = cModelGraph::buildFromBuffer(iBytes.data(), iBytes.size(), *reporter);
        static const cBuiltinOpResolver sResolver;
        // Stops at the first step that fails, so a graph that could not be read is not handed to
        // the builder, and tensors are not allocated without an interpreter. The resolver is
        // static and outlives the interpreters built with it.
        const bool ok = oModel.fGraph &&
                        cInterpreterBuilder(*oModel.fGraph, sResolver, *reporter).build(oModel.fInterpreter) == eStatus::Ok &&
                        oModel.fInterpreter->allocateTensors() == eStatus::Ok;
        // Copied on success too, so a non-empty text does not by itself mean failure; the return
        // value tells.
        oError = reporter->fText;
        return ok;
    }

    // Writes the model once with result shapes missing, lets the interpreter work them out, stores
    // them in the writer and writes it again. A model that does not load gives an empty vector,
    // with the reason in oError.
    std::vector<uint8_t> finishWithShapes(cModelWriter& ioWriter, std::string& oError)
    {
        cLoadedModel model;
        if (!loadModel(ioWriter.finish(), model, oError))
            return {};
        // Relies on the writer and the interpreter numbering tensors alike. The model is allocated
        // but not run, so a tensor gets the shape it has after allocation.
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
        case eNumbers::Int32: return "int32";
        case eNumbers::Int64: return "int64";
        case eNumbers::Bool: return "bool";
        case eNumbers::Int16: return "int16";
        }
        return "";
    }

    const std::vector<eNumbers>& allNumbers()
    {
        static const std::vector<eNumbers> sNumbers = {eNumbers::Float, eNumbers::Int8,  eNumbers::UInt8, eNumbers::Int8PerChannel,
                                                       eNumbers::Int32, eNumbers::Int64, eNumbers::Bool,
                                                       eNumbers::Int16};
        return sNumbers;
    }

    const std::vector<int32_t>& randomModelOperators()
    {
        // Filled once from both maps: the codes of writers in ascending order, followed by those
        // of typedWriters.
        static const std::vector<int32_t> sCodes = [] {
            std::vector<int32_t> codes;
            for (const auto& entry : writers())
                codes.push_back(entry.first);
            for (const auto& entry : typedWriters())
                codes.push_back(entry.first);
            return codes;
        }();
        return sCodes;
    }

    // The four operators whose call of weights is reached with per-channel numbers. The other
    // writers that call it, for LSTM and the 3D convolutions, refuse that number kind first.
    bool hasPerChannelForm(int32_t iCode)
    {
        return iCode == eOp_Conv2D || iCode == eOp_DepthwiseConv2D || iCode == eOp_FullyConnected ||
               iCode == eOp_TransposeConv;
    }

    // Gives no model where the operator is unknown, the number kind does not fit, or the writer
    // declines the draw. The int16 list below is checked before the writer runs, so a writer that
    // gains an int16 form also needs its code added there.
    std::optional<cRandomModel> writeRandomModel(int32_t iCode, eNumbers iNumbers, uint32_t iSeed)
    {
        // The operators with 16-bit kernels in TensorFlow Lite.
        if (iNumbers == eNumbers::Int16 && iCode != eOp_Add && iCode != eOp_Sub && iCode != eOp_Mul &&
            iCode != eOp_Bitcast && iCode != eOp_Densify && iCode != eOp_Logistic && iCode != eOp_Tanh &&
            iCode != eOp_Softmax && iCode != eOp_ResizeBilinear && iCode != eOp_AveragePool2D && iCode != eOp_MaxPool2D &&
            iCode != eOp_LeakyRelu && iCode != eOp_Quantize && iCode != eOp_Mean && iCode != eOp_Sum &&
            iCode != eOp_Concatenation && iCode != eOp_Reshape && iCode != eOp_Squeeze && iCode != eOp_Pad &&
            iCode != eOp_Slice && iCode != eOp_StridedSlice && iCode != eOp_Transpose && iCode != eOp_Split &&
            iCode != eOp_SplitV && iCode != eOp_Pack && iCode != eOp_Unpack && iCode != eOp_SpaceToBatchND &&
            iCode != eOp_BatchToSpaceND && iCode != eOp_Relu && iCode != eOp_Relu6 && iCode != eOp_Maximum &&
            iCode != eOp_Minimum && iCode != eOp_ResizeNearestNeighbor && iCode != eOp_Dequantize &&
            iCode != eOp_FullyConnected && iCode != eOp_Conv2D && iCode != eOp_DepthwiseConv2D && iCode != eOp_TransposeConv &&
            iCode != eOp_BatchMatMul && iCode != eOp_ReduceProd)
            return std::nullopt;
        // This map comes first because its writers test the number kind themselves, while those of
        // the second map rely on the check made here.
        auto found = typedWriters().find(iCode);
        if (found == typedWriters().end())
        {
            // The first writers know float32 and quantised numbers only.
            found = writers().find(iCode);
            if (found == writers().end() || iNumbers == eNumbers::Int32 || iNumbers == eNumbers::Int64 ||
                iNumbers == eNumbers::Bool)
                return std::nullopt;
        }
        // Named as the file format names the operator, so a writer whose kernel is not registered
        // still writes its model, which our interpreter then refuses naming the operator.
        const char* name = builtinOperatorName(iCode);
        // For one operator the multiplication by an odd number gives different seeds different
        // engine seeds, even where it wraps. The number kind is not mixed in, so the int8 and
        // uint8 models of one seed start from the same engine state.
        cGenerator g(iNumbers, iSeed * 2654435761u + uint32_t(iCode));
        // A code without a name is refused before its writer runs. After a false return the
        // half-written generator is simply dropped.
        if (!name || !found->second(g))
            return std::nullopt;
        return g.finish(name, iSeed);
    }
}
