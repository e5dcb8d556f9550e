/*
 * Adapts the engine behind cPlugWrapRebootProxy to JUCE's AudioProcessor. Construction builds the
 * proxy, registers the idle callback and publishes the engine's parameters to the host;
 * prepareToPlay then sizes things for the sample rate before blocks arrive. In processBlock the
 * host's play position goes to the engine first, then MIDI is unpacked into a fixed record array,
 * and the bus channels are mapped to a flat table of slot pointers that the engine processes in
 * place. Bypass delay lines are fed during normal processing too, so switching to bypass continues
 * with real signal history. Parameter edits from the engine go out through JUCE's parameters and
 * come back by the listener callback.
 */
#include "JuceWrapFilter.h"

#include "JuceWrapEditorComponent.h"
#include "StateBlob.h"
#include "platform/common/Alert.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cmath>

namespace
{
    // A quarter of a sixteenth note: at 120 bpm, 1/64 of a quarter note is about 7.8 ms. While
    // playing, a host position within this distance of the predicted one counts as continuous.
    constexpr double kJumpTolerancePpq = 1.0 / 64.0;
    constexpr float kDefaultIdleRate = 60.0f;

    // Sizes fChannelPointers once, over every layout and both directions, so processBlock never
    // has to grow the table on the audio thread.
    int32_t largestChannelCount(const tBusLayouts& iLayouts)
    {
        int32_t largest = 0;
        for (const cBusLayout& layout : iLayouts)
            largest = std::max({largest, layout.fTotalInputChannels, layout.fTotalOutputChannels});
        return largest;
    }

    // Flattens the optional fields into the older struct, which can be compared and stored whole.
    // A field the host does not supply keeps the struct's default, so a missing value looks the
    // same from block to block and does not register as a change.
    juce::AudioPlayHead::CurrentPositionInfo toCurrentPosition(const juce::AudioPlayHead::PositionInfo& iPosition)
    {
        juce::AudioPlayHead::CurrentPositionInfo result;
        if (const auto sig = iPosition.getTimeSignature())
        {
            result.timeSigNumerator = sig->numerator;
            result.timeSigDenominator = sig->denominator;
        }
        if (const auto loop = iPosition.getLoopPoints())
        {
            result.ppqLoopStart = loop->ppqStart;
            result.ppqLoopEnd = loop->ppqEnd;
        }
        if (const auto frame = iPosition.getFrameRate())
            result.frameRate = *frame;
        if (const auto seconds = iPosition.getTimeInSeconds())
            result.timeInSeconds = *seconds;
        if (const auto barStart = iPosition.getPpqPositionOfLastBarStart())
            result.ppqPositionOfLastBarStart = *barStart;
        if (const auto ppq = iPosition.getPpqPosition())
            result.ppqPosition = *ppq;
        if (const auto origin = iPosition.getEditOriginTime())
            result.editOriginTime = *origin;
        if (const auto bpm = iPosition.getBpm())
            result.bpm = *bpm;
        if (const auto samples = iPosition.getTimeInSamples())
            result.timeInSamples = *samples;
        result.isPlaying = iPosition.getIsPlaying();
        result.isRecording = iPosition.getIsRecording();
        result.isLooping = iPosition.getIsLooping();
        return result;
    }

    // A bus's channel slots: its current size when enabled, else the size it last had.
    int32_t busSlots(const juce::AudioProcessor::Bus& iBus)
    {
        // A disabled bus still takes up slots, so the buses after it keep their slot numbers when
        // it is switched off.
        return iBus.isEnabled() ? iBus.getNumberOfChannels() : iBus.getLastEnabledLayout().size();
    }
}

// Runs while the base class is being initialised, so it must not depend on members. The first
// layout alone sets the buses the host sees at the start, each at its maximum width; the others
// matter in isBusesLayoutSupported. An empty layout list makes at(0) throw.
juce::AudioProcessor::BusesProperties JuceWrapFilter::makeBuses(const tBusLayouts& iLayouts)
{
    const cBusLayout& first = iLayouts.at(0);
    juce::AudioProcessor::BusesProperties buses;
    for (const cBusSpec& spec : first.fInputs)
        buses.addBus(true, spec.fName, juce::AudioChannelSet::canonicalChannelSet(spec.fMaxChannels),
                     spec.fActivatedByDefault);
    for (const cBusSpec& spec : first.fOutputs)
        buses.addBus(false, spec.fName, juce::AudioChannelSet::canonicalChannelSet(spec.fMaxChannels),
                     spec.fActivatedByDefault);
    return buses;
}

