// The composite records that draw Model data: MIDI notes, spectrum bars and goniometer rings.
#include "CompositeDrawing.h"
#include "platform/common/MathConstants.h"

#include "DrawOperands.h"
#include "DrumLane.h"
#include "platform/common/MidiEvent.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/graphics/Canvas.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace QVR::GUIDraw
{
    namespace
    {
        constexpr float kTicksPerQuarterF = 1920.0f;
        using QVR::Math::kTwoPiF;

        // Callers pass bounds 0.2 apart, which the fixed divisor relies on: 0.3 between 0.2 and
        // 0.4 gives 0.5. Other spans would not end at 1.
        float rampBetween(float iValue, float iLow, float iHigh)
        {
            if (iValue < iLow)
                return 0.0f;
            if (iValue > iHigh)
                return 1.0f;
            return (iValue - iLow) / 0.2f;
        }

        // Truncates, so 0.5 becomes 127, and masks to one byte so that a channel cannot spill into
        // its neighbour when the colour is packed.
        uint32_t channelByte(float iChannel)
        {
            return uint32_t(truncToInt32(iChannel * 255.0f)) & 0xFFu;
        }

        // The float values named by an id array, at most iCount of them from entry iFirst on.
        void readNamedFloats(const Model::tStore& iStore, int32_t iArrayId, size_t iFirst, size_t iCount,
                             std::vector<float>& oValues)
        {
            std::vector<int32_t> ids;
            Model::readIntArray(iStore, iArrayId, ids);
            // The output is emptied first and may end up shorter than iCount, so callers must
            // check its size before indexing.
            oValues.clear();
            for (size_t i = 0; i < iCount && iFirst + i < ids.size(); ++i)
                oValues.push_back(iStore->getFloat(ids[iFirst + i]));
        }
    }

    // Style 0 lays notes out in six rows by drum lane; any other style places them by velocity and
    // lets the lane choose the mark.
    void drawMidiData(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 10 || !iStore)
            return;
        const float x = o.q(1), y = o.q(2), w = o.q(3), h = o.q(4), beats = o.q(7), markSize = o.q(10);
        const uint32_t colour = o.colour(5);
        const int32_t style = o.qi(9);
        std::vector<PlugWrap::cMidiEvent> events;
        Model::readMidiEventArray(iStore, o.qi(8), events);
        // A zero width has no right edge to put late notes on.
        if (events.empty() || beats * 4 == 0 || w == 0)
            return;
        // The fraction of the width where the last four pixels begin: 0.98 for w = 200.
        const float limit = 1 - 4 / w;
        for (const PlugWrap::cMidiEvent& event : events)
        {
            // The upper four bits of a MIDI status byte give the kind of message, 0x90 being
            // note-on; the lower four are the channel, which is ignored here.
            if ((event.fStatus & 0xF0) != 0x90)
                continue;
            // The divisor works out to beats * 1920 ticks: with 4 beats, an event at 3840 lands at
            // 0.5. Events past the right edge are skipped.
            const float pos = float(event.fPosition) / (beats * 4 * kTicksPerQuarterF * 0.25f);
            if (pos > 1)
                continue;
            const float velocity = float(event.fData2);
            // Velocity scales the record's opacity between half and full: 127 gives q6 itself, and
            // values near 0 give about half of it.
            const float a = (velocity * 0.5f / 127 + 0.5f) * o.q(6);
            const int32_t lane = drumLaneOfNote(event.fData1);
            if (style == 0)
            {
                // A triangle starting in the last four pixels would reach past the right edge, so
                // such notes become a four-pixel block held at the limit.
                if (pos < limit)
                    fillRightTriangle(ioCanvas, x + w * pos, y + (float(lane) + 0.5f) * h / 6, w * 0.02f, h / 6,
                                      colour, a);
                else
                    ioCanvas.fillRect({truncToInt32(x + w * limit), truncToInt32(y + float(lane) * h / 6), 4,
                                       truncToInt32(h / 6)},
                                      colour, eBlendKind_mask, cOperands::alphaByte(a));
                continue;
            }
            const float cx = x + w * pos, cy = y + (1 - velocity / 127) * h;
            // Lane 5 is drawn as a ring: a disc in the note's colour, then a smaller opaque black
            // one over its middle. The order matters, and the centre hides whatever lies beneath.
            if (lane == 5)
            {
                ioCanvas.fillEllipse(cx, cy, markSize * 0.7f, markSize * 0.7f, colour, eBlendKind_mask,
                                     cOperands::alphaByte(a), -1, -1);
                ioCanvas.fillEllipse(cx, cy, markSize * 0.5f, markSize * 0.5f, 0, eBlendKind_mask, 255, -1, -1);
            }
            else if (lane == 4)
            {
                // Lane 4 is a cross; moveTo lifts the pen between its two strokes so that no line
                // joins them.
                const float d = markSize * 0.6f;
                ioCanvas.beginLine(cx - d, cy - d, 1.6f);
                ioCanvas.lineTo(cx + d, cy + d);
                ioCanvas.moveTo(cx + d, cy - d);
                ioCanvas.lineTo(cx - d, cy + d);
                ioCanvas.endLine(colour, eBlendKind_mask, cOperands::alphaByte(a));
            }
            else
                fillRightTriangle(ioCanvas, cx, cy, markSize, markSize, colour, a);
        }
    }

    void drawFFT(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 9 || !iStore)
            return;
        // The geometry is held in 64 bits so that sums such as x + column * barWidth cannot
        // overflow before sat32 narrows them.
        const int64_t x = o.qi(1), y = o.qi(2), w = o.qi(3), h = o.qi(4), gap = o.qi(7);
        const int32_t n = o.qi(6), style = o.qi(8);
        const uint32_t colour = o.colour(9);
        // Refusing n <= 0 here protects the division below.
        if (n <= 0 || (style != 1 && style != 2))
            return;
        // Truncation can leave a strip unused on the right: w = 100 with 30 bars gives width 3 and
        // covers 90 pixels.
        const int64_t barWidth = truncToInt32(float(w) / float(n));
        std::vector<int32_t> ids;
        Model::readIntArray(iStore, o.qi(5), ids);
        if (ids.size() < 3)
            return;
        // The first two entries are not bars; an array shorter than the bar count ends the bars.
        const size_t bars = std::min<size_t>(size_t(n), ids.size() - 2);
        for (size_t i = 0; i < bars; ++i)
        {
            const float v = iStore->getFloat(ids[i + 2]);
            const int64_t column = int64_t(i);
            if (style == 1)
            {
                // Bars grow both ways from the middle, and an odd height gains a pixel to become
                // even. With h = 100 and v = 0.75 the height goes from 75 to 76 and the top lies
                // 12 below y, leaving 12 pixels underneath too.
                int64_t hh = truncToInt32(float(h) * v);
                if (hh % 2 != 0)
                    hh += 1;
                const int64_t top = y + truncToInt32((float(h) - float(h) * v) / 2);
                ioCanvas.fillRect({sat32(x + column * barWidth), sat32(top), sat32(barWidth - 2 * gap), sat32(hh)},
                                  colour, eBlendKind_auto, cOperands::alphaByte(v));
            }
            else
            {
                // The three ramps combine into a heat scale: black at 0, blue at 0.2, magenta at
                // 0.4, red at 0.6, yellow at 0.8 and white at 1.
                const float red = rampBetween(v, 0.2f, 0.4f);
                const float green = rampBetween(v, 0.6f, 0.8f);
                const float blue = rampBetween(v, 0.0f, 0.2f) - rampBetween(v, 0.4f, 0.6f) + rampBetween(v, 0.8f, 1.0f);
                const uint32_t heat = (channelByte(red) << 16) | (channelByte(green) << 8) | channelByte(blue);
                // The value shows only in the colour, as each cell fills the whole height. Cells
                // advance by their own width, so they touch, and a larger gap shortens the whole
                // strip.
                ioCanvas.fillRect({sat32(x + column * (barWidth - gap)), sat32(y), sat32(barWidth - gap), sat32(h)}, heat,
                                  eBlendKind_auto, 229);
            }
        }
    }

    // Plots N values as radii around a circle, as one closed outline per ring.
    void drawGonioRing(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 11 || !iStore)
            return;
        const int32_t X = o.qi(1), Y = o.qi(2), W = o.qi(3), H = o.qi(4), N = o.qi(10), rings = o.qi(11);
        const float lineWidth = o.q(5);
        const uint32_t colour = o.colour(6), alpha = o.alpha(7);
        if (N < 1)
            return;
        std::vector<float> values[2];
        readNamedFloats(iStore, o.qi(8), 0, size_t(N), values[0]);
        if (rings != 0)
            readNamedFloats(iStore, o.qi(9), 0, size_t(N), values[1]);
        const float cx = (float(W) + 1) * 0.5f + float(X), cy = (float(H) + 1) * 0.5f + float(Y),
                    R = float(H) * 0.5f;
        // The sideways shift of the rings: W = 92 gives 12.
        const float d = (float(W) + 4) * 0.125f;
        const float offsets[2] = {rings != 0 ? -d : 0.0f, rings != 0 ? d : 0.0f};
        // A rings value of 0 draws one centred ring and 1 draws two, shifted left and right by d.
        // Any other value draws only the first ring, shifted left.
        const int ringCount = rings == 1 ? 2 : 1;
        for (int r = 0; r < ringCount; ++r)
        {
            // An id array shorter than N has no ring to draw.
            const std::vector<float>& v = values[r];
            if (v.size() < size_t(N))
                continue;
            const float ox = cx + offsets[r];
            // Angle 0 points straight down, so a first value of 1 lies R below the centre. Later
            // points turn towards the right, a quarter of the way round at i = N / 4.
            ioCanvas.beginLine(ox, cy + R * v[0], lineWidth);
            for (int32_t i = 1; i < N; ++i)
            {
                const float angle = float(i) / float(N) * kTwoPiF;
                const float rho = R * v[size_t(i)];
                ioCanvas.lineTo(ox + std::sin(angle) * rho, cy + std::cos(angle) * rho);
            }
            // Returns to the first point to close the outline, since the loop stops one step short
            // of the full turn.
            ioCanvas.lineTo(ox, cy + R * v[0]);
            ioCanvas.endLine(colour, eBlendKind_mask, alpha);
        }
    }
}
