/*
 * Checks how a stereo recorder block stores what it passes through, when its recording starts and
 * stops, and what its pad gives back as peaks or as a 24-bit WAV image. Each fixture test builds a
 * graph of ramp source, MIDI source and recorder, switches it through model parameters such as
 * Rec_Recording, and then pulls batches, which is when audio gets stored. The ramp's value gives
 * away its frame number, so a test can tell exactly which frames were kept. fStamp runs on through
 * a test, so tests note it before recording to work out the samples they expect.
 */
#include "RecorderTestSupport.h"

#include "platform/audio/recorders/AudioRecorderBlock.h"
#include "platform/audio/recorders/WaveImage.h"

using namespace RecorderTest;
using Block::cAudioBatchBuffer;

namespace
{
    struct AudioRecorderBlock : ::testing::Test, RecorderTest::cRootGraph
    {
        std::shared_ptr<cRampSource> fSource;
        std::shared_ptr<AudioTest::cMidiSourceBlock> fMidi;
        std::shared_ptr<Block::iBlock> fRecorder;
        cAudioBatchBuffer fOut{2};

        // Takes the recorder's settings as one "name,value" text. ASSERT_TRUE returns from this
        // function only, so the calling test goes on even after a failed build.
        void build(const std::string& iConfig = "")
        {
            fSource = add<cRampSource>("Src");
            fMidi = add<AudioTest::cMidiSourceBlock>("Midi");
            fRecorder = make("Rec", "cAudioRecorder", iConfig);
            ASSERT_TRUE(fRecorder);
            connect("Src.out", "Rec.in");
            connect("Midi.outMidi", "Rec.inMidi");
            connect("Rec.out", "out");
            // This rate turns settings in milliseconds into frames: 3 ms are 132.3 frames, cut to
            // 132.
            fRoot->prepare(44100.0f);
        }
        // Looks the pad up on each call instead of keeping a pointer, since the entry disappears
        // with the recorder and the result is null from then on.
        Model::iAudioScratchPad* pad()
        {
            return static_cast<Model::iAudioScratchPad*>(fContext.fModel->getNamedValue("Rec"));
        }
        // All batches go into the same fOut, so afterwards it shows the last one alone.
        void run(int iBatches)
        {
            for (int k = 0; k < iBatches; ++k)
                batch(fOut);
        }
        // Offers a note-on for key 60 with velocity 100 to the next batch. Tests clear fEvents
        // once that batch has run, so that the note is not offered again.
        void noteOn()
        {
            fMidi->fEvents = {AudioTest::midiEvent(0, 0x90, 60, 100)};
            fRecorder->activate(1, static_cast<uint32_t>(fStamp));
            // The recorder's MIDI input is switched off after each pull; the source wakes it.
            fMidi->activate(0, static_cast<uint32_t>(fStamp));
        }
    };
}

TEST(WaveImage, EncodesWithFadeGainAndClamp)
{
    struct cCase
    {
        std::vector<float> fIn;
        int64_t fFade;
        float fGain;
        std::vector<int32_t> fOut;
    };
    // The values agree with floor(sample * gain * 8388607.5): 0.5 gives 4194303.75 and so 4194303,
    // while -1 gives -8388607.5 and so -8388608. With gain 2, 0.75 becomes 1.5 and stops at the
    // largest 24-bit value. A fade of 1 covers two samples, with the factors 0.5 and 0.
    const cCase cases[] = {
        {{-1.0f, 1.0f, 0.5f, 0.0f}, 0, 1.0f, {-8388608, 8388607, 4194303, 0}},
        {{0.75f, -0.75f}, 0, 2.0f, {8388607, -8388608}},
        // The last 2 x fade samples fall linearly; the very last is 0.
        {{1.0f, 1.0f, 1.0f, 1.0f}, 1, 1.0f, {8388607, 8388607, 4194303, 0}},
    };
    for (const cCase& c : cases)
    {
        std::vector<uint8_t> bytes(c.fIn.size() * 3);
        Block::encodeWaveSamples(c.fIn.data(), static_cast<int64_t>(c.fIn.size()), bytes.data(), c.fFade, c.fGain);
        for (size_t k = 0; k < c.fOut.size(); ++k)
        {
            // The bytes are little-endian. They go into the upper 24 bits so that shifting back by
            // 8 carries the sign down: 00 00 80 becomes 0x80000000 and then -8388608.
            const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(bytes[3 * k]) << 8 |
                                                       static_cast<uint32_t>(bytes[3 * k + 1]) << 16 |
                                                       static_cast<uint32_t>(bytes[3 * k + 2]) << 24) >> 8;
            EXPECT_EQ(value, c.fOut[k]) << "sample " << k << " of case with gain " << c.fGain;
        }
    }
}

