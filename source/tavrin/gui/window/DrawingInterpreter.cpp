// The drawing-opcode interpreter: a flat float stream of records and the strings of its text
// records become canvas operations. Everything in the stream comes from scripts (or from unpadded
// background batches), so every record is checked against the readable floats before it is read.

#include "tavrin/gui/draw/DrawingOpcodes.h"
#include "tavrin/gui/draw/GUIImageResources.h"
#include "LuaGGUIWindow.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/SaturatedInt.h"
#include "platform/common/QVRMicroprofile.h"
#include "tavrin/sampledb/SampleMapGrid.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace QVR::GUI
{
    // Converts with saturation, because casting a float outside the int32 range is undefined
    // behaviour in C++ and the values come from scripts.
    int32_t truncateToInt(float iValue)
    {
        // Only NaN differs from itself.
        if (!(iValue == iValue))
            return 0;
        // This is the largest float below 2^31, so anything from here up, infinity included,
        // becomes INT32_MAX.
        if (iValue >= 2147483520.0f)
            return INT32_MAX;
        if (iValue <= -2147483648.0f)
            return INT32_MIN;
        return static_cast<int32_t>(iValue);
    }

    // Gives 0 for whatever is no opcode: values outside the range and the two gaps within it. The
    // fraction is dropped first, so 1021.9 is refused just like 1021.
    int32_t drawingOpcodeOf(float iValue)
    {
        const int32_t opcode = truncateToInt(iValue);
        if (opcode < eDrawingOpcode_drawBitmapTint || opcode > eDrawingOpcode_drawSavedAudioWave || opcode == 1021 ||
            opcode == 1026)
            return 0;
        return opcode;
    }

    namespace
    {
        // Length of a record whose operand iCountAt gives a count of extra values: iBase +
        // iPerItem * items; 0 when the count cannot be read or the record would not fit.
        int32_t countedLength(const float* iRecord, size_t iAvailable, size_t iCountAt, double iBase, double iPerItem,
                              double iItems)
        {
            (void)iRecord;
            // Computed in double so that a huge or infinite count fails the comparison below and
            // cannot overflow an integer. With base 9, 2 per item and 3 items the length is 15; a
            // negative item count adds nothing.
            const double length = iBase + iPerItem * std::max(0.0, iItems);
            if (iCountAt >= iAvailable || !(length <= double(iAvailable)))
                return 0;
            return int32_t(length);
        }
    }

    // The length includes the opcode float. The result is 0 when nothing is readable or the record
    // would not fit, and -1 for an unknown or deprecated opcode. A positive result guarantees that
    // all its floats can be read, which drawRecord() relies on when it indexes operands without
    // checks.
    int32_t drawingRecordLength(const float* iRecord, size_t iAvailable)
    {
        if (iAvailable == 0)
            return 0;
        const int32_t opcode = drawingOpcodeOf(iRecord[0]);
        int32_t length = 0;
        switch (opcode)
        {
        case eDrawingOpcode_popClipRect:
            length = 1;
            break;
        case eDrawingOpcode_drawFilledCircle:
            length = 6;
            break;
        case eDrawingOpcode_drawMusicalGrid:
        case eDrawingOpcode_drawFFT:
            length = 10;
            break;
        case eDrawingOpcode_drawText:
        case eDrawingOpcode_drawWrappedText:
        case eDrawingOpcode_drawMidiData:
            length = 11;
            break;
        case eDrawingOpcode_drawGonioRing:
            length = 12;
            break;
        case eDrawingOpcode_drawSavedAudioWave:
            length = 15;
            break;
        case eDrawingOpcode_drawDelerbGraph:
        case eDrawingOpcode_drawSpliceAudio:
            length = 18;
            break;
        case eDrawingOpcode_drawAudioWave:
            length = 22;
            break;
        case eDrawingOpcode_drawLine:
        case eDrawingOpcode_drawPolygon:
        {
            // Points 3..n follow as pairs, one for every k = 2, 3, ... below n (compared in floats).
            if (7 >= iAvailable)
                return 0;
            // Record index 7 is operand q[6] in drawRecord(). Rounding up matches the drawing loop
            // there: n = 4.5 runs k = 2, 3, 4, and ceil(4.5) - 2 is also 3 pairs, giving 9 + 6 =
            // 15 floats.
            const float n = iRecord[7];
            const double pairs = n > 2.0f ? std::ceil(double(n)) - 2.0 : 0.0;
            return countedLength(iRecord, iAvailable, 7, 9.0, 2.0, pairs);
        }
        case eDrawingOpcode_drawRectBars:
            if (7 >= iAvailable)
                return 0;
            // Here the count is truncated, unlike for lines and polygons: 4.9 means 4 bars and 9 +
            // 8 = 17 floats.
            return countedLength(iRecord, iAvailable, 7, 9.0, 2.0, truncateToInt(iRecord[7]));
        case eDrawingOpcode_drawWaveform:
            if (13 >= iAvailable)
                return 0;
            return countedLength(iRecord, iAvailable, 13, 14.0, 1.0, truncateToInt(iRecord[13]));
        case 0:
        case eDrawingOpcode_setCircleAsState:
        case eDrawingOpcode_clearCircleState:
            return -1;
        // The remaining opcodes carry eight operands, q[0] to q[7].
        default:
            length = 9;
            break;
        }
        return size_t(length) <= iAvailable ? length : 0;
    }

    // Turns UTF-8 into one byte per character, writing byte 1 for whatever Latin-1 cannot hold.
    // The result is false only when a three- or four-byte sequence runs past the count; oText is
    // filled even then.
    bool utf8ToLatin1(const std::string& iText, int32_t iByteCount, std::string& oText)
    {
        oText.clear();
        // A negative count reads nothing and one beyond the string stops at its end.
        const size_t count = std::min(size_t(std::max(iByteCount, 0)), iText.size());
        size_t i = 0;
        while (i < count)
        {
            const uint8_t c = uint8_t(iText[i]);
            if (c < 0x80)
            {
                oText += char(c);
                ++i;
            }
            else if ((c & 0x20) == 0)
            {
                // A lead byte at the very end takes its missing partner as 0 and advances by one,
                // so i still lands on count.
                const bool hasNext = i + 1 < count;
                const uint32_t d = hasNext ? uint8_t(iText[i + 1]) : 0;
                // Five bits of the lead and six of the next byte: C3 A9 gives (3 << 6) + 41 = 233,
                // which is é in Latin-1.
                const uint32_t value = ((c & 0x1Fu) << 6) + (d & 0x3Fu);
                oText += char(value > 255 ? 1 : value);
                i += hasNext ? 2 : 1;
            }
            else
            {
                // Longer sequences encode characters beyond Latin-1, so they are skipped whole by
                // the length their lead byte announces, without looking at the bytes that follow.
                oText += char(1);
                i += (c & 0x10) != 0 ? 4 : 3;
            }
        }
        return i == count;
    }
}

