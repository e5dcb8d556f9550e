// Every plug of the factory: Process(64) on a stereo pair at 44.1 kHz with settings that keep it
// working (drive, long tails, glides off), as nanoseconds per call and as a real-time factor
// ("rt_factor": seconds of audio per second of one core). Goals: 200 for every plug, 50 for
// each of the four reverbs. Each call starts from a fresh copy of a noise batch, so no plug
// falls silent or idle.

#include "platform/audio/plugs/PlugFactory.h"
#include "platform/common/NumericUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace
{
    std::vector<std::pair<const char*, float>> settingsFor(const std::string& iType)
    {
        if (iType == "delay")
            return {{"time", 250.0f}};
        if (iType == "panWidth")
            return {{"width", 0.5f}, {"pan", -0.3f}};
        if (iType == "distort" || iType == "magicDistort")
            return {{"amount", 70.0f}, {"lowFreq", 100.0f}, {"highFreq", 5000.0f}};
        if (iType == "modernSoftComp")
            return {{"Threshold", -20.0f}, {"Ratio", 4.0f}, {"Make-up", 1.0f}};
        if (iType == "tapeSat")
            return {{"Drive", 0.6f}, {"HighComp", 0.5f}, {"LowWarmth", 0.5f}};
        if (iType.size() > 4 && iType.compare(iType.size() - 4, 4, "Verb") == 0)
            return {{"Decay", 0.7f}, {"Damp", 0.3f}, {"Diffusion", 0.6f}};
        if (iType == "satLimit")
            return {{"threshold", -6.0f}};
        if (iType == "lp6" || iType == "hp6")
            return {{"freq", 1000.0f}};
        if (iType == "gain")
            return {{"db", -3.0f}};
        if (iType == "qzgain")
            return {{"x", 0.8f}, {"n", 25.0f}, {"k", -24.0f}};
        return {{"freq", 1000.0f}, {"q", 0.8f}, {"db", 6.0f}};
    }

    void plugProcess(benchmark::State& ioState, const std::string& iType)
    {
        const float rate = 44100.0f;
        cDenormalGuard guard;
        std::shared_ptr<iAEPlug> plug = createAEPlug(iType);
        std::shared_ptr<iAEPlug> right;  // the right-channel twin of a one-channel plug
        if (!plug->IsStereo())
            right = createAEPlug(iType);
        for (iAEPlug* p : {plug.get(), right.get()})
        {
            if (p == nullptr)
                continue;
            for (const auto& setting : settingsFor(iType))
            {
                const int index = p->GetParamIndex(setting.first);
                if (index >= 0)
                    p->SetParam(index, setting.second);
            }
            p->Prepare(rate, 64, true);
        }
        std::vector<float> sourceLeft(64), sourceRight(64), left(64), right64(64);
        teqSrand(7);
        for (int i = 0; i < 64; ++i)
        {
            sourceLeft[i] = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
            sourceRight[i] = static_cast<float>(teqRand()) / kTeqRandMax - 0.5f;
        }
        for (auto _ : ioState)
        {
            std::copy(sourceLeft.begin(), sourceLeft.end(), left.begin());
            std::copy(sourceRight.begin(), sourceRight.end(), right64.begin());
            bool silent = false;
            if (right)
            {
                plug->Process(64, false, &silent, left.data(), left.data());
                right->Process(64, false, &silent, right64.data(), right64.data());
            }
            else
                plug->Process(64, false, &silent, left.data(), right64.data());
            benchmark::DoNotOptimize(left.data());
            benchmark::DoNotOptimize(right64.data());
            benchmark::ClobberMemory();
        }
        ioState.counters["rt_factor"] =
            benchmark::Counter(64.0 / rate * static_cast<double>(ioState.iterations()), benchmark::Counter::kIsRate);
    }

    const bool kRegistered = [] {
        for (const std::string& type : plugTypeNames())
            if (createAEPlug(type))
                benchmark::RegisterBenchmark(("plugProcess/" + type).c_str(), plugProcess, type);
        return true;
    }();
}
