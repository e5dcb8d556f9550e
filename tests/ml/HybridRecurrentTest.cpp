// The hybrid (int8 weights, float32 activations) recurrent operators against a small reference
// written here from the dynamic-range arithmetic: every row of the input and of the state that meets a
// weight matrix quantised while running (symmetrically: the largest magnitude over 127 steps; or
// asymmetrically: the range including 0 over 255 steps with a zero point), the integer sums scaled by
// the row's scale times the weights' and added to the bias one matrix after another, the rest in
// float. TensorFlow Lite's WebAssembly build cannot check these (it does not load variable tensors),
// so the reference does, on cases small enough to follow by hand; the bidirectional forms and the
// one-step LSTM share the cell and are checked against their float twins. Also: uint8 weights under a
// float input are refused by name.

#include "RandomOperatorModels.h"

#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace Inference;
using namespace QVR::Test;

namespace
{
    // --- the reference ------------------------------------------------------------------------

    struct cRow
    {
        // The steps as they enter the integer sums. A value's real size is (step - fZero) *
        // fScale, so with the defaults of scale 1 and zero point 0 an all-zero row stands for
        // exactly 0.
        std::vector<int32_t> fSteps;
        float fScale = 1.0f;
        int32_t fZero = 0;
    };

    // Turns one row into steps. Symmetric example: {1.0, -0.5} has range 1, scale 1/127 and steps
    // 127 and -64, since std::round takes -63.5 away from zero. Asymmetric example: {-0.5, 2.0}
    // has scale 2.5/255, zero point -77 and steps -128 and 127. The results are compared for exact
    // equality later, so the mix of float and double and the order of the operations are part of
    // the reference.
    cRow quantised(const float* x, int32_t n, bool iAsymmetric)
    {
        cRow row;
        row.fSteps.assign(size_t(n), 0);
        float low = 0.0f, high = 0.0f;
        // Starting from the first value keeps the true extremes of a row that lies wholly on one
        // side of 0; an empty row keeps 0 for both.
        if (n > 0)
            low = high = x[0];
        for (int32_t i = 0; i < n; ++i)
        {
            low = std::min(low, x[i]);
            high = std::max(high, x[i]);
        }
        if (!iAsymmetric)
        {
            const float range = std::max(std::fabs(low), std::fabs(high));
            // An all-zero row, such as a state before its first step, has no range to divide by.
            // It returns with its zero steps and scale 1, so it adds nothing to the sums.
            if (range == 0.0f)
                return row;
            row.fScale = range / 127.0f;
            for (int32_t i = 0; i < n; ++i)
                row.fSteps[size_t(i)] = std::clamp(int32_t(std::round(x[i] * (127.0f / range))), -127, 127);
            return row;
        }
        // The range is widened to include 0, so that 0 gets a step of its own. A row of 1..2 is
        // treated as 0..2.
        const double rmin = std::min(0.0, double(low)), rmax = std::max(0.0, double(high));
        if (rmin == rmax)
            return row;
        const double scale = (rmax - rmin) / 255.0;
        // The zero point is worked out from the end of the range whose two magnitudes add up to
        // less. For {-0.5, 2.0} the left side is 128 + 51 = 179 and the right 127 + 204 = 331, so
        // it is -128 + 51 = -77. A row without negative values gets -128, and one without positive
        // values gets 127.
        const double zero = 128.0 + std::fabs(rmin / scale) < 127.0 + std::fabs(rmax / scale) ? -128.0 - rmin / scale
                                                                                               : 127.0 - rmax / scale;
        row.fZero = std::clamp(int32_t(std::round(zero)), -128, 127);
        // The zero point comes from the double scale, while the steps below and the products in
        // addProducts use the scale rounded to float. Swapping the two can move a value to the
        // neighbouring step.
        row.fScale = float(scale);
        // The zero point is added in float before rounding, and the result is clamped because
        // rounding at the ends of the range can land one step outside int8.
        for (int32_t i = 0; i < n; ++i)
            row.fSteps[size_t(i)] = std::clamp(int32_t(std::round(float(row.fZero) + x[i] * (1.0f / row.fScale))), -128, 127);
        return row;
    }

    // An int8 weight matrix [rows, columns], one scale per row (all alike when per tensor).
    struct cMatrix
    {
        // Row-major: the step of row r and column k is at r * fColumns + k. fScales must hold
        // fRows entries even when they are all equal, because real() and addProducts index it by
        // row.
        int32_t fRows = 0, fColumns = 0;
        std::vector<int64_t> fSteps;
        std::vector<float> fScales;

        // The weight's real value; the weights are symmetric, so there is no zero point to
        // subtract.
        float real(int32_t r, int32_t k) const { return float(fSteps[size_t(r * fColumns + k)]) * fScales[size_t(r)]; }
    };

    // ioSums[r] += the integer sum of row r with the quantised row, times its scale times the row's.
    void addProducts(const cMatrix& m, const float* x, bool iAsymmetric, float* ioSums)
    {
        // The row is quantised anew for each matrix it meets, over that matrix's columns, so x
        // must hold at least fColumns values. The input and the state therefore get separate
        // scales even though their products end in the same sums.
        const cRow row = quantised(x, m.fColumns, iAsymmetric);
        for (int32_t r = 0; r < m.fRows; ++r)
        {
            int64_t sum = 0;
            // The zero point is taken off each step before multiplying. With weights up to 100, a
            // difference of at most 255 and at most 4 columns here, a sum stays within 102000, so
            // it fits int32 and converts to float exactly.
            for (int32_t k = 0; k < m.fColumns; ++k)
                sum += m.fSteps[size_t(r * m.fColumns + k)] * (row.fSteps[size_t(k)] - row.fZero);
            // The two scales are multiplied first and their product then scales the sum. Another
            // grouping can round differently and break the exact comparison.
            ioSums[r] += float(int32_t(sum)) * (row.fScale * m.fScales[size_t(r)]);
        }
    }

