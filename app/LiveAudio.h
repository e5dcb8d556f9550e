#pragma once
// Live audio of the standalone program. No audio device is opened (the machines this program runs
// on here have none), so a thread of its own plays the part of one with a queue of three blocks of
// 512 frames at 44.1 kHz (35 ms): it asks the plug-in filter for stereo blocks as fast as the queue
// drains in real time and drops what it gets. A block finished after the device would have started
// playing it is an underrun, logged as "Live audio underrun: ...". Like a device's callback thread it
// runs at real-time priority where the system grants it (else at normal priority).

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>

namespace juce
{
    class AudioProcessor;
}

class cLiveAudio : private juce::Thread
{
public:
    static constexpr double kSampleRate = 44100.0;
    static constexpr int kBlockFrames = 512;
    static constexpr int kDevicePeriods = 3;

    // Starts at once; the filter must outlive this object.
    explicit cLiveAudio(juce::AudioProcessor& iFilter);
    // Stops and joins the thread, then releases the filter's resources.
    ~cLiveAudio();
    cLiveAudio(const cLiveAudio&) = delete;
    cLiveAudio& operator=(const cLiveAudio&) = delete;

    int64_t getBlockCount() const { return fBlocks.load(); }
    int64_t getUnderrunCount() const { return fUnderruns.load(); }

private:
    void run() override;

    juce::AudioProcessor& fFilter;
    std::atomic<int64_t> fBlocks{0};
    std::atomic<int64_t> fUnderruns{0};
};
