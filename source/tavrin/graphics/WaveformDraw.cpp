/*
 * Paints a waveform onto a canvas in the chosen style. cWaveformDrawParams::draw() builds a
 * painter for a single call, the painter picks a drawing method by style, and markers go on top at
 * the end. The series are read as rings: most methods start at the head in the rightmost column
 * and step backwards while moving left, whereas halfWave() starts after the head and moves right.
 * Reads outside a series give 0, so a short series or a stray head draws as silence.
 */
#include "WaveformDrawing.h"

#include "Canvas.h"
#include "platform/common/SaturatedInt.h"

#include <algorithm>
#include <cmath>

namespace WaveformDrawing
{
    namespace
    {
        // Used for the stripes of markSelection() and for markers of kinds other than 3 and 5.
        constexpr uint32_t kMarkColour = 0x53CE3E;
        constexpr uint32_t kKind3Colour = 0xC72A1A;

        // The default column order: newest (at head) on the right, older ones leftwards, wrapping at width.
        // Ring indices, columns and heights are 64-bit: the area and the head come from scripts and may
        // lie anywhere in the int32 range; what reaches the canvas is saturated.
        int64_t previousIndex(int64_t iIndex, int32_t iWidth)
        {
            // The ring is as long as the drawn width, not the series. With width 100, index 0 is
            // followed by 99, and a series of 60 values reads as 0 from there down to 60.
            return iIndex == 0 ? iWidth - 1 : iIndex - 1;
        }
        // A series value; indices the series does not hold read as 0.
        float at(const std::vector<float>& iSeries, int64_t iIndex)
        {
            return (iIndex >= 0 && uint64_t(iIndex) < iSeries.size()) ? iSeries[size_t(iIndex)] : 0.0f;
        }

        class cPainter
        {
        public:
            // Dereferences the canvas pointer, so the caller must have checked it for null.
            cPainter(const cWaveformDrawParams& iParams, const cWaveformData& iData)
                : p(iParams), d(iData), c(*iParams.fCanvas)
            {
                // Scales 0..1 to 0..255 by truncation, so 0.5 becomes 127.
                fAlpha = uint32_t(int32_t(iParams.fAlpha * 255)) & 0xFF;
                // Widened before adding, since the top edge plus half the height can exceed int32.
                fCentre = int64_t(p.fY) + (p.fHeight >> 1);
                fHalf = p.fHeight >> 1;
            }

            void draw()
            {
                switch (p.fStyle)
                {
                case eWaveformStyle_mix:
                case eWaveformStyle_left:
                case eWaveformStyle_right:
                    bars(barSeries());
                    break;
                case eWaveformStyle_separate:
                case eWaveformStyle_transient:
                    separate();
                    break;
                case eWaveformStyle_gaincurve:
                    gainCurve();
                    break;
                case eWaveformStyle_halfwave:
                    halfWave();
                    break;
                case eWaveformStyle_markselection:
                    markSelection();
                    break;
                case eWaveformStyle_twolfos:
                case eWaveformStyle_twogaincurves:
                    curves();
                    break;
                case eWaveformStyle_linebars:
                    lineBars();
                    break;
                default:
                    break;
                }
                // Drawn last so that markers lie over the waveform. The markselection style is
                // left out because it has already shown series 2 as stripes.
                if (!d.fValues[2].empty() && p.fStyle != eWaveformStyle_markselection)
                    markers();
            }

        private:
            void rect(int64_t iX, int64_t iY, int64_t iW, int64_t iH, uint32_t iColour, uint32_t iAlpha)
            {
                c.fillRect({sat32(iX), sat32(iY), sat32(iW), sat32(iH)}, iColour, eBlendKind_auto, iAlpha);
            }
            // A gradient one pixel wide; iTop and iBottom are the alpha values at its two ends,
            // not positions.
            void gradient(int64_t iX, int64_t iY, int64_t iH, uint32_t iColour, uint32_t iTop, uint32_t iBottom)
            {
                c.fillRectVerticalGradient({sat32(iX), sat32(iY), 1, sat32(iH)}, iColour, eBlendKind_auto, iTop, iBottom);
            }

