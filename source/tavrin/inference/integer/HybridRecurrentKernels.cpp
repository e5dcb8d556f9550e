// Hybrid (dynamic-range) forms of the recurrent operators: float32 activations, states and biases
// with int8 weight matrices (zero points 0, one scale, or one per row), computed as the converter's
// runtime computes them in its own kernels (its default delegate takes none of them). Each step
// quantises every row of the input, of the auxiliary input and of the state that meets a weight
// matrix, while running (symmetrically, or asymmetrically when the options' asymmetric_quantize_inputs
// say so); each matrix's integer sums are scaled by the row's scale times the weights' and added in
// turn to the bias: the input's, the auxiliary input's, then the state's. The rest is float as in the
// float kernels:
//   LSTM and its sequence forms: gates = bias + W x + W_aux aux + R h (h quantised as it was before
//     the step) + peephole (int8 peepholes times their scale) . c, sigmoid (the cell gate the options'
//     activation); c = f c + i g, clipped; the output gate's peephole sees the new c; h = o act(c),
//     through the projection (o act(c) quantised per row; its bias first) and its clip;
//   RNN and its sequence forms: h = activation(b + W x + R h);
//   SVDF: the state's newest column is the feature weights' sum scaled, the time weights (int8) are
//     their values times their scale, and the rest is the float kernel's.
// A model whose weights are not all such int8 matrices runs the float kernels on dequantised copies.

#include "tavrin/inference/kernels/RecurrentCells.h"
#include "tavrin/inference/model/OperatorNames.h"
#include "tavrin/inference/support/HybridRows.h"
#include "tavrin/inference/support/IntegerKernelSupport.h"

#include <memory>

namespace Inference::IntegerKernels
{
    namespace
    {
        using namespace KernelSupport;
        namespace R = RecurrentKernels;

        // One weight matrix in its hybrid form: packed int8 rows and one scale per row.
        struct cMatrix
        {
            cHybridRows fRows;
            std::vector<float> fScales;
        };

        // A [rows, columns] int8 matrix the hybrid kernels take (one scale, or one per row).
        bool hybridMatrix(const cTensor* iTensor)
        {
            return iTensor && iTensor->fDims.size() == 2 && hybridWeights(iTensor, 0, iTensor->fDims[0]);
        }

        // A peephole or SVDF time weights: int8 as above, or float.
        bool hybridOrFloat(const cTensor* iTensor)
        {
            return !iTensor || isFloat(iTensor) ||
                   (!iTensor->fDims.empty() && hybridWeights(iTensor, 0, iTensor->fDims[0]));
        }

        // The weights of one operator kept between invokes, by operand position: the int8 matrices
        // packed, the int8 weights used in float (peepholes, SVDF time weights) as their real values,
        // each a stored step times the scale of its row.
        struct cKept
        {
            std::vector<std::shared_ptr<const cMatrix>> fMatrices;
            std::vector<std::vector<float>> fReals;
            mutable std::vector<int32_t> fDots;
        };

        std::shared_ptr<const cKept> keptOf(cOpContext& c)
        {
            return kernelState<cKept>(c, true, [&] {
                cKept k;
                k.fMatrices.resize(c.inputCount());
                k.fReals.resize(c.inputCount());
                size_t widest = 0;
                for (size_t i = 1; i < c.inputCount(); ++i)
                {
                    const cTensor* t = c.input(i);
                    if (!t || t->fType != eTensorType::Int8 || !t->fConstant || t->fDims.empty())
                        continue;
                    const int32_t rows = t->fDims[0];
                    const int64_t columns = t->fDims.size() == 2 ? t->fDims[1] : 1;
                    std::vector<float> scales;
                    channelScales(*t, rows, scales);
                    const int8_t* q = dataOf<int8_t>(*t);
                    const bool inFloat = t->fDims.size() == 1 || (c.fOp.fCode == eOp_Svdf && i == 2);
                    if (inFloat)
                    {
                        k.fReals[i].resize(size_t(t->elements()));
                        for (int64_t e = 0; e < t->elements(); ++e)
                            k.fReals[i][size_t(e)] = float(q[e]) * scales[size_t(e / columns)];
                    }
                    else if (t->fDims.size() == 2)
                    {
                        k.fMatrices[i] = std::make_shared<const cMatrix>(cMatrix{cHybridRows(q, rows, columns), scales});
                        widest = std::max(widest, size_t(rows));
                    }
                }
                k.fDots.resize(widest);
                return k;
            });
        }

