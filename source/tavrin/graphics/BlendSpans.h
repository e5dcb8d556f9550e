#pragma once
// Per-row span functions of blits and fills, chosen once per operation so that no pixel loop
// branches on the blend kind. Operands (colour, alpha) come from the destination bitmap's fields.

#include "Bitmap.h"

#include <cstdint>

// One row, source and destination 1:1.
typedef void (*tBlitSpan)(uint32_t* oDest, const uint32_t* iSource, int32_t iCount, const sdBitmap& iOperands);
// One row, nearest neighbour: pixel i reads iSourceRow[(iPositionX + i x iStepX) >> 16].
typedef void (*tScaledBlitSpan)(uint32_t* oDest, const uint32_t* iSourceRow, int32_t iCount, uint32_t iPositionX,
                                uint32_t iStepX, const sdBitmap& iOperands);
// One row of a rectangle fill with the operand colour.
typedef void (*tFillSpan)(uint32_t* oDest, int32_t iCount, uint32_t iColour);
// One row through a coverage mask (shapes and cached discs); the operand colour's top byte is its alpha.
typedef void (*tMaskSpan)(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour);

constexpr int32_t kBlitSpanCount = 12;
extern const tBlitSpan kBlitSpans[kBlitSpanCount];
extern const tScaledBlitSpan kScaledBlitSpans[kBlitSpanCount];

// Picks the span index 0..11 for a blit of iSource onto ioDest and sets ioDest's colour and alpha
// operands the span reads.
int32_t selectBlitSpan(sdBitmap& ioDest, const sdBitmap& iSource, int32_t iKind, uint32_t iAlpha, uint32_t iTint);
// Picks the fill span for the kind and stores its operand colour in ioDest.colour.
tFillSpan selectFillSpan(sdBitmap& ioDest, int32_t iKind, uint32_t iAlpha, uint32_t iColour);

// The fill spans by name (drawRect and the gradient choose among them directly).
void fillStore(uint32_t* oDest, int32_t iCount, uint32_t iColour);
void fillBlend(uint32_t* oDest, int32_t iCount, uint32_t iColour);
void fillAdd(uint32_t* oDest, int32_t iCount, uint32_t iColour);
void fillMultiply(uint32_t* oDest, int32_t iCount, uint32_t iColour);
void fillScreen(uint32_t* oDest, int32_t iCount, uint32_t iColour);

void maskAdd(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour);
void maskBlend(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour);
void maskMultiply(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour);
void maskScreen(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour);

// The screen formula on one channel: d brightened by source channel s with strength k (0..255).
// The three channels use slightly different constants; channel 0 is blue, 1 green, 2 red.
inline uint32_t screenChannel(int iChannel, uint32_t iD, uint32_t iS, uint32_t iK)
{
    const uint32_t sk = iS * iK;
    if (iChannel == 0)
        return 255 - (((65791 - sk) * (255 - iD)) >> 16);
    const uint32_t base = iChannel == 1 ? 16842496u : 16777216u;
    return 255 - ((((base - 256 * sk) >> 16) * (255 - iD)) >> 8);
}

inline uint32_t channelOf(uint32_t iPixel, int iChannel)
{
    return (iPixel >> (8 * iChannel)) & 0xFF;
}