            // One bar column of half height m about yc; with smooth, the change from the previous
            // column's half height fades out.
            void barColumn(int64_t iX, int64_t iCentre, int64_t iM, int64_t iPrevious, uint32_t iColour, uint32_t iAlpha)
            {
                // A silent column still gets one pixel, so the centre line stays visible.
                if (iM == 0)
                    return rect(iX, iCentre, 1, 1, iColour, iAlpha);
                if (!p.fSmooth)
                    return rect(iX, iCentre - iM, 1, 2 * iM, iColour, iAlpha);
                // The span between the two half heights becomes a fade at each end, around a solid
                // middle of the smaller height. With centre 100, m 10 and previous 6, the fades
                // cover 90 to 94 and 106 to 110 and the solid part 94 to 106. Swapping m and
                // previous gives the same picture.
                const int64_t u = std::abs(iM - iPrevious), top = std::max(iM, iPrevious);
                if (u > 0)
                {
                    gradient(iX, iCentre - top, u, iColour, 0, iAlpha);
                    gradient(iX, iCentre + top - u, u, iColour, iAlpha, 0);
                }
                if (iM > iPrevious)
                    rect(iX, iCentre - iM + u, 1, 2 * iM - 2 * u, iColour, iAlpha);
                else
                    rect(iX, iCentre - iM, 1, 2 * iM, iColour, iAlpha);
            }

            int64_t halfHeight(float iValue) const
            {
                // The sign is dropped and a value of 1 reaches half the height: at height 100, 0.5
                // gives 25. Louder values may go past the area, up to its height plus the inset.
                return std::clamp<int64_t>(int32_t(float(p.fHeight) * std::fabs(iValue * 0.5f)), 0,
                                           int64_t(p.fHeight) + p.fInset);
            }

            std::vector<float> barSeries() const
            {
                if (p.fStyle == eWaveformStyle_left)
                    return d.fValues[0];
                if (p.fStyle == eWaveformStyle_right)
                    return d.fValues[1];
                // Mix, and markselection which also comes here, takes the louder of the two series
                // at each index. The result is as long as series 0, and at() supplies 0 where
                // series 1 is shorter.
                std::vector<float> larger(d.fValues[0].size());
                for (size_t k = 0; k < larger.size(); ++k)
                    larger[k] = std::max(std::fabs(d.fValues[0][k]), std::fabs(at(d.fValues[1], int32_t(k))));
                return larger;
            }

            // Bars of D in the default order; with smooth a column takes the larger of itself and the
            // one before it in the ring.
            void bars(const std::vector<float>& iSeries)
            {
                // Starting previous at 0 makes the first, rightmost column fade over its whole
                // height when smoothing is on.
                int64_t r = d.fHead, previous = 0;
                for (int32_t i = 0; i < p.fWidth; ++i, r = previousIndex(r, p.fWidth))
                {
                    // Index 0 is compared with itself instead of wrapping to the far end of the
                    // ring.
                    const float o = p.fSmooth ? std::max(std::fabs(at(iSeries, r == 0 ? 0 : r - 1)), std::fabs(at(iSeries, r)))
                                              : at(iSeries, r);
                    const int64_t m = halfHeight(o);
                    barColumn(int64_t(p.fX) + p.fWidth - i, fCentre, m, previous, p.fColour1, fAlpha);
                    previous = m;
                }
            }

            void line(float iX1, float iY1, float iX2, float iY2, float iWidth, uint32_t iColour)
            {
                c.beginLine(iX1, iY1, iWidth);
                c.lineTo(iX2, iY2);
                c.endLine(iColour, eBlendKind_auto, fAlpha);
            }