using namespace QVR::GUI;

namespace
{
    // Keeps the low 24 bits. A float holds every integer up to 0xFFFFFF exactly, so a colour
    // survives the trip through the stream.
    uint32_t colourOf(float iValue) { return uint32_t(truncateToInt(iValue)) & 0xFFFFFFu; }
    // The alpha fraction as the 8-bit operand; values above 1 wrap in the low byte.
    uint32_t alphaOf(float iValue) { return uint32_t(truncateToInt(iValue * 255.0f)) & 0xFFu; }
    // Each operand is truncated towards zero on its own; a negative width or height passes through
    // unchanged.
    sdRect rectOf(const float* q)
    {
        return {truncateToInt(q[0]), truncateToInt(q[1]), truncateToInt(q[2]), truncateToInt(q[3])};
    }

    // Names the profiler zone of a record. Plain and wrapped text share one name, so their times
    // add up under drawText.
    const char* zoneName(int32_t iOpcode)
    {
        switch (iOpcode)
        {
        case eDrawingOpcode_drawBitmapTint: return "drawBitmapTint";
        case eDrawingOpcode_drawText: return "drawText";
        case eDrawingOpcode_drawFilledRect: return "drawFilledRect";
        case eDrawingOpcode_drawRect: return "drawRect";
        case eDrawingOpcode_drawLine: return "drawLine";
        case eDrawingOpcode_drawPolygon: return "drawPolygon";
        case eDrawingOpcode_drawCircle: return "drawCircle";
        case eDrawingOpcode_pushClipRect: return "pushClipRect";
        case eDrawingOpcode_popClipRect: return "popClipRect";
        case eDrawingOpcode_degradeRect: return "degradeRect";
        case eDrawingOpcode_drawVectorKnob: return "drawVectorKnob";
        case eDrawingOpcode_drawVectorDial: return "drawVectorDial";
        case eDrawingOpcode_drawDelerbGraph: return "drawDelerbGraph";
        case eDrawingOpcode_drawWrappedText: return "drawText";
        case eDrawingOpcode_drawRectBars: return "drawRectBars";
        case eDrawingOpcode_drawMidiData: return "drawMidiData";
        case eDrawingOpcode_drawMusicalGrid: return "drawMusicalGrid";
        case eDrawingOpcode_drawAudioWave: return "drawAudioWave";
        case eDrawingOpcode_drawFFT: return "drawFFT";
        case eDrawingOpcode_drawSpliceAudio: return "drawSpliceAudio";
        case eDrawingOpcode_drawGonioRing: return "drawGonioRing";
        case eDrawingOpcode_drawFilledCircle: return "drawFilledCircle";
        case eDrawingOpcode_drawCircleState: return "drawCircleState";
        case eDrawingOpcode_drawWaveform: return "drawWaveform";
        case eDrawingOpcode_drawRoundedRect: return "drawRoundedRect";
        case eDrawingOpcode_drawPartiallyRoundedRect: return "drawPartiallyRoundedRect";
        case eDrawingOpcode_drawSavedAudioWave: return "drawSavedAudioWave";
        default: return "unknown";
        }
    }
}