TEST_F(AudioRecorderBlock, ManualRecordingPassesThroughAndGivesAWavImage)
{
    build();
    EXPECT_EQ(pad()->getNumFrames(), 0);
    run(2);  // not recording yet
    EXPECT_FALSE(pad()->hasData());
    EXPECT_FLOAT_EQ(fOut.fChannels[0][5], cRampSource::expected(64 + 5, fSource->fScale)) << "passes through";

    set("Rec_Recording", 1.0f);
    // Two batches have run, so the recording starts at frame 128.
    const int32_t first = fStamp;
    run(3);
    set("Rec_Recording", 0.0f);
    run(1);
    // fStamp already points at the next batch, so this one began 64 frames earlier. The right
    // channel is the negated ramp and passes through after the stop as well.
    EXPECT_FLOAT_EQ(fOut.fChannels[1][7], -cRampSource::expected(fStamp - 64 + 7, fSource->fScale));
    ASSERT_EQ(pad()->getNumFrames(), 192);

    int32_t bytes = 0;
    const uint8_t* image = pad()->getWaveFileData(bytes, 0.0f, 1.0f, 0, 0, false, false);
    ASSERT_NE(image, nullptr);
    // The header takes 44 bytes, and each frame takes 6: two channels of three bytes.
    EXPECT_EQ(bytes, 44 + 192 * 6);
    cWaveFile wave;
    ASSERT_TRUE(readWaveImage(image, bytes, "recorder.wav", wave));
    EXPECT_EQ(wave.fChannels, 2);
    EXPECT_EQ(wave.fSampleRate, 44100);
    EXPECT_EQ(wave.fFormat, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(wave.fFrames, 192);
    for (int32_t frame = 0; frame < 192; ++frame)
    {
        const float sample = cRampSource::expected(first + frame, fSource->fScale);
        ASSERT_EQ(wave.fSamples[2 * frame], encoded(sample)) << frame;
        ASSERT_EQ(wave.fSamples[2 * frame + 1], encoded(-sample)) << frame;
    }
    pad()->releaseWaveFileData(image);

    // Until a new recording the same image comes back, whatever is asked.
    const std::vector<uint8_t> kept(image, image + bytes);
    int32_t again = 0;
    const uint8_t* second = pad()->getWaveFileData(again, 0.5f, 0.25f, 10, 20, false, true);
    ASSERT_EQ(second, image);
    EXPECT_EQ(std::vector<uint8_t>(second, second + again), kept);
    EXPECT_EQ(pad()->getWaveFileData(again, 0.0f, 1.0f, 0, 0, false, false), nullptr) << "busy until released";
    pad()->releaseWaveFileData(second);
}

TEST_F(AudioRecorderBlock, RangesAreClampedTrimmedAndEvenAligned)
{
    struct cCase
    {
        // An end of 0 stands for the end of the recording, and a negative start counts as 0.
        int32_t fStart, fEnd;
        bool fTrim;
        int32_t fFrames;  // -1: no image
        int32_t fFirst;
    };
    const cCase cases[] = {
        {3, 0, false, 126, 2},       // an odd start takes the even frame before it
        {10, 100000, false, 118, 10},  // an end beyond the recording stops at its end
        {200, 0, false, -1, 0},      // a start beyond the recording: nothing
        {50, 40, false, -1, 0},      // start after end: nothing
        {-5, 20, false, 20, 0},
        {0, 0, true, 64, 0},         // trailing silence trimmed
    };
    for (const cCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.fStart << ".." << c.fEnd);
        // Each case gets a new root while the stamp runs on. The sixth case starts at frame 640,
        // where the ramp is at 641/1024 and still clear of the clamp.
        RecorderTest::cRootGraph::fRoot = std::make_shared<Block::cContainer>(fContext.args("Root", "cContainer"));
        build();
        set("Rec_Recording", 1.0f);
        const int32_t first = fStamp;
        run(1);
        // Unlike fGain 0, a level of 0 makes the source write samples, all of them zero. The
        // recording is then 64 ramp frames followed by 64 zero frames, and trimming leaves the
        // first 64.
        fSource->fLevel = 0.0f;  // one batch of silence
        run(1);
        fSource->fLevel = -1.0f;
        ASSERT_EQ(pad()->getNumFrames(), 128);
        int32_t bytes = 0;
        const uint8_t* image = pad()->getWaveFileData(bytes, 0.0f, 1.0f, c.fStart, c.fEnd, false, c.fTrim);
        if (c.fFrames < 0)
        {
            EXPECT_EQ(image, nullptr);
            EXPECT_EQ(bytes, 0);
            continue;
        }
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(bytes, 44 + c.fFrames * 6);
        cWaveFile wave;
        ASSERT_TRUE(readWaveImage(image, bytes, "recorder-range.wav", wave));
        ASSERT_EQ(wave.fFrames, c.fFrames);
        EXPECT_EQ(wave.fSamples[0], encoded(cRampSource::expected(first + c.fFirst, fSource->fScale)));
        pad()->releaseWaveFileData(image);
        fRecorder.reset();
        fSource.reset();
        fMidi.reset();
    }
}

