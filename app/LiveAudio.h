#pragma once
// Live audio of the standalone program. No audio device is opened (the machines this program runs
// on here have none), so a thread of its own plays the part of one: it asks the plug-in filter for
// a block of stereo output every 512 frames of real time at 44.1 kHz and drops what it gets. A block
// that is finished later than the device would have needed it is an underrun, logged as
// "Live audio underrun: ...".

#include <atomic>
#include <cstdint>
#include <thread>

namespace juce
{
    class AudioProcessor;
}

class cLiveAudio
{
public:
    static constexpr double kSampleRate = 44100.0;
    static constexpr int kBlockFrames = 512;

    // Starts at once; the filter must outlive this object.
    explicit cLiveAudio(juce::AudioProcessor& iFilter);
    // Stops and joins the thread, then releases the filter's resources.
    ~cLiveAudio();
    cLiveAudio(const cLiveAudio&) = delete;
    cLiveAudio& operator=(const cLiveAudio&) = delete;

    int64_t getBlockCount() const { return fBlocks.load(); }
    int64_t getUnderrunCount() const { return fUnderruns.load(); }

private:
    void run();

    juce::AudioProcessor& fFilter;
    std::atomic<bool> fStop{false};
    std::atomic<int64_t> fBlocks{0};
    std::atomic<int64_t> fUnderruns{0};
    std::thread fThread;
};
