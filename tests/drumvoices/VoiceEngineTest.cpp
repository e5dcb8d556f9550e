// The drum sampler's voice engine played by MIDI: a kit made at run time (WAV files written with
// libsndfile, kit-piece and stack files) scanned by the services object, notes rendered batch by
// batch into the engine channels: onsets to the frame, velocity layers, round robin, chokes,
// stealing at the voice limits, pedals, and notes whose samples are not in memory yet.

#include "ServicesTestSupport.h"
#include "VoiceTestSupport.h"

#include "platform/audio/BlockInterfaces.h"
#include "platform/audio/PWSampler/AudioEngine.h"
#include "platform/audio/PWSampler/KitPieceSlotParams.h"
#include "platform/audio/PWSampler/VoiceUnits.h"
#include "platform/audio/PWSampler/VoiceWindowPacer.h"
#include "platform/audio/drums/MultiSampleStack.h"
#include "platform/audio/drums/SampleManager.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/services/SampleScanning.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace QVR::Test;

namespace
{
    void writeWav(const std::string& iPath, const std::vector<float>& iFrames)
    {
        std::filesystem::create_directories(std::filesystem::path(iPath).parent_path());
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(iPath.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr) << iPath;
        sf_writef_float(file, iFrames.data(), sf_count_t(iFrames.size()));
        sf_close(file);
    }

    std::vector<float> impulse(float iValue, size_t iFrames = 3000)
    {
        std::vector<float> frames(iFrames, 0.0f);
        frames[0] = iValue;
        return frames;
    }

    std::string text(std::initializer_list<std::string> iLines)
    {
        std::string all;
        for (const std::string& line : iLines)
            all += line + "\n";
        return all;
    }

    // A stack of one or more layers (lowest first), each a list of sample names.
    std::string stackFile(const std::vector<std::vector<std::string>>& iLayers)
    {
        std::string all = "Stack\n" + std::to_string(iLayers.size()) + "\t20\n\n\n0\n";
        int number = 0;
        for (size_t layer = 0; layer < iLayers.size(); ++layer)
        {
            all += " --- Layer " + std::to_string(layer + 1) + " ---\n";
            for (const std::string& name : iLayers[layer])
                all += std::to_string(number++) + "\t\t\t\t" + name + ".wav\n";
        }
        return all;
    }

    const std::string kKit = text({"OutPortName", "Main\t1\tM", "---", "KPSlotName\tVoiceStealingGroup\tMonoMix\tP_L\tP_R",
                                   "Kick\tA\tM", "HiHat\tB\tM", "---", "Note\tSlot\tStroke\tRelease\tOnset",
                                   "36\tKick\tHIT", "46\tHiHat\tOPN\tZ", "42\tHiHat\tCLS\t\tZ", "1\tKick\tPDN\tP",
                                   "2\tKick\tPUP\tQ"});

