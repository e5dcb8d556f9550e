/*
 * Turns sRGB colours into hue, saturation and lightness or value, and back. Going in, the transfer
 * curve is undone, a matrix and cube roots give Oklab, and chroma is split from a unit hue
 * direction (a, b). The shape of the sRGB gamut for that hue, built around its cusp, then sets how
 * much chroma counts as full saturation. Going out, the same shape is computed from the hue and
 * the steps run in reverse, so a change in one direction needs its mirror in the other.
 */
#include "ColourSpaces.h"
#include "platform/common/MathConstants.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace QVR::Colour
{
    namespace
    {
        using QVR::Math::kPiF;
        constexpr float kToeK1 = 0.206f;
        constexpr float kToeK2 = 0.03f;
        // Derived so that the toe maps 1 to 1, as it maps 0 to 0: 1.206 / 1.03 is about 1.171.
        constexpr float kToeK3 = (1.0f + kToeK1) / (1.0f + kToeK2);
        // Chroma below this is a grey: the matrices leave rounding noise of about 1e-8 on exact
        // greys, which would give an arbitrary hue and, for white, 0 / 0 in the saturation. The
        // least chroma of an 8-bit colour that is no grey is about 1e-3.
        constexpr float kGreyChroma = 1e-6f;

        struct cLC
        {
            float L, C;
        };
        struct cST
        {
            float S, T;
        };
        struct cCs
        {
            float C0, Cmid, Cmax;
        };

        // The LMS-like responses along a unit direction (a, b) of Oklab, per unit of chroma.
        struct cChromaAxes
        {
            float kl, km, ks;
        };
        // These are the a and b factors of the first step in oklabToLinearSrgb and must match
        // them. At lightness L and chroma C a response is then L + C * k.
        cChromaAxes chromaAxes(float iA, float iB)
        {
            return {0.3963377774f * iA + 0.2158037573f * iB, -0.1055613458f * iA - 0.0638541728f * iB,
                    -0.0894841775f * iA - 1.2914855480f * iB};
        }

        // The largest saturation C / L of the hue (a, b) that stays inside sRGB: a polynomial
        // fitted per channel that clips first, refined by one Halley step.
        float computeMaxSaturation(float iA, float iB)
        {
            // The weights wl, wm and ws are the clipping channel's row of the matrix in
            // oklabToLinearSrgb. The tests and polynomials expect (a, b) to have length 1.
            float k0, k1, k2, k3, k4, wl, wm, ws;
            if (-1.88170328f * iA - 0.80936493f * iB > 1.0f)
            {
                // Red clips first.
                k0 = 1.19086277f; k1 = 1.76576728f; k2 = 0.59662641f; k3 = 0.75515197f; k4 = 0.56771245f;
                wl = 4.0767416621f; wm = -3.3077115913f; ws = 0.2309699292f;
            }
            else if (1.81444104f * iA - 1.19445276f * iB > 1.0f)
            {
                // Green clips first.
                k0 = 0.73956515f; k1 = -0.45954404f; k2 = 0.08285427f; k3 = 0.12541070f; k4 = 0.14503204f;
                wl = -1.2684380046f; wm = 2.6097574011f; ws = -0.3413193965f;
            }
            else
            {
                // Blue clips first.
                k0 = 1.35733652f; k1 = -0.00915799f; k2 = -1.15130210f; k3 = -0.50559606f; k4 = 0.00692167f;
                wl = -0.0041960863f; wm = -0.7034186147f; ws = 1.7076147010f;
            }
            float S = k0 + k1 * iA + k2 * iB + k3 * iA * iA + k4 * iA * iB;
            const cChromaAxes k = chromaAxes(iA, iB);
            const float l_ = 1.0f + S * k.kl, m_ = 1.0f + S * k.km, s_ = 1.0f + S * k.ks;
            const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
            const float ldS = 3.0f * k.kl * l_ * l_, mdS = 3.0f * k.km * m_ * m_, sdS = 3.0f * k.ks * s_ * s_;
            const float ldS2 = 6.0f * k.kl * k.kl * l_, mdS2 = 6.0f * k.km * k.km * m_, sdS2 = 6.0f * k.ks * k.ks * s_;
            // At lightness 1 the chroma equals S, and f is the channel's linear value there. It is
            // zero where the channel is about to go negative, the root that the Halley step moves
            // S towards.
            const float f = wl * l + wm * m + ws * s;
            const float f1 = wl * ldS + wm * mdS + ws * sdS;
            const float f2 = wl * ldS2 + wm * mdS2 + ws * sdS2;
            S = S - f * f1 / (f1 * f1 - 0.5f * f * f2);
            return S;
        }

        // The lightness and chroma of the most saturated colour of the hue.
        cLC findCusp(float iA, float iB)
        {
            const float sCusp = computeMaxSaturation(iA, iB);
            const cRGB rgb = oklabToLinearSrgb({1.0f, sCusp * iA, sCusp * iB});
            // Scaling L and C together by x scales linear RGB by x cubed, hence the cube root: a
            // largest channel of 8 at lightness 1 gives a cusp lightness of 0.5. That channel then
            // sits at 1 while the clipping one stays near 0.
            const float lCusp = std::cbrt(1.0f / std::max(std::max(rgb.r, rgb.g), rgb.b));
            return {lCusp, lCusp * sCusp};
        }

        // Where the line from (L0, 0) towards (L1, C1) leaves the gamut of the hue, as the line's
        // parameter t; the upper half is refined by one Halley step per channel.
        float findGamutIntersection(float iA, float iB, float iL1, float iC1, float iL0, const cLC& iCusp)
        {
            // Below the cusp the edge is taken as straight from black to the cusp. getCs passes L1
            // = L0 and C1 = 1, so t is the chroma itself: with a cusp at L 0.6, C 0.2 and L0 =
            // 0.3, t is 0.2 * 0.3 / 0.6 = 0.1.
            if ((iL1 - iL0) * iCusp.C - (iCusp.L - iL0) * iC1 <= 0.0f)
                return iCusp.C * iL0 / (iC1 * iCusp.L + iCusp.C * (iL0 - iL1));
            float t = iCusp.C * (iL0 - 1.0f) / (iC1 * (iCusp.L - 1.0f) + iCusp.C * (iL0 - iL1));
            const float dL = iL1 - iL0, dC = iC1;
            const cChromaAxes k = chromaAxes(iA, iB);
            const float ldt = dL + dC * k.kl, mdt = dL + dC * k.km, sdt = dL + dC * k.ks;
            const float L = iL0 * (1.0f - t) + t * iL1, C = t * iC1;
            const float l_ = L + C * k.kl, m_ = L + C * k.km, s_ = L + C * k.ks;
            const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
            const float l1 = 3.0f * ldt * l_ * l_, m1 = 3.0f * mdt * m_ * m_, s1 = 3.0f * sdt * s_ * s_;
            const float l2 = 6.0f * ldt * ldt * l_, m2 = 6.0f * mdt * mdt * m_, s2 = 6.0f * sdt * sdt * s_;
            auto step = [&](float iWl, float iWm, float iWs) {
                // Above the cusp the edge is where a channel reaches 1, so x is the channel's
                // excess over 1 at the straight-line guess.
                const float x = iWl * l + iWm * m + iWs * s - 1.0f;
                const float x1 = iWl * l1 + iWm * m1 + iWs * s1;
                const float x2 = iWl * l2 + iWm * m2 + iWs * s2;
                const float u = x1 / (x1 * x1 - 0.5f * x * x2);
                // FLT_MAX takes a channel with a negative u out of the minimum below.
                return u >= 0.0f ? -x * u : FLT_MAX;
            };
            const float tR = step(4.0767416621f, -3.3077115913f, 0.2309699292f);
            const float tG = step(-1.2684380046f, 2.6097574011f, -0.3413193965f);
            const float tB = step(-0.0041960863f, -0.7034186147f, 1.7076147010f);
            t += std::min(tR, std::min(tG, tB));
            return t;
        }

        // S is the slope of the edge from black to the cusp, T that of the edge from white. A cusp
        // at L 0.6, C 0.2 gives S = 0.333 and T = 0.5. Its lightness must lie strictly between 0
        // and 1.
        cST toST(const cLC& iCusp) { return {iCusp.C / iCusp.L, iCusp.C / (1.0f - iCusp.L)}; }

        // A smooth estimate of the saturations at the middle of the gamut of the hue.
        cST getSTMid(float iA, float iB)
        {
            const float S = 0.11516993f +
                            1.0f / (7.44778970f + 4.15901240f * iB +
                                    iA * (-2.19557347f + 1.75198401f * iB +
                                          iA * (-2.13704948f - 10.02301043f * iB +
                                                iA * (-4.24894561f + 5.38770819f * iB + 4.69891013f * iA))));
            const float T = 0.11239642f +
                            1.0f / (1.61320320f - 0.68124379f * iB +
                                    iA * (0.40370612f + 0.90148123f * iB +
                                          iA * (-0.27087943f + 0.61223990f * iB +
                                                iA * (0.00299215f - 0.45399568f * iB - 0.14661872f * iA))));
            return {S, T};
        }

        // Gives three chromas at this lightness: C0 sets how steeply saturation starts, Cmid is
        // where it reaches 0.8 and Cmax where it reaches 1. The lightness must lie strictly
        // between 0 and 1, since at either end k becomes 0 / 0.
        cCs getCs(float iL, float iA, float iB)
        {
            const cLC cusp = findCusp(iA, iB);
            const float cMax = findGamutIntersection(iA, iB, iL, 1.0f, iL, cusp);
            const cST stMax = toST(cusp);
            // k compares the gamut edge found above with the triangle through the cusp. It is 1 up
            // to the cusp's lightness, where both are the same line; above it, k carries the
            // curve's correction into Cmid.
            const float k = cMax / std::min(iL * stMax.S, (1.0f - iL) * stMax.T);
            const cST stMid = getSTMid(iA, iB);
            float cMid;
            {
                const float ca = iL * stMid.S, cb = (1.0f - iL) * stMid.T;
                // The roots form a smooth minimum of the two edges, which rounds off the corner at
                // the cusp: ca = cb = 0.1 gives about 0.084 before the factors 0.9 and k.
                cMid = 0.9f * k * std::sqrt(std::sqrt(1.0f / (1.0f / (ca * ca * ca * ca) + 1.0f / (cb * cb * cb * cb))));
            }
            float c0;
            {
                // Fixed slopes make C0 independent of the hue.
                const float ca = iL * 0.4f, cb = (1.0f - iL) * 0.8f;
                c0 = std::sqrt(1.0f / (1.0f / (ca * ca) + 1.0f / (cb * cb)));
            }
            return {c0, cMid, cMax};
        }

        // Negating both arguments and adding half a turn gives 0..1 with hue 0 on the positive a
        // axis. For a = 0, b = 1 the angle is -pi / 2 and the hue 0.25, which cos and sin turn
        // back into (0, 1).
        float hueOf(float iA, float iB) { return 0.5f + 0.5f * std::atan2(-iB, -iA) / kPiF; }

        cLab labOfSrgb(const cRGB& iRgb)
        {
            return linearSrgbToOklab({srgbTransferInverse(iRgb.r), srgbTransferInverse(iRgb.g),
                                      srgbTransferInverse(iRgb.b)});
        }

        cRGB srgbOfLab(const cLab& iLab)
        {
            const cRGB linear = oklabToLinearSrgb(iLab);
            return {srgbTransfer(linear.r), srgbTransfer(linear.g), srgbTransfer(linear.b)};
        }

        // The factor that brings the lightness of a colour at value 1 to the top of the gamut.
        float valueScale(float iA, float iB, float iLv, float iCv)
        {
            const float lvt = toeInverse(iLv);
            // Chroma shrinks or grows by the same ratio as lightness, so the saturation C / L
            // survives the change out of toe space.
            const float cvt = iCv * lvt / iLv;
            const cRGB scale = oklabToLinearSrgb({lvt, iA * cvt, iB * cvt});
            return std::cbrt(1.0f / std::max(std::max(scale.r, scale.g), std::max(scale.b, 0.0f)));
        }
    }

    float srgbTransfer(float iLinear)
    {
        // Negative input takes the straight part, so pow never gets a negative base.
        return 0.0031308f >= iLinear ? 12.92f * iLinear : 1.055f * std::pow(iLinear, 1.0f / 2.4f) - 0.055f;
    }

    float srgbTransferInverse(float iEncoded)
    {
        return 0.04045f < iEncoded ? std::pow((iEncoded + 0.055f) / 1.055f, 2.4f) : iEncoded / 12.92f;
    }

    cLab linearSrgbToOklab(const cRGB& iLinear)
    {
        const float l = 0.4122214708f * iLinear.r + 0.5363325363f * iLinear.g + 0.0514459929f * iLinear.b;
        const float m = 0.2119034982f * iLinear.r + 0.6806995451f * iLinear.g + 0.1073969566f * iLinear.b;
        const float s = 0.0883024619f * iLinear.r + 0.2817188376f * iLinear.g + 0.6299787005f * iLinear.b;
        // cbrt accepts the negative responses that colours outside sRGB can give. Each matrix row
        // above sums to 1, so white gives three ones and comes out as L = 1 with a and b near 0.
        const float l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
        return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
                1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
                0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
    }

    cRGB oklabToLinearSrgb(const cLab& iLab)
    {
        const float l_ = iLab.L + 0.3963377774f * iLab.a + 0.2158037573f * iLab.b;
        const float m_ = iLab.L - 0.1055613458f * iLab.a - 0.0638541728f * iLab.b;
        const float s_ = iLab.L - 0.0894841775f * iLab.a - 1.2914855480f * iLab.b;
        const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
        return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
                -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
                -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
    }

    float toe(float iL)
    {
        // The result is the positive root of the quadratic that comes from solving toeInverse for
        // its argument. An L of 0.5 gives x = 0.379 and a result of about 0.42.
        const float x = kToeK3 * iL - kToeK1;
        return 0.5f * (x + std::sqrt(x * x + 4.0f * kToeK2 * kToeK3 * iL));
    }

    float toeInverse(float iL) { return (iL * iL + kToeK1 * iL) / (kToeK3 * (iL + kToeK2)); }

    cHSX srgbToOkhsl(const cRGB& iRgb)
    {
        const cLab lab = labOfSrgb(iRgb);
        const float C = std::sqrt(lab.a * lab.a + lab.b * lab.b);
        const float L = lab.L;
        // A grey has no hue direction to normalise.
        if (C < kGreyChroma)
            return {0.0f, 0.0f, toe(L)};
        const float a_ = lab.a / C, b_ = lab.b / C;
        const float h = hueOf(lab.a, lab.b);
        const cCs cs = getCs(L, a_, b_);
        const float mid = 0.8f, midInverse = 1.25f;
        float s;
        // Two curves share the range; this one runs from 0, with slope 1 / C0, to 0.8 at Cmid.
        // With C0 = 0.1, Cmid = 0.16 and C = 0.08, k1 is 0.08, k2 0.5, t 0.667 and s 0.533.
        if (C < cs.Cmid)
        {
            const float k1 = mid * cs.C0;
            const float k2 = 1.0f - k1 / cs.Cmid;
            const float t = C / (k1 + k2 * C);
            s = t * mid;
        }
        else
        {
            const float k0 = cs.Cmid;
            // This k1 gives the second curve the slope the first one ends with at Cmid, so
            // saturation has no kink there; k2 makes it reach 1 at Cmax.
            const float k1 = (1.0f - mid) * cs.Cmid * cs.Cmid * midInverse * midInverse / cs.C0;
            const float k2 = 1.0f - k1 / (cs.Cmax - cs.Cmid);
            const float t = (C - k0) / (k1 + k2 * (C - k0));
            s = mid + (1.0f - mid) * t;
        }
        return {h, s, toe(L)};
    }

    cRGB okhslToSrgb(const cHSX& iHsl)
    {
        const float h = iHsl.h, s = iHsl.s, l = iHsl.x;
        // Both exact ends must leave here, because getCs would divide 0 by 0.
        if (l == 1.0f)
            return {1.0f, 1.0f, 1.0f};
        if (l == 0.0f)
            return {0.0f, 0.0f, 0.0f};
        const float a_ = std::cos(2.0f * kPiF * h), b_ = std::sin(2.0f * kPiF * h);
        const float L = toeInverse(l);
        const cCs cs = getCs(L, a_, b_);
        const float mid = 0.8f, midInverse = 1.25f;
        float C;
        if (s < mid)
        {
            // The curves of srgbToOkhsl solved for C, so their constants must stay equal. With the
            // numbers there, s = 0.533 gives t = 0.667 and C = 0.08 again.
            const float t = midInverse * s;
            const float k1 = mid * cs.C0;
            const float k2 = 1.0f - k1 / cs.Cmid;
            C = t * k1 / (1.0f - k2 * t);
        }
        else
        {
            const float t = (s - mid) / (1.0f - mid);
            const float k0 = cs.Cmid;
            const float k1 = (1.0f - mid) * cs.Cmid * cs.Cmid * midInverse * midInverse / cs.C0;
            const float k2 = 1.0f - k1 / (cs.Cmax - cs.Cmid);
            C = k0 + t * k1 / (1.0f - k2 * t);
        }
        return srgbOfLab({L, C * a_, C * b_});
    }

    cHSX srgbToOkhsv(const cRGB& iRgb)
    {
        const cLab lab = labOfSrgb(iRgb);
        float C = std::sqrt(lab.a * lab.a + lab.b * lab.b);
        float L = lab.L;
        // A grey: its value is the toe of its lightness, as the formulas give in the limit.
        if (C < kGreyChroma)
            return {0.0f, 0.0f, toe(L)};
        const float a_ = lab.a / C, b_ = lab.b / C;
        const float h = hueOf(lab.a, lab.b);
        const cST stMax = toST(findCusp(a_, b_));
        const float s0 = 0.5f;
        const float k = 1.0f - s0 / stMax.S;
        // Extends the line from black through the colour to the triangle's edge from white, C = T
        // * (1 - L). With T = 0.5, L = 0.4 and C = 0.1, t is 1.667, so lv = 0.667 and cv = 0.167.
        // Both depend only on C / L, which the rescaling below keeps.
        const float t = stMax.T / (C + L * stMax.T);
        const float lv = t * L, cv = t * C;
        const float scaleL = valueScale(a_, b_, lv, cv);
        // The scale makes up for the gap between the triangle's edge and the real top of the
        // gamut. It comes off before the toe is applied; okhsvToSrgb undoes the two in the
        // opposite order.
        L = L / scaleL;
        C = C / scaleL;
        const float lToe = toe(L);
        C = C * lToe / L;
        L = lToe;
        const float v = L / lv;
        const float s = (s0 + stMax.T) * cv / ((stMax.T * s0) + stMax.T * k * cv);
        return {h, s, v};
    }

    cRGB okhsvToSrgb(const cHSX& iHsv)
    {
        const float h = iHsv.h, s = iHsv.s, v = iHsv.x;
        // The formulas would divide 0 by 0.
        if (v == 0.0f)
            return {0.0f, 0.0f, 0.0f};
        const float a_ = std::cos(2.0f * kPiF * h), b_ = std::sin(2.0f * kPiF * h);
        const cST stMax = toST(findCusp(a_, b_));
        const float s0 = 0.5f;
        const float k = 1.0f - s0 / stMax.S;
        // The point at value 1: saturation 0 gives lv = 1 and cv = 0, saturation 1 gives the
        // triangle's cusp. The value then scales both towards black.
        const float lv = 1.0f - s * s0 / (s0 + stMax.T - stMax.T * k * s);
        const float cv = s * stMax.T * s0 / (s0 + stMax.T - stMax.T * k * s);
        float L = v * lv, C = v * cv;
        const float lNew = toeInverse(L);
        C = C * lNew / L;
        L = lNew;
        // Taken from lv and cv, not from L and C, so the scale depends on hue and saturation
        // alone.
        const float scaleL = valueScale(a_, b_, lv, cv);
        L = L * scaleL;
        C = C * scaleL;
        return srgbOfLab({L, C * a_, C * b_});
    }
}
