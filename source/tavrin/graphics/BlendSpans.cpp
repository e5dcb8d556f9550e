/*
 * Blends rows of ARGB pixels for blits, fills and coverage masks. A caller first picks a span with
 * selectBlitSpan or selectFillSpan, which also fold the constant alpha and the tint into the
 * destination's operand fields, and then runs that span for each row. One blit index serves both
 * kBlitSpans and kScaledBlitSpans, because the two tables list the same formulas in the same
 * order. Source-over, the constant blend and the plain fills have SSE2 loops that leave their last
 * pixels to scalar code, so vector and scalar results must stay bit-identical.
 */
#include "BlendSpans.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

// SSE2 is part of the x86-64 baseline, so its paths need no run-time dispatch. Every vector path
// computes exactly the scalar formula: 16-bit lanes hold v = d x (255 - k) + s x k <= 65025, and
// for every such v, div255(v) = (v + (v >> 8) + 1) >> 8 equals ((v + 1) x 257) >> 16, which is
// one high-half multiply.

namespace
{
    // The channels are not masked here, so each must already be within 0..255; a larger value
    // would spill into the next channel.
    inline uint32_t pack(uint32_t iB, uint32_t iG, uint32_t iR, uint32_t iA)
    {
        return iB | (iG << 8) | (iR << 16) | (iA << 24);
    }

    // The top byte of the result is 0, so the destination's alpha is not kept. The vector loops
    // mask their output with 0x00FFFFFF to match this.
    inline uint32_t lerpPixel(uint32_t iD, uint32_t iS, uint32_t iK)
    {
        return pack(lerp255(iD & 0xFF, iS & 0xFF, iK), lerp255((iD >> 8) & 0xFF, (iS >> 8) & 0xFF, iK),
                    lerp255((iD >> 16) & 0xFF, (iS >> 16) & 0xFF, iK), 0);
    }

    // iK is the strength of the brightening, while iAlpha is only stored in the top byte;
    // cScreenAlpha passes different values for the two.
    inline uint32_t screenPixel(uint32_t iD, uint32_t iS, uint32_t iK, uint32_t iAlpha)
    {
        return pack(screenChannel(0, iD & 0xFF, iS & 0xFF, iK), screenChannel(1, (iD >> 8) & 0xFF, (iS >> 8) & 0xFF, iK),
                    screenChannel(2, (iD >> 16) & 0xFF, (iS >> 16) & 0xFF, iK), iAlpha);
    }

    // min(255, d + s') with s' = (s x k) >> 8 for red and green and (s x k + 255) >> 8 for blue.
    inline uint32_t addScaledPixel(uint32_t iD, uint32_t iS, uint32_t iK)
    {
        // Adding 255 before the shift rounds blue up. With s = 255 and k = 255, blue adds 65280 >>
        // 8 = 255, while green and red add 65025 >> 8 = 254.
        const uint32_t b = std::min(255u, (iD & 0xFF) + (((iS & 0xFF) * iK + 255) >> 8));
        const uint32_t g = std::min(255u, ((iD >> 8) & 0xFF) + ((((iS >> 8) & 0xFF) * iK) >> 8));
        const uint32_t r = std::min(255u, ((iD >> 16) & 0xFF) + ((((iS >> 16) & 0xFF) * iK) >> 8));
        return pack(b, g, r, 0);
    }

    // Each channel saturates at 255 instead of carrying into its neighbour, and the top byte of
    // the result is 0.
    inline uint32_t addPixel(uint32_t iD, uint32_t iS)
    {
        return pack(std::min(255u, (iD & 0xFF) + (iS & 0xFF)), std::min(255u, ((iD >> 8) & 0xFF) + ((iS >> 8) & 0xFF)),
                    std::min(255u, ((iD >> 16) & 0xFF) + ((iS >> 16) & 0xFF)), 0);
    }

