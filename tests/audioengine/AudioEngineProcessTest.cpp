// Rendering through the engine: the one-batch lag, the host frame exchange, the stamp, the debug
// monitor port, root adoption through "AudioRootPtr", and the values of the host transport.

#include "EngineTestSupport.h"

using namespace EngineTest;

namespace
{
    // Plays the host by hand: boot() builds a graph, prepare() sets channels, rate and block size,
    // and process() is called with buffers that hold the input before the call and the output
    // after it. The graph advances in batches of 64 frames and its output comes back one batch
    // late, so the first 64-frame call after a prepare runs no batch. Tests therefore render at
    // least twice before judging a sound, and refill or clear the buffers between calls. Transport
    // tests feed setHostTransport() and read the published values back from the model.
    constexpr const char* kGainChain = "cpp:proc('createBlock', 'G', 'cTestGain', '', 'G_')\n"
                                       "cpp:proc('connect', 'inAudio', 'G.in')\n"
                                       "cpp:proc('connect', 'G.out', 'outAudio')\n";

    class AudioEngineProcess : public cEngineTest
    {
    protected:
        // Works in place, so ioBuffers must have room for iFrames on every channel used. The
        // counts are those the host claims and may be lower than the buffers hold, as in the mono
        // case. Needs a booted engine.
        void processFrames(cHostBuffers& ioBuffers, int iFrames, int iInputs = 2, int iOutputs = 2)
        {
            fEngine->process(iFrames, ioBuffers.channels(), iInputs, iOutputs, 0, nullptr);
        }
    };

    class HostTransport : public cEngineTest
    {
    };
}

TEST_F(AudioEngineProcess, OutputLagsInputBy64)
{
    boot(kGainChain);
    setValue("G_Gain", 0.5f);
    fEngine->prepare(2, 2, 48000.0f, 64, false);
    cHostBuffers host(2, 64);
    std::vector<float> out;
    for (int call = 0; call < 4; ++call)
    {
        // Without this the output of the previous call would be fed back in as new input.
        host.zero();
        // The audio input judges every fourth sample, so the impulse sits on one of them.
        if (call == 0)
            host.fData[0][12] = host.fData[1][12] = 1.0f;
        processFrames(host, 64);
        out.insert(out.end(), host.fData[0].begin(), host.fData[0].end());
        EXPECT_EQ(host.fData[0], host.fData[1]);
    }
    // The impulse enters at frame 12 and leaves at 64 + 12 = 76, halved by the gain.
    for (size_t k = 0; k < out.size(); ++k)
        EXPECT_EQ(out[k], k == 76 ? 0.5f : 0.0f) << "frame " << k;
    // Four calls less the first make three batches, at stamps 0, 64 and 128. "TimeStamp" keeps the
    // stamp of the last batch, getStamp() the next one, 192.
    EXPECT_EQ(value("TimeStamp"), 128.0f) << "three batches ran, the last at stamp 128";
    EXPECT_EQ(fEngine->getStamp(), 192u);
}

TEST_F(AudioEngineProcess, SineThroughGainRendersAtTheGainLevel)
{
    boot("cpp:proc('createBlock', 'Tone', 'cTestSine', '1000', '')\n"
         "cpp:proc('createBlock', 'G', 'cTestGain', '', 'G_')\n"
         "cpp:proc('connect', 'Tone.out', 'G.in')\n"
         "cpp:proc('connect', 'G.out', 'outAudio')\n");
    setValue("G_Gain", 0.25f);
    // The last argument marks offline rendering and shows up below as "IsOffline".
    fEngine->prepare(2, 2, 48000.0f, 64, true);
    const int frames = 48000;
    cHostBuffers host(2, 100);  // calls of 100 frames split batches as a host would
    std::vector<float> rendered;
    for (int done = 0; done < frames; done += 100)
    {
        host.zero();
        processFrames(host, 100);
        rendered.insert(rendered.end(), host.fData[1].begin(), host.fData[1].end());
    }
    // A sine of amplitude 0.25 has an RMS of 0.25 / sqrt(2); the first batch is the lag's silence.
    EXPECT_EQ(rms(rendered.data(), 64), 0.0);
    // A period is 48 frames, so the 47936 frames measured are not a whole number of periods; the
    // tolerance covers the remainder.
    EXPECT_NEAR(rms(rendered.data() + 64, frames - 64), 0.25 / std::sqrt(2.0), 1e-4);
    // Frame 64 + k of the host is frame k of the graph: the sine from its first stamp.
    for (int k : {0, 7, 1000})
        EXPECT_NEAR(rendered[64 + k], 0.25 * std::sin(2.0 * M_PI * 1000.0 * k / 48000.0), 1e-6) << k;
    EXPECT_EQ(value("IsOffline"), 1.0f);
    EXPECT_EQ(value("SampleRate"), 48000.0f);
}

