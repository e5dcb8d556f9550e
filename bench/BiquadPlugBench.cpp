// The biquad plug's Process(64) on a stereo pair, at 44.1 and 96 kHz, settled (fixed parameters)
// and gliding (a new frequency before every call, so a glide is always running), as nanoseconds
// per call and as a real-time factor ("rt_factor": seconds of audio processed per second; 1 is
// just in time for one plug alone). Each call starts from a fresh copy of a noise batch.

#include "platform/audio/plugs/BiQuadPlug.h"
#include "platform/common/NumericUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace
{
    void biquadProcess(benchmark::State& ioState)
    {
        const float rate = static_cast<float>(ioState.range(0));
        const bool gliding = ioState.range(1) != 0;
        cDenormalGuard guard;
        cAEBiQuadPlug plug(cAEBiQuadPlug::eType_Peak);
        plug.SetParam(cAEBiQuadPlug::eParam_Freq, 1000.0f);
        plug.SetParam(cAEBiQuadPlug::eParam_Q, 0.8f);
        plug.SetParam(cAEBiQuadPlug::eParam_Db, 6.0f);
        plug.Prepare(rate, 64, true);

        std::vector<float> sourceLeft(64), sourceRight(64), left(64), right(64);
        teqSrand(7);
        for (int i = 0; i < 64; ++i)
        {
            sourceLeft[i] = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
            sourceRight[i] = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
        }
        int call = 0;
        for (auto _ : ioState)
        {
            if (gliding)
                plug.SetParam(cAEBiQuadPlug::eParam_Freq, (call++ & 1) ? 1000.0f : 1200.0f);
            std::copy(sourceLeft.begin(), sourceLeft.end(), left.begin());
            std::copy(sourceRight.begin(), sourceRight.end(), right.begin());
            bool silent = false;
            plug.Process(64, false, &silent, left.data(), right.data());
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right.data());
            benchmark::ClobberMemory();
        }
        ioState.counters["rt_factor"] =
            benchmark::Counter(64.0 / rate * static_cast<double>(ioState.iterations()), benchmark::Counter::kIsRate);
        ioState.SetLabel(gliding ? "gliding" : "settled");
    }
}

BENCHMARK(biquadProcess)->ArgNames({"rate", "glide"})->ArgsProduct({{44100, 96000}, {0, 1}});
