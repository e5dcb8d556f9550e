// The plug-chain block in a rendered graph and on its own batches.

#include "audio/AudioTestSupport.h"

#include "platform/audio/plugs/BiQuadPlug.h"
#include "platform/audio/plugs/PlugChainBlock.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using AudioTest::cGraphContext;

namespace
{
    // Port "out": a sine of fHertz on every channel, continuous across batches.
    class cSineBlock : public Block::abcBlock
    {
    public:
        cSineBlock(const Block::cBlockConstructArgs& iArgs, float iHertz) : abcBlock(iArgs), fHertz(iHertz)
        {
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, 2);
        }
        void prepare(float iRate) override { fRate = iRate; }
        // The phase is worked out from the batch stamp and not from a stored counter, so the sine
        // joins up as long as the caller moves the stamp on by one batch each time.
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                for (int k = 0; k < Block::kBatchFrames; ++k)
                    ioBatch.fChannels[c][k] =
                        0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * fHertz * (ioBatch.fStamp + k) / fRate));
            ioBatch.fGain = 1.0f;
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }

    private:
        float fHertz;
        float fRate = 44100.0f;
        Block::cConnection* fOutput = nullptr;
    };

    // The gain is kept apart from the samples, so it has to be multiplied in to get the level
    // actually heard.
    double rms(const Block::cAudioBatchBuffer& iBatch, int iChannel)
    {
        double sum = 0.0;
        for (int k = 0; k < Block::kBatchFrames; ++k)
            sum += double(iBatch.fChannels[iChannel][k]) * iBatch.fChannels[iChannel][k];
        return std::sqrt(sum / Block::kBatchFrames) * iBatch.fGain;
    }

    // The block type is registered before the factory is asked for it, and again on each call.
    // Values named in the table appear in the Model under the path and an underscore, such as
    // Fx_boost.
    std::shared_ptr<Block::iBlock> makeChainBlock(const cGraphContext& iContext, const std::string& iPath,
                                                  const std::string& iConfig)
    {
        Block::registerPlugChainBlockType();
        std::shared_ptr<Block::iBlock> block;
        Block::makeBlockFactory()->createBlock(block, iContext.args(iPath, "cPlugChain", iConfig, iPath + "_"));
        return block;
    }

    // Renders a root holding Src -> Chain1 -> Chain2 -> out and gives the output level in dB of the
    // last batch against the source's.
    double renderedLevelDb(float iHertz, bool iPrune)
    {
        cDenormalGuard guard;
        cGraphContext context;
        auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer", "in,2,out,2"));
        root->addBlock("Src", std::make_shared<cSineBlock>(context.args("Root/Src"), iHertz));
        root->addBlock("Chain1", makeChainBlock(context, "Root/Chain1",
                                                "plug\tparam\tvalue\nlp12\tfreq\t1000\nhp12\tfreq\t50\n"));
        root->addBlock("Chain2",
                       makeChainBlock(context, "Root/Chain2", "stereo,plug\tparam\tvalue\nbpPeak\tfreq\t3000\n-\tdb\t-6\n"));
        root->connect("Src.out", "Chain1.in");
        root->connect("Chain1.out", "Chain2.in");
        root->connect("Chain2.out", "out");
        if (iPrune)
            Block::optimiseGraph(*root);
        root->prepare(44100.0f);
        Block::cAudioBatchBuffer batch(2);
        // 50 batches are 3200 samples, about 73 ms, which lets the filters settle before the last
        // batch is measured. The stamps rise by one batch so the source stays continuous.
        for (int i = 0; i < 50; ++i)
            AudioTest::pullPort(root, "out", batch, i * Block::kBatchFrames);
        EXPECT_EQ(batch.fGain, 1.0f);
        // The reference is the RMS of a full sine of amplitude 0.5, about 0.354, so an unchanged
        // signal gives 0 dB. Channel 1 is measured, which also covers the right-hand side of the
        // chain.
        return 20.0 * std::log10(rms(batch, 1) / (0.5 / std::sqrt(2.0)));
    }
}

TEST(PlugChainBlock, LowpassChainAttenuates)
{
    cDenormalGuard guard;
    cGraphContext context;
    auto root = std::make_shared<Block::cContainer>(context.args("Root", "cContainer", "in,2,out,2"));
    root->addBlock("Src", std::make_shared<cSineBlock>(context.args("Root/Src"), 10000.0f));
    root->addBlock("Lp", makeChainBlock(context, "Root/Lp", "plug\tparam\tvalue\nlp12\tfreq\t1000"));
    root->connect("Src.out", "Lp.in");
    root->connect("Lp.out", "out");
    root->prepare(44100.0f);
    Block::cAudioBatchBuffer batch(2);
    for (int i = 0; i < 50; ++i)
        AudioTest::pullPort(root, "out", batch, i * Block::kBatchFrames);
    const double level = 20.0 * std::log10(rms(batch, 0) / (0.5 / std::sqrt(2.0)));
    // A second-order low-pass at 1 kHz takes 10 kHz down by roughly 43 dB, so -30 leaves ample
    // room.
    EXPECT_LT(level, -30.0);
}