    class VoiceEngine : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            setSampleEngineFactories(&scAESampleManager::Create, &createMultiSampleStack);
            scAEStack::setMissingSampleReports(false);
            const std::string kits = domainFolder("user") + "Kits/";
            writeFile(kits + "000101_k.kpinfo", "");
            writeFile(kits + "000102_h.kpinfo", "");
            writeFile(kits + "000103_n.kpinfo", "");
            writeFile(kits + "000104_r.kpinfo", "");
            writeWav(kits + "Kick/KiL001S0000CL_take.wav", impulse(0.25f));
            writeWav(kits + "Kick/KiL002S0000CL_take.wav", impulse(0.5f));
            writeWav(kits + "Kick/KiL002S0001CL_take.wav", impulse(0.75f));
            writeFile(kits + "Kick/000101_HIT.stackv3",
                      stackFile({{"KiL001S0000CL_take"}, {"KiL002S0000CL_take", "KiL002S0001CL_take"}}));
            writeWav(kits + "HiHat/HhO001S0000CL_take.wav", std::vector<float>(20000, 0.5f));
            writeWav(kits + "HiHat/HhC001S0000CL_take.wav", impulse(0.125f, 100));
            writeFile(kits + "HiHat/000102_OPN.stackv3", stackFile({{"HhO001S0000CL_take"}}));
            writeFile(kits + "HiHat/000102_CLS.stackv3", stackFile({{"HhC001S0000CL_take"}}));
            writeWav(kits + "Noise/NzD001S0000CL_take.wav", impulse(0.0625f));
            writeWav(kits + "Noise/NzU001S0000CL_take.wav", impulse(0.03125f));
            writeFile(kits + "Noise/000103_PDN.stackv3", stackFile({{"NzD001S0000CL_take"}}));
            writeFile(kits + "Noise/000103_PUP.stackv3", stackFile({{"NzU001S0000CL_take"}}));
            writeWav(kits + "Release/RlS001S0000CL_take.wav", impulse(0.3f));
            writeFile(kits + "Release/000104_HIT.stackv3", stackFile({{"RlS001S0000CL_take"}}));

            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
            fGlobals->scanAndManageSamples({"user"});
            fArgs.fModel = Model::makeStore(4000);
            fArgs.fObserverHandle = fArgs.fModel->createObserverHandle(nullptr, true, -1);
            fArgs.fParamPrefix = "D_";
            fArgs.fServices = fGlobals;
            fArgs.fConfig = kKit;
            preset("Kick_KPSelection", 101);
            preset("HiHat_KPSelection", 102);
        }
        void TearDown() override
        {
            fEngine.reset();
            fGlobals.reset();
            setSampleEngineFactories({}, {});
            scAEStack::setMissingSampleReports(true);
            cHermeticFolders::TearDown();
        }

        void preset(const std::string& iName, float iValue)
        {
            const int id = Model::findOrCreateFloat(fArgs.fModel, "D_" + iName, iValue, false);
            fArgs.fModel->setFloat(id, iValue);
        }
        float value(const std::string& iName) { return fArgs.fModel->getFloat(fArgs.fModel->find(iName.c_str())); }

        void make()
        {
            fEngine = std::make_unique<Block::cQZAudioEngine>(std::make_shared<Block::scAEGlobals>(), fArgs);
            fEngine->prepare(44100.0f);
            // The selected kit pieces' stacks are taken on the first idle step.
            fEngine->idleStep();
            const int channels = fEngine->getNumChannels();
            fBuffers.assign(size_t(channels), std::vector<float>(64, 0.0f));
            fPointers.clear();
            for (auto& buffer : fBuffers)
                fPointers.push_back(buffer.data());
            fSilent.assign(size_t(channels), true);
        }

        static PlugWrap::cMidiEvent event(uint8_t iStatus, uint8_t iData1, uint8_t iData2, int32_t iOffset)
        {
            PlugWrap::cMidiEvent e;
            e.fStatus = iStatus;
            e.fData1 = iData1;
            e.fData2 = iData2;
            e.fPosition = iOffset;
            return e;
        }

        // One batch of channel 0 ("M") after the events.
        std::vector<float> batch(std::initializer_list<PlugWrap::cMidiEvent> iEvents = {})
        {
            for (const PlugWrap::cMidiEvent& e : iEvents)
                fEngine->handleMidiEvent(e);
            fEngine->render(fPointers.data(), fSilent);
            return fBuffers[0];
        }

        int voices() { return int(value("D_VoiceCounter")); }

        std::shared_ptr<cTavrinGlobals> fGlobals;
        Block::cBlockConstructArgs fArgs;
        std::unique_ptr<Block::cQZAudioEngine> fEngine;
        std::vector<std::vector<float>> fBuffers;
        std::vector<float*> fPointers;
        std::vector<bool> fSilent;
    };

    bool onlyAt(const std::vector<float>& iBatch, int iFrame)
    {
        for (int n = 0; n < 64; ++n)
            if ((n == iFrame) != (iBatch[size_t(n)] != 0.0f))
                return false;
        return true;
    }
}

