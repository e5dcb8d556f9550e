// ADD and SUB of symmetric int16 operands whose scales are all powers of two (and whose options do not
// ask otherwise): the converter's runtime then shifts one operand to the output's scale instead of
// multiplying both, so ours does the same to match it bit for bit. The other operand has the
// output's scale already; an operand of a coarser scale than the output's has no such form.

#include "tavrin/inference/support/IntegerKernelSupport.h"

namespace Inference::IntegerKernels
{
    namespace
    {
        // Each input's scale as a right shift to the output's: at most 15 (a 16-bit value shifted
        // further is 0 or -1 only) and 0 for at least one of them.
        bool shifts(const cOpContext& c, int32_t& oShiftA, int32_t& oShiftB)
        {
            int32_t a = 0, b = 0, out = 0;
            if (!powerOfTwo(scaleOf(*c.input(0)), a) || !powerOfTwo(scaleOf(*c.input(1)), b) ||
                !powerOfTwo(scaleOf(*c.output(0)), out))
                return false;
            oShiftA = out - a;
            oShiftB = out - b;
            return oShiftA >= 0 && oShiftB >= 0 && oShiftA <= 15 && oShiftB <= 15 && (oShiftA == 0 || oShiftB == 0);
        }
    }

    bool takesShiftedSixteenBitSum(const cOpContext& c)
    {
        const cTensor* a = c.input(0);
        const cTensor* b = c.input(1);
        const cTensor* out = c.output(0);
        int32_t shiftA = 0, shiftB = 0;
        return symmetric16(a) && symmetric16(b) && symmetric16(out) && c.fOp.fOptions.fPotScaleInt16 &&
               shifts(c, shiftA, shiftB);
    }

    // The shifted operand rounds to nearest (halves away from zero); the sum or difference
    // saturates to the fused activation's range.
    void shiftedSixteenBitSum(cOpContext& c, bool iSubtract)
    {
        const cTensor& a = *c.input(0);
        const cTensor& b = *c.input(1);
        cTensor& out = *c.output(0);
        int32_t shiftA = 0, shiftB = 0;
        shifts(c, shiftA, shiftB);
        const cActivationRange range = rangeOf<int16_t>(out, c.fOp.fOptions.fActivation);
        const int16_t* pa = a.int16Data();
        const int16_t* pb = b.int16Data();
        int16_t* py = out.int16Data();
        KernelSupport::forEachBroadcast(a, b, out, [&](int64_t n, int64_t i, int64_t j) {
            const int32_t x = roundingDivideByPOT(pa[i], shiftA);
            const int32_t y = roundingDivideByPOT(pb[j], shiftB);
            const int32_t value = iSubtract ? x - y : x + y;
            py[n] = int16_t(std::min(std::max(value, range.fMin), range.fMax));
        });
    }
}