            void separate()
            {
                const float H = float(fHalf), Y = float(fCentre);
                int64_t r = d.fHead;
                for (int32_t i = 0; i < p.fWidth; ++i, r = previousIndex(r, p.fWidth))
                {
                    const float X = float(int64_t(p.fX) + p.fWidth - i);
                    const float a = at(d.fValues[0], r), b = at(d.fValues[1], r);
                    line(X, Y - H * a, X, Y + H * a, 1, p.fColour1);
                    // Series 1 is stroked over series 0, either mirrored about the centre or, for
                    // transient, from the centre upwards only. With centre 100, half height 50 and
                    // b 0.6, the line runs from 70 to 130 or from 70 to 100.
                    if (p.fStyle == eWaveformStyle_separate)
                        line(X, Y - H * b, X, Y + H * b, 1, p.fColour2);
                    else
                        line(X, Y - H * b, X, Y, 1, p.fColour2);
                }
            }

            void gainCurve()
            {
                const float H = float(fHalf), Y = float(fCentre);
                const std::vector<float>& bars = d.fValues[0];
                int64_t r = d.fHead, previous = 0;
                for (int32_t i = 0; i < p.fWidth; ++i, r = previousIndex(r, p.fWidth))
                {
                    const int64_t X = int64_t(p.fX) + p.fWidth - i;
                    const float o = p.fSmooth ? std::max(std::fabs(at(bars, r)), std::fabs(at(bars, r == 0 ? 0 : r - 1)))
                                              : at(bars, r);
                    const int64_t m = halfHeight(o);
                    barColumn(X, fCentre, m, previous, p.fColour1, fAlpha);
                    previous = m;
                    // The gain line runs through every column; it is filled after the last bar.
                    const float gy = Y - H * at(d.fValues[1], r);
                    // The path is opened in the first column and stays open while later bars are
                    // filled, so the canvas has to keep a pending line across fillRect calls.
                    if (i == 0)
                        c.beginLine(float(X), gy, 2);
                    else
                        c.lineTo(float(X), gy);
                }
                // With no columns no line was begun, so there is none to end.
                if (p.fWidth > 0)
                    c.endLine(p.fColour2, eBlendKind_auto, fAlpha);
            }

            void halfWave()
            {
                const std::vector<float>& values = d.fValues[0];
                const std::vector<float>& marks = d.fValues[2];
                const int64_t base = int64_t(p.fY) + p.fHeight;
                // Starts at the oldest value and moves right. With width 100 and head 30 the order
                // is 31 to 99 and then 0 to 30, which puts the head in the last column.
                int64_t r = int64_t(d.fHead) + 1 >= p.fWidth ? 0 : int64_t(d.fHead) + 1;
                int64_t previous = 0;
                int32_t highlight = 0;
                for (int32_t j = 0; j < p.fWidth; ++j, r = p.fWidth > 0 ? (r + 1) % p.fWidth : 0)
                {
                    const float o = p.fSmooth ? (r == 0 ? at(values, 0) : std::max(at(values, r - 1), at(values, r)))
                                              : at(values, r);
                    // Bars stand on the bottom edge, so a value of 1 takes the full height here.
                    // The sign is kept, and negative values clamp to 0.
                    const int64_t m = std::clamp<int64_t>(int32_t(float(p.fHeight) * o), 0, int64_t(p.fHeight) + p.fInset);
                    // A negative head makes r start below 0, so it is checked before being used as
                    // an index.
                    if (r >= 0 && size_t(r) < marks.size())
                    {
                        const int32_t kind = int32_t(marks[size_t(r)]);
                        // Other kinds start the highlight, or restart one that is still running,
                        // for 20 columns including this one.
                        if (kind != 0 && kind != 3 && kind != 5)
                            highlight = 20;
                    }
                    uint32_t alpha;
                    if (highlight > 0)
                    {
                        // A highlight starts at 0.8 and returns to the base alpha over 20 columns.
                        const double w = highlight / 20.0;
                        // The fade is steep at first: at w = 1 the factor is 1, but at w = 0.5 it
                        // is 0.05 / 0.5 = 0.1. With a base alpha of 0.3 that means about 0.8
                        // falling to 0.35 halfway.
                        alpha = uint32_t(int32_t((w * 0.1 / (1 - w * 0.8 - 0.1) * (0.8 - p.fAlpha) + p.fAlpha) * 255)) & 0xFF;
                        --highlight;
                    }
                    else
                        alpha = fAlpha;
                    const int64_t X = int64_t(p.fX) + j;
                    // The smoothed column is mirrored about the bottom edge, so its lower half
                    // falls below the area.
                    if (p.fSmooth)
                        barColumn(X, base, m, previous, p.fColour1, alpha);
                    else if (m == 0)
                        rect(X, base, 1, 1, p.fColour1, alpha);
                    else
                        rect(X, base - m, 1, std::min(m + p.fInset, 2 * m), p.fColour1, alpha);
                    previous = m;
                }
            }