void cLuaGGUIWindow::drawFromFloatSpec(sdCanvas& ioCanvas, int32_t iCount, const std::vector<float>& iFloats,
                                       const std::vector<std::string>& iStrings)
{
    drawFromFloatSpec(ioCanvas, iCount, iFloats.data(), iFloats.size(), iStrings);
}

// Walks the stream record by record: decode the opcode, measure, draw, step on by the length.
// iCount limits where a record may start and iReadable how far it may reach. A bad record throws,
// and what was drawn before it stays on the canvas.
void cLuaGGUIWindow::drawFromFloatSpec(sdCanvas& ioCanvas, int32_t iCount, const float* iFloats, size_t iReadable,
                                       const std::vector<std::string>& iStrings)
{
    if (ioCanvas.getBitmap() == nullptr || iCount <= 0 || iFloats == nullptr)
        return;
    // Shared by all text records of this call, because the stream holds no string numbers: strings
    // are taken in order.
    size_t stringIndex = 0;
    size_t i = 0;
    while (i < size_t(iCount) && i < iReadable)
    {
        const float* record = iFloats + i;
        const int32_t opcode = drawingOpcodeOf(record[0]);
        if (opcode == 0)
            THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!" +
                                     std::to_string(truncateToInt(record[0]))));
        // These two pass the opcode check but have no length, so they are turned down here with
        // their own message before being measured.
        if (opcode == eDrawingOpcode_setCircleAsState || opcode == eDrawingOpcode_clearCircleState)
        {
            std::lock_guard<std::recursive_mutex> hold(fSampleMapMutex);
            if (opcode == eDrawingOpcode_setCircleAsState)
                THROW("setCircleAsState is deprecated");
            THROW("clearCircleState is deprecated");
        }
        const int32_t length = drawingRecordLength(record, iReadable - i);
        // Stepping on by 0 or -1 would never end the loop properly, so both results abort the
        // stream.
        if (length <= 0)
            THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() record exceeds stream"));
        QVRMicroprofile zone("paint", zoneName(opcode));
        // The operands start after the opcode: q[0] is record[1], and the operand count is one
        // less than the length.
        drawRecord(ioCanvas, opcode, record + 1, length - 1, iStrings, stringIndex);
        i += size_t(length);
    }
}

