#pragma once
// Decoded audio in memory: every channel's frames as 32-bit floats, one channel after the other.
// Values that come in from outside are sanitised (0 or a normal float within [-16, 16]).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QVR
{
    struct cAudioSampleInfo
    {
        int32_t frames = 0;
        int32_t channels = 0;
        int32_t sampleRate = 0;
    };

    class cAudioSample
    {
    public:
        static constexpr float kMaxMagnitude = 16.0f;

        // frames = value count / channels; with iInterleaved the values are frame after frame.
        // A channel count below 1 throws std::invalid_argument.
        cAudioSample(const std::vector<float>& iValues, int32_t iChannels, int32_t iSampleRate, bool iInterleaved);
        // A whole audio file (WAV, AIFF, FLAC, Ogg Vorbis, MP3) held in memory; every channel is read.
        // Unknown data throws std::runtime_error "juce AudioFormatReader UNKNOWN FORMAT".
        cAudioSample(int64_t iByteCount, const void* iData);
        // Silence of that format.
        explicit cAudioSample(const cAudioSampleInfo& iFormat);

        cAudioSample(const cAudioSample& iOther);
        cAudioSample& operator=(const cAudioSample& iOther);
        cAudioSample(cAudioSample&& iOther) noexcept;
        cAudioSample& operator=(cAudioSample&& iOther) noexcept;

        // Value by value over this sample's values; the other must hold at least as many
        // (std::invalid_argument otherwise). Results are not sanitised.
        cAudioSample operator-(const cAudioSample& iOther) const;
        cAudioSample& operator+=(const cAudioSample& iOther);

        // iCount -1: from iStart to the end. A range outside the frames throws std::out_of_range.
        // Mixing gives the mean of the channels per frame; otherwise channel after channel.
        std::vector<float> getSamples(bool iMixToMono, int32_t iStart, int32_t iCount) const;
        std::vector<float> getMonoSamples(int32_t iStart, int32_t iCount) const { return getSamples(true, iStart, iCount); }
        std::vector<float> getPlanarSamples(int32_t iStart, int32_t iCount) const
        {
            return getSamples(false, iStart, iCount);
        }
        // A WAV file of the range holding the first one or two channels; empty when no writer can be
        // made for these settings.
        std::vector<uint8_t> toWavFileData(int32_t iStart, int32_t iCount, int32_t iBitsPerSample) const;
        void applyGain(float iGain);

        static float sanitizeSampleValue(float iValue);

        int32_t getFrames() const { return frames; }
        int32_t getChannels() const { return channels; }
        int32_t getSampleRate() const { return sampleRate; }
        cAudioSampleInfo getInfo() const { return {frames, channels, sampleRate}; }
        const std::vector<float>& getValues() const { return samples; }
        // The first frame of a channel and the end of its frames.
        const float* channelBegin(int32_t iChannel) const { return channelRanges[size_t(iChannel) * 2]; }
        const float* channelEnd(int32_t iChannel) const { return channelRanges[size_t(iChannel) * 2 + 1]; }

    private:
        cAudioSample() = default;
        void buildChannelRanges();
        // The range checked; iCount -1 resolved.
        int32_t checkRange(int32_t iStart, int32_t iCount) const;

        std::vector<float> samples;
        std::vector<float*> channelRanges;
        int32_t frames = 0;
        int32_t channels = 1;
        int32_t sampleRate = 0;
    };

    // The format of an audio file held in memory, without decoding it; unknown data throws like the
    // decoding constructor.
    cAudioSampleInfo getAudioSampleInfoFromMemory(int64_t iByteCount, const void* iData);
}
