#include "SamplerTestSupport.h"

#include "platform/audio/samplers/GranularSamplerBlock.h"

#include <algorithm>

using namespace SamplerTest;
using Block::cAudioBatchBuffer;
using Block::cGranularSamplerBlock;

namespace
{
    struct GranularSampler : ::testing::Test, cSamplerGraph
    {
        std::shared_ptr<cGranularSamplerBlock> fGranular;
        std::shared_ptr<AudioTest::cMidiSourceBlock> fMidi;
        std::shared_ptr<Block::cSampleSourceBuffer> fBuffer = rampBuffer(20000);
        cAudioBatchBuffer fOut{2};

        void build(float iRate = 44100.0f)
        {
            fMidi = add<AudioTest::cMidiSourceBlock>("Midi");
            fGranular = std::dynamic_pointer_cast<cGranularSamplerBlock>(make("Gran", "cGranularSampler", ""));
            ASSERT_TRUE(fGranular);
            connect("Midi.outMidi", "Gran.inMidi");
            connect("Gran.out", "out");
            fRoot->prepare(iRate);
            publish("Gran", fBuffer);
        }
        std::vector<int32_t> sortedAges() const
        {
            std::vector<int32_t> ages;
            for (const Block::cGrain& grain : fGranular->getGrains())
                if (!grain.isIdle())
                    ages.push_back(grain.fAge);
            std::sort(ages.begin(), ages.end());
            return ages;
        }
        void wake() { fMidi->activate(0, static_cast<uint32_t>(fStamp)); }
    };
}

TEST_F(GranularSampler, NewListResetsStartAndLengthAndIsAcknowledgedOnce)
{
    build();
    set("Gran_SampleStart", 7.0f);
    set("Gran_PlayPos", 0.5f);
    batch(fOut);
    EXPECT_EQ(get("Gran_SampleSourcePtrCount"), 1.0f);
    EXPECT_EQ(get("Gran_SampleStart"), 0.0f);
    EXPECT_EQ(get("Gran_SampleLength"), 20000.0f);
    batch(fOut);
    EXPECT_EQ(get("Gran_SampleSourcePtrCount"), 1.0f);
    // A script's start and length beyond the list are held to it.
    set("Gran_SampleStart", 19990.0f);
    set("Gran_SampleLength", 1.0e9f);
    set("Gran_PlayMode", 2.0f);
    for (int k = 0; k < 20; ++k)
        batch(fOut);
    for (const Block::cGrain& grain : fGranular->getGrains())
    {
        if (!grain.isIdle())
        {
            EXPECT_LT(grain.fSourceIndex + 1, 10);
        }
    }
}

TEST_F(GranularSampler, DirectModeAtTheSamplesOwnSpeedReadsFramesInOrder)
{
    build();
    set("Gran_PlayMode", 1.0f);  // mode 0, advancing by itself
    set("Gran_PlayRate", 0.0f);  // at the sample's own speed, from position 0
    batch(fOut);
    ASSERT_EQ(fOut.fGain, 1.0f);
    const float amp = cGranularSamplerBlock::amplitudeGain(0.758f);
    EXPECT_NEAR(amp, 1.0f, 0.01f);
    // The filtered position starts at 0 and follows at once: one source frame per output sample.
    for (int j = 0; j < 64; j += 9)
    {
        EXPECT_NEAR(fOut.fChannels[0][j], fBuffer->getChannel(0)[j + 1] * amp, 1e-5f) << j;
        EXPECT_NEAR(fOut.fChannels[1][j], fBuffer->getChannel(1)[j + 1] * amp, 1e-5f) << j;
    }
    EXPECT_NEAR(get("Gran_PlayPos"), 64.0f / 20000.0f, 1e-6f);
}

TEST_F(GranularSampler, IntervalModeStartsAGrainEveryInterval)
{
    build(48000.0f);
    set("Gran_PlayMode", 2.0f);  // interval grains, position held
    set("Gran_PlayPos", 0.5f);
    set("Gran_EmitInterval", 5.0f);  // 240 samples at 48 kHz
    for (int k = 0; k < 10; ++k)
        batch(fOut);
    EXPECT_EQ(sortedAges(), (std::vector<int32_t>{160, 400, 640}));
    EXPECT_EQ(fOut.fGain, 1.0f);
}