// Draws one record whose length has already been checked, so the fixed operands are read directly.
// Opcodes without a case here go on to drawCompositeRecord().
void cLuaGGUIWindow::drawRecord(sdCanvas& ioCanvas, int32_t iOpcode, const float* q, int32_t iOperandCount,
                                const std::vector<std::string>& iStrings, size_t& ioStringIndex)
{
    switch (iOpcode)
    {
    case eDrawingOpcode_drawBitmapTint:
    {
        // The lock and the holder stay in scope until the blit is done, since the bitmap pointer
        // is used up to there.
        std::lock_guard<std::recursive_mutex> hold(fBitmapMutex);
        cGUIResourceHolder holder;
        const cTavrinGUIBitmap* bitmap = getBitmapForDrawing(truncateToInt(q[4]), holder);
        if (bitmap == nullptr || bitmap->fCanvas.getBitmap() == nullptr)
            break;
        // The box in 64 bits: a script's box may lie anywhere in the int32 range, the border widens it.
        const sdRect given = rectOf(q);
        const int64_t border = bitmap->fExpand;
        const int64_t x = given.x - border, y = given.y - border;
        const int64_t w = given.w + 2 * border, h = given.h + 2 * border;
        // At least one frame, as the count divides the height below.
        const int32_t frames = std::max(bitmap->fFrameCount, 1);
        const int32_t frame = truncateToInt(q[5]);
        const int32_t frameHeight = bitmap->fCanvas.getHeight() / frames;
        // Frames are stacked from top to bottom: in a canvas 300 high with 3 frames, frame 2
        // starts at 200. An index out of range shows frame 0.
        const sdRect source = {0, frameHeight * (frame >= 0 && frame < frames ? frame : 0),
                               bitmap->fCanvas.getWidth(), frameHeight};
        const uint32_t alpha = alphaOf(q[6]);
        const uint32_t tint = colourOf(q[7]);
        // A nine-slice bitmap receives the whole widened box as its target. Any other is centred
        // in it unscaled: a frame 60 wide in a box 100 wide starts 20 in, and one wider than the
        // box sticks out equally on both sides.
        if (bitmap->fNineSlice)
            ioCanvas.blitNineSlice(bitmap->fCanvas, {sat32(x), sat32(y), sat32(w), sat32(h)}, source,
                                   bitmap->fBlendKind, alpha, tint);
        else
            ioCanvas.blitAt(bitmap->fCanvas, sat32(x + (w - source.w) / 2), sat32(y + (h - frameHeight) / 2), source,
                            bitmap->fBlendKind, alpha, tint);
        break;
    }
    case eDrawingOpcode_drawText:
    case eDrawingOpcode_drawWrappedText:
        drawTextRecord(ioCanvas, iOpcode, q, iStrings, ioStringIndex);
        break;
    case eDrawingOpcode_drawFilledRect:
        ioCanvas.fillRect(rectOf(q), colourOf(q[4]), 0, alphaOf(q[5]));
        break;
    case eDrawingOpcode_drawRect:
        ioCanvas.drawRect(rectOf(q), truncateToInt(q[4]), colourOf(q[5]), 0, alphaOf(q[6]));
        break;
    case eDrawingOpcode_drawLine:
    {
        // The first two points are always present in q[0] to q[3]; q[6] holds the point count and
        // further points start at q[8].
        ioCanvas.beginLine(q[0], q[1], q[7]);
        ioCanvas.lineTo(q[2], q[3]);
        const float n = q[6];
        const float* point = q + 8;
        // k is a float so that a fractional n gives as many rounds as drawingRecordLength()
        // counted pairs. The pointer test keeps both coordinates inside the record.
        for (float k = 2; k < n && point + 1 < q + iOperandCount; ++k, point += 2)
            ioCanvas.lineTo(point[0], point[1]);
        ioCanvas.endLine(colourOf(q[4]), 5, alphaOf(q[5]));
        break;
    }
    // Same layout as a line, except that q[7] is not read.
    case eDrawingOpcode_drawPolygon:
    {
        ioCanvas.beginPolygonAt(q[0], q[1]);
        ioCanvas.polygonLineTo(q[2], q[3]);
        const float n = q[6];
        const float* point = q + 8;
        for (float k = 2; k < n && point + 1 < q + iOperandCount; ++k, point += 2)
            ioCanvas.polygonLineTo(point[0], point[1]);
        ioCanvas.fillPolygon(colourOf(q[4]), 5, alphaOf(q[5]));
        break;
    }
    case eDrawingOpcode_drawCircle:
        ioCanvas.fillEllipse(q[0], q[1], q[2], q[3], colourOf(q[4]), 0, alphaOf(q[5]), q[6], -1);
        break;
    case eDrawingOpcode_drawFilledCircle:
        ioCanvas.fillCircle(q[0], q[1], q[2], colourOf(q[3]), 4, alphaOf(q[4]));
        break;
    // Saves the present clip, then narrows it to the overlap with the wanted box, so a nested clip
    // can never widen its parent. Inside {0,0,100,100} a wanted {80,10,50,20} gives {80,10,20,20};
    // boxes that do not meet give an empty clip.
    case eDrawingOpcode_pushClipRect:
    {
        sdRect current;
        ioCanvas.getClipRect(current);
        fClipStack.push_back(current);
        const sdRect wanted = rectOf(q);
        const int64_t left = std::max<int64_t>(current.x, wanted.x);
        const int64_t top = std::max<int64_t>(current.y, wanted.y);
        // Summed in 64 bits because a script's x + w may exceed int32.
        const int64_t right = std::min<int64_t>(int64_t(current.x) + current.w, int64_t(wanted.x) + wanted.w);
        const int64_t bottom = std::min<int64_t>(int64_t(current.y) + current.h, int64_t(wanted.y) + wanted.h);
        ioCanvas.setClipRect({int32_t(left), int32_t(top), int32_t(std::max(right, left) - left),
                              int32_t(std::max(bottom, top) - top)});
        break;
    }
    case eDrawingOpcode_popClipRect:
        // Calling back() on an empty vector is undefined, so a surplus pop is only logged and the
        // clip stays as it is.
        if (fClipStack.empty())
        {
            LOG_ERROR("cLuaGGUIWindow::drawFromFloatSpec() popClipRect without pushClipRect ignored");
            break;
        }
        // The saved rectangle is put back as it was, with no need to undo the intersection.
        ioCanvas.setClipRect(fClipStack.back());
        fClipStack.pop_back();
        break;
    case eDrawingOpcode_drawVectorKnob:
        ioCanvas.drawKnob(q[0], q[1], q[2], q[3], colourOf(q[4]), 0, alphaOf(q[5]), q[6], 0.8f, q[7], 1.0f);
        break;
    case eDrawingOpcode_drawVectorDial:
        ioCanvas.fillArc(q[0], q[1], q[2], q[3], q[4], colourOf(q[5]), 0, alphaOf(q[6]), q[7], 1.0f);
        break;
    case eDrawingOpcode_drawRoundedRect:
        ioCanvas.fillRoundedRect({q[0], q[1], q[2], q[3]}, q[4], q[5], colourOf(q[6]), 0, alphaOf(q[7]), 1.0f);
        break;
    // Only the low four bits of q[7] reach the canvas, so 21 arrives as 5. The colour and alpha
    // come before it in the record, in q[5] and q[6].
    case eDrawingOpcode_drawPartiallyRoundedRect:
        ioCanvas.fillPartiallyRoundedRect({q[0], q[1], q[2], q[3]}, q[4], uint32_t(truncateToInt(q[7])) & 0xFu,
                                          colourOf(q[5]), 0, alphaOf(q[6]), 1.0f);
        break;
    case eDrawingOpcode_drawCircleState:
    {
        // The grid is drawn under the sample map mutex and is told the current clip, so it can
        // work from the same limits as the canvas.
        std::lock_guard<std::recursive_mutex> hold(fSampleMapMutex);
        sdRect clip;
        ioCanvas.getClipRect(clip);
        fSampleMapGrid->draw(ioCanvas, clip, q[0], q[1], q[2], q[3], q[4], q[5], q[6]);
        break;
    }
    default:
        drawCompositeRecord(ioCanvas, iOpcode, q, iOperandCount);
        break;
    }
}