    // The shift divides by 256, not 255, so a factor of 255 still lowers a non-zero channel by
    // one: 200 x 255 >> 8 = 199.
    inline uint32_t multiplyPixel(uint32_t iD, uint32_t iF, uint32_t iAlpha)
    {
        return pack(((iD & 0xFF) * (iF & 0xFF)) >> 8, (((iD >> 8) & 0xFF) * ((iF >> 8) & 0xFF)) >> 8,
                    (((iD >> 16) & 0xFF) * ((iF >> 16) & 0xFF)) >> 8, iAlpha);
    }

    // The per-pixel formulas of the twelve blit spans; C and a are the destination's operands.
    struct cCopy
    {
        static uint32_t px(uint32_t, uint32_t s, uint32_t, uint32_t) { return s; }
    };
    struct cBlend
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t a) { return lerpPixel(d, s, a); }
    };
    struct cAdd
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t) { return addPixel(d, s); }
    };
    struct cAddAlpha
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t a) { return addScaledPixel(d, s, a); }
    };
    struct cMultiply
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t) { return multiplyPixel(d, s, s >> 24); }
    };
    struct cMultiplyAlpha
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t a)
        {
            // The constant alpha fades the factor towards 255 instead of scaling the product. With
            // s = 0 and a = 128, f = 255 - (255 x 128 >> 8) = 128, so d = 200 becomes 100 rather
            // than 0.
            uint32_t f = 0;
            for (int c = 0; c < 3; ++c)
                f |= (255 - (((255 - channelOf(s, c)) * a) >> 8)) << (8 * c);
            return multiplyPixel(d, f, s >> 24);
        }
    };
    struct cScreen
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t) { return screenPixel(d, s, s >> 24, s >> 24); }
    };
    struct cScreenAlpha
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t a)
        {
            // Only the strength is scaled by the constant alpha; the top byte written is the
            // unscaled source alpha, as in cScreen.
            return screenPixel(d, s, (a * (s >> 24)) >> 8, s >> 24);
        }
    };
    struct cSourceOver
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t) { return lerpPixel(d, s, s >> 24); }
    };
    struct cSourceOverAlpha
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t, uint32_t a) { return lerpPixel(d, s, (a * (s >> 24)) >> 8); }
    };
    struct cColourMask
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t C, uint32_t)
        {
            // The source supplies coverage through its alpha alone and its colour is ignored. C
            // carries the constant alpha in its top byte, where selectBlitSpan puts it for the
            // mask kind.
            return lerpPixel(d, C, ((s >> 24) * (C >> 24)) >> 8);
        }
    };
    struct cTint
    {
        static uint32_t px(uint32_t d, uint32_t s, uint32_t C, uint32_t a)
        {
            uint32_t tinted = 0;
            // A tint channel of 128 is neutral, since s x 128 >> 7 = s. Lower values darken (200 x
            // 64 >> 7 = 100) and higher ones brighten, which needs the cap: 255 x 255 >> 7 = 508.
            for (int c = 0; c < 3; ++c)
                tinted |= std::min(255u, (channelOf(s, c) * channelOf(C, c)) >> 7) << (8 * c);
            return lerpPixel(d, tinted, (a * (s >> 24)) >> 8);
        }
    };

    // Runs left to right, one pixel at a time, so when the rows overlap, later pixels may read
    // values written earlier in the same call. The vector spans fall back to this loop to keep
    // that result.
    template <class tOp>
    void spanOf(uint32_t* oDest, const uint32_t* iSource, int32_t iCount, const sdBitmap& iOperands)
    {
        const uint32_t C = iOperands.colour;
        const uint32_t a = iOperands.alpha;
        for (int32_t i = 0; i < iCount; ++i)
            oDest[i] = tOp::px(oDest[i], iSource[i], C, a);
    }

    // iPositionX is 16.16 fixed point: a step of 0x8000 from position 0 reads source pixels 0, 0,
    // 1, 1 and so doubles the width. There is no bounds check, so the caller must choose start and
    // step such that the last index stays inside the row.
    template <class tOp>
    void scaledSpanOf(uint32_t* oDest, const uint32_t* iSourceRow, int32_t iCount, uint32_t iPositionX, uint32_t iStepX,
                      const sdBitmap& iOperands)
    {
        const uint32_t C = iOperands.colour;
        const uint32_t a = iOperands.alpha;
        for (int32_t i = 0; i < iCount; ++i, iPositionX += iStepX)
            oDest[i] = tOp::px(oDest[i], iSourceRow[iPositionX >> 16], C, a);
    }

    // Tests two half-open ranges of iCount pixels, so rows that merely touch do not overlap. A
    // vector step loads four source pixels before it stores any, which would differ from the
    // scalar order on overlapping rows.
    bool overlaps(const uint32_t* iA, const uint32_t* iB, int32_t iCount)
    {
        return iA < iB + iCount && iB < iA + iCount;
    }

    inline __m128i div255Lanes(__m128i iValue)
    {
        return _mm_mulhi_epu16(_mm_add_epi16(iValue, _mm_set1_epi16(1)), _mm_set1_epi16(257));
    }

    // d x (255 - k) + s x k, divided by 255 with rounding, four 16-bit channels per pixel.
    inline __m128i lerpLanes(__m128i iD, __m128i iS, __m128i iK)
    {
        // With k at most 255 the two weights add up to 255, so each product and their sum stay
        // within 65025 and fit an unsigned 16-bit lane. A larger k would wrap.
        const __m128i k255 = _mm_set1_epi16(255);
        const __m128i v = _mm_add_epi16(_mm_mullo_epi16(iD, _mm_sub_epi16(k255, iK)), _mm_mullo_epi16(iS, iK));
        return div255Lanes(v);
    }

    // Unpacked pixels lie as blue, green, red, alpha. The two shuffles copy lane 3 of each pixel
    // over all four of its lanes, giving every channel its own pixel's alpha as weight.
    inline __m128i alphaLanes(__m128i iPixels16)
    {
        return _mm_shufflehi_epi16(_mm_shufflelo_epi16(iPixels16, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    }

    // Source-over by the source alpha, optionally scaled by a constant alpha.
    template <bool tWithAlpha>
    void spanSourceOverVector(uint32_t* oDest, const uint32_t* iSource, int32_t iCount, const sdBitmap& iOperands)
    {
        // The scalar twin of this loop, used for short or overlapping rows and for the remainder;
        // it must compute the same formula, or the last pixels of a row would show a seam.
        typedef typename std::conditional<tWithAlpha, cSourceOverAlpha, cSourceOver>::type tOp;
        if (iCount < 4 || overlaps(oDest, iSource, iCount))
            return spanOf<tOp>(oDest, iSource, iCount, iOperands);
        const __m128i zero = _mm_setzero_si128();
        const __m128i rgbMask = _mm_set1_epi32(0x00FFFFFF);
        const __m128i constAlpha = _mm_set1_epi16(static_cast<int16_t>(iOperands.alpha));
        int32_t i = 0;
        for (; i + 4 <= iCount; i += 4)
        {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iSource + i));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(oDest + i));
            __m128i sLo = _mm_unpacklo_epi8(s, zero), sHi = _mm_unpackhi_epi8(s, zero);
            __m128i kLo = alphaLanes(sLo), kHi = alphaLanes(sHi);
            if (tWithAlpha)
            {
                // Same as (a x alpha) >> 8 in cSourceOverAlpha. The shift has to be the logical
                // one, because products above 32767 would count as negative in an arithmetic
                // shift.
                kLo = _mm_srli_epi16(_mm_mullo_epi16(kLo, constAlpha), 8);
                kHi = _mm_srli_epi16(_mm_mullo_epi16(kHi, constAlpha), 8);
            }
            const __m128i lo = lerpLanes(_mm_unpacklo_epi8(d, zero), sLo, kLo);
            const __m128i hi = lerpLanes(_mm_unpackhi_epi8(d, zero), sHi, kHi);
            // The alpha lanes went through the interpolation too; the mask discards them, so the
            // top byte is 0 as in lerpPixel.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(oDest + i), _mm_and_si128(_mm_packus_epi16(lo, hi), rgbMask));
        }
        // Handles the 0 to 3 pixels left over: a row of 10 takes two vector steps and finishes
        // pixels 8 and 9 here.
        spanOf<tOp>(oDest + i, iSource + i, iCount - i, iOperands);
    }

    // The same scheme as spanSourceOverVector, but all pixels share the weight k from the alpha
    // operand, and the source alpha is ignored.
    void spanBlendVector(uint32_t* oDest, const uint32_t* iSource, int32_t iCount, const sdBitmap& iOperands)
    {
        if (iCount < 4 || overlaps(oDest, iSource, iCount))
            return spanOf<cBlend>(oDest, iSource, iCount, iOperands);
        const __m128i zero = _mm_setzero_si128();
        const __m128i rgbMask = _mm_set1_epi32(0x00FFFFFF);
        const __m128i k = _mm_set1_epi16(static_cast<int16_t>(iOperands.alpha));
        int32_t i = 0;
        for (; i + 4 <= iCount; i += 4)
        {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iSource + i));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(oDest + i));
            const __m128i lo = lerpLanes(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi8(s, zero), k);
            const __m128i hi = lerpLanes(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi8(s, zero), k);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(oDest + i), _mm_and_si128(_mm_packus_epi16(lo, hi), rgbMask));
        }
        spanOf<cBlend>(oDest + i, iSource + i, iCount - i, iOperands);
    }

    // memmove keeps the copy correct when source and destination rows overlap. The guard matters
    // because a negative count would turn into a huge size_t.
    void spanCopyRow(uint32_t* oDest, const uint32_t* iSource, int32_t iCount, const sdBitmap&)
    {
        if (iCount > 0)
            std::memmove(oDest, iSource, size_t(iCount) * 4);
    }
}