        // ioSums[b * rows + r] += the sum of matrix row r with quantised row b, times the row's
        // scale times the weights'.
        void accumulate(const cKept& iKept, const cMatrix& iMatrix, const cQuantisedRows& iRows, int32_t iBatches, float* ioSums)
        {
            const int32_t rows = iMatrix.fRows.fRows;
            int32_t* dots = iKept.fDots.data();
            for (int32_t b = 0; b < iBatches; ++b)
            {
                iMatrix.fRows.dots(iRows.row(b, iMatrix.fRows.fDepth), iRows.fOffsets[size_t(b)], dots);
                const float rowScale = iRows.fScales[size_t(b)];
                float* sums = ioSums + int64_t(b) * rows;
                for (int32_t r = 0; r < rows; ++r)
                    sums[r] += float(dots[r]) * (rowScale * iMatrix.fScales[size_t(r)]);
            }
        }

        // The values of a float vector operand, or of an int8 one's real values.
        const float* realsOf(const cOpContext& c, const cKept& iKept, size_t iPosition)
        {
            const cTensor* t = c.input(iPosition);
            if (!t)
                return nullptr;
            return t->fType == eTensorType::Int8 ? iKept.fReals[iPosition].data() : t->floatData();
        }

        // LSTM ---------------------------------------------------------------------------------

        bool takesCell(const cOpContext& c, const R::cCell& iCell)
        {
            auto operand = [&](size_t iOffset) { return c.input(iCell.fFirst + iOffset); };
            for (size_t gate = 0; gate < 4; ++gate)
            {
                if (operand(R::kInputWeights + gate) && !hybridMatrix(operand(R::kInputWeights + gate)))
                    return false;
                if (operand(R::kRecurrentWeights + gate) && !hybridMatrix(operand(R::kRecurrentWeights + gate)))
                    return false;
                if (iCell.fAuxWeights && c.input(iCell.fAuxWeights + gate) && !hybridMatrix(c.input(iCell.fAuxWeights + gate)))
                    return false;
                if (operand(R::kBiases + gate) && !isFloat(operand(R::kBiases + gate)))
                    return false;
            }
            for (size_t p = R::kPeepholes; p < R::kPeepholes + 3; ++p)
                if (!hybridOrFloat(operand(p)))
                    return false;
            if (operand(R::kProjection) && !hybridMatrix(operand(R::kProjection)))
                return false;
            return (!operand(R::kProjectionBias) || isFloat(operand(R::kProjectionBias))) && isFloat(c.input(iCell.fOutputState)) &&
                   isFloat(c.input(iCell.fCellState));
        }

        eStatus takesHybridLstm(cOpContext& c)
        {
            if (!isFloat(c.input(R::kInput)) || c.input(R::kInput)->fQuantization.quantised())
                return kDeclines;
            if (c.fOp.fCode != eOp_BidirectionalSequenceLstm)
                return takesCell(c, R::cCell{}) ? kTakes : kDeclines;
            if (c.input(R::kAuxInput) && !isFloat(c.input(R::kAuxInput)))
                return kDeclines;
            const bool aux = c.input(R::kForwardAuxWeights + 1) != nullptr;
            return takesCell(c, R::cCell{1, 35, 36, aux ? R::kForwardAuxWeights : 0}) &&
                           takesCell(c, R::cCell{18, 37, 38, aux ? R::kBackwardAuxWeights : 0})
                       ? kTakes
                       : kDeclines;
        }