TEST_F(AudioEngineProcess, HostFrameExchangeCases)
{
    boot(kGainChain);
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    cHostBuffers host(2, 64);

    // Mono host output of a stereo root: the average of left and right.
    host.fData[0].assign(64, 0.5f);
    host.fData[1].assign(64, 0.25f);
    // This call only supplies input. Its samples come out of the next call, which is the one
    // rendered to mono: (0.5 + 0.25) / 2 = 0.375.
    processFrames(host, 64);
    host.fData[0].assign(64, 0.5f);
    host.fData[1].assign(64, 0.25f);
    processFrames(host, 64, 2, 1);
    EXPECT_FLOAT_EQ(host.fData[0][3], 0.375f);
    EXPECT_EQ(value("NumOutChannels"), 1.0f) << "a changed channel count is written back";

    // "ProcessDriveMul" 2: 128 graph frames a call, two batches; -32: 32 frames whatever the host gives.
    const uint32_t before = fEngine->getStamp();
    setValue("ProcessDriveMul", 2.0f);
    // Delivers the changed multiplier before the next call, whose number of graph frames depends
    // on it.
    fModel->processNotifications(fBindingHandle);
    processFrames(host, 64);
    EXPECT_EQ(fEngine->getStamp() - before, 128u);
    // A negative value is a fixed frame count per call. The 4 * 17 = 68 host frames play no part:
    // 4 * 32 = 128 graph frames run, which is two batches.
    setValue("ProcessDriveMul", -32.0f);
    fModel->processNotifications(fBindingHandle);
    const uint32_t mark = fEngine->getStamp();
    for (int call = 0; call < 4; ++call)
        processFrames(host, 17);
    EXPECT_EQ(fEngine->getStamp() - mark, 128u) << "4 calls of 32 graph frames";
}

TEST_F(AudioEngineProcess, StampWrapsAfter24Bits)
{
    boot(kGainChain);
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    // Starts one batch short of the wrap, sparing the 262143 batches it would take to get there. A
    // float holds whole numbers exactly up to 2^24, so a stamp kept within 24 bits survives being
    // published as one.
    fEngine->setStampForTesting((1u << 24) - 64);
    fEngine->runBatchForTesting();
    EXPECT_EQ(value("TimeStamp"), static_cast<float>((1u << 24) - 64));
    EXPECT_EQ(fEngine->getStamp(), 0u);
    // Counts the wrap, so the stamp starting again at 0 can be told from a fresh start.
    EXPECT_EQ(value("TimeStampHigh"), 1.0f);
}

TEST_F(AudioEngineProcess, RootWithoutOutputStaysSilentAndKeepsItsStamp)
{
    // Nothing is connected to "outAudio", so the root has no output to render.
    boot("cpp:proc('createBlock', 'G', 'cTestGain', '', 'G_')\n");
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    cHostBuffers host(2, 64);
    fModel->setMonitorEnabled(true);
    for (int call = 0; call < 3; ++call)
    {
        // Loud input in the shared buffer shows that the engine writes silence and does not just
        // leave the buffer alone.
        host.fData[0].assign(64, 1.0f);
        processFrames(host, 64);
        EXPECT_EQ(host.fData[0][5], 0.0f);
    }
    EXPECT_EQ(fEngine->getStamp(), 0u);
    EXPECT_EQ(value("TimeStamp"), 0.0f);
    EXPECT_GE(value("MonitorSetCountMax"), 0.0f);
}