// The order is fixed by the return values of selectBlitSpan. Even indices up to 8 ignore the
// constant alpha and the odd one after each applies it; 10 is the colour mask and 11 the tint.
const tBlitSpan kBlitSpans[kBlitSpanCount] = {
    spanCopyRow,           spanBlendVector,          spanOf<cAdd>,    spanOf<cAddAlpha>,
    spanOf<cMultiply>,     spanOf<cMultiplyAlpha>,   spanOf<cScreen>, spanOf<cScreenAlpha>,
    spanSourceOverVector<false>, spanSourceOverVector<true>, spanOf<cColourMask>, spanOf<cTint>};

// Must list the formulas in the same order as kBlitSpans, since one index selects from either
// table.
const tScaledBlitSpan kScaledBlitSpans[kBlitSpanCount] = {
    scaledSpanOf<cCopy>,       scaledSpanOf<cBlend>,          scaledSpanOf<cAdd>,       scaledSpanOf<cAddAlpha>,
    scaledSpanOf<cMultiply>,   scaledSpanOf<cMultiplyAlpha>,  scaledSpanOf<cScreen>,    scaledSpanOf<cScreenAlpha>,
    scaledSpanOf<cSourceOver>, scaledSpanOf<cSourceOverAlpha>, scaledSpanOf<cColourMask>, scaledSpanOf<cTint>};

