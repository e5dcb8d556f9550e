/*
 * Wires a sample generator through one effect block to a container output and records what comes
 * out, so a test can check single samples by frame number. A test makes a cEffectRig, sets the
 * generator and parameters, calls prepare and then render, which may be repeated. Generators
 * depend only on channel and absolute frame, so expected values can be computed again on the side.
 * The running stamp ties it together: it tells the generator where it is, drives the blocks and
 * keeps advancing over the rig's life. The search helpers at the end scan windows of the recorded
 * output.
 */
#pragma once
// A rig that renders one effect block in a graph as the engine does: a generator block feeds the
// effect inside a root container; each batch writes "TimeStamp", delivers the queued Model
// notifications, drives the registered blocks and pulls the root's output. The output is kept
// per channel as the samples times the batch gain.

#include "audio/AudioTestSupport.h"

#include "platform/audio/effects/EffectBlockTypes.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace EffectTest
{
    typedef std::function<float(int iChannel, int64_t iFrame)> tGenerator;

    inline tGenerator impulse(int64_t iAt = 0, float iLevel = 1.0f)
    {
        return [=](int, int64_t iFrame) { return iFrame == iAt ? iLevel : 0.0f; };
    }
    inline tGenerator constant(float iLevel)
    {
        return [=](int, int64_t) { return iLevel; };
    }
    inline tGenerator sine(float iHertz, float iLevel = 0.5f, float iRate = 44100.0f)
    {
        // The phase comes from the absolute frame in double precision, so it does not drift from
        // batch to batch. iRate is separate from the rate given to prepare; a test at another rate
        // must pass it to both.
        return [=](int, int64_t iFrame) {
            return iLevel * static_cast<float>(std::sin(2.0 * 3.14159265358979 * iHertz * iFrame / iRate));
        };
    }
    // Deterministic white noise in -0.5..0.5, different on each channel.
    inline tGenerator noise()
    {
        return [](int iChannel, int64_t iFrame) {
            // The products wrap to 32 bits on purpose of the mixing, and no state is kept: the
            // same channel and frame give the same sample in any order. Bits 16 to 30 form
            // 0..32767, scaled to 0..1 and shifted down by 0.5.
            uint32_t s = static_cast<uint32_t>(iFrame * 2654435761u) ^ static_cast<uint32_t>(iChannel * 40503u);
            s = s * 214013u + 2531011u;
            return static_cast<float>((s >> 16) & 0x7fff) / 32767.0f - 0.5f;
        };
    }

    // Port "out": the generator's samples from frame 0 on; silent (gain 0) from fSilentFrom on.
    class cGeneratorBlock : public Block::abcBlock
    {
    public:
        cGeneratorBlock(const Block::cBlockConstructArgs& iArgs, int iChannels) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, iChannels);
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            // Silent batches count too, so tests can tell whether the source was pulled at all.
            ++fPulls;
            // The test looks at the batch's first frame only, so silence starts on a batch
            // boundary: 64 silences the second batch, while 100 takes effect at 128.
            if (fSilentFrom >= 0 && ioBatch.fStamp >= fSilentFrom)
            {
                // The channel samples are left as they were; a gain of 0 alone marks the batch
                // silent, so readers must check it first.
                ioBatch.fGain = 0.0f;
                return;
            }
            // Without a generator the batch holds zeros at gain 1, which the graph treats as
            // sounding, unlike a silent batch.
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
                for (int k = 0; k < Block::kBatchFrames; ++k)
                    ioBatch.fChannels[c][k] = fGenerator ? fGenerator(c, int64_t(ioBatch.fStamp) + k) : 0.0f;
            ioBatch.fGain = 1.0f;
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }
        // Sounding again: wakes the connections below, as a real source does.
        void wake(uint32_t iStamp) { Block::activateConnection(fOutput, iStamp); }

        tGenerator fGenerator;
        int64_t fSilentFrom = -1;
        int fPulls = 0;
        Block::cConnection* fOutput = nullptr;
    };

    class cEffectRig
    {
    public:
        // iServices reaches the block as its services object (the sample stacks).
        cEffectRig(const std::string& iType, const std::string& iConfig = "", int iChannels = 2,
                   const std::string& iPrefix = "P_", std::shared_ptr<iTavrinGlobals> iServices = {})
            : fPrefix(iPrefix), fChannels(iChannels)
        {
            Block::registerEffectBlockTypes();
            fTimeStampId = Model::findOrCreateFloat(fContext.fModel, "TimeStamp", 0.0f, false);
            const std::string channels = std::to_string(iChannels);
            fRoot = std::make_shared<Block::cContainer>(
                fContext.args("Root", "cContainer", "in," + channels + ",out," + channels));
            fSource = std::make_shared<cGeneratorBlock>(fContext.args("Root/Src"), iChannels);
            Block::cBlockConstructArgs args = fContext.args("Root/Fx", iType, iConfig, iPrefix);
            args.fServices = std::move(iServices);
            Block::makeBlockFactory()->createBlock(fBlock, args);
            // With no block made, the graph stays unwired and fOutput has no channels. A test that
            // expects this must check fBlock before it calls render, out or block.
            if (!fBlock)
                return;
            fRoot->addBlock("Src", fSource);
            fRoot->addBlock("Fx", fBlock);
            fRoot->connect("Src.out", "Fx.in");
            fRoot->connect("Fx.out", "out");
            fOutput.resize(static_cast<size_t>(iChannels));
        }

        int id(const std::string& iName) const { return fContext.fModel->find((fPrefix + iName).c_str()); }
        float get(const std::string& iName) const { return fContext.fModel->getFloat(id(iName)); }
        // A prefixed parameter; the change reaches the block with the next batch's notifications.
        void set(const std::string& iName, float iValue) { setGlobal(fPrefix + iName, iValue); }
        // A name the Model lacks is created on the spot, so a mistyped name raises no error and
        // simply reaches no block.
        void setGlobal(const std::string& iName, float iValue)
        {
            fContext.fModel->setFloat(Model::findOrCreateFloat(fContext.fModel, iName, 0.0f, false), iValue);
        }

        // Must run before the first render: it hands the rate to the graph and then rebuilds the
        // drive list that each batch walks.
        void prepare(float iRate = 44100.0f)
        {
            fRate = iRate;
            fRoot->prepare(iRate);
            fContext.fDriveManager->rebuildDriveList();
        }

        // Renders batches and appends them to fOutput; fGains gets each batch's gain.
        void render(int iBatches)
        {
            cDenormalGuard guard;
            Block::cAudioBatchBuffer batch(fChannels);
            for (int b = 0; b < iBatches; ++b)
            {
                // The order matters: the stamp and queued changes are delivered before the blocks
                // are driven and pulled, so a value set between two render calls already counts in
                // the next batch.
                fContext.fModel->setFloat(fTimeStampId, static_cast<float>(fStamp));
                fContext.deliver();
                fContext.fDriveManager->driveAll(static_cast<uint32_t>(fStamp));
                AudioTest::pullPort(fRoot, "out", batch, fStamp);
                fGains.push_back(batch.fGain);
                // Silent batches are stored as 64 zeros, since their channels may hold stale
                // samples. This keeps the index in fOutput in step with the frame count.
                for (int c = 0; c < fChannels; ++c)
                    for (int k = 0; k < Block::kBatchFrames; ++k)
                        fOutput[static_cast<size_t>(c)].push_back(batch.isSilent() ? 0.0f
                                                                                   : batch.fChannels[c][k] * batch.fGain);
                fStamp += Block::kBatchFrames;
            }
        }
        // Renders until the output batch is silent; the number of sounding batches, or -1 after iLimit.
        int renderUntilSilent(int iLimit)
        {
            for (int b = 0; b < iLimit; ++b)
            {
                render(1);
                if (fGains.back() == 0.0f)
                    return b;
            }
            return -1;
        }
        // Drops the recording only. The stamp and the block's state carry on, so index 0 is then
        // the first frame of the next batch.
        void clearOutput()
        {
            for (auto& channel : fOutput)
                channel.clear();
            fGains.clear();
        }
        const std::vector<float>& out(int iChannel) const { return fOutput[static_cast<size_t>(iChannel)]; }

        template <typename T>
        T& block() const
        {
            // A wrong T throws std::bad_cast; fBlock must not be null.
            return dynamic_cast<T&>(*fBlock);
        }

        AudioTest::cGraphContext fContext;
        std::string fPrefix;
        int fChannels;
        int fTimeStampId = -1;
        float fRate = 44100.0f;
        int32_t fStamp = 0;
        std::shared_ptr<Block::cContainer> fRoot;
        std::shared_ptr<cGeneratorBlock> fSource;
        std::shared_ptr<Block::iBlock> fBlock;
        std::vector<std::vector<float>> fOutput;
        std::vector<float> fGains;
    };

    // Searches iFrom up to but not including iTo, cut at the end of the samples. The first of
    // equal peaks wins. If iFrom lies past the end it is returned as it is and is no valid index.
    inline size_t argMaxAbs(const std::vector<float>& iSamples, size_t iFrom, size_t iTo)
    {
        size_t best = iFrom;
        for (size_t i = iFrom; i < iTo && i < iSamples.size(); ++i)
            if (std::fabs(iSamples[i]) > std::fabs(iSamples[best]))
                best = i;
        return best;
    }
    // An empty range gives 0, so render far enough before using this to prove silence. std::max
    // keeps best when the sample is NaN, so NaN needs its own check.
    inline float maxAbs(const std::vector<float>& iSamples, size_t iFrom, size_t iTo)
    {
        float best = 0.0f;
        for (size_t i = iFrom; i < iTo && i < iSamples.size(); ++i)
            best = std::max(best, std::fabs(iSamples[i]));
        return best;
    }
}