TEST_F(GranularSampler, QuietAmplitudeStopsAndNoteOffFades)
{
    build();
    set("Gran_PlayMode", 6.0f);  // a grain whenever one is idle
    set("Gran_PlayPos", 0.5f);
    batch(fOut);
    ASSERT_GT(fGranular->getSoundingGrains(), 0);

    fMidi->fEvents = {AudioTest::midiEvent(0, 0x80, 60, 0)};
    wake();
    batch(fOut);
    fMidi->fEvents.clear();
    EXPECT_EQ(fGranular->getSoundingGrains(), 0) << "a note-off ends the grains";
    EXPECT_EQ(get("Gran_PlayPos"), 1.0f);
    EXPECT_TRUE(fOut.isSilent());

    // A note-on restarts the position; the grains come back.
    fMidi->fEvents = {AudioTest::midiEvent(0, 0x90, 60, 100)};
    wake();
    batch(fOut);
    fMidi->fEvents.clear();
    EXPECT_EQ(get("Gran_PlayPos"), 0.0f);
    set("Gran_PlayPos", 0.5f);
    wake();
    batch(fOut);
    ASSERT_GT(fGranular->getSoundingGrains(), 0);

    set("Gran_Amplitude", 0.005f);
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent());
    EXPECT_EQ(fGranular->getSoundingGrains(), 0) << "grains stop at once";
}

TEST_F(GranularSampler, ControllersWriteTheParameters)
{
    build();
    struct cCase
    {
        uint8_t fController, fValue;
        const char* fName;
        float fExpected;
    };
    const cCase cases[] = {
        {1, 127, "Gran_PlayPos", 1.0f},          {5, 20, "Gran_EmitInterval", 10.0f},
        {71, 32, "Gran_PlayRate", 2.0f},         {72, 127, "Gran_GrainPlayRateJitter", 1.0f},
        {73, 50, "Gran_DestPosJitter", 5.0f},    {74, 127, "Gran_SourcePosJitter", 1.0f},
        {75, 6, "Gran_PlayMode", 6.0f},          {91, 0, "Gran_GrainLength", 0.0f},
        {93, 63, "Gran_GrainLengthJitter", 0.5f}, {2, 127, "Gran_PlayPosFiltered", 1.0f},
    };
    for (const cCase& c : cases)
    {
        fMidi->fEvents = {AudioTest::midiEvent(0, 0xB3, c.fController, c.fValue)};
        wake();
        fGranular->activate(0, static_cast<uint32_t>(fStamp));
        batch(fOut);
        EXPECT_FLOAT_EQ(get(c.fName), c.fExpected) << "controller " << int(c.fController);
    }
}

TEST_F(GranularSampler, WildSettingsStayInsideTheSample)
{
    // Jitter far beyond the sample, rates at or below 0 and one-address lists: no read outside
    // the data (the sanitizer build watches), no grain that never ends.
    build();
    set("Gran_PlayMode", 6.0f);  // a grain whenever one is idle
    set("Gran_PlayPos", 0.01f);
    set("Gran_SourcePosJitter", 1000.0f);
    set("Gran_GrainLengthJitter", 3.0f);
    for (int k = 0; k < 50; ++k)
    {
        batch(fOut);
        for (const Block::cGrain& grain : fGranular->getGrains())
        {
            if (!grain.isIdle())
            {
                ASSERT_TRUE(grain.fSourceIndex >= 0 && grain.fSourceIndex < 20000) << grain.fSourceIndex;
            }
        }
    }
    // Grains already sounding live at most 4 x 40.5 ms (length jitter 3): about 112 batches.
    set("Gran_GrainLengthJitter", 0.0f);
    set("Gran_GrainPlayRate", 0.0f);
    for (int k = 0; k < 150; ++k)
        batch(fOut);
    EXPECT_EQ(fGranular->getSoundingGrains(), 0) << "grains of rate 0 do not start";
    set("Gran_GrainPlayRate", -1.0f);
    batch(fOut);
    EXPECT_EQ(fGranular->getSoundingGrains(), 0);

    writeList("Gran", {fBuffer->getToken()});
    batch(fOut);
    EXPECT_TRUE(fOut.isSilent()) << "half a pair is no source";
}