// Alpha is cut to its low byte and the tint to its low 24 bits. Call it again whenever the kind,
// alpha, tint or source changes, because the spans read the operands it leaves in ioDest.
int32_t selectBlitSpan(sdBitmap& ioDest, const sdBitmap& iSource, int32_t iKind, uint32_t iAlpha, uint32_t iTint)
{
    iAlpha &= 0xFF;
    const uint32_t tint = iTint & 0xFFFFFF;
    // Internal kinds of `auto`: 11 blends by the source alpha, 12 copies, 10 tints.
    int32_t kind = iKind;
    if (kind == eBlendKind_auto)
    {
        if (tint == kTintNone)
            kind = (iSource.flags & kBitmapHasAlpha) ? 11 : 12;
        else
        {
            kind = 10;
            ioDest.colour = tint;
        }
    }
    // Full opacity selects the cheaper spans that do not read the alpha operand, so ioDest.alpha
    // may keep an old value then.
    const bool withAlpha = iAlpha != 255;
    if (withAlpha)
        ioDest.alpha = iAlpha;
    switch (kind)
    {
    case eBlendKind_add:
        return withAlpha ? 3 : 2;
    case eBlendKind_multiply:
        return withAlpha ? 5 : 4;
    case eBlendKind_screen:
        return withAlpha ? 7 : 6;
    case 11:
        return withAlpha ? 9 : 8;
    case eBlendKind_mask:
        // cColourMask takes its strength from the top byte of the colour, so alpha travels there
        // and one span covers both the opaque and the faded case.
        ioDest.colour = (iAlpha << 24) | tint;
        return 10;
    case 10:
        // The tint span has no opaque variant and always reads the alpha operand, so it must be
        // set here even at 255.
        if (!withAlpha)
            ioDest.alpha = 255;
        return 11;
    case eBlendKind_copy:
    case 12:
        return withAlpha ? 1 : 0;
    default:
        return 0;
    }
}

