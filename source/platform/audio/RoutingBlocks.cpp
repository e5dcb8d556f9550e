/*
 * Moves audio between blocks by pull: a consumer hands its own batch to process on an output port,
 * and the block fills it from its inputs through pullInto. The batch gain travels beside the
 * samples, and a gain of 0 marks silence, so a block can answer without touching samples.
 * Activation runs the other way, from source to consumer, and wakes connections that have gone
 * silent. The audio input and the split find out for themselves what is audible and start
 * activations; merge, selector and mono to stereo pass them on. Constructors register the
 * addresses of connection slots, so the vectors holding them must keep their size afterwards.
 */
#include "RoutingBlocks.h"

#include "BlockFactory.h"
#include "ConfigRecord.h"
#include "DriveManager.h"

#include "platform/common/Exceptions.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/StringUtils.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Block
{
    namespace
    {
        // The split judges a channel on its first 16 samples.
        constexpr int kAudibleProbeSamples = 16;
        // About 180 dB below a full scale of 1.0, shared by both probes. A sample exactly at this
        // level still counts as silent.
        constexpr float kAudibleLevel = 1e-9f;

        bool isAudible(const float* iSamples)
        {
            for (int k = 0; k < kAudibleProbeSamples; ++k)
                if (std::fabs(iSamples[k]) > kAudibleLevel)
                    return true;
            return false;
        }

        // The host input is judged on every fourth sample of the batch (0, 4, ... 60), stopping at
        // the first hit; denormal noise at or below the level does not wake the graph.
        constexpr int kInputProbeStride = 4;

        bool isInputAudible(const float* iSamples)
        {
            for (int k = 0; k < kBatchFrames; k += kInputProbeStride)
                if (iSamples[k] != 0.0f && std::fabs(iSamples[k]) > kAudibleLevel)
                    return true;
            return false;
        }

        // Pads to at least two digits, so "i%02d" with 3 gives "i03" and with 100 gives "i100".
        // The format must take exactly one int, and snprintf cuts anything longer than 31
        // characters.
        std::string numberedPortName(const char* iFormat, int iIndex)
        {
            char name[32];
            std::snprintf(name, sizeof(name), iFormat, iIndex);
            return name;
        }

        // Turns "2,2,1" into {2, 2, 1}. A negative count becomes 0 but keeps its place, because
        // the position in the result is also the index of the port.
        std::vector<int32_t> channelCounts(const std::string& iConfig)
        {
            const cConfigRecord config(iConfig);
            std::vector<int32_t> counts;
            for (int cell = 0; cell < config.size(); ++cell)
                counts.push_back(std::max(config.number(cell), 0));
            return counts;
        }

        template <typename tBlock>
        std::shared_ptr<iBlock>& createTraced(const char* iCreatorName, std::shared_ptr<iBlock>& oBlock,
                                              const cBlockConstructArgs& iArgs)
        {
            cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
            trace.beginText(iCreatorName);
            // oBlock is assigned only once construction has succeeded, so when a constructor
            // throws, as the split's can, the caller's pointer keeps its former value.
            oBlock = std::make_shared<tBlock>(iArgs);
            return oBlock;
        }
    }

    // ---- audio input ----

    cAudioInBlock::cAudioInBlock(const cBlockConstructArgs& iArgs, cAudioBatchBuffer* iInputBatch)
        : abcBlock(iArgs), fInputBatch(iInputBatch), fNumChannels(std::max(cConfigRecord(iArgs.fConfig).number(0), 0))
    {
        // Both vectors get their final size before registration, because registerPort receives the
        // addresses of slots inside fChannelSlots. Three channels give "out" at port 1000 and
        // "o00" to "o02" at 1001 to 1003.
        fChannelSlots.assign(static_cast<size_t>(fNumChannels), nullptr);
        fChannelAudible.assign(static_cast<size_t>(fNumChannels), false);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fNumChannels);
        for (int32_t channel = 0; channel < fNumChannels; ++channel)
            fPortManager->registerPort(&fChannelSlots[static_cast<size_t>(channel)], numberedPortName("o%02d", channel),
                                       kFirstOutputPort + 1 + static_cast<uint32_t>(channel), 1);
    }

    // Relies on activate having judged the same batch first: the audible flags read here are
    // written there.
    void cAudioInBlock::process(uint32_t iPort, cAudioBatchBuffer& ioBatch)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::cAudioInBlock::process");
        if (fInputBatch == nullptr)
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        if (iPort == kFirstOutputPort)
        {
            ioBatch.copyFrom(*fInputBatch);
            return;
        }
        // Computed in 64 bits so that a port below 1000 turns negative and fails the range check
        // instead of wrapping around. Port 1003 gives channel 2.
        const int64_t channel = static_cast<int64_t>(iPort) - kFirstOutputPort - 1;
        if (channel >= 0 && channel < fInputBatch->fNumChannels && channel < fNumChannels &&
            fChannelAudible[static_cast<size_t>(channel)])
        {
            // Narrows the shared input batch to the one channel while it is copied. The window
            // lasts until the end of this scope, so the copy has to happen inside it.
            const cChannelWindow window(*fInputBatch, static_cast<int>(channel), 1);
            ioBatch.copyFrom(*fInputBatch);
            return;
        }
        ioBatch.fGain = 0.0f;
    }

    // Writes the state that process reads for the rest of the batch. Both parameters for the port
    // and the input gain's former value are ignored: the gain starts at 0 and one audible channel
    // raises it to 1.
    void cAudioInBlock::activate(uint32_t, uint32_t iStamp)
    {
        if (fInputBatch == nullptr)
            return;
        fInputBatch->fGain = 0.0f;
        // The configuration may name more channels than the input batch has. The surplus channels
        // keep their initial flag of false, and process checks both limits again.
        const int32_t channels = std::min(fNumChannels, fInputBatch->fNumChannels);
        for (int32_t channel = 0; channel < channels; ++channel)
        {
            fChannelAudible[static_cast<size_t>(channel)] = false;
            if (!isInputAudible(fInputBatch->fChannels[channel]))
                continue;
            fInputBatch->fGain = 1.0f;
            // The flag is set before the activation, so a consumer that pulls in response already
            // finds the channel audible.
            fChannelAudible[static_cast<size_t>(channel)] = true;
            activateConnection(fChannelSlots[static_cast<size_t>(channel)], iStamp);
        }
        // The output carrying all channels is woken once, after the loop, however many channels
        // were audible.
        if (fInputBatch->fGain != 0.0f)
            activateConnection(fOutput, iStamp);
    }

    // Written out instead of using createTraced, which passes on nothing but iArgs and could not
    // supply the input batch.
    std::shared_ptr<iBlock>& createAudioInBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs,
                                                cAudioBatchBuffer* iInputBatch)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createAudioInBlock");
        oBlock = std::make_shared<cAudioInBlock>(iArgs, iInputBatch);
        return oBlock;
    }

    // ---- merge ----

    cMergeBlock::cMergeBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs), fInputChannels(channelCounts(iArgs.fConfig))
    {
        for (int32_t count : fInputChannels)
            fTotalChannels += count;
        fChannelGains.assign(static_cast<size_t>(fTotalChannels), 0.0f);
        // The inputs are sized before their addresses are taken, and the slot vector is completely
        // filled before its elements are registered. Growing either one later would leave the
        // registered pointers dangling.
        fInputs.resize(fInputChannels.size());
        for (cConnection& input : fInputs)
            fInputSlots.push_back(&input);
        for (size_t input = 0; input < fInputs.size(); ++input)
            fPortManager->registerPort(&fInputSlots[input], numberedPortName("i%02d", static_cast<int>(input)),
                                       static_cast<uint32_t>(input), fInputChannels[input]);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fTotalChannels);
    }

    void cMergeBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        // Each source writes straight into its own window of the consumer's batch.
        const int32_t limit = std::min(fTotalChannels, ioBatch.fNumChannels);
        int32_t offset = 0;
        // Stops when the consumer's batch is full. With "2,2,1" and a batch of 3 channels, i00
        // fills channels 0 and 1, i01 gets a window of one channel at 2, and i02 is not pulled.
        for (size_t input = 0; input < fInputs.size() && offset < limit; ++input)
        {
            const int32_t count = std::min(fInputChannels[input], limit - offset);
            float gain;
            {
                const cChannelWindow window(ioBatch, offset, count);
                // The previous input may have left another gain in the shared batch, so each pull
                // starts from 1.
                ioBatch.fGain = 1.0f;
                pullInto(fInputs[input], ioBatch);
                // Read before the next input overwrites it. A batch has a single gain, so the gain
                // of each input is kept per channel until all inputs are in.
                gain = ioBatch.fGain;
            }
            std::fill(fChannelGains.begin() + offset, fChannelGains.begin() + offset + count, gain);
            offset += count;
        }
        const int32_t gains = offset;
        bool allSilent = true;
        bool allUnity = true;
        for (int32_t channel = 0; channel < gains; ++channel)
        {
            allSilent = allSilent && fChannelGains[static_cast<size_t>(channel)] == 0.0f;
            allUnity = allUnity && fChannelGains[static_cast<size_t>(channel)] == 1.0f;
        }
        // Also taken when no channel was filled at all, since allSilent then keeps its starting
        // value.
        if (allSilent)
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        // From here on the batch gain is 1, and differing gains are worked into the samples. Gains
        // of 0.5, 0.5 and 1 scale the first two channels by half and leave the third as it is.
        ioBatch.fGain = 1.0f;
        if (allUnity)
            return;
        for (int32_t channel = 0; channel < gains; ++channel)
        {
            const float gain = fChannelGains[static_cast<size_t>(channel)];
            float* samples = ioBatch.fChannels[channel];
            // A source that reports silence through its gain need not have written its window, so
            // whatever the samples hold is overwritten with zeros.
            if (gain == 0.0f)
                std::memset(samples, 0, kBatchFrames * sizeof(float));
            else if (gain != 1.0f)
                for (int k = 0; k < kBatchFrames; ++k)
                    samples[k] *= gain;
        }
    }

    // ---- split ----

    cSplitBlock::cSplitBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs), fOutputChannels(channelCounts(iArgs.fConfig))
    {
        // Checked before anything is registered. A throw here also means the destructor does not
        // run, so the destructor can use the drive manager without testing it.
        if (!fArgs.fDriveManager)
            THROW(std::runtime_error("cSplit needs a drive manager"));
        for (int32_t count : fOutputChannels)
            fTotalChannels += count;
        fOutputSlots.assign(fOutputChannels.size(), nullptr);
        fOutputAudible.assign(fOutputChannels.size(), false);
        fBuffer.setNumChannels(fTotalChannels);
        fBuffer.clear();
        // No batch has been pulled yet. With -1, a first batch stamped 0 is not mistaken for one
        // already done.
        fBuffer.fStamp = -1;
        for (size_t output = 0; output < fOutputChannels.size(); ++output)
            fPortManager->registerPort(&fOutputSlots[output], numberedPortName("o%02d", static_cast<int>(output)),
                                       kFirstOutputPort + static_cast<uint32_t>(output), fOutputChannels[output]);
        fPortManager->registerPort(&fInputSlot, "in", 0, fTotalChannels);
        // Comes last, so the block has its ports and buffer ready before the drive manager knows
        // about it.
        fDriveId = fArgs.fDriveManager->registerBlock(this, 60, 0);
    }

    // Takes the block off the drive manager while it is still intact, as the manager was given a
    // plain pointer to it.
    cSplitBlock::~cSplitBlock() { fArgs.fDriveManager->unregisterBlock(fDriveId); }

    // Pulls the input once per stamp and decides which outputs are audible. Both drive and process
    // call it, and whichever comes first in a batch does the work for all outputs.
    void cSplitBlock::update(uint32_t iStamp)
    {
        if (static_cast<int32_t>(iStamp) == fBuffer.fStamp)
            return;
        // Stamped before the pull, so that a feedback path leading back into process for the same
        // batch returns at once instead of recursing.
        fBuffer.fStamp = static_cast<int32_t>(iStamp);
        fBuffer.fNumChannels = fTotalChannels;
        pullInto(fInput, fBuffer);
        int32_t offset = 0;
        for (size_t output = 0; output < fOutputChannels.size(); ++output)
        {
            fOutputAudible[output] = false;
            // One audible channel is enough to wake an output, hence the break. An output with 0
            // channels is never audible.
            for (int32_t channel = offset; channel < offset + fOutputChannels[output]; ++channel)
                if (isAudible(fBuffer.fChannels[channel]))
                {
                    fOutputAudible[output] = true;
                    activateConnection(fOutputSlots[output], iStamp);
                    break;
                }
            offset += fOutputChannels[output];
        }
    }

    void cSplitBlock::process(uint32_t iPort, cAudioBatchBuffer& ioBatch)
    {
        const int64_t output = static_cast<int64_t>(iPort) - kFirstOutputPort;
        if (output < 0 || output >= static_cast<int64_t>(fOutputChannels.size()))
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        update(static_cast<uint32_t>(ioBatch.fStamp));
        if (!fOutputAudible[static_cast<size_t>(output)])
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        ioBatch.fFlag = fBuffer.fFlag;
        // The flags were judged on raw samples without regard to the gain, so a silent buffer can
        // still hold leftovers that looked audible. This check catches that case.
        if (fBuffer.isSilent())
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        // An output starts after the channels of those before it: with "2,3,1", output 2 starts at
        // channel 5.
        int32_t offset = 0;
        for (int64_t k = 0; k < output; ++k)
            offset += fOutputChannels[static_cast<size_t>(k)];
        const int32_t count = std::min(fOutputChannels[static_cast<size_t>(output)], ioBatch.fNumChannels);
        for (int32_t channel = 0; channel < count; ++channel)
            copyFloats(kBatchFrames, ioBatch.fChannels[channel], fBuffer.fChannels[offset + channel]);
        // A consumer wider than the output gets zeros in the rest, so a mono output read into a
        // stereo batch leaves channel 1 empty.
        for (int32_t channel = count; channel < ioBatch.fNumChannels; ++channel)
            std::memset(ioBatch.fChannels[channel], 0, kBatchFrames * sizeof(float));
        // The samples were copied unscaled, so the buffer's gain has to go along with them.
        ioBatch.fGain = fBuffer.fGain;
    }

    // ---- selector ----

    cSelectorBlock::cSelectorBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        const cConfigRecord config(fArgs.fConfig);
        // Reads key and value pairs in any order: "in,4,ch,1" gives four mono inputs. The bound
        // guarantees a cell after each key, and an unknown key moves on by one cell only.
        for (int cell = 0; cell + 1 < config.size(); ++cell)
        {
            const std::string key = config.text(cell);
            if (key == "in")
                fNumInputs = std::max(config.number(++cell), 0);
            else if (key == "ch")
                fChannels = std::max(config.number(++cell), 0);
        }
        fInputs.resize(static_cast<size_t>(fNumInputs));
        for (cConnection& input : fInputs)
            fInputSlots.push_back(&input);
        for (int32_t input = 0; input < fNumInputs; ++input)
            fPortManager->registerPort(&fInputSlots[static_cast<size_t>(input)], numberedPortName("i%02d", input),
                                       static_cast<uint32_t>(input), fChannels);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fChannels);

        const Model::tStore& store = fArgs.fModel;
        fSwitchId = Model::findOrCreateFloat(store, fArgs.fParamPrefix + "Switch", 0.0f, false);
        const int32_t value = truncToInt32(store->getFloat(fSwitchId));
        // -1 stands for no selection. With 4 inputs, a value of 3 selects i03, while 4 or a
        // negative value selects nothing.
        fSelected = value >= 0 && value < fNumInputs ? value : -1;
        // Declared rather than read with -1 when no engine made it yet.
        fTimeStampId = Model::findOrCreateFloat(store, "TimeStamp", 0.0f, false);
        // Added last, because objectChanged uses the selection and the time stamp id set above.
        fListeners.add(store, fArgs.fObserverHandle, fSwitchId, 0, this);
    }

    // Stops notifications before the members that objectChanged uses are destroyed.
    cSelectorBlock::~cSelectorBlock() { fListeners.clear(); }

    void cSelectorBlock::objectChanged(int, int, Model::cNotificationItem*)
    {
        const Model::tStore& store = fArgs.fModel;
        const int32_t value = truncToInt32(store->getFloat(fSwitchId));
        if (value < fNumInputs && value >= 0)
        {
            fSelected = value;
            // The newly chosen input may have sound while the output connection still rests after
            // silence, so the output is woken at once. The notification brings no stamp, so it is
            // read from the model. fSelected must be set first, since activate tests it.
            activate(0, static_cast<uint32_t>(truncToInt32(store->getFloat(fTimeStampId))));
        }
        else
            fSelected = -1;
    }

    void cSelectorBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        if (fSelected >= 0 && fSelected < static_cast<int32_t>(fInputs.size()))
            pullInto(fInputs[static_cast<size_t>(fSelected)], ioBatch);
        else
            ioBatch.fGain = 0.0f;
    }

    // Ignores which port was activated, so an input that is not selected wakes the output too;
    // process still pulls just the selected one.
    void cSelectorBlock::activate(uint32_t, uint32_t iStamp)
    {
        if (fSelected >= 0)
            activateConnection(fOutput, iStamp);
    }

    // ---- mono to stereo ----

    cMonoToStereoBlock::cMonoToStereoBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        const std::string& config = fArgs.fConfig;
        size_t consumed = 0;
        if (!config.empty() && config[0] == '#')
        {
            if (config.size() > 1 && config[1] == 'i')
                fNumInChannelsId = store->find("NumInChannels");
            else
                // Stereo at most, and at least one channel: the output mixes channel i % inputs.
                fNumInChannels = static_cast<int32_t>(std::clamp(std::strtol(config.c_str() + 1, nullptr, 10), 1L, 2L));
            // Removes the '#' and the one character after it, so "#iL,R" leaves "L,R" for the
            // gains.
            consumed = std::min<size_t>(2, config.size());
        }
        const std::string rest = config.substr(consumed);
        if (!rest.empty())
        {
            const std::vector<std::string> pieces = splitString(rest, ",");
            for (size_t side = 0; side < 2 && side < pieces.size(); ++side)
            {
                const std::string& piece = pieces[side];
                // A constant must start with a digit: ".5" and "-1" are looked up as names. The
                // cast is needed because isdigit is undefined for negative char values. A side
                // without a piece keeps its gain of 1.
                if (!piece.empty() && std::isdigit(static_cast<unsigned char>(piece[0])))
                    fGain[side] = static_cast<float>(std::strtod(piece.c_str(), nullptr));
                else
                    fGainId[side] = store->find(piece.c_str());
            }
        }
        fPortManager->registerPort(&fInputSlot, "inMono", 0, fNumInChannels);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fNumOutChannels);
    }

    void cMonoToStereoBlock::prepare(float)
    {
        if (fNumInChannelsId < 0)
            return;
        const int32_t channels = std::min(truncToInt32(fArgs.fModel->getFloat(fNumInChannelsId)), 2);
        // Keeps the count at 1 or 2, which process relies on when it divides by it: 6 becomes 2,
        // and so does 0 or less.
        fNumInChannels = channels <= 0 ? 2 : channels;
    }

    void cMonoToStereoBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        // Never more channels than the consumer's batch shows (it may be a window of a larger one).
        const int32_t outputs = std::min(fNumOutChannels, ioBatch.fNumChannels);
        const int32_t inputs = std::min(fNumInChannels, ioBatch.fNumChannels);
        if (inputs <= 0)
        {
            ioBatch.fGain = 0.0f;
            return;
        }
        {
            // The source sees just the input channels, so a mono source does not write into the
            // right side.
            const cChannelWindow window(ioBatch, 0, inputs);
            pullInto(fInput, ioBatch);
        }
        if (ioBatch.isSilent())
            return;
        for (int side = 0; side < 2; ++side)
            if (fGainId[side] >= 0)
                fGain[side] = fArgs.fModel->getFloat(fGainId[side]);
        // Equal gains need no scaling of samples: a mono input is duplicated and the gain goes
        // into the batch. Gains of 0.5 on a batch gain of 0.8 give 0.4.
        if (fGain[0] == fGain[1])
        {
            if (inputs == 1 && outputs > 1)
                copyFloats(kBatchFrames, ioBatch.fChannels[1], ioBatch.fChannels[0]);
            ioBatch.fGain *= fGain[0];
            return;
        }
        const float batchGain = ioBatch.fGain;
        // From the last output down, so a mono input is read before channel 0 is overwritten.
        for (int32_t channel = outputs - 1; channel >= 0; --channel)
        {
            // Unequal gains cannot be expressed by one batch gain, so both factors go into the
            // samples and the batch gain becomes 1. With gains 0.5 and 1 and a batch gain of 0.8,
            // left is scaled by 0.4 and right by 0.8.
            const float gain = fGain[channel] * batchGain;
            // A mono input feeds both sides from channel 0, while a stereo input keeps each side
            // on its own channel.
            const float* source = ioBatch.fChannels[channel % inputs];
            float* target = ioBatch.fChannels[channel];
            for (int k = 0; k < kBatchFrames; ++k)
                target[k] = gain * source[k];
        }
        ioBatch.fGain = 1.0f;
    }

    // ---- creators ----

    std::shared_ptr<iBlock>& createSelectorBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        return createTraced<cSelectorBlock>("Block::createSelectorBlock", oBlock, iArgs);
    }

    std::shared_ptr<iBlock>& createMonoToStereoBlock(std::shared_ptr<iBlock>& oBlock,
                                                     const cBlockConstructArgs& iArgs)
    {
        return createTraced<cMonoToStereoBlock>("Block::createMonoToStereoBlock", oBlock, iArgs);
    }

    // Lets the exception through when iArgs has no drive manager.
    std::shared_ptr<iBlock>& createSplitBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        return createTraced<cSplitBlock>("Block::createSplitBlock", oBlock, iArgs);
    }

    std::shared_ptr<iBlock>& createMergeBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        return createTraced<cMergeBlock>("Block::createMergeBlock", oBlock, iArgs);
    }
}