TEST_F(AudioRecorderBlock, PeaksKeepTheSignedValueOfLargestMagnitude)
{
    build();
    // With the default opposite signs the two channels would cancel in the mix and leave no peaks
    // to compare.
    fSource->fRightSign = 1.0f;
    fSource->fScale = -1.0f / 4096.0f;  // both sides fall: the mix is the ramp itself, negative
    set("Rec_Recording", 1.0f);
    const int32_t first = fStamp;
    run(2);
    std::vector<float> peaks;
    // 128 frames in 4 points make 32 frames each. The ramp falls, so the largest magnitude of a
    // point is in its last frame, at offset 31, and must keep its minus sign.
    pad()->getPeaks(0, 0, false, 4, peaks);
    ASSERT_EQ(peaks.size(), 4u);
    for (int point = 0; point < 4; ++point)
        EXPECT_FLOAT_EQ(peaks[point], cRampSource::expected(first + 32 * point + 31, fSource->fScale)) << point;
    peaks.clear();
    // Frames 64 to 127 are left, 32 for each point, so the second point ends at frame 127.
    pad()->getPeaks(64, 500, false, 2, peaks);  // the end is clamped to the recording
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_FLOAT_EQ(peaks[1], cRampSource::expected(first + 127, fSource->fScale));
    peaks.clear();
    pad()->getPeaks(300, 0, false, 2, peaks);
    EXPECT_TRUE(peaks.empty()) << "a range beyond the recording gives nothing";
}

TEST_F(AudioRecorderBlock, GateEndsAutomaticRecordingAfterSilence)
{
    build("msGateOffSilence,3");  // 132 frames: two quiet batches are kept, the third ends it
    EXPECT_EQ(std::dynamic_pointer_cast<Block::cAudioRecorderBlock>(fRecorder)->getGateFrames(), 132);
    set("Rec_AutoRecord", 1.0f);
    set("Rec_AutoRecordMode", 3.0f);
    run(1);
    EXPECT_EQ(get("Rec_Recording"), 0.0f);
    noteOn();
    run(1);
    EXPECT_EQ(get("Rec_Recording"), 1.0f);
    fMidi->fEvents.clear();
    run(1);
    fSource->fLevel = 0.0f;
    // The first two quiet batches bring the silence to 64 and 128 frames, still below 132, and are
    // stored. The third would make it 192 and closes the gate. Together with the two loud batches
    // before, four are kept.
    run(3);
    EXPECT_EQ(get("Rec_Recording"), 0.0f);
    EXPECT_EQ(get("Rec_RecordingStoppedCount"), 1.0f);
    EXPECT_EQ(pad()->getNumFrames(), 4 * 64) << "the batch in which the gate closes is not stored";
    run(2);
    EXPECT_EQ(pad()->getNumFrames(), 4 * 64);
}

TEST_F(AudioRecorderBlock, SilentInputEndsAutomaticRecordingStoredAsZeros)
{
    build();
    set("Rec_AutoRecord", 1.0f);
    set("Rec_AutoRecordMode", 1.0f);
    noteOn();
    run(1);
    fMidi->fEvents.clear();
    // At gain 0 the source returns before it writes the channels, so the buffer may still hold
    // older samples. The recorder has to store zeros here and not a copy of the buffer.
    fSource->fGain = 0.0f;
    run(2);
    EXPECT_EQ(get("Rec_Recording"), 0.0f);
    ASSERT_EQ(pad()->getNumFrames(), 128);
    int32_t bytes = 0;
    // The range starts at frame 64, just past the ramp, so the bytes after the header all belong
    // to the silent part.
    const uint8_t* image = pad()->getWaveFileData(bytes, 0.0f, 1.0f, 64, 0, false, false);
    ASSERT_NE(image, nullptr);
    for (int k = 44; k < bytes; ++k)
        ASSERT_EQ(image[k], 0) << k;
    pad()->releaseWaveFileData(image);
}

