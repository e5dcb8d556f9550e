// The drum sampler's WAV reader over a 16-bit stereo file in memory, beside libsndfile reading the
// same bytes through its virtual I/O into interleaved floats (its default scale, 1/32768).

#include "BenchRatioReporter.h"
#include "codec/TQACMemoryStream.h"
#include "drums/WavBytes.h"
#include "platform/audio/drums/RawSample.h"
#include "platform/audio/drums/WavReader.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstring>

namespace
{
    constexpr int32_t kFrames = 5 * 44100;

    const DrumsTest::tBytes& wavFile()
    {
        static const DrumsTest::tBytes sBytes = [] {
            DrumsTest::cFormat format;
            format.fChannels = 2;
            DrumsTest::tBytes samples;
            uint32_t state = 12345;
            for (int32_t i = 0; i < 2 * kFrames; ++i)
            {
                state = state * 1664525u + 1013904223u;
                DrumsTest::put16(samples, state >> 16);
            }
            return DrumsTest::riff({DrumsTest::fmtChunk(format), DrumsTest::dataChunk(samples)});
        }();
        return sBytes;
    }

    struct cVirtualFile
    {
        const DrumsTest::tBytes* fBytes;
        sf_count_t fPosition = 0;
    };

    SF_VIRTUAL_IO virtualIo()
    {
        SF_VIRTUAL_IO io{};
        io.get_filelen = [](void* iFile) -> sf_count_t {
            return static_cast<sf_count_t>(static_cast<cVirtualFile*>(iFile)->fBytes->size());
        };
        io.seek = [](sf_count_t iOffset, int iWhence, void* iFile) -> sf_count_t {
            auto* file = static_cast<cVirtualFile*>(iFile);
            const sf_count_t size = static_cast<sf_count_t>(file->fBytes->size());
            sf_count_t position = iWhence == SEEK_SET ? iOffset : iWhence == SEEK_CUR ? file->fPosition + iOffset
                                                                                        : size + iOffset;
            file->fPosition = std::max<sf_count_t>(0, std::min(position, size));
            return file->fPosition;
        };
        io.read = [](void* oBuffer, sf_count_t iCount, void* iFile) -> sf_count_t {
            auto* file = static_cast<cVirtualFile*>(iFile);
            const sf_count_t size = static_cast<sf_count_t>(file->fBytes->size());
            const sf_count_t count = std::max<sf_count_t>(0, std::min(iCount, size - file->fPosition));
            std::memcpy(oBuffer, file->fBytes->data() + file->fPosition, static_cast<size_t>(count));
            file->fPosition += count;
            return count;
        };
        io.tell = [](void* iFile) -> sf_count_t { return static_cast<cVirtualFile*>(iFile)->fPosition; };
        return io;
    }

    void BM_LibsndfileReadFloat(benchmark::State& ioState)
    {
        std::vector<float> values(static_cast<size_t>(2 * kFrames));
        SF_VIRTUAL_IO io = virtualIo();
        for (auto _ : ioState)
        {
            cVirtualFile file{&wavFile()};
            SF_INFO info{};
            SNDFILE* sound = sf_open_virtual(&io, SFM_READ, &info, &file);
            if (sound == nullptr || sf_readf_float(sound, values.data(), kFrames) != kFrames)
                ioState.SkipWithError("libsndfile cannot read the file");
            sf_close(sound);
            benchmark::DoNotOptimize(values.data());
        }
        ioState.SetItemsProcessed(ioState.iterations() * kFrames);
    }
    BENCHMARK(BM_LibsndfileReadFloat);

    void BM_WavReaderReadFloat(benchmark::State& ioState)
    {
        std::vector<float> values(static_cast<size_t>(2 * kFrames));
        TQACTest::cMemoryStream stream(wavFile(), L"bench.wav");
        for (auto _ : ioState)
        {
            cInputStreamByteReader source(&stream);
            TeqAudioFiles::WAVReader reader(&source);
            reader.readFloat(0, reader.getNumFrames(), values.data());
            benchmark::DoNotOptimize(values.data());
        }
        ioState.SetItemsProcessed(ioState.iterations() * kFrames);
    }
    BENCHMARK(BM_WavReaderReadFloat);

    // What the sample manager does with a WAV file: both channels into a sample of their own.
    void BM_ReadWavSample(benchmark::State& ioState)
    {
        TQACTest::cMemoryStream stream(wavFile(), L"bench.wav");
        for (auto _ : ioState)
        {
            cInputStreamByteReader source(&stream);
            TeqAudioFiles::WAVReader reader(&source);
            std::unique_ptr<cAERawSample> sample = readWavSample(reader);
            benchmark::DoNotOptimize(sample.get());
        }
        ioState.SetItemsProcessed(ioState.iterations() * kFrames);
    }
    BENCHMARK(BM_ReadWavSample);
}

int main(int argc, char** argv)
{
    return QVRBench::runWithRatios(
        argc, argv,
        {{"WAV 16-bit stereo, interleaved", "BM_WavReaderReadFloat", "BM_LibsndfileReadFloat",
          QVRBench::eCompare::eTime, "<= 1x"},
         {"WAV 16-bit stereo, readWavSample", "BM_ReadWavSample", "BM_LibsndfileReadFloat",
          QVRBench::eCompare::eTime, "<= 1x"}});
}