        void hybridLstmStep(cOpContext& c, const cKept& iKept, const R::cCell& iCell, const R::cSizes& s, const float* x,
                            const float* iAux, float* oOutput)
        {
            const bool asymmetric = c.fOp.fOptions.fAsymmetricQuantizeInputs;
            float* h = c.input(iCell.fOutputState)->floatData();
            float* cell = c.input(iCell.fCellState)->floatData();
            const size_t first = iCell.fFirst;
            const bool coupled = !c.input(first + R::kInputWeights);
            const int32_t act = c.fOp.fOptions.fActivation;
            const float cellClip = c.fOp.fOptions.fCellClip, projClip = c.fOp.fOptions.fProjClip;
            const int64_t cells = int64_t(s.fBatches) * s.fCells;
            // The state is quantised as it was before the step.
            const cQuantisedRows inputs(x, s.fBatches, s.fInputs, asymmetric);
            const cQuantisedRows auxInputs(iCell.fAuxWeights ? iAux : nullptr, iCell.fAuxWeights ? s.fBatches : 0, s.fAuxInputs, asymmetric);
            const cQuantisedRows states(h, s.fBatches, s.fOutputs, asymmetric);
            std::vector<float> gates(size_t(4 * cells));
            auto gate = [&](size_t g, const float* iPeephole) {
                float* v = gates.data() + g * size_t(cells);
                const float* bias = c.input(first + R::kBiases + g)->floatData();
                for (int32_t b = 0; b < s.fBatches; ++b)
                    std::copy_n(bias, s.fCells, v + int64_t(b) * s.fCells);
                accumulate(iKept, *iKept.fMatrices[first + R::kInputWeights + g], inputs, s.fBatches, v);
                if (iCell.fAuxWeights)
                    accumulate(iKept, *iKept.fMatrices[iCell.fAuxWeights + g], auxInputs, s.fBatches, v);
                accumulate(iKept, *iKept.fMatrices[first + R::kRecurrentWeights + g], states, s.fBatches, v);
                if (iPeephole)
                    for (int64_t i = 0; i < cells; ++i)
                        v[i] += iPeephole[i % s.fCells] * cell[i];
                for (int64_t i = 0; i < cells; ++i)
                    v[i] = g == 2 ? activate(v[i], act) : R::sigmoid(v[i]);
                return v;
            };
            const float* input = coupled ? nullptr : gate(0, realsOf(c, iKept, first + R::kPeepholes));
            float* forget = gate(1, realsOf(c, iKept, first + R::kPeepholes + 1));
            const float* candidate = gate(2, nullptr);
            for (int64_t i = 0; i < cells; ++i)
            {
                float next = forget[i] * cell[i];
                next += candidate[i] * (coupled ? 1.0f - forget[i] : input[i]);
                if (cellClip > 0.0f)
                    next = std::min(cellClip, std::max(-cellClip, next));
                cell[i] = next;
            }
            const float* output = gate(3, realsOf(c, iKept, first + R::kPeepholes + 2));
            std::vector<float> hidden(static_cast<size_t>(cells));
            for (int64_t i = 0; i < cells; ++i)
                hidden[size_t(i)] = output[i] * activate(cell[i], act);
            if (const cMatrix* projection = iKept.fMatrices[first + R::kProjection].get())
            {
                const float* bias = realsOf(c, iKept, first + R::kProjectionBias);
                for (int32_t b = 0; b < s.fBatches; ++b)
                    for (int32_t k = 0; k < s.fOutputs; ++k)
                        h[int64_t(b) * s.fOutputs + k] = bias ? bias[k] : 0.0f;
                accumulate(iKept, *projection, cQuantisedRows(hidden.data(), s.fBatches, s.fCells, asymmetric), s.fBatches, h);
                if (projClip > 0.0f)
                    for (int64_t i = 0; i < int64_t(s.fBatches) * s.fOutputs; ++i)
                        h[i] = std::min(projClip, std::max(-projClip, h[i]));
            }
            else
                std::copy(hidden.begin(), hidden.end(), h);
            std::copy_n(h, int64_t(s.fBatches) * s.fOutputs, oOutput);
        }

        void hybridLstm(cOpContext& c)
        {
            const auto kept = keptOf(c);
            R::runLstm(c, [&](const R::cCell& iCell, const R::cSizes& s, const float* x, const float* iAux, float* oOutput) {
                hybridLstmStep(c, *kept, iCell, s, x, iAux, oOutput);
            });
        }

        // RNN ----------------------------------------------------------------------------------

        eStatus takesHybridRnn(cOpContext& c)
        {
            if (!isFloat(c.input(0)) || c.input(0)->fQuantization.quantised())
                return kDeclines;
            for (size_t first : {size_t(1), size_t(5)})
            {
                if (first == 5 && c.fOp.fCode != eOp_BidirectionalSequenceRnn)
                    break;
                if (!hybridMatrix(c.input(first)) || !hybridMatrix(c.input(first + 1)) || !isFloat(c.input(first + 2)) ||
                    !isFloat(c.input(first + 3)))
                    return kDeclines;
            }
            return kTakes;
        }