// Draws one string in its box: find the font, take the next string, convert it to Latin-1, clip to
// the box, draw, and restore the clip. The font mutex is held throughout because the font's canvas
// is read until the last call.
void cLuaGGUIWindow::drawTextRecord(sdCanvas& ioCanvas, int32_t iOpcode, const float* q,
                                    const std::vector<std::string>& iStrings, size_t& ioStringIndex)
{
    std::lock_guard<std::recursive_mutex> hold(fFontMutex);
    cGUIResourceHolder holder;
    const cTavrinGUIFont* font = getFontForDrawing(truncateToInt(q[4]), holder);
    if (font == nullptr || font->fCanvas.getBitmap() == nullptr)
        return;
    const size_t index = ioStringIndex++;
    // A stream with more text records than strings loses just the surplus texts; the other records
    // are still drawn.
    if (index >= iStrings.size())
    {
        LOG_ERROR("cLuaGGUIWindow::drawFromFloatSpec() text record %d has no string, skipped", int(index));
        return;
    }
    const std::string& source = iStrings[index];
    const int32_t byteCount = truncateToInt(q[9]);
    // Logged only, since utf8ToLatin1() limits the count itself: a negative one draws an empty
    // text and too large a one the whole string.
    if (byteCount < 0 || size_t(byteCount) > source.size())
        LOG_ERROR("cLuaGGUIWindow::drawFromFloatSpec() text byte count %d outside its string of %d bytes", byteCount,
                  int(source.size()));
    std::string text;
    // The message appears only while tracing, and the converted text is drawn in either case.
    if (!utf8ToLatin1(source, byteCount, text) && isAnyTraceEnabled())
        logPrintf(eLogLevel_Info, "Warning! Error in UTF-8 to Latin-1 conversion : %s", text.c_str());
    const sdRect box = rectOf(q);
    // Distance from the box's middle to the y handed to drawText. With ascent 12 and height 16 it
    // is 4, so a box at y = 100 with height 40 gives 100 + 20 + 4 = 124.
    const int32_t offset = sdCanvas::getFontAscent(font->fCanvas) - sdCanvas::getFontHeight(font->fCanvas) / 2;
    const uint32_t colour = colourOf(q[5]);
    const uint32_t alpha = alphaOf(q[6]);
    const int32_t alignment = truncateToInt(q[7]);
    const int32_t spacing = truncateToInt(q[8]);
    sdRect saved;
    // Kept so that the text's own clip does not carry over to the records after it.
    ioCanvas.getClipRect(saved);
    ioCanvas.intersectClipRect(box);
    if (iOpcode == eDrawingOpcode_drawText)
    {
        // The x passed on is an anchor chosen by the alignment: for a box at 50 with width 200 it
        // is 150 for alignment 1, 250 for 2 and 50 for any other value.
        const int64_t shift = alignment == 1 ? box.w / 2 : alignment == 2 ? box.w : 0;
        ioCanvas.drawText(text.c_str(), font->fCanvas, sat32(box.x + shift), sat32(int64_t(box.y) + box.h / 2 + offset),
                          colour, uint32_t(alignment), spacing, font->fBlendKind, alpha);
    }
    else
        ioCanvas.drawTextInRect(text.c_str(), font->fCanvas, box.x, box.y, box, colour, uint32_t(alignment) | 0x10u,
                                spacing, font->fBlendKind, alpha);
    ioCanvas.setClipRect(saved);
}

