// The recorders and the queued stream blocks render without locks or allocations: recording by
// hand, recording into a ring and playing it back, queueing and playing a stream, and handing out
// WAV images between batches (the GUI side, not counted) all leave the render path clean.

#include "RecorderTestSupport.h"
#include "audio/RealtimeProbe.h"

#include "platform/common/AudioScratchPad.h"
#include "platform/common/NumericUtils.h"

using namespace RecorderTest;

TEST(RecorderRealtime, RecordingAndPlayingNeitherAllocatesNorLocks)
{
    cRootGraph graph;
    auto source = graph.add<cRampSource>("Src");
    // 1000 batches of 64 frames end at frame 64000, and 64000/65536 keeps the ramp below 1
    // throughout.
    source->fScale = 1.0f / 65536.0f;
    // 500 ms are 22050 frames, which are used up during the 345th batch. The later rounds
    // therefore also exercise a full buffer with recording still on.
    ASSERT_TRUE(graph.make("Rec", "cAudioRecorder", "msBufferLength,500"));
    ASSERT_TRUE(graph.make("SRec", "cStreamRecorder", ""));
    ASSERT_TRUE(graph.make("SPlay", "cStreamPlayer", ""));
    ASSERT_TRUE(graph.make("Ring", "cAudioRecorderAndPlayback", "size,200,enablewaveexport,1,audiovizconf,50,200"));
    graph.add<AudioTest::cMidiSourceBlock>("Midi");
    graph.connect("Midi.outMidi", "Rec.inMidi");
    graph.connect("Src.out", "Rec.in");
    graph.connect("Rec.out", "out");
    graph.connect("Src.out", "SRec.in");
    graph.connect("SRec.out", "outMono");
    graph.connect("SRec.outBuffer", "SPlay.inBuffer");
    graph.connect("SPlay.outBuffer", "outFill");
    graph.connect("SPlay.out", "outPlay");
    graph.connect("Src.out", "Ring.in");
    graph.connect("Ring.out", "outRing");
    graph.fRoot->prepare(44100.0f);
    graph.fContext.fDriveManager->rebuildDriveList();
    graph.set("Rec_Recording", 1.0f);
    graph.set("SRec_Recording", 1.0f);
    auto* pad = static_cast<Model::iAudioScratchPad*>(graph.fContext.fModel->getNamedValue("Rec"));

    Block::cAudioBatchBuffer stereo(2), mono(1);
    // A port found ahead of time, together with the batch it fills; the pointers own nothing.
    // Looking ports up by name within the loop would add string work to the counted part.
    struct cPull
    {
        Block::iProcessor* fPort;
        uint32_t fIndex;
        Block::cAudioBatchBuffer* fBatch;
    };
    std::vector<cPull> pulls;
    const auto ports = graph.fRoot->getPortManager();
    // The order is that of the data: outMono queues a batch in the stream recorder, outFill moves
    // it on to the player's queue, and outPlay can then play from there, all in one round.
    for (const char* name : {"out", "outMono", "outFill", "outPlay", "outRing"})
    {
        const uint32_t index = ports->findPort(name);
        ASSERT_NE(index, Block::kNoPort) << name;
        const bool twoChannels = std::string(name) == "out" || std::string(name) == "outRing";
        pulls.push_back({ports->getPort(index), index, twoChannels ? &stereo : &mono});
    }
    // The counters are global, so only their growth from here on is judged.
    const long allocations = gAllocations.load();
    const long locks = gLocks.load();
    double energy = 0.0;
    for (int32_t index = 0; index < 1000; ++index)
    {
        if (index == 400)
        {
            // 400 batches are waiting by now. Each later round adds one and plays one, so the
            // queue does not run dry.
            graph.set("SPlay_Playing", 1.0f);
        }
        if (index == 500)
            graph.set("Ring_PlayTrig", 1.0f);
        if (index == 600)
        {
            // Both images are built before the counting scope of this round opens, while
            // Rec_Recording is still 1.
            int32_t ringBytes = 0;
            auto* ring = static_cast<Model::iAudioScratchPad*>(graph.fContext.fModel->getNamedValue("Ring"));
            const uint8_t* ringImage = ring->getWaveFileData(ringBytes, 0.0f, 1.0f, -1, -1, true, true);
            EXPECT_NE(ringImage, nullptr);
            ring->releaseWaveFileData(ringImage);
            int32_t bytes = 0;
            const uint8_t* image = pad->getWaveFileData(bytes, 0.01f, 1.0f, 0, 0, false, true);
            EXPECT_NE(image, nullptr);
            pad->releaseWaveFileData(image);
        }
        const int32_t stamp = graph.fStamp;
        {
            const cDenormalGuard denormals;
            const cCountingScope counting;
            graph.fContext.fDriveManager->driveAll(static_cast<uint32_t>(stamp));
            for (const cPull& pull : pulls)
            {
                // The source computes its ramp from this stamp, so all pulls of a round must carry
                // the same one.
                pull.fBatch->fStamp = stamp;
                pull.fPort->process(pull.fIndex, *pull.fBatch);
            }
        }
        // Three ports share mono and outPlay is the last of them, so what is left here is the
        // player's batch.
        if (!mono.isSilent())
            energy += std::fabs(mono.fChannels[0][7]);
        graph.fStamp += Block::kBatchFrames;
    }
    EXPECT_EQ(gAllocations.load() - allocations, 0) << "allocations on the render path";
    EXPECT_EQ(gLocks.load() - locks, 0) << "locks on the render path";
    EXPECT_GT(energy, 0.0) << "the stream player did play";
}
