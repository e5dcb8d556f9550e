#include "AudioSample.h"
#include "DecodedLength.h"
#include "MetadataChunkFilter.h"
#include "PlanarDecodeBuffer.h"

#include "platform/audio/drums/WavReader.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace QVR
{
    namespace
    {
        // A reader over the bytes in place; throws the unknown-format error when no format claims them.
        std::unique_ptr<juce::AudioFormatReader> createReader(juce::AudioFormatManager& ioManager, int64_t iByteCount,
                                                              const void* iData)
        {
            ioManager.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader;
            if (iByteCount > 0 && iData != nullptr)
                reader.reset(ioManager.createReaderFor(makeAudioInputStream(iData, size_t(iByteCount))));
            if (!reader)
                THROW(std::runtime_error("juce AudioFormatReader UNKNOWN FORMAT"));
            return reader;
        }

        // The frames the bytes hold. A header can claim billions of frames in a file of 60 bytes,
        // and the reader would then be asked for gigabytes of silence. Uncompressed formats count
        // only frames whose bytes are present: a WAV file as the drum engine's reader counts them
        // (the data chunk's bytes present), one that reader refuses and an AIFF file at most the
        // file's bytes over the frame size. Compressed formats count the frames their data really
        // decodes to, no more than their densest coding could put in the bytes; other formats keep
        // the length their reader found.
        int64_t presentFrames(const juce::AudioFormatReader& iReader, int64_t iByteCount, const void* iData)
        {
            const int64_t length = std::max<int64_t>(iReader.lengthInSamples, 0);
            const std::string format = iReader.getFormatName().toStdString();
            const int64_t channels = std::max<int64_t>(int64_t(iReader.numChannels), 1);
            if (format != "WAV file" && format != "AIFF file")
            {
                const int64_t most = mostDecodedValues(format, iByteCount, channels);
                if (most < 0)
                    return length;
                const int64_t bounded = std::min(length, most / channels);
                return countDecodedFrames(format, iByteCount, iData, bounded);
            }
            if (format == "WAV file")
            {
                const int64_t counted = countPresentWavFrames(iData, iByteCount);
                if (counted >= 0)
                    return std::min(length, counted);
            }
            const int64_t frameBytes = int64_t(iReader.numChannels) * ((int64_t(iReader.bitsPerSample) + 7) / 8);
            return frameBytes > 0 ? std::min(length, iByteCount / frameBytes) : 0;
        }

        void checkOtherHoldsEnough(size_t iOurs, size_t iTheirs)
        {
            if (iTheirs < iOurs)
                THROW(std::invalid_argument("cAudioSample: the other sample holds " + std::to_string(iTheirs) +
                                            " values, " + std::to_string(iOurs) + " are needed"));
        }
    }

    float cAudioSample::sanitizeSampleValue(float iValue)
    {
        float result = iValue;
        const float magnitude = std::fabs(iValue);
        if (iValue != 0.0f &&
            !(magnitude >= std::numeric_limits<float>::min() && magnitude <= std::numeric_limits<float>::max()))
            result = 0.0f;
        if (result > kMaxMagnitude)
            result = kMaxMagnitude;
        else if (result < -kMaxMagnitude)
            result = -kMaxMagnitude;
        if ((result != iValue || std::isnan(iValue)) && isAnyTraceEnabled())
            logPrintf(eLogLevel_Info, "invalid sample data value %f", double(iValue));
        return result;
    }

    cAudioSample::cAudioSample(const std::vector<float>& iValues, int32_t iChannels, int32_t iSampleRate,
                               bool iInterleaved)
        : channels(iChannels), sampleRate(iSampleRate)
    {
        if (iChannels < 1)
            THROW(std::invalid_argument("cAudioSample: channel count must be at least 1, not " +
                                        std::to_string(iChannels)));
        if (iValues.size() / size_t(iChannels) > size_t(std::numeric_limits<int32_t>::max()))
            THROW(std::invalid_argument("cAudioSample: too many frames"));
        frames = int32_t(iValues.size() / size_t(iChannels));
        samples.resize(iValues.size());
        if (iInterleaved && iChannels > 1)
        {
            for (size_t i = 0; i < size_t(frames); ++i)
                for (size_t c = 0; c < size_t(iChannels); ++c)
                    samples[c * size_t(frames) + i] = sanitizeSampleValue(iValues[i * size_t(iChannels) + c]);
            for (size_t v = size_t(frames) * size_t(iChannels); v < iValues.size(); ++v)
                samples[v] = sanitizeSampleValue(iValues[v]);
        }
        else
        {
            for (size_t v = 0; v < iValues.size(); ++v)
                samples[v] = sanitizeSampleValue(iValues[v]);
        }
        buildChannelRanges();
    }

    cAudioSample::cAudioSample(int64_t iByteCount, const void* iData)
    {
        juce::AudioFormatManager manager;
        std::unique_ptr<juce::AudioFormatReader> reader = createReader(manager, iByteCount, iData);
        const int32_t readerChannels = int32_t(reader->numChannels);
        if (readerChannels < 1)
            THROW(std::runtime_error("cAudioSample: the audio data has no channels"));
        const std::string format = reader->getFormatName().toStdString();
        const int64_t most = mostDecodedValues(format, iByteCount, readerChannels);
        const int64_t mostFrames = std::numeric_limits<int32_t>::max() / readerChannels;
        auto tooLong = [&](int64_t iFrames) {
            THROW(std::runtime_error("cAudioSample: the audio data is too long (" + std::to_string(iFrames) +
                                     " frames of " + std::to_string(readerChannels) + " channels)"));
        };
        channels = readerChannels;
        sampleRate = int32_t(reader->sampleRate);
        if (most >= 0)
        {
            // Compressed: decoded once, into this sample's values, as far as the data really goes.
            const int64_t claimed = std::min(std::max<int64_t>(reader->lengthInSamples, 0), most / readerChannels);
            const int64_t limit = std::min(claimed, mostFrames);
            reader.reset();
            cPlanarDecodeBuffer buffer(samples, readerChannels, iByteCount, claimed, limit);
            decodeFrames(format, iByteCount, iData, readerChannels, limit, buffer);
            if (buffer.frames() == mostFrames && claimed > mostFrames)
                tooLong(claimed);
            buffer.finish();
            frames = int32_t(buffer.frames());
        }
        else
        {
            const int64_t length = presentFrames(*reader, iByteCount, iData);
            if (length < 0 || length > mostFrames)
                tooLong(length);
            frames = int32_t(length);
            // Decoded straight into this sample's values: the only copy of the decoded audio,
            // sized by the frames the data holds.
            samples.assign(size_t(length) * size_t(readerChannels), 0.0f);
            std::vector<float*> destinations(static_cast<size_t>(readerChannels));
            for (int32_t c = 0; c < readerChannels; ++c)
                destinations[size_t(c)] = samples.data() + size_t(c) * size_t(length);
            if (length > 0)
                reader->read(destinations.data(), readerChannels, 0, int(length));
        }
        for (float& value : samples)
            value = sanitizeSampleValue(value);
        buildChannelRanges();
    }

    cAudioSample::cAudioSample(const cAudioSampleInfo& iFormat)
        : frames(iFormat.frames), channels(iFormat.channels), sampleRate(iFormat.sampleRate)
    {
        if (iFormat.channels < 1 || iFormat.frames < 0)
            THROW(std::invalid_argument("cAudioSample: a silence needs at least 1 channel and no negative length"));
        samples.assign(size_t(frames) * size_t(channels), 0.0f);
        buildChannelRanges();
    }

    cAudioSample::cAudioSample(const cAudioSample& iOther)
        : samples(iOther.samples), frames(iOther.frames), channels(iOther.channels), sampleRate(iOther.sampleRate)
    {
        buildChannelRanges();
    }

    cAudioSample& cAudioSample::operator=(const cAudioSample& iOther)
    {
        if (this != &iOther)
        {
            samples = iOther.samples;
            frames = iOther.frames;
            channels = iOther.channels;
            sampleRate = iOther.sampleRate;
            buildChannelRanges();
        }
        return *this;
    }

    cAudioSample::cAudioSample(cAudioSample&& iOther) noexcept = default;
    cAudioSample& cAudioSample::operator=(cAudioSample&& iOther) noexcept = default;

    void cAudioSample::buildChannelRanges()
    {
        channelRanges.resize(size_t(channels) * 2);
        float* base = samples.data();
        for (size_t c = 0; c < size_t(channels); ++c)
        {
            channelRanges[c * 2] = base + c * size_t(frames);
            channelRanges[c * 2 + 1] = base + (c + 1) * size_t(frames);
        }
    }

    cAudioSample cAudioSample::operator-(const cAudioSample& iOther) const
    {
        checkOtherHoldsEnough(samples.size(), iOther.samples.size());
        cAudioSample result(*this);
        for (size_t v = 0; v < samples.size(); ++v)
            result.samples[v] = samples[v] - iOther.samples[v];
        return result;
    }

    cAudioSample& cAudioSample::operator+=(const cAudioSample& iOther)
    {
        checkOtherHoldsEnough(samples.size(), iOther.samples.size());
        for (size_t v = 0; v < samples.size(); ++v)
            samples[v] += iOther.samples[v];
        return *this;
    }

    int32_t cAudioSample::checkRange(int32_t iStart, int32_t iCount) const
    {
        if (iStart < 0 || iStart > frames)
            THROW(std::out_of_range("cAudioSample: start frame " + std::to_string(iStart) + " is outside 0.." +
                                    std::to_string(frames)));
        const int32_t count = iCount == -1 ? frames - iStart : iCount;
        if (count < 0 || int64_t(iStart) + count > frames)
            THROW(std::out_of_range("cAudioSample: " + std::to_string(iCount) + " frames from " +
                                    std::to_string(iStart) + " reach beyond the " + std::to_string(frames) +
                                    " frames"));
        return count;
    }

    std::vector<float> cAudioSample::getSamples(bool iMixToMono, int32_t iStart, int32_t iCount) const
    {
        const int32_t count = checkRange(iStart, iCount);
        std::vector<float> result;
        if (iMixToMono && channels > 1)
        {
            result.assign(size_t(count), 0.0f);
            const float share = 1.0f / float(channels);
            for (int32_t c = 0; c < channels; ++c)
            {
                const float* source = channelBegin(c) + iStart;
                for (int32_t i = 0; i < count; ++i)
                    result[size_t(i)] += source[i] * share;
            }
            return result;
        }
        result.reserve(size_t(count) * size_t(channels));
        for (int32_t c = 0; c < channels; ++c)
            result.insert(result.end(), channelBegin(c) + iStart, channelBegin(c) + iStart + count);
        return result;
    }

    std::vector<uint8_t> cAudioSample::toWavFileData(int32_t iStart, int32_t iCount, int32_t iBitsPerSample) const
    {
        const int32_t count = checkRange(iStart, iCount);
        const int32_t written = channels < 2 ? 1 : 2;
        juce::MemoryBlock block;
        {
            juce::WavAudioFormat format;
            auto* stream = new juce::MemoryOutputStream(block, false);
            std::unique_ptr<juce::AudioFormatWriter> writer(
                format.createWriterFor(stream, double(sampleRate), unsigned(written), iBitsPerSample, {}, 0));
            if (!writer)
            {
                delete stream;
                return {};
            }
            const float* sources[2] = {channelBegin(0) + iStart, channelBegin(written - 1) + iStart};
            if (count > 0 && !writer->writeFromFloatArrays(sources, written, count))
                return {};
        }
        const auto* bytes = static_cast<const uint8_t*>(block.getData());
        return std::vector<uint8_t>(bytes, bytes + block.getSize());
    }

    void cAudioSample::applyGain(float iGain)
    {
        float* values = samples.data();
        const size_t total = samples.size();
        size_t v = 0;
#if defined(__SSE__)
        const __m128 gain = _mm_set1_ps(iGain);
        for (; v + 16 <= total; v += 16)
        {
            _mm_storeu_ps(values + v, _mm_mul_ps(_mm_loadu_ps(values + v), gain));
            _mm_storeu_ps(values + v + 4, _mm_mul_ps(_mm_loadu_ps(values + v + 4), gain));
            _mm_storeu_ps(values + v + 8, _mm_mul_ps(_mm_loadu_ps(values + v + 8), gain));
            _mm_storeu_ps(values + v + 12, _mm_mul_ps(_mm_loadu_ps(values + v + 12), gain));
        }
#endif
        for (; v < total; ++v)
            values[v] *= iGain;
    }

    cAudioSampleInfo getAudioSampleInfoFromMemory(int64_t iByteCount, const void* iData)
    {
        juce::AudioFormatManager manager;
        std::unique_ptr<juce::AudioFormatReader> reader = createReader(manager, iByteCount, iData);
        cAudioSampleInfo info;
        info.frames = int32_t(presentFrames(*reader, iByteCount, iData));
        info.channels = int32_t(reader->numChannels);
        info.sampleRate = int32_t(reader->sampleRate);
        return info;
    }
}
