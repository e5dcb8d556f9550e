// The real FFT beside the system's FFTW (single precision, halfcomplex r2r plans measured once),
// forward and inverse at the sizes the analysis uses. FFTW is the yardstick only; the program
// never links it.

#include "BenchRatioReporter.h"

#include "platform/audio/dsp/RealFFT.h"
#include "platform/common/NumericUtils.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <string>
#include <vector>

namespace
{
    std::vector<float> noise(int64_t iSize)
    {
        teqSrand(3);
        std::vector<float> signal(static_cast<size_t>(iSize));
        for (float& x : signal)
            x = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
        return signal;
    }

    void realFFTForward(benchmark::State& ioState)
    {
        const int32_t size = static_cast<int32_t>(ioState.range(0));
        cRealFFT fft(size);
        const std::vector<float> signal = noise(size);
        std::vector<float> spectrum(static_cast<size_t>(size));
        for (auto _ : ioState)
        {
            fft.forward(signal.data(), spectrum.data());
            benchmark::DoNotOptimize(spectrum.data());
        }
        ioState.SetItemsProcessed(ioState.iterations());
    }

    void realFFTInverse(benchmark::State& ioState)
    {
        const int32_t size = static_cast<int32_t>(ioState.range(0));
        cRealFFT fft(size);
        const std::vector<float> spectrum = noise(size);
        std::vector<float> signal(static_cast<size_t>(size));
        for (auto _ : ioState)
        {
            fft.inverse(spectrum.data(), signal.data());
            benchmark::DoNotOptimize(signal.data());
        }
        ioState.SetItemsProcessed(ioState.iterations());
    }

    void fftw(benchmark::State& ioState, fftwf_r2r_kind iKind)
    {
        const int size = static_cast<int>(ioState.range(0));
        float* in = fftwf_alloc_real(static_cast<size_t>(size));
        float* out = fftwf_alloc_real(static_cast<size_t>(size));
        fftwf_plan plan = fftwf_plan_r2r_1d(size, in, out, iKind, FFTW_MEASURE);
        const std::vector<float> signal = noise(size);
        std::copy(signal.begin(), signal.end(), in);
        for (auto _ : ioState)
        {
            fftwf_execute(plan);
            benchmark::DoNotOptimize(out);
        }
        ioState.SetItemsProcessed(ioState.iterations());
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }

    void fftwForward(benchmark::State& ioState) { fftw(ioState, FFTW_R2HC); }
    void fftwInverse(benchmark::State& ioState) { fftw(ioState, FFTW_HC2R); }
}

BENCHMARK(realFFTForward)->Arg(512)->Arg(1024)->Arg(4096);
BENCHMARK(fftwForward)->Arg(512)->Arg(1024)->Arg(4096);
BENCHMARK(realFFTInverse)->Arg(1024)->Arg(4096);
BENCHMARK(fftwInverse)->Arg(1024)->Arg(4096);

int main(int argc, char** argv)
{
    std::vector<QVRBench::tRatioRow> rows;
    for (const char* size : {"512", "1024", "4096"})
        rows.push_back({std::string("forward ") + size, std::string("realFFTForward/") + size,
                        std::string("fftwForward/") + size, QVRBench::eCompare::eTime, "none (yardstick)"});
    for (const char* size : {"1024", "4096"})
        rows.push_back({std::string("inverse ") + size, std::string("realFFTInverse/") + size,
                        std::string("fftwInverse/") + size, QVRBench::eCompare::eTime, "none (yardstick)"});
    return QVRBench::runWithRatios(argc, argv, rows);
}
