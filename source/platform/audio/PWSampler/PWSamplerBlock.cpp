/*
 * Renders the drum engine at most once per batch stamp into one shared buffer per engine channel,
 * then hands those buffers out port by port. Pulled outputs (process) and the drive manager
 * (drive) both go through renderOnce, so whichever comes first for a stamp does the work and later
 * callers reuse its buffers and silence flags. Incoming MIDI is fetched inside that same step, and
 * drive uses the event count it returns to decide whether to wake the output connections.
 */
#include "PWSamplerBlock.h"

#include "platform/audio/BlockFactory.h"
#include "platform/audio/DriveManager.h"
#include "platform/audio/drums/KitDescription.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cstring>

namespace Block
{
    // The engine is built before the body runs, so a throw from it happens before any port or
    // drive registration exists to be undone.
    cPWSamplerBlock::cPWSamplerBlock(const cBlockConstructArgs& iArgs)
        : abcBlock(iArgs), fEngine(std::make_shared<scAEGlobals>(), iArgs)
    {
        // A negative count would become a huge size_t, hence the clamp to 0.
        const size_t channels = size_t(std::max<int32_t>(fEngine.getNumChannels(), 0));
        fSilent.assign(channels, false);
        fChannelBlockSize = channels * size_t(kBatchFrames);
        fChannelBlock = static_cast<float*>(allocAlignedStorage(fChannelBlockSize * sizeof(float)));
        if (fChannelBlock != nullptr)
            std::memset(fChannelBlock, 0, fChannelBlockSize * sizeof(float));
        // Channels lie back to back: with 64-frame batches, channel 2 starts at float 128.
        for (size_t channel = 0; channel < channels; ++channel)
            fChannelPointers.push_back(fChannelBlock + channel * size_t(kBatchFrames));

        fPortManager->registerPort(&fMidiInputSlot, "inMidi", 0, 0);
        const std::vector<cAEPortSpec>& ports = fEngine.getKit()->fPorts;
        // Registered slots keep their addresses: the vector is sized once.
        fOutputs.assign(ports.size(), nullptr);
        for (size_t port = 0; port < ports.size(); ++port)
            fPortManager->registerPort(&fOutputs[port], ports[port].fPortName, kFirstOutputPort + uint32_t(port),
                                       ports[port].fChannelCount);

        if (fArgs.fDriveManager)
            fDriveId = fArgs.fDriveManager->registerBlock(this, 60, 0);
        fTimeStampId = Model::findOrCreateFloat(fArgs.fModel, "TimeStamp", 0.0f, false);
    }

    cPWSamplerBlock::~cPWSamplerBlock()
    {
        fListeners.clear();
        // The drive list must never hold a block that is gone.
        if (fArgs.fDriveManager && fDriveId != -1)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
        // The free function takes a void**, which a float** does not convert to, so a local copy
        // is passed and the member is cleared separately.
        void* block = fChannelBlock;
        freeAlignedStorage(&block);
        fChannelBlock = nullptr;
    }

    void cPWSamplerBlock::prepare(float iSampleRate) { fEngine.prepare(iSampleRate); }

    int32_t cPWSamplerBlock::renderOnce(int32_t iStamp)
    {
        // The 0 returned here also keeps drive from waking outputs again for a stamp that process
        // has already rendered.
        if (iStamp == fLastStamp)
            return 0;
        // Consecutive batches differ by exactly kBatchFrames and pass; going from 64 to 192 skips
        // one, so the ramps restart. The 64-bit subtraction cannot overflow.
        if (int64_t(iStamp) - int64_t(fLastStamp) > kBatchFrames)
            fEngine.restartRamps();
        fLastStamp = iStamp;

        cMidiBatch midi;
        midi.fStamp = iStamp;
        if (fMidiInput.fActive && fMidiInput.fFrom != nullptr)
        {
            fMidiInput.fFrom->processMidi(fMidiInput.fFromPort, midi);
            fMidiInput.fActive = false;
        }
        // Events go in before the render so that they take effect in this batch.
        for (int32_t event = 0; event < midi.fCount; ++event)
            fEngine.handleMidiEvent(midi.fEvents[event]);
        fEngine.render(fChannelPointers.data(), fSilent);
        ++fRenderCount;
        return midi.fCount;
    }

    void cPWSamplerBlock::process(uint32_t iPort, cAudioBatchBuffer& ioBatch)
    {
        // Stays 0 for an unknown port or when every copied channel is silent; one sounding channel
        // raises it to 1.
        ioBatch.fGain = 0.0f;
        renderOnce(ioBatch.fStamp);
        const std::vector<cAEPortSpec>& ports = fEngine.getKit()->fPorts;
        // The lower bound is tested first because the unsigned subtraction would wrap for smaller
        // port numbers.
        if (iPort < kFirstOutputPort || iPort - kFirstOutputPort >= ports.size())
            return;
        const cAEPortSpec& port = ports[iPort - kFirstOutputPort];
        const int32_t count = std::min<int32_t>(int32_t(port.fChannelIndices.size()), ioBatch.fNumChannels);
        for (int32_t channel = 0; channel < count; ++channel)
        {
            const int32_t source = port.fChannelIndices[size_t(channel)];
            if (source < 0 || size_t(source) >= fChannelPointers.size())
            {
                std::memset(ioBatch.fChannels[channel], 0, sizeof(float) * kBatchFrames);
                continue;
            }
            if (!fSilent[size_t(source)])
                ioBatch.fGain = 1.0f;
            // Silent channels are copied too, since another channel of the port may have set the
            // gain to 1.
            copyFloats(kBatchFrames, ioBatch.fChannels[channel], fChannelPointers[size_t(source)]);
        }
    }

    void cPWSamplerBlock::drive(uint32_t iStamp)
    {
        if (renderOnce(int32_t(iStamp)) > 0)
        {
            const std::vector<cAEPortSpec>& ports = fEngine.getKit()->fPorts;
            for (size_t port = 0; port < ports.size(); ++port)
            {
                bool sounding = false;
                for (const int32_t source : ports[port].fChannelIndices)
                    sounding = sounding || (source >= 0 && size_t(source) < fSilent.size() && !fSilent[size_t(source)]);
                if (sounding)
                    activateConnection(fOutputs[port], iStamp);
            }
        }
        // Each drive call switches itself off again; activate turns it back on.
        if (fArgs.fDriveManager && fDriveId != -1)
            fArgs.fDriveManager->setDriveEnabled(fDriveId, false);
    }

    void cPWSamplerBlock::activate(uint32_t, uint32_t)
    {
        if (fArgs.fDriveManager && fDriveId != -1)
            fArgs.fDriveManager->setDriveEnabled(fDriveId, true);
    }

    void cPWSamplerBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fTimeStampId)
            drive(uint32_t(truncToInt32(fArgs.fModel->getFloat(iId))));
    }

    std::shared_ptr<iBlock>& createPWSamplerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        // If construction throws, the assignment is not reached and oBlock keeps its former value.
        oBlock = std::make_shared<cPWSamplerBlock>(iArgs);
        return oBlock;
    }

    void registerDrumSamplerBlockType() { registerSharedBlockType("cPWSampler", &createPWSamplerBlock); }
}
