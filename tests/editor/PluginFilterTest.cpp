// The plug-in filter in front of a recording plug: MIDI conversion, transport changes, host
// parameters and the state blob through getStateInformation and setStateInformation.

#include "FakePlug.h"
#include "TestSupport.h"

#include "tavrin/host/JuceWrapFilter.h"

#include <gtest/gtest.h>

using namespace QVR::Test;

namespace
{
    // Drives a JuceWrapFilter through the calls a JUCE host makes and checks what arrives at the
    // fake plug behind it. The filter gets its plug from a factory function, and that plug writes
    // into a record which the fixture shares, so a test acts on the filter and then reads fRecord.
    // Results that go back to the host, such as parameters, the state blob and bypassed audio, are
    // read from the filter or the buffer instead. Tests that process audio call prepareToPlay
    // first, with the block size they then use.
    class cPlayHead : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override { return fPosition; }
        PositionInfo fPosition;
    };

    class PluginFilter : public ::testing::Test
    {
    protected:
        // The set-up function runs on the new plug before the filter receives it, so parameters or
        // a latency set there are already in place when the filter first looks at its plug.
        std::unique_ptr<JuceWrapFilter> makeFilter(std::function<void(cFakePlug&)> iSetUp = {})
        {
            // The lambda copies this shared pointer rather than capturing the fixture, so plug and
            // test write and read the same record, and the record lives as long as either needs
            // it.
            auto record = fRecord;
            return std::make_unique<JuceWrapFilter>(stereoLayouts(), [record, iSetUp](PlugWrap::iHost*) {
                auto* plug = new cFakePlug(record);
                if (iSetUp)
                    iSetUp(*plug);
                return plug;
            });
        }

        void process(JuceWrapFilter& ioFilter, juce::MidiBuffer& ioMidi, int iSamples = 64)
        {
            juce::AudioBuffer<float> buffer(2, iSamples);
            // A new AudioBuffer has undefined contents; clearing it gives the plug silence.
            buffer.clear();
            ioFilter.processBlock(buffer, ioMidi);
        }

        // Declared first, so it is destroyed after the other members; JUCE's message manager
        // exists for the whole test body.
        juce::ScopedJuceInitialiser_GUI fJuce;
        std::shared_ptr<cPlugRecord> fRecord = std::make_shared<cPlugRecord>();
    };

    // Takes ints so that status bytes such as 0x91 can be listed without a narrowing error or a
    // cast for each value.
    std::vector<uint8_t> bytesOf(std::initializer_list<int> iBytes)
    {
        std::vector<uint8_t> bytes;
        for (int b : iBytes)
            bytes.push_back(static_cast<uint8_t>(b));
        return bytes;
    }
}

TEST_F(PluginFilter, MidiBecomesEventRecordsWithRunningStatus)
{
    auto filter = makeFilter();
    filter->prepareToPlay(44100.0, 64);
    juce::MidiBuffer midi;
    // The bytes may be a temporary, because MidiBuffer copies them when the event is added.
    auto add = [&](std::vector<uint8_t> iBytes, int iPosition) {
        midi.addEvent(iBytes.data(), static_cast<int>(iBytes.size()), iPosition);
    };
    // JUCE's buffer stores no event that starts with a data byte, so running status shows only in
    // how status-only events are skipped.
    add(bytesOf({0x91, 60, 100}), 0);        // note-on
    add(bytesOf({0x93}), 1);                 // status alone: nothing to send
    add(bytesOf({0xF8}), 2);                 // clock: dropped
    add(bytesOf({0x92, 62, 0}), 3);          // note-on with velocity 0: note-off
    add(bytesOf({0xF0, 1, 2, 0xF7}), 4);     // sysex: dropped
    add(bytesOf({0xB2, 7, 99, 0xB2, 8}), 5); // only the first message of an event
    add(bytesOf({0xC4, 9}), 6);              // two-byte message: data2 is 0
    add(bytesOf({0x92, 64, 1}), 500);        // beyond the block: last frame
    process(*filter, midi);

    // Positions 1, 2 and 4 have no entry because their events send nothing. The velocity-0 note-on
    // 0x92 turns into 0x82, keeping its channel bits, and position 500 in a block of 64 becomes
    // 63.
    struct tExpected
    {
        int32_t fPosition;
        int fStatus, fData1, fData2;
    } expected[] = {{0, 0x91, 60, 100}, {3, 0x82, 62, 0}, {5, 0xB2, 7, 99}, {6, 0xC4, 9, 0}, {63, 0x92, 64, 1}};
    // Stops the test on a wrong count, since the loop below indexes the recorded events by the
    // expected table.
    ASSERT_EQ(std::size(expected), fRecord->fEvents.size());
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        const auto& event = fRecord->fEvents[i];
        EXPECT_EQ(expected[i].fPosition, event.fPosition) << i;
        EXPECT_EQ(expected[i].fStatus, event.fStatus) << i;
        EXPECT_EQ(expected[i].fData1, event.fData1) << i;
        EXPECT_EQ(expected[i].fData2, event.fData2) << i;
    }
}

