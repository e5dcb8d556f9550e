/*
 * Lets a test set parameters and a signal, run the graph batch by batch and read back audio and
 * notes. The rig holds the model context, the container and three blocks wired by name. Signals
 * are added before the batches that cover them are rendered, because the source reads them by
 * stamp and a past frame is not played again. One running stamp serves source, output and sink, so
 * signal frames, output samples and note times can be compared directly. Results pile up over
 * successive render calls.
 */
#pragma once
// Renders a "cTransientTrig" block in a graph as the engine does: a source block plays a prepared
// signal into the block inside a root container, a MIDI sink pulls "outMidi" through its
// connection. Each batch delivers the queued Model notifications, drives the registered blocks,
// pulls the root's output and then the sink. Note times are output batch stamp + frame offset.

#include "audio/AudioTestSupport.h"

#include "platform/audio/analysis/AnalysisBlockTypes.h"
#include "platform/audio/analysis/TransientTrigBlock.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace TrigTest
{
    constexpr double kPi = 3.14159265358979323846;

    // Port "out": fSignal[c] from frame 0 on (zeros past its end), silent from fSilentFrom on.
    class cSignalBlock : public Block::abcBlock
    {
    public:
        cSignalBlock(const Block::cBlockConstructArgs& iArgs, int iChannels) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fOutput, "out", Block::kFirstOutputPort, iChannels);
            fSignal.resize(static_cast<size_t>(iChannels));
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer& ioBatch) override
        {
            // Silence is decided per batch from its first frame: with 64-frame batches and
            // fSilentFrom 100, the batch at 64 still plays in full and the one at 128 is the first
            // silent one.
            if (fSilentFrom >= 0 && ioBatch.fStamp >= fSilentFrom)
            {
                // Zero gain marks the batch silent and the channel data stay unwritten, so a
                // reader must check for silence before using the samples.
                ioBatch.fGain = 0.0f;
                return;
            }
            for (int c = 0; c < ioBatch.fNumChannels; ++c)
            {
                // Channels wrap around when the batch has more than the signal: a mono signal
                // feeds both sides of a stereo batch, as 0 % 1 and 1 % 1 are both 0.
                const std::vector<float>& signal = fSignal[static_cast<size_t>(c % static_cast<int>(fSignal.size()))];
                for (int k = 0; k < Block::kBatchFrames; ++k)
                {
                    const size_t frame = static_cast<size_t>(ioBatch.fStamp) + static_cast<size_t>(k);
                    ioBatch.fChannels[c][k] = frame < signal.size() ? signal[frame] : 0.0f;
                }
            }
            // Past the end of the signal the batch holds zeros at full gain, which is not the same
            // as the silent batch above.
            ioBatch.fGain = 1.0f;
        }
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { Block::activateConnection(fOutput, iStamp); }
        // Sounding again: wakes the connection below, as a real source does.
        void wake(uint32_t iStamp) { Block::activateConnection(fOutput, iStamp); }

        std::vector<std::vector<float>> fSignal;
        // Negative means the source never goes silent.
        int64_t fSilentFrom = -1;
        Block::cConnection* fOutput = nullptr;
    };

    struct cNote
    {
        int64_t fTime;
        uint8_t fStatus;
        uint8_t fNote;
        uint8_t fVelocity;
    };

    // Port "inMidi": pulls its source once a batch and keeps what arrives.
    class cMidiSinkBlock : public Block::abcBlock
    {
    public:
        explicit cMidiSinkBlock(const Block::cBlockConstructArgs& iArgs) : abcBlock(iArgs)
        {
            fPortManager->registerPort(&fInputSlot, "inMidi", 0, 0);
        }
        void prepare(float) override {}
        void process(uint32_t, Block::cAudioBatchBuffer&) override {}
        void processMidi(uint32_t, Block::cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t) override {}

        // Does nothing while the port is unconnected. Otherwise the event position is added to the
        // batch stamp: position 16 in the batch at 14400 gives time 14416.
        void collect(int32_t iStamp)
        {
            if (fInput.fFrom == nullptr)
                return;
            Block::cMidiBatch batch;
            batch.fStamp = iStamp;
            fInput.fFrom->processMidi(fInput.fFromPort, batch);
            for (int32_t i = 0; i < batch.fCount; ++i)
            {
                const PlugWrap::cMidiEvent& event = batch.fEvents[i];
                fNotes.push_back({iStamp + event.fPosition, event.fStatus, event.fData1, event.fData2});
                fOffsets.push_back(event.fPosition);
            }
        }

        std::vector<cNote> fNotes;
        // Raw positions, index for index with fNotes, so a test can check that each lies inside
        // its batch.
        std::vector<int32_t> fOffsets;
        Block::cConnection fInput;
        // The port is registered with the address of this pointer, which leads to fInput, the
        // connection collect() reads.
        Block::cConnection* fInputSlot = &fInput;
    };

    class cTrigRig
    {
    public:
        // The channel count in iConfig has to agree with iChannels, which sizes the source, the
        // container ports and fOutput. Block types are registered before the factory is asked for
        // one, and blocks are added before connect() names them.
        explicit cTrigRig(const std::string& iConfig = "ch,2,wsize,64", int iChannels = 2, const std::string& iPrefix = "T_")
            : fPrefix(iPrefix), fChannels(iChannels)
        {
            Block::registerAnalysisBlockTypes();
            const std::string channels = std::to_string(iChannels);
            fRoot = std::make_shared<Block::cContainer>(
                fContext.args("Root", "cContainer", "in," + channels + ",out," + channels));
            fSource = std::make_shared<cSignalBlock>(fContext.args("Root/Src"), iChannels);
            fSink = std::make_shared<cMidiSinkBlock>(fContext.args("Root/Sink"));
            Block::makeBlockFactory()->createBlock(fBlock, fContext.args("Root/Trig", "cTransientTrig", iConfig, iPrefix));
            fRoot->addBlock("Src", fSource);
            fRoot->addBlock("Trig", fBlock);
            fRoot->addBlock("Sink", fSink);
            fRoot->connect("Src.out", "Trig.in");
            fRoot->connect("Trig.out", "out");
            fRoot->connect("Trig.outMidi", "Sink.inMidi");
            fOutput.resize(static_cast<size_t>(iChannels));
        }

        // Throws std::bad_cast if the factory made a block of another type.
        Block::cTransientTrigBlock& trig() const { return dynamic_cast<Block::cTransientTrigBlock&>(*fBlock); }
        int id(const std::string& iName) const { return fContext.fModel->find((fPrefix + iName).c_str()); }
        float get(const std::string& iName) const { return fContext.fModel->getFloat(id(iName)); }
        // Creates the parameter when the model lacks it, under the same prefix the block was built
        // with.
        void set(const std::string& iName, float iValue)
        {
            fContext.fModel->setFloat(Model::findOrCreateFloat(fContext.fModel, fPrefix + iName, 0.0f, false), iValue);
        }

        // Hits are computed from fRate, so for a rate other than 44100 this must run before
        // addHit(). The drive list is rebuilt after the blocks are prepared, ready for driveAll()
        // in render().
        void prepare(float iRate = 44100.0f)
        {
            fRate = iRate;
            fRoot->prepare(iRate);
            fContext.fDriveManager->rebuildDriveList();
        }

        // A hit: a tone of iHertz from iFrame on, decaying by half every iHalfLife seconds, added to
        // every channel.
        void addHit(int64_t iFrame, float iAmplitude, double iHertz = 3000.0, double iHalfLife = 0.004)
        {
            // 0.2 s is 8820 frames at 44100, or 50 half-lives at the default 4 ms, so the cut at
            // the end is negligible.
            const int64_t length = static_cast<int64_t>(fRate * 0.2);
            for (std::vector<float>& signal : fSource->fSignal)
            {
                // The signal grows but never shrinks, and samples are added rather than assigned,
                // so overlapping hits sum. The sine starts at zero, which makes iFrame + 1 the
                // first frame that sounds.
                if (signal.size() < static_cast<size_t>(iFrame + length))
                    signal.resize(static_cast<size_t>(iFrame + length), 0.0f);
                for (int64_t t = 0; t < length; ++t)
                    signal[static_cast<size_t>(iFrame + t)] += static_cast<float>(
                        iAmplitude * std::pow(0.5, t / (iHalfLife * fRate)) * std::sin(2.0 * kPi * iHertz * t / fRate));
            }
        }
        void addImpulse(int64_t iFrame, float iLevel = 1.0f)
        {
            for (std::vector<float>& signal : fSource->fSignal)
            {
                if (signal.size() <= static_cast<size_t>(iFrame))
                    signal.resize(static_cast<size_t>(iFrame) + 1, 0.0f);
                signal[static_cast<size_t>(iFrame)] += iLevel;
            }
        }

        // Continues from fStamp, so two calls of 100 batches equal one of 200. Each batch appends
        // kBatchFrames samples per channel even when silent, which keeps index t of fOutput at
        // frame t, and one entry to fGains.
        void render(int iBatches)
        {
            cDenormalGuard guard;
            Block::cAudioBatchBuffer batch(fChannels);
            for (int b = 0; b < iBatches; ++b)
            {
                fContext.deliver();
                fContext.fDriveManager->driveAll(static_cast<uint32_t>(fStamp));
                AudioTest::pullPort(fRoot, "out", batch, fStamp);
                fSink->collect(fStamp);
                fGains.push_back(batch.fGain);
                for (int c = 0; c < fChannels; ++c)
                    for (int k = 0; k < Block::kBatchFrames; ++k)
                        fOutput[static_cast<size_t>(c)].push_back(batch.isSilent() ? 0.0f
                                                                                   : batch.fChannels[c][k] * batch.fGain);
                fStamp += Block::kBatchFrames;
            }
        }
        // The extra batch covers the fraction cut off by the cast: 1 s at 44100 is 689.06 batches,
        // so 690 are rendered.
        void renderSeconds(double iSeconds) { render(static_cast<int>(iSeconds * fRate / 64.0) + 1); }

        std::vector<cNote> notesOn() const { return filtered(0x90); }
        std::vector<cNote> notesOff() const { return filtered(0x80); }
        // Compares the whole status byte, so just the first MIDI channel matches: 0x91 would not
        // count as a note on.
        std::vector<cNote> filtered(uint8_t iStatus) const
        {
            std::vector<cNote> result;
            for (const cNote& note : fSink->fNotes)
                if (note.fStatus == iStatus)
                    result.push_back(note);
            return result;
        }
        // Reads elements numbered from 1 until a name is not found; a gap in the numbering hides
        // everything after it.
        std::vector<float> array(const std::string& iName) const
        {
            std::vector<float> values;
            for (int k = 1;; ++k)
            {
                const int element = id(iName + "_" + std::to_string(k));
                if (element < 0)
                    return values;
                values.push_back(fContext.fModel->getFloat(element));
            }
        }

        // Declared first so that it is destroyed last, after the blocks built from its arguments.
        AudioTest::cGraphContext fContext;
        std::string fPrefix;
        int fChannels;
        float fRate = 44100.0f;
        int32_t fStamp = 0;
        std::shared_ptr<Block::cContainer> fRoot;
        std::shared_ptr<cSignalBlock> fSource;
        std::shared_ptr<cMidiSinkBlock> fSink;
        std::shared_ptr<Block::iBlock> fBlock;
        std::vector<std::vector<float>> fOutput;
        std::vector<float> fGains;
    };
}
