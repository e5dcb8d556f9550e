#pragma once
// The block kernels: one 64-frame block of residual codes into left and right float frames.
//
// A block's first channel is mid (M) and its second side (S); left = M + S and right = M - S. Every
// member is specialised for its pair of kinds and reproduces the frame-by-frame single-precision
// arithmetic exactly, so results are the same to the bit on every machine.

#include <cstdint>

// Decodes the residual bytes at iData (the channel headers are read by the caller, who turns them
// into steps and bases) and writes 64 frames to each output (no alignment needed). Answers the
// position after the residual bytes, or null when a kind lies outside 0-9. Pair 0/0 writes zeros
// and answers iData. iFrames is always 64; the start slopes seed the inner sum of order-2 channels.
const uint8_t* decodeTQACBlock(const uint8_t* iData, int iFrames, int iFirstKind, int iSecondKind, float iFirstStep,
                               float iSecondStep, float iFirstBase, float iSecondBase, float iFirstStartSlope,
                               float iSecondStartSlope, float* oLeft, float* oRight);

// Decodes iBlockCount consecutive blocks as a cluster stores them, channel headers included, with
// start slopes 0, writing 64 frames per block to each output. Blocks share no state, so for kinds
// with running sums (which go frame by frame) four blocks are decoded side by side, one per vector
// lane, with the same results as one at a time. Answers the position after the last
// block, or null when a kind lies outside 0-9; pair 0/0 writes zeros and answers iData, and so does
// a count of 0 or less, which writes nothing.
const uint8_t* decodeTQACBlocks(const uint8_t* iData, int iBlockCount, int iFirstKind, int iSecondKind,
                                float* oLeft, float* oRight);