TEST_F(VoiceEngine, NotesStartToTheFrameWithTheirLayerAndRoundRobin)
{
    make();
    EXPECT_TRUE(fSilent[0]);
    std::vector<float> values;
    for (int offset : {0, 17, 40, 63})
    {
        const std::vector<float> out = batch({event(0x90, 36, 127, offset)});
        EXPECT_TRUE(onlyAt(out, offset)) << offset;
        EXPECT_FALSE(fSilent[0]);
        values.push_back(out[size_t(offset)]);
    }
    // The loudest layer's two round-robin samples take turns, at full level.
    for (size_t i = 0; i < values.size(); ++i)
    {
        // Level's default is 0 dB to float precision.
        EXPECT_TRUE(std::fabs(values[i] - 0.5f) < 1e-6f || std::fabs(values[i] - 0.75f) < 1e-6f) << values[i];
        if (i > 0)
        {
            EXPECT_NE(values[i], values[i - 1]) << i;
        }
    }
    EXPECT_EQ(voices(), 4);

    // The softest velocity plays the lower layer, 10 dB up for its place in the range and scaled by
    // the square of the velocity curve.
    const std::vector<float> soft = batch({event(0x90, 36, 1, 5)});
    const float expected = 0.25f * std::pow(10.0f, 0.5f) / (127.0f * 127.0f);
    EXPECT_NEAR(soft[5], expected, 1e-7f);
}

TEST_F(VoiceEngine, ClosingNoteChokesTheOpenOneOverTheMuteTime)
{
    make();
    batch({event(0x90, 46, 127, 0)});
    EXPECT_FLOAT_EQ(batch()[10], 0.5f);
    std::vector<float> out = batch({event(0x90, 42, 127, 8)});
    EXPECT_EQ(voices(), 2);
    // The released voice fades linearly by 1/1323 every 2 frames from the batch it was released in.
    EXPECT_NEAR(out[8], 0.125f + 0.5f * (1.0f - 5.0f / 1323.0f), 1e-5f);
    float last = out[63];
    int frames = 64;
    while (voices() > 0 && frames < 4000)
    {
        out = batch();
        frames += 64;
        EXPECT_LE(out[0], last + 1e-7f);
        last = out[63];
    }
    EXPECT_EQ(voices(), 0);
    EXPECT_GE(frames, 2646);
    EXPECT_LE(frames, 2646 + 3 * 64);
}