TEST_F(PluginFilter, MoreEventsThanTheArrayHoldsAreDroppedWithALogLine)
{
    auto filter = makeFilter();
    filter->prepareToPlay(44100.0, 64);
    juce::MidiBuffer midi;
    const auto note = bytesOf({0x90, 60, 100});
    // Offers 50 events too many, with i % 64 keeping every position inside the block, so only the
    // count can cause a drop.
    for (int i = 0; i < JuceWrapFilter::kMaxMidiEvents + 50; ++i)
        midi.addEvent(note.data(), 3, i % 64);
    cCapturedLog log;
    process(*filter, midi);
    EXPECT_EQ(static_cast<size_t>(JuceWrapFilter::kMaxMidiEvents), fRecord->fEvents.size());
    EXPECT_TRUE(log.contains("more than 8000 MIDI events"));
}

// Each step is one block of 480 samples. The filter compares the position with where the block
// before should have led: after 4.02 it would be 4.04, so 8.0 is a jump. Five steps give four
// reports, because the first matches the defaults.
TEST_F(PluginFilter, TransportReportsJumpsOnlyWhenThePositionMovesOtherThanByPlaying)
{
    auto filter = makeFilter();
    filter->prepareToPlay(48000.0, 480);
    cPlayHead head;
    filter->setPlayHead(&head);
    juce::MidiBuffer midi;
    auto step = [&](bool iPlaying, double iPpq, int64_t iSamples) {
        head.fPosition.setIsPlaying(iPlaying);
        head.fPosition.setPpqPosition(iPpq);
        head.fPosition.setBpm(120.0);
        head.fPosition.setTimeInSamples(iSamples);
        head.fPosition.setTimeInSeconds(static_cast<double>(iSamples) / 48000.0);
        process(*filter, midi, 480);
    };
    step(false, 0.0, 0);    // the defaults: nothing changed
    // The sample time stays 0 here, so the change in quarter notes alone has to be noticed.
    step(false, 4.0, 0);    // stopped move: jumped
    step(true, 4.0, 0);     // start of play: jumped
    step(true, 4.02, 480);  // one block of 480 samples at 120 bpm is 0.02 quarter notes: not jumped
    step(true, 8.0, 960);   // a relocation while playing: jumped
    EXPECT_EQ((std::vector<std::string>{"stopped 4.000000 jumped", "playing 4.000000 jumped", "playing 4.020000",
                                        "playing 8.000000 jumped"}),
              fRecord->fTransport);
}

TEST_F(PluginFilter, ParametersAreContinuousAboveAThousandStepsElseChoices)
{
    auto filter = makeFilter([](cFakePlug& ioPlug) {
        // Each entry holds name, default value and number of steps; 1001 steps gives a float
        // parameter and 2 steps a choice.
        ioPlug.fParams = {{"S7 FLEX1 Cut Lo", 0.25f, 1001}, {"Mode", 1.0f, 2}};
    });
    const auto& parameters = filter->getParameters();
    ASSERT_EQ(2, parameters.size());
    auto* continuous = dynamic_cast<juce::AudioParameterFloat*>(parameters[0]);
    ASSERT_NE(nullptr, continuous);
    // The ID differs from the displayed name: FLEX1 in the name is KICK1 in the ID. Hosts identify
    // a parameter by its ID, so the two must not be made equal.
    EXPECT_EQ(juce::String("S7 KICK1 Cut Lo"), continuous->getParameterID());
    EXPECT_EQ(juce::String("S7 FLEX1 Cut Lo"), continuous->getName(100));
    EXPECT_FLOAT_EQ(0.25f, continuous->get());
    // AudioParameterFloat overrides getText privately, so the call goes through the base class.
    // The second argument limits the text to 4 characters.
    EXPECT_EQ(juce::String("S7 F"), static_cast<juce::AudioProcessorParameter*>(continuous)->getText(0.5f, 4));
    auto* choice = dynamic_cast<juce::AudioParameterChoice*>(parameters[1]);
    ASSERT_NE(nullptr, choice);
    // Two steps stand for the values 0 and 1, each shown as the plug's text for that value; the
    // default 1.0 therefore selects index 1.
    EXPECT_EQ(juce::StringArray({"Mode=0.00", "Mode=1.00"}), choice->choices);
    EXPECT_EQ(1, choice->getIndex());

    parameters[0]->setValueNotifyingHost(0.75f);
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing
    // reached the plug.
    ASSERT_FALSE(fRecord->fSetParams.empty());
    EXPECT_EQ(0, fRecord->fSetParams.back().first);
    EXPECT_FLOAT_EQ(0.75f, fRecord->fSetParams.back().second);
}

