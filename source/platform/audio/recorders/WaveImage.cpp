/*
 * Builds a 24-bit PCM WAV in memory: a header whose sizes start at 0, samples packed down from
 * float, and the sizes filled in once the data length is known. Header fields go through put16 and
 * put32, which store single bytes, lowest first, so the result does not depend on the byte order
 * of the host.
 */
#include "WaveImage.h"

#include <cmath>
#include <cstring>

namespace Block
{
    const float kRecorderSilenceLevel = static_cast<float>(std::pow(10.0, -4.8));

    namespace
    {
        void put16(uint8_t* oAt, uint32_t iValue)
        {
            oAt[0] = static_cast<uint8_t>(iValue);
            oAt[1] = static_cast<uint8_t>(iValue >> 8);
        }
        void put32(uint8_t* oAt, uint32_t iValue)
        {
            put16(oAt, iValue & 0xFFFFu);
            put16(oAt + 2, iValue >> 16);
        }
    }

    void writeWaveHeader(uint8_t* oHeader, int iChannels, uint32_t iSampleRate)
    {
        // Three bytes per sample: stereo gives 6 bytes a frame and, at 48000 Hz, 288000 bytes a
        // second.
        const uint32_t blockAlign = static_cast<uint32_t>(iChannels) * 3u;
        std::memcpy(oHeader, "RIFF", 4);
        put32(oHeader + 4, 0);
        std::memcpy(oHeader + 8, "WAVEfmt ", 8);
        put32(oHeader + 16, 16);
        put16(oHeader + 20, 1);
        put16(oHeader + 22, static_cast<uint32_t>(iChannels));
        put32(oHeader + 24, iSampleRate);
        put32(oHeader + 28, blockAlign * iSampleRate);
        put16(oHeader + 32, blockAlign);
        put16(oHeader + 34, 24);
        std::memcpy(oHeader + 36, "data", 4);
        put32(oHeader + 40, 0);
    }

    void setWaveDataSize(uint8_t* ioHeader, uint32_t iDataBytes)
    {
        put32(ioHeader + 40, iDataBytes);
        // 36 is the 44-byte header less its first 8 bytes, the RIFF tag and this size field, which
        // the size does not count.
        put32(ioHeader + 4, iDataBytes + 36u);
    }

    void encodeWaveSamples(const float* iSrc, int64_t iCount, uint8_t* oDst, int64_t iFadeFrames, float iGain)
    {
        const int64_t fadeSamples = 2 * iFadeFrames;
        for (int64_t i = 0; i < iCount; ++i)
        {
            float sample;
            std::memcpy(&sample, iSrc + i, sizeof(sample));
            const int64_t after = iCount - 1 - i;
            // With iFadeFrames 2 the last four samples are scaled by 3/4, 2/4, 1/4 and 0.
            if (iFadeFrames != 0 && after < fadeSamples)
                sample *= static_cast<float>(after) / static_cast<float>(fadeSamples);
            // The extra half in the factor lets floor reach both ends of the range: at gain 1, 1.0
            // gives 8388607 and -1.0 gives -8388608.
            double value = std::floor(static_cast<double>(sample) * static_cast<double>(iGain) * 8388607.5);
            if (!(value >= -8388608.0))
                value = -8388608.0;  // also NaN
            else if (value > 8388607.0)
                value = 8388607.0;
            // The clamp has to come first, since casting a double outside the int32 range is
            // undefined.
            const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(value));
            uint8_t* at = oDst + 3 * i;
            at[0] = static_cast<uint8_t>(bits);
            at[1] = static_cast<uint8_t>(bits >> 8);
            at[2] = static_cast<uint8_t>(bits >> 16);
        }
    }
}
