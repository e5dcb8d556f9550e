#pragma once
// The WAV image the recorders hand to the GUI: a 44-byte header and 24-bit PCM frames, made in
// place over the float frames it replaces.

#include <cstdint>

namespace Block
{
    constexpr int kWaveHeaderBytes = 44;
    // Samples at or below this magnitude count as silence for gates and trims (-96 dB).
    extern const float kRecorderSilenceLevel;

    // Writes a PCM header of 24-bit samples with both sizes 0.
    void writeWaveHeader(uint8_t* oHeader, int iChannels, uint32_t iSampleRate);
    // Sets the data size and the RIFF size (data size + 36).
    void setWaveDataSize(uint8_t* ioHeader, uint32_t iDataBytes);

    // Converts iCount interleaved samples to 3-byte little-endian values at oDst, which may start at
    // or before iSrc (each float is read before its bytes are written). The last 2 * iFadeFrames
    // samples fall linearly to 0 before the gain is applied.
    void encodeWaveSamples(const float* iSrc, int64_t iCount, uint8_t* oDst, int64_t iFadeFrames, float iGain);
}
