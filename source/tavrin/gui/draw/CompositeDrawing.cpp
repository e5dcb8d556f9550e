/*
 * Turns flat float records into a pixel effect, a bar meter and a beat grid, and supplies the
 * triangle that the MIDI view also uses. Each record routine wraps its floats in cOperands, whose
 * numbering starts at 1, and checks the count before reading any of them. The pixel effect
 * rewrites the bitmap's rows in place, while the others go through the canvas's own fill calls.
 * Nothing is kept between calls, so a picture depends only on the record and the canvas.
 */
#include "CompositeDrawing.h"

#include "DrawOperands.h"
#include "tavrin/graphics/Canvas.h"

#include <algorithm>
#include <cmath>

namespace QVR::GUIDraw
{
    void fillRightTriangle(sdCanvas& ioCanvas, float iX, float iY, float iLength, float iHeight, uint32_t iColour,
                           float iAlpha)
    {
        ioCanvas.beginPolygonAt(iX, iY - iHeight / 2);
        ioCanvas.polygonLineTo(iX, iY + iHeight / 2);
        ioCanvas.polygonLineTo(iX + iLength, iY);
        ioCanvas.fillPolygon(iColour, eBlendKind_mask, cOperands::alphaByte(iAlpha));
    }

    // Each row is resampled from left to right: a pixel is held for several columns, its channels
    // lose their low bits, and the result is mixed with the original pixel.
    void degradeRect(sdCanvas& ioCanvas, const float* iOperands, size_t iCount)
    {
        const cOperands o(iOperands, iCount);
        sdBitmap* bitmap = ioCanvas.getBitmap();
        if (iCount < 8 || !bitmap || !bitmap->pixels)
            return;
        // One hold lasts 128 phase units. With q5 = 0.25 the step is 32, so a new pixel is taken
        // every fourth column.
        const int32_t step = truncToInt32(o.q(5) * 128);
        const float depth = o.q(6) > 0.001f ? o.q(6) : 0.001f;
        // A depth above 1 would shift by a negative count.
        const int32_t shift = std::clamp(truncToInt32((1 - depth) * 8), 0, 7);
        // The mask clears the low bits of a channel: depth 1 gives shift 0 and mask 255, depth 0.5
        // gives shift 4 and mask 240, and the smallest depth gives shift 7 and mask 128.
        const int32_t mask = 256 - (1 << shift);
        // Sets how far the output glides between samples. With q7 = 1 hold is 0 and frac stays at
        // 16384, which is 1.0 in 14-bit fixed point, giving plain steps. With q7 = 0 hold is 128
        // and frac climbs from 0 towards 1.0 across each hold, a linear ramp.
        const int32_t hold = truncToInt32((1 - o.q(7)) * 128);
        const int64_t mix = truncToInt32(o.q(8) * 65535);

        // The clip is read in logical units and compared with pixel numbers, as the scripts expect;
        // the bitmap's own edges bound every access.
        sdRect clip;
        ioCanvas.getClipRect(clip);
        const int64_t x = o.qi(1), y = o.qi(2), w = o.qi(3), h = o.qi(4);
        const int64_t rowEnd = std::min<int64_t>({y + h, int64_t(clip.y) + clip.h, bitmap->height});
        const int64_t firstColumn = std::max<int64_t>(x, 0);
        const int64_t columnEnd = std::min<int64_t>({x + w, int64_t(clip.x) + clip.w, bitmap->width});
        if (firstColumn >= columnEnd)
            return;
        // The pixel left of the rectangle seeds the first ramp; at the bitmap's left edge the
        // first column stands in for it.
        const int64_t heldColumn = std::max<int64_t>(firstColumn - 1, 0);

        for (int64_t row = std::max<int64_t>({y, clip.y, 0}); row < rowEnd; ++row)
        {
            uint32_t* pixels = bitmap->row(int32_t(row));
            int32_t held[3], previous[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c)
                held[c] = int32_t((pixels[heldColumn] >> (8 * c)) & 0xFF);
            // Starting at a full phase makes the first column take a sample at once.
            int64_t phase = 128, frac = 16384;
            for (int64_t column = firstColumn; column < columnEnd; ++column)
            {
                // The pixel is read before it is overwritten, so samples come from the source
                // picture and not from this row's output.
                uint32_t pixel = pixels[column];
                if (phase >= 128)
                {
                    phase -= 128;
                    frac -= int64_t(hold) * 128;
                    for (int c = 0; c < 3; ++c)
                    {
                        previous[c] = held[c];
                        held[c] = int32_t((pixel >> (8 * c)) & 0xFF);
                    }
                }
                for (int c = 0; c < 3; ++c)
                {
                    const int64_t s = (previous[c] + (((held[c] - previous[c]) * frac) >> 14)) & mask;
                    const int64_t channel = (pixel >> (8 * c)) & 0xFF;
                    const uint32_t result = uint32_t(channel + (((s - channel) * mix) >> 16)) & 0xFF;
                    // Only the three low bytes are replaced; the top byte passes through
                    // unchanged.
                    pixel = (pixel & ~(0xFFu << (8 * c))) | (result << (8 * c));
                }
                pixels[column] = pixel;
                phase += step;
                frac += int64_t(step) * hold;
            }
        }
    }

