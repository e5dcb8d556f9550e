#include "LiveAudio.h"

#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>

namespace
{
    // Underruns are logged one by one up to this count, then every 100th.
    constexpr int64_t kUnderrunsLoggedSingly = 20;
}

cLiveAudio::cLiveAudio(juce::AudioProcessor& iFilter) : fFilter(iFilter)
{
    fThread = std::thread([this] { run(); });
}

cLiveAudio::~cLiveAudio()
{
    fStop.store(true);
    if (fThread.joinable())
        fThread.join();
    fFilter.releaseResources();
    logPrintf(eLogLevel_Info, "Live audio stopped after %lld blocks, %lld underruns",
              static_cast<long long>(fBlocks.load()), static_cast<long long>(fUnderruns.load()));
}

void cLiveAudio::run()
{
    TRACE_SCOPE_INFO("cLiveAudio::run");
    using tClock = std::chrono::steady_clock;
    const int channels = std::max({1, fFilter.getTotalNumOutputChannels(), fFilter.getTotalNumInputChannels()});
    fFilter.setNonRealtime(false);
    fFilter.setRateAndBufferSizeDetails(kSampleRate, kBlockFrames);
    fFilter.prepareToPlay(kSampleRate, kBlockFrames);
    juce::AudioBuffer<float> block(channels, kBlockFrames);
    juce::MidiBuffer midi;
    logPrintf(eLogLevel_Info, "Live audio: %d channels, %d frames a block at %.0f Hz, no audio device", channels,
              kBlockFrames, kSampleRate);

    const auto period = std::chrono::duration_cast<tClock::duration>(std::chrono::duration<double>(kBlockFrames / kSampleRate));
    // A device holds one block while the next is made: a block is due one period after its start.
    auto due = tClock::now() + period;
    while (!fStop.load())
    {
        block.clear();
        midi.clear();
        fFilter.processBlock(block, midi);
        const int64_t count = fBlocks.fetch_add(1) + 1;
        const auto finished = tClock::now();
        if (finished > due)
        {
            const int64_t underruns = fUnderruns.fetch_add(1) + 1;
            if (underruns <= kUnderrunsLoggedSingly || underruns % 100 == 0)
                logPrintf(eLogLevel_Info, "Live audio underrun: block %lld was finished %.1f ms late (%lld underruns)",
                          static_cast<long long>(count),
                          std::chrono::duration<double, std::milli>(finished - due).count(),
                          static_cast<long long>(underruns));
            // The device would have played silence meanwhile: start again from now.
            due = finished;
        }
        std::this_thread::sleep_until(due);
        due += period;
    }
}