TEST_F(AudioEngineProcess, DebugMonitorPortIsHeardInsteadOfTheOutput)
{
    // The tone chain inside "Fx" leads nowhere, and the output passes the host input straight
    // through. With silent input, any sound must come from the monitored port.
    boot("cpp:proc('createBlock', 'Fx', 'cContainer', 'in,2,out,2', '')\n"
         "cpp:proc('createBlock', 'Fx/Tone', 'cTestSine', '1000', '')\n"
         "cpp:proc('createBlock', 'Fx/Gain', 'cTestGain', '', 'G_')\n"
         "cpp:proc('connect', 'Fx/Tone.out', 'Fx/Gain.in')\n"
         "cpp:proc('connect', 'inAudio', 'outAudio')\n");
    setValue("G_Gain", 0.5f);
    fEngine->prepare(2, 2, 48000.0f, 64, false);
    cHostBuffers host(2, 64);
    // Returns the level of the second call only; the first flushes what the lag still holds. Both
    // calls get cleared buffers, since the output of one would otherwise be the input of the next.
    const auto renderTwice = [&] {
        host.zero();
        processFrames(host, 64);
        host.zero();
        processFrames(host, 64);
        return rms(host.fData[0].data(), 64);
    };
    EXPECT_EQ(renderTwice(), 0.0) << "the output passes the silent host input";

    const int port = fModel->find("AudioDebugMonitorPort");
    fModel->setString(port, "Root/Fx/Gain.out", -1);
    renderTwice();  // the change arrives during the next batch
    // 64 frames are one and a third periods of the 48-frame sine, so the level of a single block
    // shifts with its phase, by up to about 0.018 here.
    EXPECT_NEAR(renderTwice(), 0.5 / std::sqrt(2.0), 0.02);

    // In order: an unknown block, an unknown port, a path that lacks both root and port, and a
    // block without a port.
    for (const char* refused : {"Root/Nobody.out", "Root/Fx/Gain.nothing", "Fx", "Root/Fx/Gain"})
    {
        fModel->setString(port, refused, -1);
        renderTwice();
        EXPECT_EQ(renderTwice(), 0.0) << refused << ": refused, the monitor is off";
    }
    // Turns the monitor on again, so that the empty value has something to switch off.
    fModel->setString(port, "Root/Fx/Gain.out", -1);
    renderTwice();
    fModel->setString(port, "", -1);
    renderTwice();
    EXPECT_EQ(renderTwice(), 0.0) << "an empty value returns to outAudio";
}

TEST_F(AudioEngineProcess, AdoptsTheRootNamedInAudioRootPtr)
{
    boot(kGainChain);
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    EXPECT_EQ(value("AudioRootPtrCount"), 0.0f) << "the boot root is no adoption";

    const int ptrId = fModel->find("AudioRootPtr");
    cHostBuffers host(2, 64);
    std::vector<std::shared_ptr<Block::iBlock>> roots;
    std::vector<LiveObjects::cToken> tokens;
    for (int n = 0; n < 3; ++n)
    {
        // Each round builds a complete root outside the engine, with the same factory, model and
        // drive manager that the boot script's blocks use.
        std::shared_ptr<Block::iBlock> root = createRootContainerBlock(fEngine->getBlockFactory(), fModel);
        Block::cBlockConstructArgs args;
        args.fPath = "Root/G";
        args.fType = "cTestGain";
        args.fModel = fModel;
        args.fBindingHandle = fBindingHandle;
        // A prefix of its own gives every root a separate gain value: "R0_Gain" is 0.1, "R1_Gain"
        // 0.2 and "R2_Gain" 0.3. The level heard therefore tells which root is playing.
        args.fParamPrefix = "R" + std::to_string(n) + "_";
        args.fDriveManager = fDrives;
        std::shared_ptr<Block::iBlock> gain;
        fEngine->getBlockFactory()->createBlock(gain, args);
        root->asConstruct()->addBlock("G", gain);
        root->asConstruct()->connect("inAudio00", "G.in");
        root->asConstruct()->connect("G.out", "outAudio");
        fModel->setFloat(fModel->find((args.fParamPrefix + "Gain").c_str()), 0.1f * (n + 1));
        // The token is what makes the root findable by number, so it is kept in the vector
        // together with the root itself.
        tokens.emplace_back(root);
        roots.push_back(root);
        // Written before prepare(), after which the new root must be in place and counted.
        writeAudioRootTokens(fModel, ptrId, {tokens.back().get()});
        fEngine->prepare(2, 2, 44100.0f, 64, false);
        EXPECT_EQ(fEngine->getRootBlock(), root);
        EXPECT_EQ(value("AudioRootPtrCount"), static_cast<float>(n + 1));
        host.fData[0].assign(64, 1.0f);
        processFrames(host, 64);
        host.fData[0].assign(64, 1.0f);
        // The second call is the one that is heard, because the first after prepare() runs no
        // batch.
        processFrames(host, 64);
        EXPECT_FLOAT_EQ(host.fData[0][0], 0.1f * (n + 1)) << "root " << n << " is heard, fed by input 0";
        // By now the engine plays the second root, so the test can let go of the first. The
        // remaining round and the calls after the loop then render without it.
        if (n == 1)
        {
            // The first root goes; the audio input must no longer reach into it.
            tokens[0].reset();
            roots[0].reset();
        }
    }
    // Further batches give a connection left over to the first root a chance to be used before the
    // counter is read.
    for (int call = 0; call < 4; ++call)
        processFrames(host, 64);
    EXPECT_EQ(lateCalls().load(), 0);

    // Tokens that name nothing keep the current root.
    for (const std::vector<uint64_t>& bogus : {std::vector<uint64_t>{0x1234}, std::vector<uint64_t>{}})
    {
        writeAudioRootTokens(fModel, ptrId, bogus);
        fEngine->prepare(2, 2, 44100.0f, 64, false);
        EXPECT_EQ(fEngine->getRootBlock(), roots[2]);
        EXPECT_EQ(value("AudioRootPtrCount"), 3.0f);
    }
}