// Hands a composite record to its handler with a fresh context. The context is rebuilt for each
// record, but fState points to the window's one fCompositeState, so whatever handlers keep there
// lasts from record to record.
void cLuaGGUIWindow::drawCompositeRecord(sdCanvas& ioCanvas, int32_t iOpcode, const float* q, int32_t iOperandCount)
{
    using namespace QVR::GUI::Composite;
    cContext context;
    context.fStore = fStore;
    context.fState = fCompositeState.get();
    context.fRetina = fRetina;
    switch (iOpcode)
    {
    case eDrawingOpcode_degradeRect: degradeRect(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawRectBars: drawRectBars(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawMidiData: drawMidiData(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawMusicalGrid: drawMusicalGrid(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawFFT: drawFFT(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawGonioRing: drawGonioRing(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawDelerbGraph: drawDelerbGraph(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawAudioWave: drawAudioWave(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawWaveform: drawWaveform(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawSavedAudioWave: drawSavedAudioWave(ioCanvas, q, iOperandCount, context); break;
    case eDrawingOpcode_drawSpliceAudio:
    {
        // Its labels use the default font, kept loaded for the record.
        std::lock_guard<std::recursive_mutex> hold(fFontMutex);
        cGUIResourceHolder holder;
        // Font 0 is looked up only when the list has entries. With no usable font the handler gets
        // a null default font and the record is still drawn.
        const cTavrinGUIFont* font = fFonts.empty() ? nullptr : getFontForDrawing(0, holder);
        context.fDefaultFont = font != nullptr && font->fCanvas.getBitmap() != nullptr ? &font->fCanvas : nullptr;
        drawSpliceAudio(ioCanvas, q, iOperandCount, context);
        break;
    }
    // Reached by an opcode that passed the range check but has a case in neither switch; a newly
    // added opcode needs one here or in drawRecord().
    default:
        THROW(std::logic_error("drawing opcode without a handler: " + std::to_string(iOpcode)));
    }
}
