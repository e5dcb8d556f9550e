#pragma once
// The host adapter: the JUCE audio processor in front of the engine. It owns the reboot proxy (and
// through it the engine instance), publishes the engine's parameters to the host, turns JUCE's
// buffers, MIDI and play-head positions into plug calls and keeps the plug state as the "TAVR" blob.
// Includes JUCE: only the window, the editor and their tests see it.

#include "tavrin/BusLayout.h"
#include "tavrin/IdleHandler.h"
#include "tavrin/PlugWrapRebootProxy.h"
#include "platform/PlugWrap/JUCE/iHost.h"
#include "platform/audio/dsp/FixedDelayLine.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <memory>
#include <vector>

class JuceWrapFilter : public juce::AudioProcessor,
                       public juce::ChangeBroadcaster,
                       public PlugWrap::iHost,
                       public juce::AudioProcessorParameter::Listener,
                       private iIdler
{
public:
    static constexpr int32_t kMaxMidiEvents = 8000;

    // The engine instance comes from the reboot proxy's own factory.
    JuceWrapFilter();
    // For tests: the given layouts (the first makes the buses) and plug factory.
    JuceWrapFilter(std::shared_ptr<const tBusLayouts> iLayouts, cPlugWrapRebootProxy::tPlugFactory iPlugFactory);
    ~JuceWrapFilter() override;

    // ---- juce::AudioProcessor
    const juce::String getName() const override { return "QVR Online Installer"; }
    void prepareToPlay(double iSampleRate, int iMaximumBlockSize) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override { return 30.0; }
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& oDestination) override;
    void setStateInformation(const void* iData, int iSize) override;
    bool isBusesLayoutSupported(const BusesLayout& iLayout) const override;

    // ---- PlugWrap::iHost
    bool beginEditParam(int32_t iIndex) override;
    void setEditParam(int32_t iIndex, float iValue) override;
    void endEditParam(int32_t iIndex) override;
    std::string getWrapperType() override;
    std::string getHostName() override;
    void requestReboot(int32_t) override {}
    PlugWrap::iHost* getRealHost() override { return this; }

    // ---- juce::AudioProcessorParameter::Listener
    void parameterValueChanged(int iIndex, float iValue) override;
    void parameterGestureChanged(int iIndex, bool iStarting) override;

    // The plug the editor talks to; null when construction could not make one.
    PlugWrap::iPlug* getPlug() const { return fPlug.get(); }

private:
    static BusesProperties makeBuses(const tBusLayouts& iLayouts);
    void construct(cPlugWrapRebootProxy::tPlugFactory iPlugFactory);
    void idle() override;
    void publishParameters();
    void updateTransport(int iNumSamples);
    int32_t readMidi(const juce::MidiBuffer& iMidi, int iNumSamples);
    // Channel slots up to and including the last enabled bus.
    int32_t countSlots(bool iInput) const;
    juce::AudioProcessorParameter* hostParameter(int32_t iIndex) const;

    std::unique_ptr<cPlugWrapRebootProxy> fPlug;
    juce::AudioPlayHead::CurrentPositionInfo fPosition;
    std::unique_ptr<std::array<PlugWrap::cMidiEvent, kMaxMidiEvents>> fMidiEvents;
    double fSampleRate = 44100.0;
    uint8_t fRunningStatus = 0;
    std::shared_ptr<const tBusLayouts> fBusLayouts;
    std::vector<float*> fChannelPointers;
    std::vector<std::unique_ptr<cFixedDelayLineBase<float>>> fBypassDelayLines;
};

// Makes the filter for the window (JUCE declares this factory); alerts and returns null when the
// construction fails.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();