TEST_F(AudioEngineProcess, ScriptProcessRunsEveryBatchAndQueuesMidi)
{
    // The script passes its own batch count as the event position, so each queued event tells
    // which batch made it. Four calls run three batches, and the last event has position 3.
    boot(std::string(kGainChain) +
         "batches = 0\n"
         "function process() batches = batches + 1; cpp:proc('pushMidiEvent', batches, 144, 60, 100, 0) end\n");
    ASSERT_TRUE(fEngine->hasProcessFunction());
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    cHostBuffers host(2, 64);
    for (int call = 0; call < 4; ++call)
        processFrames(host, 64);
    const std::vector<PlugWrap::cMidiEvent>& events = fEngine->getPendingMidi();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].fPosition, 3);
    EXPECT_EQ(events[2].fStatus, 144);
    EXPECT_EQ(events[2].fData1, 60);
    EXPECT_EQ(events[2].fData2, 100);
    EXPECT_EQ(events[2].fZero, 0);
    // A new prepare discards the events still waiting.
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    EXPECT_TRUE(fEngine->getPendingMidi().empty());
}

TEST_F(AudioEngineProcess, LatencySamplesAt48k)
{
    boot("");
    fEngine->prepare(2, 2, 48000.0f, 64, false);
    // Positive amounts are seconds: 0.01 * 48000 = 480. Small negative ones are seconds rounded up
    // to whole batches: 480 becomes 512, and 4.8 becomes 64. The amounts -2 and -1.5 count batches
    // instead, also rounded up, so both give 2 * 64 = 128.
    struct
    {
        double fAmount;
        double fSamples;
    } cases[] = {{0.01, 480}, {-0.01, 512}, {-2, 128}, {-1.5, 128}, {0, 0}, {-0.0001, 64}};
    for (const auto& c : cases)
    {
        Lua::LuaValueList results;
        fEngine->proc("getLatencySamples", {"getLatencySamples", c.fAmount}, results);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].asNumber(), c.fSamples) << c.fAmount;
    }
}

TEST_F(AudioEngineProcess, PendingMidiIsBounded)
{
    boot("");
    fEngine->prepare(2, 2, 48000.0f, 64, false);
    Lua::LuaValueList results;
    // Goes ten past the capacity with no batch in between. The surplus events are dropped without
    // an exception and the queue stays at its limit.
    for (size_t k = 0; k < kPendingMidiCapacity + 10; ++k)
        fEngine->proc("pushMidiEvent", {"pushMidiEvent", 10, 144, 60, 100, 0}, results);
    EXPECT_EQ(fEngine->getPendingMidi().size(), kPendingMidiCapacity);
}

TEST_F(AudioEngineProcess, BogusSampleRateIsIgnored)
{
    boot("");
    QVR::Test::cCapturedLog log;
    // Tracing is on only around the prepare calls, so that the warning reaches the captured log.
    setInfoTraceEnabled(true);
    fEngine->prepare(2, 2, 100.0f, 64, false);
    EXPECT_EQ(value("SampleRate"), 44100.0f);
    fEngine->prepare(2, 2, 96000.0f, 64, false);
    // Comes after a valid rate to show that a refused one keeps the last accepted rate, 96000, and
    // does not return to 44100.
    fEngine->prepare(2, 2, 1e9f, 64, false);
    setInfoTraceEnabled(false);
    EXPECT_EQ(value("SampleRate"), 96000.0f);
    EXPECT_TRUE(log.contains("Warning! Ignoring bogus sample rate info received from host!"));
}

