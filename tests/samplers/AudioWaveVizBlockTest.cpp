/*
 * Sends a constant level through the wave display block and checks the peak history it keeps in
 * float parameters while the audio passes on. build wires Src through Viz to the output; every
 * batch adds 64 frames to the point being measured, and a full point is stored and the history
 * index moved. Silent batches leave the history standing.
 */
#include "SamplerTestSupport.h"

#include "platform/audio/samplers/AudioWaveVizBlock.h"

using namespace SamplerTest;
using Block::cAudioBatchBuffer;

namespace
{
    struct AudioWaveViz : ::testing::Test, cSamplerGraph
    {
        std::shared_ptr<AudioTest::cSourceBlock> fSource;
        std::shared_ptr<Block::cAudioWaveVizBlock> fViz;
        cAudioBatchBuffer fOut{2};

        void build(const std::string& iConfig)
        {
            fSource = add<AudioTest::cSourceBlock>("Src");
            fViz = std::dynamic_pointer_cast<Block::cAudioWaveVizBlock>(make("Viz", "cAudioWaveViz", iConfig));
            ASSERT_TRUE(fViz);
            connect("Src.out", "Viz.in");
            connect("Viz.out", "out");
            fRoot->prepare(44100.0f);
        }
        float point(int iPoint) { return get("Viz_AudioVizHistory_" + std::to_string(iPoint)); }
        float index() { return get("Viz_AudioVizHistory"); }
    };
}

TEST_F(AudioWaveViz, PointsFollowThePeakAndSilencePausesTheHistory)
{
    build("4");
    EXPECT_EQ(fViz->getPointCount(), 4);
    EXPECT_EQ(fViz->getFramesPerPoint(), 512);
    fSource->fLevel = -0.25f;  // channel 1 carries 0.75
    // 8 batches of 64 frames make the 512 frames of one point.
    for (int k = 0; k < 8; ++k)
        batch(fOut);
    EXPECT_EQ(fOut.fChannels[0][0], -0.25f) << "the audio passes unchanged";
    EXPECT_EQ(get("Viz_NonSilenceTick"), 8.0f);
    EXPECT_EQ(index(), 1.0f) << "one point per 512 frames";
    // Point names count from 1 and the index from 0, so index 1 is point 2. The peak is taken over
    // both channels.
    EXPECT_EQ(point(2), 0.75f);

    fSource->fGain = 0.0f;
    for (int k = 0; k < 8; ++k)
        batch(fOut);
    EXPECT_EQ(get("Viz_NonSilenceTick"), 8.0f);
    EXPECT_EQ(index(), 1.0f);

    set("Viz_GainOutput", 4.0f);
    set("Viz_LimitEnable", 1.0f);
    set("Viz_AudioVizHistoryMsPP", 1.0f);  // 44 frames: every batch pushes one point
    fSource->fGain = 1.0f;
    // The silent batches may have switched the source's output off, so it is woken before sound
    // can flow again.
    fSource->activate(0, static_cast<uint32_t>(fStamp));
    batch(fOut);
    batch(fOut);
    EXPECT_EQ(index(), 3.0f);
    // The peak of 0.75 times the gain of 4 is 3, which the limiter cuts to 1.
    EXPECT_EQ(point(4), 1.0f) << "limited to 1";

    set("Viz_ResetVizVectorTrig", 1.0f);
    EXPECT_EQ(get("Viz_ResetVizVectorTrig"), 0.0f);
    EXPECT_EQ(index(), 3.0f) << "a reset leaves the index";
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ(point(p), 0.0f);
    EXPECT_EQ(get("Viz_NonSilenceTick"), 11.0f);
}

TEST_F(AudioWaveViz, PointCountFromTheText)
{
    struct cCase
    {
        const char* fText;
        int32_t fPoints;
    };
    // Text that is empty, not a number, zero or negative falls back to 300 points.
    for (const cCase& c : {cCase{"", 300}, cCase{"12", 12}, cCase{"0", 300}, cCase{"-5", 300}, cCase{"mono", 300}})
    {
        cSamplerGraph graph;
        auto viz = std::dynamic_pointer_cast<Block::cAudioWaveVizBlock>(graph.make("Viz", "cAudioWaveViz", c.fText));
        ASSERT_TRUE(viz);
        EXPECT_EQ(viz->getPointCount(), c.fPoints) << c.fText;
        EXPECT_EQ(graph.get("Viz_AudioVizHistory.Size"), static_cast<float>(c.fPoints));
    }
}