JuceWrapFilter::JuceWrapFilter() : JuceWrapFilter(getBusLayouts(), nullptr) {}

// iLayouts is read for the base class before it is moved into fBusLayouts. The channel table is
// sized from fBusLayouts, because iLayouts is empty by then; fBusLayouts must therefore be
// declared ahead of fChannelPointers.
JuceWrapFilter::JuceWrapFilter(std::shared_ptr<const tBusLayouts> iLayouts,
                               cPlugWrapRebootProxy::tPlugFactory iPlugFactory)
    : juce::AudioProcessor(makeBuses(*iLayouts)),
      fMidiEvents(std::make_unique<std::array<PlugWrap::cMidiEvent, kMaxMidiEvents>>()),
      fBusLayouts(std::move(iLayouts)),
      fChannelPointers(static_cast<size_t>(largestChannelCount(*fBusLayouts)), nullptr)
{
    // 0x80 is a note-off status, so a record that has not been filled yet does not carry a status
    // of zero.
    for (auto& event : *fMidiEvents)
        event.fStatus = 0x80;
    construct(std::move(iPlugFactory));
}

// The proxy must exist before the latency, idle rate and parameters are queried from it. An empty
// factory selects the proxy's own default.
void JuceWrapFilter::construct(cPlugWrapRebootProxy::tPlugFactory iPlugFactory)
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::JuceWrapFilter");
    fPosition.resetToDefault();
    fPlug = iPlugFactory ? std::make_unique<cPlugWrapRebootProxy>(this, std::move(iPlugFactory))
                         : std::make_unique<cPlugWrapRebootProxy>(this);
    // The real sample rate is unknown here, so the host first gets the latency for 44100 Hz;
    // prepareToPlay replaces it once a different rate arrives.
    setLatencySamples(fPlug->getLatencySamples(44100.0f));
    float rate = fPlug->getIdleRate();
    // Written as a negated comparison so that NaN is caught along with zero and negative rates.
    if (!(rate > 0.0f))
    {
        LOG_INFO("idle rate %f is no rate, using %f", static_cast<double>(rate), static_cast<double>(kDefaultIdleRate));
        rate = kDefaultIdleRate;
    }
    registerIdler(this, rate);
    publishParameters();
}

JuceWrapFilter::~JuceWrapFilter()
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::~JuceWrapFilter");
    // Idling stops before the proxy goes, so that idle() is not left registered on an object being
    // torn down.
    unregisterIdler(this);
    fPlug.reset();
}

// Adds one host parameter per engine parameter, in index order and without gaps. That order is a
// contract: hostParameter and parameterValueChanged use the host's index as the engine's index
// unchanged, so skipping or reordering an entry would redirect edits to the wrong parameter.
void JuceWrapFilter::publishParameters()
{
    const int32_t count = fPlug->getParamCount();
    for (int32_t index = 0; index < count; ++index)
    {
        const juce::String name = juce::String::fromUTF8(fPlug->getParamName(index));
        const float defaultValue = fPlug->getParamDefault(index);
        const int32_t steps = fPlug->getParamNumSteps(index);
        std::unique_ptr<juce::RangedAudioParameter> parameter;
        // Above 1000 steps the parameter is published as a continuous 0 to 1 float whose text is
        // asked for on demand. Otherwise it becomes a choice list, with the text of each step
        // fetched now.
        if (steps > 1000)
        {
            // Hosts find a parameter by its ID, not its displayed name. These two IDs differ from
            // their names on purpose in the code; changing them would detach sessions and
            // automation stored under the present IDs.
            juce::String id = name;
            if (name == "S7 FLEX1 Cut Lo")
                id = "S7 KICK1 Cut Lo";
            else if (name == "S7 FLEX1 Cut Hi")
                id = "S7 KICK1 Cut Hi";
            // The text callback holds a raw pointer, so it is valid only as long as fPlug owns
            // this proxy.
            cPlugWrapRebootProxy* plug = fPlug.get();
            parameter = std::make_unique<juce::AudioParameterFloat>(
                juce::ParameterID{id, 1}, name, juce::NormalisableRange<float>(0.0f, 1.0f), defaultValue,
                juce::String(), juce::AudioProcessorParameter::genericParameter,
                [plug, index](float iValue, int iMaximumLength) {
                    juce::String text = juce::String::fromUTF8(plug->getParamAsText(index, iValue).c_str());
                    return iMaximumLength > 0 ? text.substring(0, iMaximumLength) : text;
                });
        }
        else
        {
            juce::StringArray choices;
            for (int32_t j = 0; j < steps; ++j)
            {
                // Spreads the steps evenly over 0 to 1: with 5 steps, j = 1 gives 0.25 and j = 4
                // gives 1. A single step uses 0, which avoids dividing by zero.
                const float value = steps > 1 ? static_cast<float>(j) / static_cast<float>(steps - 1) : 0.0f;
                choices.add(juce::String::fromUTF8(fPlug->getParamAsText(index, value).c_str()));
            }
            parameter = std::make_unique<juce::AudioParameterChoice>(juce::ParameterID{name, 1}, name, choices,
                                                                     static_cast<int>(defaultValue));
        }
        parameter->addListener(this);
        // The base class takes ownership here, which is why the listener is attached first, while
        // the pointer is still held.
        addParameter(parameter.release());
    }
}