TEST_F(AudioRecorderBlock, NoteOnCounterAndPlayStateStartRecordings)
{
    build("GlobalPlayState,HostPlays");
    set("Rec_AutoRecord", 1.0f);
    // Mode 0: the global counter must rise above the value remembered at the last stop.
    set("NoteOnCount", 2.0f);
    run(1);
    EXPECT_EQ(get("Rec_Recording"), 1.0f);
    set("Rec_AutoRecord", 0.0f);
    set("Rec_Recording", 0.0f);
    run(1);  // stopped: 2 is remembered
    set("Rec_AutoRecord", 1.0f);
    // The counter still reads 2, which equals the remembered value, so neither batch starts a
    // recording.
    run(2);
    EXPECT_EQ(get("Rec_Recording"), 0.0f) << "the counter did not rise again";
    EXPECT_EQ(pad()->getNumFrames(), 64);
    set("NoteOnCount", 3.0f);
    run(1);
    EXPECT_EQ(get("Rec_Recording"), 1.0f);
    EXPECT_EQ(pad()->getNumFrames(), 64) << "a new recording";
    set("Rec_AutoRecord", 0.0f);
    set("Rec_Recording", 0.0f);
    run(1);

    // Mode 2: the named play state switches recording; silent input is kept as zeros while it plays.
    set("NoteOnCount", 0.0f);
    set("Rec_AutoRecordMode", 2.0f);
    set("Rec_AutoRecord", 1.0f);
    set("HostPlays", 1.0f);
    // No batch has run since HostPlays changed, so the parameter change alone has to switch the
    // recording.
    EXPECT_EQ(get("Rec_Recording"), 1.0f);
    fSource->fGain = 0.0f;
    run(3);
    EXPECT_EQ(pad()->getNumFrames(), 192);
    set("HostPlays", 0.0f);
    EXPECT_EQ(get("Rec_Recording"), 0.0f);
    EXPECT_EQ(get("Rec_AutoRecord"), 0.0f);
    run(1);
    EXPECT_EQ(pad()->getNumFrames(), 192);
}

TEST_F(AudioRecorderBlock, FullBufferRaisesOverflowAndKeepsRecording)
{
    build("msBufferLength,2");  // 88 frames
    set("Rec_Recording", 1.0f);
    run(1);
    EXPECT_EQ(get("Rec_BufferOverflow"), 0.0f);
    // The first batch leaves 24 of the 88 frames free. The second can store only that many and the
    // third none, so the count stays at 88.
    run(2);
    EXPECT_EQ(get("Rec_BufferOverflow"), 1.0f);
    EXPECT_EQ(get("Rec_Recording"), 1.0f);
    EXPECT_EQ(pad()->getNumFrames(), 88);
    set("Rec_Recording", 0.0f);
    run(1);
    set("Rec_Recording", 1.0f);
    run(1);
    EXPECT_EQ(get("Rec_BufferOverflow"), 0.0f) << "cleared by a new recording";

    // A negative length is no buffer at all, not a huge one.
    RecorderTest::cRootGraph other;
    // This graph has a context of its own, so its "Rec" is kept apart from the fixture's.
    auto none = other.make("Rec", "cAudioRecorder", "msBufferLength,-5");
    other.connect("Rec.out", "out");
    other.fRoot->prepare(44100.0f);
    EXPECT_EQ(std::dynamic_pointer_cast<Block::cAudioRecorderBlock>(none)->getCapacity(), 0);
}

TEST_F(AudioRecorderBlock, DestroyedRecorderWithdrawsItsPad)
{
    build();
    EXPECT_NE(pad(), nullptr);
    // fRecorder still owns the recorder after the graph has let go of it, so the destructor cannot
    // run before that pointer is reset too.
    fRoot.reset();
    fRecorder.reset();
    EXPECT_EQ(fContext.fModel->getNamedValue("Rec"), nullptr);
}