            void markSelection()
            {
                bars(barSeries());
                int64_t r = d.fHead;
                // The stripes cover the full height and are drawn after the bars, in columns where
                // series 2 is not 0.
                for (int32_t i = 0; i < p.fWidth; ++i, r = previousIndex(r, p.fWidth))
                    if (at(d.fValues[2], r) != 0)
                        rect(int64_t(p.fX) + p.fWidth - 1 - i, p.fY, 1, p.fHeight, kMarkColour, 229);
            }

            void curve(const std::vector<float>& iSeries, uint32_t iColour)
            {
                const float H = float(fHalf), Y = float(fCentre);
                const bool gains = p.fStyle == eWaveformStyle_twogaincurves;
                int64_t r = d.fHead;
                for (int32_t i = 0; i < p.fWidth; ++i, r = previousIndex(r, p.fWidth))
                {
                    const float X = float(int64_t(p.fX) + p.fWidth - i), v = at(iSeries, r);
                    // Gain curves put 0 on the bottom, 1 on the centre and 2 at the top. The other
                    // style puts 0 on the centre, 1 at the top and -1 on the bottom.
                    const float y = gains ? Y + H - H * v : Y - H * v;
                    if (i == 0)
                        c.beginLine(X, y, 2);
                    else
                        c.lineTo(X, y);
                }
                if (p.fWidth > 0)
                    c.endLine(iColour, eBlendKind_auto, fAlpha);
            }

            void curves()
            {
                curve(d.fValues[0], p.fColour1);
                if (p.fSecondCurve)
                    curve(d.fValues[1], p.fColour2);
            }

            void lineBars()
            {
                const std::vector<float>& values = d.fValues[0];
                const int32_t length = int32_t(values.size());
                // A bar count below 1 means one bar per stored value.
                const int32_t n = p.fBarCount < 1 ? length : p.fBarCount;
                if (n <= 0)
                    return;
                const float g = float(p.fWidth) / float(n), hb = float(p.fHeight) * 0.5f;
                // Slides the bars by up to one pitch as the offset goes from 0 to 1. With pitch 10
                // and bar width 4, offset 0.5 shifts by 3 and centres each bar in its slot, 0
                // shifts by 8 and 1 by -2. A negative offset leaves the bars at the left of their
                // slots.
                const float shift = (d.fOffset != -1 && d.fOffset >= 0) ? (g - p.fBarWidth) * 0.5f + (0.5f - d.fOffset) * g : 0.0f;
                int64_t r = int64_t(d.fHead) - 1;
                // This style reads from the slot before the head, and its ring is as long as the
                // series rather than the width.
                if (d.fHead <= 0)
                    r = length - 1;
                const float centre = float(p.fY) + hb;
                for (int32_t i = 0; i < n; ++i)
                {
                    const float bx = float(p.fX) + shift + float(n - i - 1) * g + p.fBarWidth * 0.5f;
                    const float v = at(values, r);
                    // Adding 1/hb of the height gives silence a length of 2 pixels, and the bar
                    // width is the lower limit. At height 100 a value of 0.49 gives (0.5 + 0.02) *
                    // 100 = 52.
                    const float L = std::max(p.fBarWidth, (std::fabs(v) / (1 - 1 / hb) + 1 / hb) * float(p.fHeight));
                    line(bx, centre - L / 2, bx, centre + L / 2, p.fBarWidth, p.fColour1);
                    r = length > 0 ? (r <= 0 ? length - 1 : r - 1) : 0;
                }
            }