juce::AudioProcessorParameter* JuceWrapFilter::hostParameter(int32_t iIndex) const
{
    const auto& parameters = getParameters();
    return iIndex >= 0 && iIndex < parameters.size() ? parameters[iIndex] : nullptr;
}

// ---- Processing

int32_t JuceWrapFilter::countSlots(bool iInput) const
{
    // Slots of a disabled bus count only if an enabled bus follows. Stereo on, off, on gives 6;
    // stereo on, off gives 2.
    int32_t running = 0, upToLastEnabled = 0;
    const int buses = getBusCount(iInput);
    for (int i = 0; i < buses; ++i)
    {
        const Bus* bus = getBus(iInput, i);
        running += busSlots(*bus);
        if (bus->isEnabled())
            upToLastEnabled = running;
    }
    return upToLastEnabled;
}

void JuceWrapFilter::prepareToPlay(double iSampleRate, int iMaximumBlockSize)
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::prepareToPlay");
    if (!fPlug)
        return;
    // Compared before fSampleRate is overwritten; the result decides both whether latency is
    // reported and whether the delay lines are set up again.
    const bool rateChanged = iSampleRate != fSampleRate;
    fSampleRate = iSampleRate;
    const int32_t outputSlots = countSlots(false);
    const int32_t inputSlots = countSlots(true);
    // The engine is prepared with slot counts, which include gaps for disabled buses, not with the
    // number of channels in the buffer.
    fPlug->prepare(inputSlots, outputSlots, static_cast<float>(iSampleRate), iMaximumBlockSize, isNonRealtime());
    const int32_t latency = fPlug->getLatencySamples(static_cast<float>(iSampleRate));
    if (rateChanged)
        setLatencySamples(latency);
    const size_t inputs = static_cast<size_t>(std::max(0, getTotalNumInputChannels()));
    // Lines are reconfigured only when the input count or the rate changes, so a repeated prepare
    // with the same setup leaves them alone. Their delay equals the engine's latency, which keeps
    // bypassed audio aligned with processed audio.
    if (inputs != fBypassDelayLines.size() || rateChanged)
    {
        fBypassDelayLines.resize(inputs);
        for (auto& line : fBypassDelayLines)
        {
            if (!line)
                line = std::make_unique<cFixedDelayLineBase<float>>();
            line->setCapacity(latency);
            line->setDelay(latency);
        }
    }
    // A data-only MIDI message after a restart must not pick up a status byte from the earlier
    // stream.
    fRunningStatus = 0;
}

void JuceWrapFilter::releaseResources()
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::releaseResources");
    if (fPlug)
        fPlug->stopTransport();
}