        void hybridRnn(cOpContext& c)
        {
            const auto kept = keptOf(c);
            const bool asymmetric = c.fOp.fOptions.fAsymmetricQuantizeInputs;
            R::runRnns(c, [&](size_t iFirst, const float* x, const float* h, float* oNext) {
                const cMatrix& weights = *kept->fMatrices[iFirst];
                const cMatrix& recurrent = *kept->fMatrices[iFirst + 1];
                const int32_t units = weights.fRows.fRows;
                std::copy_n(c.input(iFirst + 2)->floatData(), units, oNext);
                accumulate(*kept, weights, cQuantisedRows(x, 1, weights.fRows.fDepth, asymmetric), 1, oNext);
                accumulate(*kept, recurrent, cQuantisedRows(h, 1, units, asymmetric), 1, oNext);
                activateAll(oNext, units, c.fOp.fOptions.fActivation);
            });
        }

        // SVDF ---------------------------------------------------------------------------------

        eStatus takesHybridSvdf(cOpContext& c)
        {
            return isFloat(c.input(0)) && !c.input(0)->fQuantization.quantised() && hybridMatrix(c.input(1)) &&
                           (isFloat(c.input(2)) || hybridMatrix(c.input(2))) && (!c.input(3) || isFloat(c.input(3))) &&
                           isFloat(c.input(4))
                       ? kTakes
                       : kDeclines;
        }

        void hybridSvdf(cOpContext& c)
        {
            const auto kept = keptOf(c);
            const cTensor& in = *c.input(0);
            const cMatrix& feature = *kept->fMatrices[1];
            const float* time = realsOf(c, *kept, 2);
            const float* bias = c.input(3) ? c.input(3)->floatData() : nullptr;
            float* state = c.input(4)->floatData();
            float* y = c.output(0)->floatData();
            const int32_t batches = in.fDims[0], inputs = in.fDims[1];
            const int32_t filters = feature.fRows.fRows, memory = c.input(2)->fDims[1], rank = c.fOp.fOptions.fRank;
            const int32_t units = filters / rank;
            const cQuantisedRows rows(in.floatData(), batches, inputs, c.fOp.fOptions.fAsymmetricQuantizeInputs);
            std::vector<float> filtered(static_cast<size_t>(filters));
            int32_t* dots = kept->fDots.data();
            for (int32_t b = 0; b < batches; ++b)
            {
                feature.fRows.dots(rows.row(b, inputs), rows.fOffsets[size_t(b)], dots);
                for (int32_t f = 0; f < filters; ++f)
                {
                    float* row = state + (int64_t(b) * filters + f) * memory;
                    if (memory > 0)
                    {
                        // The oldest value leaves; this step's feature value comes in last.
                        std::copy(row + 1, row + memory, row);
                        row[memory - 1] = float(dots[f]) * (rows.fScales[size_t(b)] * feature.fScales[size_t(f)]);
                    }
                }
                R::svdfStepEnd(state + int64_t(b) * filters * memory, time, bias, filters, memory, rank,
                               c.fOp.fOptions.fActivation, filtered, y + int64_t(b) * units);
            }
        }

        const cKernel kHybridLstm{"LSTM", takesHybridLstm, hybridLstm};
        const cKernel kHybridSequenceLstm{"UNIDIRECTIONAL_SEQUENCE_LSTM", takesHybridLstm, hybridLstm};
        const cKernel kHybridBidirectionalLstm{"BIDIRECTIONAL_SEQUENCE_LSTM", takesHybridLstm, hybridLstm};
        const cKernel kHybridRnn{"RNN", takesHybridRnn, hybridRnn};
        const cKernel kHybridSequenceRnn{"UNIDIRECTIONAL_SEQUENCE_RNN", takesHybridRnn, hybridRnn};
        const cKernel kHybridBidirectionalRnn{"BIDIRECTIONAL_SEQUENCE_RNN", takesHybridRnn, hybridRnn};
        const cKernel kHybridSvdf{"SVDF", takesHybridSvdf, hybridSvdf};
    }

    void addHybridRecurrentKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_Lstm] = &kHybridLstm;
        ioKernels[eOp_UnidirectionalSequenceLstm] = &kHybridSequenceLstm;
        ioKernels[eOp_BidirectionalSequenceLstm] = &kHybridBidirectionalLstm;
        ioKernels[eOp_Rnn] = &kHybridRnn;
        ioKernels[eOp_UnidirectionalSequenceRnn] = &kHybridSequenceRnn;
        ioKernels[eOp_BidirectionalSequenceRnn] = &kHybridBidirectionalRnn;
        ioKernels[eOp_Svdf] = &kHybridSvdf;
    }
}
