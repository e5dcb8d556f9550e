// Time and peak memory of reducing an audio file to wave peaks as getWavPeaks does: the file's
// bytes read whole, decoded to a sample, handed to a waveform drawer, 1000 bucket peaks taken.
// Each measurement is a process of its own, so its peak resident size is its own:
//   audio_holding_bench make <flac10min | silence30min | aiffmarks | wavcues> <file>
//   audio_holding_bench run <file> <before | after>
// "after" is the code as it stands (one decode into the sample, shared with the drawer); "before"
// rebuilds the earlier way from the same parts: the frames counted by a decode of their own, then
// read by JUCE's reader, the values copied out of the sample and copied again by the drawer, and
// AIFF and WAV files handed to JUCE's reader with their metadata chunks. Both ways use the drawer as it
// stands, which no longer keeps its level 0 (a copy of the size of two channels' points).

#include "platform/os/ProcessCounters.h"
#include "tavrin/audiosample/AudioSample.h"
#include "tavrin/audiosample/DecodedLength.h"
#include "tavrin/gui/draw/WaveFormDrawer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace
{
    constexpr int kRate = 44100;

    // A writer of that format into the file, fed block by block from iValue (frame, channel).
    bool writeFile(juce::AudioFormat& iFormat, const std::string& iPath, int iChannels, int64_t iFrames,
                   float (*iValue)(int64_t, int))
    {
        juce::File file(iPath);
        file.deleteFile();
        auto* stream = new juce::FileOutputStream(file);
        std::unique_ptr<juce::AudioFormatWriter> writer(
            iFormat.createWriterFor(stream, kRate, unsigned(iChannels), 16, {}, 0));
        if (!writer)
        {
            delete stream;
            return false;
        }
        const int block = 65536;
        std::vector<std::vector<float>> values(size_t(iChannels), std::vector<float>(size_t(block), 0.0f));
        for (int64_t done = 0; done < iFrames; done += block)
        {
            const int n = int(std::min<int64_t>(block, iFrames - done));
            std::vector<const float*> sources;
            for (int c = 0; c < iChannels; ++c)
            {
                for (int i = 0; i < n; ++i)
                    values[size_t(c)][size_t(i)] = iValue(done + i, c);
                sources.push_back(values[size_t(c)].data());
            }
            writer->writeFromFloatArrays(sources.data(), iChannels, n);
        }
        return true;
    }

    // Music-like: two tones and a little noise, so FLAC codes it at an ordinary ratio.
    float music(int64_t iFrame, int iChannel)
    {
        static uint32_t state = 1;
        state = state * 1664525u + 1013904223u;
        const double t = double(iFrame) / kRate;
        return float(0.3 * std::sin(2 * M_PI * (220.0 + 110 * iChannel) * t) + 0.2 * std::sin(2 * M_PI * 1234.5 * t) +
                     0.05 * (double(int32_t(state)) / 2147483648.0));
    }

    float silence(int64_t, int) { return 0.0f; }

    int make(const std::string& iCase, const std::string& iPath)
    {
        juce::FlacAudioFormat flac;
        if (iCase == "flac10min")
            return writeFile(flac, iPath, 2, int64_t(10) * 60 * kRate, &music) ? 0 : 1;
        if (iCase == "silence30min")
            return writeFile(flac, iPath, 2, int64_t(30) * 60 * kRate, &silence) ? 0 : 1;
        if (iCase == "aiffmarks")
        {
            // 100 frames of 16-bit mono, then a marker chunk that counts 65,535 markers in 2 bytes.
            juce::AiffAudioFormat aiff;
            if (!writeFile(aiff, iPath, 1, 100, &music))
                return 1;
            std::ifstream in(iPath, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            in.close();
            bytes.insert(bytes.find("SSND", 12), std::string("MARK\0\0\0\x02\xFF\xFF", 10));
            const uint32_t form = uint32_t(bytes.size() - 8);
            for (int i = 0; i < 4; ++i)
                bytes[size_t(4 + i)] = char(form >> (24 - 8 * i));
            std::ofstream(iPath, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
            return 0;
        }
        if (iCase == "wavcues")
        {
            // 100 frames of 16-bit mono after a cue chunk of 40,000 points (960 KB).
            juce::WavAudioFormat wav;
            if (!writeFile(wav, iPath, 1, 100, &music))
                return 1;
            std::ifstream in(iPath, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            in.close();
            auto littleEndian = [](uint32_t iValue) {
                std::string four(4, '\0');
                for (int i = 0; i < 4; ++i)
                    four[size_t(i)] = char(iValue >> (8 * i));
                return four;
            };
            const uint32_t points = 40000;
            std::string cue = "cue " + littleEndian(4 + points * 24) + littleEndian(points);
            for (uint32_t i = 0; i < points; ++i)
                cue += littleEndian(i + 1) + littleEndian(i) + "data" + littleEndian(0) + littleEndian(0) + littleEndian(i % 100);
            bytes.insert(bytes.find("data", 12), cue);
            const std::string riff = littleEndian(uint32_t(bytes.size() - 8));
            bytes.replace(4, 4, riff);
            std::ofstream(iPath, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
            return 0;
        }
        std::fprintf(stderr, "unknown case %s\n", iCase.c_str());
        return 2;
    }

    std::vector<float> bucketPeaks(const float* iValues, int32_t iChannels, int32_t iFrames, int32_t iCount)
    {
        std::vector<float> peaks;
        const float w = float(iFrames) / float(iCount);
        const float* second = iChannels == 2 ? iValues + iFrames : nullptr;
        float m = 0.0f, s = 0.0f;
        for (int32_t i = 0; i < iFrames; ++i)
        {
            float magnitude = std::fabs(iValues[i]);
            if (second)
                magnitude = std::max(std::fabs(second[i]), magnitude);
            if (!(m > magnitude))
                m = magnitude;
            s += 1.0f;
            if (s > w && peaks.size() < size_t(iCount))
            {
                peaks.push_back(m);
                m = 0.0f;
                s -= w;
            }
        }
        while (peaks.size() < size_t(iCount))
            peaks.push_back(m);
        return peaks;
    }

    // The earlier decode: the frames counted by a decode of their own, then read by the reader.
    std::vector<float> decodeAsBefore(const std::vector<uint8_t>& iBytes, int32_t& oChannels, int32_t& oFrames)
    {
        juce::AudioFormatManager manager;
        manager.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(
            std::make_unique<juce::MemoryInputStream>(iBytes.data(), iBytes.size(), false)));
        if (!reader)
            return {};
        oChannels = int32_t(reader->numChannels);
        const std::string format = reader->getFormatName().toStdString();
        int64_t length = reader->lengthInSamples;
        const int64_t most = QVR::mostDecodedValues(format, int64_t(iBytes.size()), oChannels);
        if (most >= 0)
            length = QVR::countDecodedFrames(format, int64_t(iBytes.size()), iBytes.data(),
                                             std::min(length, most / oChannels));
        else
            length = std::min<int64_t>(length, int64_t(iBytes.size()) / std::max(1, oChannels * 2));
        oFrames = int32_t(length);
        std::vector<float> values(size_t(length) * size_t(oChannels));
        std::vector<float*> channels;
        for (int c = 0; c < oChannels; ++c)
            channels.push_back(values.data() + size_t(c) * size_t(length));
        reader->read(channels.data(), oChannels, 0, int(length));
        for (float& value : values)
            value = QVR::cAudioSample::sanitizeSampleValue(value);
        return values;
    }

    int run(const std::string& iPath, bool iBefore)
    {
        std::vector<uint8_t> bytes;
        {
            std::ifstream in(iPath, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const uint64_t base = QVR::OS::peakResidentBytes();
        const auto start = std::chrono::steady_clock::now();
        cWaveFormDrawer drawer;
        std::vector<float> peaks;
        int32_t channels = 0, frames = 0;
        auto decoded = start;
        if (iBefore)
        {
            std::vector<float> source;
            {
                std::vector<float> sample = decodeAsBefore(bytes, channels, frames);
                bytes = {};
                source = sample;  // the procedure's copy of the sample's values
            }
            decoded = std::chrono::steady_clock::now();
            drawer.setPoints(channels, source);  // and the drawer's own
            peaks = bucketPeaks(source.data(), channels, frames, 1000);
        }
        else
        {
            auto sample = std::make_shared<const QVR::cAudioSample>(int64_t(bytes.size()), bytes.data());
            bytes = {};
            channels = sample->getChannels();
            frames = sample->getFrames();
            const std::vector<float>* values = &sample->getValues();
            decoded = std::chrono::steady_clock::now();
            drawer.setSharedPoints(channels, uint64_t(frames), std::shared_ptr<const std::vector<float>>(sample, values));
            peaks = bucketPeaks(values->data(), channels, frames, 1000);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double decoding = std::chrono::duration<double>(decoded - start).count();
        const double decodedMB = double(frames) * channels * 4 / 1e6;
        std::printf("%s %s: %d frames of %d channels (%.1f MB decoded), %.2f s (%.2f s to the decoded sample), peak resident %.1f MB (%.1f MB "
                    "before the decode, the file's bytes read)\n",
                    iPath.c_str(), iBefore ? "before" : "after", frames, channels, decodedMB, seconds, decoding,
                    double(QVR::OS::peakResidentBytes()) / 1e6, double(base) / 1e6);
        return peaks.size() == 1000 ? 0 : 1;
    }
}

int main(int iArgCount, char** iArgs)
{
    if (iArgCount == 4 && std::string(iArgs[1]) == "make")
        return make(iArgs[2], iArgs[3]);
    if (iArgCount == 4 && std::string(iArgs[1]) == "run")
        return run(iArgs[2], std::string(iArgs[3]) == "before");
    std::fprintf(stderr, "usage: audio_holding_bench make <flac10min|silence30min|aiffmarks|wavcues> <file>\n"
                         "       audio_holding_bench run <file> <before|after>\n");
    return 2;
}
