// The store-wide clock "GlobalTime": the engine advances it by the seconds each batch renders, and
// the blocks that measure time with it (the chord transform) work in a graph the engine renders.

#include "EngineTestSupport.h"

#include <sstream>
#include <string>
#include <vector>

using namespace EngineTest;

namespace
{
    // Port "outMidi": the note-ons of the notes in its configuration ("60,64,67", or none) in the first
    // batch it is pulled for, then nothing, the keys staying down. Like a live keyboard it wakes its output in
    // every batch.
    class cHeldKeysBlock : public Block::abcBlock
    {
    public:
        explicit cHeldKeysBlock(const Block::cBlockConstructArgs& iArgs)
            : abcBlock(iArgs), fDriveManager(iArgs.fDriveManager)
        {
            std::stringstream notes(iArgs.fConfig);
            std::string note;
            while (std::getline(notes, note, ','))
            {
                PlugWrap::cMidiEvent event;
                event.fStatus = 0x90;
                event.fData1 = static_cast<uint8_t>(std::stoi(note));
                event.fData2 = 100;
                fNoteOns.push_back(event);
            }
            fPortManager->registerPort(&fOutput, "outMidi", Block::kFirstOutputPort, 0);
            if (fDriveManager)
                fDriveId = fDriveManager->registerBlock(this, 80, 0);
        }
        ~cHeldKeysBlock() override
        {
            if (fDriveManager)
                fDriveManager->unregisterBlock(fDriveId);
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override { ioBatch.fGain = 0.0f; }
        void processMidi(uint32_t, Block::cMidiBatch& ioBatch) override
        {
            if (fFirstStamp < 0)
                fFirstStamp = ioBatch.fStamp;
            const bool first = ioBatch.fStamp == fFirstStamp;
            ioBatch.fCount = first ? static_cast<int32_t>(fNoteOns.size()) : 0;
            ioBatch.fEvents = first ? fNoteOns.data() : nullptr;
        }
        void drive(uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

    private:
        std::vector<PlugWrap::cMidiEvent> fNoteOns;
        std::shared_ptr<Block::cDriveManager> fDriveManager;
        int32_t fDriveId = -1;
        int64_t fFirstStamp = -1;
        Block::cConnection* fOutput = nullptr;
    };

    std::shared_ptr<Block::iBlock>& createHeldKeysBlock(std::shared_ptr<Block::iBlock>& oBlock,
                                                        const Block::cBlockConstructArgs& iArgs)
    {
        oBlock = std::make_shared<cHeldKeysBlock>(iArgs);
        return oBlock;
    }

    class AudioEngineClock : public cEngineTest
    {
    protected:
        // iCalls host blocks of 64 frames: the first after a prepare runs no batch, each later one one.
        void render(int iCalls)
        {
            cHostBuffers host(2, 64);
            for (int call = 0; call < iCalls; ++call)
                fEngine->process(64, host.channels(), 2, 2, 0, nullptr);
        }
    };
}

TEST_F(AudioEngineClock, GlobalTimeIsTheTimeOfTheBatchInSecondsOfRenderedAudio)
{
    boot("cpp:proc('createBlock', 'G', 'cTestGain', '', 'G_')\n"
         "cpp:proc('connect', 'inAudio', 'G.in')\n"
         "cpp:proc('connect', 'G.out', 'outAudio')\n");
    EXPECT_EQ(value("GlobalTime"), 0.0f) << "declared by the engine at boot";
    fEngine->prepare(2, 2, 48000.0f, 64, false);
    render(11);
    EXPECT_FLOAT_EQ(value("GlobalTime"), static_cast<float>(9 * 64 / 48000.0)) << "the tenth batch";

    // A prepare at another rate neither resets the clock nor rescales what was rendered.
    fEngine->prepare(2, 2, 96000.0f, 64, false);
    render(3);
    EXPECT_FLOAT_EQ(value("GlobalTime"), static_cast<float>(10 * 64 / 48000.0 + 64 / 96000.0));

    // Each batch moves it on by its own 64 frames.
    fEngine->runBatchForTesting();
    EXPECT_FLOAT_EQ(value("GlobalTime"), static_cast<float>(10 * 64 / 48000.0 + 2 * 64 / 96000.0));
}

TEST_F(AudioEngineClock, TheChordTransformRecognisesAHeldChordOnceItHasSettled)
{
    fExtraTypes.emplace_back("cTestHeldKeys", &createHeldKeysBlock);
    // The chord comes from held keys; the notes to transform from a player that plays none.
    boot("cpp:proc('createBlock', 'Keys', 'cTestHeldKeys', '60,64,67', '')\n"
         "cpp:proc('createBlock', 'Pattern', 'cTestHeldKeys', '', '')\n"
         "cpp:proc('createBlock', 'Chord', 'cMidiChordTransform', '', 'C_')\n"
         "cpp:proc('createBlock', 'Synth', 'cSimpleSynth', '', 'S_')\n"
         "cpp:proc('connect', 'Keys.outMidi', 'Chord.inMidiChord')\n"
         "cpp:proc('connect', 'Pattern.outMidi', 'Chord.inMidi')\n"
         "cpp:proc('connect', 'Chord.outMidi', 'Synth.inMidi')\n"
         "cpp:proc('connect', 'Synth.out', 'outAudio')\n");
    ASSERT_GE(fModel->find("C_ChordAndBassFeedback"), 0) << "the boot script built the graph";
    fEngine->prepare(2, 2, 48000.0f, 64, false);

    // The keys go down in the first batch; the chord counts once it has been held for 0.04 s,
    // some 30 batches of 64 frames at 48 kHz.
    render(11);
    EXPECT_EQ(value("C_ChordAndBassFeedback"), 0.0f) << "still settling after 10 batches";
    render(90);
    EXPECT_EQ(value("C_ChordAndBassFeedback"), 65536.0f + 1.0f + 16.0f + 128.0f) << "C major, root C";
    EXPECT_EQ(value("C_BassFeedback"), 1.0f);
}
