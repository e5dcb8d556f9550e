// TQAC decoding throughput on 60 s of stereo audio at 44.1 kHz, in frames per second:
// - the reader's whole-file decode and its cluster decoder, beside the plain frame-by-frame
//   reference decoder of the tests on the same bytes;
// - single kind pairs: the one-block kernel, the cluster path (four blocks per vector) and the
//   reference, on one cluster decoded over and over (it stays in the cache: kernel cost only);
// - libFLAC decoding the same audio as 16-bit FLAC from memory into float frames.
// The audio and both encodings are made once per run.

#include "../tests/codec/TQACMemoryStream.h"
#include "../tests/codec/TQACReferenceDecoder.h"
#include "../tests/codec/TQACTestWriter.h"
#include "tavrin/codec/TQACBlockDecoder.h"
#include "tavrin/codec/TQACReader.h"
#include "tavrin/codec/TQACTables.h"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

namespace
{
    using namespace TQACTest;

    constexpr int kRate = 44100;
    constexpr int kFrames = 60 * kRate;

    // Representative pairs: predicted mid with a coarser side, and plain codes now and then.
    std::pair<int, int> mixedKinds(int iCluster)
    {
        static const std::pair<int, int> kPairs[] = {{6, 5}, {9, 8}, {3, 2}, {6, 6}, {5, 4}, {8, 7}};
        return kPairs[iCluster % 6];
    }

    struct cAudio
    {
        std::vector<float> fLeft, fRight;
        cFileSpec fSpec;
        cWrittenFile fFile;
        std::vector<uint8_t> fFlac;

        cAudio() : fLeft(kFrames), fRight(kFrames)
        {
            // Two drifting tones with a decaying noise burst every half second: content a
            // sample library holds, not a pure tone either codec would find trivial.
            std::mt19937 random(5);
            std::normal_distribution<float> noise(0.0f, 1.0f);
            for (int n = 0; n < kFrames; ++n)
            {
                const double t = static_cast<double>(n) / kRate;
                const double burst = std::exp(-20.0 * std::fmod(t, 0.5));
                const double a = 0.4 * std::sin(2 * M_PI * (110 + 5 * std::sin(t)) * t);
                const double b = 0.2 * std::sin(2 * M_PI * 440 * t + std::sin(3 * t));
                fLeft[static_cast<size_t>(n)] = static_cast<float>(a + b + 0.2 * burst * noise(random));
                fRight[static_cast<size_t>(n)] = static_cast<float>(0.8 * a - b + 0.2 * burst * noise(random));
            }
            fSpec = encodeAudio(fLeft, fRight, mixedKinds);
            fFile = writeFile(fSpec);
            encodeFlac();
        }

        void encodeFlac()
        {
            FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
            FLAC__stream_encoder_set_channels(encoder, 2);
            FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
            FLAC__stream_encoder_set_sample_rate(encoder, kRate);
            FLAC__stream_encoder_set_compression_level(encoder, 5);
            auto write = [](const FLAC__StreamEncoder*, const FLAC__byte iBytes[], size_t iCount, uint32_t, uint32_t,
                            void* iSelf) {
                auto* out = &static_cast<cAudio*>(iSelf)->fFlac;
                out->insert(out->end(), iBytes, iBytes + iCount);
                return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
            };
            if (FLAC__stream_encoder_init_stream(encoder, write, nullptr, nullptr, nullptr, this) !=
                FLAC__STREAM_ENCODER_INIT_STATUS_OK)
                throw std::runtime_error("FLAC encoder did not start");
            std::vector<FLAC__int32> interleaved(2 * static_cast<size_t>(kFrames));
            for (size_t n = 0; n < static_cast<size_t>(kFrames); ++n)
            {
                interleaved[2 * n] = static_cast<FLAC__int32>(std::lround(std::clamp(fLeft[n], -1.0f, 1.0f) * 32767));
                interleaved[2 * n + 1] = static_cast<FLAC__int32>(std::lround(std::clamp(fRight[n], -1.0f, 1.0f) * 32767));
            }
            FLAC__stream_encoder_process_interleaved(encoder, interleaved.data(), kFrames);
            FLAC__stream_encoder_finish(encoder);
            FLAC__stream_encoder_delete(encoder);
        }
    };

    const cAudio& audio()
    {
        static const cAudio sAudio;
        return sAudio;
    }