TEST(PlugChainBlock, ChainOfBiquadsInARenderedGraph)
{
    // Pruning may rearrange the graph but must not alter the sound, so both forms meet the same
    // limits.
    for (const bool prune : {false, true})
    {
        SCOPED_TRACE(prune ? "pruned" : "unpruned");
        EXPECT_LT(renderedLevelDb(12000.0f, prune), -40.0);
        // 300 Hz lies well above the 50 Hz high-pass and well below the 1 kHz low-pass, and far
        // from the 3 kHz cut.
        EXPECT_NEAR(renderedLevelDb(300.0f, prune), 0.0, 1.0);
        // 3 kHz: the peak cut and the low-pass together.
        const double expected = -6.0 - 10.0 * std::log10(1.0 + std::pow(std::tan(3.14159265 * 3000 / 44100) /
                                                                                 std::tan(3.14159265 * 1000 / 44100),
                                                                             4.0));
        // The tangent ratio is about 3.04, and its fourth power gives about 19.4 dB of low-pass
        // loss. With the 6 dB cut this comes to about -25.4 dB. The high-pass adds practically
        // nothing here.
        EXPECT_NEAR(renderedLevelDb(3000.0f, prune), expected, 1.0);
    }
}

TEST(PlugChainBlock, ConfigurationSelectsChannelsAndChain)
{
    struct cCase
    {
        std::string config;
        int channels;
        int plugs;
        bool twin;  // the lp6 row got a right-channel twin
    };
    const std::string table = "plug\tparam\tvalue\nlp6\tfreq\t100\n";
    // Without a channel word the block is stereo. The word is found even when it runs into the
    // header text, as in the last row, where a header without rows gives an empty chain.
    const cCase cases[] = {
        {"mono," + table, 1, 1, false},
        {"stereo," + table, 2, 1, true},
        {table, 2, 1, true},
        {"mono header\nlp6\tfreq\t100\n", 1, 1, false},  // the line with "mono" is the skipped header
        {"monoplug\tparam\tvalue\n", 1, 0, false},
    };
    for (const cCase& c : cases)
    {
        cGraphContext context;
        const auto block = makeChainBlock(context, "Fx", c.config);
        auto* chainBlock = dynamic_cast<Block::cPlugChainBlock*>(block.get());
        ASSERT_NE(chainBlock, nullptr) << c.config;
        EXPECT_EQ(chainBlock->getNumChannels(), c.channels) << c.config;
        const auto& chain = chainBlock->getChain();
        ASSERT_EQ(chain->getNumPlugs(), c.plugs) << c.config;
        // An empty chain has no plug 0 to ask for. In mono the right plug is the same object as
        // the left one, so the pointers compare equal.
        if (c.plugs > 0)
        {
            EXPECT_EQ(chain->getRightPlug(0) != chain->getPlug(0), c.twin) << c.config;
        }
    }
}

TEST(PlugChainBlock, BadTableFailsTheBlock)
{
    cGraphContext context;
    Block::registerPlugChainBlockType();
    std::shared_ptr<Block::iBlock> block;
    try
    {
        // A row starting with - adds a parameter to the plug above it. The row count in the
        // message includes the header, so the wrong name sits in row 3, column 2.
        Block::makeBlockFactory()->createBlock(
            block, context.args("Fx", "cPlugChain", "plug\tparam\tvalue\nlp12\tfreq\t1000\n-\tfrq\t100", "Fx_"));
        ADD_FAILURE() << "no error";
    }
    catch (const xQZFormatException& e)
    {
        EXPECT_STREQ(e.what(), "Invalid plug-chain file: proc (unknown param: frq) (row 3, column 2)");
    }
    // A failed creation leaves the caller's pointer empty, with no half-built block in it.
    EXPECT_EQ(block, nullptr);
}