// Stores the colour unchanged, including its top byte.
void fillStore(uint32_t* oDest, int32_t iCount, uint32_t iColour)
{
    int32_t i = 0;
    // The aligned stores below need a 16-byte boundary. Pixels are 4 bytes, so at most three
    // single writes reach it: an address ending in 8 takes two.
    for (; i < iCount && (reinterpret_cast<uintptr_t>(oDest + i) & 15); ++i)
        oDest[i] = iColour;
    const __m128i colour = _mm_set1_epi32(static_cast<int32_t>(iColour));
    for (; i + 16 <= iCount; i += 16)
    {
        __m128i* out = reinterpret_cast<__m128i*>(oDest + i);
        _mm_store_si128(out, colour);
        _mm_store_si128(out + 1, colour);
        _mm_store_si128(out + 2, colour);
        _mm_store_si128(out + 3, colour);
    }
    for (; i < iCount; ++i)
        oDest[i] = iColour;
}

void fillBlend(uint32_t* oDest, int32_t iCount, uint32_t iColour)
{
    const uint32_t k = iColour >> 24;
    int32_t i = 0;
    if (iCount >= 4)
    {
        const __m128i zero = _mm_setzero_si128();
        const __m128i rgbMask = _mm_set1_epi32(0x00FFFFFF);
        const __m128i inverse = _mm_set1_epi16(static_cast<int16_t>(255 - k));
        // c x k per lane: the colour (alpha byte cleared) times the strength.
        const __m128i c16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int32_t>(iColour & 0xFFFFFF)), zero);
        // A solid colour makes this product the same for every pixel, so it is computed once and
        // added to both halves, leaving one multiplication per lane in the loop.
        const __m128i ck = _mm_mullo_epi16(c16, _mm_set1_epi16(static_cast<int16_t>(k)));
        for (; i + 4 <= iCount; i += 4)
        {
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(oDest + i));
            __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), inverse), ck);
            __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), inverse), ck);
            lo = div255Lanes(lo);
            hi = div255Lanes(hi);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(oDest + i), _mm_and_si128(_mm_packus_epi16(lo, hi), rgbMask));
        }
    }
    // Finishes the remainder, or does the whole row when it has fewer than four pixels.
    for (; i < iCount; ++i)
        oDest[i] = lerpPixel(oDest[i], iColour, k);
}

void fillAdd(uint32_t* oDest, int32_t iCount, uint32_t iColour)
{
    for (int32_t i = 0; i < iCount; ++i)
        oDest[i] = addPixel(oDest[i], iColour);
}

// The colour's top byte does not weaken the effect; it is written as the alpha of each pixel.
void fillMultiply(uint32_t* oDest, int32_t iCount, uint32_t iColour)
{
    for (int32_t i = 0; i < iCount; ++i)
        oDest[i] = multiplyPixel(oDest[i], iColour, iColour >> 24);
}

void fillScreen(uint32_t* oDest, int32_t iCount, uint32_t iColour)
{
    for (int32_t i = 0; i < iCount; ++i)
        oDest[i] = screenPixel(oDest[i], iColour, iColour >> 24, iColour >> 24);
}