    void drawRectBars(sdCanvas& ioCanvas, const float* iOperands, size_t iCount)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 8)
            return;
        const float x = o.q(1), y = o.q(2), w = o.q(3), n = o.q(7);
        const uint32_t colour = o.colour(5), alpha = o.alpha(6);
        const int32_t barWidth = o.qi(8);
        cSavedClip saved(ioCanvas);
        ioCanvas.intersectClipRect({truncToInt32(x), truncToInt32(y), truncToInt32(w), o.qi(4)});
        // Only whole pairs count; a single float left at the end is ignored.
        const size_t pairs = (iCount - 8) / 2;
        // A fractional n rounds the number of bars up: 2.5 draws three, spaced w / 2.5 apart.
        // Zero, negative or NaN n never enters the loop, so the division by n is never reached
        // with zero.
        for (size_t i = 0; float(i) < n && i < pairs; ++i)
        {
            const float top = float(truncToInt32(iOperands[8 + 2 * i]));
            const float bottom = float(truncToInt32(iOperands[9 + 2 * i]));
            ioCanvas.fillRect({truncToInt32(float(i) * w / n + x), truncToInt32(top + y), barWidth,
                               truncToInt32((bottom + y) - (top + y))},
                              colour, eBlendKind_mask, alpha);
        }
    }

    void drawMusicalGrid(sdCanvas& ioCanvas, const float* iOperands, size_t iCount)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 9)
            return;
        const float x = o.q(1), y = o.q(2), w = o.q(3), h = o.q(4);
        const uint32_t colour = o.colour(5), alpha = o.alpha(6);
        const float div = float(o.qi(9));
        const float s = (o.q(8) - 0.5f) * 2;
        // Squares the offset but keeps its sign: q8 = 0.5 gives no swing, 0.75 gives 0.25 of a
        // step later, and 0.25 the same amount earlier.
        const float swing = std::fabs(s) * s;
        // The number of steps across the width. With div = 4 and q7 = 8 it is 8, so group g = 1,
        // step k = 1 lies at 5 / 8 of the width when there is no swing.
        const float total = div * 0.25f * o.q(7);
        // A negative length would walk away from the end forever; NaN never reaches it.
        if (!(total > 0) || !(div > 0))
            return;
        // More lines than any canvas has columns; it also ends the loop before p stops growing.
        constexpr int64_t kMaxSteps = int64_t(1) << 16;
        float k = 0, g = 0, pos = 0;
        for (int64_t steps = 0; pos < 1 && steps < kMaxSteps; ++steps)
        {
            float p = g * div + k;
            if (int64_t(k) % 2 == 1)
                p += swing;
            // pos is tested only at the top of the loop, so the line that reaches 1 is still drawn
            // at the right edge.
            pos = p / total;
            if (k > div)
            {
                k = 0;
                g += 1;
                continue;
            }
            const float xx = x + pos * w;
            // A group's first line is three pixels wide and centred on its position; the others
            // are one pixel wide.
            if (k == 0)
                ioCanvas.fillRect({truncToInt32(xx - 1), truncToInt32(y), 3, truncToInt32(h)}, colour,
                                  eBlendKind_auto, alpha);
            else
                ioCanvas.fillRect({truncToInt32(xx), truncToInt32(y), 1, truncToInt32(h)}, colour, eBlendKind_auto,
                                  alpha);
            k += 1;
        }
    }
}