    void reportSizes(benchmark::State& ioState, size_t iBytes)
    {
        ioState.SetItemsProcessed(ioState.iterations() * kFrames);
        ioState.counters["bytes/frame"] = static_cast<double>(iBytes) / kFrames;
    }

    void BM_TqacDecodeAll(benchmark::State& ioState)
    {
        const cAudio& source = audio();
        for (auto _ : ioState)
        {
            cTQACReader reader(std::make_shared<cMemoryStream>(source.fFile.fBytes), nullptr);
            std::vector<float> frames = reader.decodeAll(false);
            benchmark::DoNotOptimize(frames.data());
        }
        reportSizes(ioState, source.fFile.fBytes.size());
    }
    BENCHMARK(BM_TqacDecodeAll)->Unit(benchmark::kMillisecond);

    void BM_TqacDecodeClusters(benchmark::State& ioState)
    {
        const cAudio& source = audio();
        cTQACReader reader(std::make_shared<cMemoryStream>(source.fFile.fBytes), nullptr);
        reader.decodeAll(false);
        std::vector<float> left(kTQACFramesPerCluster), right(kTQACFramesPerCluster);
        for (auto _ : ioState)
        {
            for (int c = 0; c < reader.getNumClusters(); ++c)
                reader.decodeCluster(c, 0, kTQACBlocksPerCluster, left.data(), right.data());
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
        reportSizes(ioState, source.fFile.fBytes.size());
    }
    BENCHMARK(BM_TqacDecodeClusters)->Unit(benchmark::kMillisecond);

    void BM_TqacReferenceDecodeClusters(benchmark::State& ioState)
    {
        const cAudio& source = audio();
        std::vector<float> left(kTQACFramesPerCluster), right(kTQACFramesPerCluster);
        for (auto _ : ioState)
        {
            for (const cIndexRecord& record : source.fSpec.fIndex)
                referenceDecodeBlocks(source.fSpec.fData.data() + record.fOffset, kTQACBlocksPerCluster,
                                      record.fFirstKind, record.fSecondKind, left.data(), right.data());
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
        }
        reportSizes(ioState, source.fFile.fBytes.size());
    }
    BENCHMARK(BM_TqacReferenceDecodeClusters)->Unit(benchmark::kMillisecond);

    struct cFlacReader
    {
        const std::vector<uint8_t>* fBytes;
        size_t fPosition = 0;
        std::vector<float> fLeft, fRight;
    };

    void BM_FlacDecode(benchmark::State& ioState)
    {
        const cAudio& source = audio();
        cFlacReader state{&source.fFlac, 0, {}, {}};
        state.fLeft.reserve(kFrames);
        state.fRight.reserve(kFrames);
        auto read = [](const FLAC__StreamDecoder*, FLAC__byte oBytes[], size_t* ioCount, void* iSelf) {
            auto* self = static_cast<cFlacReader*>(iSelf);
            const size_t count = std::min(*ioCount, self->fBytes->size() - self->fPosition);
            std::memcpy(oBytes, self->fBytes->data() + self->fPosition, count);
            self->fPosition += count;
            *ioCount = count;
            return count == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        };
        auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* iFrame, const FLAC__int32* const iChannels[],
                        void* iSelf) {
            auto* self = static_cast<cFlacReader*>(iSelf);
            const float scale = 1.0f / 32768.0f;
            for (uint32_t i = 0; i < iFrame->header.blocksize; ++i)
            {
                self->fLeft.push_back(static_cast<float>(iChannels[0][i]) * scale);
                self->fRight.push_back(static_cast<float>(iChannels[1][i]) * scale);
            }
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        };
        auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
        for (auto _ : ioState)
        {
            state.fPosition = 0;
            state.fLeft.clear();
            state.fRight.clear();
            FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
            FLAC__stream_decoder_init_stream(decoder, read, nullptr, nullptr, nullptr, nullptr, write, nullptr, error,
                                             &state);
            FLAC__stream_decoder_process_until_end_of_stream(decoder);
            FLAC__stream_decoder_finish(decoder);
            FLAC__stream_decoder_delete(decoder);
            if (state.fLeft.size() != static_cast<size_t>(kFrames))
                ioState.SkipWithError("FLAC decoded a different frame count");
            benchmark::DoNotOptimize(state.fLeft.data());
        }
        reportSizes(ioState, source.fFlac.size());
    }
    BENCHMARK(BM_FlacDecode)->Unit(benchmark::kMillisecond);

    // ---- single pairs: one cluster of random codes, decoded over and over ---------------------