TEST_F(HostTransport, PublishesTheHostsValues)
{
    boot("");
    // A denominator of 0 counts as 4, so 3 and 0 read as 3/4. The position is in quarter notes of
    // 1920 ticks: 2.25 * 1920 = 4320, split into beat 2 and fraction 0.25.
    fEngine->setHostTransport(100.0f, 3, 0, true, 2.25, false);
    EXPECT_EQ(text("HostTimeSign"), "3/4");
    EXPECT_EQ(value("HostTimeSignRatio"), 0.75f);
    EXPECT_EQ(value("HostPosition"), 4320.0f);
    EXPECT_EQ(value("HostPositionBeat"), 2.0f);
    EXPECT_EQ(value("HostPositionFrac"), 0.25f);
    EXPECT_EQ(value("HostTempo"), 100.0f);
    EXPECT_EQ(value("HostIsPlaying"), 1.0f);

    // 6/8 keeps the ratio and so the text.
    fEngine->setHostTransport(100.0f, 6, 8, true, 2.25, false);
    EXPECT_EQ(text("HostTimeSign"), "3/4");
    // With both parts 0 the signature falls back to 4/4.
    fEngine->setHostTransport(100.0f, 0, 0, true, 2.25, false);
    EXPECT_EQ(text("HostTimeSign"), "4/4");

    fEngine->setHostStopped();
    EXPECT_EQ(value("HostIsPlaying"), 0.0f);
}

TEST_F(HostTransport, ResyncsAndTheFirstBeatMark)
{
    boot("");
    int resyncWrites = 0;
    struct cCounter : Model::iObserver
    {
        int& fCount;
        explicit cCounter(int& iCount) : fCount(iCount) {}
        void objectChanged(int, int, Model::cNotificationItem*) override { ++fCount; }
    } counter(resyncWrites);
    const int resyncId = fModel->find("HostResyncPosition");
    // The test never calls processNotifications() for this handle, so the counts below depend on
    // writes being reported as they happen.
    const Model::tObserverHandle direct = fModel->createObserverHandle(nullptr, true, -1);
    fModel->addListener(direct, resyncId, 0, &counter, true);

    // A one-shot request: the next transport call stores its position, 1.0 * 1920, as the first
    // beat offset and sets this back to 0.
    setValue("HostMarkFirstBeat", 1.0f);
    fEngine->setHostTransport(120.0f, 4, 4, true, 1.0, true);
    EXPECT_EQ(value("HostResyncPosition"), 1920.0f);
    EXPECT_EQ(value("HostResyncBeatPosition"), 1.0f);
    EXPECT_EQ(value("HostFirstBeatOffset"), 1920.0f);
    EXPECT_EQ(value("HostMarkFirstBeat"), 0.0f);
    // Only the difference from here on is checked, so earlier notifications do not matter.
    const int afterFirst = resyncWrites;
    // The same position again would be no change to observers, so the engine first writes 1921 and
    // then 1920.
    fEngine->setHostTransport(120.0f, 4, 4, true, 1.0, true);
    EXPECT_EQ(resyncWrites - afterFirst, 2) << "position + 1, then the position again";
    EXPECT_EQ(value("HostResyncPosition"), 1920.0f);
    // The counter is a local object and must be unregistered before it goes out of scope, or the
    // model would keep a dangling pointer.
    fModel->removeListener(direct, resyncId, 0, &counter);
}

TEST_F(HostTransport, OwnTransportAdvancesWithTheFrames)
{
    boot(kGainChain);
    fEngine->prepare(2, 2, 48000.0f, 64, false);
    setValue("HostTempo", 120.0f);
    setValue("HostPosition", 100.0f);
    setValue("OverrideHostTransport", 1.0f);
    // Every argument differs from the engine's own state, so any that slipped through would
    // disturb the tempo or the position.
    fEngine->setHostTransport(60.0f, 3, 4, false, 9.0, true);
    EXPECT_EQ(value("HostTempo"), 120.0f) << "the host is ignored while the engine runs its own transport";

    cHostBuffers host(2, 480);
    fEngine->process(480, host.channels(), 2, 2, 0, nullptr);
    EXPECT_EQ(value("HostIsPlaying"), 1.0f);
    // Read after one call, so the measured stretch is exactly 100 * 480 = 48000 frames, one
    // second. Two quarter notes of 1920 ticks make the 3840 expected.
    const float start = value("HostPosition");
    for (int call = 0; call < 100; ++call)
        fEngine->process(480, host.channels(), 2, 2, 0, nullptr);
    EXPECT_NEAR(value("HostPosition") - start, 3840.0f, 0.05f) << "120 quarter notes a minute: 3840 ticks a second";

    setValue("OverrideHostTransport", 0.0f);
    fEngine->process(480, host.channels(), 2, 2, 0, nullptr);
    EXPECT_EQ(value("ForceResync"), 0.0f);
    // 3840 ticks over 48000 frames are 0.08 a frame. The resync holds the position at the start of
    // this call, while "HostPosition" has already moved on by its 480 frames, or 38.4 ticks.
    EXPECT_NEAR(value("HostResyncPosition"), value("HostPosition") - 0.08f * 480, 0.5f)
        << "switching it off takes the position as a resync";
}