// Tells the engine about the transport when something relevant has changed. fPosition is a
// prediction of what the host should report next, not simply the last report.
void JuceWrapFilter::updateTransport(int iNumSamples)
{
    juce::AudioPlayHead* head = getPlayHead();
    const auto position = head != nullptr ? head->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    if (!position)
    {
        // Without a position the engine is not called. The stored state falls back to its default,
        // so a later block that is playing is compared with that instead of an old position.
        fPosition.resetToDefault();
        return;
    }
    const juce::AudioPlayHead::CurrentPositionInfo now = toCurrentPosition(*position);
    // These two are copied over before the comparison so that a difference in either cannot count
    // as a change by itself.
    fPosition.timeInSeconds = now.timeInSeconds;
    fPosition.ppqPositionOfLastBarStart = now.ppqPositionOfLastBarStart;
    if (now == fPosition)
        return;
    // While playing, a start from standstill or a deviation beyond the tolerance is a jump. While
    // stopped, any movement of the position is one, since none is expected.
    const bool jumped = now.isPlaying ? (!fPosition.isPlaying ||
                                         std::fabs(now.ppqPosition - fPosition.ppqPosition) > kJumpTolerancePpq)
                                      : now.ppqPosition != fPosition.ppqPosition;
    fPlug->updateTransport(static_cast<float>(now.bpm), now.timeSigNumerator, now.timeSigDenominator, now.isPlaying,
                           now.ppqPosition, jumped);
    fPosition = now;
    // Moves the stored position to where the next block should begin: 480 samples at 48000 Hz and
    // 120 bpm add 0.02 quarter notes. Without this, ordinary playback would look like a jump
    // whenever a block is longer than the tolerance.
    if (now.isPlaying)
        fPosition.ppqPosition += iNumSamples / fSampleRate * now.bpm / 60.0;
}

// Unpacks channel messages into fMidiEvents and returns how many records are filled.
// fRunningStatus is a member, so a message without a status byte can use one from an earlier
// block.
int32_t JuceWrapFilter::readMidi(const juce::MidiBuffer& iMidi, int iNumSamples)
{
    int32_t count = 0;
    bool overflowLogged = false;
    for (const juce::MidiMessageMetadata metadata : iMidi)
    {
        const uint8_t* bytes = metadata.data;
        const int size = metadata.numBytes;
        if (bytes == nullptr || size <= 0)
            continue;
        int next = 0;
        const uint8_t first = bytes[0];
        if (first >= 0xF0)
        {
            // System messages are not forwarded. 0xF0 to 0xF7 cancel running status, as MIDI
            // prescribes, while real-time bytes from 0xF8 up leave it untouched.
            if (first <= 0xF7)
                fRunningStatus = 0;
            continue;
        }
        if (first >= 0x80)
        {
            // Recorded before the capacity check, so running status stays correct even for events
            // that are dropped. A lone status byte only updates it and yields no event.
            fRunningStatus = first;
            next = 1;
            if (next >= size)
                continue;
        }
        if (count >= kMaxMidiEvents)
        {
            // The record array is fixed so the audio thread never allocates; further events are dropped.
            if (!overflowLogged)
                LOG_ERROR("processBlock: more than %d MIDI events in a block, the rest are dropped", kMaxMidiEvents);
            overflowLogged = true;
            continue;
        }
        PlugWrap::cMidiEvent& event = (*fMidiEvents)[static_cast<size_t>(count++)];
        // Keeps the offset inside the block; for an empty block it becomes 0.
        event.fPosition = std::clamp(metadata.samplePosition, 0, std::max(0, iNumSamples - 1));
        event.fStatus = fRunningStatus;
        event.fData1 = bytes[next];
        event.fData2 = next + 1 < size ? bytes[next + 1] : 0;
        event.fZero = 0;
        // Note-on with velocity 0 means note-off, so 0x93 becomes 0x83. Only the record changes:
        // fRunningStatus stays a note-on for the data bytes that may follow.
        if ((event.fStatus & 0xF0) == 0x90 && event.fData2 == 0)
            event.fStatus = static_cast<uint8_t>(0x80 | (event.fStatus & 0x0F));
    }
    return count;
}