    struct cPairCluster
    {
        std::vector<uint8_t> fBytes;
        std::vector<float> fLeft = std::vector<float>(kTQACFramesPerCluster);
        std::vector<float> fRight = std::vector<float>(kTQACFramesPerCluster);
        int fFirst, fSecond, fStride;

        cPairCluster(int iFirst, int iSecond)
            : fFirst(iFirst), fSecond(iSecond), fStride(tqacBlockStride(iFirst, iSecond))
        {
            std::mt19937 random(static_cast<unsigned>(iFirst * 10 + iSecond));
            fBytes.resize(static_cast<size_t>(fStride) * kTQACBlocksPerCluster);
            for (uint8_t& value : fBytes)
                value = static_cast<uint8_t>(random());
            // Headers near the middle of the tables keep the running sums in a normal range.
            for (int block = 0; block < kTQACBlocksPerCluster; ++block)
            {
                uint8_t* header = fBytes.data() + block * fStride;
                for (int channel = 0; channel < (iFirst != 0) + (iSecond != 0); ++channel)
                {
                    header[2 * channel] = static_cast<uint8_t>(120 + random() % 40);
                    header[2 * channel + 1] = static_cast<uint8_t>(random());
                }
            }
        }

        void finish(benchmark::State& ioState)
        {
            benchmark::DoNotOptimize(fLeft.data());
            benchmark::DoNotOptimize(fRight.data());
            ioState.SetItemsProcessed(ioState.iterations() * kTQACFramesPerCluster);
            ioState.SetLabel(std::to_string(fFirst) + "/" + std::to_string(fSecond));
        }
    };

    void BM_PairBlockKernel(benchmark::State& ioState)
    {
        cPairCluster cluster(static_cast<int>(ioState.range(0)), static_cast<int>(ioState.range(1)));
        for (auto _ : ioState)
        {
            const uint8_t* cursor = cluster.fBytes.data();
            for (int block = 0; block < kTQACBlocksPerCluster; ++block)
            {
                float steps[2] = {}, bases[2] = {};
                const int kinds[2] = {cluster.fFirst, cluster.fSecond};
                for (int channel = 0; channel < 2; ++channel)
                    if (kinds[channel] != 0)
                    {
                        steps[channel] = kTQACStepTable()[cursor[0]] * kTQACKindStepFactor[kinds[channel]];
                        bases[channel] = kTQACBaseTable()[cursor[1]];
                        cursor += 2;
                    }
                cursor = decodeTQACBlock(cursor, 64, cluster.fFirst, cluster.fSecond, steps[0], steps[1], bases[0],
                                         bases[1], 0.0f, 0.0f, cluster.fLeft.data() + 64 * block,
                                         cluster.fRight.data() + 64 * block);
            }
            benchmark::ClobberMemory();
        }
        cluster.finish(ioState);
    }

    void BM_PairClusterKernel(benchmark::State& ioState)
    {
        cPairCluster cluster(static_cast<int>(ioState.range(0)), static_cast<int>(ioState.range(1)));
        for (auto _ : ioState)
        {
            decodeTQACBlocks(cluster.fBytes.data(), kTQACBlocksPerCluster, cluster.fFirst, cluster.fSecond,
                             cluster.fLeft.data(), cluster.fRight.data());
            benchmark::ClobberMemory();
        }
        cluster.finish(ioState);
    }

    void BM_PairReference(benchmark::State& ioState)
    {
        cPairCluster cluster(static_cast<int>(ioState.range(0)), static_cast<int>(ioState.range(1)));
        for (auto _ : ioState)
        {
            referenceDecodeBlocks(cluster.fBytes.data(), kTQACBlocksPerCluster, cluster.fFirst, cluster.fSecond,
                                  cluster.fLeft.data(), cluster.fRight.data());
            benchmark::ClobberMemory();
        }
        cluster.finish(ioState);
    }

    void pairs(benchmark::internal::Benchmark* ioBenchmark)
    {
        const std::pair<int, int> kPairs[] = {{1, 0}, {3, 3}, {2, 5}, {6, 5}, {6, 6}, {9, 8}, {9, 9}, {7, 4}};
        for (auto [first, second] : kPairs)
            ioBenchmark->Args({first, second});
    }
    BENCHMARK(BM_PairBlockKernel)->Apply(pairs);
    BENCHMARK(BM_PairClusterKernel)->Apply(pairs);
    BENCHMARK(BM_PairReference)->Apply(pairs);
}
