#pragma once
// The operand layout of the LSTM operators and the checks that read an LSTM's sizes
// (RecurrentKernels.cpp), which the float kernels and the dynamic-range ones share.

#include "tavrin/inference/interpreter/Interpreter.h"

#include <cmath>
#include <functional>
#include <vector>

namespace Inference::RecurrentKernels
{
    // Operand positions of the file format's LSTM.
    enum : size_t
    {
        kInput = 0,
        kOutputState = 18,
        kCellState = 19,
        kLayerNorms = 20,  // 20..23
    };

    // Where one cell's operands sit after its first (the input-to-input weights): the input, forget,
    // cell and output gates' input weights, then their recurrent weights, the input, forget and
    // output peepholes, the four gate biases, the projection and its bias.
    enum : size_t
    {
        kInputWeights = 0,
        kRecurrentWeights = 4,
        kPeepholes = 8,
        kBiases = 11,
        kProjection = 15,
        kProjectionBias = 16,
    };

    // The end of one batch row's SVDF step, the same in float and dynamic-range form: each filter's
    // memory row (this step's value already last in it) times its time weights, then each unit's
    // rank filters summed onto its bias and activated into oY[units].
    void svdfStepEnd(const float* iState, const float* iTime, const float* iBias, int32_t iFilters, int32_t iMemory,
                     int32_t iRank, int32_t iActivation, std::vector<float>& ioFiltered, float* oY);

    // One LSTM cell of an operator: the position of its first weight, of its two states, and of
    // the auxiliary input's four gate weights (0 when the cell has none).
    struct cCell
    {
        size_t fFirst = 1, fOutputState = kOutputState, fCellState = kCellState, fAuxWeights = 0;
    };

    struct cSizes
    {
        int32_t fInputs = 0, fAuxInputs = 0, fCells = 0, fOutputs = 0, fBatches = 0, fSteps = 1;
    };

    // BIDIRECTIONAL_SEQUENCE_LSTM: a forward cell (weights 1..17, states 35 and 36) and a backward
    // one (weights 18..34, states 37 and 38) over the same sequence. An auxiliary input (39) with
    // its gate weights (forward 40..43, backward 44..47) adds to both cells' gates; without those
    // weights it is the backward cell's own input, of the main input's sizes.
    constexpr size_t kAuxInput = 39, kForwardAuxWeights = 40, kBackwardAuxWeights = 44;

    struct cBidirectional
    {
        cCell fCells[2];
        cSizes fSizes[2];
        bool fBackwardReadsAux = false;
    };

    // Checks an LSTM or UNIDIRECTIONAL_SEQUENCE_LSTM (iSequence) and reads its sizes; a
    // BIDIRECTIONAL_SEQUENCE_LSTM and its two cells. Both report what they refuse. iAnyType: the
    // operands' types are not checked (sizes read again while running, from operands prepare
    // checked; a hybrid form's weights are int8).
    eStatus readLstm(const cOpContext& c, bool iSequence, cSizes& oSizes, bool iAnyType);
    eStatus readBidirectional(const cOpContext& c, cBidirectional& oLstm, bool iAnyType);

    // One step of an LSTM cell for every batch: x [batch, inputs] (and the auxiliary input [batch,
    // auxiliary inputs] when the cell has its weights) -> oOutput [batch, outputs], the cell's output
    // and cell states moved on.
    using tLstmStep = std::function<void(const cCell& iCell, const cSizes& iSizes, const float* x, const float* iAux, float* oOutput)>;
    // Runs an LSTM, UNIDIRECTIONAL_SEQUENCE_LSTM or BIDIRECTIONAL_SEQUENCE_LSTM (checked by its
    // prepare) through iStep: its steps, directions and results' layout.
    void runLstm(cOpContext& c, const tLstmStep& iStep);

    // One step of an RNN cell (weights, recurrent weights, bias and state at iFirst..iFirst+3) for
    // one row: oNext [units] from x [inputs] and the state h [units].
    using tRnnCell = std::function<void(size_t iFirst, const float* x, const float* h, float* oNext)>;
    // Runs an RNN, UNIDIRECTIONAL_SEQUENCE_RNN or BIDIRECTIONAL_SEQUENCE_RNN (checked by its
    // prepare) through iCell, the states moved on.
    void runRnns(cOpContext& c, const tRnnCell& iCell);

    inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
}
