// The real FFT beside the system's FFTW (single precision, plans measured once: the halfcomplex
// r2r plans, whose layout is closest to ours, and the r2c / c2r plans, FFTW's fastest real
// transforms), forward and inverse at the sizes the analysis uses. FFTW is the yardstick only; the
// program never links it.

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

    // Times the plan and destroys it.
    void runPlan(benchmark::State& ioState, fftwf_plan iPlan, void* iOutput)
    {
        for (auto _ : ioState)
        {
            fftwf_execute(iPlan);
            benchmark::DoNotOptimize(iOutput);
        }
        ioState.SetItemsProcessed(ioState.iterations());
        fftwf_destroy_plan(iPlan);
    }

    void fftw(benchmark::State& ioState, fftwf_r2r_kind iKind)
    {
        const int size = static_cast<int>(ioState.range(0));
        float* in = fftwf_alloc_real(static_cast<size_t>(size));
        float* out = fftwf_alloc_real(static_cast<size_t>(size));
        fftwf_plan plan = fftwf_plan_r2r_1d(size, in, out, iKind, FFTW_MEASURE);
        const std::vector<float> signal = noise(size);
        std::copy(signal.begin(), signal.end(), in);
        runPlan(ioState, plan, out);
        fftwf_free(in);
        fftwf_free(out);
    }

    void fftwForward(benchmark::State& ioState) { fftw(ioState, FFTW_R2HC); }
    void fftwInverse(benchmark::State& ioState) { fftw(ioState, FFTW_HC2R); }

    void fftwComplexHalf(benchmark::State& ioState, bool iForward)
    {
        const int size = static_cast<int>(ioState.range(0));
        float* real = fftwf_alloc_real(static_cast<size_t>(size));
        fftwf_complex* bins = fftwf_alloc_complex(static_cast<size_t>(size / 2 + 1));
        fftwf_plan plan = iForward ? fftwf_plan_dft_r2c_1d(size, real, bins, FFTW_MEASURE)
                                   : fftwf_plan_dft_c2r_1d(size, bins, real, FFTW_MEASURE);
        const std::vector<float> signal = noise(size + 2);
        std::copy(signal.begin(), signal.begin() + size, real);
        std::copy(signal.begin(), signal.end(), &bins[0][0]);
        runPlan(ioState, plan, iForward ? static_cast<void*>(bins) : static_cast<void*>(real));
        fftwf_free(real);
        fftwf_free(bins);
    }

    void fftwR2CForward(benchmark::State& ioState) { fftwComplexHalf(ioState, true); }
    void fftwC2RInverse(benchmark::State& ioState) { fftwComplexHalf(ioState, false); }
}

BENCHMARK(realFFTForward)->Arg(512)->Arg(1024)->Arg(4096);
BENCHMARK(fftwForward)->Arg(512)->Arg(1024)->Arg(4096);
BENCHMARK(realFFTInverse)->Arg(1024)->Arg(4096);
BENCHMARK(fftwInverse)->Arg(1024)->Arg(4096);
BENCHMARK(fftwR2CForward)->Arg(512)->Arg(1024)->Arg(4096);
BENCHMARK(fftwC2RInverse)->Arg(1024)->Arg(4096);

int main(int argc, char** argv)
{
    std::vector<QVRBench::tRatioRow> rows;
    for (const char* size : {"512", "1024", "4096"})
        rows.push_back({std::string("forward ") + size, std::string("realFFTForward/") + size,
                        std::string("fftwForward/") + size, QVRBench::eCompare::eTime, "none (yardstick)"});
    for (const char* size : {"1024", "4096"})
        rows.push_back({std::string("inverse ") + size, std::string("realFFTInverse/") + size,
                        std::string("fftwInverse/") + size, QVRBench::eCompare::eTime, "none (yardstick)"});
    for (const char* size : {"512", "1024", "4096"})
        rows.push_back({std::string("forward ") + size + " vs r2c", std::string("realFFTForward/") + size,
                        std::string("fftwR2CForward/") + size, QVRBench::eCompare::eTime, "<= 2x"});
    for (const char* size : {"1024", "4096"})
        rows.push_back({std::string("inverse ") + size + " vs c2r", std::string("realFFTInverse/") + size,
                        std::string("fftwC2RInverse/") + size, QVRBench::eCompare::eTime, "<= 2x"});
    return QVRBench::runWithRatios(argc, argv, rows);
}
