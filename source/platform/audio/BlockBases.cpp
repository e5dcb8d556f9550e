/*
 * Batches are produced on demand: a filter asked for its output first pulls its own input, then
 * reworks the result. Audio is changed in place in the caller's batch, while MIDI output is kept
 * for its stamp so that several readers can share it. Activation runs the other way, from a source
 * down through the output, and stops at a connection that is still on.
 */
#include "BlockBases.h"

namespace Block
{
    std::string lastPathComponent(const std::string& iPath)
    {
        const size_t slash = iPath.rfind('/');
        return slash == std::string::npos ? iPath : iPath.substr(slash + 1);
    }

    abcBlock::abcBlock(const cBlockConstructArgs& iArgs)
        : fArgs(iArgs), fName(lastPathComponent(iArgs.fPath)), fPortManager(std::make_shared<cPortManager>(this))
    {
    }

    abcFilter::abcFilter(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        const std::string& config = fArgs.fConfig;
        // Matched by prefix with mono first, so a mono filter gets no sidechain port; "sidechain"
        // keeps 2 channels and registers ports 0, 1 and 1000.
        if (config.compare(0, 4, "mono") == 0)
            fNumChannels = 1;
        else if (config.compare(0, 9, "sidechain") == 0)
            fHasSidechain = true;
        fPortManager->registerPort(&fInputSlot, "in", 0, fNumChannels);
        if (fHasSidechain)
            fPortManager->registerPort(&fSidechainSlot, "inSidechain", 1, fNumChannels);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fNumChannels);
    }

    void abcFilter::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        // After stamp 0, a batch at 64 keeps the state, as 64 is not above 0 + 64; one at 128
        // resets it.
        if (ioBatch.fStamp > fLastStamp + kBatchFrames)
            reset();
        fLastStamp = ioBatch.fStamp;
        pullInto(fInput, ioBatch);
        render(ioBatch);
    }

    void abcFilter::activate(uint32_t, uint32_t iStamp) { activateConnection(fOutput, iStamp); }

    abcMidiFilter::abcMidiFilter(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        fPortManager->registerPort(&fInputSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutput, "outMidi", kFirstOutputPort, 0);
    }

    void abcMidiFilter::prepare(float) { fEvents.reserve(127); }

    void abcMidiFilter::processMidi(uint32_t, cMidiBatch& ioBatch)
    {
        // A repeated stamp skips the pull and the filtering. The pointer handed out below stays
        // good until a new stamp refills fEvents.
        if (ioBatch.fStamp != fLastMidiStamp)
        {
            fLastMidiStamp = ioBatch.fStamp;
            cMidiBatch input;
            input.fStamp = ioBatch.fStamp;
            if (!fInputDisabled && fInput.fActive && fInput.fFrom != nullptr)
            {
                fInput.fFrom->processMidi(fInput.fFromPort, input);
                fInput.fActive = false;
            }
            fEvents.clear();
            filterMidi(input);
        }
        ioBatch.fCount = static_cast<int32_t>(fEvents.size());
        ioBatch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
    }

    void abcMidiFilter::activate(uint32_t, uint32_t iStamp) { activateConnection(fOutput, iStamp); }
}