TEST_F(PluginFilter, StateRoundTripsAndADamagedBlobLeavesThePlugAlone)
{
    fRecord->fState = {{"b", "2"}, {"a", "1"}};
    auto filter = makeFilter();
    juce::MemoryBlock blob;
    filter->getStateInformation(blob);
    // The explicit length 12 (4 for the magic, 2 for each of four strings) keeps the embedded
    // zeros. The literals are split because "\01" in one piece would be read as a single octal
    // escape. Keys come out in order, a before b, although b was given first.
    const std::string expected("TAVR" "a\0" "1\0" "b\0" "2\0", 12);
    EXPECT_EQ(expected, std::string(static_cast<const char*>(blob.getData()), blob.getSize()));

    // Emptied so that the comparison below can only succeed through the restored blob.
    fRecord->fState.clear();
    filter->setStateInformation(blob.getData(), static_cast<int>(blob.getSize()));
    EXPECT_EQ((PlugWrap::tPlugState{{"a", "1"}, {"b", "2"}}), fRecord->fState);
    EXPECT_EQ(1, fRecord->fSetStateCalls);

    const struct
    {
        std::string fBytes;
        const char* fLog;
    } damaged[] = {{std::string("TAVR"), "setStateInformation Failed, to small"},
                   {std::string("XAVR" "a\0" "1\0", 8), "setStateInformation Failed, not magic TAVR"},
                   {expected.substr(0, 10), "setStateInformation Failed, odd ending, count = 3, missing value: b"}};
    setTraceEnabled(true);
    for (const auto& test : damaged)
    {
        // A new capture for each case, so a message from an earlier blob can't satisfy a later
        // check.
        cCapturedLog log;
        filter->setStateInformation(test.fBytes.data(), static_cast<int>(test.fBytes.size()));
        EXPECT_TRUE(log.contains(test.fLog)) << test.fLog;
    }
    setTraceEnabled(false);
    filter->setStateInformation(nullptr, -3);
    // The count is still 1 from the good blob: neither the three damaged ones nor the null pointer
    // with a negative size reached the plug.
    EXPECT_EQ(1, fRecord->fSetStateCalls);
}

TEST_F(PluginFilter, BusesComeFromTheFirstLayoutAndAnEmptyListIsRefused)
{
    auto filter = makeFilter();
    EXPECT_EQ(1, filter->getBusCount(true));
    EXPECT_EQ(2, filter->getTotalNumOutputChannels());
    filter->prepareToPlay(44100.0, 64);
    EXPECT_EQ(2, fRecord->fNumInputs);
    EXPECT_EQ(2, fRecord->fNumOutputs);
    // With a null factory no plug can be made, so the out_of_range has to come from the empty
    // layout list.
    EXPECT_THROW(JuceWrapFilter(std::make_shared<const tBusLayouts>(), nullptr), std::out_of_range);
}

TEST_F(PluginFilter, BypassDelaysTheInputByTheLatency)
{
    auto filter = makeFilter([](cFakePlug& ioPlug) { ioPlug.fLatency = 3; });
    filter->prepareToPlay(48000.0, 8);
    juce::AudioBuffer<float> buffer(2, 8);
    // Channel 0 holds 1 to 8 and channel 1 holds 11 to 18, so mixed-up channels would show as well
    // as a wrong delay.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 8; ++i)
            buffer.setSample(c, i, static_cast<float>(1 + i + 10 * c));
    juce::MidiBuffer midi;
    filter->processBlockBypassed(buffer, midi);
    // A latency of 3 puts three zeros in front, then the first five input samples; the last three
    // don't fit in this block.
    const float expected[2][8] = {{0, 0, 0, 1, 2, 3, 4, 5}, {0, 0, 0, 11, 12, 13, 14, 15}};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(expected[c][i], buffer.getSample(c, i)) << c << "," << i;
}
