// Denoising one minute of stereo audio at 44.1 kHz through the frame pipeline (FFT, mask model,
// inverse FFT, frame model, overlap-add) with stand-in models: a unit mask (the pipeline's own cost)
// and a mask from a dense layer over the magnitudes (one model of realistic size per hop).
// The counter "realtime" is audio seconds per second of work.

#include "tavrin/TFLiteUtils/DenoiseModel.h"
#include "tavrin/inference/model/DenoiseTestModels.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
    class cNoProgress : public Model::iProgress
    {
    public:
        void setProgress(float, uint64_t, uint64_t, const std::string&, int32_t, int32_t, const std::string&) override {}
    };

    QVR::tModelBytes shared(std::vector<uint8_t> iBytes)
    {
        return std::make_shared<const std::vector<uint8_t>>(std::move(iBytes));
    }

    void denoiseOneMinuteStereo(benchmark::State& ioState)
    {
        const int32_t N = int32_t(ioState.range(0));
        const int32_t H = int32_t(ioState.range(1));
        const bool dense = ioState.range(2) != 0;
        QVR::cDenoiseModel model(shared(Inference::writeUnitMaskModel(N, dense)),
                                 shared(Inference::writePassFrameModel(N, 0.0f)));
        const int32_t frames = 60 * 44100;
        std::vector<float> planar(size_t(frames) * 2);
        for (size_t i = 0; i < planar.size(); ++i)
            planar[i] = float(0.3 * std::sin(0.01 * double(i)) + 0.01 * std::sin(1.7 * double(i)));
        const QVR::cAudioSample input(planar, 2, 44100, false);
        cNoProgress progress;
        for (auto _ : ioState)
        {
            QVR::cAudioSample output = model.denoise(input, N, H, progress);
            benchmark::DoNotOptimize(output.getValues().data());
        }
        ioState.counters["realtime"] =
            benchmark::Counter(60.0 * double(ioState.iterations()), benchmark::Counter::kIsRate);
    }
}

BENCHMARK(denoiseOneMinuteStereo)
    ->ArgNames({"N", "H", "dense"})
    ->Args({512, 128, 0})
    ->Args({512, 128, 1})
    ->Args({1024, 256, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