    float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

    // --- models -------------------------------------------------------------------------------

    // Steps of a weight matrix drawn from a seed, -100..100.
    cMatrix matrixOf(int32_t iRows, int32_t iColumns, int iSeed, bool iPerRow = false)
    {
        cMatrix m{iRows, iColumns, {}, {}};
        // The steps depend on the seed and position alone, so a model and its reference get the
        // same matrix by naming the same shape, seed and scale choice. For seed 1 the first step
        // is round(100 * sin(2.3)) = 75.
        for (int32_t i = 0; i < iRows * iColumns; ++i)
            m.fSteps.push_back(std::lround(100.0 * std::sin(1.7 * i + 2.3 * iSeed)));
        // Per row, the scale cycles through 0.004, 0.005 and 0.006, so neighbouring rows differ:
        // seed 1 gives rows 0 and 1 the scales 0.005 and 0.006. Per tensor, each row gets the one
        // scale chosen by the seed, 0.0055 for seed 1.
        for (int32_t r = 0; r < iRows; ++r)
            m.fScales.push_back(iPerRow ? 0.004f + 0.001f * float((r + iSeed) % 3) : 0.005f + 0.0005f * float(iSeed % 4));
        return m;
    }

    // The matrix as the int8 constant of the hybrid model, or its real values for the float twin.
    int32_t addMatrix(cModelWriter& w, const cMatrix& m, bool iFloat)
    {
        // The twin gets the dequantised steps, not the sines they were rounded from. Both models
        // thus hold the same weights, and what separates their outputs is the arithmetic done
        // while running.
        if (iFloat)
        {
            std::vector<float> reals;
            for (int32_t r = 0; r < m.fRows; ++r)
                for (int32_t k = 0; k < m.fColumns; ++k)
                    reals.push_back(m.real(r, k));
            return w.addConstant("w", {m.fRows, m.fColumns}, reals);
        }
        // Whether the tensor is per row is read back from the scales: one that differs from the
        // first is enough. Equal scales are written as a single per-tensor one.
        const bool perRow = std::any_of(m.fScales.begin(), m.fScales.end(), [&](float s) { return s != m.fScales[0]; });
        cQuantization q;
        q.fScales = perRow ? m.fScales : std::vector<float>{m.fScales[0]};
        q.fZeroPoints.assign(q.fScales.size(), 0);
        // With several scales, dimension 0 assigns one to each row, which matches how cMatrix
        // indexes fScales.
        q.fDimension = 0;
        return w.addTypedConstant("w", eTensorType::Int8, {m.fRows, m.fColumns}, m.fSteps, q);
    }

    // A peephole as int8 steps with one scale, or its reals.
    int32_t addVector(cModelWriter& w, const std::vector<int64_t>& iSteps, float iScale, bool iFloat)
    {
        if (iFloat)
        {
            std::vector<float> reals;
            for (int64_t s : iSteps)
                reals.push_back(float(s) * iScale);
            return w.addConstant("p", {int32_t(iSteps.size())}, reals);
        }
        // One scale, zero point 0, dimension 0: the same real values that the float branch writes
        // out.
        return w.addTypedConstant("p", eTensorType::Int8, {int32_t(iSteps.size())}, iSteps, {{iScale}, {0}, 0});
    }

    cLoadedModel load(cModelWriter& w)
    {
        cLoadedModel model;
        std::string error;
        // EXPECT lets a failed load continue and return the model as it is, so the tests assert
        // fInterpreter before they use it.
        EXPECT_TRUE(loadModel(w.finish(), model, error)) << error;
        return model;
    }

    // Values in [-1.5, 2] with a pattern that differs per position and invoke.
    std::vector<float> inputValues(int64_t iCount, int iInvoke)
    {
        // The sine is scaled by 1.75 and shifted by 0.25, which makes the range lopsided.
        // Symmetric and asymmetric quantisation then give different steps for the same row.
        std::vector<float> x(static_cast<size_t>(iCount));
        for (int64_t i = 0; i < iCount; ++i)
            x[size_t(i)] = float(1.75 * std::sin(0.9 * double(i) + 1.3 * iInvoke) + 0.25);
        return x;
    }

    // Fills input 0, invokes once and returns a copy of the chosen output. iInput must not hold
    // more values than the input tensor. The model's variable tensors keep their contents between
    // calls, so successive calls continue one sequence and their order matters.
    std::vector<float> run(cLoadedModel& ioModel, const std::vector<float>& iInput, size_t iOutput = 0)
    {
        cTensor& in = *ioModel.fInterpreter->input(0);
        std::copy(iInput.begin(), iInput.end(), in.floatData());
        EXPECT_EQ(ioModel.fInterpreter->invoke(), eStatus::Ok);
        const cTensor& out = *ioModel.fInterpreter->output(iOutput);
        return {out.floatData(), out.floatData() + out.elements()};
    }

    // Different sizes give infinity, so a comparison against an upper bound fails instead of
    // passing on the common part.
    float largestGap(const std::vector<float>& a, const std::vector<float>& b)
    {
        float gap = 0.0f;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
            gap = std::max(gap, std::fabs(a[i] - b[i]));
        return a.size() == b.size() ? gap : INFINITY;
    }