void JuceWrapFilter::processBlock(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer& ioMidi)
{
    if (!fPlug)
        return;
    const int numSamples = ioBuffer.getNumSamples();
    updateTransport(numSamples);
    const int32_t eventCount = readMidi(ioMidi, numSamples);

    const int channels = ioBuffer.getNumChannels();
    const size_t slotCapacity = fChannelPointers.size();
    size_t slot = 0;
    int channel = 0, allOutputSlots = 0;
    // The buffer holds channels of enabled buses only, so a disabled bus gets null slots without
    // consuming a channel. With stereo buses on, off, on, slots 0-1 take channels 0-1, slots 2-3
    // are null and slots 4-5 take channels 2-3.
    for (int i = 0; i < getBusCount(false); ++i)
    {
        const Bus* bus = getBus(false, i);
        const int slots = busSlots(*bus);
        allOutputSlots += slots;
        for (int k = 0; k < slots && slot < slotCapacity; ++k, ++slot)
            fChannelPointers[slot] =
                bus->isEnabled() && channel < channels ? ioBuffer.getWritePointer(channel++) : nullptr;
    }
    // Inputs are laid over the same table, starting again at slot 0 and channel 0, because JUCE
    // shares one buffer between input and output. Slots of disabled inputs are skipped rather than
    // nulled, so an output pointer already there survives.
    slot = 0;
    channel = 0;
    for (int i = 0; i < getBusCount(true); ++i)
    {
        const Bus* bus = getBus(true, i);
        const int slots = busSlots(*bus);
        for (int k = 0; k < slots && slot < slotCapacity; ++k, ++slot)
            if (bus->isEnabled() && channel < channels)
                fChannelPointers[slot] = ioBuffer.getWritePointer(channel++);
    }
    // Has to come before process(), which works in place and may overwrite the input.
    for (size_t line = 0; line < fBypassDelayLines.size() && static_cast<int>(line) < channels; ++line)
    {
        const float* input = ioBuffer.getReadPointer(static_cast<int>(line));
        for (int i = 0; i < numSamples; ++i)
            fBypassDelayLines[line]->write(input[i]);
    }
    const int32_t inputSlots = std::min<int32_t>(countSlots(true), static_cast<int32_t>(slotCapacity));
    const int32_t outputSlots = std::min<int32_t>(countSlots(false), static_cast<int32_t>(slotCapacity));
    fPlug->process(numSamples, fChannelPointers.data(), inputSlots, outputSlots, eventCount, fMidiEvents->data());
    // Channels beyond the output slots hold input, so they are silenced after the engine has read
    // them.
    for (int c = allOutputSlots; c < channels; ++c)
        ioBuffer.clear(c, 0, numSamples);
}

// Replaces each output with the input delayed by the latency. Outputs beyond the input count reuse
// the lines in turn, so one input feeds both sides of a stereo output.
void JuceWrapFilter::processBlockBypassed(juce::AudioBuffer<float>& ioBuffer, juce::MidiBuffer&)
{
    const int numSamples = ioBuffer.getNumSamples();
    const int channels = ioBuffer.getNumChannels();
    const int inputs = std::min<int>(static_cast<int>(fBypassDelayLines.size()), getTotalNumInputChannels());
    const int outputs = getTotalNumOutputChannels();
    for (int i = 0; i < numSamples; ++i)
        for (int c = channels - 1; c >= 0; --c)
        {
            if (inputs <= 0 || c >= outputs)
                continue;
            auto& line = *fBypassDelayLines[static_cast<size_t>(c % inputs)];
            float* samples = ioBuffer.getWritePointer(c);
            // Saved first, because the next statement overwrites the sample in place.
            const float input = samples[i];
            samples[i] = line.read();
            if (c < inputs)
                line.write(input);
        }
    for (int c = 0; c < channels; ++c)
        if (inputs <= 0 || c >= outputs)
            ioBuffer.clear(c, 0, numSamples);
}

// A layout is accepted if a single entry of fBusLayouts fits both its inputs and its outputs;
// halves of two entries do not combine. The host may offer fewer buses than the entry has, but not
// more.
bool JuceWrapFilter::isBusesLayoutSupported(const BusesLayout& iLayout) const
{
    auto fits = [](const std::vector<cBusSpec>& iSpecs, const juce::Array<juce::AudioChannelSet>& iBuses) {
        if (static_cast<int>(iSpecs.size()) < iBuses.size())
            return false;
        for (int i = 0; i < iBuses.size(); ++i)
        {
            const cBusSpec& spec = iSpecs[static_cast<size_t>(i)];
            const int count = iBuses[i].size();
            // Zero channels means the bus is disabled, which is judged by fCanBeDisabled alone and
            // not by the minimum width.
            if (count == 0 ? !spec.fCanBeDisabled : (count < spec.fMinChannels || count > spec.fMaxChannels))
                return false;
        }
        return true;
    };
    for (const cBusLayout& layout : *fBusLayouts)
        if (fits(layout.fInputs, iLayout.inputBuses) && fits(layout.fOutputs, iLayout.outputBuses))
            return true;
    return false;
}

// ---- Editor, state, host side

bool JuceWrapFilter::acceptsMidi() const
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::acceptsMidi");
    return true;
}