TEST_F(VoiceEngine, StealingKeepsTheActiveVoicesWithinTheLimits)
{
    // Equal limits: every note at the count steals (no spread to divide).
    preset("MinActiveVoiceCount", 2);
    preset("MaxActiveVoiceCount", 2);
    make();
    for (int i = 0; i < 5; ++i)
        batch({event(0x90, 36, 127, 0)});
    EXPECT_EQ(fEngine->getPool().countActive(false), 2);
    EXPECT_GT(fEngine->getPool().countActive(true), 2);

    // Limits above the pool: once every voice sounds, further notes are dropped.
    preset("TotalVoiceCount", 3);
    preset("MinActiveVoiceCount", 16);
    preset("MaxActiveVoiceCount", 16);
    batch();
    EXPECT_EQ(voices(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(batch({event(0x90, 36, 127, 3)})[3], 0.0f) << i;
    EXPECT_EQ(batch({event(0x90, 36, 127, 3)})[3], 0.0f);
    EXPECT_EQ(voices(), 3);
}

// Notes started in one batch find their voices without asking every sounding voice whether it
// still plays: the voices are asked once after the render, and each started voice once more.
TEST_F(VoiceEngine, NotesOfOneBatchDoNotAskEverySoundingVoice)
{
    preset("TotalVoiceCount", 200);
    preset("MinActiveVoiceCount", 200);
    preset("MaxActiveVoiceCount", 200);
    make();
    auto* stack = dynamic_cast<scAEStack*>(fGlobals->getStack(101, fGlobals->strokeTypeNameToId("HIT")).get());
    ASSERT_NE(stack, nullptr);
    const std::vector<float> samples = VoiceTest::noise(40000, 5);
    VoiceTest::cVectorSupplier supplier(samples, samples);
    const auto saved = stack->fLayers[1].fSlotSamples;
    stack->fLayers[1].fSlotSamples[0][0] = &supplier;
    stack->fLayers[1].fSlotSamples[1][0] = &supplier;
    batch();
    for (int round = 0; round < 2; ++round)
    {
        const int32_t before = supplier.fFrameCountAsks;
        for (int i = 0; i < 100; ++i)
            fEngine->handleMidiEvent(event(0x90, 36, 127, i % 64));
        // Asking every sounding voice for each note would ask thousands of times.
        EXPECT_LE(supplier.fFrameCountAsks - before, 100 * 2 + 200) << round;
        batch();
    }
    EXPECT_EQ(voices(), 200);
    fEngine->prepare(44100.0f);
    stack->fLayers[1].fSlotSamples = saved;
}

// The pool's count of active and unreleased voices and its first free voice stay what the voices
// answer one by one through a batch of starts, chokes, steals and releases.
TEST_F(VoiceEngine, ActiveCountsFollowTheVoicesThroughABatchOfEvents)
{
    preset("TotalVoiceCount", 12);
    preset("MinActiveVoiceCount", 6);
    preset("MaxActiveVoiceCount", 9);
    make();
    Block::cAEVoicePool& pool = fEngine->getPool();
    bool sawReleased = false, sawFull = false;
    auto check = [&](const std::string& iWhen) {
        int32_t all = 0, unreleased = 0, first = -1;
        for (int32_t i = 0; i < pool.fTotalVoiceCount; ++i)
        {
            Block::cAEVoice& voice = pool.voice(i);
            const bool active = voice.isActive();
            all += active ? 1 : 0;
            unreleased += active && !voice.fReleased ? 1 : 0;
            if (!active && first < 0)
                first = i;
        }
        EXPECT_EQ(pool.countActive(true), all) << iWhen;
        EXPECT_EQ(pool.countActive(false), unreleased) << iWhen;
        EXPECT_EQ(pool.firstInactive(), first) << iWhen;
        sawReleased = sawReleased || unreleased < all;
        sawFull = sawFull || first < 0;
    };
    const std::vector<std::vector<PlugWrap::cMidiEvent>> batches = {
        {event(0x90, 46, 127, 0), event(0x90, 36, 100, 3), event(0x90, 46, 90, 9)},
        {event(0x90, 42, 127, 5), event(0x90, 36, 127, 7), event(0x90, 36, 60, 8), event(0x90, 46, 127, 9)},
        {event(0x90, 36, 127, 0), event(0x90, 36, 127, 1), event(0x90, 36, 127, 2), event(0x90, 46, 127, 3),
         event(0x90, 36, 127, 4), event(0x90, 36, 127, 5), event(0x90, 36, 127, 6)},
        {event(0xB0, 120, 0, 0), event(0x90, 46, 127, 1), event(0x90, 36, 127, 2)},
        {},
        {event(0x90, 42, 127, 0), event(0x90, 46, 127, 1), event(0x90, 42, 127, 2)},
    };
    for (int round = 0; round < 3; ++round)
        for (size_t b = 0; b < batches.size(); ++b)
        {
            for (size_t e = 0; e < batches[b].size(); ++e)
            {
                fEngine->handleMidiEvent(batches[b][e]);
                check("round " + std::to_string(round) + " batch " + std::to_string(b) + " event " +
                      std::to_string(e));
            }
            batch();
            check("after batch " + std::to_string(b));
        }
    EXPECT_TRUE(sawReleased);
    EXPECT_TRUE(sawFull);
}

// 200 voices started in one batch, at several rates and offsets, do not copy their windows in the
// same batches: no batch copies more than a fraction of what filling every window at once would,
// and they sound as windows filled only when a read finds them short (here with reads that stop
// at the sample's chunks, and with a pitch bend that raises the rates while they play).
TEST_F(VoiceEngine, VoicesStartedTogetherSpreadTheirWindowCopiesAndSoundTheSame)
{
    preset("TotalVoiceCount", 200);
    preset("MinActiveVoiceCount", 200);
    preset("MaxActiveVoiceCount", 200);
    preset("PitchBendRangeUp", 7);
    auto* stack = dynamic_cast<scAEStack*>(fGlobals->getStack(101, fGlobals->strokeTypeNameToId("HIT")).get());
    ASSERT_NE(stack, nullptr);
    const auto saved = stack->fLayers[1].fSlotSamples;
    const std::vector<float> left = VoiceTest::noise(60000, 11), right = VoiceTest::noise(60000, 12);
    struct cRun
    {
        std::vector<std::vector<float>> fOut;
        std::vector<int64_t> fFramesRead;
    };
    auto play = [&](bool iPaced) {
        Block::paceVoiceWindows(iPaced);
        VoiceTest::cVectorSupplier supplier(left, right);
        supplier.fAlign = 64;
        supplier.fChunk = 2048;
        stack->fLayers[1].fSlotSamples[0][0] = &supplier;
        stack->fLayers[1].fSlotSamples[1][0] = &supplier;
        fArgs.fModel->setFloat(fArgs.fModel->find("PitchBend"), 0.5f);
        make();
        cRun run;
        for (int b = 0; b < 60; ++b)
        {
            if (b == 0)
                for (int i = 0; i < 200; ++i)
                {
                    preset("NoteTuning_36", float(i % 5 - 2));
                    fEngine->handleMidiEvent(event(0x90, 36, 127, i % 64));
                }
            if (b == 30)
                fArgs.fModel->setFloat(fArgs.fModel->find("PitchBend"), 1.0f);
            const int64_t before = supplier.fFramesRead;
            fEngine->render(fPointers.data(), fSilent);
            run.fFramesRead.push_back(supplier.fFramesRead - before);
            for (const auto& channel : fBuffers)
                run.fOut.push_back(channel);
        }
        EXPECT_EQ(voices(), 200);
        fEngine.reset();
        return run;
    };
    const cRun paced = play(true);
    const cRun unpaced = play(false);
    Block::paceVoiceWindows(true);
    stack->fLayers[1].fSlotSamples = saved;

    const int64_t filledAtOnce = 200 * int64_t(Block::cAEVoiceStream::kRingFrames);
    EXPECT_GE(*std::max_element(unpaced.fFramesRead.begin(), unpaced.fFramesRead.end()), filledAtOnce * 9 / 10);
    for (size_t b = 0; b < paced.fFramesRead.size(); ++b)
        EXPECT_LE(paced.fFramesRead[b], filledAtOnce / 6) << "batch " << b;
    ASSERT_EQ(paced.fOut.size(), unpaced.fOut.size());
    bool sounded = false;
    for (size_t i = 0; i < paced.fOut.size(); ++i)
        for (size_t n = 0; n < paced.fOut[i].size(); ++n)
        {
            ASSERT_EQ(paced.fOut[i][n], unpaced.fOut[i][n]) << "buffer " << i << " frame " << n;
            sounded = sounded || paced.fOut[i][n] != 0.0f;
        }
    EXPECT_TRUE(sounded);
}

// Voices start with the EQ coefficients a design from their own inputs gives, bit for bit, for both
// coefficient sets, while notes change the rate (tuning) and bands change their gain and width
// between them: coefficients remembered from earlier notes serve only for the same inputs.
TEST_F(VoiceEngine, StartingEQEqualsTheDesignOfItsInputs)
{
    preset("Kick_EnvFiltersEnable", 1);
    preset("Kick_EQ_Enable", 1);
    preset("Kick_Pitch_Enable", 1);
    preset("Kick_Pitch_OHRoomOffset", 0.7f);
    for (int band = 1; band <= 12; ++band)
    {
        preset("Kick_EQ_Band" + std::to_string(band) + "_Freq", band == 7 ? 0.0f : 0.2f + 0.05f * float(band));
        preset("Kick_EQ_Band" + std::to_string(band) + "_Gain", 0.5f + 0.02f * float(band));
    }
    make();
    const std::vector<std::vector<std::pair<std::string, float>>> changes = {
        {}, {{"NoteTuning_36", 3.0f}}, {}, {{"Kick_EQ_Band2_Gain", 0.9f}}, {{"Kick_EQ_Band5_Q", 0.8f}},
        {{"NoteTuning_36", 0.0f}}, {{"Kick_EQ_Band2_Gain", 0.54f}, {"Kick_EQ_Band5_Q", 0.5f}}};
    for (size_t note = 0; note < changes.size(); ++note)
    {
        for (const auto& change : changes[note])
            preset(change.first, change.second);
        // As the note starts: the batch's EQ envelope then moves the gains on.
        fEngine->handleMidiEvent(event(0x90, 36, 127, 0));
        const Block::cAEVoice& voice = fEngine->getPool().voice(int32_t(note));
        ASSERT_TRUE(voice.fPlaying && voice.fEQActive && voice.fEQDual) << note;
        const Block::cAEKPSlotParams& p = *voice.fParams;
        for (int set = 0; set < 2; ++set)
            for (int band = 0; band < Block::cAEVoiceEQSet::kBands; ++band)
            {
                if (!voice.fEQ[set].fEnabled[band])
                    continue;
                const double scale = voice.fBaseRate / 44100.0 * (set == 0 ? p.fPitchRatioClose : p.fPitchRatioAmbient);
                cBiquadCoefficients expected;
                expected.design(cBiquadCoefficients::eKind_PeakingDb,
                                static_cast<float>(std::min(std::max(p.fEQFreq[band] * scale, 0.0), 0.5)), p.fEQQ[band],
                                p.fEQGain[band]);
                const cBiquadCoefficients& got = voice.fEQ[set].fCoefficients[band];
                const std::string where = "note " + std::to_string(note) + " set " + std::to_string(set) + " band " +
                                          std::to_string(band);
                EXPECT_EQ(got.fB0, expected.fB0) << where;
                EXPECT_EQ(got.fB1, expected.fB1) << where;
                EXPECT_EQ(got.fB2, expected.fB2) << where;
                EXPECT_EQ(got.fA1, expected.fA1) << where;
                EXPECT_EQ(got.fA2, expected.fA2) << where;
                EXPECT_EQ(got.fAlpha, expected.fAlpha) << where;
                EXPECT_EQ(got.fCosW0, expected.fCosW0) << where;
            }
        EXPECT_FALSE(voice.fEQ[0].fEnabled[6]);
        batch();
    }
}

TEST_F(VoiceEngine, PedalsPlayTheirNoisesAndHoldTheNoteOff)
{
    preset("Kick_NoisesKPSelection", 103);
    preset("Kick_ReleaseKPSelection", 104);
    make();
    // Pedal pseudo-notes play at velocity 64: the square of its curve value.
    const float q = (64.0f / 127.0f) * (64.0f / 127.0f);
    // Pressing plays pseudo-note 1 (a note-on), and pseudo-note 2 as a note-off follows nothing.
    const std::vector<float> pressed = batch({event(0xB0, 64, 127, 9)});
    EXPECT_TRUE(onlyAt(pressed, 9));
    EXPECT_NEAR(pressed[9], 0.0625f * q, 1e-6f);
    batch({event(0x90, 36, 127, 0)});
    // The note-off waits for the pedal: no release sound yet.
    EXPECT_TRUE(onlyAt(batch({event(0x80, 36, 64, 20)}), -1));
    // Lifting plays pseudo-note 2 and sends the deferred note-off.
    const std::vector<float> lifted = batch({event(0xB0, 64, 0, 30)});
    EXPECT_TRUE(onlyAt(lifted, 30));
    EXPECT_GE(lifted[30], 0.03125f * q - 1e-6f);
}

TEST_F(VoiceEngine, ChannelAndVelocityZeroRules)
{
    make();
    // A note-on of velocity 0 is a note-off: nothing starts.
    EXPECT_TRUE(onlyAt(batch({event(0x90, 36, 0, 4)}), -1));
    EXPECT_EQ(voices(), 0);
    EXPECT_TRUE(onlyAt(batch({event(0x9A, 36, 127, 4)}), 4));
}

TEST_F(VoiceEngine, NoteWhoseStartIsNotInMemoryIsDroppedAfterAnUrgentRequest)
{
    make();
    auto* stack = dynamic_cast<scAEStack*>(fGlobals->getStack(101, fGlobals->strokeTypeNameToId("HIT")).get());
    ASSERT_NE(stack, nullptr);
    VoiceTest::cVectorSupplier loading(impulse(1.0f), impulse(1.0f));
    loading.fReady = false;
    const auto saved = stack->fLayers[1].fSlotSamples;
    stack->fLayers[1].fSlotSamples[0][0] = &loading;
    stack->fLayers[1].fSlotSamples[1][0] = &loading;
    EXPECT_TRUE(onlyAt(batch({event(0x90, 36, 127, 0)}), -1));
    EXPECT_EQ(loading.fRequests, (std::vector<VoiceTest::cRequest>{{2, 0, 32768}}));
    EXPECT_EQ(voices(), 0);
    loading.fReady = true;
    const int32_t uses = loading.fUses;
    EXPECT_TRUE(onlyAt(batch({event(0x90, 36, 127, 2)}), 2));
    // The voice holds one use while it plays and gives it back when the pool is reset.
    EXPECT_EQ(loading.fUses, uses + 1);
    fEngine->prepare(44100.0f);
    EXPECT_EQ(loading.fUses, uses);
    stack->fLayers[1].fSlotSamples = saved;
}

TEST_F(VoiceEngine, EnvelopesWaitForTheNoteOffset)
{
    preset("Kick_EnvFiltersEnable", 1);
    preset("Kick_AmpEnv_Enable", 1);
    preset("Kick_PitchEnv_OffsetLevel", 0.75f);  // one octave up while held
    make();
    fEngine->handleMidiEvent(event(0x90, 36, 127, 20));
    Block::cAEVoice& voice = fEngine->getPool().voice(0);
    ASSERT_TRUE(voice.fPlaying);
    float pitch[8], eq[8], amp[32];
    bool flat = true;
    ASSERT_TRUE(voice.runEnvelopes(pitch, eq, amp, flat));
    EXPECT_FALSE(flat);
    for (int step = 0; step < 10; ++step)
        EXPECT_EQ(amp[step], 0.0f) << step;
    EXPECT_GT(amp[10], 0.0f);
    EXPECT_EQ(pitch[0], 2.0f);
    EXPECT_EQ(pitch[1], 2.0f);
    EXPECT_EQ(pitch[2], 1.0f);
}

TEST_F(VoiceEngine, FilterPointsFollowTheEnvelopeBetweenExactEnds)
{
    preset("Kick_EnvFiltersEnable", 1);
    preset("Kick_Filter_Enable", 1);
    preset("Kick_Filter_Type", 20);
    preset("Kick_FilterEnv_Attack", 0.3f);
    for (int rate : {8, 1})
    {
        SCOPED_TRACE(rate);
        preset("FilterEnvUpdateRate", float(rate));
        make();
        batch({event(0x90, 36, 127, 0)});
        batch();
        Block::cAEVoice& voice = fEngine->getPool().voice(0);
        // One frame per point would need 64 points: it is served as two.
        const int n = rate == 8 ? 8 : 32;
        const cStateVariableFilter& last = voice.fSvfPoints[n - 1];
        EXPECT_EQ(last.fF, voice.fLastSvf.fF);
        const float step = (last.fF - voice.fSvfPoints[0].fF) / float(n - 1);
        EXPECT_NE(step, 0.0f);
        for (int k = 1; k < n - 1; ++k)
            EXPECT_NEAR(voice.fSvfPoints[k].fF, voice.fSvfPoints[0].fF + float(k) * step, 1e-6f) << k;
    }
}

TEST_F(VoiceEngine, CutoffIsClampedToItsNoteRange)
{
    preset("Kick_Filter_Key2Cutoff", 0.5f);
    preset("Kick_Filter_Vel2Cutoff", 0.5f);
    make();
    batch({event(0x90, 36, 127, 0)});
    Block::cAEVoice& voice = fEngine->getPool().voice(0);
    preset("Kick_Filter_Cutoff", 1.0f);
    EXPECT_NEAR(voice.filterCutoff(1.0f, 0.0f, 1.0f), 0.37968f, 1e-5f);
    preset("Kick_Filter_Cutoff", 0.0f);
    EXPECT_NEAR(voice.filterCutoff(0.0f, 0.0f, 0.0f), 440.0f * std::exp2(-57.0f / 12.0f) / 44100.0f, 1e-8f);
}

TEST_F(VoiceEngine, NoteOffModeReleasesSoundingVoicesAtTheirNextBatch)
{
    make();
    batch({event(0x90, 46, 127, 0)});
    EXPECT_FLOAT_EQ(batch()[63], 0.5f);
    preset("HiHat_NoteOffMode", 1);
    const std::vector<float> out = batch();
    EXPECT_NEAR(out[63], 0.5f * (1.0f - 32.0f / 1323.0f), 1e-5f);
}

// Voices whose signal chains run side by side in groups sound exactly as voices run one by one:
// notes of two kit pieces (different settings), several at once with the same envelopes (which
// group) and others started later (which do not), with the filter, its envelope and the EQ on.
TEST_F(VoiceEngine, GroupedVoicesSoundAsVoicesOneByOne)
{
    // Voices run side by side only in 32- and 64-byte vectors; elsewhere both sides would be the
    // same code.
    if (Block::useVoiceVectorBytes(64) < 32)
        GTEST_SKIP() << "the processor has no 32-byte vectors";
    for (const std::string piece : {"Kick", "HiHat"})
    {
        preset(piece + "_EnvFiltersEnable", 1);
        preset(piece + "_Filter_Enable", 1);
        preset(piece + "_Filter_Type", piece == "Kick" ? 1 : 21);
        preset(piece + "_Filter_Resonance", 0.3f);
        preset(piece + "_FilterEnv_Attack", 0.2f);
        preset(piece + "_EQ_Enable", 1);
        for (int band = 1; band <= 12; ++band)
        {
            preset(piece + "_EQ_Band" + std::to_string(band) + "_Freq", 0.2f + 0.05f * float(band));
            preset(piece + "_EQ_Band" + std::to_string(band) + "_Gain", 0.5f + 0.02f * float(band));
        }
    }
    preset("TotalVoiceCount", 40);
    preset("MaxActiveVoiceCount", 40);
    auto play = [&](bool iGroups) {
        Block::useVoiceGroups(iGroups);
        make();
        std::vector<std::vector<float>> out;
        for (int b = 0; b < 40; ++b)
        {
            std::vector<PlugWrap::cMidiEvent> events;
            if (b % 5 == 0)
                for (int k = 0; k < 4; ++k)
                    events.push_back(event(0x90, k % 2 == 0 ? 36 : 46, uint8_t(b % 10 == 0 ? 100 : 60), b % 3 * 7));
            if (b % 7 == 3)
                events.push_back(event(0x90, 42, 90, 11));
            for (const PlugWrap::cMidiEvent& e : events)
                fEngine->handleMidiEvent(e);
            fEngine->render(fPointers.data(), fSilent);
            for (const auto& channel : fBuffers)
                out.push_back(channel);
        }
        return out;
    };
    for (int bytes : {64, 32})
    {
        if (Block::useVoiceVectorBytes(bytes) != bytes)
            continue;
        SCOPED_TRACE(std::to_string(bytes) + "-byte vectors");
        const uint64_t before = Block::voicesRunSideBySide();
        const std::vector<std::vector<float>> grouped = play(true);
        const uint64_t afterGrouped = Block::voicesRunSideBySide();
        const std::vector<std::vector<float>> oneByOne = play(false);
        Block::useVoiceGroups(true);
        EXPECT_GT(afterGrouped, before) << "no voices ran side by side";
        EXPECT_EQ(Block::voicesRunSideBySide(), afterGrouped) << "voices ran side by side with groups off";
        ASSERT_EQ(grouped.size(), oneByOne.size());
        bool sounded = false;
        for (size_t i = 0; i < grouped.size(); ++i)
            for (size_t n = 0; n < grouped[i].size(); ++n)
            {
                ASSERT_EQ(grouped[i][n], oneByOne[i][n]) << "buffer " << i << " frame " << n;
                sounded = sounded || grouped[i][n] != 0.0f;
            }
        EXPECT_TRUE(sounded);
    }
    Block::useVoiceVectorBytes(64);
}