    // --- RNN ----------------------------------------------------------------------------------

    struct cRnnSpec
    {
        // Goes to the operator's option and to the reference's quantised() alike.
        bool fAsymmetric;
        // Applies to both the input and the recurrent weights.
        bool fPerRow;
        // The reference knows two cases: Tanh, and anything else taken as Relu.
        int32_t fActivation;
    };
    // Several batches and steps make the reference quantise each [batch, step] row on its own; one
    // scale shared over the whole input would give other results.
    constexpr int32_t kRnnBatches = 2, kRnnSteps = 3, kRnnInputs = 3, kRnnUnits = 2;
    const std::vector<float> kRnnBias = {0.125f, -0.25f};

    // Operands in order: input, input weights, recurrent weights, bias, state. The seeds 1 and 2
    // and the bias must be the same as in rnnReference, which rebuilds the matrices rather than
    // reading them from the model.
    cLoadedModel rnnModel(const cRnnSpec& iSpec, bool iFloat)
    {
        cModelWriter w;
        const int32_t x = w.addTensor("x", eTensorType::Float32, {kRnnBatches, kRnnSteps, kRnnInputs});
        const int32_t state = w.addTensor("h", eTensorType::Float32, {kRnnBatches, kRnnUnits});
        // As a variable tensor the state lives on from one invoke to the next, which the reference
        // mirrors by carrying ioState.
        w.setVariable(state);
        const int32_t y = w.addTensor("y", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fActivation = iSpec.fActivation;
        o.fAsymmetricQuantizeInputs = iSpec.fAsymmetric;
        w.addOperator(eOp_UnidirectionalSequenceRnn,
                      {x, addMatrix(w, matrixOf(kRnnUnits, kRnnInputs, 1, iSpec.fPerRow), iFloat),
                       addMatrix(w, matrixOf(kRnnUnits, kRnnUnits, 2, iSpec.fPerRow), iFloat), w.addConstant("b", {kRnnUnits}, kRnnBias),
                       state},
                      {y}, o);
        w.setInputs({x});
        w.setOutputs({y});
        return load(w);
    }

    // The reference over one invoke, h carried in ioState [batch, units].
    std::vector<float> rnnReference(const cRnnSpec& iSpec, const std::vector<float>& x, std::vector<float>& ioState)
    {
        const cMatrix weights = matrixOf(kRnnUnits, kRnnInputs, 1, iSpec.fPerRow);
        const cMatrix recurrent = matrixOf(kRnnUnits, kRnnUnits, 2, iSpec.fPerRow);
        std::vector<float> y;
        // Laid out [batch, step, units], the batch-major order of the model's input.
        std::vector<float> out(size_t(kRnnBatches) * kRnnSteps * kRnnUnits);
        for (int32_t b = 0; b < kRnnBatches; ++b)
            for (int32_t t = 0; t < kRnnSteps; ++t)
            {
                float* h = ioState.data() + b * kRnnUnits;
                // The sum starts from the bias, then takes the input's products, then the state's.
                // Float addition depends on its order, so this one has to stay for the results to
                // be equal to the last bit.
                std::vector<float> next = kRnnBias;
                addProducts(weights, x.data() + (b * kRnnSteps + t) * kRnnInputs, iSpec.fAsymmetric, next.data());
                addProducts(recurrent, h, iSpec.fAsymmetric, next.data());
                for (float& v : next)
                    v = iSpec.fActivation == eActivation_Tanh ? std::tanh(v) : std::max(0.0f, v);
                // h is replaced only now, after its old values have gone through the recurrent
                // weights; the next step of this batch reads the new ones.
                std::copy(next.begin(), next.end(), h);
                std::copy(next.begin(), next.end(), out.begin() + (b * kRnnSteps + t) * kRnnUnits);
            }
        return out;
    }

    // --- LSTM ---------------------------------------------------------------------------------

    struct cLstmSpec
    {
        // Applies to the input, the state and, with a projection, the hidden row.
        bool fAsymmetric;
        bool fCoupled;     // no input gate: 1 - forget
        bool fPeepholes;   // int8 peepholes
        bool fProjection;  // [outputs, cells] with a bias
        // 0 means no clipping. The reference applies fProjClip in the projection branch alone, so
        // it has no effect without fProjection.
        float fCellClip, fProjClip;
    };
    constexpr int32_t kLstmBatches = 2, kLstmSteps = 3, kLstmInputs = 3, kLstmCells = 3;
    // The width of the output and of the h state. Without a projection the output is the hidden
    // row itself, so it must equal the number of cells.
    int32_t lstmOutputs(const cLstmSpec& iSpec) { return iSpec.fProjection ? 2 : kLstmCells; }
    // In the order input, forget, output. The candidate has no peephole, so gate 3 uses entry 2.
    const std::vector<int64_t> kPeepholeSteps[3] = {{40, -70, 90}, {-30, 60, 20}, {80, 10, -50}};
    constexpr float kPeepholeScale = 0.01f;
    // Gates are numbered 0 input, 1 forget, 2 candidate, 3 output throughout the LSTM code. Gate
    // 2, for example, gets {0.1, 0.2, -0.1}.
    std::vector<float> gateBias(int gate) { return {0.1f * float(gate) - 0.1f, 0.2f, -0.05f * float(gate)}; }
    const std::vector<float> kProjectionBias = {0.05f, -0.1f};

    cLoadedModel lstmModel(const cLstmSpec& iSpec, bool iFloat)
    {
        const int32_t outputs = lstmOutputs(iSpec);
        cModelWriter w;
        // An operand left at -1 is absent. That is how the missing input gate, peepholes and
        // projection are expressed, while the others keep their fixed places.
        std::vector<int32_t> operands(24, -1);
        operands[0] = w.addTensor("x", eTensorType::Float32, {kLstmBatches, kLstmSteps, kLstmInputs});
        // Input weights go to 1..4, recurrent weights to 5..8 and biases to 12..15. A coupled cell
        // starts at gate 1 and so leaves 1, 5 and 12 absent. The seeds 10 + gate and 20 + gate are
        // repeated in lstmReference.
        for (int gate = iSpec.fCoupled ? 1 : 0; gate < 4; ++gate)
        {
            operands[size_t(1 + gate)] = addMatrix(w, matrixOf(kLstmCells, kLstmInputs, 10 + gate), iFloat);
            operands[size_t(5 + gate)] = addMatrix(w, matrixOf(kLstmCells, outputs, 20 + gate), iFloat);
            operands[size_t(12 + gate)] = w.addConstant("b", {kLstmCells}, gateBias(gate));
        }
        if (iSpec.fPeepholes)
            for (int p = iSpec.fCoupled ? 1 : 0; p < 3; ++p)
                operands[size_t(9 + p)] = addVector(w, kPeepholeSteps[p], kPeepholeScale, iFloat);
        if (iSpec.fProjection)
        {
            operands[16] = addMatrix(w, matrixOf(outputs, kLstmCells, 30), iFloat);
            operands[17] = w.addConstant("pb", {outputs}, kProjectionBias);
        }
        // h is as wide as the output and c as wide as the cells, which differ under a projection:
        // 2 against 3.
        operands[18] = w.addTensor("h", eTensorType::Float32, {kLstmBatches, outputs});
        operands[19] = w.addTensor("c", eTensorType::Float32, {kLstmBatches, kLstmCells});
        w.setVariable(operands[18]);
        w.setVariable(operands[19]);
        const int32_t y = w.addTensor("y", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fActivation = eActivation_Tanh;
        o.fCellClip = iSpec.fCellClip;
        o.fProjClip = iSpec.fProjClip;
        o.fAsymmetricQuantizeInputs = iSpec.fAsymmetric;
        w.addOperator(eOp_UnidirectionalSequenceLstm, operands, {y}, o);
        w.setInputs({operands[0]});
        w.setOutputs({y});
        return load(w);
    }

    // Limits v to [-iClip, iClip]; a limit of 0 or less leaves it as it is.
    float clipped(float v, float iClip) { return iClip > 0.0f ? std::min(iClip, std::max(-iClip, v)) : v; }

    // The reference over one invoke, the states carried in ioH [batch, outputs] and ioC [batch, cells].
    std::vector<float> lstmReference(const cLstmSpec& iSpec, const std::vector<float>& x, std::vector<float>& ioH,
                                     std::vector<float>& ioC)
    {
        const int32_t outputs = lstmOutputs(iSpec);
        std::vector<float> out;
        for (int32_t b = 0; b < kLstmBatches; ++b)
            for (int32_t t = 0; t < kLstmSteps; ++t)
            {
                float* h = ioH.data() + b * outputs;
                float* c = ioC.data() + b * kLstmCells;
                const float* xt = x.data() + (b * kLstmSteps + t) * kLstmInputs;
                // Each gate of this step must see the previous step's output, so they read this
                // copy; h itself is overwritten at the end of the step.
                const std::vector<float> before(h, h + outputs);
                // Computes one gate for all cells: bias, input products, recurrent products,
                // peephole, then the activation. c is read as it stands at the moment of the call,
                // so where a call stands relative to the cell update is part of the result.
                auto gate = [&](int g, bool iPeephole) {
                    std::vector<float> v = gateBias(g);
                    addProducts(matrixOf(kLstmCells, kLstmInputs, 10 + g), xt, iSpec.fAsymmetric, v.data());
                    addProducts(matrixOf(kLstmCells, outputs, 20 + g), before.data(), iSpec.fAsymmetric, v.data());
                    // The peephole is applied in float, step times scale times cell value. The
                    // cell state is not quantised, as it meets a vector and not a weight matrix.
                    if (iPeephole && iSpec.fPeepholes)
                        for (int32_t n = 0; n < kLstmCells; ++n)
                            v[size_t(n)] += float(kPeepholeSteps[g == 3 ? 2 : g][size_t(n)]) * kPeepholeScale * c[n];
                    for (float& value : v)
                        value = g == 2 ? std::tanh(value) : sigmoid(value);
                    return v;
                };
                // These three run before the cell update, so the input and forget peepholes see
                // the old cell state.
                const std::vector<float> input = iSpec.fCoupled ? std::vector<float>() : gate(0, true);
                const std::vector<float> forget = gate(1, true), candidate = gate(2, false);
                for (int32_t n = 0; n < kLstmCells; ++n)
                {
                    // Coupled example: forget 0.8, old cell 0.5 and candidate 0.9 give 0.4 + 0.9 *
                    // 0.2 = 0.58, which a clip of 0.6 leaves alone. The clipped value is what is
                    // stored and carried on.
                    float next = forget[size_t(n)] * c[n];
                    next += candidate[size_t(n)] * (iSpec.fCoupled ? 1.0f - forget[size_t(n)] : input[size_t(n)]);
                    c[n] = clipped(next, iSpec.fCellClip);
                }
                // Must come after the cell update: the output gate's peephole looks at the new
                // cell state.
                const std::vector<float> output = gate(3, true);
                std::vector<float> hidden(kLstmCells);
                for (int32_t n = 0; n < kLstmCells; ++n)
                    hidden[size_t(n)] = output[size_t(n)] * std::tanh(c[n]);
                if (iSpec.fProjection)
                {
                    // h serves as the accumulator: it takes the bias first, then the products of
                    // the hidden row, which is quantised like the input and the state. The clipped
                    // result is both the output and the next step's state.
                    std::copy(kProjectionBias.begin(), kProjectionBias.end(), h);
                    addProducts(matrixOf(outputs, kLstmCells, 30), hidden.data(), iSpec.fAsymmetric, h);
                    for (int32_t k = 0; k < outputs; ++k)
                        h[k] = clipped(h[k], iSpec.fProjClip);
                }
                else
                    std::copy(hidden.begin(), hidden.end(), h);
                // Appending works because the loops run batch first, then step, which is the
                // layout [batch, step, outputs].
                out.insert(out.end(), h, h + outputs);
            }
        return out;
    }

    // --- SVDF ---------------------------------------------------------------------------------

    constexpr int32_t kSvdfBatches = 2, kSvdfInputs = 4, kSvdfRank = 2, kSvdfUnits = 2, kSvdfMemory = 3;
    // 2 units of rank 2 make 4 filters; filters u * rank to u * rank + rank - 1 belong to unit u.
    constexpr int32_t kSvdfFilters = kSvdfUnits * kSvdfRank;
    const std::vector<float> kSvdfBias = {0.1f, -0.2f};

    // The state holds one row of kSvdfMemory values per filter, 4 * 3 = 12 per batch. The seeds 40
    // and 41, and the per-row scales of the time weights, are repeated in svdfReference.
    cLoadedModel svdfModel(bool iAsymmetric, bool iFloat)
    {
        cModelWriter w;
        const int32_t x = w.addTensor("x", eTensorType::Float32, {kSvdfBatches, kSvdfInputs});
        const int32_t state = w.addTensor("s", eTensorType::Float32, {kSvdfBatches, kSvdfFilters * kSvdfMemory});
        w.setVariable(state);
        const int32_t y = w.addTensor("y", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fRank = kSvdfRank;
        o.fActivation = eActivation_Relu;
        o.fAsymmetricQuantizeInputs = iAsymmetric;
        w.addOperator(eOp_Svdf,
                      {x, addMatrix(w, matrixOf(kSvdfFilters, kSvdfInputs, 40), iFloat),
                       addMatrix(w, matrixOf(kSvdfFilters, kSvdfMemory, 41, true), iFloat), w.addConstant("b", {kSvdfUnits}, kSvdfBias),
                       state},
                      {y}, o);
        w.setInputs({x});
        w.setOutputs({y});
        return load(w);
    }

    // One invoke is one time step: the input has no time axis, and the history lives in ioState.
    std::vector<float> svdfReference(bool iAsymmetric, const std::vector<float>& x, std::vector<float>& ioState)
    {
        const cMatrix feature = matrixOf(kSvdfFilters, kSvdfInputs, 40), time = matrixOf(kSvdfFilters, kSvdfMemory, 41, true);
        std::vector<float> y;
        for (int32_t b = 0; b < kSvdfBatches; ++b)
        {
            // Starts from 0, since the bias is added per unit at the end and not per filter here.
            std::vector<float> newest(kSvdfFilters, 0.0f);
            addProducts(feature, x.data() + b * kSvdfInputs, iAsymmetric, newest.data());
            std::vector<float> filtered(kSvdfFilters);
            for (int32_t f = 0; f < kSvdfFilters; ++f)
            {
                float* row = ioState.data() + (b * kSvdfFilters + f) * kSvdfMemory;
                // Shifts the memory by one place: [a, b, c] becomes [b, c, a], and the oldest
                // value, now last, is overwritten by the newest.
                std::rotate(row, row + 1, row + kSvdfMemory);
                row[kSvdfMemory - 1] = newest[size_t(f)];
                float acc = 0.0f;
                // The time weights are used by their real values and the memory stays float, so
                // the input row is the only one quantised in this operator.
                for (int32_t m = 0; m < kSvdfMemory; ++m)
                    acc += row[m] * time.real(f, m);
                filtered[size_t(f)] = acc;
            }
            for (int32_t u = 0; u < kSvdfUnits; ++u)
            {
                // Bias first, then the unit's filters in order; unit 1 adds filters 2 and 3.
                float sum = kSvdfBias[size_t(u)];
                for (int32_t r = 0; r < kSvdfRank; ++r)
                    sum += filtered[size_t(u * kSvdfRank + r)];
                y.push_back(std::max(0.0f, sum));
            }
        }
        return y;
    }

    // Asks for equality to the last bit, not closeness. A size mismatch ends this helper before
    // the loop would index past the shorter vector, but the calling test goes on.
    void expectSame(const std::vector<float>& iGot, const std::vector<float>& iExpected)
    {
        ASSERT_EQ(iGot.size(), iExpected.size());
        for (size_t i = 0; i < iGot.size(); ++i)
            EXPECT_EQ(iGot[i], iExpected[i]) << "value " << i;
    }
}

TEST(HybridRecurrent, RnnQuantisesInputAndStateRowsAsTheReference)
{
    // The first two differ in the asymmetric option alone, which the comparison after the loop
    // relies on. The last two bring in per-row scales and Relu.
    const std::vector<cRnnSpec> specs = {
        {false, false, eActivation_Tanh}, {true, false, eActivation_Tanh}, {false, true, eActivation_Relu}, {true, true, eActivation_Relu}};
    std::vector<std::vector<float>> firstResults;
    for (const cRnnSpec& spec : specs)
    {
        SCOPED_TRACE(std::string(spec.fAsymmetric ? "asymmetric" : "symmetric") + (spec.fPerRow ? ", per row" : ""));
        cLoadedModel hybrid = rnnModel(spec, false), twin = rnnModel(spec, true);
        ASSERT_TRUE(hybrid.fInterpreter && twin.fInterpreter);
        // Starts at zero and is carried through the three invokes by the reference, so an error in
        // how the model keeps its state shows from the second invoke on.
        std::vector<float> state(kRnnBatches * kRnnUnits, 0.0f);
        for (int invoke = 0; invoke < 3; ++invoke)
        {
            const std::vector<float> x = inputValues(kRnnBatches * kRnnSteps * kRnnInputs, invoke);
            const std::vector<float> got = run(hybrid, x), floatForm = run(twin, x);
            expectSame(got, rnnReference(spec, x, state));
            // Within a few quantisation steps of the float form, and not it.
            EXPECT_LT(largestGap(got, floatForm), 0.05f);
            EXPECT_GT(largestGap(got, floatForm), 0.0f);
            // One entry per spec, taken from the first invoke, where the states are still alike,
            // so entries 0 and 1 compare the same input under the two quantisations.
            if (invoke == 0)
                firstResults.push_back(got);
        }
    }
    // The options' asymmetric_quantize_inputs changes the steps.
    EXPECT_GT(largestGap(firstResults[0], firstResults[1]), 0.0f);
}

TEST(HybridRecurrent, LstmQuantisesInputStateAndHiddenRowsAsTheReference)
{
    // Between them the rows cover each flag on and off, clipping on and off, and both
    // quantisations with and without the coupled gate.
    const std::vector<cLstmSpec> specs = {
        {false, false, false, false, 0.0f, 0.0f},
        {true, false, true, true, 0.0f, 0.0f},
        {false, true, true, true, 0.6f, 0.3f},
        {true, true, false, false, 0.5f, 0.0f},
    };
    for (const cLstmSpec& spec : specs)
    {
        SCOPED_TRACE(std::string(spec.fAsymmetric ? "asymmetric" : "symmetric") + (spec.fCoupled ? ", coupled" : "") +
                     (spec.fPeepholes ? ", peepholes" : "") + (spec.fProjection ? ", projection" : ""));
        cLoadedModel hybrid = lstmModel(spec, false), twin = lstmModel(spec, true);
        ASSERT_TRUE(hybrid.fInterpreter && twin.fInterpreter);
        // h follows the output width, so it shrinks from 6 values to 4 under a projection; c does
        // not change.
        std::vector<float> h(size_t(kLstmBatches * lstmOutputs(spec)), 0.0f), c(size_t(kLstmBatches * kLstmCells), 0.0f);
        for (int invoke = 0; invoke < 3; ++invoke)
        {
            const std::vector<float> x = inputValues(kLstmBatches * kLstmSteps * kLstmInputs, invoke);
            const std::vector<float> got = run(hybrid, x), floatForm = run(twin, x);
            expectSame(got, lstmReference(spec, x, h, c));
            EXPECT_LT(largestGap(got, floatForm), 0.05f);
            EXPECT_GT(largestGap(got, floatForm), 0.0f);
        }
    }
}

TEST(HybridRecurrent, SvdfQuantisesInputRowsAsTheReference)
{
    for (bool asymmetric : {false, true})
    {
        SCOPED_TRACE(asymmetric ? "asymmetric" : "symmetric");
        cLoadedModel hybrid = svdfModel(asymmetric, false), twin = svdfModel(asymmetric, true);
        ASSERT_TRUE(hybrid.fInterpreter && twin.fInterpreter);
        std::vector<float> state(kSvdfBatches * kSvdfFilters * kSvdfMemory, 0.0f);
        // Four invokes against a memory of three: the fourth pushes the first value out, so the
        // shift is tested past the point where the memory is full.
        for (int invoke = 0; invoke < 4; ++invoke)
        {
            const std::vector<float> x = inputValues(kSvdfBatches * kSvdfInputs, invoke);
            const std::vector<float> got = run(hybrid, x), floatForm = run(twin, x);
            expectSame(got, svdfReference(asymmetric, x, state));
            EXPECT_LT(largestGap(got, floatForm), 0.05f);
            // On the first invoke only the newest place of the memory is filled, so one time
            // weight per filter reaches the output. A gap to the float form is asked for once
            // there is more history.
            if (invoke > 0)
            {
                EXPECT_GT(largestGap(got, floatForm), 0.0f);
            }
        }
    }
}

// The random generator's hybrid LSTM forms (one step, sequence, bidirectional with auxiliary inputs)
// and every RNN form with int8 weights stay near their float twins over several invokes and are not
// them (the hybrid cell runs).
TEST(HybridRecurrent, EveryFormStaysNearItsFloatTwin)
{
    struct cForm
    {
        const char* fName;
        // Builds the model: false gives int8 weights, true the float twin.
        std::function<cLoadedModel(bool)> fModel;
        // How many outputs are compared: 2 when the directions are kept apart, otherwise 1.
        size_t fOutputs;
    };
    auto bidirectionalRnn = [](bool iMerged) {
        // Captures by value, because the builder is called after the function that made it has
        // returned.
        return [=](bool iFloat) {
            cModelWriter w;
            const int32_t x = w.addTensor("x", eTensorType::Float32, {3, 2, 3});  // time major
            std::vector<int32_t> operands = {x};
            for (int direction = 0; direction < 2; ++direction)
            {
                // The directions have different sizes, 2 and 3 units, so mixing up their operands
                // or their parts of the merged output would not go unnoticed. Each direction adds
                // input weights, recurrent weights, bias and state, in that order.
                const int32_t units = 2 + direction;
                operands.push_back(addMatrix(w, matrixOf(units, 3, 50 + direction), iFloat));
                operands.push_back(addMatrix(w, matrixOf(units, units, 52 + direction, true), iFloat));
                operands.push_back(w.addConstant("b", {units}, std::vector<float>(size_t(units), 0.1f)));
                operands.push_back(w.addTensor("h", eTensorType::Float32, {2, units}));
                w.setVariable(operands.back());
            }
            std::vector<int32_t> results = {w.addTensor("y", eTensorType::Float32, {})};
            if (!iMerged)
                results.push_back(w.addTensor("y2", eTensorType::Float32, {}));
            cOperatorOptions o;
            o.fActivation = eActivation_Tanh;
            o.fTimeMajor = true;
            o.fMergeOutputs = iMerged;
            w.addOperator(eOp_BidirectionalSequenceRnn, operands, results, o);
            w.setInputs({x});
            w.setOutputs(results);
            return load(w);
        };
    };
    auto bidirectionalLstm = [](bool iAuxWeights) {
        return [=](bool iFloat) {
            cModelWriter w;
            // Forward operands start at 1 and backward ones at 18, each with input weights,
            // recurrent weights 4 further and biases 11 further. The states are at 35 and 36
            // forward and 37 and 38 backward, the auxiliary input at 39 and its weights from 40
            // and 44.
            std::vector<int32_t> operands(48, -1);
            operands[0] = w.addTensor("x", eTensorType::Float32, {2, 1, 3});
            // With auxiliary weights the width is 2, to fit their columns. Without them it is 3,
            // to fit the input weights of the backward cell, which then reads this tensor as its
            // input.
            operands[39] = w.addTensor("aux", eTensorType::Float32, {2, 1, iAuxWeights ? 2 : 3});
            for (int direction = 0; direction < 2; ++direction)
            {
                const size_t first = direction ? 18 : 1;
                for (int gate = 0; gate < 4; ++gate)
                {
                    operands[first + size_t(gate)] = addMatrix(w, matrixOf(2, 3, 60 + gate + 10 * direction), iFloat);
                    operands[first + 4 + size_t(gate)] = addMatrix(w, matrixOf(2, 2, 64 + gate + 10 * direction), iFloat);
                    operands[first + 11 + size_t(gate)] = w.addConstant("b", {2}, {0.1f, -0.1f});
                    if (iAuxWeights)
                        operands[size_t(direction ? 44 : 40) + size_t(gate)] = addMatrix(w, matrixOf(2, 2, 80 + gate + 10 * direction), iFloat);
                }
                for (size_t s = 0; s < 2; ++s)
                {
                    operands[size_t(35 + 2 * direction) + s] = w.addTensor("state", eTensorType::Float32, {1, 2});
                    w.setVariable(operands[size_t(35 + 2 * direction) + s]);
                }
            }
            const int32_t y = w.addTensor("y", eTensorType::Float32, {});
            cOperatorOptions o;
            o.fActivation = eActivation_Tanh;
            o.fTimeMajor = true;
            o.fMergeOutputs = true;
            // The quantisation is tied to the auxiliary weights, so the two forms also cover the
            // symmetric and the asymmetric case.
            o.fAsymmetricQuantizeInputs = iAuxWeights;
            w.addOperator(eOp_BidirectionalSequenceLstm, operands, {y}, o);
            w.setInputs({operands[0], operands[39]});
            w.setOutputs({y});
            return load(w);
        };
    };
    // The input is [batch, inputs] with no time axis, so each invoke advances the states by one
    // step.
    auto oneStepLstm = [](bool iFloat) {
        cModelWriter w;
        std::vector<int32_t> operands(20, -1);
        operands[0] = w.addTensor("x", eTensorType::Float32, {2, 3});
        for (int gate = 0; gate < 4; ++gate)
        {
            // The input weights have per-row scales and the recurrent weights one scale, so both
            // kinds meet in the same gate sum.
            operands[size_t(1 + gate)] = addMatrix(w, matrixOf(3, 3, 90 + gate, true), iFloat);
            operands[size_t(5 + gate)] = addMatrix(w, matrixOf(3, 3, 94 + gate), iFloat);
            operands[size_t(12 + gate)] = w.addConstant("b", {3}, gateBias(gate));
        }
        for (size_t s : {size_t(18), size_t(19)})
        {
            operands[s] = w.addTensor("state", eTensorType::Float32, {2, 3});
            w.setVariable(operands[s]);
        }
        const int32_t y = w.addTensor("y", eTensorType::Float32, {});
        cOperatorOptions o;
        o.fActivation = eActivation_Tanh;
        w.addOperator(eOp_Lstm, operands, {y}, o);
        w.setInputs({operands[0]});
        w.setOutputs({y});
        return load(w);
    };
    const std::vector<cForm> forms = {
        {"BIDIRECTIONAL_SEQUENCE_RNN merged", bidirectionalRnn(true), 1},
        {"BIDIRECTIONAL_SEQUENCE_RNN apart", bidirectionalRnn(false), 2},
        {"BIDIRECTIONAL_SEQUENCE_LSTM, the auxiliary input the backward cell's", bidirectionalLstm(false), 1},
        {"BIDIRECTIONAL_SEQUENCE_LSTM with auxiliary weights", bidirectionalLstm(true), 1},
        {"LSTM one step, per-row scales", oneStepLstm, 1},
    };
    for (const cForm& form : forms)
    {
        SCOPED_TRACE(form.fName);
        cLoadedModel hybrid = form.fModel(false), twin = form.fModel(true);
        ASSERT_TRUE(hybrid.fInterpreter && twin.fInterpreter);
        for (int invoke = 0; invoke < 3; ++invoke)
        {
            for (size_t k = 0; k < hybrid.fInterpreter->inputs().size(); ++k)
            {
                // The shift by k gives the auxiliary input other values than the main one. Both
                // models get the same x, so a gap can only come from the arithmetic.
                const std::vector<float> x = inputValues(hybrid.fInterpreter->input(k)->elements(), invoke + int(k));
                std::copy(x.begin(), x.end(), hybrid.fInterpreter->input(k)->floatData());
                std::copy(x.begin(), x.end(), twin.fInterpreter->input(k)->floatData());
            }
            ASSERT_EQ(hybrid.fInterpreter->invoke(), eStatus::Ok);
            ASSERT_EQ(twin.fInterpreter->invoke(), eStatus::Ok);
            for (size_t o = 0; o < form.fOutputs; ++o)
            {
                const cTensor& got = *hybrid.fInterpreter->output(o);
                const cTensor& expected = *twin.fInterpreter->output(o);
                const std::vector<float> a(got.floatData(), got.floatData() + got.elements());
                const std::vector<float> b(expected.floatData(), expected.floatData() + expected.elements());
                EXPECT_LT(largestGap(a, b), 0.05f) << "output " << o;
                // Each output must differ on its own; otherwise one direction running in float
                // could hide behind the other.
                EXPECT_GT(largestGap(a, b), 0.0f) << "output " << o;
            }
        }
    }
}

// uint8 weights under a float input: TensorFlow Lite reads their bytes as int8 whatever their zero
// point (its results for zero points 0 and 128 are the same), which are not the file's values; the
// dense and convolution layers and the recurrent operators refuse them by name.
TEST(HybridRecurrent, UnsignedWeightsUnderAFloatInputAreRefusedByName)
{
    struct cCase
    {
        const char* fName;
        int32_t fCode;
    };
    for (const cCase& test : {cCase{"FULLY_CONNECTED", eOp_FullyConnected}, cCase{"CONV_2D", eOp_Conv2D},
                              cCase{"DEPTHWISE_CONV_2D", eOp_DepthwiseConv2D}, cCase{"BATCH_MATMUL", eOp_BatchMatMul},
                              cCase{"RNN", eOp_Rnn}, cCase{"SVDF", eOp_Svdf}})
    {
        SCOPED_TRACE(test.fName);
        cModelWriter w;
        // The convolutions need four-dimensional input and filter shapes, the rest two-dimensional
        // ones; the four weight bytes fill either shape.
        const bool image = test.fCode == eOp_Conv2D || test.fCode == eOp_DepthwiseConv2D;
        const int32_t x = w.addTensor("x", eTensorType::Float32, image ? std::vector<int32_t>{1, 3, 3, 2} : std::vector<int32_t>{1, 2});
        const std::vector<int32_t> dims = image ? std::vector<int32_t>{2, 1, 1, 2} : std::vector<int32_t>{2, 2};
        // With zero point 128 and scale 0.01 these bytes stand for 0.02, -0.08, 0.72 and -1.18.
        const int32_t weights = w.addTypedConstant("w", eTensorType::UInt8, dims, {130, 120, 200, 10}, {{0.01f}, {128}, 0});
        const int32_t y = w.addTensor("y", eTensorType::Float32, {});
        cOperatorOptions o;
        // The options are set for all cases alike; rank 1 makes the two rows of the SVDF weights
        // two units.
        o.fRank = 1;
        o.fDepthMultiplier = 1;
        std::vector<int32_t> operands = {x, weights};
        // The recurrent operators need their remaining operands to be complete. RNN gets uint8
        // recurrent weights too, while SVDF's time weights are float, so there the refusal rests
        // on the feature weights alone.
        if (test.fCode == eOp_Rnn || test.fCode == eOp_Svdf)
        {
            operands.push_back(test.fCode == eOp_Rnn ? w.addTypedConstant("r", eTensorType::UInt8, {2, 2}, {130, 120, 200, 10}, {{0.01f}, {128}, 0})
                                                     : w.addConstant("t", {2, 1}, {0.5f, 0.25f}));
            operands.push_back(w.addConstant("b", {2}, {0.0f, 0.0f}));
            operands.push_back(w.addTensor("s", eTensorType::Float32, {1, 2}));
            w.setVariable(operands.back());
        }
        w.addOperator(test.fCode, operands, {y}, o);
        w.setInputs({x});
        w.setOutputs({y});
        cLoadedModel model;
        std::string error;
        // The refusal comes while loading, so nothing is invoked; the message must begin its
        // complaint with the operator's name.
        EXPECT_FALSE(loadModel(w.finish(), model, error));
        EXPECT_NE(error.find(std::string(test.fName) + ": uint8 weights under a float input are not run"), std::string::npos) << error;
    }
}
