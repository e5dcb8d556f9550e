#pragma once
// Drawing records that are small routines of their own rather than one canvas call: the row-wise
// sample-and-bit reduction of pixels, bar meters, MIDI notes, beat grids, spectrum bars and the
// goniometer rings. Each takes the floats that follow its opcode (q1 first) and how many of them
// can be read; a record that is shorter than its operands draws nothing.

#include "platform/common/Model.h"

#include <cstddef>
#include <cstdint>

class sdCanvas;

namespace QVR::GUIDraw
{
    // Filled triangle pointing right: (x, y - h/2), (x, y + h/2), (x + length, y).
    void fillRightTriangle(sdCanvas& ioCanvas, float iX, float iY, float iLength, float iHeight, uint32_t iColour,
                           float iAlpha);

    // The rectangle is in pixels of the bitmap (the canvas scale is not applied); columns and rows
    // outside the bitmap are left out.
    void degradeRect(sdCanvas& ioCanvas, const float* iOperands, size_t iCount);
    // q7 bars; their (top, bottom) pairs follow the first eight operands. Pairs the record does
    // not hold are not drawn.
    void drawRectBars(sdCanvas& ioCanvas, const float* iOperands, size_t iCount);
    void drawMusicalGrid(sdCanvas& ioCanvas, const float* iOperands, size_t iCount);
    void drawMidiData(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore);
    void drawFFT(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore);
    void drawGonioRing(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore);
}