bool JuceWrapFilter::producesMidi() const
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::producesMidi");
    return true;
}

// The caller owns the returned editor. Null means there is no engine or it has no editor.
juce::AudioProcessorEditor* JuceWrapFilter::createEditor()
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::createEditor");
    if (!fPlug || !fPlug->hasEditor())
        return nullptr;
    return new JuceWrapEditorComponent(*this);
}

bool JuceWrapFilter::hasEditor() const { return fPlug && fPlug->hasEditor(); }

void JuceWrapFilter::getStateInformation(juce::MemoryBlock& oDestination)
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::getStateInformation");
    if (!fPlug)
        return;
    PlugWrap::tPlugState state;
    try
    {
        fPlug->getState(state);
    }
    catch (const std::exception& exception)
    {
        // Called from destructors (the window saves at exit): what was gathered is still a valid blob.
        LOG_ERROR("getStateInformation: %s", exception.what());
    }
    std::string bytes;
    appendStateBlob(state, bytes);
    // Appended, so whatever the block already contains stays in front of the blob.
    oDestination.append(bytes.data(), bytes.size());
}

void JuceWrapFilter::setStateInformation(const void* iData, int iSize)
{
    TRACE_SCOPE_DEBUG("JuceWrapFilter::setStateInformation");
    if (!fPlug)
        return;
    PlugWrap::tPlugState state;
    std::string failure;
    // A negative size is treated as empty data. If parsing fails, the reason is logged and the
    // engine keeps its current state.
    if (!parseStateBlob(iData, iSize > 0 ? static_cast<size_t>(iSize) : 0, state, failure))
    {
        LOG_INFO("%s", failure.c_str());
        return;
    }
    fPlug->setState(state);
}

// Opens a gesture that setEditParam and endEditParam continue and close, letting the host group
// the edits. It returns true even for an index with no parameter.
bool JuceWrapFilter::beginEditParam(int32_t iIndex)
{
    if (auto* parameter = fPlug ? hostParameter(iIndex) : nullptr)
        parameter->beginChangeGesture();
    return true;
}

void JuceWrapFilter::setEditParam(int32_t iIndex, float iValue)
{
    // JUCE also notifies this object as a listener, so the value reaches the engine through
    // parameterValueChanged.
    if (auto* parameter = fPlug ? hostParameter(iIndex) : nullptr)
        parameter->setValueNotifyingHost(iValue);
}

void JuceWrapFilter::endEditParam(int32_t iIndex)
{
    if (auto* parameter = fPlug ? hostParameter(iIndex) : nullptr)
        parameter->endChangeGesture();
}

std::string JuceWrapFilter::getWrapperType()
{
    switch (wrapperType)
    {
        case wrapperType_Undefined: return "Undefined";
        case wrapperType_VST: return "VST";
        case wrapperType_VST3: return "VST3";
        case wrapperType_AudioUnit: return "AU";
        case wrapperType_AAX: return "AAX";
        case wrapperType_Standalone: return "Standalone";
        default: return "Error no getWrapperType!";
    }
}

std::string JuceWrapFilter::getHostName() { return juce::PluginHostType().getHostDescription(); }

// Receives the normalised 0 to 1 value for host automation and for the engine's own edits alike.
// JUCE may call it from any thread, including the audio thread.
void JuceWrapFilter::parameterValueChanged(int iIndex, float iValue)
{
    if (fPlug)
        fPlug->setParam(iIndex, iValue);
}

void JuceWrapFilter::parameterGestureChanged(int, bool) { TRACE_SCOPE_DEBUG("JuceWrapFilter::parameterGestureChanged"); }

void JuceWrapFilter::idle()
{
    if (fPlug)
        fPlug->idle();
}

// JUCE's entry point for creating the plug-in. Exceptions from the constructor are turned into an
// alert and a null result, so they do not propagate into the host.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    setAlertHandler(&alert);
    // Held in a local so that this reference lasts until construction has finished.
    std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
    try
    {
        return new JuceWrapFilter();
    }
    catch (const std::bad_alloc& exception)
    {
        alert(getCrashMessage(true) + "createPluginFilter exception: " + exception.what());
    }
    catch (const std::exception& exception)
    {
        alert(getCrashMessage(false) + "createPluginFilter exception: " + exception.what());
    }
    catch (...)
    {
        alert(getCrashMessage(false) + "createPluginFilterunknown exception");
    }
    return nullptr;
}
