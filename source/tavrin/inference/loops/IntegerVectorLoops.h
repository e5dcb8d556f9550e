#pragma once
// The inner loops of the int8 and uint8 convolutions and of scaling their accumulators to output
// steps. Stored values less their zero points (which the kernels accept in [-256, 256]) lie within
// [-511, 511], so products are made by 16-bit multiplies that add each pair into 32 bits; sums wrap
// modulo 2^32 as the accumulators of the stored model do, so any order gives one result. Each loop
// has an AVX2 form, chosen when the program starts if the processor has it, and a portable one.

#include <cstdint>

namespace Inference
{
    // One output cell of a convolution: for each of iCells filter cells,
    // ioAcc[oc] += sum_p x[c][2p] w[c][p][oc][0] + x[c][2p + 1] w[c][p][oc][1], with the input depth in
    // iPairs pairs (less the input's zero point, padded with 0) and the filter as
    // [cell][depth pair][out channel][2] less the weights' zero points.
    void convolveCellPairs(int32_t* ioAcc, const int16_t* const* x, const int16_t* const* w, int32_t iCells,
                           int32_t iPairs, int32_t iChannels);

    // Four output cells that take the same filter cells at once (each weight read once for all four):
    // convolveCellPairs(ioAcc[k], x[k], w, ...) for k in 0..3.
    void convolveFourCellPairs(int32_t* const* ioAcc, const int16_t* const* const* x, const int16_t* const* w,
                               int32_t iCells, int32_t iPairs, int32_t iChannels);

    // One output cell of a depthwise convolution: ioAcc[ch] += sum_c (x[c][ch] - iInputZero) w[c][ch], the
    // weights less their zero points.
    void depthwiseCell(int32_t* ioAcc, const int8_t* const* x, const int16_t* const* w, int32_t iCells,
                       int32_t iChannels, int32_t iInputZero);
    void depthwiseCell(int32_t* ioAcc, const uint8_t* const* x, const int16_t* const* w, int32_t iCells,
                       int32_t iChannels, int32_t iInputZero);

    // Accumulators to output steps, channel by channel: the fixed-point multiply by iMultipliers[i] with
    // iShifts[i] (in [-31, 30]), iZero added, clamped to [iLow, iHigh] (within the stored type's range).
    void requantiseRow(const int32_t* iAcc, const int32_t* iMultipliers, const int32_t* iShifts, int32_t iZero,
                       int32_t iLow, int32_t iHigh, int32_t iCount, int8_t* oOut);
    void requantiseRow(const int32_t* iAcc, const int32_t* iMultipliers, const int32_t* iShifts, int32_t iZero,
                       int32_t iLow, int32_t iHigh, int32_t iCount, uint8_t* oOut);

    // The dot products of four rows with one column (a dense layer's weights against its input, the
    // column read once for the four): oSums[k] = sum_i iRows[k][i] iColumn[i], wrapping in 32 bits.
    void dotFourRows(const int8_t* const* iRows, const int8_t* iColumn, int64_t iCount, int32_t* oSums);
    void dotFourRows(const uint8_t* const* iRows, const uint8_t* iColumn, int64_t iCount, int32_t* oSums);

    // oTo[i] = iFrom[i] - iZero, the input of convolveCellPairs.
    void offsetValues(const int8_t* iFrom, int16_t* oTo, int64_t iCount, int32_t iZero);
    void offsetValues(const uint8_t* iFrom, int16_t* oTo, int64_t iCount, int32_t iZero);

    // The same loops without vector instructions, which the ones above fall back on (and the tests
    // compare them with).
    namespace Portable
    {
        void convolveCellPairs(int32_t* ioAcc, const int16_t* const* x, const int16_t* const* w, int32_t iCells,
                               int32_t iPairs, int32_t iChannels);
        void convolveFourCellPairs(int32_t* const* ioAcc, const int16_t* const* const* x, const int16_t* const* w,
                                   int32_t iCells, int32_t iPairs, int32_t iChannels);
        void depthwiseCell(int32_t* ioAcc, const int8_t* const* x, const int16_t* const* w, int32_t iCells,
                           int32_t iChannels, int32_t iInputZero);
        void depthwiseCell(int32_t* ioAcc, const uint8_t* const* x, const int16_t* const* w, int32_t iCells,
                           int32_t iChannels, int32_t iInputZero);
        void requantiseRow(const int32_t* iAcc, const int32_t* iMultipliers, const int32_t* iShifts, int32_t iZero,
                           int32_t iLow, int32_t iHigh, int32_t iCount, int8_t* oOut);
        void requantiseRow(const int32_t* iAcc, const int32_t* iMultipliers, const int32_t* iShifts, int32_t iZero,
                           int32_t iLow, int32_t iHigh, int32_t iCount, uint8_t* oOut);
        void dotFourRows(const int8_t* const* iRows, const int8_t* iColumn, int64_t iCount, int32_t* oSums);
        void dotFourRows(const uint8_t* const* iRows, const uint8_t* iColumn, int64_t iCount, int32_t* oSums);
    }
}
