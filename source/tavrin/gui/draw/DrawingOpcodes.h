#pragma once
// The drawing-primitive stream the GUI scripts write: opcodes, their record lengths and the
// conversion of the scripts' UTF-8 texts to the fonts' single-byte code.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QVR::GUI
{
    enum eDrawingOpcode : int32_t
    {
        eDrawingOpcode_drawBitmapTint = 1000,
        eDrawingOpcode_drawText = 1001,
        eDrawingOpcode_drawFilledRect = 1002,
        eDrawingOpcode_drawRect = 1003,
        eDrawingOpcode_drawLine = 1004,
        eDrawingOpcode_drawPolygon = 1005,
        eDrawingOpcode_drawCircle = 1006,
        eDrawingOpcode_pushClipRect = 1007,
        eDrawingOpcode_popClipRect = 1008,
        eDrawingOpcode_degradeRect = 1009,
        eDrawingOpcode_drawVectorKnob = 1010,
        eDrawingOpcode_drawVectorDial = 1011,
        eDrawingOpcode_drawDelerbGraph = 1012,
        eDrawingOpcode_drawWrappedText = 1013,
        eDrawingOpcode_drawRectBars = 1014,
        eDrawingOpcode_drawMidiData = 1015,
        eDrawingOpcode_drawMusicalGrid = 1016,
        eDrawingOpcode_drawAudioWave = 1017,
        eDrawingOpcode_drawFFT = 1018,
        eDrawingOpcode_drawSpliceAudio = 1019,
        eDrawingOpcode_drawGonioRing = 1020,
        eDrawingOpcode_drawFilledCircle = 1022,
        eDrawingOpcode_setCircleAsState = 1023,
        eDrawingOpcode_clearCircleState = 1024,
        eDrawingOpcode_drawCircleState = 1025,
        eDrawingOpcode_drawWaveform = 1027,
        eDrawingOpcode_drawRoundedRect = 1028,
        eDrawingOpcode_drawPartiallyRoundedRect = 1029,
        eDrawingOpcode_drawSavedAudioWave = 1030,
    };

    // A float truncated toward zero, clamped to int32 (NaN gives 0), so script values never make
    // an undefined conversion.
    int32_t truncateToInt(float iValue);

    // The opcode of a record's first float; 0 for anything outside the table.
    int32_t drawingOpcodeOf(float iValue);

    // The number of floats of the record at iRecord (opcode included); iAvailable floats are readable
    // there. -1 when the opcode is not in the table (the deprecated ones have no length either);
    // 0 when the record, or the count that sets its length, lies beyond iAvailable.
    int32_t drawingRecordLength(const float* iRecord, size_t iAvailable);

    // Exactly iByteCount bytes of iText (at most its length) to single-byte Latin-1: two-byte
    // sequences become their character (1 above 255), longer ones the character 1. False when a
    // sequence was cut by the count.
    bool utf8ToLatin1(const std::string& iText, int32_t iByteCount, std::string& oText);
}
