/*
 * Builds complete image and audio files in memory and hands them back as byte strings, so a test
 * can write them to disk or feed them straight to a loader. Images are painted pixel by pixel from
 * a colour function and then encoded; audio goes from planar float channels through a JUCE format
 * writer. Both paths write into a memory block through a stream, and that stream must be gone
 * before the block is read. The signal generators supply channels whose sample values can be
 * calculated by hand.
 */
#pragma once
// Small image and audio files made in memory with JUCE's writers, for the loader and sample tests.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QVR::Test
{
    // The size is passed explicitly because encoded files contain zero bytes, at which a plain C
    // string would end.
    inline std::string blockText(const juce::MemoryBlock& iBlock)
    {
        return std::string(static_cast<const char*>(iBlock.getData()), iBlock.getSize());
    }

    // An opaque image whose pixel (x, y) has the colour iColour(x, y) (0xAARRGGBB).
    inline std::string makeImageFile(juce::ImageFileFormat& iFormat, int iWidth, int iHeight,
                                     const std::function<uint32_t(int, int)>& iColour)
    {
        juce::Image image(juce::Image::ARGB, iWidth, iHeight, true);
        for (int y = 0; y < iHeight; ++y)
            for (int x = 0; x < iWidth; ++x)
                image.setPixelAt(x, y, juce::Colour(iColour(x, y)));
        juce::MemoryBlock block;
        {
            // The stream grows the block in advance and trims it to the written size when
            // destroyed; without this scope the result could end in spare bytes.
            juce::MemoryOutputStream stream(block, false);
            iFormat.writeImageToStream(image, stream);
        }
        return blockText(block);
    }

    inline std::string makePng(int iWidth, int iHeight, uint32_t iColour = 0xFF336699u)
    {
        juce::PNGImageFormat format;
        return makeImageFile(format, iWidth, iHeight, [&](int, int) { return iColour; });
    }

    inline std::string makeJpeg(int iWidth, int iHeight, uint32_t iColour)
    {
        juce::JPEGImageFormat format;
        // Highest quality keeps the loss small, but JPEG still isn't exact, so decoded colours
        // need a tolerance.
        format.setQuality(1.0f);
        return makeImageFile(format, iWidth, iHeight, [&](int, int) { return iColour; });
    }

    // Planar channels written by one of JUCE's audio formats (0 bits: the format's float or default),
    // with the metadata that format's writer takes.
    inline std::string makeAudioFile(juce::AudioFormat& iFormat, const std::vector<std::vector<float>>& iChannels,
                                     int iSampleRate, int iBits, int iQuality = 0,
                                     const juce::StringPairArray& iMetadata = {})
    {
        // Declared before the writer, so it outlives the stream that writes into it.
        juce::MemoryBlock block;
        auto* stream = new juce::MemoryOutputStream(block, false);
        std::unique_ptr<juce::AudioFormatWriter> writer(iFormat.createWriterFor(
            stream, double(iSampleRate), unsigned(iChannels.size()), iBits, iMetadata, iQuality));
        if (!writer)
        {
            // A writer owns its stream only once it was created; on failure the stream is still
            // ours, and the caller gets an empty string.
            delete stream;
            return {};
        }
        std::vector<const float*> sources;
        for (const auto& channel : iChannels)
            sources.push_back(channel.data());
        // The first channel sets the frame count, so there must be at least one channel and none
        // may be shorter than it.
        writer->writeFromFloatArrays(sources.data(), int(sources.size()), int(iChannels.front().size()));
        // Destroying the writer completes the file and deletes the stream, which trims the block;
        // it has to happen before the read below.
        writer.reset();
        return blockText(block);
    }

    // Each value is calculated from its index, so rounding doesn't add up: ramp(4, 0, 0.25) gives
    // 0, 0.25, 0.5, 0.75.
    inline std::vector<float> ramp(int iFrames, float iFrom, float iStep)
    {
        std::vector<float> values(static_cast<size_t>(iFrames));
        for (int i = 0; i < iFrames; ++i)
            values[size_t(i)] = iFrom + iStep * float(i);
        return values;
    }

    // The frequency is relative to the sample rate: 441 Hz at 44100 is 0.01, a period of 100
    // frames that peaks at iLevel in frame 25.
    inline std::vector<float> sine(int iFrames, double iCyclesPerFrame, float iLevel)
    {
        std::vector<float> values(static_cast<size_t>(iFrames));
        for (int i = 0; i < iFrames; ++i)
            values[size_t(i)] = iLevel * float(std::sin(2.0 * 3.141592653589793 * iCyclesPerFrame * i));
        return values;
    }
}
