#include "LiveAudio.h"

#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace
{
    // Underruns are logged one by one up to this count, then every 100th.
    constexpr int64_t kUnderrunsLoggedSingly = 20;
    // Of JUCE's 0 to 10, below the system's own real-time work.
    constexpr int kRealtimePriority = 8;
}

cLiveAudio::cLiveAudio(juce::AudioProcessor& iFilter) : juce::Thread("Live audio"), fFilter(iFilter)
{
    juce::Thread::RealtimeOptions options;
    options.priority = kRealtimePriority;
    if (!startRealtimeThread(options))
    {
        logPrintf(eLogLevel_Info, "Live audio: no real-time priority, the thread runs at normal priority");
        startThread();
    }
}

cLiveAudio::~cLiveAudio()
{
    signalThreadShouldExit();
    stopThread(-1);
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

    const auto period =
        std::chrono::duration_cast<tClock::duration>(std::chrono::duration<double>(kBlockFrames / kSampleRate));
    // The device's queue holds kDevicePeriods blocks, the one playing included; it starts playing once
    // the queue is full. Block n plays from origin + n periods, and its room in the queue comes free
    // when block n - kDevicePeriods has played.
    auto origin = tClock::now();
    for (int64_t n = 0; !threadShouldExit(); ++n)
    {
        if (n >= kDevicePeriods)
            std::this_thread::sleep_until(origin + (n - kDevicePeriods + 1) * period);
        block.clear();
        midi.clear();
        fFilter.processBlock(block, midi);
        fBlocks.fetch_add(1);
        const auto finished = tClock::now();
        if (n == kDevicePeriods - 1)
            origin = finished;
        const auto due = origin + n * period;
        if (n >= kDevicePeriods && finished > due)
        {
            const int64_t underruns = fUnderruns.fetch_add(1) + 1;
            if (underruns <= kUnderrunsLoggedSingly || underruns % 100 == 0)
                logPrintf(eLogLevel_Info,
                          "Live audio underrun: block %lld was finished %.1f ms late (%lld underruns)",
                          static_cast<long long>(n + 1),
                          std::chrono::duration<double, std::milli>(finished - due).count(),
                          static_cast<long long>(underruns));
            // The device played silence meanwhile and plays this block from now on.
            origin = finished - n * period;
        }
    }
}