TEST(PlugChainBlock, GainSilenceAndReset)
{
    cDenormalGuard guard;
    cGraphContext context;
    // 0 dB: the peak filter stands aside from the first batch.
    const int boost = Model::findOrCreateFloat(context.fModel, "Fx_boost", 0.5f, false);
    const auto block = makeChainBlock(context, "Fx", "plug\tparam\tvalue\nbpPeak\tfreq\t1000\n-\tdb\tboost\t-12\t12\n");
    auto* chainBlock = dynamic_cast<Block::cPlugChainBlock*>(block.get());
    block->prepare(44100.0f);

    Block::cAudioBatchBuffer batch(2);
    AudioTest::fill(batch, 0.8f, 0.5f);
    // Rendering moves the gain into the samples, 0.8 * 0.5 = 0.4, and sets the batch gain to 1.
    chainBlock->render(batch);
    EXPECT_EQ(batch.fGain, 1.0f);
    EXPECT_FLOAT_EQ(batch.fChannels[0][3], 0.4f) << "the gain is applied before the chain";
    EXPECT_FLOAT_EQ(batch.fChannels[1][60], 0.4f);

    AudioTest::fill(batch, 0.3f, 0.0f);
    chainBlock->render(batch);
    EXPECT_EQ(batch.fGain, 0.0f);
    EXPECT_EQ(batch.fChannels[0][0], 0.0f) << "a silent batch is zeroed";

    // With the filter in the signal, a reset drops its ringing state before the next batch.
    context.fModel->setFloat(boost, 1.0f);
    // The block learns of a Model change when notifications are delivered, so this must come
    // before the next render.
    context.deliver();
    for (int i = 0; i < 12; ++i)
    {
        // A square wave with a period of 16 frames, which repeats four times in a batch and so
        // runs on without a break between batches.
        for (int k = 0; k < Block::kBatchFrames; ++k)
            batch.fChannels[0][k] = batch.fChannels[1][k] = (k % 16 < 8) ? 0.5f : -0.5f;
        batch.fGain = 1.0f;
        chainBlock->render(batch);
    }
    auto* plug = dynamic_cast<cAEBiQuadPlug*>(chainBlock->getChain()->getPlug(0).get());
    // Without this the later check for zero state could pass on a filter that had never been
    // excited.
    ASSERT_GT(std::fabs(plug->getState(0).fY1) + std::fabs(plug->getState(0).fY2), 0.001f);
    AudioTest::fill(batch, 0.0f, 0.0f);
    chainBlock->render(batch);
    // Silent input does not end the batch early while the filter still holds state; the gain goes
    // back to 0 once that state is gone.
    EXPECT_EQ(batch.fGain, 1.0f) << "the tail rings on";

    const int reset = context.fModel->find("FX_ResetCounter");
    ASSERT_NE(reset, -1);
    context.fModel->setFloat(reset, 3.0f);
    context.deliver();
    AudioTest::fill(batch, 0.0f, 0.0f);
    chainBlock->render(batch);
    EXPECT_EQ(batch.fGain, 0.0f) << "state cleared: silence stays silent";
    EXPECT_EQ(plug->getState(0).fY1, 0.0f);
}

TEST(PlugChainBlock, FeedbacksWhileTheWindowIsOpen)
{
    cDenormalGuard guard;
    cGraphContext context;
    const auto block =
        makeChainBlock(context, "Fx", "plug\tparam\tvalue\tmin\tmax\nsatLimit\tthreshold\t0\n-\t<0\tClip\t-60\t0\n");
    auto* chainBlock = dynamic_cast<Block::cPlugChainBlock*>(block.get());
    block->prepare(44100.0f);
    const int clip = context.fModel->find("Fx_Clip");
    ASSERT_NE(clip, -1);
    // -1 lies outside the 0 to 1 range of a feedback value, so any write shows up.
    context.fModel->setFloat(clip, -1.0f);
    Block::cAudioBatchBuffer batch(2);
    auto loud = [&] {
        // Rendering overwrites the batch, so it is filled again each time. The level of 3 is far
        // over the limiter's 0 dB threshold.
        AudioTest::fill(batch, 3.0f, 1.0f);
        chainBlock->render(batch);
    };
    for (int i = 0; i < 40; ++i)
        loud();
    EXPECT_EQ(context.fModel->getFloat(clip), -1.0f) << "nothing is written while the window is closed";

    context.fModel->setFloat(context.fModel->find("GuiWindowIsOpen"), 1.0f);
    context.deliver();
    // 40 batches put the counter at 8: the next write comes with the 8th batch from here.
    for (int i = 0; i < 7; ++i)
        loud();
    EXPECT_EQ(context.fModel->getFloat(clip), -1.0f);
    loud();
    const float value = context.fModel->getFloat(clip);
    // The row maps -60 to 0 onto 0 to 1, so the written value lies in that range.
    EXPECT_GT(value, 0.0f);
    EXPECT_LE(value, 1.0f);
}

TEST(PlugChainBlock, DestroyedBlockHearsNoReset)
{
    cGraphContext context;
    {
        const auto block = makeChainBlock(context, "Fx", "plug\tparam\tvalue\nlp12\tfreq\tcut\n");
        EXPECT_NE(block, nullptr);
    }
    context.fModel->setFloat(context.fModel->find("FX_ResetCounter"), 1.0f);
    context.fModel->setFloat(context.fModel->find("Fx_cut"), 0.5f);
    // Zero notifications for both handles show that the block removed its reset observer and its
    // parameter binding when it was destroyed; one left behind would call into a dead object.
    EXPECT_EQ(context.fModel->processNotifications(context.fObserverHandle), 0);
    EXPECT_EQ(context.fModel->processNotifications(context.fBindingHandle), 0);
}
