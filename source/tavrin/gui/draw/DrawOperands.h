#pragma once
// Reading the operands of one drawing record, and the clip the composite records put back. The
// records come from scripts: every operand goes through the defined float-to-integer step.

#include "platform/common/NumericUtils.h"
#include "platform/common/SaturatedInt.h"
#include "tavrin/graphics/Canvas.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace QVR::GUIDraw
{
    // The floats after a record's opcode; q(1) is the first. Reads past iCount give 0.
    class cOperands
    {
    public:
        cOperands(const float* iFirst, size_t iCount) : fFirst(iFirst), fCount(iFirst ? iCount : 0) {}

        float q(size_t iIndex) const { return iIndex >= 1 && iIndex <= fCount ? fFirst[iIndex - 1] : 0.0f; }
        int32_t qi(size_t iIndex) const { return truncToInt32(q(iIndex)); }
        // A 0xRRGGBB colour operand.
        uint32_t colour(size_t iIndex) const { return uint32_t(qi(iIndex)) & 0xFFFFFFu; }
        // An alpha fraction as the 8-bit value the canvas takes; values above 1 wrap in the low byte.
        uint32_t alpha(size_t iIndex) const { return alphaByte(q(iIndex)); }
        size_t count() const { return fCount; }
        const float* data() const { return fFirst; }

        static uint32_t alphaByte(float iFraction) { return uint32_t(truncToInt32(iFraction * 255.0f)) & 0xFFu; }

    private:
        const float* fFirst;
        size_t fCount;
    };

    // Puts the canvas's clip back as it was when this was made, also when a drawing step throws.
    class cSavedClip
    {
    public:
        explicit cSavedClip(sdCanvas& ioCanvas) : fCanvas(ioCanvas) { fCanvas.getClipRect(fClip); }
        ~cSavedClip() { fCanvas.setClipRect(fClip); }
        cSavedClip(const cSavedClip&) = delete;
        cSavedClip& operator=(const cSavedClip&) = delete;
        const sdRect& saved() const { return fClip; }

    private:
        sdCanvas& fCanvas;
        sdRect fClip;
    };
}