            void triangle(float iX1, float iY1, float iX2, float iY2, float iX3, float iY3, uint32_t iColour, uint32_t iAlpha)
            {
                c.beginPolygonAt(iX1, iY1);
                c.polygonLineTo(iX2, iY2);
                c.polygonLineTo(iX3, iY3);
                c.fillPolygon(iColour, eBlendKind_auto, iAlpha);
            }

            // Series 2: a marker kind in the integer part, its level in the fraction.
            void markers()
            {
                const bool halfwave = p.fStyle == eWaveformStyle_halfwave;
                // Marker levels rise from the bottom edge for halfwave and from the centre
                // otherwise, matching how the bars are drawn.
                const float t = float(halfwave ? p.fHeight : fHalf);
                const float q = p.fSmooth ? 1.0f : 0.0f;
                // Walking back from the right also suits halfwave, because both orders put the
                // head in the last column.
                int64_t r = d.fHead;
                for (int32_t i = 0; i < p.fWidth; ++i, r = previousIndex(r, p.fWidth))
                {
                    const float v = at(d.fValues[2], r);
                    // An exact 0 means no marker, while a kind of 0 with a nonzero fraction is
                    // still drawn.
                    if (v == 0)
                        continue;
                    const int32_t kind = int32_t(v);
                    const float f = v - float(kind);
                    uint32_t colour = kMarkColour, alpha = 50;
                    float z = 5;
                    if (kind == 3)
                        colour = kKind3Colour, z = 4, alpha = 255;
                    else if (kind == 5)
                        colour = p.fColour1, z = 4,
                        alpha = uint32_t(std::clamp(int32_t((1 - p.fAlpha - 0.1f) * 255), 0, 255));
                    // The level lies z pixels beyond its fraction, so a fraction of 0 still clears
                    // the baseline. With half height 50, top 0 and value 2.5, f is 0.5, g is 30
                    // and the level is 20.
                    const float X = float(int64_t(p.fX) + p.fWidth - 1 - i), g = f * t + z, level = float(p.fY) + t - g;
                    triangle(X + q, level - z / 2, X + q, level + z / 2, X + q + z, level, colour, alpha);
                    // Styles drawn on both sides of the centre get a second triangle mirrored
                    // below it, at 80 in that example, with a fixed size whatever the kind.
                    if (p.fStyle != eWaveformStyle_transient && !halfwave)
                    {
                        const float yg = float(fCentre) + g;
                        triangle(X, yg - 2.5f, X, yg + 2.5f, X + 5, yg, colour, alpha);
                    }
                }
            }

            // Held by reference, so a painter must not outlive the parameters, data and canvas it
            // was built from.
            const cWaveformDrawParams& p;
            const cWaveformData& d;
            sdCanvas& c;
            uint32_t fAlpha;
            int64_t fCentre;
            int32_t fHalf;
        };
    }

    void cWaveformDrawParams::draw(const cWaveformData& iData) const
    {
        // Without a canvas or a bitmap nothing is drawn; this test has to come before the painter
        // is built.
        if (fCanvas && fCanvas->getBitmap())
            cPainter(*this, iData).draw();
    }
}
