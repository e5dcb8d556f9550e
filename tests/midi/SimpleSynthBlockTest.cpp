/*
 * Plays notes into a "cSimpleSynth" block and checks its voices, its audio output and the voice
 * count it writes to the model. A batch call hands events to the source and then pulls one buffer
 * of audio, so voice levels move forward only as batches are run. The sine approximation is tested
 * on its own against the standard function.
 */
#include "audio/AudioTestSupport.h"
#include "midi/MidiTestSupport.h"
#include "platform/audio/BlockFactory.h"
#include "platform/audio/Container.h"
#include "platform/audio/SimpleSynthBlock.h"
#include "platform/common/ModelUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using MidiTest::event;

namespace
{
    // The source is activated for empty batches too. The same two-channel buffer is reused for
    // each pull, so out holds the result of the latest batch; its stamp must match the source's
    // and is set before the counter moves on.
    struct cSynthRig
    {
        cSynthRig()
        {
            root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer"));
            source = std::make_shared<AudioTest::cMidiSourceBlock>(context.args("Root/Midi"));
            Block::cBlockFactory factory;
            factory.createBlock(block, context.args("Root/Synth", "cSimpleSynth", "", "S_"));
            synth = dynamic_cast<Block::cSimpleSynthBlock*>(block.get());
            root->addBlock("Midi", source);
            root->addBlock("Synth", block);
            root->connect("Midi.outMidi", "Synth.inMidi");
            block->prepare(44100.0f);
        }
        void batch(const std::vector<PlugWrap::cMidiEvent>& iEvents)
        {
            source->fEvents = iEvents;
            source->activate(Block::kFirstOutputPort, static_cast<uint32_t>(stamp));
            out.fStamp = stamp;
            stamp += 64;
            block->process(Block::kFirstOutputPort, out);
        }
        float numVoices() { return context.fModel->getFloat(context.fModel->find("S_NumVoices")); }
        // Looks at the first channel; the glide test checks that both channels are equal.
        float peak() const
        {
            float result = 0.0f;
            for (int k = 0; k < Block::kBatchFrames; ++k)
                result = std::max(result, std::fabs(out.fChannels[0][k]));
            return result;
        }

        AudioTest::cGraphContext context;
        std::shared_ptr<Block::cContainer> root;
        std::shared_ptr<AudioTest::cMidiSourceBlock> source;
        std::shared_ptr<Block::iBlock> block;
        Block::cSimpleSynthBlock* synth = nullptr;
        Block::cAudioBatchBuffer out{2};
        int32_t stamp = 0;
    };
}

TEST(SimpleSynthBlock, ApproxSineFollowsTheSine)
{
    // The argument counts whole periods. The range runs from -0.987 to 2.013, so negative values
    // and values past one period are covered, and the 0.013 keeps the samples off exact zeros and
    // peaks.
    for (int k = -40; k <= 80; ++k)
    {
        const float x = static_cast<float>(k) / 40.0f + 0.013f;
        EXPECT_NEAR(std::sin(2.0 * M_PI * x), Block::approxSine(x), 0.0012) << x;
    }
}

TEST(SimpleSynthBlock, VoicesStartGlideAndEnd)
{
    cSynthRig rig;
    // The 5 is a marker: if the block wrote its count of 0 while silent, it would be lost.
    rig.context.fModel->setFloat(rig.context.fModel->find("S_NumVoices"), 5.0f);
    rig.batch({});
    EXPECT_EQ(0.0f, rig.out.fGain) << "no voice, silent";
    EXPECT_EQ(5.0f, rig.numVoices()) << "and the count is not written";

    // Playing 69 twice gives two voices instead of restarting the first.
    rig.batch({event(3, 0x90, 69, 100), event(4, 0x91, 60, 1), event(5, 0x90, 69, 50)});
    ASSERT_EQ(3, rig.synth->getVoiceCount());
    EXPECT_EQ(3.0f, rig.numVoices());
    // The increment is the share of a period per frame. Note 69 is 440 Hz, and note 60 at about
    // 261.63 Hz gives 261.63 / 44100 = 0.0059326.
    EXPECT_EQ(440.0f / 44100.0f, rig.synth->getVoice(0).fPhaseIncrement);
    EXPECT_NEAR(0.0059326f, rig.synth->getVoice(1).fPhaseIncrement, 1e-7f);
    EXPECT_EQ(1.0f, rig.out.fGain);
    // Levels glide up from zero, so a few batches must pass before the output is loud enough to
    // measure.
    for (int b = 0; b < 10; ++b)
        rig.batch({});
    EXPECT_GT(rig.peak(), 0.1f);
    for (int k = 0; k < Block::kBatchFrames; ++k)
        ASSERT_EQ(rig.out.fChannels[0][k], rig.out.fChannels[1][k]);

    rig.batch({event(0, 0x90, 69, 0)});
    EXPECT_EQ(0.0f, rig.synth->getVoice(0).fTargetLevel) << "a velocity-0 note-on releases both voices of 69";
    EXPECT_EQ(0.0f, rig.synth->getVoice(2).fTargetLevel);
    // Note 60 was started on the second channel and is released here on the first, so releases go
    // by note number.
    rig.batch({event(0, 0x80, 60, 0)});
    // Released from about 0.2, a voice lasts some 1410 frames: 22 batches more.
    int extra = 0;
    // The bound of 40 makes a voice that never ends fail the test rather than hang it. 1410 / 64
    // is about 22.
    while (rig.synth->getVoiceCount() > 0 && extra < 40)
    {
        rig.batch({});
        ++extra;
        EXPECT_EQ(1.0f, rig.out.fGain) << "the batch in which the last voice ends still sounds";
    }
    EXPECT_NEAR(22, extra, 1);
    EXPECT_EQ(0.0f, rig.numVoices());
    rig.batch({});
    EXPECT_EQ(0.0f, rig.out.fGain);
}

TEST(SimpleSynthBlock, NoteOnAndOffInOneBatchEndAtOnce)
{
    cSynthRig rig;
    // The voice is released before its level has left zero, so the buffer is silent and the voice
    // is gone after the batch. The gain is still 1 because a voice existed during it.
    rig.batch({event(0, 0x90, 60, 100), event(1, 0x80, 60, 0)});
    EXPECT_EQ(0, rig.synth->getVoiceCount());
    EXPECT_EQ(1.0f, rig.out.fGain);
    EXPECT_EQ(0.0f, rig.peak());
    EXPECT_EQ(0.0f, rig.numVoices());
}

TEST(SimpleSynthBlock, A128thNoteIsIgnored)
{
    cSynthRig rig;
    std::vector<PlugWrap::cMidiEvent> events;
    for (int k = 0; k < 128; ++k)
        events.push_back(event(0, 0x90, static_cast<uint8_t>(k), 100));
    rig.batch(events);
    EXPECT_EQ(127, rig.synth->getVoiceCount());
    EXPECT_EQ(127.0f, rig.numVoices());
    // Voice indices run from 0 to 126. None holds note 127, the last one sent, so a full synth
    // drops the newcomer and does not take over an older voice.
    for (int k = 0; k < 127; ++k)
        ASSERT_NE(127, rig.synth->getVoice(k).fNoteNumber);
}