// Folds iAlpha into the operand colour, because fill spans receive only a colour. The caller
// passes ioDest.colour to the returned span, so the two belong together.
tFillSpan selectFillSpan(sdBitmap& ioDest, int32_t iKind, uint32_t iAlpha, uint32_t iColour)
{
    iAlpha &= 0xFF;
    switch (iKind)
    {
    case eBlendKind_add:
        if (iAlpha == 255)
            ioDest.colour = iColour;
        else
        {
            uint32_t scaled = 0;
            // fillAdd has no strength, so the colour is dimmed beforehand: a channel of 200 at
            // alpha 128 becomes 100.
            for (int c = 0; c < 3; ++c)
                scaled |= ((channelOf(iColour, c) * iAlpha) >> 8) << (8 * c);
            ioDest.colour = scaled;
        }
        return fillAdd;
    case eBlendKind_multiply:
        if (iAlpha == 255)
            ioDest.colour = iColour;
        else
        {
            uint32_t faded = 0xFF000000u;
            // Fades the factor towards 255, the weakest multiply: a channel of 0 at alpha 128
            // becomes 128, so the fill halves the destination instead of blackening it.
            for (int c = 0; c < 3; ++c)
                faded |= (255 - (((255 - channelOf(iColour, c)) * iAlpha) >> 8)) << (8 * c);
            ioDest.colour = faded;
        }
        return fillMultiply;
    case eBlendKind_screen:
        ioDest.colour = iColour | (iAlpha << 24);
        return fillScreen;
    default:
        if (iAlpha == 255)
        {
            ioDest.colour = iColour;
            return fillStore;
        }
        // The alpha is OR-ed in, so the strength equals iAlpha only if the top byte of iColour is
        // clear.
        ioDest.colour = iColour | (iAlpha << 24);
        return fillBlend;
    }
}

// The mask byte alone is the strength; the colour's top byte is not used.
void maskAdd(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour)
{
    for (int32_t i = 0; i < iCount; ++i)
        oDest[i] = addScaledPixel(oDest[i], iColour, iMask[i]);
}

void maskBlend(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour)
{
    const uint32_t A = iColour >> 24;
    for (int32_t i = 0; i < iCount; ++i)
    {
        // Coverage times the colour's alpha. Dividing by 256 caps e at 254, since 255 x 255 >> 8 =
        // 254.
        const uint32_t e = (iMask[i] * A) >> 8;
        const uint32_t d = oDest[i];
        uint32_t out = 0;
        for (int c = 0; c < 3; ++c)
        {
            // Signed arithmetic is needed because the colour may be darker than the destination:
            // from 100 towards 0 with e = 128, the step is -12800 >> 8 = -50, giving 50.
            const int32_t dc = int32_t(channelOf(d, c));
            out |= uint32_t(dc + (((int32_t(channelOf(iColour, c)) - dc) * int32_t(e)) >> 8)) << (8 * c);
        }
        // Unlike fillBlend, this accumulates alpha by multiplying the remaining transparencies: a
        // destination alpha of 0 with e = 128 gives 255 - (255 x 127 >> 8) = 129.
        oDest[i] = out | ((255 - (((255 - (d >> 24)) * (255 - e)) >> 8)) << 24);
    }
}

// The mask fades the factor towards 255, while the colour's top byte is no strength but the alpha
// written to each pixel of the run.
void maskMultiply(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour)
{
    for (int32_t i = 0; i < iCount; ++i)
    {
        uint32_t f = 0;
        for (int c = 0; c < 3; ++c)
            f |= (255 - (((255 - channelOf(iColour, c)) * iMask[i]) >> 8)) << (8 * c);
        oDest[i] = multiplyPixel(oDest[i], f, iColour >> 24);
    }
}

void maskScreen(uint32_t* oDest, const uint8_t* iMask, int32_t iCount, uint32_t iColour)
{
    const uint32_t A = iColour >> 24;
    // The mask scales only the strength; the stored alpha is A for each pixel of the run.
    for (int32_t i = 0; i < iCount; ++i)
        oDest[i] = screenPixel(oDest[i], iColour, (iMask[i] * A) >> 8, A);
}
