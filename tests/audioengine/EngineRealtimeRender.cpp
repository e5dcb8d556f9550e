// The engine's process takes no lock and allocates nothing: this program replaces the allocation
// functions and the mutex calls of the C library and counts what the render thread does while it
// renders one second through a booted engine (notifications, drive, script process function,
// host transport and parameter changes included).

#include "EngineTestSupport.h"
#include "audio/RealtimeProbe.h"

using namespace EngineTest;

namespace
{
    class EngineRealtimeRender : public cEngineTest
    {
    };
}

TEST(EngineRealtimeProbe, TheHooksSeeAllocationsAndLocks)
{
    const long allocations = gAllocations.load();
    const long locks = gLocks.load();
    {
        const cCountingScope counting;
        delete new std::vector<int>(10);
        static std::mutex mutex;
        const std::lock_guard<std::mutex> hold(mutex);
    }
    EXPECT_GT(gAllocations.load(), allocations);
    EXPECT_GT(gLocks.load(), locks);
}

TEST_F(EngineRealtimeRender, ASecondOfAudioNeitherAllocatesNorLocks)
{
    boot("cpp:proc('createBlock', 'Tone', 'cTestSine', '440', '')\n"
         "cpp:proc('createBlock', 'G1', 'cTestGain', '', 'G1_')\n"
         "cpp:proc('createBlock', 'G2', 'cTestGain', '', 'G2_')\n"
         "cpp:proc('createBlock', 'Mix', 'cMerge', '1,1', '')\n"
         "cpp:proc('createBlock', 'Sel', 'cSelector', 'in,2', 'Sel_')\n"
         "cpp:proc('connect', 'Tone.out', 'G1.in')\n"
         "cpp:proc('connect', 'inAudio', 'G2.in')\n"
         "cpp:proc('connect', 'G1.out', 'Sel.i00')\n"
         "cpp:proc('connect', 'G2.out', 'Sel.i01')\n"
         "cpp:proc('connect', 'Sel.out', 'outAudio')\n"
         "batches = 0\n"
         "function process() batches = batches + 1 end\n");
    ASSERT_TRUE(fEngine->hasProcessFunction());
    const int gainId = fModel->find("G1_Gain");
    ASSERT_GE(gainId, 0);
    fEngine->prepare(2, 2, 44100.0f, 64, false);
    cHostBuffers host(2, 441);

    const long allocations = gAllocations.load();
    const long locks = gLocks.load();
    double energy = 0.0;
    for (int call = 0; call < 100; ++call)
    {
        // Parameter and transport changes arrive between calls, as from the GUI and the host.
        if (call % 10 == 5)
            fModel->setFloat(gainId, 0.1f * static_cast<float>(call % 7));
        fEngine->setHostTransport(120.0f, 4, 4, true, call * 0.02, call == 50);
        for (int k = 0; k < 441; ++k)
            host.fData[0][k] = host.fData[1][k] = std::sin(0.05f * static_cast<float>(call * 441 + k));
        {
            const cCountingScope counting;
            fEngine->process(441, host.channels(), 2, 2, 0, nullptr);
        }
        energy += rms(host.fData[0].data(), 441);
    }
    EXPECT_EQ(gAllocations.load() - allocations, 0) << "allocations on the render path";
    EXPECT_EQ(gLocks.load() - locks, 0) << "locks on the render path";
    EXPECT_GT(energy, 1.0) << "the graph did render sound";
    EXPECT_GT(fEngine->getStamp(), 44000u);
}
